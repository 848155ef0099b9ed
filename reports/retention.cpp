#include "reports/retention.h"

json::object retention(const QueryParams&) { not_built("retention"); }
