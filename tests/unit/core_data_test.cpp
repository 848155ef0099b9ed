// The main reports payload: a whole answer on a small store, the empty answers, segments with
// store-wide first days, buckets, camera roles and tie orders, missing ages and confidences,
// the modes and an over-long range.
#include <gtest/gtest.h>

#include <map>

#include "reports/core.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// A list of 24 counts by hour, zero but where given.
std::string hours(std::map<int, int> at = {}) {
  // The map is taken by value because operator[] is not const; the count check comes first, so
  // hours that were not given are written as 0 without being inserted. For example {{10, 3}, {23,
  // 1}} gives 3 at index 10 and 1 at index 23.
  std::string s = "[";
  for (int h = 0; h < 24; ++h) s += (h ? ", " : "") + std::to_string(at.count(h) ? at[h] : 0);
  return s + "]";
}

// Per age bin, an object of 24-hour lists, zero but where given.
std::string bins_of_hours(std::map<std::string, std::map<int, int>> at = {}) {
  std::string s = "{";
  bool first = true;
  for (auto bin : kAgeBins) {
    // operator[] makes an empty map for a bin that was not given, which hours() turns into 24
    // zeros. The bins follow kAgeBins, so a key in the argument that is not spelled exactly like
    // one of them is dropped silently and the expected text lacks its counts.
    s += (first ? "\"" : ", \"") + std::string(bin) + "\": " + hours(at[std::string(bin)]);
    first = false;
  }
  return s + "}";
}

const char* kHourLabelsJson =
    R"(["00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00", "08:00", "09:00", "10:00", "11:00",
        "12:00", "13:00", "14:00", "15:00", "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"])";
const char* kAgeBinsJson = R"(["0-12", "13-17", "18-24", "25-34", "35-44", "45-54", "55-64", "65+"])";
// The last bin is one wider than the others, so a quality of exactly 100 has a place; the
// confidence 1.0 in small_store() lands there.
const char* kQualityBinsJson =
    R"(["0-9", "10-19", "20-29", "30-39", "40-49", "50-59", "60-69", "70-79", "80-89", "90-100"])";
const char* kDays = R"(["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"])";
// The base categories are checked whole by the metadata tests.
std::string base_items() { return json_of(kBaseItems); }

// Visitor a is first seen at Магазин 2 before the range; b comes back on the second day; one
// row has no visitor id; camera labels differ by surrounding spaces; Касса first names an exit.
ReportStore small_store() {
  // Four rows belong to each site. The first and the last row lie outside 1–3 June, so the whole
  // answer counts 6 detections while the site list still shows 4 events per site. Adding or moving
  // a row here shifts the numbers in several tests.
  return ReportStore({
      {.dt = "2026-05-30 10:00:00", .visitor = "a", .site = "Магазин 2", .camera = "Вход 1"},
      {.dt = "2026-06-01 09:15:00",
       .visitor = "a",
       .site = "Магазин 1",
       .camera = "Вход 1",
       .event_type = "entry",
       .gender = "male",
       .age = 30,
       .confidence = 0.9},
      {.dt = "2026-06-01 09:20:00",
       .visitor = "b",
       .site = "Магазин 1",
       .camera = "Вход 1",
       .gender = "female",
       .age = 25,
       .confidence = 0.5},
      {.dt = "2026-06-01 09:40:00",
       .visitor = "b",
       .site = "Магазин 1",
       .camera = "Касса",
       .event_type = "exit",
       .gender = "female",
       .age = 25},
      {.dt = "2026-06-01 10:05:00", .site = "Магазин 2", .confidence = 0.72},
      {.dt = "2026-06-02 18:00:00",
       .visitor = "b",
       .site = "Магазин 1",
       .camera = " Вход 1 ",
       .gender = "female",
       .age = 25,
       .confidence = 1.0},
      {.dt = "2026-06-03 18:30:00",
       .visitor = "c",
       .site = "Магазин 2",
       .camera = "Касса",
       .event_type = "zone",
       .gender = "male",
       .age = 70,
       .confidence = 0.3},
      {.dt = "2026-06-05 12:00:00", .visitor = "c", .site = "Магазин 2", .camera = "Касса"},
  });
}

json::object data(const ReportStore& store, std::initializer_list<std::pair<std::string, std::string>> q) {
  return reports_data(store.view(), params(q));
}

// The path must have at least one key, as the first is read before the loop. The result refers
// into o, so the answer has to be a named object that outlives the reference; the tests below keep
// it in a local variable for that reason.
const json::value& at(const json::object& o, std::initializer_list<const char*> path) {
  const json::value* v = &o.at(*path.begin());
  for (auto it = path.begin() + 1; it != path.end(); ++it) v = &v->as_object().at(*it);
  return *v;
}

}  // namespace

// The six rows in range belong to four persons: a, b, c and the row without a visitor id. Their
// daily sum is 5, because b comes on two days. The confidences 0.9, 0.5, 0.72, 1.0 and 0.3 average
// 0.684 with a median of 0.72; the row without a confidence is left out of both. Gender and age
// figures count rows, not persons: b alone gives the three female ones.
TEST(ReportsData, WholeAnswerOnASmallStore) {
  ReportStore store = small_store();
  json::object answer = data(store, {{"date_from", "2026-06-01"}, {"date_to", "2026-06-03"}});
  // The counts in the site list cover the whole store, not the chosen days, which is why they add
  // up to 8 and not to the 6 detections of the range.
  std::string site_items = R"([
    {"site_code": "Магазин_1", "site_title": "Магазин 1", "title": "Магазин 1", "label": "Магазин 1", "events_count": 4, "tz_add": 3, "permission": "reports.view"},
    {"site_code": "Магазин_2", "site_title": "Магазин 2", "title": "Магазин 2", "label": "Магазин 2", "events_count": 4, "tz_add": 3, "permission": "reports.view"}
  ])";
  std::string labels = R"(["2026-06-01", "2026-06-02", "2026-06-03"])";
  // 2026-06-01 is a Monday, 2026-06-03 a Wednesday.
  std::string expected = std::string(R"({
    "ok": true, "has_data": true, "mode": "локальная демонстрация", "site": "__all__", "site_title": null,
    "sites": )") + site_items +
                         R"(, "base_items": )" + base_items() + R"(,
    "date_from_ui": "2026-06-01", "date_to_ui": "2026-06-03", "days_count": 3, "bucket_kind": "day",
    "bucket_labels": )" + labels +
                         R"(, "partial": "full", "heavy_pending": false,
    "kpis": {"detections": 6, "unique_persons": 4, "daily_unique_sum": 5, "range_unique_persons": 4,
             "new_profiles": 3, "new_only": 2, "returned_unique": 1, "visitors_only_unique": 0,
             "returning_total": 1, "known_profiles": 1, "main_unique": 1,
             "avg_score": 0.6839999999999999, "avg_face_quality": 68.4, "quality_median": 72.0,
             "unique_note": "обезличенный код посетителя или событие"},
    "insights": {"peak_bucket_label": "2026-06-01", "peak_bucket_unique": 3, "dominant_age_bin": "25-34",
                 "dominant_age_count": 4, "female_share_pct": 50.0, "top_camera_label": "Вход 1",
                 "top_camera_unique": 2, "top_object_label": "Магазин 1", "top_object_unique": 2,
                 "top_object_detections": 4},
    "series": {
      "traffic": {"labels": )" +
                         labels + R"(, "detections": [4, 1, 1], "unique": [3, 1, 1],
                  "unique_note": "обезличенный код посетителя или событие"},
      "segments": {"labels": )" +
                         labels + R"(, "main": [0, 0, 0], "new": [1, 0, 1], "returned": [1, 1, 0],
                   "visitors_only": [0, 0, 0], "other": [1, 0, 0], "unique_note": "обезличенные дни визита"},
      "gender_pie": [{"key": "m", "name": "Мужчины", "value": 2}, {"key": "f", "name": "Женщины", "value": 3},
                     {"key": "u", "name": "Не определено", "value": 1}],
      "age_bar": {"bins": )" +
                         kAgeBinsJson + R"(, "values": [0, 0, 0, 4, 0, 0, 0, 1]},
      "demographics_matrix": {"age_bins": )" +
                         kAgeBinsJson + R"(, "genders": {
          "m": {"0-12": 0, "13-17": 0, "18-24": 0, "25-34": 1, "35-44": 0, "45-54": 0, "55-64": 0, "65+": 1},
          "f": {"0-12": 0, "13-17": 0, "18-24": 0, "25-34": 3, "35-44": 0, "45-54": 0, "55-64": 0, "65+": 0},
          "u": {"0-12": 0, "13-17": 0, "18-24": 0, "25-34": 0, "35-44": 0, "45-54": 0, "55-64": 0, "65+": 0}},
        "total": 6},
      "demographics_hourly": {"hours": )" +
                         kHourLabelsJson + R"(, "age_bins": )" + kAgeBinsJson + R"(, "genders": {
          "m": )" + bins_of_hours({{"25-34", {{9, 1}}}, {"65+", {{18, 1}}}}) +
                         R"(,
          "f": )" + bins_of_hours({{"25-34", {{9, 2}, {18, 1}}}}) +
                         R"(,
          "u": )" + bins_of_hours() +
                         R"(}},
      "demographics_weekday_hour": {"days": )" +
                         kDays + R"(, "hours": )" + kHourLabelsJson + R"(, "values": [
          )" + hours({{9, 3}, {10, 1}}) +
                         ", " + hours({{18, 1}}) + ", " + hours({{18, 1}}) + ", " + hours() + ", " + hours() + ", " +
                         hours() + ", " + hours() + R"(]},
      "audience_segments": [{"key": "main", "value": 1}, {"key": "new", "value": 2}, {"key": "returned", "value": 1},
                            {"key": "visitors_only", "value": 0}, {"key": "other", "value": 2}],
      "bestdb_bar": [{"best_db": "1000", "name": "посетитель", "color": "#3B82F6", "count": 3},
                     {"best_db": "1001", "name": "вернувшийся", "color": "#10B981", "count": 1}],
      "quality_hist": {"bins": )" +
                         kQualityBinsJson + R"(, "values": [0, 0, 0, 1, 0, 1, 0, 1, 0, 2]},
      "top_cameras": {"labels": ["Вход 1", "Касса", "Не указана"], "unique": [2, 2, 1], "detections": [3, 2, 1],
                      "unique_note": "демонстрационные данные"},
      "top_objects": {"labels": ["Магазин 1", "Магазин 2"], "unique": [2, 2], "detections": [4, 2],
                      "unique_note": "демонстрационные данные"}
    },
    "details": {
      "hour_labels": )" + kHourLabelsJson +
                         R"(,
      "hourly_profiles": [)";
  // Rows fall in three hours of the day, taken over the three dates together: 9 has one row of a
  // and two of b, 10 has the row without gender and age, 18 has b on 2 June and c on 3 June. The
  // keys are written in the order of the rows, so m comes first at 9 and f first at 18.
  for (int h = 0; h < 24; ++h) {
    char label[8];
    std::snprintf(label, sizeof label, "%02d:00", h);
    std::string gender = "{}", age = "{}";
    if (h == 9) gender = R"({"m": 1, "f": 2})", age = R"({"25-34": 3})";
    if (h == 10) gender = R"({"u": 1})", age = R"({"—": 1})";
    if (h == 18) gender = R"({"f": 1, "m": 1})", age = R"({"25-34": 1, "65+": 1})";
    expected += (h ? ", " : "") + std::string(R"({"hour": )") + std::to_string(h) + R"(, "label": ")" + label +
                R"(", "gender": )" + gender + R"(, "age": )" + age + "}";
  }
  // The camera labelled with surrounding blanks is counted under the trimmed name, which gives
  // Вход 1 its third detection and the average (0.9 + 0.5 + 1.0) / 3. The role comes from the
  // event type of a camera's first row in range, and a row without a camera gets a label of its
  // own. In the site rows active_cameras is the number of cameras in the whole answer, 3 for both
  // sites.
  expected += R"(],
      "camera_rows": [
        {"site_code": "Демо", "site_title": "Все объекты", "site_label": "Все объекты", "dc_id": "Вход 1",
         "caption": "Вход 1", "label": "Вход 1", "camera_role": "entry", "detections": 3, "unique": 2,
         "avg_score": 0.7999999999999999, "avg_face_quality": 80.0, "low_quality_pct": null,
         "unique_note": "обезличенный код посетителя"},
        {"site_code": "Демо", "site_title": "Все объекты", "site_label": "Все объекты", "dc_id": "Касса",
         "caption": "Касса", "label": "Касса", "camera_role": "exit", "detections": 2, "unique": 2,
         "avg_score": 0.3, "avg_face_quality": 30.0, "low_quality_pct": null,
         "unique_note": "обезличенный код посетителя"},
        {"site_code": "Демо", "site_title": "Все объекты", "site_label": "Все объекты", "dc_id": "Не указана",
         "caption": "Не указана", "label": "Не указана", "camera_role": "zone", "detections": 1, "unique": 1,
         "avg_score": 0.72, "avg_face_quality": 72.0, "low_quality_pct": null,
         "unique_note": "обезличенный код посетителя"}],
      "object_rows": [
        {"site_id": 1, "site_code": "Магазин_1", "site_title": "Магазин 1", "label": "Магазин 1", "detections": 4,
         "unique": 2, "unique_day": 2, "main_unique": 2, "new_unique": 0, "returned_unique": 0, "returning_total": 0,
         "active_cameras": 3, "avg_score": 0.7999999999999999, "avg_face_quality": 80.0, "low_quality_pct": null},
        {"site_id": 2, "site_code": "Магазин_2", "site_title": "Магазин 2", "label": "Магазин 2", "detections": 2,
         "unique": 2, "unique_day": 2, "main_unique": 2, "new_unique": 0, "returned_unique": 0, "returning_total": 0,
         "active_cameras": 3, "avg_score": 0.51, "avg_face_quality": 51.0, "low_quality_pct": null}],
      "quality_summary": {"count": 5, "avg": 68.4, "median": 72.0, "min": 30.0, "max": 100.0}
    },
    "semantics": {"demo": "Демонстрационная база построена из обезличенных аналитических событий."},
    "staff_consistency": {"ok": true, "mode": "demo"},
    "perf": {"total_ms": 2.0, "source": "локальная база", "mode": "full", "aggregate_served": false}
  })";
  // The expected text is built with line breaks and indents for reading, so it goes through
  // json_norm before it is compared with the answer's text.
  EXPECT_EQ(json_of(answer), json_norm(expected));

  // "core" differs only in its flags; "heavy" sends the listed keys with the same values.
  json::object core = data(store, {{"date_from", "2026-06-01"}, {"date_to", "2026-06-03"}, {"mode", "CORE"}});
  // The mode was sent in capitals and comes back in lower case.
  EXPECT_EQ(json_of(core["partial"]), "\"core\"");
  EXPECT_EQ(core["heavy_pending"], json::value(true));
  EXPECT_EQ(json_of(core["perf"]),
            R"({"total_ms": 2.0, "source": "локальная база", "mode": "core", "aggregate_served": false})");
  // The keys that may differ are removed from both objects, so that the rest can be compared as a
  // whole. From here on answer lacks these three keys as well, and the checks of the heavy mode
  // below may not read them from it.
  for (const char* key : {"partial", "heavy_pending", "perf"}) {
    core.erase(key);
    answer.erase(key);
  }
  EXPECT_EQ(json_of(core), json_of(answer));

  json::object heavy = data(store, {{"date_from", "2026-06-01"}, {"date_to", "2026-06-03"}, {"mode", "heavy"}});
  // The keys are collected in the order they are stored, so the comparison pins their order as
  // well as their presence. Compared with the full answer, the site list, the base items, the day
  // count, the bucket keys, the semantics and the staff check are left out.
  std::vector<std::string> keys;
  for (const auto& kv : heavy) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "has_data", "mode", "site", "site_title", "date_from_ui", "date_to_ui",
                                      "partial", "heavy_pending", "kpis", "insights", "series", "details", "perf"}));
  EXPECT_EQ(json_of(heavy["kpis"]), json_of(answer["kpis"]));
  EXPECT_EQ(json_of(heavy["partial"]), "\"full\"");
  EXPECT_EQ(heavy["heavy_pending"], json::value(false));
}

TEST(ReportsData, FirstDaysAreStoreWideWithASiteChosen) {
  ReportStore store = small_store();
  // The site filter picks the rows to count, but a person's first day is looked up over the whole
  // store. With first days taken from this site alone, a would be new on 1 June and the new series
  // would begin with 2.
  json::object a = data(store, {{"site", "Магазин_1"}, {"date_from", "2026-06-01"}, {"date_to", "2026-06-03"}});
  EXPECT_EQ(json_of(a["site"]), "\"Магазин_1\"");
  EXPECT_EQ(json_of(a["site_title"]), "\"Магазин 1\"");
  // a was first seen at Магазин 2 on 30 May: returned; b is new on 1 June, returned on 2 June.
  EXPECT_EQ(json_of(at(a, {"kpis", "new_only"})), "1");
  // This one is a. The return of b on 2 June shows in the daily series below, but over the range b
  // stays counted as new, so nobody is in both totals.
  EXPECT_EQ(json_of(at(a, {"kpis", "returned_unique"})), "1");
  // Two persons less one new and one returned leave 0. In the whole answer above the same sum is 4
  // - 2 - 1 = 1.
  EXPECT_EQ(json_of(at(a, {"kpis", "main_unique"})), "0");
  // The series count days of persons, so b appears twice: under new on 1 June and under returned
  // on 2 June. The row without a visitor id belongs to the other site, which leaves "other" at
  // zero.
  EXPECT_EQ(json_of(at(a, {"series", "segments"})),
            json_norm(R"({"labels": ["2026-06-01", "2026-06-02", "2026-06-03"], "main": [0, 0, 0], "new": [1, 0, 0],
                          "returned": [1, 1, 0], "visitors_only": [0, 0, 0], "other": [0, 0, 0],
                          "unique_note": "обезличенные дни визита"})"));
  // With a site chosen the camera rows carry its code and title; without one they carry the
  // general "Демо" and "Все объекты" seen in the whole answer.
  const json::object& camera = at(a, {"details", "camera_rows"}).as_array()[0].as_object();
  EXPECT_EQ(json_of(camera.at("site_code")), "\"Магазин_1\"");
  EXPECT_EQ(json_of(camera.at("site_title")), "\"Магазин 1\"");

  // Visitor c, first seen on 3 June, is new on that day and returned on 5 June, yet counts
  // once in new_only; rows without visitor id are persons of their own and "other".
  json::object b = data(store, {{"site", "Магазин 2"}, {"date_from", "2026-06-01"}, {"date_to", "2026-06-05"}});
  // This request names the site by its title, the one before by its code; both select the rows of
  // one site.
  EXPECT_EQ(json_of(at(b, {"series", "segments", "new"})), "[0, 0, 1, 0, 0]");
  EXPECT_EQ(json_of(at(b, {"series", "segments", "returned"})), "[0, 0, 0, 0, 1]");
  EXPECT_EQ(json_of(at(b, {"series", "segments", "other"})), "[1, 0, 0, 0, 0]");
  EXPECT_EQ(json_of(at(b, {"kpis", "new_only"})), "1");
  // The two are c and the row without a visitor id. Visitor a was at this site on 30 May, before
  // the range, and is not counted.
  EXPECT_EQ(json_of(at(b, {"kpis", "unique_persons"})), "2");
  // Visitor c has rows on two days of the range, 3 and 5 June.
  EXPECT_EQ(json_of(at(b, {"kpis", "returning_total"})), "1");
  EXPECT_EQ(json_of(at(b, {"series", "audience_segments"})),
            json_norm(R"([{"key": "main", "value": 1}, {"key": "new", "value": 1}, {"key": "returned", "value": 0},
                          {"key": "visitors_only", "value": 1}, {"key": "other", "value": 1}])"));
}

TEST(ReportsData, EmptyAnswers) {
  const std::string today = Date::today().text();
  {
    ReportStore store;
    // An empty store answers for today, one day in hour buckets, whatever date was asked for. The
    // site code is echoed with a null title, and the heavy mode does not shorten the answer: the
    // site list, base items and bucket keys are present, and perf names no mode.
    json::object a = data(store, {{"site", "Магазин_1"}, {"mode", "heavy"}, {"date_from", "2026-06-01"}});
    std::string zeros24 = hours();
    EXPECT_EQ(json_of(a),
              json_norm(std::string(R"({
      "ok": true, "has_data": false, "mode": "локальная демонстрация", "site": "Магазин_1", "site_title": null,
      "sites": [], "base_items": )") +
                        base_items() + R"(, "date_from_ui": ")" + today + R"(", "date_to_ui": ")" + today +
                        R"(", "days_count": 1, "bucket_kind": "hour", "bucket_labels": )" + kHourLabelsJson + R"(,
      "partial": "full", "heavy_pending": false,
      "kpis": {"detections": 0, "unique_persons": 0, "daily_unique_sum": 0, "range_unique_persons": 0, "new_profiles": 0,
               "new_only": 0, "returned_unique": 0, "visitors_only_unique": 0, "returning_total": 0, "known_profiles": 0,
               "main_unique": 0, "avg_score": null, "avg_face_quality": null, "quality_median": null,
               "unique_note": "нет данных"},
      "insights": {"peak_bucket_label": "—", "peak_bucket_unique": 0, "dominant_age_bin": null, "dominant_age_count": 0,
                   "female_share_pct": null, "top_camera_label": "—", "top_camera_unique": 0, "top_object_label": "—",
                   "top_object_unique": 0},
      "series": {
        "traffic": {"labels": )" +
                        kHourLabelsJson + R"(, "detections": )" + zeros24 + R"(, "unique": )" + zeros24 + R"(},
        "segments": {"labels": )" +
                        kHourLabelsJson + R"(, "main": )" + zeros24 + R"(, "new": )" + zeros24 + R"(, "returned": )" +
                        zeros24 + R"(, "visitors_only": )" + zeros24 + R"(, "other": )" + zeros24 + R"(},
        "gender_pie": [], "age_bar": {"bins": )" +
                        kAgeBinsJson + R"(, "values": [0, 0, 0, 0, 0, 0, 0, 0]},
        "demographics_matrix": {"age_bins": )" +
                        kAgeBinsJson + R"(, "genders": {"m": {}, "f": {}, "u": {}}, "total": 0},
        "demographics_hourly": {"hours": )" +
                        kHourLabelsJson + R"(, "age_bins": )" + kAgeBinsJson + R"(, "genders": {}},
        "demographics_weekday_hour": {"days": )" +
                        kDays + R"(, "hours": )" + kHourLabelsJson + R"(, "values": [)" + zeros24 + ", " + zeros24 +
                        ", " + zeros24 + ", " + zeros24 + ", " + zeros24 + ", " + zeros24 + ", " + zeros24 + R"(]},
        "audience_segments": [], "bestdb_bar": [],
        "quality_hist": {"bins": )" +
                        kQualityBinsJson + R"(, "values": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]},
        "top_cameras": {"labels": [], "unique": [], "detections": []},
        "top_objects": {"labels": [], "unique": [], "detections": []}},
      "details": {"hour_labels": )" +
                        kHourLabelsJson + R"(, "hourly_profiles": [], "camera_rows": [], "object_rows": [],
                  "quality_summary": {"count": 0, "avg": null, "median": null, "min": null, "max": null}},
      "semantics": {"demo": "Нет загруженных данных. Используйте мастер загрузки или демо-режим."},
      "perf": {"total_ms": 1.0, "source": "локальная база"}
    })"));
  }
  {
    // A filled store, a range without rows: the resolved days, the whole site list, 30 day labels.
    ReportStore store = small_store();
    // The dates are given in reverse and come back in order. The labels span the 30 days of April,
    // whereas days_count is 1 in this answer without rows, as it is for the empty store.
    json::object a = data(store, {{"date_from", "2026-04-30"}, {"date_to", "2026-04-01"}});
    EXPECT_EQ(a["has_data"], json::value(false));
    EXPECT_EQ(json_of(a["date_from_ui"]), "\"2026-04-01\"");
    EXPECT_EQ(json_of(a["date_to_ui"]), "\"2026-04-30\"");
    EXPECT_EQ(json_of(a["days_count"]), "1");
    EXPECT_EQ(a["bucket_labels"].as_array().size(), 30u);
    // The site list does not depend on the range: both sites are offered although neither has a
    // row in April.
    EXPECT_EQ(a["sites"].as_array().size(), 2u);
    EXPECT_EQ(a["partial"], json::value("full"));
    EXPECT_EQ(json_of(data(store, {{"site", "Склад"}})["site_title"]), "null");  // unknown site: no rows
  }
}

TEST(ReportsData, HourBucketsFoldTwoDays) {
  ReportStore store({
      {.dt = "2026-06-01 10:15:00", .visitor = "a"},
      {.dt = "2026-06-02 10:15:00", .visitor = "a"},
      {.dt = "2026-06-02 10:45:00", .visitor = "b"},
      {.dt = "2026-06-02 23:59:59", .visitor = "b"},
  });
  // Two days are still shown by hour, while the three days of the first test give day buckets.
  // Rows of the same hour on different days share a bucket.
  json::object a = data(store, {{"date_from", "2026-06-01"}, {"date_to", "2026-06-02"}});
  EXPECT_EQ(json_of(a["bucket_kind"]), "\"hour\"");
  EXPECT_EQ(json_of(a["days_count"]), "2");
  EXPECT_EQ(json_of(at(a, {"series", "traffic", "detections"})), hours({{10, 3}, {23, 1}}));
  // At 10 o'clock a counts once although there is a row on both days, so three detections give two
  // persons. Visitor b is counted again at 23, as persons are counted per bucket.
  EXPECT_EQ(json_of(at(a, {"series", "traffic", "unique"})), hours({{10, 2}, {23, 1}}));
  // One person on 1 June and two on 2 June make 3.
  EXPECT_EQ(json_of(at(a, {"kpis", "daily_unique_sum"})), "3");
  // person-days in the bucket of their first row: a on both days, b once on 2 June
  EXPECT_EQ(json_of(at(a, {"series", "segments", "new"})), hours({{10, 2}}));
  // This is a on 2 June. The late row of b adds nothing at 23, since that day of b is already
  // placed by the row at 10:45.
  EXPECT_EQ(json_of(at(a, {"series", "segments", "returned"})), hours({{10, 1}}));
  EXPECT_EQ(json_of(at(a, {"insights", "peak_bucket_label"})), "\"10:00\"");
  EXPECT_EQ(json_of(at(a, {"insights", "peak_bucket_unique"})), "2");
  EXPECT_EQ(json_of(data(store, {{"date_from", "2026-06-01"}, {"date_to", "2026-06-01"}})["bucket_labels"]),
            json_norm(kHourLabelsJson));
}

TEST(ReportsData, CameraRolesTiesAndMissingValues) {
  ReportStore store({
      {.dt = "2026-06-01 08:00:00", .visitor = "a", .camera = "Касса 2", .event_type = "exit"},
      {.dt = "2026-06-01 08:05:00", .visitor = "b", .camera = "Касса 2", .event_type = "entry"},
      {.dt = "2026-06-01 09:00:00", .visitor = "c", .camera = "Атриум"},
      {.dt = "2026-06-01 09:05:00", .visitor = "d", .camera = "Атриум"},
      {.dt = "2026-06-01 10:00:00", .visitor = "event_7", .camera = "Зал", .gender = "Ж"},
      {.dt = "2026-06-01 10:01:00", .visitor = "e", .camera = "Зал", .gender = "x"},
  });
  // No dates are given, so the answer covers the days of the store. Here that is a single day,
  // which is why the series below have 24 values.
  json::object a = data(store, {});
  const json::array& cams = at(a, {"details", "camera_rows"}).as_array();
  // Each camera has two rows of two different persons, so unique and detections tie for the three
  // of them. The check on the size also guards the indexing that follows.
  ASSERT_EQ(cams.size(), 3u);
  // equal unique and detections keep the order of first occurrence
  EXPECT_EQ(json_of(cams[0].at("label")), "\"Касса 2\"");
  EXPECT_EQ(json_of(cams[0].at("camera_role")), "\"exit\"");  // from the first row's event type
  // Атриум would come first by name, so this position shows that ties are not broken
  // alphabetically. Its rows have no event type, which gives the role "zone".
  EXPECT_EQ(json_of(cams[1].at("label")), "\"Атриум\"");
  EXPECT_EQ(json_of(cams[1].at("camera_role")), "\"zone\"");
  EXPECT_EQ(json_of(cams[2].at("label")), "\"Зал\"");
  // a visitor id that begins with "event_" is "other"
  EXPECT_EQ(json_of(at(a, {"series", "segments", "other"})),
            "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  // no ages: nothing in the bins, the first bin dominant with 0, every hour's age under "—"
  EXPECT_EQ(json_of(at(a, {"series", "age_bar", "values"})), "[0, 0, 0, 0, 0, 0, 0, 0]");
  EXPECT_EQ(json_of(at(a, {"insights", "dominant_age_bin"})), "\"0-12\"");
  EXPECT_EQ(json_of(at(a, {"insights", "dominant_age_count"})), "0");
  // The total counts rows whether or not their age is known, so it is 6 although the age bins are
  // empty.
  EXPECT_EQ(json_of(at(a, {"series", "demographics_matrix", "total"})), "6");
  const json::array& profiles = at(a, {"details", "hourly_profiles"}).as_array();
  // The gender "Ж" is read as f and the unknown value "x" as u.
  EXPECT_EQ(json_of(profiles[10]), R"({"hour": 10, "label": "10:00", "gender": {"f": 1, "u": 1}, "age": {"—": 2}})");
  EXPECT_EQ(json_of(profiles[11]), R"({"hour": 11, "label": "11:00", "gender": {}, "age": {}})");
  // One female row of six is 16.67 %: rows of unknown gender stay in the divisor.
  EXPECT_EQ(json_of(at(a, {"insights", "female_share_pct"})), "16.666666666666668");
  // no confidences
  EXPECT_EQ(json_of(at(a, {"kpis", "avg_score"})), "null");
  EXPECT_EQ(json_of(at(a, {"kpis", "quality_median"})), "null");
  EXPECT_EQ(json_of(at(a, {"series", "quality_hist", "values"})), "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]");
  EXPECT_EQ(json_of(at(a, {"details", "quality_summary"})),
            R"({"count": 0, "avg": null, "median": null, "min": null, "max": null})");
  EXPECT_EQ(json_of(cams[0].at("avg_score")), "null");
}

TEST(ReportsData, AnOverLongRangeKeepsItsRowsOnTheChart) {
  ReportStore store({
      {.dt = "2026-06-01 10:00:00", .visitor = "a"},
      {.dt = "2026-06-03 10:00:00", .visitor = "b"},
  });
  // The range covers the whole calendar from year 1 to year 9999, 3652059 days counting both ends.
  // A label for each of them would be far too many, so the chart is cut to kMaxBucketDays while
  // days_count and the dates still report the range as asked.
  json::object a = data(store, {{"date_from", "0001-01-01"}, {"date_to", "9999-12-31"}});
  EXPECT_EQ(json_of(a["date_from_ui"]), "\"0001-01-01\"");
  EXPECT_EQ(json_of(a["days_count"]), "3652059");
  const json::array& labels = a["bucket_labels"].as_array();
  // The size must hold before the fixed positions are read. The window begins on the first day
  // that has a row, not on the first day of the range, so 1 June is index 0 and 3 June index 2.
  ASSERT_EQ(labels.size(), static_cast<size_t>(kMaxBucketDays));
  EXPECT_EQ(labels.front(), json::value("2026-06-01"));
  const json::array& traffic = at(a, {"series", "traffic", "detections"}).as_array();
  EXPECT_EQ(traffic[0], json::value(1));
  EXPECT_EQ(traffic[2], json::value(1));
  EXPECT_EQ(json_of(at(a, {"kpis", "new_only"})), "2");

  // near the end of the calendar the window ends on the last day
  json::object b = data(store, {{"date_from", "0001-01-01"}, {"date_to", "2026-06-03"}});
  // A window that began on 1 June would have just three days left before the end of the range. It
  // is moved back instead, keeping its full length, and the row of b falls in the last bucket.
  EXPECT_EQ(b["bucket_labels"].as_array().back(), json::value("2026-06-03"));
  EXPECT_EQ(b["bucket_labels"].as_array().size(), static_cast<size_t>(kMaxBucketDays));
  EXPECT_EQ(at(b, {"series", "traffic", "detections"}).as_array().back(), json::value(1));

  // without rows the plan is cut after kMaxBucketDays days from the first day
  json::object c = data(store, {{"site", "Склад"}, {"date_from", "0001-01-01"}, {"date_to", "9999-12-31"}});
  EXPECT_EQ(c["has_data"], json::value(false));
  EXPECT_EQ(c["bucket_labels"].as_array().size(), static_cast<size_t>(kMaxBucketDays));
  EXPECT_EQ(c["bucket_labels"].as_array().front(), json::value("0001-01-01"));
}

TEST(ReportsData, ManyCamerasAndSitesCountTheirPersons) {
  // 40 cameras at 40 sites: past the first 32, persons per camera and site are kept apart
  // from the bits of the first ones.
  std::vector<Ev> rows;
  // The start time grows with c, for example 11:07 for c = 37, so the order of creation is also
  // the order of time. The names carry the number, which lets the checks below find the expected
  // entry.
  for (int c = 0; c < 40; ++c) {
    char dt[32];
    std::snprintf(dt, sizeof dt, "2026-06-01 %02d:%02d:00", 8 + c / 10, c % 10);
    std::string camera = "К" + std::to_string(c), site = "Объект " + std::to_string(c);
    rows.push_back({.dt = dt, .visitor = "a", .site = site, .camera = camera});
    // The second row of a at the same camera adds a detection but no person, so a count of rows in
    // place of persons would fail here.
    rows.push_back({.dt = dt, .visitor = "a", .site = site, .camera = camera});
    // Cameras 30 to 39 get a second person. They lie on both sides of the first 32, so the
    // counting is checked before and after that limit.
    if (c >= 30) rows.push_back({.dt = dt, .visitor = "b", .site = site, .camera = camera});
  }
  ReportStore store;
  store.add(rows);
  json::object a = data(store, {});
  const json::array& cams = at(a, {"details", "camera_rows"}).as_array();
  const json::array& sites = at(a, {"details", "object_rows"}).as_array();
  ASSERT_EQ(cams.size(), 40u);
  ASSERT_EQ(sites.size(), 40u);
  for (int k = 0; k < 40; ++k) {
    // Positions 0 to 9 hold cameras 30 to 39, and positions 10 to 39 hold cameras 0 to 29: k = 9
    // gives 39, k = 10 gives 0.
    int c = k < 10 ? 30 + k : k - 10;  // the ten with two persons first, then creation order
    std::string unique = c >= 30 ? "2" : "1";
    EXPECT_EQ(json_of(cams[k].at("label")), "\"К" + std::to_string(c) + "\"");
    EXPECT_EQ(json_of(cams[k].at("unique")), unique) << c;
    // The site id is the place in creation order starting at 1 and does not follow the sorting, so
    // the first site row has the id 31.
    EXPECT_EQ(json_of(sites[k].at("site_id")), std::to_string(c + 1));
    EXPECT_EQ(json_of(sites[k].at("unique")), unique) << c;
    // As in the whole answer, this is the number of cameras over all sites, though the rows of a
    // site come from one camera.
    EXPECT_EQ(json_of(sites[k].at("active_cameras")), "40");
  }
  // Ten cameras tie with two persons each, and the first created of them is named.
  EXPECT_EQ(json_of(at(a, {"insights", "top_camera_label"})), "\"К30\"");
}
