// Group analytics, the group detail, the fixed answers and the solo export through the real
// server: guard, status and the same answers as the functions give in process.
#include <gtest/gtest.h>

#include "reports/groups.h"
#include "reports/solo.h"
#include "support/report_fixture.h"
#include "support/server.h"

using namespace vantelor;

// Runs the server as a separate process on the same database that the test reads directly, then
// compares each HTTP body with the result of the matching function called here. The
// unauthenticated requests come first, then one login whose cookie serves the rest. Equality alone
// would also hold if both sides came out empty, so the last checks look for values that only this
// fixture's rows can give.
TEST(GroupsHttp, GroupAndSoloEndpoints) {
  // Sets the zone for the in-process calls; the server gets the same one through its TZ variable,
  // so local times cannot make the two sides differ.
  ScopedTz tz("UTC");
  // Visitors a and b share g1, while c has no group, so the rows feed both the group reports and
  // the solo export.
  ReportStore store({
      {.dt = "2026-06-01 10:00:00", .visitor = "a", .zone = "Вход", .group = "g1", .duration = 300},
      {.dt = "2026-06-01 10:00:00", .visitor = "b", .zone = "Вход", .group = "g1"},
      {.dt = "2026-06-01 10:05:00", .visitor = "a", .zone = "Выход", .group = "g1"},
      {.dt = "2026-06-01 11:00:00", .visitor = "c", .zone = "Вход", .event_type = "entry"},
      {.dt = "2026-06-01 11:10:00", .visitor = "c", .zone = "Выход", .event_type = "exit"},
  });
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}, {"TZ", "UTC"}});
  EXPECT_EQ(server.get("/api/reports/group_analytics/summary").status, 401);
  EXPECT_EQ(server.get("/api/reports/solo_analytics/export_json").status, 401);

  std::string cookie = server.login();
  const std::string range = "date_from=2026-06-01&date_to=2026-06-01";
  // The same range as in the query string above, already decoded; change both together or the
  // bodies stop matching.
  const QueryParams q = params({{"date_from", "2026-06-01"}, {"date_to", "2026-06-01"}});
  struct Case {
    std::string path;
    int status;
    // Computed in this process while the table is built, before the loop sends its first request.
    json::object expected;
  } cases[] = {
      {"/api/reports/group_analytics/summary?" + range, 200, group_summary(store.view(), q)},
      {"/api/reports/group_analytics/size_distribution?" + range, 200, group_size(store.view(), q)},
      {"/api/reports/group_analytics/routes?" + range, 200, group_routes(store.view(), q, "normal")},
      {"/api/reports/group_analytics/routes?route_quality=unusual&" + range, 200,
       group_routes(store.view(), q, "unusual")},
      {"/api/reports/group_analytics/groups?" + range, 200, group_groups(store.view(), q)},
      {"/api/reports/group_analytics/group_detail?group_id=2026-06-01%3Ag1&day=2026-06-01", 200,
       group_detail(store.view(), params({{"group_id", "2026-06-01:g1"}, {"day", "2026-06-01"}}))},
      {"/api/reports/group_analytics/validate_day?day=2026-06-01", 200,
       group_validate(params({{"day", "2026-06-01"}}))},
      {"/api/reports/group_analytics/debug_frames", 200, group_debug_frames({})},
      {"/api/reports/group_analytics/export_debug_pack", 400, group_export_debug_pack({})},
      {"/api/object_plans/active", 404, object_plan_active({})},
      {"/api/reports/visitor_routes_3d", 404, visitor_routes_3d({})},
      {"/api/reports/solo_analytics/export_json?" + range, 200, solo_export(store.view(), q)},
  };
  for (const auto& c : cases) {
    HttpAnswer a = server.get(c.path, cookie);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << c.path;
    // Compares the serialized text, so key order and spacing count as well as values.
    EXPECT_EQ(a.body, json_of(c.expected)) << c.path;
  }
  // the answers are about this store, not empty forms
  HttpAnswer detail = server.get("/api/reports/group_analytics/group_detail?group_id=2026-06-01%3Ag1", cookie);
  EXPECT_NE(detail.body.find("\"route_signature\": \"Вход → Выход\""), std::string::npos) << detail.body;
  HttpAnswer solo = server.get("/api/reports/solo_analytics/export_json", cookie);
  EXPECT_NE(solo.body.find("\"visit_id\": \"2026-06-01:c\""), std::string::npos) << solo.body;
  // Visitor a came with g1, so the solo export must leave that visit out.
  EXPECT_EQ(solo.body.find("\"visit_id\": \"2026-06-01:a\""), std::string::npos) << solo.body;
}
