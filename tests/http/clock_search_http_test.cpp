// The machine's clock for the browser, the visit search over the whole period, and a link that
// needs a login kept through the login and scenario pages.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/report_fixture.h"
#include "support/scenario_data.h"
#include "support/server.h"

using namespace vantelor;

namespace {

json::object object_of(const HttpAnswer& a) { return json::parse(a.body).as_object(); }

// "from_ms:offset;" for each change of the zone within [from_ms, to_ms).
std::string changes_between(const json::object& clock, int64_t from_ms, int64_t to_ms) {
  std::string out;
  for (const json::value& c : clock.at("changes").as_array()) {
    const int64_t at = c.at("from_ms").as_int64();
    if (at >= from_ms && at < to_ms) out += std::to_string(at) + ":" + json_of(c.at("offset_minutes")) + ";";
  }
  return out;
}

}  // namespace

TEST(ClockHttp, AnswersTheMachineZoneWithItsChanges) {
  // 2026: summer time from 08.03 07:00 UTC to 01.11 06:00 UTC.
  const int64_t y2026 = 1767225600000, y2027 = 1798761600000;
  struct Case {
    const char* tz;
    int first;
    std::string changes_2026;
  } cases[] = {
      {"America/New_York", -300, "1772953200000:-240;1793512800000:-300;"},
      {"Europe/Moscow", 180, ""},  // no change since 2014; 1990 was +3 in winter
      {"UTC", 0, ""},
  };
  for (const Case& c : cases) {
    TestServer server(std::vector<std::pair<std::string, std::string>>{{"TZ", c.tz}});
    EXPECT_EQ(server.get("/api/clock").status, 401) << c.tz;
    const std::string cookie = server.login();
    HttpAnswer a = server.get("/api/clock", cookie);
    ASSERT_EQ(a.status, 200) << c.tz << " " << a.body;
    const json::object clock = object_of(a);
    EXPECT_EQ(json_of(clock.at("ok")), "true");
    EXPECT_EQ(changes_between(clock, y2026, y2027), c.changes_2026) << c.tz;
    const std::string today(clock.at("today").as_string());
    EXPECT_EQ(std::string(clock.at("now").as_string()).substr(0, 10), today) << c.tz;
    if (std::string(c.tz) != "Europe/Moscow") {
      EXPECT_EQ(clock.at("offset_minutes").as_int64(), c.first) << c.tz;
    }
    // The route takes no parameters: anything in the query leaves the zone's answer as it is.
    const std::string odd = server.get("/api/clock?offset_minutes=999&tz=%FF&from=-1", cookie).body;
    EXPECT_EQ(changes_between(json::parse(odd).as_object(), 0, INT64_MAX), changes_between(clock, 0, INT64_MAX))
        << c.tz;
    // Only read: a write to it is no route.
    EXPECT_EQ(server.post("/api/clock", "{}", cookie).status, 404) << c.tz;
  }
}

TEST(VisitSearchHttp, FindsVisitsOfTheWholePeriodAndLeavesTheListAsItWas) {
  TestServer server;
  make_small_scenario_db(server.home.path / "data" / "vantelor_demo_mall.sqlite", {"ТЦ", "Склад", "Магазин"});
  const std::string cookie = server.login();
  ASSERT_EQ(server.post("/api/demo/select", R"({"scenario": "mall"})", cookie).status, 200);
  const std::string route = "/api/reports/solo_analytics/export_json?site=__all__&";
  // Without a search the list is as before: its first visits and the total, no "matched".
  const json::object plain = object_of(server.get(route + "visitor_limit=2", cookie)).at("visitors").as_object();
  EXPECT_EQ(plain.at("items").as_array().size(), 2u);
  EXPECT_EQ(plain.at("total").as_int64(), 6);
  EXPECT_FALSE(plain.contains("matched"));
  EXPECT_EQ(server.get(route + "visitor_limit=2&visitor_search=%20%20", cookie).body,
            server.get(route + "visitor_limit=2", cookie).body);

  struct Case {
    std::string search;  // as sent, escaped
    int64_t limit, matched;
    std::string persons;  // of the items sent
  } cases[] = {
      {"%D0%A1%D0%9A%D0%9B%D0%90%D0%94", 50, 2, "v_Склад;v_Склад;"},  // "СКЛАД": any case
      {"23.06.2026", 1, 3, "v_"},                                     // the day as the list writes it
      {"2026-03-23", 50, 3, "v_"},
      {"%D0%9C%D0%B0%D0%B3", 50, 2, "v_Магазин;v_Магазин;"},  // the site
      {"nothing-like-it", 50, 0, ""},
      {"%FF%FE", 50, 0, ""},  // not UTF-8: no match, no error
      {std::string(1000, 'x'), 50, 0, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer a =
        server.get(route + "visitor_limit=" + std::to_string(c.limit) + "&visitor_search=" + c.search, cookie);
    ASSERT_EQ(a.status, 200) << c.search << " " << a.body;
    const json::object v = object_of(a).at("visitors").as_object();
    EXPECT_EQ(v.at("total").as_int64(), 6) << c.search;
    EXPECT_EQ(v.at("matched").as_int64(), c.matched) << c.search;
    std::string persons;
    for (const json::value& item : v.at("items").as_array())
      persons += std::string(item.at("person_guid").as_string()) + ";";
    EXPECT_EQ(static_cast<int64_t>(v.at("items").as_array().size()), std::min(c.limit, c.matched)) << c.search;
    if (c.persons == "v_")
      EXPECT_EQ(persons.substr(0, 2), "v_") << c.search;
    else
      EXPECT_EQ(persons, c.persons) << c.search;
  }
}

TEST(ReturnLinkHttp, TheReportsPageWithFiltersIsCarriedThroughLoginAndScenarioChoice) {
  TestServer server;
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/?site=%D0%A2%D0%A6&date_from=2026-06-01",
       "/login?next=%2F%3Fsite%3D%25D0%25A2%25D0%25A6%26date_from%3D2026-06-01"},
      {"/?a=b/c", "/login?next=%2F%3Fa%3Db%2Fc"},
      {"/", "/login"},  // nothing to come back to
      {"/select?next=/x", "/login"},
      {"/app?site=x", "/login"},
  };
  for (const Case& c : cases) EXPECT_EQ(server.get(c.target).header("Location"), c.location) << c.target;
  // Signed in without a scenario: the scenario page carries it on.
  const std::string cookie = server.login();
  EXPECT_EQ(server.get("/?site=x&date_to=2026-06-07", cookie).header("Location"),
            "/select?next=%2F%3Fsite%3Dx%26date_to%3D2026-06-07");
  EXPECT_EQ(server.get("/", cookie).header("Location"), "/select");
}
