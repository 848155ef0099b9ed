// Report metadata, demo state, the main payload, analytics and anomalies.
#pragma once
#include "common/json.h"
#include "common/query.h"

// The base visitor categories that the metadata and the main payload carry.
extern const json::array BASE_ITEMS;

json::object demo_state();
json::object reports_meta(const QueryParams& q);
json::object reports_data(const QueryParams& q);
json::object reports_analytics(const QueryParams& q);
json::object anomalies(const QueryParams& q);
