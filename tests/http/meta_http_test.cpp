// Report metadata and demo state through the real server: guard, status and the same answer
// as the functions give in process over the same database.
#include <gtest/gtest.h>

#include "reports/core.h"
#include "support/report_fixture.h"
#include "support/server.h"

using namespace vantelor;

TEST(MetaHttp, MetaAndDemoStateOverTheActiveDatabase) {
  ScopedTz tz("UTC");
  ActiveReportStore store({
      {.dt = "2026-06-01 09:00:00", .site = "Магазин 1", .camera = "Вход 1"},
      {.dt = "2026-06-02 10:00:00", .site = "Магазин 1", .camera = "Выход"},
      {.dt = "2026-06-03 11:00:00", .site = "Магазин 2", .camera = "Касса"},
  });
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}, {"TZ", "UTC"}});

  EXPECT_EQ(server.get("/api/reports/meta").status, 401);
  EXPECT_EQ(server.get("/api/demo/state").status, 401);

  std::string cookie = server.login();
  // site=Магазин_1, percent-encoded as the front end sends it
  HttpAnswer meta =
      server.get("/api/reports/meta?site=%D0%9C%D0%B0%D0%B3%D0%B0%D0%B7%D0%B8%D0%BD_1&sites_only=1", cookie);
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(meta.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(meta.body, json_of(reports_meta(store.view(), params({{"site", "Магазин_1"}, {"sites_only", "1"}}))));
  EXPECT_NE(meta.body.find("\"site_title\": \"Магазин 1\""), std::string::npos) << meta.body;
  EXPECT_NE(meta.body.find("\"camera_role\": \"exit\""), std::string::npos) << meta.body;

  HttpAnswer state = server.get("/api/demo/state", cookie);
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, json_of(demo_state()));
  EXPECT_EQ(state.body.rfind("{\"ok\": true, \"has_data\": true, \"count\": 3, \"date_from\": \"2026-06-01\"", 0), 0u)
      << state.body;
}
