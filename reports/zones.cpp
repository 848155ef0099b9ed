#include "reports/zones.h"

json::object zone_summary(const QueryParams&) { not_built("zone_summary"); }
json::object zone_pairs(const QueryParams&) { not_built("zone_pairs"); }
json::object zone_hourly(const QueryParams&) { not_built("zone_hourly"); }
json::object zone_duration(const QueryParams&) { not_built("zone_duration"); }
json::object zone_quality(const QueryParams&) { not_built("zone_quality"); }
json::object zone_coverage(const QueryParams&) { not_built("zone_coverage"); }
json::object zone_meta() { not_built("zone_meta"); }
json::object zone_custom_route(const QueryParams&, const json::object&) { not_built("zone_custom_route"); }
json::object scenarios(const QueryParams&) { not_built("scenarios"); }
