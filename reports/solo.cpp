#include "reports/solo.h"

json::object solo_export(const QueryParams&) { not_built("solo_export"); }
json::object solo_visitor_detail(const QueryParams&) { not_built("solo_visitor_detail"); }
