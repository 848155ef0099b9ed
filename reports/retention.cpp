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
#include <map>
#include <numeric>
#include <optional>
#include <vector>

#include "common/text.h"
#include "reports/helpers.h"
#include "reports/snapshot.h"
#include "reports/text_index.h"

namespace vantelor {

namespace {

constexpr std::array<std::string_view, 6> BUCKETS = {"1 день", "2-7", "8-30", "31-90", "91-180", "180+"};
constexpr std::array<std::string_view, 4> GROUP_TYPES = {"Одиночные", "Пары", "Группы 3 человека", "Группы 4+"};
constexpr std::string_view SOURCE = "локальная база";
constexpr std::string_view READY = "данные готовы";
constexpr std::string_view RETURNING_FORMULA =
    "visitor_id с повторным днём в периоде или первым появлением до выбранной даты";

constexpr uint32_t NONE = UINT32_MAX;
constexpr int32_t NO_DAY = INT32_MIN;
constexpr int MAX_WEEK = 8;    // cohort weeks shown: 0 .. 8
constexpr size_t COHORTS = 8;  // the latest cohorts shown
constexpr size_t TOP_ZONES = 12;
constexpr size_t TOP_BEHAVIOR_SEGMENTS = 14;

int bucket_index(int64_t d) {
  if (d <= 1) return 0;
  if (d <= 7) return 1;
  if (d <= 30) return 2;
  if (d <= 90) return 3;
  if (d <= 180) return 4;
  return 5;
}

// A segment as a number: gender (m, f, u) × 9 + age bin (the eight bins, then "—").
constexpr int SEGMENTS = 27;
constexpr std::array<std::string_view, 3> GENDER_KEYS = {"m", "f", "u"};

int segment_of(const DetectionRow& r) { return r.gender_no() * 9 + r.age_bin_no(); }
std::string_view segment_gender_key(int seg) { return GENDER_KEYS[static_cast<size_t>(seg / 9)]; }
std::string_view segment_age_bin(int seg) { return seg % 9 < 8 ? AGE_BINS[static_cast<size_t>(seg % 9)] : NO_AGE_BIN; }
std::string segment_text(int seg) {
  std::string t(gender_label(segment_gender_key(seg)));
  t += " · ";
  t += segment_age_bin(seg);
  return t;
}

// count × 100 / n, the divisor raised to 1 when it is 0.
double pct(int64_t count, int64_t n) { return static_cast<double>(count) * 100.0 / static_cast<double>(n ? n : 1); }

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// One event with a visitor, reduced to what the report needs.
struct Event {
  int64_t time_us;  // zone-free microseconds (LocalDateTime::naive_seconds × 10^6 + µs)
  int32_t day;      // Date::n
  uint32_t person;  // person_no
  uint32_t zone;    // zone number, in order of first appearance
  uint32_t group;   // group number, NONE without a group id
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
  std::vector<double> spans;  // seconds, one per visit day
};

json::object behavior_stats(const Behavior& b) {
  const int64_t days = static_cast<int64_t>(b.spans.size());
  json::object o;
  o["people"] = b.people;
  o["visit_days"] = days;
  o["count"] = days;
  o["events"] = b.events;
  o["avg_events"] =
      days ? json::value(static_cast<double>(b.events) / static_cast<double>(days)) : json::value(nullptr);
  o["avg_span_sec"] = number_or_null(average(b.spans));
  o["p50_span_sec"] = number_or_null(median(b.spans));
  o["p90_span_sec"] = number_or_null(percentile(b.spans, 90));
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
  out["perf"] = json::object{{"source", SOURCE}, {"rows", 0}, {"total_ms", 0}};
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

std::string_view interval_bucket(int64_t days) { return BUCKETS[static_cast<size_t>(bucket_index(days))]; }

PersonSegment person_segment(const DetectionRow& earliest_event) {
  int seg = segment_of(earliest_event);
  return {segment_gender_key(seg), segment_age_bin(seg), segment_text(seg)};
}

json::object retention(const QueryParams& q) {
  StoreView store = StoreView::open();
  Selection sel = store.select(q);
  const std::vector<DetectionRow>& rows = sel.rows;
  if (rows.empty()) return retention_empty();
  const FirstDays first_seen = store.first_days();

  // ---- One pass over the selection ----
  // The period's days: the first and last day with data (rows come in dt order, whose leading
  // day text orders the days).
  Date d1 = row_datetime(rows.front()).date, d2 = row_datetime(rows.back()).date;
  // Events with a visitor, laid out visitor by visitor (each visitor's in row order): counted
  // first, then placed.
  std::vector<uint32_t> person_start(static_cast<size_t>(sel.person_count) + 1, 0);
  TextIndex zones(64), groups(256);
  std::vector<int32_t> person_seen(sel.person_count, NO_DAY);  // first day in the store, Date::n
  // Zones and groups numbered in order of first appearance, found by the table's numbers.
  const RowTable& table = *sel.table;
  std::vector<uint32_t> zone_of_title(table.zone_titles.size(), NONE);
  constexpr uint32_t UNSEEN = NONE - 1;
  std::vector<uint32_t> group_of_id(table.groups.size(), UNSEEN);
  for (const DetectionRow& r : rows) {
    if (!r.has_visitor()) continue;  // such events count in the period and in perf.rows only
    if (person_start[r.person_no() + 1]++ == 0) {
      // The visitor is its trimmed id, which is its person key.
      if (auto day = first_seen.of(r))
        if (auto d = Date::parse(*day)) person_seen[r.person_no()] = d->n;
    }
  }
  std::partial_sum(person_start.begin(), person_start.end(), person_start.begin());
  std::vector<Event> events(person_start.back());
  std::vector<uint32_t> next(person_start.begin(), person_start.end() - 1);
  for (const DetectionRow& r : rows) {
    if (!r.has_visitor()) continue;
    uint32_t group = NONE;
    if (r.group_no() != RowTable::kNull) {
      uint32_t& g = group_of_id[r.group_no()];
      if (g == UNSEEN) {
        std::string_view id = trim_view(*r.group_id());
        g = id.empty() ? NONE : groups.add(id);  // one group per id across all days
      }
      group = g;
    }
    uint32_t& zone = zone_of_title[r.zone_title_no()];
    if (zone == NONE) zone = zones.add(r.zone_title());
    const int64_t us = r.time_us();
    if (us == RowTable::kNoTime) row_datetime(r);  // throws with the row's time in its message
    const Date day{static_cast<int32_t>(floor_div(us, int64_t{86400} * 1000000))};
    d1 = std::min(d1, day);
    d2 = std::max(d2, day);
    events[next[r.person_no()]++] =
        Event{us, day.n, r.person_no(), zone, group, static_cast<uint8_t>(r.gender_no() * 9 + r.age_bin_no())};
  }

  const size_t n_days = static_cast<size_t>(d2 - d1) + 1;
  const size_t n_zones = zones.size(), n_groups = groups.size();

  // ---- Visitor by visitor ----
  int64_t n_all = 0, n_returning = 0, n_repeat = 0, n_history = 0, n_reactivated = 0, n_regular = 0;
  std::vector<int64_t> day_unique(n_days), day_new(n_days), day_returning(n_days), day_repeat(n_days);
  std::array<int64_t, 6> bucket_count{};
  std::vector<double> all_intervals;
  std::array<int64_t, 6 * SEGMENTS> polar{};
  std::array<int64_t, SEGMENTS> seg_returning{}, seg_all{};
  std::vector<int> seg_returning_order, seg_all_order;  // segments in order of first appearance
  std::array<std::vector<double>, SEGMENTS> seg_mean_intervals;
  std::array<std::vector<uint32_t>, SEGMENTS> seg_persons;  // returning visitors of each segment
  std::array<int64_t, 7 * 24> heat{};
  std::array<int64_t, 24> hour_new{}, hour_returning{};
  Behavior beh_new, beh_returning;
  struct Cohort {
    int64_t size = 0;
    int max_week = 0;
    std::array<int64_t, MAX_WEEK + 1> present{};
  };
  std::map<int32_t, Cohort> cohorts;  // by the Monday's Date::n
  std::vector<int64_t> zone_visitors(n_zones), zone_returning(n_zones);
  std::vector<uint32_t> zone_stamp(n_zones, NONE);
  std::vector<int64_t> group_members(n_groups), group_returning(n_groups);
  std::vector<uint32_t> group_stamp(n_groups, NONE);
  int64_t returning_group_members = 0;

  std::vector<VisitDay> vdays;
  std::vector<int64_t> intervals;
  for (uint32_t p = 0; p < sel.person_count; ++p) {
    const uint32_t b = person_start[p], e = person_start[p + 1];
    if (b == e) continue;  // a person without visitor id

    // Visit days: the events of a visitor come in dt order, so its days ascend.
    vdays.clear();
    for (uint32_t k = b; k < e; ++k) {
      const uint32_t i = k;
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

    const int32_t seen = person_seen[p];  // NO_DAY when the store has no readable first day
    const bool repeat = vdays.size() > 1;
    const bool history = seen != NO_DAY && seen < d1.n;
    const bool returning = repeat || history;
    const Event& earliest = events[vdays.front().first];
    const int seg = earliest.segment;
    ++n_all;
    n_repeat += repeat;
    n_history += history;
    if (seg_all[seg]++ == 0) seg_all_order.push_back(seg);

    // Days, hours and visit days.
    Behavior& beh = returning ? beh_returning : beh_new;
    ++beh.people;
    for (size_t j = 0; j < vdays.size(); ++j) {
      const VisitDay& vd = vdays[j];
      const size_t di = static_cast<size_t>(vd.day - d1.n);
      ++day_unique[di];
      ++(returning ? day_returning : day_new)[di];
      if (j > 0 || (seen != NO_DAY && seen < vd.day)) ++day_repeat[di];
      const int64_t first_s = floor_div(events[vd.first].time_us, 1000000);
      const int hour = static_cast<int>((first_s - int64_t{vd.day} * 86400) / 3600);
      ++(returning ? hour_returning : hour_new)[static_cast<size_t>(hour)];
      if (returning) ++heat[static_cast<size_t>(Date{vd.day}.weekday() * 24 + hour)];
      beh.events += vd.events;
      beh.spans.push_back(static_cast<double>(vd.max_us - vd.min_us) / 1e6);
    }

    // Cohort: the Monday of the first day in the store (else in the period), and the weeks since.
    {
      const Date first = seen != NO_DAY ? Date{seen} : Date{vdays.front().day};
      const Date monday = first - first.weekday();
      Cohort& c = cohorts[monday.n];
      ++c.size;
      int last_week = -1;
      for (const VisitDay& vd : vdays) {
        const int week = std::max(0, (vd.day - monday.n) / 7);
        if (week == last_week) continue;
        last_week = week;
        c.max_week = std::max(c.max_week, week);
        if (week <= MAX_WEEK) ++c.present[static_cast<size_t>(week)];
      }
    }

    if (returning) {
      ++n_returning;
      n_regular += vdays.size() >= 3;
      intervals.clear();
      if (seen != NO_DAY && seen < vdays.front().day) intervals.push_back(vdays.front().day - seen);
      for (size_t j = 1; j < vdays.size(); ++j) intervals.push_back(vdays[j].day - vdays[j - 1].day);
      if (intervals.empty()) intervals.push_back(1);
      bool reactivated = false;
      int64_t sum = 0;
      for (int64_t d : intervals) {
        const int bi = bucket_index(d);
        ++bucket_count[static_cast<size_t>(bi)];
        ++polar[static_cast<size_t>(bi * SEGMENTS + seg)];
        all_intervals.push_back(static_cast<double>(d));
        reactivated |= d >= 60;
        sum += d;
      }
      n_reactivated += reactivated;
      if (seg_returning[seg]++ == 0) seg_returning_order.push_back(seg);
      seg_mean_intervals[static_cast<size_t>(seg)].push_back(static_cast<double>(sum) /
                                                             static_cast<double>(intervals.size()));
      seg_persons[static_cast<size_t>(seg)].push_back(p);
    }

    // Zones and groups, each visitor counted once per zone and per group.
    bool in_group = false;
    for (uint32_t k = b; k < e; ++k) {
      const Event& ev = events[k];
      if (zone_stamp[ev.zone] != p) {
        zone_stamp[ev.zone] = p;
        ++zone_visitors[ev.zone];
        zone_returning[ev.zone] += returning;
      }
      if (ev.group != NONE && group_stamp[ev.group] != p) {
        group_stamp[ev.group] = p;
        ++group_members[ev.group];
        group_returning[ev.group] += returning;
        in_group = true;
      }
    }
    returning_group_members += returning && in_group;
  }
  const int64_t n_intervals = static_cast<int64_t>(all_intervals.size());

  // ---- Rows of the answer ----
  json::array daily;
  daily.reserve(n_days);
  int64_t person_days = 0, returning_person_days = 0;
  for (size_t di = 0; di < n_days; ++di) {
    const std::string day = (d1 + static_cast<int>(di)).text();
    person_days += day_unique[di];
    returning_person_days += day_returning[di];
    daily.emplace_back(json::object{{"date", day},
                                    {"local_date", day},
                                    {"label", day},
                                    {"unique", day_unique[di]},
                                    {"visitors", day_unique[di]},
                                    {"new", day_new[di]},
                                    {"returning", day_returning[di]},
                                    {"repeat_within_period", day_repeat[di]},
                                    {"returning_pct", pct(day_returning[di], day_unique[di])}});
  }

  json::array bucket_rows, bucket_texts;
  std::vector<int> bucket_rows_index;
  for (int bi = 0; bi < 6; ++bi) {
    const int64_t n = bucket_count[static_cast<size_t>(bi)];
    if (n == 0) continue;
    bucket_rows_index.push_back(bi);
    bucket_rows.emplace_back(json::object{
        {"bucket", BUCKETS[static_cast<size_t>(bi)]}, {"label", BUCKETS[static_cast<size_t>(bi)]}, {"value", n}});
    bucket_texts.emplace_back(BUCKETS[static_cast<size_t>(bi)]);
  }

  std::array<std::string, SEGMENTS> seg_text;
  for (int s = 0; s < SEGMENTS; ++s) seg_text[static_cast<size_t>(s)] = segment_text(s);

  // Polar rows: by count, then bucket text, then segment text, in character-code order.
  struct Polar {
    int bucket, seg;
    int64_t value;
  };
  std::vector<Polar> polar_rows;
  for (int bi = 0; bi < 6; ++bi)
    for (int s = 0; s < SEGMENTS; ++s)
      if (int64_t v = polar[static_cast<size_t>(bi * SEGMENTS + s)]) polar_rows.push_back({bi, s, v});
  std::sort(polar_rows.begin(), polar_rows.end(), [&](const Polar& a, const Polar& b) {
    if (a.value != b.value) return a.value > b.value;
    if (a.bucket != b.bucket) return BUCKETS[static_cast<size_t>(a.bucket)] < BUCKETS[static_cast<size_t>(b.bucket)];
    return seg_text[static_cast<size_t>(a.seg)] < seg_text[static_cast<size_t>(b.seg)];
  });
  std::array<const Polar*, SEGMENTS> seg_first_polar{};  // each segment's first polar row
  json::array polar_json;
  polar_json.reserve(polar_rows.size());
  for (const Polar& pr : polar_rows) {
    if (!seg_first_polar[static_cast<size_t>(pr.seg)]) seg_first_polar[static_cast<size_t>(pr.seg)] = &pr;
    polar_json.emplace_back(json::object{{"bucket", BUCKETS[static_cast<size_t>(pr.bucket)]},
                                         {"segment", seg_text[static_cast<size_t>(pr.seg)]},
                                         {"gender", segment_gender_key(pr.seg)},
                                         {"age_bin", segment_age_bin(pr.seg)},
                                         {"value", pr.value},
                                         {"share_pct", pct(pr.value, n_intervals)}});
  }

  // Returning segments, most visitors first (gender-age rows and segment rows alike).
  std::vector<int> seg_rows = seg_returning_order;
  std::stable_sort(seg_rows.begin(), seg_rows.end(), [&](int a, int b) {
    return seg_returning[static_cast<size_t>(a)] > seg_returning[static_cast<size_t>(b)];
  });
  json::array gender_age;
  gender_age.reserve(seg_rows.size());
  for (int s : seg_rows) {
    const int64_t n = seg_returning[static_cast<size_t>(s)];
    gender_age.emplace_back(json::object{{"gender", gender_label(segment_gender_key(s))},
                                         {"gender_key", segment_gender_key(s)},
                                         {"age_bin", segment_age_bin(s)},
                                         {"segment", seg_text[static_cast<size_t>(s)]},
                                         {"label", seg_text[static_cast<size_t>(s)]},
                                         {"visitors", n},
                                         {"value", n},
                                         {"share_pct", pct(n, n_returning)}});
  }

  json::array heatmap;
  for (int wd = 0; wd < 7; ++wd)
    for (int h = 0; h < 24; ++h)
      if (int64_t v = heat[static_cast<size_t>(wd * 24 + h)])
        heatmap.emplace_back(json::object{{"weekday", wd}, {"hour", h}, {"value", v}});

  json::array cohort_rows;
  {
    auto it = cohorts.begin();
    std::advance(it, static_cast<ptrdiff_t>(cohorts.size() - std::min(cohorts.size(), COHORTS)));
    for (; it != cohorts.end(); ++it) {
      const std::string key = Date{it->first}.text();
      const Cohort& c = it->second;
      const int last = std::min(c.max_week, MAX_WEEK);
      for (int w = 0; w <= last; ++w) {
        const int64_t value = w == 0 ? c.size : c.present[static_cast<size_t>(w)];
        cohort_rows.emplace_back(json::object{{"cohort_week", key},
                                              {"week_index", w},
                                              {"value", value},
                                              {"cohort_size", c.size},
                                              {"retention_pct", w == 0 ? 100.0 : pct(value, c.size)},
                                              {"synthetic_week0", w == 0}});
      }
    }
  }

  // Groups with returning members, by their number of members.
  std::array<int64_t, 4> type_count{};
  std::vector<int> type_order;
  int64_t groups_with_returning = 0;
  for (size_t g = 0; g < n_groups; ++g) {
    if (group_returning[g] == 0) continue;
    ++groups_with_returning;
    const int64_t m = group_members[g];
    const int t = m <= 1 ? 0 : m == 2 ? 1 : m == 3 ? 2 : 3;
    if (type_count[static_cast<size_t>(t)] == 0) type_order.push_back(t);
    type_count[static_cast<size_t>(t)] += group_returning[g];
  }
  std::stable_sort(type_order.begin(), type_order.end(), [&](int a, int b) {
    return type_count[static_cast<size_t>(a)] > type_count[static_cast<size_t>(b)];
  });
  json::array type_rows;
  int64_t regular_groups = 0;
  for (int t : type_order) {
    const int64_t n = type_count[static_cast<size_t>(t)];
    regular_groups += n >= 3;
    type_rows.emplace_back(json::object{{"group_type", GROUP_TYPES[static_cast<size_t>(t)]},
                                        {"label", GROUP_TYPES[static_cast<size_t>(t)]},
                                        {"returning_members", n},
                                        {"value", n},
                                        {"count", n}});
  }

  std::vector<uint32_t> zone_order = order_desc(n_zones, [&](uint32_t z) { return zone_visitors[z]; });
  zone_order.resize(std::min(zone_order.size(), TOP_ZONES));
  json::array zone_rows;
  for (uint32_t z : zone_order) {
    const std::string_view title = zones.text(z);
    zone_rows.emplace_back(json::object{{"zone_title", title},
                                        {"zone", title},
                                        {"visitors", zone_visitors[z]},
                                        {"unique", zone_visitors[z]},
                                        {"returning", zone_returning[z]},
                                        {"returning_visitors", zone_returning[z]},
                                        {"returning_pct", pct(zone_returning[z], zone_visitors[z])},
                                        {"value", zone_returning[z]}});
  }

  // Segment rows, with the zones where their visitors' events fall most.
  json::array segment_rows;
  {
    std::vector<int64_t> zone_events(n_zones);
    std::vector<uint32_t> touched;
    for (int s : seg_rows) {
      const size_t si = static_cast<size_t>(s);
      touched.clear();
      for (uint32_t p : seg_persons[si])
        for (uint32_t k = person_start[p]; k < person_start[p + 1]; ++k) {
          const uint32_t z = events[k].zone;
          if (zone_events[z]++ == 0) touched.push_back(z);
        }
      std::stable_sort(touched.begin(), touched.end(),
                       [&](uint32_t a, uint32_t b) { return zone_events[a] > zone_events[b]; });
      json::array top;
      for (size_t i = 0; i < touched.size() && i < 3; ++i)
        top.emplace_back(json::object{{"zone_title", zones.text(touched[i])},
                                      {"value", zone_events[touched[i]]},
                                      {"returning", zone_events[touched[i]]}});
      for (uint32_t z : touched) zone_events[z] = 0;
      const int64_t n = seg_returning[si];
      segment_rows.emplace_back(
          json::object{{"segment", seg_text[si]},
                       {"label", seg_text[si]},
                       {"gender", gender_label(segment_gender_key(s))},
                       {"age_bin", segment_age_bin(s)},
                       {"visitors", n},
                       {"value", n},
                       {"share_pct", pct(n, n_returning)},
                       {"avg_return_interval_days", number_or_null(average(seg_mean_intervals[si]))},
                       {"median_return_interval_days", number_or_null(median(seg_mean_intervals[si]))},
                       {"top_zones", std::move(top)}});
    }
  }

  // Behaviour.
  json::array hours;
  hours.reserve(24);
  for (size_t h = 0; h < 24; ++h)
    hours.emplace_back(
        json::object{{"hour", static_cast<int64_t>(h)}, {"new", hour_new[h]}, {"returning", hour_returning[h]}});
  const double overall_share = pct(n_returning, n_all);
  std::vector<int> beh_segs = seg_all_order;
  std::stable_sort(beh_segs.begin(), beh_segs.end(),
                   [&](int a, int b) { return seg_all[static_cast<size_t>(a)] > seg_all[static_cast<size_t>(b)]; });
  beh_segs.resize(std::min(beh_segs.size(), TOP_BEHAVIOR_SEGMENTS));
  json::array beh_segments;
  for (int s : beh_segs) {
    const size_t si = static_cast<size_t>(s);
    const double share = pct(seg_returning[si], seg_all[si]);
    beh_segments.emplace_back(json::object{{"segment", seg_text[si]},
                                           {"new", seg_all[si] - seg_returning[si]},
                                           {"returning", seg_returning[si]},
                                           {"returning_share_pct", share},
                                           {"lift_vs_total_pp", share - overall_share}});
  }

  // The graph: returning visitors by interval, segment, group type and zone.
  json::array nodes, links;
  nodes.emplace_back(node("root", "Вернувшиеся", "root", n_returning));
  auto from_root = [&](std::string_view category, std::string_view name, int64_t value) {
    std::string id = std::string(category) + ":" + std::string(name);
    nodes.emplace_back(node(id, name, category, value));
    links.emplace_back(link("root", id, value));
  };
  for (size_t i = 0; i < bucket_rows_index.size() && i < 5; ++i) {
    const size_t bi = static_cast<size_t>(bucket_rows_index[i]);
    from_root("interval", BUCKETS[bi], bucket_count[bi]);
  }
  for (size_t i = 0; i < seg_rows.size() && i < 8; ++i) {
    const size_t si = static_cast<size_t>(seg_rows[i]);
    const std::string id = "segment:" + seg_text[si];
    nodes.emplace_back(node(id, seg_text[si], "segment", seg_returning[si]));
    // from the bucket of the segment's largest polar row, which may have no node of its own
    const Polar& pr = *seg_first_polar[si];
    links.emplace_back(link("interval:" + std::string(BUCKETS[static_cast<size_t>(pr.bucket)]), id, pr.value));
  }
  for (size_t i = 0; i < type_order.size() && i < 4; ++i) {
    const size_t t = static_cast<size_t>(type_order[i]);
    from_root("group", GROUP_TYPES[t], type_count[t]);
  }
  for (size_t i = 0; i < zone_order.size() && i < 3; ++i) {
    const uint32_t z = zone_order[i];
    from_root("zone", zones.text(z), zone_returning[z]);
  }

  // ---- The answer ----
  json::object summary;
  summary["unique_visitors"] = n_all;
  summary["visitors_total"] = n_all;
  summary["returning_visitors"] = n_returning;
  summary["returning_pct"] = overall_share;
  summary["new_visitors"] = n_all - n_returning;
  summary["first_time_visitors"] = n_all - n_returning;
  summary["repeat_within_period"] = n_repeat;
  summary["returning_from_history"] = n_history;
  summary["avg_return_interval_days"] = number_or_null(average(all_intervals));
  summary["median_return_interval_days"] = number_or_null(median(all_intervals));
  summary["reactivated_60_days"] = n_reactivated;
  summary["reactivated_visitors"] = n_reactivated;
  summary["regular_visitors"] = n_regular;
  summary["intervals_count"] = n_intervals;

  json::object groups_summary{{"groups_with_returning", groups_with_returning},
                              {"returning_members", returning_group_members},
                              {"regular_groups", regular_groups}};

  json::object out;
  out["ok"] = true;
  out["date_from"] = d1.text();
  out["date_to"] = d2.text();
  out["summary"] = std::move(summary);
  out["daily"] = daily;
  out["interval_buckets"] = bucket_rows;
  out["polar_segments"] = std::move(polar_json);
  out["gender_age"] = gender_age;
  out["hour_week_heatmap"] = heatmap;
  out["cohorts"] = cohort_rows;
  out["group_returning"] = type_rows;
  out["zone_returning"] = zone_rows;
  out["segments"] = std::move(segment_rows);
  out["reconciliation"] = json::object{{"range_unique_visitors", n_all},
                                       {"main_like_unique_person_days", person_days},
                                       {"main_like_returning_person_days", returning_person_days}};
  out["debug"] = json::object{{"group_status", type_rows.empty() ? "no_group_ids" : READY},
                              {"zone_status", zone_rows.empty() ? "no_zone_fields" : READY},
                              {"returning_formula", RETURNING_FORMULA}};
  json::object series;
  series["daily"] = std::move(daily);
  series["interval_buckets"] = std::move(bucket_rows);
  series["polar_segments"] = json::object{{"buckets", std::move(bucket_texts)}, {"segments", json::array()}};
  series["graph"] = json::object{{"nodes", nodes}, {"links", links}};
  series["graph_nodes"] = std::move(nodes);
  series["graph_links"] = std::move(links);
  series["gender_age"] = std::move(gender_age);
  series["hour_week_heatmap"] = std::move(heatmap);
  series["cohort_heatmap"] = std::move(cohort_rows);
  series["behavior"] = json::object();
  out["series"] = std::move(series);
  out["behavior"] = json::object{{"summary", json::object{{"new", behavior_stats(beh_new)},
                                                          {"returning", behavior_stats(beh_returning)},
                                                          {"counting_basis", "входные дни визита"}}},
                                 {"hours", std::move(hours)},
                                 {"segments", std::move(beh_segments)}};
  out["groups"] = json::object{{"summary", std::move(groups_summary)}, {"types", std::move(type_rows)}};
  out["zones"] = json::object{{"items", std::move(zone_rows)}};
  out["perf"] = json::object{{"source", SOURCE}, {"rows", static_cast<int64_t>(rows.size())}, {"total_ms", 1.0}};
  return out;
}

}  // namespace vantelor
