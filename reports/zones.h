// Zone analytics over visit chains, and the scenarios report.
#pragma once
#include "common/json.h"
#include "common/query.h"

json::object zone_summary(const QueryParams& q);
json::object zone_pairs(const QueryParams& q);
json::object zone_hourly(const QueryParams& q);
json::object zone_duration(const QueryParams& q);
json::object zone_quality(const QueryParams& q);
json::object zone_coverage(const QueryParams& q);
json::object zone_meta();
json::object zone_custom_route(const QueryParams& q, const json::object& body);
json::object scenarios(const QueryParams& q);
