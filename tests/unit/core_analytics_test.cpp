// The analytics summary: a whole answer with its previous period and six site lists, reversed
// dates, a chosen site, ties, an empty store and a range that reaches back to the year 1.
#include <gtest/gtest.h>

#include "reports/core.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// Previous period 1–7 June, current 8–14 June (8 June is a Monday). Склад has rows only
// after the range. a returns in both periods; one current row has no visitor id; empty and
// null camera ids are no active cameras.
ReportStore two_period_store() {
  return ReportStore({
      {.dt = "2026-06-02 10:00:00", .visitor = "a", .site = "Магазин 1", .camera = "Вход", .confidence = 0.8},
      {.dt = "2026-06-03 11:00:00", .visitor = "a", .site = "Магазин 1", .camera = "Вход", .confidence = 0.4},
      {.dt = "2026-06-05 12:00:00", .visitor = "b", .site = "Магазин 2", .camera = "Касса"},
      {.dt = "2026-06-08 09:00:00", .visitor = "a", .site = "Магазин 1", .camera = "Вход", .confidence = 0.9},
      {.dt = "2026-06-09 09:00:00", .visitor = "a", .site = "Магазин 1", .camera = "Зал", .confidence = 0.7},
      {.dt = "2026-06-09 10:00:00", .visitor = "c", .site = "Магазин 1", .camera = "Вход"},
      {.dt = "2026-06-10 10:00:00", .site = "Магазин 1", .camera = ""},
      {.dt = "2026-06-12 15:00:00", .visitor = "b", .site = "Магазин 2", .camera = "Касса", .confidence = 0.5},
      {.dt = "2026-06-14 20:00:00", .visitor = "d", .site = "Магазин 2"},
      {.dt = "2026-06-15 08:00:00", .visitor = "e", .site = "Склад", .camera = "Вход"},
  });
}

const char* kShop1 = R"({"site_code": "Магазин_1", "site_title": "Магазин 1", "label": "Магазин 1",
  "current_unique": 3, "previous_unique": 1, "unique_delta": 2, "unique_delta_pct": 200.0,
  "current_detections": 4, "previous_detections": 2, "detections_delta": 2, "detections_delta_pct": 100.0,
  "current_returning_share_pct": 33.333333333333336, "previous_returning_share_pct": 100.0,
  "returning_share_delta_pp": -66.66666666666666, "active_cameras": 2, "unique_per_camera": 1.5,
  "detections_per_camera": 2.0, "avg_face_quality": 80.0, "low_quality_pct": null})";
const char* kShop2 = R"({"site_code": "Магазин_2", "site_title": "Магазин 2", "label": "Магазин 2",
  "current_unique": 2, "previous_unique": 1, "unique_delta": 1, "unique_delta_pct": 100.0,
  "current_detections": 2, "previous_detections": 1, "detections_delta": 1, "detections_delta_pct": 100.0,
  "current_returning_share_pct": 0.0, "previous_returning_share_pct": 0.0, "returning_share_delta_pp": 0.0,
  "active_cameras": 1, "unique_per_camera": 2.0, "detections_per_camera": 2.0, "avg_face_quality": 50.0,
  "low_quality_pct": null})";
const char* kStore = R"({"site_code": "Склад", "site_title": "Склад", "label": "Склад",
  "current_unique": 0, "previous_unique": 0, "unique_delta": 0, "unique_delta_pct": null,
  "current_detections": 0, "previous_detections": 0, "detections_delta": 0, "detections_delta_pct": null,
  "current_returning_share_pct": 0, "previous_returning_share_pct": 0, "returning_share_delta_pp": 0,
  "active_cameras": 1, "unique_per_camera": 0.0, "detections_per_camera": 0.0, "avg_face_quality": null,
  "low_quality_pct": null})";

std::string list(std::initializer_list<const char*> rows) {
  std::string s = "[";
  for (const char* r : rows) s += (s.size() > 1 ? ", " : "") + std::string(r);
  return s + "]";
}

json::object analytics(const ReportStore& store, std::initializer_list<std::pair<std::string, std::string>> q) {
  return reports_analytics(store.view(), params(q));
}

}  // namespace

TEST(Analytics, WholeAnswerWithThePreviousPeriod) {
  ReportStore store = two_period_store();
  json::object a = analytics(store, {{"date_from", "2026-06-08"}, {"date_to", "2026-06-14"}});
  std::string in_order = list({kShop1, kShop2, kStore});
  EXPECT_EQ(json_of(a), json_norm(R"({
    "ok": true,
    "period": {"date_from": "2026-06-08", "date_to": "2026-06-14", "previous_from": "2026-06-01", "previous_to": "2026-06-07"},
    "cards": {
      "detections": {"current": 6, "previous": 3, "delta": 3, "delta_pct": 100.0},
      "unique": {"current": 5, "previous": 2, "delta": 3, "delta_pct": 150.0},
      "returning_share": {"current_pct": 20.0, "previous_pct": 50.0, "delta_pp": -30.0},
      "avg_quality": {"current": 70.0, "previous": 60.0, "delta": 10.0}},
    "object_changes": )" + in_order +
                                  R"(,
    "top_growth": )" + in_order + R"(,
    "top_decline": )" + list({kStore, kShop2, kShop1}) +
                                  R"(,
    "normalized": )" + list({kShop2, kShop1, kStore}) +
                                  R"(,
    "returning_share": )" + in_order +
                                  R"(,
    "quality_objects": )" + list({kStore, kShop2, kShop1}) +
                                  R"(,
    "heatmap": {"x_labels": ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"], "y_labels": ["Магазин 1", "Магазин 2", "Склад"],
      "values": [[0, 0, 1], [1, 0, 2], [2, 0, 1], [3, 0, 0], [4, 0, 0], [5, 0, 0], [6, 0, 0],
                 [0, 1, 0], [1, 1, 0], [2, 1, 0], [3, 1, 0], [4, 1, 1], [5, 1, 0], [6, 1, 1],
                 [0, 2, 0], [1, 2, 0], [2, 2, 0], [3, 2, 0], [4, 2, 0], [5, 2, 0], [6, 2, 0]]},
    "unsupported_filters": [],
    "perf": {"source": "локальная база"}
  })"));

  // reversed dates give the same answer
  EXPECT_EQ(json_of(analytics(store, {{"date_from", "2026-06-14"}, {"date_to", "2026-06-08"}})), json_of(a));

  // a chosen site: the cards cover it alone, the site rows and the heat map still list every site
  json::object one = analytics(store, {{"site", "Магазин_2"}, {"date_from", "2026-06-08"}, {"date_to", "2026-06-14"}});
  EXPECT_EQ(json_of(one["cards"]), json_norm(R"({
      "detections": {"current": 2, "previous": 1, "delta": 1, "delta_pct": 100.0},
      "unique": {"current": 2, "previous": 1, "delta": 1, "delta_pct": 100.0},
      "returning_share": {"current_pct": 0.0, "previous_pct": 0.0, "delta_pp": 0.0},
      "avg_quality": {"current": 50.0, "previous": null, "delta": 50.0}})"));
  EXPECT_EQ(json_of(one["object_changes"]), json_of(a["object_changes"]));
  EXPECT_EQ(json_of(one["heatmap"]), json_of(a["heatmap"]));
  // a site that does not exist has no rows
  json::object none =
      analytics(store, {{"site", "Нет такого"}, {"date_from", "2026-06-08"}, {"date_to", "2026-06-14"}});
  EXPECT_EQ(json_of(none["cards"]), json_norm(R"({
      "detections": {"current": 0, "previous": 0, "delta": 0, "delta_pct": null},
      "unique": {"current": 0, "previous": 0, "delta": 0, "delta_pct": null},
      "returning_share": {"current_pct": 0.0, "previous_pct": 0.0, "delta_pp": 0.0},
      "avg_quality": {"current": null, "previous": null, "delta": 0}})"));
}

TEST(Analytics, PeriodsAndTies) {
  ReportStore store({
      {.dt = "2026-06-09 10:00:00", .visitor = "a", .site = "A"},
      {.dt = "2026-06-10 10:00:00", .visitor = "b", .site = "B", .confidence = 0.9},
      {.dt = "2026-06-10 11:00:00", .visitor = "c", .site = "A"},
  });
  // one day compares with the day before, which has no rows
  json::object a = analytics(store, {{"date_from", "2026-06-10"}, {"date_to", "2026-06-10"}});
  EXPECT_EQ(
      json_of(a["period"]),
      R"({"date_from": "2026-06-10", "date_to": "2026-06-10", "previous_from": "2026-06-09", "previous_to": "2026-06-09"})");
  EXPECT_EQ(json_of(a["cards"].at("detections")), R"({"current": 2, "previous": 1, "delta": 1, "delta_pct": 100.0})");

  json::object b = analytics(store, {{"date_from", "2026-06-11"}, {"date_to", "2026-06-12"}});
  EXPECT_EQ(
      json_of(b["period"]),
      R"({"date_from": "2026-06-11", "date_to": "2026-06-12", "previous_from": "2026-06-09", "previous_to": "2026-06-10"})");
  EXPECT_EQ(json_of(b["cards"].at("unique")), R"({"current": 0, "previous": 3, "delta": -3, "delta_pct": -100.0})");

  // site rows keep the site list order; sorted lists keep it among equal keys, both ways
  json::object c = analytics(store, {{"date_from", "2026-06-10"}, {"date_to", "2026-06-10"}});
  auto labels = [](const json::value& rows) {
    std::string s;
    for (const auto& r : rows.as_array()) s += std::string(r.at("label").as_string()) + " ";
    return s;
  };
  EXPECT_EQ(labels(c["object_changes"]), "A B ");  // A has two rows, B one
  EXPECT_EQ(json_of(c["object_changes"].as_array()[0].at("unique_delta")), "0");
  EXPECT_EQ(json_of(c["object_changes"].as_array()[1].at("unique_delta")), "1");
  json::object d = analytics(store, {{"date_from", "2026-06-11"}, {"date_to", "2026-06-11"}});  // nobody on either day
  EXPECT_EQ(labels(d["top_growth"]), "A B ");
  EXPECT_EQ(labels(d["top_decline"]), "A B ");
  EXPECT_EQ(labels(d["quality_objects"]), "A B ");
  // quality: a site without confidences counts as 0 and comes first
  EXPECT_EQ(labels(c["quality_objects"]), "A B ");
}

TEST(Analytics, EmptyStoreAndARangeFromTheYearOne) {
  {
    ReportStore store;
    const Date today = Date::today();
    EXPECT_EQ(json_of(reports_analytics(store.view(), {})),
              json_norm(R"({
      "ok": true,
      "period": {"date_from": ")" +
                        today.text() + R"(", "date_to": ")" + today.text() + R"(", "previous_from": ")" +
                        (today - 1).text() + R"(", "previous_to": ")" + (today - 1).text() + R"("},
      "cards": {
        "detections": {"current": 0, "previous": 0, "delta": 0, "delta_pct": null},
        "unique": {"current": 0, "previous": 0, "delta": 0, "delta_pct": null},
        "returning_share": {"current_pct": 0.0, "previous_pct": 0.0, "delta_pp": 0.0},
        "avg_quality": {"current": null, "previous": null, "delta": 0}},
      "object_changes": [], "top_growth": [], "top_decline": [], "normalized": [], "returning_share": [],
      "quality_objects": [],
      "heatmap": {"x_labels": ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"], "y_labels": [], "values": []},
      "unsupported_filters": [], "perf": {"source": "локальная база"}})"));
  }
  {
    // The previous period lies before the year 1: it holds no rows (it must not fall back to
    // the store's own days).
    ReportStore store = two_period_store();
    json::object a = analytics(store, {{"date_from", "0001-01-01"}, {"date_to", "9999-12-31"}});
    EXPECT_EQ(json_of(a["cards"].at("detections")),
              R"({"current": 10, "previous": 0, "delta": 10, "delta_pct": null})");
    EXPECT_EQ(json_of(a["period"].at("previous_to")), "\"0000-12-31\"");
    json::object b = analytics(store, {{"date_from", "0001-01-02"}, {"date_to", "0001-01-03"}});
    EXPECT_EQ(json_of(b["period"].at("previous_from")), "\"0000-12-31\"");
    EXPECT_EQ(json_of(b["cards"].at("detections")), R"({"current": 0, "previous": 0, "delta": 0, "delta_pct": null})");
  }
}

TEST(Analytics, EachSiteRowCountsItsOwnSite) {
  // "A B" has the code A_B, which is also the title of the larger site: naming a site by its
  // title would resolve A_B to "A B". Each site row still counts the rows of its own title.
  ReportStore store({
      {.dt = "2026-06-10 10:00:00", .visitor = "a", .site = "A_B"},
      {.dt = "2026-06-10 11:00:00", .visitor = "b", .site = "A_B"},
      {.dt = "2026-06-10 12:00:00", .visitor = "c", .site = "A B"},
  });
  json::object a = analytics(store, {{"date_from", "2026-06-10"}, {"date_to", "2026-06-10"}});
  const json::array& rows = a["object_changes"].as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json_of(rows[0].at("site_title")), "\"A_B\"");
  EXPECT_EQ(json_of(rows[0].at("current_detections")), "2");
  EXPECT_EQ(json_of(rows[1].at("site_title")), "\"A B\"");
  EXPECT_EQ(json_of(rows[1].at("current_detections")), "1");
  EXPECT_EQ(json_of(a["heatmap"].at("values").as_array()[2]), "[2, 0, 2]");  // a Wednesday
}
