// Returning visitors: intervals, cohorts, segments and behaviour.
#pragma once
#include "common/json.h"
#include "common/query.h"

json::object retention(const QueryParams& q);
