// The route funnel: how many of the period's visits pass the named zones in the named order,
// with the share of the first step, the conversion from the step before and the median time
// between steps. A visit is a visit chain of zones.h (one person on one day); it passes a step
// when it enters that zone after it passed the step before, any zones in between.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/query.h"

namespace vantelor {

class StoreView;

inline constexpr size_t kRouteMaxSteps = 10;
inline constexpr size_t kRouteMaxZoneChars = 200;  // code points of one step's zone name
inline constexpr size_t kRouteMaxBody = size_t{64} * 1024;
inline constexpr size_t kRouteMaxZonesListed = 500;

// The zones of a request body {"steps": ["Вход", "Атриум", ...]}, each trimmed; or, when the
// body is no such route, the reason in words for the user (error not empty).
struct RouteSteps {
  std::vector<std::string> zones;
  std::string error;
};
RouteSteps route_steps(std::string_view body);

// Over the chains of the request's site and days (one pass):
// {"ok": true, "visits_total": n,
//  "steps": [{"step", "zone", "known", "visits", "share_of_first_pct", "conversion_pct",
//             "median_time_from_prev_sec"}, ...],
//  "zones": [{"zone", "visits"}, ...]}
// A step's zone matches zone titles without regard to case; a zone that the period does not
// have is "known" false and passed by no visit. "zones" lists the period's zones by the number
// of visits that enter them, most first (at most kRouteMaxZonesListed).
json::object route_funnel(const StoreView& store, const QueryParams& q, const std::vector<std::string>& zones);

}  // namespace vantelor
