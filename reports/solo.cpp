#include "reports/solo.h"

json::object solo_export(const QueryParams&) { not_built("solo_export"); }
