// Every report route answered from a store, as text the way the server writes it: the list
// the benchmarks of the store in memory walk.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "reports/core.h"
#include "reports/groups.h"
#include "reports/retention.h"
#include "reports/route_funnel.h"
#include "reports/solo.h"
#include "reports/zones.h"

namespace vantelor::bench {

// A route's answer as the server writes it.
struct Route {
  const char* name;
  std::function<std::string(const StoreView&, const QueryParams&)> text;
};
template <class F>
inline std::function<std::string(const StoreView&, const QueryParams&)> as_text(F f) {
  return [f](const StoreView& store, const QueryParams& q) { return json_bytes(f(store, q)); };
}

inline const std::vector<Route>& routes() {
  static const std::vector<Route> r = {
      // the floor of the reports that read rows: the selection that they start from
      {"selection alone",
       [](const StoreView& store, const QueryParams& q) { return std::to_string(store.select(q).rows.size()); }},
      {"meta", as_text(reports_meta)},
      {"demo state", as_text([](const StoreView&, const QueryParams&) { return demo_state(); })},
      {"data", as_text(reports_data)},
      {"analytics", as_text(reports_analytics)},
      {"anomalies", as_text(anomalies)},
      {"retention", as_text(retention)},
      {"scenarios", as_text(scenarios)},
      {"zone summary", as_text(zone_summary)},
      {"zone pairs", as_text(zone_pairs)},
      {"zone hourly", as_text(zone_hourly)},
      {"zone duration", as_text(zone_duration)},
      {"zone quality", as_text(zone_quality)},
      {"zone coverage", as_text(zone_coverage)},
      {"zone custom route", as_text([](const StoreView& store, const QueryParams& q) {
         return zone_custom_route(store, q, json::object{});
       })},
      {"group summary", as_text(group_summary)},
      {"group sizes", as_text(group_size)},
      {"group routes",
       as_text([](const StoreView& store, const QueryParams& q) { return group_routes(store, q, "normal"); })},
      {"group list", group_groups_text},
      {"group validate", as_text([](const StoreView&, const QueryParams& q) { return group_validate(q); })},
      {"solo export", solo_export_text},
      {"route funnel, three steps", as_text([](const StoreView& store, const QueryParams& q) {
         // the period's three most entered zones, in that order
         static std::vector<std::string> steps;
         if (steps.empty()) {
           const json::object all = route_funnel(store, QueryParams{}, {"-"});  // kept: the loop reads into it
           for (const auto& z : all.at("zones").as_array())
             if (steps.size() < 3) steps.emplace_back(z.as_object().at("zone").as_string());
         }
         return route_funnel(store, q, steps);
       })},
  };
  return r;
}

}  // namespace vantelor::bench
