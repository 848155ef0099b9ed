// Group analytics, the group detail and the fixed answers of features the demo does not carry.
#pragma once
#include <string>

#include "common/json.h"
#include "common/query.h"

json::object group_summary(const QueryParams& q);
json::object group_size(const QueryParams& q);
json::object group_routes(const QueryParams& q, const std::string& quality);
json::object group_groups(const QueryParams& q);
json::object group_validate(const QueryParams& q);
json::object group_detail(const QueryParams& q);
json::object group_debug_frames(const QueryParams& q);
json::object group_export_debug_pack(const QueryParams& q);
json::object object_plan_active(const QueryParams& q);
json::object visitor_routes_3d(const QueryParams& q);
