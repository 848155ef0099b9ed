// The route funnel: which visits pass the named zones in order (steps need not be adjacent,
// repeats need a new stay), shares, conversions and times between steps, unknown zones and an
// empty period; and which request bodies are a route at all.
#include <gtest/gtest.h>

#include "reports/route_funnel.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

Ev at(std::string dt, std::optional<std::string> visitor, std::string zone) {
  return Ev{.dt = std::move(dt), .visitor = std::move(visitor), .zone = std::move(zone)};
}

// Six visits, counted by hand in the cases below.
std::vector<Ev> visits() {
  return {
      // v1: the whole route in order
      at("2026-06-01 10:00:00", "v1", "Вход"),
      at("2026-06-01 10:02:00", "v1", "Атриум"),
      at("2026-06-01 10:10:00", "v1", "Касса"),
      at("2026-06-01 10:20:00", "v1", "Выход"),
      // v2: Касса before Атриум
      at("2026-06-01 11:00:00", "v2", "Вход"),
      at("2026-06-01 11:05:00", "v2", "Касса"),
      at("2026-06-01 11:06:00", "v2", "Атриум"),
      at("2026-06-01 11:30:00", "v2", "Выход"),
      // v3: another zone between Вход and Атриум, no exit
      at("2026-06-01 12:00:00", "v3", "Вход"),
      at("2026-06-01 12:03:00", "v3", "Фудкорт"),
      at("2026-06-01 12:09:00", "v3", "Атриум"),
      // v4: two rows of one stay in Атриум, then back to Вход and Атриум again
      at("2026-06-01 13:00:00", "v4", "Вход"),
      at("2026-06-01 13:01:00", "v4", "Атриум"),
      at("2026-06-01 13:05:00", "v4", "Атриум"),
      at("2026-06-01 13:06:00", "v4", "Вход"),
      at("2026-06-01 13:10:00", "v4", "Атриум"),
      // an event without visitor id is a visit of its own; v1 on another day is another visit
      at("2026-06-01 14:00:00", std::nullopt, "Атриум"),
      at("2026-06-02 09:00:00", "v1", "Атриум"),
  };
}

std::vector<int64_t> visits_of(const json::object& answer) {
  std::vector<int64_t> out;
  for (const json::value& s : answer.at("steps").as_array()) out.push_back(s.at("visits").as_int64());
  return out;
}

}  // namespace

TEST(RouteFunnel, CountsSharesConversionsAndMedianTimes) {
  ReportStore store;
  store.add(visits());
  json::object a = route_funnel(store.view(), {}, {"Вход", "Атриум", "Касса"});
  // Атриум after Вход: 120 s (v1), 360 s (v2), 540 s (v3), 60 s (v4): median 240; Касса after
  // Атриум only for v1, 480 s. The zones by visits that enter them, ties in order of first sight.
  EXPECT_EQ(json_of(a), json_norm(R"({"ok": true, "visits_total": 6, "steps": [
      {"step": 1, "zone": "Вход", "known": true, "visits": 4, "share_of_first_pct": 100.0,
       "conversion_pct": null, "median_time_from_prev_sec": null},
      {"step": 2, "zone": "Атриум", "known": true, "visits": 4, "share_of_first_pct": 100.0,
       "conversion_pct": 100.0, "median_time_from_prev_sec": 240.0},
      {"step": 3, "zone": "Касса", "known": true, "visits": 1, "share_of_first_pct": 25.0,
       "conversion_pct": 25.0, "median_time_from_prev_sec": 480.0}],
    "zones": [{"zone": "Атриум", "visits": 6}, {"zone": "Вход", "visits": 4}, {"zone": "Касса", "visits": 2},
              {"zone": "Выход", "visits": 2}, {"zone": "Фудкорт", "visits": 1}]})"));
}

TEST(RouteFunnel, OrderGapsRepeatsAndUnknownZones) {
  ReportStore store;
  store.add(visits());
  struct Case {
    std::vector<std::string> steps;
    std::vector<int64_t> visits;
  } cases[] = {
      {{"Касса", "Атриум"}, {2, 1}},            // order counts: only v2 enters Атриум after Касса
      {{"Вход", "Выход"}, {4, 2}},              // steps need not be adjacent
      {{"Атриум", "Атриум"}, {6, 1}},           // a repeat needs a new stay: two rows of one stay are one
      {{"Вход", "Вход", "Атриум"}, {4, 1, 1}},  // v4 comes back to Вход and then to Атриум
      {{"Вход", "Луна", "Атриум"}, {4, 0, 0}},  // an unknown zone stops every visit there
      {{"Луна"}, {0}},
      {{"вход", "АТРИУМ"}, {4, 4}},  // zone names match without regard to case
      {{"Выход", "Вход"}, {2, 0}},
  };
  for (const Case& c : cases) {
    json::object a = route_funnel(store.view(), {}, c.steps);
    EXPECT_EQ(visits_of(a), c.visits) << c.steps.front() << " → " << c.steps.back();
  }
  json::object unknown = route_funnel(store.view(), {}, {"Вход", "Луна", "Атриум"});
  const json::array& s = unknown.at("steps").as_array();
  EXPECT_EQ(json_of(s[1]), json_norm(R"({"step": 2, "zone": "Луна", "known": false, "visits": 0,
      "share_of_first_pct": 0.0, "conversion_pct": 0.0, "median_time_from_prev_sec": null})"));
  // no conversion from a step that no visit reached
  EXPECT_EQ(json_of(s[2].at("conversion_pct")), "null");
  EXPECT_EQ(
      json_of(
          route_funnel(store.view(), {}, {"Вход", "Выход"}).at("steps").as_array()[1].at("median_time_from_prev_sec")),
      "1500.0");  // 1200 s (v1) and 1800 s (v2)
}

TEST(RouteFunnel, SiteAndDaysSelectTheChains) {
  ReportStore store;
  store.add(visits());
  store.add({Ev{.dt = "2026-06-01 15:00:00", .visitor = "w1", .site = "Магазин 2", .zone = "Вход"}});
  EXPECT_EQ(visits_of(route_funnel(store.view(), params({{"date_from", "2026-06-02"}}), {"Атриум"})),
            std::vector<int64_t>{1});
  EXPECT_EQ(visits_of(route_funnel(store.view(), params({{"site", "Магазин_2"}}), {"Вход", "Атриум"})),
            (std::vector<int64_t>{1, 0}));
  // a period without events: nothing passes, no share of nothing, no zones to offer
  EXPECT_EQ(json_of(route_funnel(store.view(), params({{"date_from", "2026-07-01"}, {"date_to", "2026-07-02"}}),
                                 {"Вход", "Атриум"})),
            json_norm(R"({"ok": true, "visits_total": 0, "steps": [
      {"step": 1, "zone": "Вход", "known": false, "visits": 0, "share_of_first_pct": null,
       "conversion_pct": null, "median_time_from_prev_sec": null},
      {"step": 2, "zone": "Атриум", "known": false, "visits": 0, "share_of_first_pct": null,
       "conversion_pct": null, "median_time_from_prev_sec": null}], "zones": []})"));
}

TEST(RouteFunnel, EmptyStore) {
  ReportStore store;
  EXPECT_EQ(visits_of(route_funnel(store.view(), {}, {"Вход"})), std::vector<int64_t>{0});
  EXPECT_EQ(route_funnel(store.view(), {}, {"Вход"}).at("visits_total").as_int64(), 0);
}

TEST(RouteSteps, ReadsARouteOrSaysWhyNot) {
  struct Case {
    std::string body;
    std::vector<std::string> zones;  // when it is a route
    std::string error;               // a part of the reason otherwise
  } cases[] = {
      {R"({"steps": ["Вход", " Атриум ", "Выход"]})", {"Вход", "Атриум", "Выход"}, ""},
      {R"({"steps": ["<img src=x>"], "title": 5})", {"<img src=x>"}, ""},
      {"", {}, "JSON-объект"},
      {"not json", {}, "JSON-объект"},
      {"[\"Вход\"]", {}, "JSON-объект"},
      {"{\"steps\": ", {}, "JSON-объект"},
      {"{}", {}, "списком"},
      {R"({"steps": "Вход"})", {}, "списком"},
      {R"({"steps": {"0": "Вход"}})", {}, "списком"},
      {R"({"steps": []})", {}, "пуст"},
      {R"({"steps": ["1","2","3","4","5","6","7","8","9","10","11"]})", {}, "не больше 10"},
      {R"({"steps": ["Вход", 5]})", {}, "Шаг 2: зона должна быть текстом"},
      {R"({"steps": [null]})", {}, "Шаг 1: зона должна быть текстом"},
      {R"({"steps": [{"title": "Вход"}]})", {}, "Шаг 1: зона должна быть текстом"},
      {R"({"steps": ["Вход", "  "]})", {}, "Шаг 2: не указана зона"},
      {"{\"steps\": [\"" + std::string(201, 'a') + "\"]}", {}, "длиннее 200"},
      {"{\"steps\": [\"\xff\"]}", {}, "UTF-8"},
      {"{\"steps\": [\"" + std::string(70000, 'a') + "\"]}", {}, "Слишком большое"},
  };
  for (const Case& c : cases) {
    RouteSteps r = route_steps(c.body);
    EXPECT_EQ(r.zones, c.zones) << c.body.substr(0, 60);
    if (c.error.empty())
      EXPECT_EQ(r.error, "") << c.body.substr(0, 60);
    else
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.body.substr(0, 60) << " → " << r.error;
  }
  // 200 letters of any script are a name, not too long
  std::string name;
  for (int i = 0; i < 200; ++i) name += "ж";
  EXPECT_EQ(route_steps("{\"steps\": [\"" + name + "\"]}").zones, std::vector<std::string>{name});
}
