#include "reports/core.h"

json::object demo_state() { not_built("demo_state"); }
json::object reports_meta(const QueryParams&) { not_built("reports_meta"); }
json::object reports_data(const QueryParams&) { not_built("reports_data"); }
json::object reports_analytics(const QueryParams&) { not_built("reports_analytics"); }
json::object anomalies(const QueryParams&) { not_built("anomalies"); }
