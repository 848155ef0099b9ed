// Retention report: a whole answer worked out by hand, the empty answer, and small stores for
// history visitors, bucket and polar orders, the graph's links, cohorts and group types.
#include <gtest/gtest.h>

#include <set>

#include "reports/engine/row_selection.h"
#include "reports/retention.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// Returns a reference into the given object, so the parsed answer must outlive it. Because the
// parameter is const, lookup goes through at(), which fails on a missing key, whereas operator[]
// on a mutable object would quietly insert a null.
const json::object& field(const json::object& o, const char* key) { return o.at(key).as_object(); }
const json::array& list(const json::object& o, const char* key) { return o.at(key).as_array(); }

}  // namespace

// Both edges of each closed bucket are tried, since an off-by-one there would move visitors
// between rows: 7 stays in "2-7" while 8 opens "8-30". Zero days shares the "1 день" bucket, and
// the last bucket has no upper limit.
TEST(Retention, IntervalBuckets) {
  struct Case {
    int64_t days;
    const char* bucket;
  } cases[] = {{0, "1 день"}, {1, "1 день"}, {2, "2-7"},     {7, "2-7"},      {8, "8-30"},   {30, "8-30"},
               {31, "31-90"}, {90, "31-90"}, {91, "91-180"}, {180, "91-180"}, {181, "180+"}, {5000, "180+"}};
  for (const auto& c : cases) EXPECT_EQ(interval_bucket(c.days), c.bucket) << c.days;
}

TEST(Retention, PersonSegment) {
  // The first row shows that gender is trimmed and lowercased before it is matched, so " Female "
  // gives key "f". The second has an unknown gender and no age: both fall back to placeholder
  // values instead of dropping the person.
  Selection rows = rows_of(
      {{.dt = "2026-06-01 10:00:00", .gender = " Female ", .age = 30}, {.dt = "2026-06-01 10:00:00", .gender = "x"}});
  PersonSegment s = person_segment(rows.rows[0]);
  EXPECT_EQ(s.gender_key, "f");
  EXPECT_EQ(s.age_bin, "25-34");
  EXPECT_EQ(s.text, "Женщины · 25-34");

  s = person_segment(rows.rows[1]);
  EXPECT_EQ(s.gender_key, "u");
  EXPECT_EQ(s.age_bin, "—");
  EXPECT_EQ(s.text, "Не определено · —");
}

// v1 is seen on 1, 3 and 10 June (a repeat and regular visitor); v2 was first seen on 1 March at
// another site and comes back on 5 June (a history visitor, reactivated); v3 is new on 3 June,
// in a pair with v1 for group g1. One event has no visitor id.
TEST(Retention, WholeAnswer) {
  // The March row lies outside the selected site and period, so 8 of the 9 rows are counted, yet
  // it still fixes v2's first day. The group id " g1 " has to be trimmed to join v3 with v1. The
  // row on 2 June has no visitor, so it counts as a row but never as a person.
  ReportStore store({
      {.dt = "2026-03-01 12:00:00",
       .visitor = "v2",
       .site = "Магазин 2",
       .zone = "Касса",
       .gender = "female",
       .age = 31},
      {.dt = "2026-06-01 10:00:00", .visitor = "v1", .zone = "Атриум", .gender = "female", .age = 30},
      {.dt = "2026-06-01 10:01:15", .visitor = "v1", .zone = "Кафе", .gender = "female", .age = 30},
      {.dt = "2026-06-02 09:00:00", .zone = "Атриум"},
      {.dt = "2026-06-03 11:00:00", .visitor = "v1", .zone = "Кафе", .gender = "female", .age = 30, .group = "g1"},
      {.dt = "2026-06-03 11:05:00", .visitor = "v3", .zone = "Атриум", .gender = "female", .age = 22, .group = " g1 "},
      {.dt = "2026-06-03 11:30:00", .visitor = "v3", .zone = "Кафе", .gender = "female", .age = 22},
      {.dt = "2026-06-05 15:00:00", .visitor = "v2", .zone = "Кафе", .gender = "female", .age = 31},
      {.dt = "2026-06-10 12:00:00", .visitor = "v1", .zone = "Атриум", .gender = "female", .age = 30},
  });
  // The site is written with an underscore here and must still select the June rows.
  json::object r =
      retention(store.view(), params({{"site", "Магазин_1"}, {"date_from", "2026-06-01"}, {"date_to", "2026-06-10"}}));

  // Builds one expected day. The count u fills both "unique" and "visitors", which must agree, and
  // the percentage comes in as text so that it stands in the JSON exactly as typed, such as 50.0.
  auto day = [](const char* d, int u, int n, int ret, int rep, const char* pct) {
    return std::string(R"({"date": ")") + d + R"(", "local_date": ")" + d + R"(", "label": ")" + d +
           R"(", "unique": )" + std::to_string(u) + R"(, "visitors": )" + std::to_string(u) + R"(, "new": )" +
           std::to_string(n) + R"(, "returning": )" + std::to_string(ret) + R"(, "repeat_within_period": )" +
           std::to_string(rep) + R"(, "returning_pct": )" + pct + "}";
  };
  // "returning" is a property of the visitor over the whole period, while "repeat_within_period"
  // looks back from the day itself. So v1 is already returning on 1 June, where its repeat count
  // is 0, and turns into a repeat on 3 June. That day has v1 and v3: two unique, one new, one
  // returning, 50.0 percent. Days without identified visitors still get a row, with 0.0 instead of
  // a division by zero.
  const std::string daily = "[" + day("2026-06-01", 1, 0, 1, 0, "100.0") + "," + day("2026-06-02", 0, 0, 0, 0, "0.0") +
                            "," + day("2026-06-03", 2, 1, 1, 1, "50.0") + "," + day("2026-06-04", 0, 0, 0, 0, "0.0") +
                            "," + day("2026-06-05", 1, 0, 1, 1, "100.0") + "," + day("2026-06-06", 0, 0, 0, 0, "0.0") +
                            "," + day("2026-06-07", 0, 0, 0, 0, "0.0") + "," + day("2026-06-08", 0, 0, 0, 0, "0.0") +
                            "," + day("2026-06-09", 0, 0, 0, 0, "0.0") + "," + day("2026-06-10", 1, 0, 1, 1, "100.0") +
                            "]";
  // Intervals join successive days of one visitor. v1 gives 2 days (1 to 3 June) and 7 days (3 to
  // 10 June), both in "2-7"; v2 gives 96 days from 1 March to 5 June, although its earlier day
  // lies before the period. Buckets without intervals are left out.
  const std::string buckets =
      R"([{"bucket": "2-7", "label": "2-7", "value": 2}, {"bucket": "91-180", "label": "91-180", "value": 1}])";
  // Only returning visitors enter this table: v1 and v2 share one segment, so it holds 2 of 2, or
  // 100.0 percent. v3 is new and adds no "18-24" row.
  const std::string gender_age = R"([{"gender": "Женщины", "gender_key": "f", "age_bin": "25-34",
      "segment": "Женщины · 25-34", "label": "Женщины · 25-34", "visitors": 2, "value": 2, "share_pct": 100.0}])";
  // Weekday 0 is Monday, which 1 June 2026 is. Returning visitors count once per visit day, at the
  // hour of their first event: v1's events at 10:00:00 and 10:01:15 make a single 1, and v3's
  // visit at 11 on Wednesday is not included.
  const std::string heatmap = R"([{"weekday": 0, "hour": 10, "value": 1}, {"weekday": 2, "hour": 11, "value": 1},
      {"weekday": 2, "hour": 12, "value": 1}, {"weekday": 4, "hour": 15, "value": 1}])";
  // v2's cohort is the week of 1 March (Monday 23 February); its only day in the period lies in
  // week 14, beyond the eight weeks shown.
  std::string cohorts = "[";
  // Week 0 always holds the full cohort size and is flagged synthetic, even though v2 has no event
  // in the period that week. The weeks in between must appear with 0 so that the row has no gaps.
  for (int w = 0; w <= 8; ++w)
    cohorts += R"({"cohort_week": "2026-02-23", "week_index": )" + std::to_string(w) + R"(, "value": )" +
               (w == 0 ? "1" : "0") + R"(, "cohort_size": 1, "retention_pct": )" + (w == 0 ? "100.0" : "0.0") +
               R"(, "synthetic_week0": )" + (w == 0 ? "true" : "false") + "},";
  // v1 and v3 both start in the week of 1 June, and only v1 comes back in the next one, so week 1
  // is 1 of 2, or 50.0 percent. The list stops at the last week with a visit, which is why this
  // cohort has two rows and not nine.
  cohorts +=
      R"({"cohort_week": "2026-06-01", "week_index": 0, "value": 2, "cohort_size": 2, "retention_pct": 100.0, "synthetic_week0": true},
      {"cohort_week": "2026-06-01", "week_index": 1, "value": 1, "cohort_size": 2, "retention_pct": 50.0, "synthetic_week0": false}])";
  // Group size counts all members, the value only the returning ones: g1 is a pair of v1 and v3,
  // of whom v1 alone returns.
  const std::string types =
      R"([{"group_type": "Пары", "label": "Пары", "returning_members": 1, "value": 1, "count": 1}])";
  // Visitors are counted once per zone. "Кафе" saw v1, v2 and v3, two of them returning, hence 2/3
  // unrounded; "Атриум" saw v1 and v3, hence 1 of 2. v2's March visit to "Касса" lies outside the
  // selection and adds no zone.
  const std::string zones = R"([
      {"zone_title": "Кафе", "zone": "Кафе", "visitors": 3, "unique": 3, "returning": 2, "returning_visitors": 2, "returning_pct": 66.66666666666667, "value": 2},
      {"zone_title": "Атриум", "zone": "Атриум", "visitors": 2, "unique": 2, "returning": 1, "returning_visitors": 1, "returning_pct": 50.0, "value": 1}])";
  // Ids are the category and the name joined by a colon, which keeps a zone and a group of the
  // same name apart. Node values repeat those of the tables above, and the order is root,
  // intervals, segments, groups, zones.
  const std::string nodes = R"([
      {"id": "root", "name": "Вернувшиеся", "category": "root", "value": 2},
      {"id": "interval:2-7", "name": "2-7", "category": "interval", "value": 2},
      {"id": "interval:91-180", "name": "91-180", "category": "interval", "value": 1},
      {"id": "segment:Женщины · 25-34", "name": "Женщины · 25-34", "category": "segment", "value": 2},
      {"id": "group:Пары", "name": "Пары", "category": "group", "value": 1},
      {"id": "zone:Кафе", "name": "Кафе", "category": "zone", "value": 2},
      {"id": "zone:Атриум", "name": "Атриум", "category": "zone", "value": 1}])";
  // Intervals, groups and zones hang from the root, but a segment hangs from the interval bucket
  // of its first polar row and takes that row's value. Here that is "2-7" with 2.
  const std::string links = R"([
      {"source": "root", "target": "interval:2-7", "value": 2},
      {"source": "root", "target": "interval:91-180", "value": 1},
      {"source": "interval:2-7", "target": "segment:Женщины · 25-34", "value": 2},
      {"source": "root", "target": "group:Пары", "value": 1},
      {"source": "root", "target": "zone:Кафе", "value": 2},
      {"source": "root", "target": "zone:Атриум", "value": 1}])";

  // All 24 hours are listed, empty ones included. A person's day counts once, at the hour of its
  // first event, so v3's events at 11:05 and 11:30 give a single new visit at 11.
  std::string hours = "[";
  for (int h = 0; h < 24; ++h)
    hours += std::string(h ? ", " : "") + R"({"hour": )" + std::to_string(h) + R"(, "new": )" + (h == 11 ? "1" : "0") +
             R"(, "returning": )" + (h == 10 || h == 11 || h == 12 || h == 15 ? "1" : "0") + "}";
  hours += "]";

  // The mean interval is (2 + 7 + 96) / 3 = 35 and the median 7. Segment figures average each
  // visitor's own mean instead: v1 has 4.5 and v2 has 96, giving 50.25. The returning spans are 0,
  // 0, 0 and 75 seconds; p90 sits at position 0.9 × 3 = 2.7, so it interpolates to 0.7 × 75 =
  // 52.5, with the trailing digits of floating point. Lift is the segment's returning share minus
  // the overall 66.67 percent, hence 33.33 and -66.67.
  EXPECT_EQ(json_of(r), json_norm(R"({"ok": true, "date_from": "2026-06-01", "date_to": "2026-06-10",
    "summary": {"unique_visitors": 3, "visitors_total": 3, "returning_visitors": 2, "returning_pct": 66.66666666666667,
      "new_visitors": 1, "first_time_visitors": 1, "repeat_within_period": 1, "returning_from_history": 1,
      "avg_return_interval_days": 35.0, "median_return_interval_days": 7.0, "reactivated_60_days": 1,
      "reactivated_visitors": 1, "regular_visitors": 1, "intervals_count": 3},
    "daily": )" + daily + R"(,
    "interval_buckets": )" + buckets +
                                  R"(,
    "polar_segments": [
      {"bucket": "2-7", "segment": "Женщины · 25-34", "gender": "f", "age_bin": "25-34", "value": 2, "share_pct": 66.66666666666667},
      {"bucket": "91-180", "segment": "Женщины · 25-34", "gender": "f", "age_bin": "25-34", "value": 1, "share_pct": 33.333333333333336}],
    "gender_age": )" + gender_age +
                                  R"(,
    "hour_week_heatmap": )" + heatmap +
                                  R"(,
    "cohorts": )" + cohorts + R"(,
    "group_returning": )" + types +
                                  R"(,
    "zone_returning": )" + zones + R"(,
    "segments": [{"segment": "Женщины · 25-34", "label": "Женщины · 25-34", "gender": "Женщины", "age_bin": "25-34",
      "visitors": 2, "value": 2, "share_pct": 100.0, "avg_return_interval_days": 50.25, "median_return_interval_days": 50.25,
      "top_zones": [{"zone_title": "Кафе", "value": 3, "returning": 3}, {"zone_title": "Атриум", "value": 2, "returning": 2}]}],
    "reconciliation": {"range_unique_visitors": 3, "main_like_unique_person_days": 5, "main_like_returning_person_days": 4},
    "debug": {"group_status": "данные готовы", "zone_status": "данные готовы",
      "returning_formula": "visitor_id с повторным днём в периоде или первым появлением до выбранной даты"},
    "series": {"daily": )" + daily +
                                  R"(, "interval_buckets": )" + buckets + R"(,
      "polar_segments": {"buckets": ["2-7", "91-180"], "segments": []},
      "graph": {"nodes": )" + nodes +
                                  R"(, "links": )" + links + R"(},
      "graph_nodes": )" + nodes + R"(, "graph_links": )" +
                                  links + R"(,
      "gender_age": )" + gender_age +
                                  R"(, "hour_week_heatmap": )" + heatmap + R"(, "cohort_heatmap": )" + cohorts + R"(,
      "behavior": {}},
    "behavior": {
      "summary": {
        "new": {"people": 1, "visit_days": 1, "count": 1, "events": 2, "avg_events": 2.0,
                "avg_span_sec": 1500.0, "p50_span_sec": 1500.0, "p90_span_sec": 1500.0},
        "returning": {"people": 2, "visit_days": 4, "count": 4, "events": 5, "avg_events": 1.25,
                      "avg_span_sec": 18.75, "p50_span_sec": 0.0, "p90_span_sec": 52.500000000000014},
        "counting_basis": "входные дни визита"},
      "hours": )" + hours + R"(,
      "segments": [
        {"segment": "Женщины · 25-34", "new": 0, "returning": 2, "returning_share_pct": 100.0, "lift_vs_total_pp": 33.33333333333333},
        {"segment": "Женщины · 18-24", "new": 1, "returning": 0, "returning_share_pct": 0.0, "lift_vs_total_pp": -66.66666666666667}]},
    "groups": {"summary": {"groups_with_returning": 1, "returning_members": 1, "regular_groups": 0}, "types": )" +
                                  types + R"(},
    "zones": {"items": )" + zones +
                                  R"(},
    "perf": {"source": "локальная база", "rows": 8, "total_ms": 1.0}})"));
}

TEST(Retention, EmptyAnswer) {
  // One event is enough for both ways to select nothing: a site it does not belong to, and a date
  // range that starts the day after it.
  ReportStore store({{.dt = "2026-06-01 10:00:00", .visitor = "v1"}});
  // This shape differs from a full answer and clients depend on it: "segments" is an object with
  // "items" instead of an array, "debug" carries a mode, and there are no period dates. Both
  // selections must give exactly the same text.
  const std::string empty = json_norm(R"({"ok": true,
    "summary": {"unique_visitors": 0, "visitors_total": 0, "returning_visitors": 0, "returning_pct": 0, "new_visitors": 0,
      "first_time_visitors": 0, "repeat_within_period": 0, "returning_from_history": 0,
      "avg_return_interval_days": null, "median_return_interval_days": null, "reactivated_60_days": 0,
      "regular_visitors": 0, "reactivated_visitors": 0, "intervals_count": 0},
    "daily": [], "interval_buckets": [], "polar_segments": [], "gender_age": [], "hour_week_heatmap": [], "cohorts": [],
    "group_returning": [], "zone_returning": [], "segments": {"items": []},
    "series": {"daily": [], "interval_buckets": [], "gender_age": [], "hour_week_heatmap": [], "cohort_heatmap": [],
      "graph_nodes": [], "graph_links": []},
    "behavior": {"summary": {"new": {}, "returning": {}}, "hours": [], "segments": []},
    "groups": {"summary": {"groups_with_returning": 0, "returning_members": 0, "regular_groups": 0}, "types": []},
    "zones": {"items": []}, "debug": {"mode": "empty"},
    "perf": {"source": "локальная база", "rows": 0, "total_ms": 0}})");
  EXPECT_EQ(json_of(retention(store.view(), params({{"site", "Склад"}}))), empty);
  EXPECT_EQ(json_of(retention(store.view(), params({{"date_from", "2026-06-02"}, {"date_to", "2026-06-09"}}))), empty);
}

TEST(Retention, EventsWithoutVisitorIds) {
  // Rows are selected here, so the full shape is expected and not the empty one. A visitor id of
  // blanks counts as no id, which leaves no person at all.
  ReportStore store({
      {.dt = "2026-06-01 10:00:00", .zone = "Атриум", .group = "g1"},
      {.dt = "2026-06-03 10:00:00", .visitor = "  ", .zone = "Атриум"},
  });
  json::object r = retention(store.view(), {});
  EXPECT_EQ(json_of(r["summary"]), json_norm(R"({"unique_visitors": 0, "visitors_total": 0, "returning_visitors": 0,
    "returning_pct": 0.0, "new_visitors": 0, "first_time_visitors": 0, "repeat_within_period": 0, "returning_from_history": 0,
    "avg_return_interval_days": null, "median_return_interval_days": null, "reactivated_60_days": 0,
    "reactivated_visitors": 0, "regular_visitors": 0, "intervals_count": 0})"));
  const json::array& daily = list(r, "daily");
  // With no parameters the period spans the data, 1 to 3 June. The days come from the rows and not
  // from visitors, so all three are listed, including 2 June, which has no event.
  ASSERT_EQ(daily.size(), 3u);
  EXPECT_EQ(json_of(daily[1]), json_norm(R"({"date": "2026-06-02", "local_date": "2026-06-02", "label": "2026-06-02",
    "unique": 0, "visitors": 0, "new": 0, "returning": 0, "repeat_within_period": 0, "returning_pct": 0.0})"));
  for (const char* key : {"interval_buckets", "polar_segments", "gender_age", "hour_week_heatmap", "cohorts",
                          "group_returning", "zone_returning", "segments"})
    EXPECT_TRUE(list(r, key).empty()) << key;
  // The first event does carry a group and a zone, but without a visitor id neither can be
  // attributed to anyone, so both statuses report that nothing is there.
  EXPECT_EQ(json_of(r["debug"]), json_norm(R"({"group_status": "no_group_ids", "zone_status": "no_zone_fields",
    "returning_formula": "visitor_id с повторным днём в периоде или первым появлением до выбранной даты"})"));
  // Averages and percentiles over no visits are null, as there is no value to report, while counts
  // stay 0. Percentages elsewhere in this answer are 0.0 instead.
  EXPECT_EQ(json_of(field(field(r, "behavior"), "summary").at("new")),
            json_norm(R"({"people": 0, "visit_days": 0, "count": 0, "events": 0, "avg_events": null,
                          "avg_span_sec": null, "p50_span_sec": null, "p90_span_sec": null})"));
  // The root node stays even with nothing to link to it.
  EXPECT_EQ(json_of(field(r, "series").at("graph_nodes")),
            json_norm(R"([{"id": "root", "name": "Вернувшиеся", "category": "root", "value": 0}])"));
  EXPECT_EQ(json_of(r["perf"]), json_norm(R"({"source": "локальная база", "rows": 2, "total_ms": 1.0})"));
}

// The period starts on the first day with data in the range; a visitor seen at another site
// the day before is a history visitor here, and counts as repeat on its first day.
TEST(Retention, HistoryFromAnotherSiteBeforeThePeriod) {
  // The row on 2 June belongs to the other site, so it cannot open the period: the requested start
  // of 1 June moves to 3 June, the first day this site has data. It still supplies v1's earlier
  // day, one day before, and so the single interval of 1.0.
  ReportStore store({
      {.dt = "2026-06-02 10:00:00", .visitor = "v1", .site = "Магазин 2"},
      {.dt = "2026-06-03 10:00:00", .visitor = "v1", .site = "Магазин 1"},
      {.dt = "2026-06-03 11:00:00", .visitor = "v2", .site = "Магазин 1"},
  });
  json::object r =
      retention(store.view(), params({{"site", "Магазин 1"}, {"date_from", "2026-06-01"}, {"date_to", "2026-06-03"}}));
  EXPECT_EQ(r["date_from"].as_string(), "2026-06-03");
  json::object s = field(r, "summary");
  EXPECT_EQ(s["returning_from_history"].as_int64(), 1);
  // The summary needs two days inside the period, so v1 counts here as 0. The daily row below asks
  // only whether the visitor was seen before that day, history included, and therefore gives 1 for
  // the same visitor.
  EXPECT_EQ(s["repeat_within_period"].as_int64(), 0);
  EXPECT_EQ(s["returning_visitors"].as_int64(), 1);
  EXPECT_EQ(s["avg_return_interval_days"].as_double(), 1.0);
  EXPECT_EQ(json_of(list(r, "interval_buckets")),
            json_norm(R"([{"bucket": "1 день", "label": "1 день", "value": 1}])"));
  const json::array& daily = list(r, "daily");
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(daily[0].as_object().at("returning").as_int64(), 1);
  EXPECT_EQ(daily[0].as_object().at("new").as_int64(), 1);
  EXPECT_EQ(daily[0].as_object().at("repeat_within_period").as_int64(), 1);
}

// One visitor per interval bucket (three in "2-7"): all six buckets occur; polar rows of equal
// count order by bucket text, then segment text; only five interval nodes exist, yet the
// segment whose first polar row is in "180+" links from that bucket's id.
TEST(Retention, SixBucketsPolarOrderAndGraphLinks) {
  // Fixed ages put every man in "25-34" and every woman in "45-54", so a segment follows from the
  // helper used.
  auto man = [](const char* dt, const char* v) { return Ev{.dt = dt, .visitor = v, .gender = "male", .age = 30}; };
  auto woman = [](const char* dt, const char* v) { return Ev{.dt = dt, .visitor = v, .gender = "female", .age = 50}; };
  // Each visitor has exactly two days and so exactly one interval, which makes the 8 returning
  // visitors and 8 intervals below agree. The days of d, e and f before June lie outside the range
  // and make them the three history visitors; their gaps of 65, 96 and 247 days are also the only
  // ones long enough to count as reactivated.
  ReportStore store({
      man("2026-04-01 10:00:00", "d"), man("2026-03-01 10:00:00", "e"), woman("2025-10-01 10:00:00", "f"),
      man("2026-06-01 10:00:00", "a"), man("2026-06-02 10:00:00", "a"),  // 1 day
      man("2026-06-01 10:00:00", "b"), man("2026-06-04 10:00:00", "b"),  // 3 days
      man("2026-06-01 10:00:00", "c"), man("2026-06-11 10:00:00", "c"),  // 10 days
      man("2026-06-05 10:00:00", "d"),                                   // 65 days since 1 April
      man("2026-06-05 10:00:00", "e"),                                   // 96 days since 1 March
      woman("2026-06-05 10:00:00", "f"),                                 // 247 days since 1 October
      Ev{.dt = "2026-06-01 10:00:00", .visitor = "g"}, Ev{.dt = "2026-06-03 10:00:00", .visitor = "g"},  // 2 days
      woman("2026-06-01 10:00:00", "h"), woman("2026-06-08 10:00:00", "h"),                              // 7 days
  });
  json::object r = retention(store.view(), params({{"date_from", "2026-06-01"}, {"date_to", "2026-06-30"}}));
  json::object s = field(r, "summary");
  EXPECT_EQ(s["returning_visitors"].as_int64(), 8);
  EXPECT_EQ(s["returning_from_history"].as_int64(), 3);
  EXPECT_EQ(s["reactivated_60_days"].as_int64(), 3);
  EXPECT_EQ(s["intervals_count"].as_int64(), 8);

  std::vector<std::string> bucket_rows;
  for (const auto& b : list(r, "interval_buckets")) bucket_rows.emplace_back(b.as_object().at("bucket").as_string());
  // This list runs by length of interval, not by text; compare the polar rows below.
  EXPECT_EQ(bucket_rows, (std::vector<std::string>{"1 день", "2-7", "8-30", "31-90", "91-180", "180+"}));

  std::vector<std::string> polar;
  for (const auto& p : list(r, "polar_segments"))
    polar.push_back(std::string(p.as_object().at("bucket").as_string()) + " | " +
                    std::string(p.as_object().at("segment").as_string()));
  // All eight rows have the value 1, so only the text decides. As text "180+" comes before "2-7",
  // and "31-90" before "8-30".
  EXPECT_EQ(polar,
            (std::vector<std::string>{"1 день | Мужчины · 25-34", "180+ | Женщины · 45-54", "2-7 | Женщины · 45-54",
                                      "2-7 | Мужчины · 25-34", "2-7 | Не определено · —", "31-90 | Мужчины · 25-34",
                                      "8-30 | Мужчины · 25-34", "91-180 | Мужчины · 25-34"}));

  json::object series = field(r, "series");
  std::set<std::string> node_ids;
  std::vector<std::string> interval_nodes;
  for (const auto& n : list(series, "graph_nodes")) {
    node_ids.emplace(n.as_object().at("id").as_string());
    if (n.as_object().at("category") == "interval") interval_nodes.emplace_back(n.as_object().at("id").as_string());
  }
  // The nodes follow the interval order and stop after five, so the longest bucket is the one left
  // out.
  EXPECT_EQ(interval_nodes, (std::vector<std::string>{"interval:1 день", "interval:2-7", "interval:8-30",
                                                      "interval:31-90", "interval:91-180"}));
  std::vector<std::string> segment_links;
  for (const auto& l : list(series, "graph_links")) {
    const json::object& o = l.as_object();
    if (std::string_view(o.at("target").as_string()).starts_with("segment:"))
      segment_links.push_back(std::string(o.at("source").as_string()) + " > " +
                              std::string(o.at("target").as_string()) + " " + std::to_string(o.at("value").as_int64()));
  }
  // The men have five polar rows, but only the first, "1 день", makes a link, and its value is
  // that row's 1 and not the segment's five visitors.
  EXPECT_EQ(segment_links, (std::vector<std::string>{"interval:1 день > segment:Мужчины · 25-34 1",
                                                     "interval:180+ > segment:Женщины · 45-54 1",
                                                     "interval:2-7 > segment:Не определено · — 1"}));
  EXPECT_EQ(node_ids.count("interval:180+"), 0u);

  // Segment rows: by visitors; the mean of the visitors' mean intervals.
  const json::array& segs = list(r, "segments");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].as_object().at("segment"), "Мужчины · 25-34");
  // The men have one interval each, so their means are 1, 3, 10, 65 and 96: the average is 35 and
  // the median 10. The two women give (247 + 7) / 2 = 127.
  EXPECT_EQ(segs[0].as_object().at("avg_return_interval_days").as_double(), (1 + 3 + 10 + 65 + 96) / 5.0);
  EXPECT_EQ(segs[0].as_object().at("median_return_interval_days").as_double(), 10.0);
  EXPECT_EQ(segs[1].as_object().at("segment"), "Женщины · 45-54");
  EXPECT_EQ(segs[1].as_object().at("avg_return_interval_days").as_double(), (247 + 7) / 2.0);
  EXPECT_EQ(segs[2].as_object().at("gender"), "Не определено");
  EXPECT_EQ(segs[2].as_object().at("age_bin"), "—");
}

// Visitors first seen in ten different weeks: only the eight latest cohorts are listed. The
// latest cohort's members are present in weeks 0, 2 and 11: weeks 0 to 8 are listed, the
// empty ones with 0, week 11 not at all.
TEST(Retention, CohortsEightLatestAndNineWeeks) {
  std::vector<Ev> rows;
  // Starting on a Monday and stepping by 7 days gives each x visitor its own cohort week, from 2
  // March to 4 May. The first two weeks are the ones that must fall off the list.
  Date monday = *Date::parse("2026-03-02");
  for (int i = 0; i < 10; ++i)
    rows.push_back({.dt = (monday + 7 * i).text() + " 10:00:00", .visitor = "x" + std::to_string(i)});
  // y first appears on 5 May, in the same week as x9, so the latest cohort has two members. 19 May
  // falls in the week of 18 May, index 2, and 21 July in the week of 20 July, index 11.
  for (const char* d : {"2026-05-05", "2026-05-19", "2026-07-21"})
    rows.push_back({.dt = std::string(d) + " 10:00:00", .visitor = "y"});
  ReportStore store;
  store.add(rows);
  json::object r = retention(store.view(), {});
  std::vector<std::string> keys;
  std::string latest;
  for (const auto& c : list(r, "cohorts")) {
    const json::object& o = c.as_object();
    std::string key(o.at("cohort_week").as_string());
    // A key is stored whenever it differs from the previous row's, so rows of one cohort must be
    // adjacent; a cohort split in two would show up twice and fail the comparison.
    if (keys.empty() || keys.back() != key) keys.push_back(key);
    // Packs each week as index, value and percentage, with a star for the synthetic week. Week 2
    // has y alone out of two members, hence "2:1:50.0". The other cohorts hold one visitor seen
    // once, so they may list week 0 only.
    if (key == "2026-05-04")
      latest += std::to_string(o.at("week_index").as_int64()) + ":" + std::to_string(o.at("value").as_int64()) + ":" +
                float_text(o.at("retention_pct").as_double()) + (o.at("synthetic_week0").as_bool() ? "*" : "") + " ";
    else
      EXPECT_EQ(o.at("week_index").as_int64(), 0) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"2026-03-16", "2026-03-23", "2026-03-30", "2026-04-06", "2026-04-13",
                                            "2026-04-20", "2026-04-27", "2026-05-04"}));
  EXPECT_EQ(latest, "0:2:100.0* 1:0:0.0 2:1:50.0 3:0:0.0 4:0:0.0 5:0:0.0 6:0:0.0 7:0:0.0 8:0:0.0 ");
}

// Groups here are group ids across the whole period. A group of four with one returning member
// adds 1 to "Группы 4+"; two pairs of returning visitors give "Пары" 4 but only one regular type;
// a group id seen on two days is one group of three.
TEST(Retention, GroupTypes) {
  std::vector<Ev> rows;
  // Leaving out the group adds a plain visit, which the cases below use to make someone returning
  // without touching group membership.
  auto at = [&](const char* dt, std::optional<std::string> v, std::optional<std::string> g = std::nullopt) {
    rows.push_back({.dt = dt, .visitor = v, .group = g});
  };
  // This earlier day makes a the only returning member of G4; b, c and d are seen once.
  at("2026-06-01 10:00:00", "a");
  for (const char* v : {"a", "b", "c", "d"}) at("2026-06-02 10:00:00", v, "G4");
  at("2026-06-02 11:00:00", std::nullopt, "Z");  // a group without visitor ids has no members
  for (const char* v : {"e", "f"}) at("2026-06-03 10:00:00", v, "P1");
  for (const char* v : {"g", "h"}) at("2026-06-03 10:00:00", v, "P2");
  // A second day without a group id turns all four pair members into returning visitors while P1
  // and P2 keep two members each.
  for (const char* v : {"e", "f", "g", "h"}) at("2026-06-04 10:00:00", v);
  // X collects i on one day and j and k on the next. Counting groups per day would see a single
  // person and a pair instead of one group of three; only i comes back, on 7 June.
  at("2026-06-05 10:00:00", "i", "X");
  at("2026-06-06 10:00:00", "j", "X");
  at("2026-06-06 10:00:00", "k", "X");
  at("2026-06-07 10:00:00", "i");
  ReportStore store;
  store.add(rows);
  json::object r = retention(store.view(), {});
  // Values add up returning members over all groups of a type, so the two pairs give 2 + 2 = 4.
  // The types tied at 1 are not in text order: "Группы 4+" comes ahead of "Группы 3 человека".
  EXPECT_EQ(json_of(list(r, "group_returning")), json_norm(R"([
    {"group_type": "Пары", "label": "Пары", "returning_members": 4, "value": 4, "count": 4},
    {"group_type": "Группы 4+", "label": "Группы 4+", "returning_members": 1, "value": 1, "count": 1},
    {"group_type": "Группы 3 человека", "label": "Группы 3 человека", "returning_members": 1, "value": 1, "count": 1}])"));
  // G4, P1, P2 and X each have a returning member, which makes 4 groups and 1 + 2 + 2 + 1 = 6
  // members; Z has nobody to count.
  EXPECT_EQ(json_of(field(field(r, "groups"), "summary")),
            json_norm(R"({"groups_with_returning": 4, "returning_members": 6, "regular_groups": 1})"));
  std::vector<std::string> group_nodes;
  for (const auto& n : list(field(r, "series"), "graph_nodes"))
    if (n.as_object().at("category") == "group") group_nodes.emplace_back(n.as_object().at("id").as_string());
  // Group nodes keep the order of the table above, ties included.
  EXPECT_EQ(group_nodes, (std::vector<std::string>{"group:Пары", "group:Группы 4+", "group:Группы 3 человека"}));
}
