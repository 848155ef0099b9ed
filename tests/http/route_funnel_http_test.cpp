// The route funnel through the real server: the session guard, the same answer as in process,
// and a clear 400 in Russian for every body that is not a route, never a 500.
#include <gtest/gtest.h>

#include "reports/route_funnel.h"
#include "support/report_fixture.h"
#include "support/server.h"

using namespace vantelor;

TEST(RouteFunnelHttp, AnswersTheRouteAndRefusesWhatIsNotOne) {
  ReportStore store({
      {.dt = "2026-06-01 09:00:00", .visitor = "v1", .zone = "Вход"},
      {.dt = "2026-06-01 09:05:00", .visitor = "v1", .zone = "Касса"},
      {.dt = "2026-06-01 09:09:00", .visitor = "v1", .zone = "Выход"},
      {.dt = "2026-06-02 10:00:00", .visitor = "v2", .site = "Магазин 2", .zone = "Вход"},
  });
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}});
  const std::string route = "/api/reports/zone_analytics/route_funnel";
  const std::string body = R"({"steps": ["Вход", "Касса", "Луна"]})";
  EXPECT_EQ(server.post(route, body).status, 401);
  const std::string cookie = server.login();

  HttpAnswer a = server.post(route + "?date_from=2026-06-01&date_to=2026-06-02", body, cookie);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, json_of(route_funnel(store.view(), {}, {"Вход", "Касса", "Луна"})));
  EXPECT_NE(a.body.find(R"("visits": 2)"), std::string::npos);  // both visits enter Вход
  // the query's site selects the chains
  EXPECT_EQ(server.post(route + "?site=%D0%9C%D0%B0%D0%B3%D0%B0%D0%B7%D0%B8%D0%BD_2", body, cookie).body,
            json_of(route_funnel(store.view(), params({{"site", "Магазин_2"}}), {"Вход", "Касса", "Луна"})));

  for (const std::string& bad : {std::string(""), std::string("not json"), std::string("[1]"), std::string("{}"),
                                 std::string(R"({"steps": "Вход"})"), std::string(R"({"steps": []})"),
                                 std::string(R"({"steps": [1, 2]})"), std::string(R"({"steps": ["", "Вход"]})"),
                                 std::string(R"({"steps": ["a","b","c","d","e","f","g","h","i","j","k"]})"),
                                 std::string("{\"steps\": [\"\xc3\"]}")}) {
    HttpAnswer r = server.post(route, bad, cookie);
    EXPECT_EQ(r.status, 400) << bad;
    json::object answer = json::parse(r.body).as_object();
    EXPECT_EQ(json_of(answer.at("ok")), "false") << bad;
    // the reason is Russian words (Cyrillic letters take two bytes starting 0xD0 or 0xD1)
    const std::string why(answer.at("error").as_string());
    EXPECT_NE(why.find_first_of("\xd0\xd1"), std::string::npos) << bad << " → " << why;
  }
}
