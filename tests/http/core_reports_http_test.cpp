// The main payload, the analytics summary and the anomalies through the real server: guard,
// status, and the same answer as the functions give in process over the same database.
#include <gtest/gtest.h>

#include "reports/core.h"
#include "support/report_fixture.h"
#include "support/server.h"

using namespace vantelor;

// Runs each report twice over one small database, once by calling its function in process and once
// by HTTP, and compares the two as text. The literal checks at the end pin a few values, since
// equality alone would also hold if both sides were wrong in the same way.
TEST(CoreReportsHttp, DataAnalyticsAndAnomaliesOverTheActiveDatabase) {
  ScopedTz tz("UTC");
  ReportStore store({
      {.dt = "2026-06-01 09:00:00", .visitor = "a", .site = "Магазин 1", .camera = "Вход 1", .confidence = 0.9},
      {.dt = "2026-06-02 10:00:00", .visitor = "a", .site = "Магазин 1", .camera = "Выход"},
      {.dt = "2026-06-03 11:00:00", .visitor = "b", .site = "Магазин 2", .camera = "Касса"},
      {.dt = "2026-06-03 12:00:00", .site = "Магазин 2", .camera = "Касса"},
  });
  // The server opens the store's own file and gets the same zone as ScopedTz sets here, so neither
  // data nor local time can make the two answers differ.
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}, {"TZ", "UTC"}});
  for (const char* path : {"/api/reports/data", "/api/reports/analytics", "/api/reports/anomalies"})
    EXPECT_EQ(server.get(path).status, 401) << path;

  std::string cookie = server.login();
  struct Case {
    std::string target;
    json::object expected;
  } cases[] = {
      // site=Магазин_1, percent-encoded as the front end sends it; mode in capitals
      {"/api/reports/data?site=%D0%9C%D0%B0%D0%B3%D0%B0%D0%B7%D0%B8%D0%BD_1&date_from=2026-06-01&date_to=2026-06-03&mode=CORE",
       reports_data(
           store.view(),
           params({{"site", "Магазин_1"}, {"date_from", "2026-06-01"}, {"date_to", "2026-06-03"}, {"mode", "CORE"}}))},
      {"/api/reports/data?mode=heavy", reports_data(store.view(), params({{"mode", "heavy"}}))},
      {"/api/reports/analytics?date_from=2026-06-02&date_to=2026-06-03",
       reports_analytics(store.view(), params({{"date_from", "2026-06-02"}, {"date_to", "2026-06-03"}}))},
      {"/api/reports/anomalies?date_to=2026-06-03", anomalies(store.view(), params({{"date_to", "2026-06-03"}}))},
  };
  for (const auto& c : cases) {
    HttpAnswer a = server.get(c.target, cookie);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    // Compared as serialized text, so key order and spacing count too, not just the values.
    EXPECT_EQ(a.body, json_of(c.expected)) << c.target;
  }
  // These checks pick cases by index, so a case inserted above them shifts what they look at. The
  // request says Магазин_1, yet the title comes back with the space that is stored.
  EXPECT_NE(json_of(cases[0].expected).find(R"("site_title": "Магазин 1")"), std::string::npos);
  EXPECT_NE(json_of(cases[0].expected).find(R"("partial": "core")"), std::string::npos);
  // The range 2026-06-02 to 2026-06-03 covers two days, so the two days before it start on
  // 2026-05-31.
  EXPECT_NE(json_of(cases[2].expected).find(R"("previous_from": "2026-05-31")"), std::string::npos);
  EXPECT_NE(json_of(cases[3].expected).find(R"("anomaly_count": 1, "high": 1)"), std::string::npos);
}
