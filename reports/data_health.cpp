// Data health in one pass over the selection: events by camera and day, then the gaps and the
// cameras that stopped sending.
#include "reports/data_health.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"

namespace vantelor {

namespace {

// Turns a query's selection into a JSON report of how steadily cameras sent events. data_health
// resolves the date range and the silence window, and tally then walks the rows once to fill
// per-day totals and one record per camera. Everything after that reads those records through
// pointers, so the camera vector must not change once tally returns. Days are handled as offsets
// from the selection's first date and become text only on output.
constexpr int kMaxDays = 3660;  // the days drawn by day: ten years

struct Camera {
  std::string site, camera;
  int64_t events = 0;
  // Both stay -1 only until the first event is counted; tally creates a camera just before
  // counting one, so finished records hold real positions.
  int first = -1, last = -1;  // day positions with events
  std::vector<int64_t> counts;
};

struct Tally {
  std::vector<Camera> cameras;
  std::vector<int64_t> day_totals;
};

// Rows with no date, or outside the first `days` days, are skipped before any camera is created,
// so a camera with no counted event does not appear at all.
Tally tally(const Selection& sel, int days) {
  Tally t;
  t.day_totals.assign(static_cast<size_t>(days), 0);
  // the camera of each (site, camera) pair of the table's numbers, labels compared once
  std::unordered_map<uint64_t, size_t> by_numbers;
  // Different number pairs can carry the same labels; this map folds them into one camera.
  std::unordered_map<std::string, size_t> by_label;
  for (const DetectionRow& r : sel.rows) {
    const int32_t n = r.table().day_date[r.day_no()];
    if (n == RowTable::kNoDate) continue;
    const int d = n - sel.d1.n;
    if (d < 0 || d >= days) continue;
    // Site number in the high half, camera number in the low half, so most rows are matched
    // without building strings.
    const uint64_t key = uint64_t{r.site_no()} << 32 | r.camera_no();
    auto it = by_numbers.find(key);
    if (it == by_numbers.end()) {
      std::string site(r.site()), camera(camera_label(r));
      std::string label = site;
      // The separator keeps "ab" + "c" apart from "a" + "bc".
      label.append(1, '\x1f').append(camera);
      // The stored value is an index, not a pointer, because push_back may move the cameras. If
      // the label is known, the existing index is kept.
      auto [at, fresh] = by_label.try_emplace(std::move(label), t.cameras.size());
      if (fresh) t.cameras.push_back(Camera{site, camera, 0, -1, -1, std::vector<int64_t>(static_cast<size_t>(days))});
      it = by_numbers.emplace(key, at->second).first;
    }
    Camera& c = t.cameras[it->second];
    ++c.events;
    ++c.counts[static_cast<size_t>(d)];
    if (c.first < 0 || d < c.first) c.first = d;
    c.last = std::max(c.last, d);
    ++t.day_totals[static_cast<size_t>(d)];
  }
  return t;
}

std::string day_text(Date d1, int d) { return (d1 + d).text(); }

json::object camera_json(const Camera& c, bool all_sites) {
  json::object o;
  o["site"] = c.site;
  o["camera"] = c.camera;
  o["label"] = all_sites ? c.site + " · " + c.camera : c.camera;
  o["events"] = c.events;
  return o;
}

}  // namespace

json::object data_health(const StoreView& store, const QueryParams& q) {
  const Selection sel = store.select(q);
  // Both end dates count, and a reversed range still gives one day, so the day vectors are not
  // empty.
  const int days = std::clamp(sel.d2 - sel.d1 + 1, 1, kMaxDays);
  const std::optional<uint64_t> asked = param_count(q, "silent_days");
  const int window = static_cast<int>(
      std::clamp<uint64_t>(asked.value_or(kHealthSilentDays), 1, static_cast<uint64_t>(kHealthMaxSilentDays)));
  Tally t = tally(sel, days);
  const bool all_sites = !sel.site_title;

  int last_data = -1;
  for (int d = 0; d < days; ++d)
    if (t.day_totals[static_cast<size_t>(d)] > 0) last_data = d;
  // The window ends at the last day with data, not at the end of the range, so trailing empty days
  // do not make every camera silent. With last_data 9 and window 3 it starts at 7: a camera last
  // seen on 6 is silent for 3 days, one seen on 7 is not.
  const int window_from = last_data < 0 ? -1 : std::max(0, last_data - window + 1);

  json::array day_list, totals, empty;
  for (int d = 0; d < days; ++d) {
    day_list.emplace_back(day_text(sel.d1, d));
    totals.emplace_back(t.day_totals[static_cast<size_t>(d)]);
    if (t.day_totals[static_cast<size_t>(d)] == 0) empty.emplace_back(day_text(sel.d1, d));
  }

  // The silent ones, earliest last day first (equal days in site, camera order).
  std::vector<const Camera*> order;
  for (const Camera& c : t.cameras) order.push_back(&c);
  // No two cameras share both labels after tally, so this order is fully determined.
  std::sort(order.begin(), order.end(), [](const Camera* a, const Camera* b) {
    return std::tie(a->site, a->camera) < std::tie(b->site, b->camera);
  });
  std::vector<const Camera*> silent;
  for (const Camera* c : order)
    if (window_from >= 0 && c->last < window_from) silent.push_back(c);
  // Must be stable to keep the site, camera order among equal last days.
  std::stable_sort(silent.begin(), silent.end(), [](const Camera* a, const Camera* b) { return a->last < b->last; });

  // The busiest cameras drawn by day, in site, then camera order.
  std::vector<const Camera*> shown = order;
  // The cut comes after the silent list is built, so a silent camera may be missing from the drawn
  // ones.
  if (shown.size() > kHealthMaxCameras) {
    std::stable_sort(shown.begin(), shown.end(),
                     [](const Camera* a, const Camera* b) { return a->events > b->events; });
    shown.resize(kHealthMaxCameras);
    std::sort(shown.begin(), shown.end(), [](const Camera* a, const Camera* b) {
      return std::tie(a->site, a->camera) < std::tie(b->site, b->camera);
    });
  }
  json::array cameras;
  for (const Camera* c : shown) {
    json::object o = camera_json(*c, all_sites);
    o["days_with_data"] =
        static_cast<int64_t>(std::count_if(c->counts.begin(), c->counts.end(), [](int64_t n) { return n > 0; }));
    o["first_day"] = day_text(sel.d1, c->first);
    o["last_day"] = day_text(sel.d1, c->last);
    // One entry per day, zeros included, lining up with "days".
    o["counts"] = json::array(c->counts.begin(), c->counts.end());
    cameras.emplace_back(std::move(o));
  }
  json::array silent_list;
  for (const Camera* c : silent) {
    json::object o = camera_json(*c, all_sites);
    o["last_day"] = day_text(sel.d1, c->last);
    o["days_silent"] = last_data - c->last;
    silent_list.emplace_back(std::move(o));
  }

  json::object out;
  out["ok"] = true;
  out["site_title"] = sel.site_title ? json::value(*sel.site_title) : json::value(nullptr);
  out["date_from"] = sel.d1.text();
  // Taken from the clamped day count, so it matches the last entry of "days" even when the range
  // was cut.
  out["date_to"] = (sel.d1 + (days - 1)).text();
  out["days"] = std::move(day_list);
  out["day_totals"] = std::move(totals);
  out["empty_days"] = std::move(empty);
  out["last_data_day"] = last_data < 0 ? json::value(nullptr) : json::value(day_text(sel.d1, last_data));
  out["window_from"] = window_from < 0 ? json::value(nullptr) : json::value(day_text(sel.d1, window_from));
  out["silent_days"] = window;
  // Counted before the cut, so it can exceed the length of "cameras".
  out["cameras_total"] = static_cast<int64_t>(t.cameras.size());
  out["cameras"] = std::move(cameras);
  out["silent"] = std::move(silent_list);
  return out;
}

}  // namespace vantelor
