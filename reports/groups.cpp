#include "reports/groups.h"

json::object group_summary(const QueryParams&) { not_built("group_summary"); }
json::object group_size(const QueryParams&) { not_built("group_size"); }
json::object group_routes(const QueryParams&, const std::string&) { not_built("group_routes"); }
json::object group_groups(const QueryParams&) { not_built("group_groups"); }
json::object group_validate(const QueryParams&) { not_built("group_validate"); }
json::object group_detail(const QueryParams&) { not_built("group_detail"); }
json::object group_debug_frames(const QueryParams&) { not_built("group_debug_frames"); }
json::object group_export_debug_pack(const QueryParams&) { not_built("group_export_debug_pack"); }
json::object object_plan_active(const QueryParams&) { not_built("object_plan_active"); }
json::object visitor_routes_3d(const QueryParams&) { not_built("visitor_routes_3d"); }
