// Anomalies: the days of the range whose number of events departs from the median day of the
// same range by more than 22 % (medium) or 45 % (high).
#include <cmath>

#include "reports/core.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

constexpr double kMediumScore = 22.0;  // strict: a score of exactly 22 is no anomaly
constexpr double kHighScore = 45.0;    // strict: a score of exactly 45 is medium

json::object summary(json::value score, int64_t count, int64_t high, int64_t medium, int64_t up, int64_t down) {
  return json::object{{"score", std::move(score)},
                      {"anomaly_count", count},
                      {"high", high},
                      {"medium", medium},
                      {"up", up},
                      {"down", down}};
}

}  // namespace

json::object anomalies(const StoreView& store, const QueryParams& q) {
  const Selection sel = store.select(q);
  json::object out;
  out["ok"] = true;
  if (sel.rows.empty()) {
    out["summary"] = summary(0, 0, 0, 0, 0, 0);
    out["items"] = json::array();
    out["series"] = json::object{{"timeline", json::array()}};
    out["baseline"] = json::object{{"method", "медиана прошлых дней"}};
    return out;
  }

  // Events by day; rows come in dt order, so the rows of a day lie together and days ascend.
  std::vector<std::string_view> days;
  std::vector<int64_t> counts;
  uint32_t last_day = RowTable::kNull;
  for (const auto& r : sel.rows) {
    if (r.day_no() != last_day) {
      last_day = r.day_no();
      days.push_back(r.day());
      counts.push_back(0);
    }
    ++counts.back();
  }
  const double m = *median(counts);

  json::array items, timeline;
  std::vector<double> rounded;
  int64_t high = 0, medium = 0, up = 0, down = 0;
  for (size_t i = 0; i < days.size(); ++i) {
    const double delta = static_cast<double>(counts[i]) - m;
    const double score = percent_of(std::fabs(delta), std::max(1.0, m), PercentOrder::divide_first);
    rounded.push_back(round_dp(score, 1));
    timeline.emplace_back(json::object{{"date", days[i]}, {"score", rounded.back()}});
    if (!(score > kMediumScore)) continue;
    const bool is_high = score > kHighScore;
    ++(is_high ? high : medium);
    if (delta > 0) ++up;
    if (delta < 0) ++down;
    json::object item;
    item["date"] = days[i];
    item["category"] = "traffic";
    item["label"] = "Посещаемость";
    item["metric"] = "unique";
    item["current"] = counts[i];
    item["baseline"] = m;
    item["delta"] = delta;
    item["delta_pct"] = *percent_change(static_cast<double>(counts[i]), m);  // m is at least 1
    item["severity"] = is_high ? "high" : "medium";
    item["explanation"] = "Отклонение от медианного уровня периода";
    item["baseline_sample_count"] = static_cast<int64_t>(days.size());
    items.emplace_back(std::move(item));
  }

  out["summary"] = summary(round_dp(*average(rounded), 1), static_cast<int64_t>(items.size()), high, medium, up, down);
  out["items"] = std::move(items);
  out["series"] = json::object{{"timeline", std::move(timeline)}};
  out["baseline"] = json::object{{"method", "медиана дней периода"}};
  return out;
}

}  // namespace vantelor
