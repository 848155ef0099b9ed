// Retention and the solo visitor detail through the real server: guard, status and the same
// answer as the functions give in process over the same database.
#include <gtest/gtest.h>

#include "reports/retention.h"
#include "reports/solo.h"
#include "support/report_fixture.h"
#include "support/server.h"

using namespace vantelor;

namespace {

struct Served {
  ScopedTz tz{"UTC"};
  ReportStore store{
      {.dt = "2026-03-01 12:00:00", .visitor = "v2", .site = "Магазин 2", .zone = "Касса"},
      {.dt = "2026-06-01 10:00:00", .visitor = "v1", .zone = "Атриум", .gender = "female", .age = 30},
      {.dt = "2026-06-03 11:00:00", .visitor = "v1", .camera = "Выход", .group = "g1", .duration = 90},
      {.dt = "2026-06-03 11:05:00", .visitor = "v3", .zone = "Кафе", .group = "g1"},
      {.dt = "2026-06-05 15:00:00", .visitor = "v2", .zone = "Кафе"},
  };
  TestServer server{{{"VANTELOR_DEMO_DB", store.db.string()}, {"TZ", "UTC"}}};
};

}  // namespace

TEST(RetentionHttp, RetentionAnswersAsInProcess) {
  Served s;
  EXPECT_EQ(s.server.get("/api/reports/retention").status, 401);
  std::string cookie = s.server.login();
  // site=Магазин 1, percent-encoded as the front end sends it
  HttpAnswer a = s.server.get(
      "/api/reports/retention?site=%D0%9C%D0%B0%D0%B3%D0%B0%D0%B7%D0%B8%D0%BD%201&date_from=2026-06-01&date_to=2026-06-30",
      cookie);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json_of(retention(
                        s.store.view(),
                        params({{"site", "Магазин 1"}, {"date_from", "2026-06-01"}, {"date_to", "2026-06-30"}}))));
  EXPECT_EQ(
      a.body.rfind(
          R"({"ok": true, "date_from": "2026-06-01", "date_to": "2026-06-05", "summary": {"unique_visitors": 3, "visitors_total": 3, "returning_visitors": 2,)",
          0),
      0u)
      << a.body;

  HttpAnswer empty = s.server.get("/api/reports/retention?site=Nowhere", cookie);
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find(R"("debug": {"mode": "empty"})"), std::string::npos) << empty.body;
}

TEST(RetentionHttp, SoloVisitorDetailAnswersAsInProcess) {
  Served s;
  EXPECT_EQ(s.server.get("/api/reports/solo_analytics/visitor_detail?person_guid=v1&day=2026-06-03").status, 401);
  std::string cookie = s.server.login();
  HttpAnswer a = s.server.get("/api/reports/solo_analytics/visitor_detail?person_guid=v1&day=2026-06-03", cookie);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            json_of(solo_visitor_detail(s.store.view(), params({{"person_guid", "v1"}, {"day", "2026-06-03"}}))));
  EXPECT_EQ(
      a.body.rfind(
          R"({"ok": true, "visit": {"person_guid": "v1", "route_signature": "Выход", "duration_sec": 90, "steps_count": 1}, "steps": [{"step_no": 1, "zone_title": "Выход", "role": "exit", "first_seen_ms": 1780484400000, "last_seen_ms": 1780484490000,)",
          0),
      0u)
      << a.body;
}
