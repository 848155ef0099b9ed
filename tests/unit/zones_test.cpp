// Visit chains and the zone reports: chain keys and records, the summary counts, transitions
// between zones with their tie order and limit, hourly roles, duration bands, completeness,
// coverage, roles and the demonstration route funnel.
#include <gtest/gtest.h>

#include "reports/engine/row_selection.h"
#include "reports/zones.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

using Visitor = std::optional<std::string>;
constexpr std::nullopt_t none = std::nullopt;

// One event in a zone, with an optional event type and visit duration.
Ev at(std::string dt, Visitor visitor, std::optional<std::string> zone, std::optional<int64_t> duration = none,
      std::optional<std::string> type = none) {
  return Ev{.dt = std::move(dt),
            .visitor = std::move(visitor),
            .zone = std::move(zone),
            .event_type = std::move(type),
            .duration = duration};
}

// Ten chains: six with entry and exit (one visitor on two days), two with an entry only, one
// with an exit only and one event without visitor id in a plain zone.
std::vector<Ev> ten_chains() {
  return {
      at("2026-06-01 09:00:00", "v1", "Вход", 100),
      at("2026-06-01 09:02:00", "v2", "Вход", 200),  // v2 interleaves with v1
      at("2026-06-01 09:05:00", "v1", "Выход", 100),
      at("2026-06-01 09:20:00", "v2", "Выход", 150),
      at("2026-06-01 09:30:00", "v3", "Вход", 300),
      at("2026-06-01 09:35:00", "v3", "Касса", 300),
      at("2026-06-01 09:40:00", "v3", "Выход", 300),
      at("2026-06-01 10:00:00", "v4", "Вход"),
      at("2026-06-01 10:05:00", "v4", "Выход"),
      at("2026-06-01 10:10:00", " v5 ", "Вход", 400),  // the same person as "v5"
      at("2026-06-01 10:15:00", "v5", "Выход", 400),
      at("2026-06-01 11:00:00", "v6", "Вход", 50),
      at("2026-06-01 11:10:00", "v7", "Касса", none, "entry"),  // the event type gives the role
      at("2026-06-01 11:20:00", "v8", "Касса", none, "exit"),
      at("2026-06-01 12:00:00", none, "Касса", none, "zone"),
      at("2026-06-02 09:00:00", "v1", "Вход", 600),
      at("2026-06-02 09:10:00", "v1", "Выход", 600),
  };
}

std::string items_of(const json::object& answer) { return json_of(answer.at("items")); }

}  // namespace

TEST(VisitChains, KeysRecordsAndOrder) {
  ReportStore store;
  std::vector<int64_t> ids = store.add(ten_chains());
  for (int64_t id : store.add({at("2026-06-01 12:00:00", "", "Касса"), at("2026-06-01 12:00:00", " ", "Касса")}))
    ids.push_back(id);
  Selection sel = store.view().select({});
  VisitChains v = visit_chains(sel);

  struct Expected {
    std::string key;
    std::vector<int64_t> ids;
    int64_t duration;
    bool entry, exit;
  };
  const std::string ev = "2026-06-01:event_";
  std::vector<Expected> expected = {
      {"2026-06-01:v1", {ids[0], ids[2]}, 100, true, true},
      {"2026-06-01:v2", {ids[1], ids[3]}, 200, true, true},  // the largest duration
      {"2026-06-01:v3", {ids[4], ids[5], ids[6]}, 300, true, true},
      {"2026-06-01:v4", {ids[7], ids[8]}, 0, true, true},  // no durations
      {"2026-06-01:v5", {ids[9], ids[10]}, 400, true, true},
      {"2026-06-01:v6", {ids[11]}, 50, true, false},
      {"2026-06-01:v7", {ids[12]}, 0, true, false},
      {"2026-06-01:v8", {ids[13]}, 0, false, true},
      // events without a visitor id (null, empty, blank) are chains of their own
      {ev + std::to_string(ids[14]), {ids[14]}, 0, false, false},
      {ev + std::to_string(ids[17]), {ids[17]}, 0, false, false},
      {ev + std::to_string(ids[18]), {ids[18]}, 0, false, false},
      {"2026-06-02:v1", {ids[15], ids[16]}, 600, true, true},  // the same visitor on another day
  };
  ASSERT_EQ(v.chains.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const VisitChain& c = v.chains[i];
    const Expected& e = expected[i];
    EXPECT_EQ(c.key(), e.key) << i;
    std::vector<int64_t> got;
    for (const DetectionRow* r : v.rows(c)) got.push_back(r->id());
    EXPECT_EQ(got, e.ids) << e.key;
    EXPECT_EQ(c.duration, e.duration) << e.key;
    EXPECT_EQ(c.has_entry, e.entry) << e.key;
    EXPECT_EQ(c.has_exit, e.exit) << e.key;
  }
}

TEST(VisitChains, RolesComeFromZoneTitleAndEventType) {
  ReportStore store({
      {.dt = "2026-06-01 09:00:00", .visitor = "a", .camera = "Вход 2"},                     // camera as the title
      {.dt = "2026-06-01 09:00:00", .visitor = "b", .camera = "x", .zone = "Вход/Выход"},    // exit is tested first
      {.dt = "2026-06-01 09:00:00", .visitor = "c", .zone = "Касса", .event_type = "EXIT"},  // any case
      {.dt = "2026-06-01 09:00:00", .visitor = "d", .zone = "Касса", .event_type = "zone"},
      {.dt = "2026-06-01 09:00:00", .visitor = "e", .zone = "Касса"},  // the same zone, no event type
      {.dt = "2026-06-01 09:00:00", .visitor = "f", .camera = "Main entrance", .zone = " "},
      {.dt = "2026-06-01 09:00:00", .visitor = "g"},  // "Зона без названия"
  });
  Selection sel = store.view().select({});
  RowZones z = row_zones(sel);
  std::vector<Role> roles;
  for (const DetectionRow& r : sel.rows) roles.push_back(r.role());
  EXPECT_EQ(roles,
            (std::vector<Role>{Role::entry, Role::exit, Role::exit, Role::zone, Role::zone, Role::entry, Role::zone}));
  std::vector<std::string> titles;
  for (uint32_t no : z.zone) titles.emplace_back(z.titles.text(no));
  EXPECT_EQ(titles, (std::vector<std::string>{"Вход 2", "Вход/Выход", "Касса", "Касса", "Касса", "Main entrance",
                                              "Зона без названия"}));
}

TEST(ZoneSummary, TenChainsWholeAnswer) {
  ReportStore store;
  store.add(ten_chains());
  EXPECT_EQ(json_of(zone_summary(store.view(), {})), json_norm(R"({"ok": true, "summary": {
    "visits_total": 10, "visits_full_entry_exit": 6,
    "avg_duration_sec": 275.0, "p50_duration_sec": 250.0, "p90_duration_sec": 500.0,
    "returning_percent": 10.0, "visitors_returning": 1, "visitors_total": 10, "full_visit_percent": 60.0,
    "incomplete_no_exit": 2, "visits_with_entry": 8, "incomplete_no_entry": 2, "visits_with_exit": 7,
    "zone_only_visits": 1}})"));

  // The period narrows the chains: the second day alone holds v1's second visit.
  json::object day2 = zone_summary(store.view(), params({{"date_from", "2026-06-02"}}));
  EXPECT_EQ(json_of(day2.at("summary").at("visits_total")), "1");
  EXPECT_EQ(json_of(day2.at("summary").at("visitors_returning")), "0");
  EXPECT_EQ(json_of(day2.at("summary").at("avg_duration_sec")), "600.0");
}

TEST(ZoneSummary, EmptyPeriod) {
  ReportStore store;
  store.add(ten_chains());
  EXPECT_EQ(json_of(zone_summary(store.view(), params({{"site", "Склад"}}))), json_norm(R"({"ok": true, "summary": {
    "visits_total": 0, "visits_full_entry_exit": 0,
    "avg_duration_sec": null, "p50_duration_sec": null, "p90_duration_sec": null,
    "returning_percent": 0.0, "visitors_returning": 0, "visitors_total": 0, "full_visit_percent": 0.0,
    "incomplete_no_exit": 0, "visits_with_entry": 0, "incomplete_no_entry": 0, "visits_with_exit": 0,
    "zone_only_visits": 0}})"));
}

namespace {

// Transitions: C→D first in time, A→B twice (one chain merges A, A; another goes A, B, A, B),
// B→A once, a chain that stays in A, and E→F whose dt texts sort against their times.
ReportStore transitions_store() {
  return ReportStore({
      at("2026-06-01 09:00:00", "v3", none),  // no zone: the camera names it
      at("2026-06-01 09:02:00", "v3", "D"),
      at("2026-06-01 10:00:00", "v1", "A"),
      at("2026-06-01 10:01:00", "v1", " A "),  // the same zone: merged, the stay starts at 10:00
      at("2026-06-01 10:03:00", "v1", "B"),
      at("2026-06-01 11:00:00", "v2", "A"),
      at("2026-06-01 11:00:30", "v2", "B"),
      at("2026-06-01 11:02:00", "v2", "A"),
      at("2026-06-01 11:02:10", "v2", "B"),
      at("2026-06-01 12:00:00", "v4", "A"),
      at("2026-06-01 12:05:00", "v4", "A"),
      at("2026-06-01T12:00:00", "v5", "F"),  // "T" sorts after " ": F follows E though earlier
      at("2026-06-01 13:00:00", "v5", "E"),
  });
}

std::string pair_item(const std::string& a, const std::string& b, int64_t count, const std::string& avg,
                      const std::string& p50, const std::string& p90) {
  return R"({"from_zone_id": ")" + a + R"(", "from_zone_title": ")" + a + R"(", "to_zone_id": ")" + b +
         R"(", "to_zone_title": ")" + b + R"(", "visitors_count": )" + std::to_string(count) + R"(, "avg_time_sec": )" +
         avg + R"(, "p50_time_sec": )" + p50 + R"(, "p90_time_sec": )" + p90 + "}";
}

}  // namespace

TEST(ZonePairs, MergingCountsTimesAndTieOrder) {
  ReportStore store = transitions_store();
  store.exec("UPDATE detections SET camera_id = 'C' WHERE zone IS NULL");
  const std::string ab = pair_item("A", "B", 2, "73.33333333333333", "30.0", "150.0");  // times 180, 30, 10
  const std::string cd = pair_item("C", "D", 1, "120.0", "120.0", "120.0");
  const std::string ba = pair_item("B", "A", 1, "90.0", "90.0", "90.0");
  const std::string ef = pair_item("E", "F", 1, "0.0", "0.0", "0.0");  // a negative time counts as 0
  EXPECT_EQ(json_of(zone_pairs(store.view(), {})),
            json_norm("{\"ok\": true, \"items\": [" + ab + "," + cd + "," + ba + "," + ef + "]}"));

  struct Case {
    std::string limit;
    std::string items;
  } cases[] = {
      {"1", "[" + ab + "]"},
      {"0", "[]"},
      {" 2 ", "[" + ab + "," + cd + "]"},
      {"+2", "[" + ab + "," + cd + "]"},
      {"-3", "[]"},                                              // a negative limit keeps nothing
      {"abc", "[" + ab + "," + cd + "," + ba + "," + ef + "]"},  // not a whole number: the default
      {"2.5", "[" + ab + "," + cd + "," + ba + "," + ef + "]"},
      {"99999999999999999999999", "[" + ab + "," + cd + "," + ba + "," + ef + "]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(items_of(zone_pairs(store.view(), params({{"limit", c.limit}}))), json_norm(c.items))
        << "limit " << c.limit;
}

TEST(ZonePairs, DefaultLimitIsHundred) {
  // 101 distinct pairs, each made by one chain: only the first 100 in order of occurrence.
  std::vector<Ev> rows;
  for (int i = 0; i < 101; ++i) {
    char dt[32];
    std::snprintf(dt, sizeof dt, "2026-06-01 %02d:%02d:00", 8 + i / 60, i % 60);
    std::string v = "v" + std::to_string(i);
    rows.push_back(at(dt, v, "Z" + std::to_string(i)));
    rows.push_back(at(dt, v, "Y"));
  }
  ReportStore store;
  store.add(rows);
  json::array items = zone_pairs(store.view(), {}).at("items").as_array();
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(json_of(items.back().at("from_zone_id")), "\"Z99\"");
  EXPECT_EQ(zone_pairs(store.view(), params({{"limit", "1000"}})).at("items").as_array().size(), 101u);
}

TEST(ZoneHourly, RolesAndDistinctPersonsPerHour) {
  ReportStore store({
      at("2026-06-01 09:10:00", "v1", "Вход"), at("2026-06-01 09:20:00", "v1", "Касса"),
      at("2026-06-01 09:30:00", "v2", "Выход"), at("2026-06-01 10:00:00", "v1", "Выход"),
      at("2026-06-01 10:00:00", none, "Касса"),
      at("2026-06-01 10:00:00", none, "Касса"),  // two events without visitor id: two persons
      at("2026-06-01T23:59:59", "v3", "Касса"),
      at("2026-06-02 09:05:00", "v1", "Вход"),  // v1 again in hour 9, on another day: one person
  });
  auto item = [](int h, int unique, int entry, int exit, int zone) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  R"({"hour": %d, "label": "%02d:00", "unique": %d, "entry": %d, "exit": %d, "zone": %d})", h, h,
                  unique, entry, exit, zone);
    return std::string(buf);
  };
  std::string expected = "{\"ok\": true, \"items\": [";
  for (int h = 0; h < 24; ++h) {
    if (h) expected += ",";
    expected += h == 9    ? item(9, 2, 2, 1, 1)
                : h == 10 ? item(10, 3, 0, 1, 2)
                : h == 23 ? item(23, 1, 0, 0, 1)
                          : item(h, 0, 0, 0, 0);
  }
  EXPECT_EQ(json_of(zone_hourly(store.view(), {})), json_norm(expected + "]}"));

  json::array empty = zone_hourly(store.view(), params({{"site", "Склад"}})).at("items").as_array();
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(json_of(empty[7]), item(7, 0, 0, 0, 0));
}

TEST(ZoneDuration, BandEdges) {
  ReportStore store;
  std::vector<Ev> rows;
  int n = 0;
  auto chain = [&](std::vector<std::optional<int64_t>> durations) {
    std::string v = "v" + std::to_string(n++);
    for (auto d : durations) rows.push_back(at("2026-06-01 10:00:00", v, "Касса", d));
  };
  chain({none});
  chain({0});
  chain({-5});
  chain({299});
  chain({299, 300});  // the largest duration of the chain: 300
  chain({899});
  chain({900});
  chain({1799});
  chain({1800});
  chain({3599});
  chain({3600});
  chain({999999999});
  chain({1000000000});  // beyond the last band: counted nowhere
  store.add(rows);
  EXPECT_EQ(json_of(zone_duration(store.view(), {})), json_norm(R"({"ok": true, "items": [
    {"label": "до 5 мин", "count": 4}, {"label": "5–15 мин", "count": 2}, {"label": "15–30 мин", "count": 2},
    {"label": "30–60 мин", "count": 2}, {"label": "60+ мин", "count": 2}]})"));
  EXPECT_EQ(items_of(zone_duration(store.view(), params({{"date_from", "2026-07-01"}, {"date_to", "2026-07-01"}}))),
            json_norm(R"([
    {"label": "до 5 мин", "count": 0}, {"label": "5–15 мин", "count": 0}, {"label": "15–30 мин", "count": 0},
    {"label": "30–60 мин", "count": 0}, {"label": "60+ мин", "count": 0}])"));
}

TEST(ZoneQuality, CountsOfTheSummary) {
  ReportStore store;
  store.add(ten_chains());
  EXPECT_EQ(json_of(zone_quality(store.view(), {})), json_norm(R"({"ok": true, "items": [
    {"title": "С входом", "count": 8}, {"title": "С выходом", "count": 7},
    {"title": "Полный вход → выход", "count": 6}, {"title": "Только зоны", "count": 1}]})"));
  EXPECT_EQ(items_of(zone_quality(store.view(), params({{"site", "Склад"}}))), json_norm(R"([
    {"title": "С входом", "count": 0}, {"title": "С выходом", "count": 0},
    {"title": "Полный вход → выход", "count": 0}, {"title": "Только зоны", "count": 0}])"));
}

// A time that SQLite selects (its date() is "2026-02-30") but that does not parse: the summary,
// completeness and duration bands never read hours and answer; the scenarios read them and fail
// on that row, as the hourly report does.
TEST(ZoneQuality, AnUnreadableTimeFailsOnlyTheReportsThatReadHours) {
  ReportStore store;
  store.add({at("2026-03-01 10:00:00", "v1", "Вход", 60), at("2026-02-30 10:00:00", "v2", "Выход", 120)});
  const QueryParams q = params({{"date_from", "2026-02-28"}, {"date_to", "2026-03-01"}});
  for (int round = 0; round < 2; ++round) {  // the second round meets what the first one shared
    EXPECT_EQ(zone_summary(store.view(), q).at("summary").at("visits_total").as_int64(), 2);
    EXPECT_EQ(items_of(zone_quality(store.view(), q)), json_norm(R"([
      {"title": "С входом", "count": 1}, {"title": "С выходом", "count": 1},
      {"title": "Полный вход → выход", "count": 0}, {"title": "Только зоны", "count": 0}])"));
    EXPECT_EQ(zone_duration(store.view(), q).at("items").at(0).at("count").as_int64(), 2);
    EXPECT_ANY_THROW(scenarios(store.view(), q));
    EXPECT_ANY_THROW(zone_hourly(store.view(), q));
  }
}

TEST(ZoneCoverage, EventsOfThePeriod) {
  ReportStore store({
      {.dt = "2026-06-01 10:00:00", .site = "Магазин 1"},
      {.dt = "2026-06-02 23:59:59", .site = "Магазин 1"},
      {.dt = "2026-06-03 10:00:00", .site = "Магазин 1"},
      {.dt = "2026-06-02 10:00:00", .site = "Магазин 2"},
  });
  const std::string warning = "Нет загруженных событий за выбранный период.";
  struct Case {
    QueryParams q;
    int64_t events;
  } cases[] = {
      {{}, 4},
      {params({{"site", "Магазин_2"}}), 1},
      {params({{"date_from", "2026-06-02"}, {"date_to", "2026-06-02"}}), 2},
      {params({{"date_from", "2026-06-05"}}), 1},  // 06-05 before the last day 06-03: swapped
      {params({{"date_from", "2026-06-05"}, {"date_to", "2026-06-06"}}), 0},
      {params({{"site", "Склад"}}), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_of(zone_coverage(store.view(), c.q)),
              json_norm("{\"ok\": true, \"events\": " + std::to_string(c.events) + ", \"warning\": \"" +
                        (c.events ? "" : warning) + "\"}"));
}

TEST(ZoneMeta, FixedRoles) {
  EXPECT_EQ(json_of(zone_meta()), R"({"ok": true, "roles": ["entry", "zone", "exit"], "mode": "demo"})");
}

TEST(ZoneCustomRoute, FunnelScaledByTransitions) {
  // 50 chains from A to B: the transitions sum to 50.
  std::vector<Ev> rows;
  for (int i = 0; i < 50; ++i) {
    std::string v = "v" + std::to_string(i);
    rows.push_back(at("2026-06-01 10:00:00", v, "A"));
    rows.push_back(at("2026-06-01 10:05:00", v, "B"));
  }
  ReportStore store;
  store.add(rows);
  auto step = [](const std::string& title, int64_t count, const std::string& conv, int64_t avg, int64_t p90) {
    return R"({"title": ")" + title + R"(", "count": )" + std::to_string(count) + R"(, "conversion_from_prev": )" +
           conv + R"(, "avg_time_from_prev_sec": )" + std::to_string(avg) + R"(, "p90_time_from_prev_sec": )" +
           std::to_string(p90) + "}";
  };
  json::object body =
      json::parse(R"({"title": "Мой путь", "steps": [{"title": "Вход"}, {"role": "zone"}, {}]})").as_object();
  EXPECT_EQ(json_of(zone_custom_route(store.view(), {}, body)),
            json_norm("{\"ok\": true, \"items\": [" + step("Вход", 50, "null", 420, 1200) + "," +
                      step("zone", 39, "78.0", 600, 1440) + "," + step("Шаг 3", 30, "78.0", 780, 1680) +
                      "], \"title\": \"Мой путь\"}"));

  // Without steps (or with steps that are no list, or an empty list): entry and exit.
  const std::string defaults =
      "[" + step("Вход", 50, "null", 420, 1200) + "," + step("Выход", 39, "78.0", 600, 1440) + "]";
  for (const char* b :
       {"{}", R"({"steps": "Вход"})", R"({"steps": []})", R"({"steps": {"title": "x"}, "title": ""})"}) {
    json::object answer = zone_custom_route(store.view(), {}, json::parse(b).as_object());
    EXPECT_EQ(items_of(answer), json_norm(defaults)) << b;
    EXPECT_EQ(json_of(answer.at("title")), "\"Маршрут\"") << b;
  }

  // Steps that are not objects, or whose title and role are empty, are numbered; other values
  // of title give their text.
  json::object odd = json::parse(R"({"title": 7, "steps": [5, "Касса", null, {"title": "", "role": ""},
                                     {"title": 12}, {"title": false, "role": "exit"}]})")
                         .as_object();
  json::object answer = zone_custom_route(store.view(), {}, odd);
  std::vector<std::string> titles;
  for (const auto& item : answer.at("items").as_array()) titles.emplace_back(item.at("title").as_string());
  EXPECT_EQ(titles, (std::vector<std::string>{"Шаг 1", "Шаг 2", "Шаг 3", "Шаг 4", "12", "exit"}));
  EXPECT_EQ(json_of(answer.at("title")), "\"7\"");

  // limit cuts the pairs as in zone_pairs; an empty period counts from a base of 1.
  store.add({at("2026-06-01 11:00:00", "w", "C"), at("2026-06-01 11:01:00", "w", "D")});
  EXPECT_EQ(json_of(zone_custom_route(store.view(), {}, {}).at("items").at(0).at("count")), "51");
  EXPECT_EQ(json_of(zone_custom_route(store.view(), params({{"limit", "1"}}), {}).at("items").at(0).at("count")), "50");
  EXPECT_EQ(items_of(zone_custom_route(store.view(), params({{"site", "Склад"}}), body)),
            json_norm("[" + step("Вход", 1, "null", 420, 1200) + "," + step("zone", 0, "78.0", 600, 1440) + "," +
                      step("Шаг 3", 0, "78.0", 780, 1680) + "]"));
}
