// Retention: which visitors of a selection come back, after how many days, who they are, when
// and where they come, with whom, how weekly cohorts return, and how new and returning visitors
// behave.
//
// One pass over the selection reduces every event with a visitor to a small record (time, day,
// zone, group and segment numbers) and counts the records of each person; the records are then
// walked visitor by visitor through per-person offsets. Per-visitor figures are array slots
// indexed by person number, and distinct (zone, visitor) and (group, visitor) pairs are found
// with a stamp per zone and group instead of sets of pairs.
#include "reports/retention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/timeutil.h"
#include "reports/answer_json.h"
#include "reports/engine/snapshot.h"
#include "reports/engine/text_index.h"
#include "reports/labels.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

// The slot of (row, col) in a table of rows of the given width, laid out row after row.
constexpr size_t cell(int row, int width, int col) {
  return static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col);
}

constexpr std::array<std::string_view, 6> kBuckets = {"1 день", "2-7", "8-30", "31-90", "91-180", "180+"};
constexpr std::array<std::string_view, 4> kGroupTypes = {"Одиночные", "Пары", "Группы 3 человека", "Группы 4+"};
constexpr std::string_view kReady = "данные готовы";
constexpr std::string_view kReturningFormula =
    "visitor_id с повторным днём в периоде или первым появлением до выбранной даты";

constexpr int32_t kNoDay = INT32_MIN;
constexpr int kMaxWeek = 8;     // cohort weeks shown: 0 .. 8
constexpr size_t kCohorts = 8;  // the latest cohorts shown
constexpr size_t kTopZones = 12;
constexpr size_t kTopBehaviorSegments = 14;
constexpr size_t kCountedIntervals = 366;  // return intervals counted by length; longer ones kept as they are

int bucket_index(int64_t d) {
  if (d <= 1) return 0;
  if (d <= 7) return 1;
  if (d <= 30) return 2;
  if (d <= 90) return 3;
  if (d <= 180) return 4;
  return 5;
}

// A segment as a number: gender (m, f, u) × 9 + age bin (the eight bins, then "—").
constexpr int kSegments = 27;

int segment_of(const DetectionRow& r) { return r.gender_no() * 9 + r.age_bin_no(); }
std::string_view segment_gender_key(int seg) { return kGenderKeys[static_cast<size_t>(seg / 9)]; }
std::string_view segment_age_bin(int seg) {
  return seg % 9 < 8 ? kAgeBins[static_cast<size_t>(seg % 9)] : kNoAgeBinLabel;
}
std::string segment_text(int seg) {
  std::string t(gender_label(segment_gender_key(seg)));
  t += " · ";
  t += segment_age_bin(seg);
  return t;
}

// count × 100 / n, the divisor raised to 1 when it is 0.

// One event with a visitor, reduced to what the report needs (its person is where it lies).
struct Event {
  int64_t time_us;  // zone-free microseconds (LocalDateTime::naive_seconds × 10^6 + µs)
  int32_t day;      // Date::n
  uint32_t zone;    // zone number, in order of first appearance
  uint32_t group;   // group number, kNone without a group id
  uint8_t segment;  // segment of this event's gender and age
};

// One (visitor, day): its earliest event (the first one on equal times) and its span.
struct VisitDay {
  int32_t day;
  uint32_t first;  // index into the events
  int64_t min_us, max_us;
  int64_t events;
};

// The statistics of one set of visitors over its visit days.
struct Behavior {
  int64_t people = 0;
  int64_t events = 0;
  std::vector<int64_t> spans_us;  // one per visit day
};

// A span in seconds, as the answer gives it. Spans are selected as microseconds: this mapping
// keeps their order, so the selected values are those a selection of the seconds would give.
double span_seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

json::object behavior_stats(const Behavior& b) {
  const int64_t days = static_cast<int64_t>(b.spans_us.size());
  json::object o;
  o["people"] = b.people;
  o["visit_days"] = days;
  o["count"] = days;
  o["events"] = b.events;
  o["avg_events"] =
      days ? json::value(static_cast<double>(b.events) / static_cast<double>(days)) : json::value(nullptr);
  double sum = 0;  // the seconds summed in order, as average() sums them
  for (int64_t us : b.spans_us) sum += span_seconds(us);
  o["avg_span_sec"] = days ? json::value(sum / static_cast<double>(days)) : json::value(nullptr);
  const auto [p50, p90] = median_and_p90(b.spans_us, span_seconds);
  o["p50_span_sec"] = number_or_null(p50);
  o["p90_span_sec"] = number_or_null(p90);
  return o;
}

json::object retention_empty() {
  json::object summary;
  for (const char* key : {"unique_visitors", "visitors_total", "returning_visitors", "returning_pct", "new_visitors",
                          "first_time_visitors", "repeat_within_period", "returning_from_history"})
    summary[key] = 0;
  summary["avg_return_interval_days"] = nullptr;
  summary["median_return_interval_days"] = nullptr;
  for (const char* key : {"reactivated_60_days", "regular_visitors", "reactivated_visitors", "intervals_count"})
    summary[key] = 0;

  json::object out;
  out["ok"] = true;
  out["summary"] = std::move(summary);
  for (const char* key : {"daily", "interval_buckets", "polar_segments", "gender_age", "hour_week_heatmap", "cohorts",
                          "group_returning", "zone_returning"})
    out[key] = json::array();
  out["segments"] = json::object{{"items", json::array()}};
  json::object series;
  for (const char* key :
       {"daily", "interval_buckets", "gender_age", "hour_week_heatmap", "cohort_heatmap", "graph_nodes", "graph_links"})
    series[key] = json::array();
  out["series"] = std::move(series);
  out["behavior"] = json::object{{"summary", json::object{{"new", json::object()}, {"returning", json::object()}}},
                                 {"hours", json::array()},
                                 {"segments", json::array()}};
  out["groups"] = json::object{
      {"summary", json::object{{"groups_with_returning", 0}, {"returning_members", 0}, {"regular_groups", 0}}},
      {"types", json::array()}};
  out["zones"] = json::object{{"items", json::array()}};
  out["debug"] = json::object{{"mode", "empty"}};
  out["perf"] = json::object{{"source", kLocalSource}, {"rows", 0}, {"total_ms", kFixedEmptyTotalMs}};
  return out;
}

// Indices 0 .. n−1 stably sorted by key descending.
template <class Key>
std::vector<uint32_t> order_desc(size_t n, Key key) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) > key(b); });
  return order;
}

json::object node(std::string id, std::string_view name, std::string_view category, int64_t value) {
  return json::object{{"id", std::move(id)}, {"name", name}, {"category", category}, {"value", value}};
}
json::object link(std::string_view source, std::string_view target, int64_t value) {
  return json::object{{"source", source}, {"target", target}, {"value", value}};
}

}  // namespace

std::string_view interval_bucket(int64_t days) { return kBuckets[static_cast<size_t>(bucket_index(days))]; }

PersonSegment person_segment(const DetectionRow& earliest_event) {
  int seg = segment_of(earliest_event);
  return {segment_gender_key(seg), segment_age_bin(seg), segment_text(seg)};
}

namespace {

// ---- One pass over the selection ---------------------------------------------------------------

// Zones and groups numbered in order of first appearance over the visitor rows, by the table's
// numbers.
struct Numbering {
  std::vector<uint32_t> zone_of_title, group_of_id;
};

// Where the events with a visitor go when laid out visitor by visitor (each visitor's in row
// order), and the period's days. The events themselves are laid out a part of the visitors at a
// time (count_visitors).
struct EventLayout {
  std::vector<uint32_t> person_start;  // person p's events are events[person_start[p] .. person_start[p + 1])
  std::vector<int32_t> person_seen;    // first day in the store, Date::n; kNoDay when unreadable
  TextIndex zones{64}, groups{256};    // numbered in order of first appearance
  Numbering numbering;
  Date d1, d2;

  size_t n_days() const { return static_cast<size_t>(d2 - d1) + 1; }
};

// Counts the events of each visitor and reads its first day in the store.
void count_events(const Selection& sel, const FirstDays& first_seen, EventLayout& l) {
  l.person_start.assign(static_cast<size_t>(sel.person_count) + 1, 0);
  l.person_seen.assign(sel.person_count, kNoDay);
  for (const DetectionRow& r : sel.rows) {
    if (!r.has_visitor()) continue;  // such events count in the period and in perf.rows only
    if (l.person_start[r.person_no() + 1]++ == 0) {
      // The visitor is its trimmed id, which is its person key.
      if (auto day = first_seen.day_number(r)) l.person_seen[r.person_no()] = *day;
    }
  }
  std::partial_sum(l.person_start.begin(), l.person_start.end(), l.person_start.begin());
}

// Numbers the zones and groups and finds the days the visitor rows span; throws on the first
// visitor row whose time does not parse, as a pass in row order meets it.
void number_zones_and_groups(const Selection& sel, EventLayout& l) {
  const RowTable& table = *sel.table;
  Numbering& n = l.numbering;
  l.groups = TextIndex(std::min(table.groups.size(), sel.rows.size()));  // sized once: no rehash on the way
  n.zone_of_title.assign(table.zone_titles.size(), kNone);
  constexpr uint32_t kUnseen = kNone - 1;
  n.group_of_id.assign(table.groups.size(), kUnseen);
  for (const DetectionRow& r : sel.rows) {
    if (!r.has_visitor()) continue;
    if (r.group_no() != RowTable::kNull) {
      uint32_t& g = n.group_of_id[r.group_no()];
      if (g == kUnseen) {
        std::string_view id = trim_view(*r.group_id());
        g = id.empty() ? kNone : l.groups.add(id);  // one group per id across all days
      }
    }
    uint32_t& zone = n.zone_of_title[r.zone_title_no()];
    if (zone == kNone) zone = l.zones.add(r.zone_title());
    const int64_t us = r.time_us();
    if (us == RowTable::kNoTime) row_datetime(r);  // throws with the row's time in its message
    const Date day{static_cast<int32_t>(floor_div(us, int64_t{86400} * 1000000))};
    l.d1 = std::min(l.d1, day);
    l.d2 = std::max(l.d2, day);
  }
}

// Counts and numbers what the events of the visitors need; a large selection has the two passes
// on both cores.
void lay_out_events(const Selection& sel, const FirstDays& first_seen, EventLayout& l) {
  const auto& rows = sel.rows;
  // The period's days: the first and last day with data (rows come in dt order, whose leading
  // day text orders the days).
  l.d1 = row_datetime(rows.front()).date;
  l.d2 = row_datetime(rows.back()).date;
  auto number = [&] { number_zones_and_groups(sel, l); };
  auto count = [&] { count_events(sel, first_seen, l); };
  run_beside(rows.size() >= kParallelRows, number, count);
}

// Writes the events of the persons first .. last − 1 into events, from the event numbered base.
void place_events(const Selection& sel, const EventLayout& l, std::vector<uint32_t>& next, uint32_t first,
                  uint32_t last, Column<Event>& events) {
  const Numbering& n = l.numbering;
  const uint32_t base = l.person_start[first];
  events.resize(l.person_start[last] - base);
  for (const DetectionRow& r : sel.rows) {
    const uint32_t p = r.person_no();
    if (p < first || p >= last || !r.has_visitor()) continue;
    const int64_t us = r.time_us();
    if (us == RowTable::kNoTime) continue;  // the numbering throws on it
    const uint32_t group = r.group_no() == RowTable::kNull ? kNone : n.group_of_id[r.group_no()];
    const Date day{static_cast<int32_t>(floor_div(us, int64_t{86400} * 1000000))};
    events[next[p]++ - base] = Event{us, day.n, n.zone_of_title[r.zone_title_no()], group,
                                     static_cast<uint8_t>(r.gender_no() * 9 + r.age_bin_no())};
  }
}

// ---- Visitor by visitor ------------------------------------------------------------------------

struct Cohort {
  int64_t size = 0;
  int max_week = 0;
  std::array<int64_t, kMaxWeek + 1> present{};
};

// What the walk over the visitors counts.
struct VisitorTotals {
  VisitorTotals(size_t n_days, size_t n_zones, size_t n_groups)
      : day_unique(n_days),
        day_new(n_days),
        day_returning(n_days),
        day_repeat(n_days),
        seg_zone_events(kSegments * n_zones),
        zone_visitors(n_zones),
        zone_returning(n_zones),
        zone_stamp(n_zones, kNone),
        group_members(n_groups),
        group_returning(n_groups),
        group_stamp(n_groups, kNone) {}

  int64_t n_all = 0, n_returning = 0, n_repeat = 0, n_history = 0, n_reactivated = 0, n_regular = 0;
  std::vector<int64_t> day_unique, day_new, day_returning, day_repeat;
  std::array<int64_t, 6> bucket_count{};
  // Return intervals in days: how many of each length (lengths of a year and more apart), their
  // number and sum.
  std::vector<int64_t> interval_counts = std::vector<int64_t>(kCountedIntervals);
  std::vector<int64_t> long_intervals;
  int64_t intervals = 0, interval_sum = 0;
  std::array<int64_t, size_t{6} * kSegments> polar{};
  std::array<int64_t, kSegments> seg_returning{}, seg_all{};
  std::vector<int> seg_returning_order, seg_all_order;  // segments in order of first appearance
  std::array<std::vector<double>, kSegments> seg_mean_intervals;
  // Events of each segment's returning visitors by zone, and the zones in the order they were met.
  std::vector<int64_t> seg_zone_events;
  std::array<std::vector<uint32_t>, kSegments> seg_zones;
  std::array<int64_t, size_t{7} * 24> heat{};
  std::array<int64_t, 24> hour_new{}, hour_returning{};
  Behavior beh_new, beh_returning;
  std::map<int32_t, Cohort> cohorts;  // by the Monday's Date::n
  std::vector<int64_t> zone_visitors, zone_returning;
  std::vector<uint32_t> zone_stamp;
  std::vector<int64_t> group_members, group_returning;
  std::vector<uint32_t> group_stamp;
  int64_t returning_group_members = 0;

  int64_t n_intervals() const { return intervals; }
  void add_interval(int64_t d) {
    ++intervals;
    interval_sum += d;
    if (d >= 0 && d < static_cast<int64_t>(kCountedIntervals))
      ++interval_counts[static_cast<size_t>(d)];
    else
      long_intervals.push_back(d);
  }
  std::optional<double> mean_interval() const {
    if (intervals == 0) return std::nullopt;
    return static_cast<double>(interval_sum) / static_cast<double>(intervals);
  }
  std::optional<double> median_interval() const {
    std::vector<std::pair<double, int64_t>> counts;
    for (size_t d = 0; d < interval_counts.size(); ++d)
      if (interval_counts[d]) counts.emplace_back(static_cast<double>(d), interval_counts[d]);
    for (int64_t d : long_intervals) counts.emplace_back(static_cast<double>(d), 1);
    return median_of_counts(std::move(counts));
  }
};

// The visit days of events[b .. e): a visitor's events come in dt order, so its days ascend.
void visit_days_of(const Column<Event>& events, uint32_t b, uint32_t e, std::vector<VisitDay>& vdays) {
  vdays.clear();
  for (uint32_t i = b; i < e; ++i) {
    const Event& ev = events[i];
    if (vdays.empty() || vdays.back().day != ev.day) {
      vdays.push_back(VisitDay{ev.day, i, ev.time_us, ev.time_us, 1});
      continue;
    }
    VisitDay& vd = vdays.back();
    if (ev.time_us < vd.min_us) {
      vd.min_us = ev.time_us;
      vd.first = i;
    }
    vd.max_us = std::max(vd.max_us, ev.time_us);
    ++vd.events;
  }
}

// One visitor's days, hours and visit days.
void count_days(VisitorTotals& t, const EventLayout& l, const std::vector<VisitDay>& vdays, int32_t seen,
                bool returning) {
  Behavior& beh = returning ? t.beh_returning : t.beh_new;
  ++beh.people;
  for (size_t j = 0; j < vdays.size(); ++j) {
    const VisitDay& vd = vdays[j];
    const size_t di = static_cast<size_t>(vd.day - l.d1.n);
    ++t.day_unique[di];
    ++(returning ? t.day_returning : t.day_new)[di];
    if (j > 0 || (seen != kNoDay && seen < vd.day)) ++t.day_repeat[di];
    const int64_t first_s = floor_div(vd.min_us, 1000000);  // the time of its earliest event
    const int hour = static_cast<int>((first_s - int64_t{vd.day} * 86400) / 3600);
    ++(returning ? t.hour_returning : t.hour_new)[static_cast<size_t>(hour)];
    if (returning) ++t.heat[cell(Date{vd.day}.weekday(), 24, hour)];
    beh.events += vd.events;
    beh.spans_us.push_back(vd.max_us - vd.min_us);
  }
}

// One visitor's cohort: the Monday of the first day in the store (else in the period), and the
// weeks since.
void count_cohort(VisitorTotals& t, const std::vector<VisitDay>& vdays, int32_t seen) {
  const Date first = seen != kNoDay ? Date{seen} : Date{vdays.front().day};
  const Date monday = first - first.weekday();
  Cohort& c = t.cohorts[monday.n];
  ++c.size;
  int last_week = -1;
  for (const VisitDay& vd : vdays) {
    const int week = std::max(0, (vd.day - monday.n) / 7);
    if (week == last_week) continue;
    last_week = week;
    c.max_week = std::max(c.max_week, week);
    if (week <= kMaxWeek) ++c.present[static_cast<size_t>(week)];
  }
}

// A returning visitor's intervals between visit days (the first from its first day in the
// store), by bucket and segment.
void count_returns(VisitorTotals& t, const std::vector<VisitDay>& vdays, int32_t seen, int seg,
                   std::vector<int64_t>& intervals) {
  ++t.n_returning;
  t.n_regular += vdays.size() >= 3;
  intervals.clear();
  if (seen != kNoDay && seen < vdays.front().day) intervals.push_back(vdays.front().day - seen);
  for (size_t j = 1; j < vdays.size(); ++j) intervals.push_back(vdays[j].day - vdays[j - 1].day);
  if (intervals.empty()) intervals.push_back(1);
  bool reactivated = false;
  int64_t sum = 0;
  for (int64_t d : intervals) {
    const int bi = bucket_index(d);
    ++t.bucket_count[static_cast<size_t>(bi)];
    ++t.polar[cell(bi, kSegments, seg)];
    t.add_interval(d);
    reactivated |= d >= 60;
    sum += d;
  }
  t.n_reactivated += reactivated;
  if (t.seg_returning[seg]++ == 0) t.seg_returning_order.push_back(seg);
  t.seg_mean_intervals[static_cast<size_t>(seg)].push_back(static_cast<double>(sum) /
                                                           static_cast<double>(intervals.size()));
}

// Zones and groups of visitor p's events[b .. e), the visitor counted once per zone and group; the
// events of a returning visitor by zone for its segment.
void count_zones_and_groups(VisitorTotals& t, const Column<Event>& events, uint32_t b, uint32_t e, uint32_t p,
                            bool returning, int seg) {
  bool in_group = false;
  const size_t n_zones = t.zone_stamp.size();
  int64_t* seg_zone = t.seg_zone_events.data() + static_cast<size_t>(seg) * n_zones;
  for (uint32_t k = b; k < e; ++k) {
    const Event& ev = events[k];
    if (returning && seg_zone[ev.zone]++ == 0) t.seg_zones[static_cast<size_t>(seg)].push_back(ev.zone);
    if (t.zone_stamp[ev.zone] != p) {
      t.zone_stamp[ev.zone] = p;
      ++t.zone_visitors[ev.zone];
      t.zone_returning[ev.zone] += returning;
    }
    if (ev.group != kNone && t.group_stamp[ev.group] != p) {
      t.group_stamp[ev.group] = p;
      ++t.group_members[ev.group];
      t.group_returning[ev.group] += returning;
      in_group = true;
    }
  }
  t.returning_group_members += returning && in_group;
}

// A visitor returns when it has more than one visit day in the period, or was first seen before it.
// The visitors first .. last − 1, whose events are laid out in events.
void count_visitors(const EventLayout& l, const Column<Event>& events, uint32_t first, uint32_t last,
                    VisitorTotals& t) {
  std::vector<VisitDay> vdays;
  std::vector<int64_t> intervals;
  const uint32_t base = l.person_start[first];
  for (uint32_t p = first; p < last; ++p) {
    const uint32_t b = l.person_start[p] - base, e = l.person_start[p + 1] - base;
    if (b == e) continue;  // a person without visitor id
    visit_days_of(events, b, e, vdays);
    const int32_t seen = l.person_seen[p];
    const bool repeat = vdays.size() > 1;
    const bool history = seen != kNoDay && seen < l.d1.n;
    const bool returning = repeat || history;
    const int seg = events[vdays.front().first].segment;  // of the earliest event
    ++t.n_all;
    t.n_repeat += repeat;
    t.n_history += history;
    if (t.seg_all[seg]++ == 0) t.seg_all_order.push_back(seg);
    count_days(t, l, vdays, seen, returning);
    count_cohort(t, vdays, seen);
    if (returning) count_returns(t, vdays, seen, seg, intervals);
    count_zones_and_groups(t, events, b, e, p, returning, seg);
  }
}

// Every visitor in order, laid out a part of the visitors at a time: the events of a large
// selection would take hundreds of megabytes at once. A large selection lays out the next part
// on the other core while this one is counted.
void count_visitors(const Selection& sel, const EventLayout& l, VisitorTotals& t) {
  const auto persons = static_cast<uint32_t>(l.person_seen.size());
  const uint32_t part_events = std::max<uint32_t>(uint32_t{1} << 18, l.person_start.back() / 4 + 1);
  std::vector<std::pair<uint32_t, uint32_t>> parts;  // person ranges
  for (uint32_t p = 0; p < persons;) {
    uint32_t q = p + 1;
    while (q < persons && l.person_start[q + 1] - l.person_start[p] <= part_events) ++q;
    parts.emplace_back(p, q);
    p = q;
  }
  if (parts.empty()) return;
  std::vector<uint32_t> next(l.person_start.begin(), l.person_start.end() - 1);
  std::array<Column<Event>, 2> events;
  auto place = [&](size_t k) { place_events(sel, l, next, parts[k].first, parts[k].second, events[k % 2]); };
  auto count = [&](size_t k) { count_visitors(l, events[k % 2], parts[k].first, parts[k].second, t); };
  place(0);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k + 1 == parts.size())
      count(k);
    else
      run_beside(
          sel.rows.size() >= kParallelRows, [&] { count(k); }, [&] { place(k + 1); });
  }
}

// ---- Rows of the answer ------------------------------------------------------------------------

const std::array<std::string, kSegments>& segment_texts() {
  static const std::array<std::string, kSegments> texts = [] {
    std::array<std::string, kSegments> t;
    for (int s = 0; s < kSegments; ++s) t[static_cast<size_t>(s)] = segment_text(s);
    return t;
  }();
  return texts;
}

json::array daily_rows(const EventLayout& l, const VisitorTotals& t) {
  json::array daily;
  daily.reserve(l.n_days());
  for (size_t di = 0; di < l.n_days(); ++di) {
    const std::string day = (l.d1 + static_cast<int>(di)).text();
    daily.emplace_back(json::object{{"date", day},
                                    {"local_date", day},
                                    {"label", day},
                                    {"unique", t.day_unique[di]},
                                    {"visitors", t.day_unique[di]},
                                    {"new", t.day_new[di]},
                                    {"returning", t.day_returning[di]},
                                    {"repeat_within_period", t.day_repeat[di]},
                                    {"returning_pct", share_pct(t.day_returning[di], t.day_unique[di])}});
  }
  return daily;
}

// The interval buckets with returns: their rows, texts and numbers.
struct BucketRows {
  json::array rows, texts;
  std::vector<int> index;
};

BucketRows bucket_rows(const VisitorTotals& t) {
  BucketRows b;
  for (int bi = 0; bi < 6; ++bi) {
    const int64_t n = t.bucket_count[static_cast<size_t>(bi)];
    if (n == 0) continue;
    b.index.push_back(bi);
    b.rows.emplace_back(json::object{
        {"bucket", kBuckets[static_cast<size_t>(bi)]}, {"label", kBuckets[static_cast<size_t>(bi)]}, {"value", n}});
    b.texts.emplace_back(kBuckets[static_cast<size_t>(bi)]);
  }
  return b;
}

// Polar rows: returns by interval bucket and segment, by count, then bucket text, then segment
// text, in character-code order.
struct Polar {
  int bucket, seg;
  int64_t value;
};
struct PolarRows {
  std::vector<Polar> rows;
  std::array<int32_t, kSegments> first_of_segment;  // each segment's first row, −1 for none
};

PolarRows polar_rows(const VisitorTotals& t) {
  const auto& seg_text = segment_texts();
  PolarRows p;
  for (int bi = 0; bi < 6; ++bi)
    for (int s = 0; s < kSegments; ++s)
      if (int64_t v = t.polar[cell(bi, kSegments, s)]) p.rows.push_back({bi, s, v});
  std::sort(p.rows.begin(), p.rows.end(), [&](const Polar& a, const Polar& b) {
    if (a.value != b.value) return a.value > b.value;
    if (a.bucket != b.bucket) return kBuckets[static_cast<size_t>(a.bucket)] < kBuckets[static_cast<size_t>(b.bucket)];
    return seg_text[static_cast<size_t>(a.seg)] < seg_text[static_cast<size_t>(b.seg)];
  });
  p.first_of_segment.fill(-1);
  for (size_t i = 0; i < p.rows.size(); ++i)
    if (p.first_of_segment[static_cast<size_t>(p.rows[i].seg)] < 0)
      p.first_of_segment[static_cast<size_t>(p.rows[i].seg)] = static_cast<int32_t>(i);
  return p;
}

json::array polar_json(const PolarRows& p, int64_t n_intervals) {
  json::array out;
  out.reserve(p.rows.size());
  for (const Polar& pr : p.rows)
    out.emplace_back(json::object{{"bucket", kBuckets[static_cast<size_t>(pr.bucket)]},
                                  {"segment", segment_texts()[static_cast<size_t>(pr.seg)]},
                                  {"gender", segment_gender_key(pr.seg)},
                                  {"age_bin", segment_age_bin(pr.seg)},
                                  {"value", pr.value},
                                  {"share_pct", share_pct(pr.value, n_intervals)}});
  return out;
}

// Returning segments, most visitors first (gender-age rows and segment rows alike).
std::vector<int> returning_segments(const VisitorTotals& t) {
  std::vector<int> seg_rows = t.seg_returning_order;
  std::stable_sort(seg_rows.begin(), seg_rows.end(), [&](int a, int b) {
    return t.seg_returning[static_cast<size_t>(a)] > t.seg_returning[static_cast<size_t>(b)];
  });
  return seg_rows;
}

json::array gender_age_rows(const VisitorTotals& t, const std::vector<int>& seg_rows) {
  const auto& seg_text = segment_texts();
  json::array gender_age;
  gender_age.reserve(seg_rows.size());
  for (int s : seg_rows) {
    const int64_t n = t.seg_returning[static_cast<size_t>(s)];
    gender_age.emplace_back(json::object{{"gender", gender_label(segment_gender_key(s))},
                                         {"gender_key", segment_gender_key(s)},
                                         {"age_bin", segment_age_bin(s)},
                                         {"segment", seg_text[static_cast<size_t>(s)]},
                                         {"label", seg_text[static_cast<size_t>(s)]},
                                         {"visitors", n},
                                         {"value", n},
                                         {"share_pct", share_pct(n, t.n_returning)}});
  }
  return gender_age;
}

json::array heatmap_rows(const VisitorTotals& t) {
  json::array heatmap;
  for (int wd = 0; wd < 7; ++wd)
    for (int h = 0; h < 24; ++h)
      if (int64_t v = t.heat[cell(wd, 24, h)])
        heatmap.emplace_back(json::object{{"weekday", wd}, {"hour", h}, {"value", v}});
  return heatmap;
}

// The latest cohorts, week by week.
json::array cohort_rows(const VisitorTotals& t) {
  json::array rows;
  auto it = t.cohorts.begin();
  std::advance(it, static_cast<ptrdiff_t>(t.cohorts.size() - std::min(t.cohorts.size(), kCohorts)));
  for (; it != t.cohorts.end(); ++it) {
    const std::string key = Date{it->first}.text();
    const Cohort& c = it->second;
    const int last = std::min(c.max_week, kMaxWeek);
    for (int w = 0; w <= last; ++w) {
      const int64_t value = w == 0 ? c.size : c.present[static_cast<size_t>(w)];
      rows.emplace_back(json::object{{"cohort_week", key},
                                     {"week_index", w},
                                     {"value", value},
                                     {"cohort_size", c.size},
                                     {"retention_pct", w == 0 ? 100.0 : share_pct(value, c.size)},
                                     {"synthetic_week0", w == 0}});
    }
  }
  return rows;
}

// Groups with returning members, by their number of members.
struct GroupTypes {
  std::array<int64_t, 4> count{};  // returning members by type
  std::vector<int> order;          // types with returning members, most first
  int64_t with_returning = 0, regular = 0;
  json::array rows;
};

GroupTypes group_types(const VisitorTotals& t) {
  GroupTypes g;
  for (size_t k = 0; k < t.group_members.size(); ++k) {
    if (t.group_returning[k] == 0) continue;
    ++g.with_returning;
    const int64_t m = t.group_members[k];
    const int type = m <= 1 ? 0 : m == 2 ? 1 : m == 3 ? 2 : 3;
    if (g.count[static_cast<size_t>(type)] == 0) g.order.push_back(type);
    g.count[static_cast<size_t>(type)] += t.group_returning[k];
  }
  std::stable_sort(g.order.begin(), g.order.end(),
                   [&](int a, int b) { return g.count[static_cast<size_t>(a)] > g.count[static_cast<size_t>(b)]; });
  for (int type : g.order) {
    const int64_t n = g.count[static_cast<size_t>(type)];
    g.regular += n >= 3;
    g.rows.emplace_back(json::object{{"group_type", kGroupTypes[static_cast<size_t>(type)]},
                                     {"label", kGroupTypes[static_cast<size_t>(type)]},
                                     {"returning_members", n},
                                     {"value", n},
                                     {"count", n}});
  }
  return g;
}

// The zones with most visitors.
std::vector<uint32_t> top_zones(const VisitorTotals& t) {
  std::vector<uint32_t> order = order_desc(t.zone_visitors.size(), [&](uint32_t z) { return t.zone_visitors[z]; });
  order.resize(std::min(order.size(), kTopZones));
  return order;
}

json::array zone_rows(const EventLayout& l, const VisitorTotals& t, const std::vector<uint32_t>& zone_order) {
  json::array rows;
  for (uint32_t z : zone_order) {
    const std::string_view title = l.zones.text(z);
    rows.emplace_back(json::object{{"zone_title", title},
                                   {"zone", title},
                                   {"visitors", t.zone_visitors[z]},
                                   {"unique", t.zone_visitors[z]},
                                   {"returning", t.zone_returning[z]},
                                   {"returning_visitors", t.zone_returning[z]},
                                   {"returning_pct", share_pct(t.zone_returning[z], t.zone_visitors[z])},
                                   {"value", t.zone_returning[z]}});
  }
  return rows;
}

// The three zones where the events of a segment's returning visitors fall most (equal counts in
// the order the zones were met).
json::array segment_top_zones(const EventLayout& l, const VisitorTotals& t, size_t si) {
  const int64_t* zone_events = t.seg_zone_events.data() + si * l.zones.size();
  std::vector<uint32_t> zones = t.seg_zones[si];
  std::stable_sort(zones.begin(), zones.end(), [&](uint32_t a, uint32_t b) { return zone_events[a] > zone_events[b]; });
  json::array top;
  for (size_t i = 0; i < zones.size() && i < 3; ++i)
    top.emplace_back(json::object{{"zone_title", l.zones.text(zones[i])},
                                  {"value", zone_events[zones[i]]},
                                  {"returning", zone_events[zones[i]]}});
  return top;
}

json::array segment_rows(const EventLayout& l, const VisitorTotals& t, const std::vector<int>& seg_rows) {
  const auto& seg_text = segment_texts();
  json::array rows;
  for (int s : seg_rows) {
    const size_t si = static_cast<size_t>(s);
    json::array top = segment_top_zones(l, t, si);
    const int64_t n = t.seg_returning[si];
    rows.emplace_back(json::object{{"segment", seg_text[si]},
                                   {"label", seg_text[si]},
                                   {"gender", gender_label(segment_gender_key(s))},
                                   {"age_bin", segment_age_bin(s)},
                                   {"visitors", n},
                                   {"value", n},
                                   {"share_pct", share_pct(n, t.n_returning)},
                                   {"avg_return_interval_days", number_or_null(average(t.seg_mean_intervals[si]))},
                                   {"median_return_interval_days", number_or_null(median(t.seg_mean_intervals[si]))},
                                   {"top_zones", std::move(top)}});
  }
  return rows;
}

// New and returning visitors by hour, and the largest segments with their returning share.
json::object behavior_json(const VisitorTotals& t) {
  json::array hours;
  hours.reserve(24);
  for (size_t h = 0; h < 24; ++h)
    hours.emplace_back(
        json::object{{"hour", static_cast<int64_t>(h)}, {"new", t.hour_new[h]}, {"returning", t.hour_returning[h]}});
  const double overall_share = share_pct(t.n_returning, t.n_all);
  std::vector<int> beh_segs = t.seg_all_order;
  std::stable_sort(beh_segs.begin(), beh_segs.end(),
                   [&](int a, int b) { return t.seg_all[static_cast<size_t>(a)] > t.seg_all[static_cast<size_t>(b)]; });
  beh_segs.resize(std::min(beh_segs.size(), kTopBehaviorSegments));
  json::array beh_segments;
  for (int s : beh_segs) {
    const size_t si = static_cast<size_t>(s);
    const double share = share_pct(t.seg_returning[si], t.seg_all[si]);
    beh_segments.emplace_back(json::object{{"segment", segment_texts()[si]},
                                           {"new", t.seg_all[si] - t.seg_returning[si]},
                                           {"returning", t.seg_returning[si]},
                                           {"returning_share_pct", share},
                                           {"lift_vs_total_pp", share - overall_share}});
  }
  return json::object{{"summary", json::object{{"new", behavior_stats(t.beh_new)},
                                               {"returning", behavior_stats(t.beh_returning)},
                                               {"counting_basis", "входные дни визита"}}},
                      {"hours", std::move(hours)},
                      {"segments", std::move(beh_segments)}};
}

// The rankings that both the rows of the answer and its graph follow.
struct Rankings {
  BucketRows buckets;
  PolarRows polar;
  std::vector<int> seg_rows;
  GroupTypes types;
  std::vector<uint32_t> zone_order;
};

// The graph: returning visitors by interval, segment, group type and zone.
struct Graph {
  json::array nodes, links;
};

Graph graph_of(const EventLayout& l, const VisitorTotals& t, const Rankings& r) {
  const BucketRows& buckets = r.buckets;
  const std::vector<int>& seg_rows = r.seg_rows;
  const GroupTypes& types = r.types;
  Graph g;
  g.nodes.emplace_back(node("root", "Вернувшиеся", "root", t.n_returning));
  auto from_root = [&](std::string_view category, std::string_view name, int64_t value) {
    std::string id = std::string(category) + ":" + std::string(name);
    g.nodes.emplace_back(node(id, name, category, value));
    g.links.emplace_back(link("root", id, value));
  };
  for (size_t i = 0; i < buckets.index.size() && i < 5; ++i) {
    const size_t bi = static_cast<size_t>(buckets.index[i]);
    from_root("interval", kBuckets[bi], t.bucket_count[bi]);
  }
  for (size_t i = 0; i < seg_rows.size() && i < 8; ++i) {
    const size_t si = static_cast<size_t>(seg_rows[i]);
    const std::string id = "segment:" + segment_texts()[si];
    g.nodes.emplace_back(node(id, segment_texts()[si], "segment", t.seg_returning[si]));
    // from the bucket of the segment's largest polar row, which may have no node of its own
    const Polar& pr = r.polar.rows[static_cast<size_t>(r.polar.first_of_segment[si])];
    g.links.emplace_back(link("interval:" + std::string(kBuckets[static_cast<size_t>(pr.bucket)]), id, pr.value));
  }
  for (size_t i = 0; i < types.order.size() && i < 4; ++i) {
    const size_t type = static_cast<size_t>(types.order[i]);
    from_root("group", kGroupTypes[type], types.count[type]);
  }
  for (size_t i = 0; i < r.zone_order.size() && i < 3; ++i) {
    const uint32_t z = r.zone_order[i];
    from_root("zone", l.zones.text(z), t.zone_returning[z]);
  }
  return g;
}

json::object summary_json(const VisitorTotals& t) {
  json::object summary;
  summary["unique_visitors"] = t.n_all;
  summary["visitors_total"] = t.n_all;
  summary["returning_visitors"] = t.n_returning;
  summary["returning_pct"] = share_pct(t.n_returning, t.n_all);
  summary["new_visitors"] = t.n_all - t.n_returning;
  summary["first_time_visitors"] = t.n_all - t.n_returning;
  summary["repeat_within_period"] = t.n_repeat;
  summary["returning_from_history"] = t.n_history;
  summary["avg_return_interval_days"] = number_or_null(t.mean_interval());
  summary["median_return_interval_days"] = number_or_null(t.median_interval());
  summary["reactivated_60_days"] = t.n_reactivated;
  summary["reactivated_visitors"] = t.n_reactivated;
  summary["regular_visitors"] = t.n_regular;
  summary["intervals_count"] = t.n_intervals();
  return summary;
}

json::object reconciliation_json(const VisitorTotals& t) {
  const int64_t person_days = std::accumulate(t.day_unique.begin(), t.day_unique.end(), int64_t{0});
  const int64_t returning_person_days = std::accumulate(t.day_returning.begin(), t.day_returning.end(), int64_t{0});
  return json::object{{"range_unique_visitors", t.n_all},
                      {"main_like_unique_person_days", person_days},
                      {"main_like_returning_person_days", returning_person_days}};
}

// The answer, from the counts of the walk.
json::object retention_answer(const EventLayout& l, const VisitorTotals& t, size_t n_rows) {
  Rankings r{bucket_rows(t), polar_rows(t), returning_segments(t), group_types(t), top_zones(t)};
  BucketRows& buckets = r.buckets;
  GroupTypes& types = r.types;
  json::array daily = daily_rows(l, t);
  json::array gender_age = gender_age_rows(t, r.seg_rows);
  json::array heatmap = heatmap_rows(t);
  json::array cohorts = cohort_rows(t);
  json::array zones = zone_rows(l, t, r.zone_order);
  Graph graph = graph_of(l, t, r);

  json::object out;
  out["ok"] = true;
  out["date_from"] = l.d1.text();
  out["date_to"] = l.d2.text();
  out["summary"] = summary_json(t);
  out["daily"] = daily;
  out["interval_buckets"] = buckets.rows;
  out["polar_segments"] = polar_json(r.polar, t.n_intervals());
  out["gender_age"] = gender_age;
  out["hour_week_heatmap"] = heatmap;
  out["cohorts"] = cohorts;
  out["group_returning"] = types.rows;
  out["zone_returning"] = zones;
  out["segments"] = segment_rows(l, t, r.seg_rows);
  out["reconciliation"] = reconciliation_json(t);
  out["debug"] = json::object{{"group_status", types.rows.empty() ? "no_group_ids" : kReady},
                              {"zone_status", zones.empty() ? "no_zone_fields" : kReady},
                              {"returning_formula", kReturningFormula}};
  json::object series;
  series["daily"] = std::move(daily);
  series["interval_buckets"] = std::move(buckets.rows);
  series["polar_segments"] = json::object{{"buckets", std::move(buckets.texts)}, {"segments", json::array()}};
  series["graph"] = json::object{{"nodes", graph.nodes}, {"links", graph.links}};
  series["graph_nodes"] = std::move(graph.nodes);
  series["graph_links"] = std::move(graph.links);
  series["gender_age"] = std::move(gender_age);
  series["hour_week_heatmap"] = std::move(heatmap);
  series["cohort_heatmap"] = std::move(cohorts);
  series["behavior"] = json::object();
  out["series"] = std::move(series);
  out["behavior"] = behavior_json(t);
  json::object groups_summary{{"groups_with_returning", types.with_returning},
                              {"returning_members", t.returning_group_members},
                              {"regular_groups", types.regular}};
  out["groups"] = json::object{{"summary", std::move(groups_summary)}, {"types", std::move(types.rows)}};
  out["zones"] = json::object{{"items", std::move(zones)}};
  out["perf"] =
      json::object{{"source", kLocalSource}, {"rows", static_cast<int64_t>(n_rows)}, {"total_ms", kFixedTotalMs}};
  return out;
}

}  // namespace

json::object retention(const StoreView& store, const QueryParams& q) {
  Selection sel = store.select(q);
  if (sel.rows.empty()) return retention_empty();
  const FirstDays first_seen = store.first_days();
  EventLayout layout;
  lay_out_events(sel, first_seen, layout);
  VisitorTotals totals(layout.n_days(), layout.zones.size(), layout.groups.size());
  count_visitors(sel, layout, totals);
  return retention_answer(layout, totals, sel.rows.size());
}

}  // namespace vantelor
