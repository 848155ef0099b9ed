// The route funnel over visit chains: read the route, match each chain's stays in zones against
// the steps in one pass, then count.
#include "reports/route_funnel.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/text.h"
#include "reports/answer_json.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "reports/statistics.h"
#include "reports/zones.h"

namespace vantelor {

namespace {

RouteSteps refuse(std::string why) { return RouteSteps{{}, std::move(why)}; }

// Step numbers by zone number: the requested zones as classes of titles equal without regard to
// case. A title no step names has no class (kNone); a step whose zone the period lacks never
// matches.
struct StepZones {
  std::vector<uint32_t> class_of_zone;  // by zone number
  std::vector<uint32_t> class_of_step;  // by step
  std::vector<bool> known;              // by step: some zone title of the period matches
};
StepZones step_zones(const TextIndex& titles, const std::vector<std::string>& zones) {
  StepZones s;
  TextIndex wanted;
  for (const std::string& z : zones) s.class_of_step.push_back(wanted.add(lower(z)));
  s.class_of_zone.assign(titles.size(), kNone);
  std::vector<bool> met(wanted.size(), false);
  for (uint32_t no = 0; no < titles.size(); ++no) {
    if (auto c = wanted.find(lower(titles.text(no)))) {
      s.class_of_zone[no] = *c;
      met[*c] = true;
    }
  }
  for (uint32_t c : s.class_of_step) s.known.push_back(met[c]);
  return s;
}

// Seconds of a row's time on a clock without zones; the stored form always parses, anything
// else fails the report with the row's time in the message.
double seconds_of(const DetectionRow& r) {
  const int64_t us = r.time_us();
  if (us == RowTable::kNoTime) row_datetime(r);         // throws with the row's time
  const int64_t s = us / 1000000 - (us % 1000000 < 0);  // whole seconds, rounded down
  return static_cast<double>(s) + static_cast<double>(us - s * 1000000) / 1e6;
}

json::value pct_or_null(int64_t part, int64_t whole) {
  if (whole <= 0) return nullptr;
  return percent_of(static_cast<double>(part), static_cast<double>(whole));
}

}  // namespace

RouteSteps route_steps(std::string_view body) {
  const std::string shape = "Ожидается JSON-объект с маршрутом: {\"steps\": [\"Зона 1\", \"Зона 2\"]}";
  if (body.size() > kRouteMaxBody) return refuse("Слишком большое тело запроса");
  if (!utf8_valid(body)) return refuse("Тело запроса не в кодировке UTF-8");
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return refuse(shape);
  const json::object& o = v.as_object();
  auto it = o.find("steps");
  if (it == o.end() || !it->value().is_array()) return refuse("Поле steps должно быть списком зон маршрута");
  const json::array& steps = it->value().as_array();
  if (steps.empty()) return refuse("Маршрут пуст: укажите хотя бы одну зону");
  if (steps.size() > kRouteMaxSteps) return refuse("Слишком много шагов: не больше " + std::to_string(kRouteMaxSteps));
  RouteSteps out;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    if (!steps[i].is_string()) return refuse("Шаг " + n + ": зона должна быть текстом");
    std::string zone = trim(std::string_view(steps[i].as_string()));
    if (zone.empty()) return refuse("Шаг " + n + ": не указана зона");
    if (code_points(zone) > kRouteMaxZoneChars)
      return refuse("Шаг " + n + ": название зоны длиннее " + std::to_string(kRouteMaxZoneChars) + " символов");
    out.zones.push_back(std::move(zone));
  }
  return out;
}

json::object route_funnel(const StoreView& store, const QueryParams& q, const std::vector<std::string>& zones) {
  Selection sel = store.select(q);
  ZonedChains zc = zoned_chains(sel);
  const RowZones& rz = zc.zones;
  const VisitChains& v = zc.chains;
  const StepZones sz = step_zones(rz.titles, zones);
  const size_t n = zones.size();

  std::vector<int64_t> passed(n, 0);
  std::vector<std::vector<double>> gaps(n);  // seconds from the step before, by step
  std::vector<int64_t> zone_visits(rz.titles.size(), 0);
  std::vector<uint32_t> zone_seen(rz.titles.size(), kNone);  // the last chain that entered a zone
  std::vector<double> at(n);                                 // when this chain passed each step

  // One pass over the chains. A chain's rows come in time order; consecutive rows in one zone
  // are one stay, and the route is matched against stays: the earliest stay in the first
  // step's zone, then the earliest later stay in the next step's zone, and so on.
  for (uint32_t c = 0; c < v.chains.size(); ++c) {
    size_t k = 0;
    uint32_t prev_zone = kNone;
    for (const DetectionRow* r : v.rows(v.chains[c])) {
      const uint32_t zone = rz.zone[static_cast<size_t>(r - sel.rows.data())];
      if (zone == prev_zone) continue;
      prev_zone = zone;
      if (zone_seen[zone] != c) {
        zone_seen[zone] = c;
        ++zone_visits[zone];
      }
      if (k < n && sz.class_of_zone[zone] != kNone && sz.class_of_zone[zone] == sz.class_of_step[k])
        at[k++] = seconds_of(*r);
    }
    for (size_t j = 0; j < k; ++j) {
      ++passed[j];
      if (j > 0) gaps[j].push_back(std::max(0.0, at[j] - at[j - 1]));
    }
  }

  json::array steps;
  for (size_t j = 0; j < n; ++j) {
    json::object o;
    o["step"] = static_cast<int64_t>(j + 1);
    o["zone"] = zones[j];
    o["known"] = static_cast<bool>(sz.known[j]);
    o["visits"] = passed[j];
    o["share_of_first_pct"] = pct_or_null(passed[j], passed[0]);
    o["conversion_pct"] = j == 0 ? json::value(nullptr) : pct_or_null(passed[j], passed[j - 1]);
    o["median_time_from_prev_sec"] = j == 0 ? json::value(nullptr) : number_or_null(median(gaps[j]));
    steps.emplace_back(std::move(o));
  }

  std::vector<uint32_t> order(rz.titles.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return zone_visits[a] > zone_visits[b]; });
  if (order.size() > kRouteMaxZonesListed) order.resize(kRouteMaxZonesListed);
  json::array listed;
  for (uint32_t no : order)
    listed.emplace_back(json::object{{"zone", rz.titles.text(no)}, {"visits", zone_visits[no]}});

  json::object out;
  out["ok"] = true;
  out["visits_total"] = static_cast<int64_t>(v.chains.size());
  out["steps"] = std::move(steps);
  out["zones"] = std::move(listed);
  return out;
}

}  // namespace vantelor
