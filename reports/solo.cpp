// Per-visitor ("solo") analytics. The export cuts the events of visitors who never came in a
// group into visits (one person on one day), each visit into steps (one stay in one zone with
// one role), and aggregates routes, transitions, dwell, demographics and load over all visits.
//
// Everything is built in linear passes over the selection: visits are found with one slot per
// person number (days are contiguous in a selection in time order), distinct persons per item
// are counted with stamps while walking the visits person by person, and the answer is built in
// one arena.
#include "reports/solo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/text.h"
#include "reports/answer_json.h"
#include "reports/engine/json_arena.h"
#include "reports/engine/run_beside.h"
#include "reports/engine/snapshot.h"
#include "reports/engine/text_index.h"
#include "reports/groups.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

// ---- Small fixed vocabularies ------------------------------------------------------------------

enum SoloRole : uint8_t { kEntry, kZone, kExit };
constexpr std::array<std::string_view, 3> kRoleNames = {"entry", "zone", "exit"};

// Public genders in the order the aggregates list them.
enum Gender : uint8_t { kFemale, kMale, kUnknownGender };
constexpr std::array<std::string_view, 3> kGenderNames = {"f", "m", "unknown"};

constexpr size_t kAgeBuckets = kAgeBins.size() + 1;  // the bins, then "unknown"
constexpr std::string_view kUnknownAge = "unknown";

constexpr std::array<std::string_view, 8> kDurationBuckets = {"0-5 мин", "5-15 мин", "15-30 мин", "30-60 мин",
                                                              "1-2 ч",   "2-4 ч",    "4+ ч",      "Нет длительности"};

constexpr std::array<std::string_view, 5> kRouteTypes = {"Только вход", "Вход → выход", "Через внутреннюю зону",
                                                         "Выход → вход", "Прочее"};

std::string_view age_label(size_t i) { return i < kAgeBins.size() ? kAgeBins[i] : kUnknownAge; }

size_t age_index(std::optional<int64_t> age) {
  std::string_view bin = age_bin_of(age);
  for (size_t i = 0; i < kAgeBins.size(); ++i)
    if (kAgeBins[i] == bin) return i;
  return kAgeBins.size();
}

Gender public_gender(std::string_view gender) {
  std::string_view k = gender_key_of(gender);
  return k == "m" ? kMale : k == "f" ? kFemale : kUnknownGender;
}

size_t duration_bucket_index(double seconds) {
  if (std::isnan(seconds)) return 7;
  double minutes = seconds / 60.0;
  static constexpr double kUpper[] = {5, 15, 30, 60, 120, 240};
  for (size_t i = 0; i < 6; ++i)
    if (minutes < kUpper[i]) return i;
  return 6;
}

size_t route_type_index(std::string_view sig) {
  if (sig == "entry:Вход" || sig == "entry:Входная группа") return 0;
  if (sig == "entry:Вход > exit:Выход" || sig == "entry:Входная группа > exit:Выход") return 1;
  if (sig.find("zone:") != std::string_view::npos) return 2;
  if (sig.starts_with("exit:")) return 3;
  return 4;
}

// What a zone title says about the role of an event in it.
struct ZoneInfo {
  std::string_view title;
  bool names_exit = false;   // lower case holds "выход"
  bool names_entry = false;  // lower case holds "вход"
};

ZoneInfo zone_info(std::string_view title) {
  thread_local std::string low;
  low.clear();
  lower_append(low, title);
  return ZoneInfo{title, low.find("выход") != std::string::npos, low.find("вход") != std::string::npos};
}

// The role an event type names by itself, compared in lower case.
std::optional<SoloRole> event_type_role(std::string_view t) {
  auto named = [](std::string_view s) -> std::optional<SoloRole> {
    if (s == "entry") return kEntry;
    if (s == "zone") return kZone;
    if (s == "exit") return kExit;
    return std::nullopt;
  };
  if (auto r = named(t)) return r;
  if (t.empty() || t.size() > 64) return std::nullopt;
  thread_local std::string low;
  low.clear();
  lower_append(low, t);
  return named(low);
}

SoloRole role_of(const DetectionRow& row, const ZoneInfo& zone, size_t step_idx) {
  if (row.event_type())
    if (auto r = event_type_role(*row.event_type())) return *r;
  if (zone.names_exit) return kExit;
  if (zone.names_entry || step_idx == 0) return kEntry;
  return kZone;
}

// ---- Flat tables -------------------------------------------------------------------------------

// A step's zone and role as one number, and a transition's two steps as one key.
constexpr uint32_t step_code(uint32_t zone, SoloRole role) { return zone << 2 | role; }
constexpr uint64_t transition_key(uint32_t from_zone, SoloRole from_role, uint32_t to_zone, SoloRole to_role) {
  return uint64_t{step_code(from_zone, from_role)} << 32 | step_code(to_zone, to_role);
}

// The kinds of items whose distinct persons the export counts.
enum ItemKind : uint32_t { kRouteItem, kGenderItem, kAgeItem, kTransitionItem, kDwellItem, kItemKinds };
constexpr uint32_t touch(ItemKind kind, uint32_t item) { return (uint32_t{kind} << 28) | item; }

// ---- Visits ----------------------------------------------------------------------------------

struct Step {
  uint32_t zone;
  SoloRole role;
  uint32_t seen;
  int64_t first_us, last_us;  // zone-free microseconds (RowTable::dt_time)
};

struct Visit {
  uint32_t first_row;  // the visit's first event: its day, person, site, gender and age
  uint32_t person;     // number of the visit's person (see solo_export)
  uint32_t route;      // signature number
  uint32_t first_zone, last_zone;
  uint32_t steps, seen;
  int64_t duration;
  int64_t start_ms, end_ms;
  bool has_entry, has_exit;
  Gender gender;
  uint8_t age_bucket;
};

// Whole seconds from a to b (truncated), on the wall clock.
int64_t seconds_between(int64_t a_us, int64_t b_us) { return (b_us - a_us) / 1000000; }

// A row's zone-free time in microseconds; throws as row_datetime on a time that does not parse.
int64_t time_us_of(const DetectionRow& r) {
  const int64_t us = r.time_us();
  if (us == RowTable::kNoTime) row_datetime(r);
  return us;
}

// The person of a visit as it is sent: the person key, or for keys that begin with "event_"
// (events without visitor id, and visitor ids spelled so) "event_" and the event id.
std::string_view visit_person(const DetectionRow& r, std::string& buf) {
  if (!r.person().starts_with("event_")) return r.person();
  buf = "event_" + std::to_string(r.id());
  return buf;
}

int64_t visitor_limit(const QueryParams& q) {
  constexpr int64_t kDefault = 50000;
  std::string text = param_text(q, "visitor_limit");
  std::string_view t = trim_view(text);
  if (t.empty()) return kDefault;
  bool negative = t[0] == '-';
  if (t[0] == '+' || t[0] == '-') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
  int64_t v = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) v = INT64_MAX;  // beyond any count
  return negative ? 1 : std::max<int64_t>(1, v);
}

}  // namespace

// ---- Public operations -------------------------------------------------------------------------

std::string_view solo_role_for_row(const DetectionRow& row, int64_t step_idx, int64_t) {
  return kRoleNames[role_of(row, zone_info(zone_title_of(row)), step_idx == 0 ? 0 : 1)];
}

std::string_view solo_route_type(std::string_view signature) { return kRouteTypes[route_type_index(signature)]; }

std::string_view solo_duration_bucket(std::optional<double> seconds) {
  return kDurationBuckets[duration_bucket_index(seconds.value_or(0.0))];
}

// ---- The export --------------------------------------------------------------------------------

namespace {

// The containers of an answer, all on one arena.
struct Arena {
  json::storage_ptr sp = json_arena();
  json::array arr() const { return json::array(sp); }
  json::object obj() const { return json::object(sp); }
};

// The answer for a selection without rows.
std::string empty_export_text(const Arena& a) {
  json::object out = a.obj();
  json::object summary = a.obj();
  for (const char* k :
       {"solo_visitors", "solo_visits", "visitors_total", "entry_visitors_total", "solo_percent_of_entry_visitors"})
    summary.emplace(k, 0);
  out.emplace("ok", true);
  out.emplace("summary", std::move(summary));
  out.emplace("demographics", json::object{{"gender", json::array()}, {"age_bucket", json::array()}});
  for (const char* k : {"routes", "transitions", "zone_dwell"}) out.emplace(k, json::object{{"items", json::array()}});
  out.emplace("visitors", json::object{{"items", json::array()}, {"total", 0}});
  out.emplace("aggregates", json::object());
  out.emplace("perf", json::object{{"source", kLocalSource}, {"rows", 0}});
  return json_bytes(out);
}

// The events of each visit, visits in order of their first event.
struct VisitRows {
  std::vector<uint32_t> start;  // visit v's events are rows[start[v] .. start[v + 1])
  std::vector<uint32_t> rows;

  size_t size() const { return start.size() - 1; }
  std::span<const uint32_t> of(size_t v) const { return {rows.data() + start[v], start[v + 1] - start[v]}; }
};

// Visits: one person on one day, persons who came in a group left out. Days are contiguous in
// a selection in dt order, so one slot per person (stamped with the day's number) finds the
// person's visit of the current day. A person key beginning with "event_" makes a visit of
// every event.
//
// Numbers the visits of rows from .. to from 0 in order of their first row (row_visit, kNone
// for the rows left out) and counts their events; false when the rows' days go back somewhere.
bool number_visits(const Selection& sel, const std::vector<uint8_t>& grouped, uint32_t from, uint32_t to,
                   std::vector<uint32_t>& row_visit, std::vector<uint32_t>& visit_rows_count) {
  const auto& rows = sel.rows;
  struct Slot {
    uint32_t day = kNone, visit = 0;
  };
  std::vector<Slot> slot(sel.person_count);
  visit_rows_count.reserve((to - from) / 3);
  uint32_t last_day = 0;
  bool in_order = true;
  for (uint32_t i = from; i < to; ++i) {
    const DetectionRow& r = rows[i];
    const uint32_t day_no = r.day_no();
    in_order &= day_no >= last_day;
    last_day = day_no;
    if (grouped[r.person_no()]) continue;
    uint32_t v;
    Slot& s = slot[r.person_no()];
    if (!r.person().starts_with("event_") && s.day == day_no) {
      v = s.visit;
    } else {
      v = static_cast<uint32_t>(visit_rows_count.size());
      visit_rows_count.push_back(0);
      s = Slot{day_no, v};
    }
    row_visit[i] = v;
    ++visit_rows_count[v];
  }
  return in_order;
}

// The rows of each visit side by side. On a large selection whose days are in order, each half
// of the rows (cut where a day begins, so that no visit is in both) is numbered on a core of its
// own, the later half's visits after the earlier's.
VisitRows lay_out_visits(const Selection& sel, const std::vector<uint8_t>& grouped, size_t parallel_rows) {
  const auto n = static_cast<uint32_t>(sel.rows.size());
  std::vector<uint32_t> row_visit(n, kNone);
  std::vector<uint32_t> counts, later_counts;
  uint32_t half = n;
  if (n >= parallel_rows && n > 1) {
    half = n / 2;
    while (half < n && sel.rows[half].day_no() == sel.rows[half - 1].day_no()) ++half;
  }
  bool split = half < n;
  if (split) {
    bool in_order = true, later_in_order = true;
    run_beside([&] { in_order = number_visits(sel, grouped, 0, half, row_visit, counts); },
               [&] { later_in_order = number_visits(sel, grouped, half, n, row_visit, later_counts); });
    split = in_order && later_in_order && sel.rows[half].day_no() > sel.rows[half - 1].day_no();
    if (!split) {
      std::fill(row_visit.begin(), row_visit.end(), kNone);
      counts.clear();
    }
  }
  if (!split) {
    half = n;
    later_counts.clear();
    number_visits(sel, grouped, 0, n, row_visit, counts);
  }
  const auto later_base = static_cast<uint32_t>(counts.size());
  counts.insert(counts.end(), later_counts.begin(), later_counts.end());

  VisitRows out;
  const size_t n_visits = counts.size();
  out.start.assign(n_visits + 1, 0);
  for (size_t v = 0; v < n_visits; ++v) out.start[v + 1] = out.start[v] + counts[v];
  out.rows.resize(out.start.back());
  std::vector<uint32_t> fill(out.start.begin(), out.start.end() - 1);
  auto place = [&](uint32_t from, uint32_t to, uint32_t base) {
    for (uint32_t i = from; i < to; ++i)
      if (row_visit[i] != kNone) out.rows[fill[base + row_visit[i]]++] = i;
  };
  run_beside(
      split, [&] { place(0, half, 0); }, [&] { place(half, n, later_base); });
  return out;
}

// Zones met, in order of first appearance, with what their titles say about roles; found by
// the table's title numbers. The role an event type names, by the table's event types.
class ZoneRoles {
 public:
  explicit ZoneRoles(const RowTable& table)
      : table_(table), zone_of_title_(table.zone_titles.size(), kNone), type_roles_(table.event_types.size()) {
    for (uint32_t i = 0; i < table.event_types.size(); ++i) type_roles_[i] = event_type_role(table.event_types.text(i));
  }

  uint32_t zone_of(const DetectionRow& r) {
    uint32_t& no = zone_of_title_[r.zone_title_no()];
    if (no == kNone) {
      no = static_cast<uint32_t>(zones.size());
      zones.push_back(zone_info(r.zone_title()));
      titles_.push_back(r.zone_title_no());
    }
    return no;
  }

  // The zones of other (which met them after this one's) in this one's numbers: by other's
  // number, those new here numbered next in other's order.
  std::vector<uint32_t> take_in(const ZoneRoles& other) {
    std::vector<uint32_t> to(other.zones.size());
    for (size_t k = 0; k < other.zones.size(); ++k) {
      uint32_t& no = zone_of_title_[other.titles_[k]];
      if (no == kNone) {
        no = static_cast<uint32_t>(zones.size());
        zones.push_back(other.zones[k]);
        titles_.push_back(other.titles_[k]);
      }
      to[k] = no;
    }
    return to;
  }

  SoloRole role_in(const DetectionRow& r, const ZoneInfo& zone, size_t step_idx) const {
    const uint32_t type = table_.event_type[r.index()];
    if (type != RowTable::kNull && type_roles_[type]) return *type_roles_[type];
    if (zone.names_exit) return kExit;
    if (zone.names_entry || step_idx == 0) return kEntry;
    return kZone;
  }

  std::vector<ZoneInfo> zones;

 private:
  const RowTable& table_;
  std::vector<uint32_t> zone_of_title_, titles_;
  std::vector<std::optional<SoloRole>> type_roles_;
};

struct RouteStat {
  int64_t visits = 0, persons = 0, full = 0;
  size_t type = 0;
  std::vector<int64_t> durations;
};
struct TransitionStat {
  uint32_t from_zone, to_zone;
  SoloRole from_role, to_role;
  int64_t count = 0, persons = 0;
  std::vector<int64_t> times;
};
struct DwellStat {
  uint32_t zone;
  SoloRole role;
  int64_t persons = 0;
  std::vector<int64_t> dwell;
};
struct GroupStat {
  int64_t persons = 0;
  std::vector<int64_t> durations;
  bool met = false;
};

// Everything the export counts over its visits (or over a run of them, to be merged).
struct SoloTotals {
  explicit SoloTotals(size_t n_visits) : touch_start(1, 0) {
    touch_start.reserve(n_visits + 1);
    touches.reserve(n_visits * 8);
    nonzero_durations.reserve(n_visits);
  }

  TextIndex route_index{256};  // routes by signature
  // A route's number by its steps' zone and role numbers, so that a signature is written once
  // per distinct sequence of steps; two sequences may still spell one signature.
  TextIndex step_routes{256};
  std::vector<uint32_t> route_of_steps;
  std::vector<RouteStat> routes;
  NumberIndex transition_index, dwell_index;
  std::vector<TransitionStat> transitions;
  std::vector<DwellStat> dwells;
  // Visits per (age bucket, gender, route type), and the segments in order of first appearance.
  std::array<int64_t, kAgeBuckets * 3 * kRouteTypes.size()> segment_visits{};
  std::vector<uint32_t> segments;
  std::array<GroupStat, 3> gender_stats;
  std::vector<Gender> gender_order;
  std::array<GroupStat, kAgeBuckets> age_stats;
  std::array<int64_t, 8> duration_buckets{};
  std::array<std::array<int64_t, 8>, 3> duration_gender{};
  std::array<int64_t, 24> hourly{};
  std::array<std::array<int64_t, 24>, 3> hourly_gender{};
  std::array<std::array<int64_t, kAgeBuckets>, 24> age_hour{};
  std::array<std::array<int64_t, kAgeBuckets>, 3> age_gender{};
  // The items each visit touches, for counting distinct persons per item afterwards: visit v's
  // (of those counted here) are touches[touch_start[v] .. touch_start[v + 1]).
  std::vector<uint32_t> touches, touch_start;

  std::vector<Visit> visits;  // every visit, also those counted in the other run
  int64_t with_exit = 0, full_visits = 0, age_known = 0, total_steps = 0;
  std::vector<int64_t> nonzero_durations;
  int64_t solo_persons = 0;
};

// The steps of a visit (its events, already in time order, merged while zone and role stay the
// same); gives the largest duration of its events.
int64_t steps_of(const Selection& sel, std::span<const uint32_t> vrows, ZoneRoles& zr, std::vector<Step>& steps) {
  steps.clear();
  int64_t max_duration = 0;
  for (uint32_t pos : vrows) {
    const DetectionRow& r = sel.rows[pos];
    max_duration = std::max(max_duration, r.duration_sec().value_or(0));
    uint32_t zone = zr.zone_of(r);
    SoloRole role = zr.role_in(r, zr.zones[zone], steps.size());
    const int64_t at = time_us_of(r);
    if (!steps.empty() && steps.back().zone == zone && steps.back().role == role) {
      steps.back().last_us = at;
      ++steps.back().seen;
    } else {
      steps.push_back(Step{zone, role, 1, at, at});
    }
  }
  return max_duration;
}

// The number of a visit's route: its steps as "role:zone" joined by " > ".
uint32_t route_of(SoloTotals& t, const std::vector<Step>& steps, const std::vector<ZoneInfo>& zones, std::string& sig) {
  sig.clear();
  for (const Step& s : steps) {
    const uint32_t code = step_code(s.zone, s.role);
    sig.append(reinterpret_cast<const char*>(&code), sizeof code);
  }
  bool new_steps = false;
  const uint32_t no = t.step_routes.add(sig, &new_steps);
  if (!new_steps) return t.route_of_steps[no];
  sig.clear();
  for (size_t k = 0; k < steps.size(); ++k) {
    if (k) sig += " > ";
    sig += kRoleNames[steps[k].role];
    sig += ':';
    sig += zones[steps[k].zone].title;
  }
  bool new_route = false;
  const uint32_t route = t.route_index.add(sig, &new_route);
  if (new_route) t.routes.push_back(RouteStat{0, 0, 0, route_type_index(sig), {}});
  t.route_of_steps.push_back(route);
  return route;
}

// What a visit's steps say about it. Without a duration on its events, the duration is the
// span of its steps, else a minute a step.
void describe_visit(Visit& vis, const std::vector<Step>& steps, int64_t max_duration, const DetectionRow& first,
                    size_t events, EpochMsClock& clock) {
  bool has_entry = false, has_exit = false;
  for (const Step& s : steps) {
    has_entry |= s.role == kEntry;
    has_exit |= s.role == kExit;
  }
  const int64_t start = steps.front().first_us, end = steps.back().last_us;
  int64_t duration = max_duration;
  if (duration <= 0) {
    duration = std::max<int64_t>(0, seconds_between(start, end));
    if (duration == 0 && steps.size() > 1) duration = 60 * static_cast<int64_t>(steps.size());
  }
  vis.first_zone = steps.front().zone;
  vis.last_zone = steps.back().zone;
  vis.steps = static_cast<uint32_t>(steps.size());
  vis.seen = static_cast<uint32_t>(events);
  vis.duration = duration;
  vis.start_ms = clock(local_time_of(start));
  vis.end_ms = clock(local_time_of(end));
  vis.has_entry = has_entry;
  vis.has_exit = has_exit;
  vis.gender = public_gender(first.gender());
  vis.age_bucket = static_cast<uint8_t>(age_index(first.age()));
}

// A visit's share of the totals, its route, its gender and age group, and the load tables.
void count_visit(SoloTotals& t, const Visit& vis, const DetectionRow& first, int start_hour) {
  const bool full = vis.has_entry && vis.has_exit;
  const int64_t duration = vis.duration;
  t.with_exit += vis.has_exit;
  t.full_visits += full;
  t.age_known += first.age().has_value();
  t.total_steps += static_cast<int64_t>(vis.steps);
  if (duration != 0) t.nonzero_durations.push_back(duration);

  RouteStat& rs = t.routes[vis.route];
  ++rs.visits;
  t.touches.push_back(touch(kRouteItem, vis.route));
  rs.durations.push_back(duration);
  rs.full += full;

  GroupStat& gs = t.gender_stats[vis.gender];
  if (!gs.met) {
    gs.met = true;
    t.gender_order.push_back(vis.gender);
  }
  t.touches.push_back(touch(kGenderItem, vis.gender));
  gs.durations.push_back(duration);
  GroupStat& as = t.age_stats[vis.age_bucket];
  as.met = true;
  t.touches.push_back(touch(kAgeItem, vis.age_bucket));
  as.durations.push_back(duration);

  size_t bucket = duration_bucket_index(static_cast<double>(duration));
  ++t.duration_buckets[bucket];
  ++t.duration_gender[vis.gender][bucket];
  ++t.hourly[start_hour];
  ++t.hourly_gender[vis.gender][start_hour];
  ++t.age_hour[start_hour][vis.age_bucket];
  ++t.age_gender[vis.gender][vis.age_bucket];

  uint32_t segment_code = static_cast<uint32_t>((vis.age_bucket * 3 + vis.gender) * kRouteTypes.size() + rs.type);
  if (t.segment_visits[segment_code]++ == 0) t.segments.push_back(segment_code);
}

// A visit's transitions between consecutive steps and the dwell of each step.
void count_steps(SoloTotals& t, const std::vector<Step>& steps, int64_t duration) {
  for (size_t k = 0; k + 1 < steps.size(); ++k) {
    const Step &a = steps[k], &b = steps[k + 1];
    bool added = false;
    const uint32_t no = t.transition_index.add(transition_key(a.zone, a.role, b.zone, b.role), &added);
    if (added) t.transitions.push_back(TransitionStat{a.zone, b.zone, a.role, b.role, 0, 0, {}});
    TransitionStat& ts = t.transitions[no];
    ++ts.count;
    t.touches.push_back(touch(kTransitionItem, no));
    ts.times.push_back(std::max<int64_t>(0, seconds_between(a.last_us, b.first_us)));
  }
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    int64_t dwell = k + 1 < steps.size() ? std::max<int64_t>(10, seconds_between(s.first_us, steps[k + 1].first_us))
                                         : std::max<int64_t>(20, duration / static_cast<int64_t>(steps.size()));
    bool added = false;
    const uint32_t no = t.dwell_index.add(step_code(s.zone, s.role), &added);
    if (added) t.dwells.push_back(DwellStat{s.zone, s.role, 0, {}});
    DwellStat& ds = t.dwells[no];
    t.touches.push_back(touch(kDwellItem, no));
    ds.dwell.push_back(dwell);
  }
}

// Visits from .. to: their steps, routes and aggregates into t, each visit into visits.
void count_visits(const Selection& sel, const VisitRows& vr, uint32_t from, uint32_t to, ZoneRoles& zr, SoloTotals& t,
                  std::vector<Visit>& visits) {
  std::vector<Step> steps;
  EpochMsClock clock;
  std::string sig;
  for (uint32_t v = from; v < to; ++v) {
    // The selection is in dt order, so the visit's events are already sorted by time.
    std::span<const uint32_t> vrows = vr.of(v);
    const DetectionRow& first = sel.rows[vrows.front()];
    Visit& vis = visits[v];
    vis.first_row = vrows.front();
    // Persons are numbered by person number; an event-made visit is a person of its own.
    vis.person = first.person().starts_with("event_") ? sel.person_count + v : first.person_no();
    const int64_t max_duration = steps_of(sel, vrows, zr, steps);
    describe_visit(vis, steps, max_duration, first, vrows.size(), clock);
    vis.route = route_of(t, steps, zr.zones, sig);
    count_visit(t, vis, first, local_time_of(steps.front().first_us).hour);
    count_steps(t, steps, vis.duration);
    t.touch_start.push_back(static_cast<uint32_t>(t.touches.size()));
  }
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Adds the totals of the later visits from .. to (b, with its zones zb) to those of the visits
// before them (a, zones za), as if one pass had counted them all: routes, transitions, dwells,
// segments and genders new in b are numbered after a's in b's order, and every list of values
// has a's values first.
void merge_totals(SoloTotals& a, ZoneRoles& za, SoloTotals& b, const ZoneRoles& zb, uint32_t from, uint32_t to) {
  const std::vector<uint32_t> zone = za.take_in(zb);
  std::vector<uint32_t> route(b.routes.size()), transition(b.transitions.size()), dwell(b.dwells.size());
  for (uint32_t r = 0; r < b.routes.size(); ++r) {
    bool added = false;
    route[r] = a.route_index.add(b.route_index.text(r), &added);
    if (added) a.routes.push_back(RouteStat{0, 0, 0, b.routes[r].type, {}});
    RouteStat &x = a.routes[route[r]], &y = b.routes[r];
    x.visits += y.visits;
    x.full += y.full;
    append(x.durations, y.durations);
  }
  for (uint32_t i = 0; i < b.transitions.size(); ++i) {
    TransitionStat& y = b.transitions[i];
    const uint32_t from_zone = zone[y.from_zone], to_zone = zone[y.to_zone];
    bool added = false;
    transition[i] = a.transition_index.add(transition_key(from_zone, y.from_role, to_zone, y.to_role), &added);
    if (added) a.transitions.push_back(TransitionStat{from_zone, to_zone, y.from_role, y.to_role, 0, 0, {}});
    TransitionStat& x = a.transitions[transition[i]];
    x.count += y.count;
    append(x.times, y.times);
  }
  for (uint32_t i = 0; i < b.dwells.size(); ++i) {
    DwellStat& y = b.dwells[i];
    bool added = false;
    dwell[i] = a.dwell_index.add(step_code(zone[y.zone], y.role), &added);
    if (added) a.dwells.push_back(DwellStat{zone[y.zone], y.role, 0, {}});
    append(a.dwells[dwell[i]].dwell, y.dwell);
  }
  for (uint32_t code : b.segments) {
    if (a.segment_visits[code] == 0) a.segments.push_back(code);
    a.segment_visits[code] += b.segment_visits[code];
  }
  for (Gender g : b.gender_order)
    if (!a.gender_stats[g].met) {
      a.gender_stats[g].met = true;
      a.gender_order.push_back(g);
    }
  for (size_t g = 0; g < a.gender_stats.size(); ++g) append(a.gender_stats[g].durations, b.gender_stats[g].durations);
  for (size_t k = 0; k < a.age_stats.size(); ++k) {
    a.age_stats[k].met |= b.age_stats[k].met;
    append(a.age_stats[k].durations, b.age_stats[k].durations);
  }
  auto add = [](auto& x, const auto& y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
  };
  add(a.duration_buckets, b.duration_buckets);
  add(a.hourly, b.hourly);
  for (size_t g = 0; g < 3; ++g) {
    add(a.duration_gender[g], b.duration_gender[g]);
    add(a.hourly_gender[g], b.hourly_gender[g]);
    add(a.age_gender[g], b.age_gender[g]);
  }
  for (size_t h = 0; h < a.age_hour.size(); ++h) add(a.age_hour[h], b.age_hour[h]);
  const auto base = static_cast<uint32_t>(a.touches.size());
  a.touches.resize(base + b.touches.size());
  uint32_t* out = a.touches.data() + base;
  for (uint32_t touched : b.touches) {
    const uint32_t kind = touched >> 28, item = touched & ((1u << 28) - 1);
    const uint32_t now = kind == kRouteItem        ? route[item]
                         : kind == kTransitionItem ? transition[item]
                         : kind == kDwellItem      ? dwell[item]
                                                   : item;
    *out++ = touch(static_cast<ItemKind>(kind), now);
  }
  for (uint32_t v = 0; v < to - from; ++v) {
    a.touch_start.push_back(base + b.touch_start[v + 1]);
    Visit& vis = a.visits[from + v];
    vis.route = route[vis.route];
    vis.first_zone = zone[vis.first_zone];
    vis.last_zone = zone[vis.last_zone];
  }
  a.with_exit += b.with_exit;
  a.full_visits += b.full_visits;
  a.age_known += b.age_known;
  a.total_steps += b.total_steps;
  append(a.nonzero_durations, b.nonzero_durations);
}

// Every visit into t: on a large selection the later half of the events on the other core,
// then merged.
void count_all_visits(const Selection& sel, const VisitRows& vr, ZoneRoles& zr, SoloTotals& t, size_t parallel_rows) {
  const uint32_t n = static_cast<uint32_t>(vr.size());
  t.visits.resize(n);
  if (vr.rows.size() < parallel_rows || n < 2) {
    count_visits(sel, vr, 0, n, zr, t, t.visits);
    return;
  }
  // the first visit whose events begin in the later half
  const uint32_t half = static_cast<uint32_t>(
      std::lower_bound(vr.start.begin(), vr.start.end() - 1, vr.start.back() / 2) - vr.start.begin());
  ZoneRoles later_zones(*sel.table);
  SoloTotals later(n - half);
  run_beside([&] { count_visits(sel, vr, 0, half, zr, t, t.visits); },
             [&] { count_visits(sel, vr, half, n, later_zones, later, t.visits); });
  merge_totals(t, zr, later, later_zones, half, n);
}

// Distinct persons, overall and per item: the visits person by person (a counting sort), each
// item stamped with the last person counted for it.
void count_persons(uint32_t person_count, SoloTotals& t) {
  const size_t n_visits = t.visits.size();
  const size_t n_persons = size_t{person_count} + n_visits;
  std::vector<uint32_t> pstart(n_persons + 1, 0);
  for (const Visit& vis : t.visits) ++pstart[vis.person + 1];
  for (size_t p = 0; p < n_persons; ++p) pstart[p + 1] += pstart[p];
  std::vector<uint32_t> by_person(n_visits);
  for (uint32_t v = 0; v < n_visits; ++v) by_person[pstart[t.visits[v].person]++] = v;

  std::array<std::vector<uint32_t>, kItemKinds> stamp;
  stamp[kRouteItem].assign(t.routes.size(), kNone);
  stamp[kGenderItem].assign(3, kNone);
  stamp[kAgeItem].assign(kAgeBuckets, kNone);
  stamp[kTransitionItem].assign(t.transitions.size(), kNone);
  stamp[kDwellItem].assign(t.dwells.size(), kNone);
  auto persons_of = [&](uint32_t kind, uint32_t item) -> int64_t& {
    switch (kind) {
      case kRouteItem: return t.routes[item].persons;
      case kGenderItem: return t.gender_stats[item].persons;
      case kAgeItem: return t.age_stats[item].persons;
      case kTransitionItem: return t.transitions[item].persons;
      default: return t.dwells[item].persons;
    }
  };
  uint32_t last_person = kNone;
  for (uint32_t v : by_person) {
    const uint32_t person = t.visits[v].person;
    if (person != last_person) {
      ++t.solo_persons;
      last_person = person;
    }
    for (uint32_t k = t.touch_start[v]; k < t.touch_start[v + 1]; ++k) {
      uint32_t kind = t.touches[k] >> 28, item = t.touches[k] & ((1u << 28) - 1);
      if (stamp[kind][item] == person) continue;
      stamp[kind][item] = person;
      ++persons_of(kind, item);
    }
  }
}

// The visits by day, then start.
std::vector<uint32_t> visit_order(const Selection& sel, const std::vector<Visit>& visits) {
  std::vector<uint32_t> order(visits.size());
  for (uint32_t v = 0; v < visits.size(); ++v) order[v] = v;
  auto visit_before = [&](uint32_t a, uint32_t b) {
    std::string_view da = sel.rows[visits[a].first_row].day(), db = sel.rows[visits[b].first_row].day();
    if (da != db) return da < db;
    return visits[a].start_ms < visits[b].start_ms;
  };
  if (!std::is_sorted(order.begin(), order.end(), visit_before))
    std::stable_sort(order.begin(), order.end(), visit_before);
  return order;
}

// ---- The answer --------------------------------------------------------------------------------

// Items sorted by a count, descending; equal counts keep the order of first appearance.
template <class Count>
std::vector<uint32_t> ranked(size_t n, Count count) {
  std::vector<uint32_t> idx(n);
  for (uint32_t i = 0; i < n; ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return count(a) > count(b); });
  return idx;
}

template <class Values>
json::array int_array(const Arena& a, const Values& values) {
  json::array out = a.arr();
  out.reserve(values.size());
  for (int64_t x : values) out.emplace_back(x);
  return out;
}

template <class Texts>
json::array labels(const Arena& a, const Texts& texts) {
  json::array out = a.arr();
  out.reserve(texts.size());
  for (std::string_view t : texts) out.emplace_back(t);
  return out;
}

const std::array<std::string_view, kAgeBuckets>& age_labels() {
  static const std::array<std::string_view, kAgeBuckets> labels = [] {
    std::array<std::string_view, kAgeBuckets> l;
    for (size_t i = 0; i < kAgeBuckets; ++i) l[i] = age_label(i);
    return l;
  }();
  return labels;
}

json::object summary_json(const Arena& a, const Selection& sel, const SoloTotals& t, const std::vector<uint32_t>& order,
                          int64_t visitors_total) {
  const size_t n_visits = t.visits.size();
  json::object summary = a.obj();
  summary.reserve(14);
  summary.emplace("date_from", n_visits ? sel.rows[t.visits[order.front()].first_row].day() : std::string_view());
  summary.emplace("date_to", n_visits ? sel.rows[t.visits[order.back()].first_row].day() : std::string_view());
  summary.emplace("visitors_total", visitors_total);
  summary.emplace("entry_visitors_total", visitors_total);
  summary.emplace("solo_visitors", t.solo_persons);
  summary.emplace("solo_visits", static_cast<int64_t>(n_visits));
  summary.emplace("solo_percent_of_entry_visitors", share_pct(t.solo_persons, visitors_total));
  summary.emplace("visits_with_exit", t.with_exit);
  summary.emplace("visits_full_entry_exit", t.full_visits);
  summary.emplace("age_known_visitors", t.age_known);
  summary.emplace("p50_duration_sec", number_or_null(median(t.nonzero_durations)));
  summary.emplace("p75_duration_sec", number_or_null(percentile(t.nonzero_durations, 75)));
  summary.emplace("p90_duration_sec", number_or_null(percentile(t.nonzero_durations, 90)));
  std::optional<double> avg_steps;
  if (n_visits) avg_steps = static_cast<double>(t.total_steps) / static_cast<double>(n_visits);
  summary.emplace("avg_steps_per_visit", number_or_null(avg_steps));
  return summary;
}

json::object demographics_json(const Arena& a, const SoloTotals& t) {
  auto demographic_row = [&](std::string_view bucket, const GroupStat& s) {
    json::object o = a.obj();
    o.reserve(4);
    o.emplace("bucket", bucket);
    o.emplace("visitors_count", s.persons);
    o.emplace("p50_duration_sec", number_or_null(median(s.durations)));
    o.emplace("p90_duration_sec", number_or_null(percentile(s.durations, 90)));
    return o;
  };
  json::array gender_rows = a.arr();
  std::vector<Gender> g = t.gender_order;
  std::stable_sort(g.begin(), g.end(),
                   [&](Gender x, Gender y) { return t.gender_stats[x].persons > t.gender_stats[y].persons; });
  for (Gender x : g) gender_rows.emplace_back(demographic_row(kGenderNames[x], t.gender_stats[x]));
  json::array age_rows = a.arr();
  for (size_t i = 0; i < kAgeBuckets; ++i)
    if (t.age_stats[i].met) age_rows.emplace_back(demographic_row(age_labels()[i], t.age_stats[i]));
  json::object demographics = a.obj();
  demographics.emplace("gender", std::move(gender_rows));
  demographics.emplace("age_bucket", std::move(age_rows));
  return demographics;
}

// The 200 routes with most visits.
json::array route_items_json(const Arena& a, const SoloTotals& t) {
  json::array items = a.arr();
  auto idx = ranked(t.routes.size(), [&](uint32_t i) { return t.routes[i].visits; });
  for (size_t k = 0; k < idx.size() && k < 200; ++k) {
    const RouteStat& r = t.routes[idx[k]];
    json::object o = a.obj();
    o.reserve(6);
    o.emplace("route_signature", t.route_index.text(idx[k]));
    o.emplace("visits_count", r.visits);
    o.emplace("visitors_count", r.persons);
    o.emplace("full_entry_exit", r.full);
    o.emplace("p50_duration_sec", number_or_null(median(r.durations)));
    o.emplace("p90_duration_sec", number_or_null(percentile(r.durations, 90)));
    items.emplace_back(std::move(o));
  }
  return items;
}

// The 300 most made transitions.
json::array transition_items_json(const Arena& a, const SoloTotals& t, const std::vector<ZoneInfo>& zones) {
  json::array items = a.arr();
  auto idx = ranked(t.transitions.size(), [&](uint32_t i) { return t.transitions[i].count; });
  for (size_t k = 0; k < idx.size() && k < 300; ++k) {
    const TransitionStat& tr = t.transitions[idx[k]];
    json::object o = a.obj();
    o.reserve(8);
    o.emplace("from_zone_title", zones[tr.from_zone].title);
    o.emplace("from_role", kRoleNames[tr.from_role]);
    o.emplace("to_zone_title", zones[tr.to_zone].title);
    o.emplace("to_role", kRoleNames[tr.to_role]);
    o.emplace("transitions_count", tr.count);
    o.emplace("visitors_count", tr.persons);
    o.emplace("p50_time_sec", number_or_null(median(tr.times)));
    o.emplace("p90_time_sec", number_or_null(percentile(tr.times, 90)));
    items.emplace_back(std::move(o));
  }
  return items;
}

// The 80 zones (with role) most persons stayed in.
json::array dwell_items_json(const Arena& a, const SoloTotals& t, const std::vector<ZoneInfo>& zones) {
  json::array items = a.arr();
  auto idx = ranked(t.dwells.size(), [&](uint32_t i) { return t.dwells[i].persons; });
  for (size_t k = 0; k < idx.size() && k < 80; ++k) {
    const DwellStat& d = t.dwells[idx[k]];
    json::object o = a.obj();
    o.reserve(5);
    o.emplace("zone_title", zones[d.zone].title);
    o.emplace("role", kRoleNames[d.role]);
    o.emplace("visitors_count", d.persons);
    o.emplace("avg_dwell_sec", number_or_null(average(d.dwell)));
    o.emplace("p90_dwell_sec", number_or_null(percentile(d.dwell, 90)));
    items.emplace_back(std::move(o));
  }
  return items;
}

// A table by public gender, each row as an array of counts.
template <class Table>
json::object by_gender(const Arena& a, const Table& table) {
  json::object g = a.obj();
  for (size_t x = 0; x < 3; ++x) g.emplace(kGenderNames[x], int_array(a, table[x]));
  return g;
}

json::object duration_buckets_json(const Arena& a, const SoloTotals& t) {
  json::array items = a.arr();
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    json::object o = a.obj();
    o.emplace("bucket", kDurationBuckets[i]);
    o.emplace("visits_count", t.duration_buckets[i]);
    items.emplace_back(std::move(o));
  }
  json::object o = a.obj();
  o.emplace("items", std::move(items));
  return o;
}

// Visits by hour and age bucket, as [hour, bucket, visits] cells.
json::object age_hour_json(const Arena& a, const SoloTotals& t) {
  json::array values = a.arr();
  values.reserve(24 * kAgeBuckets);
  for (int64_t h = 0; h < 24; ++h)
    for (size_t b = 0; b < kAgeBuckets; ++b) {
      json::array cell = a.arr();
      cell.reserve(3);
      cell.emplace_back(h);
      cell.emplace_back(static_cast<int64_t>(b));
      cell.emplace_back(t.age_hour[h][b]);
      values.emplace_back(std::move(cell));
    }
  json::object o = a.obj();
  o.emplace("hours", labels(a, kHourLabels));
  o.emplace("age_buckets", labels(a, age_labels()));
  o.emplace("values", std::move(values));
  return o;
}

// The 80 (age bucket, gender, route type) segments with most visits.
json::object segments_json(const Arena& a, const SoloTotals& t) {
  auto idx = ranked(t.segments.size(), [&](uint32_t i) { return t.segment_visits[t.segments[i]]; });
  json::array items = a.arr();
  for (size_t k = 0; k < idx.size() && k < 80; ++k) {
    uint32_t code = t.segments[idx[k]];
    int64_t count = t.segment_visits[code];
    size_t type = code % kRouteTypes.size(), rest = code / kRouteTypes.size();
    json::object o = a.obj();
    o.reserve(4);
    o.emplace("age_bucket", age_labels()[rest / 3]);
    o.emplace("gender", kGenderNames[rest % 3]);
    o.emplace("route_type", kRouteTypes[type]);
    o.emplace("visits_count", count);
    items.emplace_back(std::move(o));
  }
  json::object o = a.obj();
  o.emplace("items", std::move(items));
  return o;
}

// Two members: the labels under label_key, the table by gender.
template <class Labels, class Table>
json::object labelled_by_gender(const Arena& a, std::string_view label_key, const Labels& l, const Table& table) {
  json::object o = a.obj();
  o.emplace(label_key, labels(a, l));
  o.emplace("genders", by_gender(a, table));
  return o;
}

json::object aggregates_json(const Arena& a, const SoloTotals& t) {
  json::object aggregates = a.obj();
  aggregates.emplace("source", "full_solo_visits");
  aggregates.emplace("visits_count", static_cast<int64_t>(t.visits.size()));
  aggregates.emplace("age_gender", labelled_by_gender(a, "age_buckets", age_labels(), t.age_gender));
  aggregates.emplace("duration_buckets", duration_buckets_json(a, t));
  aggregates.emplace("duration_gender_buckets", labelled_by_gender(a, "buckets", kDurationBuckets, t.duration_gender));
  {
    json::object o = a.obj();
    o.emplace("hours", labels(a, kHourLabels));
    o.emplace("visits", int_array(a, t.hourly));
    aggregates.emplace("hourly", std::move(o));
  }
  aggregates.emplace("hourly_gender", labelled_by_gender(a, "hours", kHourLabels, t.hourly_gender));
  aggregates.emplace("age_hour", age_hour_json(a, t));
  aggregates.emplace("segments", segments_json(a, t));
  return aggregates;
}

// The records of the answer's visitor list.
struct VisitRecords {
  const Selection& sel;
  const std::vector<ZoneInfo>& zones;
  const SoloTotals& t;
  std::string visit_id, person_buf;  // reused from record to record

  void write(JsonWriter& w, const Visit& vis);
};

void VisitRecords::write(JsonWriter& w, const Visit& vis) {
  const DetectionRow& first = sel.rows[vis.first_row];
  std::string_view person = visit_person(first, person_buf);
  visit_id.assign(first.day());
  visit_id += ':';
  visit_id.append(person);
  w.begin_object();
  w.key("visit_id").value(std::string_view(visit_id));
  w.key("person_guid").value(person);
  w.key("visitor_id").value(person);
  w.key("local_day").value(first.day());
  w.key("site").value(first.site());
  w.key("route_signature").value(t.route_index.text(vis.route));
  w.key("first_zone_title").value(zones[vis.first_zone].title);
  w.key("last_zone_title").value(zones[vis.last_zone].title);
  w.key("route_quality").value(vis.has_entry && vis.has_exit ? "full" : vis.has_entry ? "entry_only" : "partial");
  w.key("has_entry").value(int64_t{vis.has_entry});
  w.key("has_exit").value(int64_t{vis.has_exit});
  w.key("duration_sec").value(vis.duration);
  w.key("entry_ms").value(vis.start_ms);
  w.key("exit_ms");
  if (vis.has_exit)
    w.value(vis.end_ms);
  else
    w.value(nullptr);
  w.key("started_ms").value(vis.start_ms);
  w.key("ended_ms").value(vis.end_ms);
  w.key("updated_ms").value(vis.end_ms);
  w.key("steps_count").value(int64_t{vis.steps});
  w.key("seen_count").value(int64_t{vis.seen});
  w.key("age");
  if (first.age())
    w.value(*first.age());
  else
    w.value(nullptr);
  w.key("age_bucket").value(age_labels()[vis.age_bucket]);
  w.key("gender").value(kGenderNames[vis.gender]);
  w.key("demographic_quality").value(first.age() && vis.gender != kUnknownGender ? "пол/возраст есть" : "частично");
  w.end_object();
}

// A route signature as the list shows it: "entry:Входная группа > zone:Атриум" reads
// "Входная группа → Атриум"; a role is named only where the zone's name does not say it.
std::string readable_route(std::string_view signature) {
  std::string out;
  size_t start = 0;
  while (start <= signature.size()) {
    size_t end = signature.find(" > ", start);
    if (end == std::string_view::npos) end = signature.size();
    std::string_view part = signature.substr(start, end - start);
    const size_t colon = part.find(':');
    if (!out.empty()) out += " → ";
    if (colon == std::string_view::npos) return std::string(signature);
    const std::string_view role = part.substr(0, colon), zone = part.substr(colon + 1);
    out.append(zone);
    const char* word = role == "entry" ? "вход" : role == "exit" ? "выход" : nullptr;
    if (word && lower(zone).find(word) == std::string::npos) out.append(" (").append(word).append(")");
    start = end + 3;
  }
  return out;
}

// The visits of `order` whose visitor, route, site or day (as ISO or ДД.ММ.ГГГГ) holds the
// needle, in any case.
std::vector<uint32_t> matching_visits(const Selection& sel, const SoloTotals& t, const std::vector<uint32_t>& order,
                                      std::string_view needle) {
  const std::string want = lower(needle);
  std::vector<uint32_t> out;
  std::string hay, person_buf;
  for (uint32_t k : order) {
    const Visit& vis = t.visits[k];
    const DetectionRow& first = sel.rows[vis.first_row];
    const std::string_view day = first.day();
    hay.clear();
    hay.append(visit_person(first, person_buf)).append(" ");
    hay.append(readable_route(t.route_index.text(vis.route))).append(" ");
    hay.append(first.site()).append(" ").append(day);
    if (day.size() == 10)
      hay.append(" ")
          .append(day.substr(8, 2))
          .append(".")
          .append(day.substr(5, 2))
          .append(".")
          .append(day.substr(0, 4));
    if (lower(hay).find(want) != std::string::npos) out.push_back(k);
  }
  return out;
}

// The parts of the answer that are built as trees.
struct AnswerParts {
  json::object summary, demographics, aggregates;
  json::array route_items, transition_items, dwell_items;
};

// The answer as text: its visit records (tens of thousands) never become a tree. The first
// `sent` visits in `order` are listed.
std::string answer_text(const Selection& sel, const std::vector<ZoneInfo>& zones, const SoloTotals& t,
                        const AnswerParts& parts, const std::vector<uint32_t>& order, size_t sent,
                        std::optional<int64_t> matched = std::nullopt) {
  std::string text;
  JsonWriter w(text);
  w.reserve(sent * 400 + 65536);  // a visit record takes about 330 bytes
  w.begin_object();
  w.key("ok").value(true);
  w.key("summary").value(parts.summary);
  w.key("demographics").value(parts.demographics);
  w.key("routes").begin_object();
  w.key("items").value(parts.route_items).key("total").value(static_cast<int64_t>(t.routes.size()));
  w.end_object();
  w.key("transitions").begin_object();
  w.key("items").value(parts.transition_items).key("total").value(static_cast<int64_t>(t.transitions.size()));
  w.end_object();
  w.key("zone_dwell").begin_object().key("items").value(parts.dwell_items).end_object();
  w.key("visitors").begin_object().key("items").begin_array();
  VisitRecords records{sel, zones, t, {}, {}};
  for (size_t k = 0; k < sent; ++k) records.write(w, t.visits[order[k]]);
  w.end_array().key("total").value(static_cast<int64_t>(t.visits.size()));
  if (matched) w.key("matched").value(*matched);
  w.end_object();
  w.key("aggregates").value(parts.aggregates);
  w.key("perf").begin_object();
  w.key("source").value(kLocalSource);
  w.key("rows").value(static_cast<int64_t>(sel.rows.size()));
  w.key("solo_visits").value(static_cast<int64_t>(t.visits.size()));
  w.end_object();
  w.end_object();
  return text;
}

}  // namespace

json::object solo_export(const StoreView& store, const QueryParams& q) {
  return json::parse(solo_export_text(store, q)).as_object();
}

std::string solo_export_text(const StoreView& store, const QueryParams& q) {
  return solo_export_text_split_from(store, q, kParallelRows);
}

std::string solo_export_text_split_from(const StoreView& store, const QueryParams& q, size_t parallel_rows) {
  Selection sel = store.select(q);
  Arena arena;
  if (sel.rows.empty()) return empty_export_text(arena);

  // Persons who came in a group on any day have no solo visits at all.
  const std::vector<uint8_t> grouped = grouped_persons(sel);
  const int64_t visitors_total = unique_persons(sel);
  const VisitRows visit_rows = lay_out_visits(sel, grouped, parallel_rows);

  ZoneRoles zone_roles(*sel.table);
  SoloTotals totals(visit_rows.size());
  count_all_visits(sel, visit_rows, zone_roles, totals, parallel_rows);
  std::vector<uint32_t> order;
  const bool both = visit_rows.rows.size() >= parallel_rows;
  run_beside(
      both, [&] { count_persons(sel.person_count, totals); }, [&] { order = visit_order(sel, totals.visits); });

  // The parts on the answer's one arena, one after another: an arena takes memory 8 MiB at a
  // time, for every answer being made at once.
  const std::vector<ZoneInfo>& zones = zone_roles.zones;
  const AnswerParts parts{summary_json(arena, sel, totals, order, visitors_total),
                          demographics_json(arena, totals),
                          aggregates_json(arena, totals),
                          route_items_json(arena, totals),
                          transition_items_json(arena, totals, zones),
                          dwell_items_json(arena, totals, zones)};
  const int64_t limit = visitor_limit(q);
  // A search lists the matching visits of the whole period, and says how many there are.
  const std::string needle(trim_view(param_text(q, "visitor_search")));
  if (!needle.empty()) {
    const std::vector<uint32_t> found = matching_visits(sel, totals, order, needle);
    const size_t sent = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(found.size())));
    return answer_text(sel, zones, totals, parts, found, sent, static_cast<int64_t>(found.size()));
  }
  const size_t sent = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(totals.visits.size())));
  return answer_text(sel, zones, totals, parts, order, sent);
}

}  // namespace vantelor
