// The solo visitor export: its three operations, a whole answer over four visits (steps,
// durations, dwell, transitions and aggregates by hand), grouped visitors left out, the visit
// limit, the empty and all-grouped answers, and the same answer when the visits are counted on
// both cores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>

#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "reports/solo.h"
#include "support/report_fixture.h"
#include "support/scenario_data.h"

using namespace vantelor;

namespace {

// Event rows under UTC for the tests that write their own data; the expected hours and local days
// depend on that zone. With the default empty list a test can create the store first and add its
// rows afterwards.
struct UtcStore {
  // Declared before the store: members are built top down and destroyed bottom up, so the zone
  // covers the whole life of the store.
  ScopedTz tz{"UTC"};
  ReportStore store;
  explicit UtcStore(std::initializer_list<Ev> rows = {}) : store(rows) {}
};

// "[0, 0, 1, ...]": n counts, zero but where given.
std::string counts(size_t n, std::map<size_t, int> at) {
  std::string out = "[";
  // count() is asked first, so an absent index is written as 0 without operator[] inserting it.
  // counts(3, {{1, 2}}) gives "[0, 2, 0]"; an index of n or more is silently left out. The ", "
  // has to match what json_of writes, because EveryoneGrouped compares this text without
  // json_norm.
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(at.count(i) ? at[i] : 0);
  return out + "]";
}

// The 216 [hour, age bucket, visits] cells, zero but where given.
std::string age_hour_values(std::map<std::pair<int, int>, int> at) {
  std::string out = "[";
  // The hour is the outer loop, so cell {h, a} stands at h * 9 + a: {9, 7} is element 88 of 0 to
  // 215. The comparison depends on this order.
  for (int h = 0; h < 24; ++h)
    for (int a = 0; a < 9; ++a) {
      auto it = at.find({h, a});
      // Only the cell {0, 0} goes without a comma in front of it.
      out += (h || a ? ", [" : "[") + std::to_string(h) + ", " + std::to_string(a) + ", " +
             std::to_string(it == at.end() ? 0 : it->second) + "]";
    }
  return out + "]";
}

// A label's position is the index used in counts(9, ...) and the second number of a key in
// age_hour_values: 2 is "18-24", 3 is "25-34", 7 is "65+" and 8 is "unknown". Moving a label means
// changing those numbers too.
const char* kAgeLabels = R"(["0-12", "13-17", "18-24", "25-34", "35-44", "45-54", "55-64", "65+", "unknown"])";
// Positions here are the indexes of counts(8, ...): the expected answer uses 0 for "0-5 мин" and 2
// for "15-30 мин".
const char* kDurationLabels =
    R"(["0-5 мин", "5-15 мин", "15-30 мин", "30-60 мин", "1-2 ч", "2-4 ч", "4+ ч", "Нет длительности"])";
const char* kHours =
    R"(["00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00", "08:00", "09:00", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00", "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"])";

// Without an event type the role has to come from the zone title or the step index, so that
// argument is left out in the cases that test those two.
Ev row_in(const char* zone, std::optional<std::string> event_type = std::nullopt) {
  return Ev{.dt = "2026-06-01 10:00:00", .zone = zone, .event_type = event_type};
}

}  // namespace

// The cases fix an order of rules: an event type of entry, exit or zone, then an exit title, then
// an entry title, then the first step, and otherwise "zone". "Вход/Выход" holds both words and is
// an exit because the exit title goes first; "entrance" is no known type, so that row falls
// through to "zone".
TEST(SoloExport, RoleOfAnEvent) {
  struct Case {
    Ev row;
    // Counted from 0, so 0 makes an otherwise undecided event the entry.
    int64_t step_idx;
    std::string_view role;
  } cases[] = {
      {row_in("Атриум", "EXIT"), 2, "exit"},      // the event type decides, in any case
      {row_in("Выход", "zone"), 2, "zone"},       // ... even against the zone title
      {row_in("Атриум", "entrance"), 2, "zone"},  // only the three exact words count
      {row_in("Главный ВЫХОД"), 0, "exit"},       // the exit title wins over the first step
      {row_in("Вход/Выход"), 1, "exit"},
      {row_in("Южный вход"), 3, "entry"},
      {row_in("Атриум"), 0, "entry"},  // the first step of a visit
      {row_in("Атриум"), 1, "zone"},
      {row_in("  "), 1, "zone"},  // "Зона без названия"
  };
  for (const auto& c : cases) {
    Selection sel = rows_of({c.row});
    // The last argument stays 5 throughout, so the differences come from the row and the step
    // index alone. The zone is dereferenced for the message, so a new case must set one.
    EXPECT_EQ(solo_role_for_row(sel.rows[0], c.step_idx, 5), c.role) << *c.row.zone << " " << c.step_idx;
  }
}

TEST(SoloExport, RouteTypeAndDurationBucket) {
  // A signature is a chain of "role:zone" steps joined by " > ". An inner zone step gives "Через
  // внутреннюю зону", as it also does for "entry:Касса > zone:Зал" in WholeAnswer. Without one the
  // zone names matter as well as the roles: "entry:Атриум > exit:Выход" is "Прочее", although its
  // roles are those of "Вход → выход".
  struct RouteCase {
    const char *signature, *type;
  } routes[] = {
      {"entry:Вход", "Только вход"},
      {"entry:Входная группа", "Только вход"},
      {"entry:Вход > exit:Выход", "Вход → выход"},
      {"entry:Входная группа > exit:Выход", "Вход → выход"},
      {"entry:Входная группа > zone:Атриум > exit:Выход", "Через внутреннюю зону"},
      {"exit:Выход > entry:Вход", "Выход → вход"},
      {"entry:Атриум > exit:Выход", "Прочее"},
      {"entry:Касса", "Прочее"},
  };
  for (const auto& c : routes) EXPECT_EQ(solo_route_type(c.signature), c.type) << c.signature;

  struct BucketCase {
    // A lower edge belongs to its bucket: 299 is still "0-5 мин" and 300 is already "5-15 мин".
    // 899.5 is not rounded up to 900. A missing value lands in the first bucket, as 0 does; of
    // these inputs only NaN gives "Нет длительности".
    std::optional<double> seconds;
    const char* bucket;
  } buckets[] = {
      {std::nullopt, "0-5 мин"}, {0, "0-5 мин"},     {299, "0-5 мин"},    {300, "5-15 мин"},
      {899.5, "5-15 мин"},       {900, "15-30 мин"}, {1800, "30-60 мин"}, {3600, "1-2 ч"},
      {7200, "2-4 ч"},           {14399, "2-4 ч"},   {14400, "4+ ч"},     {NAN, "Нет длительности"},
  };
  for (const auto& c : buckets) EXPECT_EQ(solo_duration_bucket(c.seconds), c.bucket) << c.bucket;
}

TEST(SoloExport, WholeAnswer) {
  // The two atrium events share zone and role and make one step, so s1 has seen_count 4 but
  // steps_count 3. The event without visitor id is named event_10 after its row, so a row added
  // above it changes the expected ids.
  UtcStore s({
      // s1: entry, the atrium twice, exit; no durations (180 s from first to last event)
      {.dt = "2026-06-01 10:00:00",
       .visitor = "s1",
       .zone = "Входная группа",
       .event_type = "entry",
       .gender = "female",
       .age = 30},
      {.dt = "2026-06-01 10:01:00",
       .visitor = "s1",
       .zone = "Атриум",
       .event_type = "zone",
       .gender = "female",
       .age = 30},
      {.dt = "2026-06-01 10:02:00",
       .visitor = "s1",
       .zone = "Атриум",
       .event_type = "zone",
       .gender = "female",
       .age = 30},
      {.dt = "2026-06-01 10:03:00",
       .visitor = "s1",
       .zone = "Выход",
       .event_type = "exit",
       .gender = "female",
       .age = 30},
      // s2: two steps 30 s apart without types or durations
      {.dt = "2026-06-01 11:00:00", .visitor = "s2", .zone = "Касса", .gender = "male"},
      {.dt = "2026-06-01 11:00:30", .visitor = "s2", .zone = "Зал", .gender = "male"},
      // g came in a group on 1 June: none of its days are solo visits
      {.dt = "2026-06-01 13:00:00", .visitor = "g", .zone = "Атриум", .group = "G1"},
      // s3: two zones at the same second
      {.dt = "2026-06-02 09:00:00", .visitor = "s3", .zone = "Касса", .age = 70},
      {.dt = "2026-06-02 09:00:00", .visitor = "s3", .zone = "Зал", .age = 70},
      // an event without visitor id (row 10), 900 s stored
      {.dt = "2026-06-02 12:00:00",
       .zone = "Входная группа",
       .event_type = "entry",
       .gender = "female",
       .age = 20,
       .duration = 900},
      {.dt = "2026-06-02 13:00:00", .visitor = "g", .zone = "Атриум"},
  });
  // The visits last 30, 120, 180 and 900 s, where s3 gets 120 for its two steps at one second.
  // Percentiles interpolate between the sorted values: p50 is (120 + 180) / 2 = 150, p75 is 180 +
  // 0.25 * 720 = 360 and p90 is 180 + 0.7 * 720 = 684, floating-point tail included. Visitor g
  // counts among the five visitors but has no visit, hence 4 / 5 = 80 %. The entrance dwell
  // averages 60 s of s1 and the stored 900 s to 480.
  std::string expected = std::string(R"({"ok": true,
    "summary": {"date_from": "2026-06-01", "date_to": "2026-06-02", "visitors_total": 5, "entry_visitors_total": 5,
      "solo_visitors": 4, "solo_visits": 4, "solo_percent_of_entry_visitors": 80.0, "visits_with_exit": 1,
      "visits_full_entry_exit": 1, "age_known_visitors": 3, "p50_duration_sec": 150.0, "p75_duration_sec": 360.0,
      "p90_duration_sec": 684.0000000000001, "avg_steps_per_visit": 2.0},
    "demographics": {
      "gender": [
        {"bucket": "f", "visitors_count": 2, "p50_duration_sec": 540.0, "p90_duration_sec": 828.0},
        {"bucket": "m", "visitors_count": 1, "p50_duration_sec": 30.0, "p90_duration_sec": 30.0},
        {"bucket": "unknown", "visitors_count": 1, "p50_duration_sec": 120.0, "p90_duration_sec": 120.0}],
      "age_bucket": [
        {"bucket": "18-24", "visitors_count": 1, "p50_duration_sec": 900.0, "p90_duration_sec": 900.0},
        {"bucket": "25-34", "visitors_count": 1, "p50_duration_sec": 180.0, "p90_duration_sec": 180.0},
        {"bucket": "65+", "visitors_count": 1, "p50_duration_sec": 120.0, "p90_duration_sec": 120.0},
        {"bucket": "unknown", "visitors_count": 1, "p50_duration_sec": 30.0, "p90_duration_sec": 30.0}]},
    "routes": {"items": [
        {"route_signature": "entry:Касса > zone:Зал", "visits_count": 2, "visitors_count": 2, "full_entry_exit": 0,
         "p50_duration_sec": 75.0, "p90_duration_sec": 111.0},
        {"route_signature": "entry:Входная группа > zone:Атриум > exit:Выход", "visits_count": 1, "visitors_count": 1,
         "full_entry_exit": 1, "p50_duration_sec": 180.0, "p90_duration_sec": 180.0},
        {"route_signature": "entry:Входная группа", "visits_count": 1, "visitors_count": 1, "full_entry_exit": 0,
         "p50_duration_sec": 900.0, "p90_duration_sec": 900.0}], "total": 3},
    "transitions": {"items": [
        {"from_zone_title": "Касса", "from_role": "entry", "to_zone_title": "Зал", "to_role": "zone",
         "transitions_count": 2, "visitors_count": 2, "p50_time_sec": 15.0, "p90_time_sec": 27.0},
        {"from_zone_title": "Входная группа", "from_role": "entry", "to_zone_title": "Атриум", "to_role": "zone",
         "transitions_count": 1, "visitors_count": 1, "p50_time_sec": 60.0, "p90_time_sec": 60.0},
        {"from_zone_title": "Атриум", "from_role": "zone", "to_zone_title": "Выход", "to_role": "exit",
         "transitions_count": 1, "visitors_count": 1, "p50_time_sec": 60.0, "p90_time_sec": 60.0}], "total": 3},
    "zone_dwell": {"items": [
        {"zone_title": "Входная группа", "role": "entry", "visitors_count": 2, "avg_dwell_sec": 480.0, "p90_dwell_sec": 816.0},
        {"zone_title": "Касса", "role": "entry", "visitors_count": 2, "avg_dwell_sec": 20.0, "p90_dwell_sec": 28.0},
        {"zone_title": "Зал", "role": "zone", "visitors_count": 2, "avg_dwell_sec": 40.0, "p90_dwell_sec": 56.0},
        {"zone_title": "Атриум", "role": "zone", "visitors_count": 1, "avg_dwell_sec": 120.0, "p90_dwell_sec": 120.0},
        {"zone_title": "Выход", "role": "exit", "visitors_count": 1, "avg_dwell_sec": 60.0, "p90_dwell_sec": 60.0}]},
    "visitors": {"items": [
        {"visit_id": "2026-06-01:s1", "person_guid": "s1", "visitor_id": "s1", "local_day": "2026-06-01",
         "site": "Магазин 1", "route_signature": "entry:Входная группа > zone:Атриум > exit:Выход",
         "first_zone_title": "Входная группа", "last_zone_title": "Выход", "route_quality": "full", "has_entry": 1,
         "has_exit": 1, "duration_sec": 180, "entry_ms": 1780308000000, "exit_ms": 1780308180000,
         "started_ms": 1780308000000, "ended_ms": 1780308180000, "updated_ms": 1780308180000, "steps_count": 3,
         "seen_count": 4, "age": 30, "age_bucket": "25-34", "gender": "f", "demographic_quality": "пол/возраст есть"},
        {"visit_id": "2026-06-01:s2", "person_guid": "s2", "visitor_id": "s2", "local_day": "2026-06-01",
         "site": "Магазин 1", "route_signature": "entry:Касса > zone:Зал", "first_zone_title": "Касса",
         "last_zone_title": "Зал", "route_quality": "entry_only", "has_entry": 1, "has_exit": 0, "duration_sec": 30,
         "entry_ms": 1780311600000, "exit_ms": null, "started_ms": 1780311600000, "ended_ms": 1780311630000,
         "updated_ms": 1780311630000, "steps_count": 2, "seen_count": 2, "age": null, "age_bucket": "unknown",
         "gender": "m", "demographic_quality": "частично"},
        {"visit_id": "2026-06-02:s3", "person_guid": "s3", "visitor_id": "s3", "local_day": "2026-06-02",
         "site": "Магазин 1", "route_signature": "entry:Касса > zone:Зал", "first_zone_title": "Касса",
         "last_zone_title": "Зал", "route_quality": "entry_only", "has_entry": 1, "has_exit": 0, "duration_sec": 120,
         "entry_ms": 1780390800000, "exit_ms": null, "started_ms": 1780390800000, "ended_ms": 1780390800000,
         "updated_ms": 1780390800000, "steps_count": 2, "seen_count": 2, "age": 70, "age_bucket": "65+",
         "gender": "unknown", "demographic_quality": "частично"},
        {"visit_id": "2026-06-02:event_10", "person_guid": "event_10", "visitor_id": "event_10",
         "local_day": "2026-06-02", "site": "Магазин 1", "route_signature": "entry:Входная группа",
         "first_zone_title": "Входная группа", "last_zone_title": "Входная группа", "route_quality": "entry_only",
         "has_entry": 1, "has_exit": 0, "duration_sec": 900, "entry_ms": 1780401600000, "exit_ms": null,
         "started_ms": 1780401600000, "ended_ms": 1780401600000, "updated_ms": 1780401600000, "steps_count": 1,
         "seen_count": 1, "age": 20, "age_bucket": "18-24", "gender": "f", "demographic_quality": "пол/возраст есть"}],
      "total": 4},
    "aggregates": {"source": "full_solo_visits", "visits_count": 4,
      "age_gender": {"age_buckets": )") +
                         kAgeLabels + R"(, "genders": {"f": )" + counts(9, {{2, 1}, {3, 1}}) + R"(, "m": )" +
                         counts(9, {{8, 1}}) + R"(, "unknown": )" + counts(9, {{7, 1}}) + R"(}},
      "duration_buckets": {"items": [{"bucket": "0-5 мин", "visits_count": 3}, {"bucket": "5-15 мин", "visits_count": 0},
        {"bucket": "15-30 мин", "visits_count": 1}, {"bucket": "30-60 мин", "visits_count": 0},
        {"bucket": "1-2 ч", "visits_count": 0}, {"bucket": "2-4 ч", "visits_count": 0},
        {"bucket": "4+ ч", "visits_count": 0}, {"bucket": "Нет длительности", "visits_count": 0}]},
      "duration_gender_buckets": {"buckets": )" +
                         kDurationLabels + R"(, "genders": {"f": )" + counts(8, {{0, 1}, {2, 1}}) + R"(, "m": )" +
                         counts(8, {{0, 1}}) + R"(, "unknown": )" + counts(8, {{0, 1}}) + R"(}},
      "hourly": {"hours": )" +
                         kHours + R"(, "visits": )" + counts(24, {{9, 1}, {10, 1}, {11, 1}, {12, 1}}) + R"(},
      "hourly_gender": {"hours": )" +
                         kHours + R"(, "genders": {"f": )" + counts(24, {{10, 1}, {12, 1}}) + R"(, "m": )" +
                         counts(24, {{11, 1}}) + R"(, "unknown": )" + counts(24, {{9, 1}}) + R"(}},
      "age_hour": {"hours": )" +
                         kHours + R"(, "age_buckets": )" + kAgeLabels + R"(, "values": )" +
                         age_hour_values({{{9, 7}, 1}, {{10, 3}, 1}, {{11, 8}, 1}, {{12, 2}, 1}}) + R"(},
      "segments": {"items": [
        {"age_bucket": "25-34", "gender": "f", "route_type": "Через внутреннюю зону", "visits_count": 1},
        {"age_bucket": "unknown", "gender": "m", "route_type": "Через внутреннюю зону", "visits_count": 1},
        {"age_bucket": "65+", "gender": "unknown", "route_type": "Через внутреннюю зону", "visits_count": 1},
        {"age_bucket": "18-24", "gender": "f", "route_type": "Только вход", "visits_count": 1}]}},
    "perf": {"source": "локальная база", "rows": 11, "solo_visits": 4}})";
  // json_norm brings the literal to the form json_of writes, so its line breaks and indents do not
  // matter, while a changed value does. The 11 rows in perf include both events of g.
  EXPECT_EQ(json_of(solo_export(s.store.view(), {})), json_norm(expected));
}

// An event extends the step before it when zone and role are both the same; otherwise it opens a
// new step. That is why "Атриум" twice is one step in WholeAnswer, where both events are typed
// zone, and two steps in the first case here, where the first event becomes the entry.
TEST(SoloExport, StepsAndDurationsOfOneVisit) {
  struct Case {
    std::vector<Ev> events;  // of visitor "v" on 1 June
    const char* signature;
    // The duration is the largest stored one, if there is any: 100 and 500 over half an hour give
    // 500, not 600 or 1800. Without stored durations it is the time from first to last event. When
    // that is zero, two steps count as 120 s and a single event as 0.
    int64_t steps, duration;
  } cases[] = {
      // no event type: the first event is the entry, a later one in the same zone a new step
      {{{.dt = "2026-06-01 10:00:00", .zone = "Атриум"}, {.dt = "2026-06-01 10:05:00", .zone = "Атриум"}},
       "entry:Атриум > zone:Атриум",
       2,
       300},
      // only the step before is extended: a zone left and entered again is a new step
      {{{.dt = "2026-06-01 10:00:00", .zone = "A", .event_type = "zone"},
        {.dt = "2026-06-01 10:01:00", .zone = "B", .event_type = "zone"},
        {.dt = "2026-06-01 10:02:00", .zone = "A", .event_type = "zone"}},
       "zone:A > zone:B > zone:A",
       3,
       120},
      {{{.dt = "2026-06-01 10:00:00", .zone = "Выход", .event_type = "exit"},
        {.dt = "2026-06-01 10:00:00", .zone = "Вход", .event_type = "entry"}},
       "exit:Выход > entry:Вход",
       2,
       120},
      // the largest stored duration wins over the times
      {{{.dt = "2026-06-01 10:00:00", .zone = "Вход", .duration = 100},
        {.dt = "2026-06-01 10:30:00", .zone = "Выход", .duration = 500}},
       "entry:Вход > exit:Выход",
       2,
       500},
      // one event, no duration
      {{{.dt = "2026-06-01 10:00:00", .zone = "Атриум"}}, "entry:Атриум", 1, 0},
  };
  for (const auto& c : cases) {
    // Copied because the cases are reached through a const reference and the visitor still has to
    // be filled in.
    std::vector<Ev> rows = c.events;
    for (auto& e : rows) e.visitor = "v";
    // A new store for each case: rows left over from the case before would fall into the same
    // visit, as all share visitor "v" and the day.
    UtcStore s;
    s.store.add(rows);
    // at(0) throws if no visit was made instead of reading past the end. The visit is taken by
    // value because the answer it belongs to is a temporary that ends with this statement.
    json::object visit = solo_export(s.store.view(), {})["visitors"].as_object()["items"].as_array().at(0).as_object();
    EXPECT_EQ(visit["route_signature"].as_string(), c.signature);
    EXPECT_EQ(visit["steps_count"].as_int64(), c.steps) << c.signature;
    EXPECT_EQ(visit["duration_sec"].as_int64(), c.duration) << c.signature;
  }
}

TEST(SoloExport, WhoHasVisits) {
  UtcStore s({
      // two events without visitor id at the same time and place: two visits
      {.dt = "2026-06-01 10:00:00", .zone = "Вход"},
      {.dt = "2026-06-01 10:00:00", .zone = "Вход"},
      // a visitor id spelled like an event key: every event a visit of its own, named by its row
      {.dt = "2026-06-01 11:00:00", .visitor = "event_1", .zone = "Вход"},
      {.dt = "2026-06-01 11:05:00", .visitor = "event_1", .zone = "Выход"},
      // one visitor on two days: two visits, one person
      {.dt = "2026-06-01 12:00:00", .visitor = "r", .zone = "Вход"},
      {.dt = "2026-06-03 12:00:00", .visitor = "r", .zone = "Вход"},
      // grouped on 2 June only: no visit on any day
      {.dt = "2026-06-01 14:00:00", .visitor = "g", .zone = "Вход"},
      {.dt = "2026-06-02 14:00:00", .visitor = "g", .zone = "Вход", .group = "G"},
  });
  // Eight events give six visits: both events of g drop out, the one without a group too, since a
  // group on one day excludes the visitor on all days.
  json::object out = solo_export(s.store.view(), {});
  std::vector<std::string> ids;
  for (const auto& v : out["visitors"].as_object()["items"].as_array())
    ids.emplace_back(v.as_object().at("visit_id").as_string());
  // An id is the local day and the person key, and the list runs by day and time. Rows 3 and 4 are
  // named event_3 and event_4; under their own visitor id "event_1" they would share an id with
  // the visit of row 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"2026-06-01:event_1", "2026-06-01:event_2", "2026-06-01:event_3",
                                           "2026-06-01:event_4", "2026-06-01:r", "2026-06-03:r"}));
  json::object summary = out["summary"].as_object();
  // person keys: event_1 (row 1 and the visitor id of rows 3 and 4), event_2, r, g
  EXPECT_EQ(summary["visitors_total"].as_int64(), 4);
  EXPECT_EQ(summary["solo_visitors"].as_int64(), 5);  // event_1 .. event_4, r
  EXPECT_EQ(summary["solo_visits"].as_int64(), 6);
  // 5 / 4 = 125 %: solo visitors are counted by the names of their visits and the total by person
  // keys, so the share can pass 100 and is not capped.
  EXPECT_EQ(json_of(summary["solo_percent_of_entry_visitors"]), "125.0");
}

TEST(SoloExport, VisitorLimit) {
  UtcStore s({
      {.dt = "2026-06-01 10:00:00", .visitor = "a"},
      {.dt = "2026-06-01 11:00:00", .visitor = "b"},
      {.dt = "2026-06-01 12:00:00", .visitor = "c"},
  });
  // Zero and negative limits are raised to 1, and spaces around the number or a plus sign are
  // accepted. Text that is not a whole number, and a number too large for an integer, leave all
  // three visits in.
  struct Case {
    const char* limit;
    size_t sent;
  } cases[] = {{"0", 1},  {"-5", 1},  {"2", 2},   {" 2 ", 2},
               {"+2", 2}, {"abc", 3}, {"2.5", 3}, {"99999999999999999999", 3}};
  for (const auto& c : cases) {
    json::object visitors = solo_export(s.store.view(), params({{"visitor_limit", c.limit}}))["visitors"].as_object();
    EXPECT_EQ(visitors["items"].as_array().size(), c.sent) << c.limit;
    // The total counts the visits found, whatever the limit lets through.
    EXPECT_EQ(visitors["total"].as_int64(), 3) << c.limit;
  }
  json::array sent =
      solo_export(s.store.view(), params({{"visitor_limit", "2"}}))["visitors"].as_object()["items"].as_array();
  EXPECT_EQ(sent[1].as_object()["visitor_id"].as_string(), "b");  // the first records in day and time order
}

TEST(SoloExport, EmptySelection) {
  // The store does hold an event; it is the site filter that leaves no row.
  UtcStore s({{.dt = "2026-06-01 10:00:00", .visitor = "a"}});
  // A selection without rows has a shorter answer of its own: no dates or percentiles, no total
  // for routes and transitions, aggregates as an empty object, and an integer 0 for the percentage
  // where EveryoneGrouped gets 0.0. Code that reads the answer cannot count on the full set of
  // keys.
  EXPECT_EQ(json_of(solo_export(s.store.view(), params({{"site", "Склад"}}))), json_norm(R"({"ok": true,
    "summary": {"solo_visitors": 0, "solo_visits": 0, "visitors_total": 0, "entry_visitors_total": 0,
                "solo_percent_of_entry_visitors": 0},
    "demographics": {"gender": [], "age_bucket": []},
    "routes": {"items": []}, "transitions": {"items": []}, "zone_dwell": {"items": []},
    "visitors": {"items": [], "total": 0}, "aggregates": {},
    "perf": {"source": "локальная база", "rows": 0}})"));
}

TEST(SoloExport, EveryoneGrouped) {
  UtcStore s({
      {.dt = "2026-06-01 10:00:00", .visitor = "a", .zone = "Вход", .group = "G"},
      {.dt = "2026-06-01 10:00:00", .visitor = "b", .zone = "Вход", .group = "G"},
  });
  // Rows are selected here but none makes a visit, so the full set of keys is built over zero
  // visits: counts are 0, percentiles and the average are null, and the dates are empty although
  // both events are on 1 June.
  json::object out = solo_export(s.store.view(), {});
  EXPECT_EQ(json_of(out["summary"]), json_norm(R"({"date_from": "", "date_to": "", "visitors_total": 2,
    "entry_visitors_total": 2, "solo_visitors": 0, "solo_visits": 0, "solo_percent_of_entry_visitors": 0.0,
    "visits_with_exit": 0, "visits_full_entry_exit": 0, "age_known_visitors": 0, "p50_duration_sec": null,
    "p75_duration_sec": null, "p90_duration_sec": null, "avg_steps_per_visit": null})"));
  // Compared without json_norm, so the literal has to match json_of to the space.
  EXPECT_EQ(json_of(out["routes"]), R"({"items": [], "total": 0})");
  EXPECT_EQ(json_of(out["visitors"]), R"({"items": [], "total": 0})");
  json::object agg = out["aggregates"].as_object();
  EXPECT_EQ(json_of(agg["hourly"].as_object()["visits"]), counts(24, {}));
  // 24 hours times 9 age buckets: cells without visits are sent too, so the size does not depend
  // on the data.
  EXPECT_EQ(agg["age_hour"].as_object()["values"].as_array().size(), 216u);
  EXPECT_EQ(json_of(agg["segments"]), R"({"items": []})");
  // rows counts the selected events, the grouped ones included.
  EXPECT_EQ(json_of(out["perf"]), R"({"source": "локальная база", "rows": 2, "solo_visits": 0})");
}

// Counted on both cores (each half of the events, then merged), every selection answers as
// counted on one: the scenarios over many days, one site, a search, and one day of a few visits.
TEST(SoloExport, BothCoresAnswerAsOne) {
  for (const std::string key : {"mall", "network"}) {
    // open() is given no key, so the scenario can reach it only through this object, which has to
    // be made first. Declared before the view, it also outlives it.
    const ActiveScenarioCopy copy(key);
    const StoreView view = StoreView::open();
    // back() needs a scenario with at least one site. The code is copied into a string, so it does
    // not depend on how long the returned list lives.
    const std::string site = view.site_items().back().site_code;
    for (const QueryParams& q : {QueryParams{}, params({{"site", site}}), params({{"visitor_search", "вход"}})}) {
      // The last argument is the size from which counting is split: no selection reaches SIZE_MAX,
      // so this is the answer of one core, while 0 below splits every selection.
      const std::string one = solo_export_text_split_from(view, q, SIZE_MAX);
      // Whole texts are compared, so the merge has to reproduce the order of keys and items and
      // the last digit of each fraction, not just the totals.
      EXPECT_EQ(solo_export_text_split_from(view, q, 0), one) << key;
    }
  }
  // Visitor b is at rows 2 and 5, so a cut in the middle of the five rows parts its visit, and the
  // merge has to put the steps back in order. For a, gender and age stand on row 1 and the
  // duration on row 3, so these too may have to be joined from different halves.
  UtcStore s({{.dt = "2026-06-01 10:00:00", .visitor = "a", .zone = "Вход", .gender = "female", .age = 30},
              {.dt = "2026-06-01 10:05:00", .visitor = "b", .zone = "Атриум", .gender = "male"},
              {.dt = "2026-06-01 10:06:00", .visitor = "a", .zone = "Атриум", .duration = 300},
              {.dt = "2026-06-01 10:09:00", .visitor = "c", .zone = "Выход", .age = 70},
              {.dt = "2026-06-01 10:20:00", .visitor = "b", .zone = "Выход"}});
  EXPECT_EQ(solo_export_text_split_from(s.store.view(), {}, 0),
            solo_export_text_split_from(s.store.view(), {}, SIZE_MAX));
}
