// The analytics summary: the chosen range against the period of equal length just before it,
// as cards for the chosen site (or all sites) and as rows for every site of the store, with a
// weekday heat map of events per site.
//
// Each period is read once for all sites and split by site in memory; the cards and every
// site row are computed from those two selections, which hold exactly the rows that a
// selection per site and period would give.
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "reports/answer_json.h"
#include "reports/core.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

// What the answer needs of one part of a period's rows.
struct Figures {
  int64_t rows = 0, uniq = 0, returning = 0;
  int64_t cameras = 0;     // distinct non-empty camera_id values (site rows, current period)
  double quality_sum = 0;  // quality percents summed in row order, as average sums them
  int64_t quality_count = 0;
  std::array<int64_t, 7> weekdays{};  // rows by weekday, Monday first (site rows, current period)

  std::optional<double> quality() const {
    if (quality_count == 0) return std::nullopt;
    return quality_sum / static_cast<double>(quality_count);
  }
};

// Rows, persons and quality of a row, into the figures of its part (persons: that part's).
void count_row(Figures& f, SubsetPersons& persons, const DetectionRow& r) {
  ++f.rows;
  persons.add(r);
  if (r.confidence()) {
    f.quality_sum += quality_pct(*r.confidence());
    ++f.quality_count;
  }
}

void finish(Figures& f, const SubsetPersons& persons) {
  f.uniq = persons.uniq();
  f.returning = persons.returning();
}

// The figures of one site's rows in one period; cameras and weekdays for the current period.
Figures site_figures(const std::vector<const DetectionRow*>& rows, SubsetPersons& persons, bool current) {
  Figures f;
  persons.next();
  std::vector<uint8_t> seen_cameras;  // by the table's camera number (distinct numbers, distinct texts)
  if (current && !rows.empty()) seen_cameras.assign(rows.front()->table().cameras.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const DetectionRow* r = rows[i];
    count_row(f, persons, *r);
    if (current) {
      const uint32_t camera = r->camera_no();
      if (camera != RowTable::kNull && !seen_cameras[camera] && !r->camera_id()->empty()) {
        seen_cameras[camera] = 1;
        ++f.cameras;
      }
      ++f.weekdays[date_of(*r).weekday()];
    }
  }
  finish(f, persons);
  return f;
}

// The rows of each distinct site title of the list, in row order, numbered as in titles.
std::vector<std::vector<const DetectionRow*>> split_by_site(const Selection& sel, const TextIndex& titles) {
  constexpr uint32_t kNoTitle = UINT32_MAX;
  std::vector<std::vector<const DetectionRow*>> parts(titles.size());
  constexpr uint32_t kUnseen = kNoTitle - 1;
  std::vector<uint32_t> title_of_site(sel.table ? sel.table->sites.size() : 0, kUnseen);  // by the table's site
  for (const auto& r : sel.rows) {
    uint32_t& no = title_of_site[r.site_no()];
    if (no == kUnseen) no = titles.find(r.site()).value_or(kNoTitle);
    if (no != kNoTitle) parts[no].push_back(&r);
  }
  return parts;
}

// The figures of every row of a period (the cards of all sites).
Figures all_figures(const Selection& sel) {
  Figures f;
  SubsetPersons persons(sel);
  for (const auto& r : sel.rows) count_row(f, persons, r);
  finish(f, persons);
  return f;
}

// The figures of both periods, all sites (when all is set) and each site's part, worked out on
// both cores for a large selection: each figure is the same as one worked out alone.
struct PeriodFigures {
  Figures all;
  std::vector<Figures> by_title;
};
std::pair<PeriodFigures, PeriodFigures> period_figures(const Selection& current, const Selection& previous,
                                                       const TextIndex& titles, bool all) {
  std::pair<PeriodFigures, PeriodFigures> out;
  const auto current_parts = split_by_site(current, titles);
  const auto previous_parts = split_by_site(previous, titles);
  out.first.by_title.resize(current_parts.size());
  out.second.by_title.resize(previous_parts.size());
  // Jobs: the cards of each period, then each part, largest first.
  struct Job {
    size_t rows;
    std::function<void(std::optional<SubsetPersons>&, std::optional<SubsetPersons>&)> run;
  };
  std::vector<Job> jobs;
  if (all) {
    jobs.push_back({current.rows.size(), [&](auto&, auto&) { out.first.all = all_figures(current); }});
    jobs.push_back({previous.rows.size(), [&](auto&, auto&) { out.second.all = all_figures(previous); }});
  }
  for (size_t i = 0; i < current_parts.size(); ++i)
    jobs.push_back({current_parts[i].size(), [&, i](std::optional<SubsetPersons>& cur, auto&) {
                      if (!cur) cur.emplace(current);
                      out.first.by_title[i] = site_figures(current_parts[i], *cur, true);
                    }});
  for (size_t i = 0; i < previous_parts.size(); ++i)
    jobs.push_back({previous_parts[i].size(), [&, i](auto&, std::optional<SubsetPersons>& prev) {
                      if (!prev) prev.emplace(previous);
                      out.second.by_title[i] = site_figures(previous_parts[i], *prev, false);
                    }});
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.rows > b.rows; });
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::optional<SubsetPersons> cur, prev;  // each thread's own
    for (size_t j; (j = next++) < jobs.size();) jobs[j].run(cur, prev);
  };
  if (current.rows.size() + previous.rows.size() >= kParallelRows) {
    std::exception_ptr failed;
    std::thread other([&] {
      try {
        work();
      } catch (...) {
        failed = std::current_exception();
      }
    });
    work();
    other.join();
    if (failed) std::rethrow_exception(failed);
  } else {
    work();
  }
  return out;
}

// The rows of all sites in p1..p2; none when the period lies before the first day a date can
// name (only a range reaching back near the year 1 has such a previous period).
Selection period_rows(const StoreView& store, Date p1, Date p2) {
  const Date first_day = Date::from_ymd(1, 1, 1);
  if (p2 < first_day) {
    Selection none;
    none.d1 = p1;
    none.d2 = p2;
    return none;
  }
  return store.select(kSiteAll, std::max(p1, first_day).text(), p2.text());
}

json::value pct_delta(int64_t current, int64_t previous) {
  return number_or_null(percent_change(static_cast<double>(current), static_cast<double>(previous)));
}

// current − previous, an integer when both are integers.
json::value difference(const json::value& current, const json::value& previous) {
  if (current.is_int64() && previous.is_int64()) return current.get_int64() - previous.get_int64();
  return current.to_number<double>() - previous.to_number<double>();
}

// The returning share of a site row: 0 when the site has no persons.
json::value site_share(const Figures& f) {
  if (f.uniq == 0) return 0;
  return percent_of(static_cast<double>(f.returning), static_cast<double>(f.uniq));
}

json::object change_card(int64_t current, int64_t previous) {
  return json::object{{"current", current},
                      {"previous", previous},
                      {"delta", current - previous},
                      {"delta_pct", pct_delta(current, previous)}};
}

// A site row with the keys that its rankings sort by.
struct SiteRow {
  json::object json;
  double unique_delta, unique_per_camera, returning_share, quality;
};

SiteRow site_row(const SiteItem& item, const Figures& cur, const Figures& prev) {
  SiteRow row;
  json::object& o = row.json;
  const int64_t cameras = cur.cameras > 0 ? cur.cameras : 1;
  const json::value share_now = site_share(cur), share_before = site_share(prev);
  const std::optional<double> quality = cur.quality();
  o["site_code"] = item.site_code;
  o["site_title"] = item.site_title;
  o["label"] = item.site_title;
  o["current_unique"] = cur.uniq;
  o["previous_unique"] = prev.uniq;
  o["unique_delta"] = cur.uniq - prev.uniq;
  o["unique_delta_pct"] = pct_delta(cur.uniq, prev.uniq);
  o["current_detections"] = cur.rows;
  o["previous_detections"] = prev.rows;
  o["detections_delta"] = cur.rows - prev.rows;
  o["detections_delta_pct"] = pct_delta(cur.rows, prev.rows);
  o["current_returning_share_pct"] = share_now;
  o["previous_returning_share_pct"] = share_before;
  o["returning_share_delta_pp"] = difference(share_now, share_before);
  o["active_cameras"] = cameras;
  o["unique_per_camera"] = static_cast<double>(cur.uniq) / static_cast<double>(cameras);
  o["detections_per_camera"] = static_cast<double>(cur.rows) / static_cast<double>(cameras);
  o["avg_face_quality"] = number_or_null(quality);
  o["low_quality_pct"] = nullptr;
  row.unique_delta = static_cast<double>(cur.uniq - prev.uniq);
  row.unique_per_camera = static_cast<double>(cur.uniq) / static_cast<double>(cameras);
  row.returning_share = share_now.to_number<double>();
  row.quality = quality.value_or(0.0);
  return row;
}

// The site rows stably sorted by one key.
json::array ranking(const std::vector<SiteRow>& rows, double SiteRow::*key, bool descending) {
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return descending ? rows[a].*key > rows[b].*key : rows[a].*key < rows[b].*key;
  });
  json::array out;
  out.reserve(order.size());
  for (size_t i : order) out.emplace_back(rows[i].json);
  return out;
}

}  // namespace

json::object reports_analytics(const StoreView& store, const QueryParams& q) {
  const std::string site = param_text(q, "site", kSiteAll);
  const SiteItems& items = store.site_items();

  // The days resolve as in every selection (store bounds, then today; reversed days swap).
  Selection current = store.select(kSiteAll, param_text(q, "date_from"), param_text(q, "date_to"));
  const Date d1 = current.d1, d2 = current.d2;
  const int days = (d2 - d1) + 1;
  const Date p2 = d1 - 1, p1 = p2 - (days - 1);
  Selection previous = period_rows(store, p1, p2);
  const std::optional<std::string> title = normalize_site(site, items);

  // Cards: all rows, or the chosen site's part (a title that names no site has no rows).
  TextIndex titles(items.size());
  for (const auto& item : items) titles.add(item.site_title);
  auto [current_figures, previous_figures] = period_figures(current, previous, titles, !title);
  Figures cur = current_figures.all, prev = previous_figures.all;
  const std::vector<Figures>& current_by_title = current_figures.by_title;
  const std::vector<Figures>& previous_by_title = previous_figures.by_title;
  if (title)
    if (auto no = titles.find(*title)) {
      cur = current_by_title[*no];
      prev = previous_by_title[*no];
    }
  json::object cards;
  cards["detections"] = change_card(cur.rows, prev.rows);
  cards["unique"] = change_card(cur.uniq, prev.uniq);
  {
    const double now = share_pct(cur.returning, cur.uniq), before = share_pct(prev.returning, prev.uniq);
    cards["returning_share"] = json::object{{"current_pct", now}, {"previous_pct", before}, {"delta_pp", now - before}};
  }
  {
    const json::value now = number_or_null(cur.quality()), before = number_or_null(prev.quality());
    cards["avg_quality"] = json::object{
        {"current", now},
        {"previous", before},
        {"delta", difference(now.is_null() ? json::value(0) : now, before.is_null() ? json::value(0) : before)}};
  }

  std::vector<SiteRow> site_rows;
  json::array y_labels, heat;
  for (size_t y = 0; y < items.size(); ++y) {
    const uint32_t no = *titles.find(items[y].site_title);
    const Figures& cur = current_by_title[no];
    site_rows.push_back(site_row(items[y], cur, previous_by_title[no]));
    y_labels.emplace_back(items[y].site_title);
    for (int x = 0; x < 7; ++x) heat.emplace_back(json::array{x, static_cast<int64_t>(y), cur.weekdays[x]});
  }

  json::object out;
  out["ok"] = true;
  out["period"] = json::object{
      {"date_from", d1.text()}, {"date_to", d2.text()}, {"previous_from", p1.text()}, {"previous_to", p2.text()}};
  out["cards"] = std::move(cards);
  json::array in_list_order;
  for (const auto& row : site_rows) in_list_order.emplace_back(row.json);
  out["object_changes"] = std::move(in_list_order);
  out["top_growth"] = ranking(site_rows, &SiteRow::unique_delta, true);
  out["top_decline"] = ranking(site_rows, &SiteRow::unique_delta, false);
  out["normalized"] = ranking(site_rows, &SiteRow::unique_per_camera, true);
  out["returning_share"] = ranking(site_rows, &SiteRow::returning_share, true);
  out["quality_objects"] = ranking(site_rows, &SiteRow::quality, false);
  json::array x_labels;
  for (auto d : kDaysRu) x_labels.emplace_back(d);
  out["heatmap"] =
      json::object{{"x_labels", std::move(x_labels)}, {"y_labels", std::move(y_labels)}, {"values", std::move(heat)}};
  out["unsupported_filters"] = json::array();
  out["perf"] = json::object{{"source", "локальная база"}};
  return out;
}

}  // namespace vantelor
