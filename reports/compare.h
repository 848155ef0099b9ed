// The chosen period against a base period of the user's choice: the period of equal length just
// before it, the same days a year before, or any span the user picks. Events, distinct persons,
// the daily mean of distinct persons, the share of repeat visitors and recognition quality, by
// day and by site; an answer says plainly when the store has nothing for the base.
#pragma once
#include <string>

#include "common/json.h"
#include "common/local_time.h"
#include "common/query.h"

namespace vantelor {

class StoreView;

// The base of a request: `base` is "previous" (also when absent), "year" or "custom", the last
// with `base_from` and `base_to` ("YYYY-MM-DD"). The reason in words when the request names no
// base it can have, else "".
std::string compare_request_error(const QueryParams& q);

// The day a year before: the same month and day, the last day of February for 29 February.
Date year_before(Date d);

// {"ok", "site_title", "period": {date_from, date_to, days},
//  "base": {kind, title, date_from, date_to, days, events, has_data},
//  "store": {date_from, date_to},
//  "cards": {detections, unique, daily_unique: {current, base, delta, delta_pct},
//            returning_share: {current_pct, base_pct, delta_pp}, avg_quality: {current, base, delta}},
//  "series": {current_days, base_days, detections: {current, base}, unique: {current, base}},
//  "sites": [{site_code, site_title, current_unique, base_unique, unique_delta_pct,
//             current_detections, base_detections, detections_delta_pct}]}
// Every delta is null when the base has no events. Call only when compare_request_error is "".
json::object compare_periods(const StoreView& store, const QueryParams& q);

}  // namespace vantelor
