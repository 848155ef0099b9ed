// The visits through one zone, or through one transition between two zones, listed a page at a
// time: what a zone of the Зоны section stands for, visit by visit. A visit is a visit chain of
// zones.h (one person's events on one day, visitors in groups included); times are the stored
// wall-clock texts.
#pragma once
#include <cstdint>

#include "common/json.h"
#include "common/query.h"

namespace vantelor {

class StoreView;

inline constexpr int64_t kZoneVisitsPage = 20;
inline constexpr int64_t kZoneVisitsMaxPage = 500;

// The reason in words when the request names no zone, else "".
std::string zone_visits_request_error(const QueryParams& q);

// Parameters: site, date_from, date_to; zone (a zone title, exactly as the zone reports give it);
// next (optional: only visits that go from zone straight to this zone); limit (default 20, at
// most 500) and offset (default 0).
// {"ok", "zone", "next", "zone_known", "visits_total", "total", "offset",
//  "items": [{"day", "person", "site", "start", "end", "span_sec", "events", "route",
//             "has_entry", "has_exit"}]}
// total counts the matching visits, visits_total every visit of the selection; items are the
// matching visits from offset on, in time order; route is the zone titles of the visit's stays.
json::object zone_visits(const StoreView& store, const QueryParams& q);

}  // namespace vantelor
