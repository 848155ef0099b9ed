// Data health: each camera's events by day over the period, the days on which a camera (or every
// camera) sent nothing, and the cameras that fell silent in the last days of the period.
#pragma once
#include <cstdint>

#include "common/json.h"
#include "common/query.h"

namespace vantelor {

class StoreView;

inline constexpr int64_t kHealthSilentDays = 3;  // the last days of the period looked at
inline constexpr int64_t kHealthMaxSilentDays = 31;
inline constexpr size_t kHealthMaxCameras = 200;  // the busiest cameras listed by day

// Parameters: site, date_from, date_to; silent_days (default 3, from 1 to 31).
// A camera is its site and its camera label (camera_id trimmed, "Не указана" when empty).
// The last data day is the last day of the period with any event; the window is the silent_days
// days that end on it (not before the first day). A camera with events in the period and none
// in the window has fallen silent.
// {"ok", "site_title", "date_from", "date_to", "days": [...], "day_totals": [...],
//  "empty_days": [...], "last_data_day", "window_from", "silent_days", "cameras_total",
//  "cameras": [{"site", "camera", "label", "events", "days_with_data", "first_day", "last_day",
//               "counts": [...]}],
//  "silent": [{"site", "camera", "label", "events", "last_day", "days_silent"}]}
// cameras are the busiest kHealthMaxCameras, in site, then camera order; silent ones by their
// last day, earliest first.
json::object data_health(const StoreView& store, const QueryParams& q);

}  // namespace vantelor
