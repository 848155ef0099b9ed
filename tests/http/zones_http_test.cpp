// Zone analytics and the scenarios report through the real server: guard, status and the same
// answers as the functions give in process over the same database; the route funnel's body.
#include <gtest/gtest.h>

#include "reports/zones.h"
#include "support/report_fixture.h"
#include "support/server.h"

using namespace vantelor;

// Compares each report fetched over HTTP with the same report function called in this process on
// the same database file, so a difference points at routing, query decoding or serialisation. The
// events are stored before the server starts, and the expected objects are computed before the
// first authorised request. The store is declared before the server, so it is destroyed after the
// server process has been killed. The second half posts funnel definitions and then malformed
// bodies.
TEST(ZonesHttp, ReportsOverTheActiveDatabase) {
  ReportStore store({
      {.dt = "2026-06-01 09:00:00", .visitor = "v1", .zone = "Вход"},
      {.dt = "2026-06-01 09:05:00", .visitor = "v1", .zone = "Касса"},
      {.dt = "2026-06-01 09:09:00", .visitor = "v1", .zone = "Выход", .duration = 540},
      {.dt = "2026-06-02 10:00:00", .visitor = "v1", .zone = "Вход"},
      {.dt = "2026-06-02 10:30:00", .site = "Магазин 2", .zone = "Касса"},
  });
  // The child environment is set up with this variable removed, then the extra pairs are applied,
  // so the path given here is what the server sees.
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}});
  EXPECT_EQ(server.get("/api/reports/zone_analytics/summary").status, 401);
  EXPECT_EQ(server.get("/api/reports/scenarios").status, 401);
  const std::string cookie = server.login();

  // The target and the parameters need not match literally. The summary range spans both stored
  // days and must equal the unfiltered summary, lang and tz_add must leave the scenarios answer
  // unchanged, and the July range holds no stored event.
  struct Case {
    std::string target;
    json::object expected;
  } cases[] = {
      {"/api/reports/zone_analytics/summary?date_from=2026-06-01&date_to=2026-06-02", zone_summary(store.view(), {})},
      // site=Магазин_1, percent-encoded as the front end sends it
      {"/api/reports/zone_analytics/pairs?site=%D0%9C%D0%B0%D0%B3%D0%B0%D0%B7%D0%B8%D0%BD_1&limit=1",
       zone_pairs(store.view(), params({{"site", "Магазин_1"}, {"limit", "1"}}))},
      {"/api/reports/zone_analytics/hourly?date_from=2026-06-02",
       zone_hourly(store.view(), params({{"date_from", "2026-06-02"}}))},
      {"/api/reports/zone_analytics/duration_distribution", zone_duration(store.view(), {})},
      {"/api/reports/zone_analytics/quality", zone_quality(store.view(), {})},
      {"/api/reports/zone_analytics/coverage?date_from=2026-07-01&date_to=2026-07-02",
       zone_coverage(store.view(), params({{"date_from", "2026-07-01"}, {"date_to", "2026-07-02"}}))},
      {"/api/reports/zone_analytics/meta", zone_meta()},
      {"/api/reports/scenarios?lang=ru&tz_add=3", scenarios(store.view(), {})},
  };
  for (const auto& c : cases) {
    HttpAnswer a = server.get(c.target, cookie);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << c.target;
    // Text is compared, so key order and number formatting count too.
    EXPECT_EQ(a.body, json_of(c.expected)) << c.target;
  }
  // the answers carry the data, not only their form
  EXPECT_NE(server.get("/api/reports/zone_analytics/pairs?limit=1", cookie).body.find("\"visitors_count\": 1"),
            std::string::npos);

  // The limit travels in the query string while the steps travel in the body, and the function
  // takes them as separate arguments.
  const std::string route = "/api/reports/zone_analytics/custom_route";
  EXPECT_EQ(server.post(route, "{}").status, 401);
  const std::string body = R"({"title": "Путь", "steps": [{"title": "Вход"}, {"role": "zone"}, {}]})";
  HttpAnswer funnel = server.post(route + "?limit=1", body, cookie);
  EXPECT_EQ(funnel.status, 200);
  EXPECT_EQ(funnel.body,
            json_of(zone_custom_route(store.view(), params({{"limit", "1"}}), json::parse(body).as_object())));
  // An empty body must give the same answer as an empty object with no parameters.
  EXPECT_EQ(server.post(route, "", cookie).body, json_of(zone_custom_route(store.view(), {}, {})));

  // A body that is not a JSON object is the client's error, answered 400 with the reason.
  for (const char* bad : {"[1, 2]", "\"steps\"", "{\"steps\": ", "not json"}) {
    // The first two bodies are valid JSON of the wrong type, an array and a string; the last two
    // do not parse.
    HttpAnswer a = server.post(route, bad, cookie);
    EXPECT_EQ(a.status, 400) << bad;
    json::object answer = json::parse(a.body).as_object();
    EXPECT_EQ(json_of(answer.at("ok")), "false") << bad;
    EXPECT_FALSE(answer.at("error").as_string().empty()) << bad;
  }
}
