// The detail of one visitor on one day: its first eight events as steps through zones, with
// the transitions between them. The timings between steps are fixed figures of the demo.
#include <limits>
#include <string>
#include <vector>

#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"
#include "reports/solo.h"

namespace vantelor {

namespace {

constexpr int64_t kMaxSteps = 8;
constexpr int64_t kFallbackEvents = 3;  // shown in place of an unknown visitor's own events
constexpr int64_t kDefaultDwell = 60;
constexpr int64_t kStepGap = 120;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// Epoch milliseconds of the local time that lies `seconds` after t on the wall clock (so a
// clock change in between is read as the local time zone reads it).
int64_t epoch_ms_after(const LocalDateTime& t, int64_t first_ms, int64_t seconds) {
  constexpr int64_t kMaxShift = int64_t{10'000'000'000};  // about 300 years; beyond, plain arithmetic
  if (seconds > kMaxShift || seconds < -kMaxShift) {
    int64_t ms;
    if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms))
      return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return saturating_add(first_ms, ms);
  }
  const int64_t s = t.naive_seconds() + seconds;
  const int64_t days = s / 86400 - (s % 86400 < 0);
  const int64_t rest = s - days * 86400;
  LocalDateTime shifted;
  shifted.date = Date{static_cast<int32_t>(days)};
  shifted.hour = static_cast<int>(rest / 3600);
  shifted.minute = static_cast<int>(rest % 3600 / 60);
  shifted.second = static_cast<int>(rest % 60);
  shifted.microsecond = t.microsecond;
  return shifted.epoch_ms();
}

}  // namespace

json::object solo_visitor_detail(const StoreView& store, const QueryParams& q) {
  const std::string person = param_text(q, "person_guid", param_text(q, "visitor_id", "demo_visitor"));
  const std::string day = param_text(q, "day", Date::today().text());
  // The day's events at every site; the request's own site and dates do not apply.
  QueryParams day_query;
  day_query["date_from"] = {day};
  day_query["date_to"] = {day};
  const Selection sel = store.select(day_query);

  std::vector<const DetectionRow*> events;
  for (const DetectionRow& r : sel.rows)
    if (r.person() == person) {
      events.push_back(&r);
      if (static_cast<int64_t>(events.size()) == kMaxSteps) break;
    }
  if (events.empty())
    for (size_t i = 0; i < sel.rows.size() && static_cast<int64_t>(i) < kFallbackEvents; ++i)
      events.push_back(&sel.rows[i]);

  json::array steps, transitions;
  std::string route;
  int64_t total_dwell = 0;
  std::string_view prev_zone;
  for (size_t i = 0; i < events.size(); ++i) {
    const DetectionRow& r = *events[i];
    const int64_t n = static_cast<int64_t>(i) + 1;
    const int64_t dwell = r.duration_sec() && *r.duration_sec() != 0 ? *r.duration_sec() : kDefaultDwell;
    const std::string_view zone = zone_title_of(r);
    const LocalDateTime t = row_datetime(r);
    const int64_t first_ms = t.epoch_ms();
    const int64_t from_entry = (n - 1) * kStepGap;
    steps.emplace_back(json::object{{"step_no", n},
                                    {"zone_title", zone},
                                    {"role", camera_role(r.camera_id().value_or(""), r.event_type().value_or(""))},
                                    {"first_seen_ms", first_ms},
                                    {"last_seen_ms", epoch_ms_after(t, first_ms, dwell)},
                                    {"dwell_sec", dwell},
                                    {"seen_count", 1},
                                    {"seconds_from_prev", n == 1 ? json::value(nullptr) : json::value(kStepGap)},
                                    {"seconds_from_entry", from_entry},
                                    {"first_event_id", "demo_" + std::to_string(n)}});
    if (n > 1) {
      transitions.emplace_back(json::object{{"from_zone_title", prev_zone},
                                            {"to_zone_title", zone},
                                            {"seconds_from_prev", kStepGap},
                                            {"seconds_from_entry", from_entry}});
      route += " → ";
    }
    route += zone;
    total_dwell = saturating_add(total_dwell, dwell);
    prev_zone = zone;
  }

  json::object out;
  out["ok"] = true;
  out["visit"] = json::object{{"person_guid", person},
                              {"route_signature", events.empty() ? std::string("—") : route},
                              {"duration_sec", total_dwell},
                              {"steps_count", static_cast<int64_t>(steps.size())}};
  out["steps"] = std::move(steps);
  out["transitions"] = std::move(transitions);
  out["photos"] = json::array();
  out["photo_count"] = 0;
  return out;
}

}  // namespace vantelor
