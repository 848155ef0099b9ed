// Per-visitor ("solo") analytics: the export of visits and the detail of one visitor.
#pragma once
#include "common/json.h"
#include "common/query.h"

json::object solo_export(const QueryParams& q);
json::object solo_visitor_detail(const QueryParams& q);
