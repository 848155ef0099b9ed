// Solo visitor detail: a whole answer, the cut to eight steps, the stand-in events of an unknown
// visitor, an empty day, and the parameters that do not apply.
#include <gtest/gtest.h>

#include "reports/solo.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// The day's events: v1 at two sites (its exit at the other one), v2 before it.
struct DayStore {
  // Members are built in declaration order, so ScopedTz is in force before the store is built and
  // until after it is destroyed; keep it first. The expected milliseconds rest on UTC: 10:00 is
  // 1780272000 + 36000 = 1780308000 s.
  ScopedTz tz{"UTC"};  // 2026-06-01 00:00:00 is 1780272000 s
  // The spaces in " v1" and " Атриум " must not show in an answer: the 10:20 exit still belongs to
  // v1, and the zone comes out as "Атриум". The 10:00 row has no zone, so its step is titled by
  // the camera, "Вход 1".
  ReportStore store{
      {.dt = "2026-06-01 09:00:00", .visitor = "v2", .camera = "Касса", .zone = "Кассы", .duration = 30},
      {.dt = "2026-06-01 10:00:00", .visitor = "v1", .camera = "Вход 1", .event_type = "entry"},
      {.dt = "2026-06-01 10:05:00",
       .visitor = "v1",
       .camera = "Камера 2",
       .zone = " Атриум ",
       .event_type = "zone",
       .duration = 300},
      {.dt = "2026-06-01 10:20:00",
       .visitor = " v1",
       .site = "Магазин 2",
       .camera = "Выход",
       .zone = "Атриум",
       .event_type = "exit",
       .duration = 0},
      {.dt = "2026-06-02 10:00:00", .visitor = "v1", .zone = "Кафе"},
  };
};

// Titles in step order, so comparing the vector checks both which events were picked and how they
// were ordered.
std::vector<std::string> zones_of(const json::object& detail) {
  std::vector<std::string> out;
  for (const auto& s : detail.at("steps").as_array()) out.emplace_back(s.as_object().at("zone_title").as_string());
  return out;
}

}  // namespace

TEST(SoloDetail, WholeAnswer) {
  DayStore day;
  // The day alone decides: both date bounds name 2 June, yet the steps are those of 1 June, and
  // the third step comes from "Магазин 2" although the site asked for is "Магазин 1".
  json::object d = solo_visitor_detail(day.store.view(), params({{"person_guid", "v1"},
                                                                 {"day", "2026-06-01"},
                                                                 {"site", "Магазин 1"},
                                                                 {"date_from", "2026-06-02"},
                                                                 {"date_to", "2026-06-02"}}));
  // A missing duration and a stored 0 both count as 60 s, so the visit lasts 60 + 300 + 60 = 420
  // s, and last_seen_ms is first_seen_ms plus the dwell. seconds_from_prev is 120 per step and not
  // the clock time: the real gaps are 300 s and 900 s. The ids demo_1 to demo_3 follow the step
  // numbers, since v1's first event is the second row of the store.
  EXPECT_EQ(json_of(d), json_norm(R"({"ok": true,
    "visit": {"person_guid": "v1", "route_signature": "Вход 1 → Атриум → Атриум", "duration_sec": 420, "steps_count": 3},
    "steps": [
      {"step_no": 1, "zone_title": "Вход 1", "role": "entry", "first_seen_ms": 1780308000000, "last_seen_ms": 1780308060000,
       "dwell_sec": 60, "seen_count": 1, "seconds_from_prev": null, "seconds_from_entry": 0, "first_event_id": "demo_1"},
      {"step_no": 2, "zone_title": "Атриум", "role": "zone", "first_seen_ms": 1780308300000, "last_seen_ms": 1780308600000,
       "dwell_sec": 300, "seen_count": 1, "seconds_from_prev": 120, "seconds_from_entry": 120, "first_event_id": "demo_2"},
      {"step_no": 3, "zone_title": "Атриум", "role": "exit", "first_seen_ms": 1780309200000, "last_seen_ms": 1780309260000,
       "dwell_sec": 60, "seen_count": 1, "seconds_from_prev": 120, "seconds_from_entry": 240, "first_event_id": "demo_3"}],
    "transitions": [
      {"from_zone_title": "Вход 1", "to_zone_title": "Атриум", "seconds_from_prev": 120, "seconds_from_entry": 120},
      {"from_zone_title": "Атриум", "to_zone_title": "Атриум", "seconds_from_prev": 120, "seconds_from_entry": 240}],
    "photos": [], "photo_count": 0})"));
}

TEST(SoloDetail, WhoIsAskedFor) {
  DayStore day;
  struct Case {
    QueryParams q;
    std::string person;
    std::vector<std::string> zones;
  } cases[] = {
      // visitor_id stands in for person_guid; person_guid wins when both are given
      {params({{"visitor_id", "v1"}, {"day", "2026-06-01"}}), "v1", {"Вход 1", "Атриум", "Атриум"}},
      {params({{"person_guid", "v2"}, {"visitor_id", "v1"}, {"day", "2026-06-01"}}), "v2", {"Кассы"}},
      // an unknown visitor (and the default one) is shown the day's first three events
      {params({{"person_guid", "nobody"}, {"day", "2026-06-01"}}), "nobody", {"Кассы", "Вход 1", "Атриум"}},
      {params({{"day", "2026-06-01"}}), "demo_visitor", {"Кассы", "Вход 1", "Атриум"}},
      // a day that is not a date covers the store's whole range
      {params({{"person_guid", "v1"}, {"day", "abc"}}), "v1", {"Вход 1", "Атриум", "Атриум", "Кафе"}},
      {params({{"person_guid", "v1"}, {"day", "2026-06-02T08:00"}}), "v1", {"Кафе"}},
  };
  for (const auto& c : cases) {
    json::object d = solo_visitor_detail(day.store.view(), c.q);
    // The person asked for is echoed back even when the steps shown belong to other visitors.
    EXPECT_EQ(d.at("visit").as_object().at("person_guid").as_string(), c.person);
    EXPECT_EQ(zones_of(d), c.zones) << c.person;
  }
}

TEST(SoloDetail, EventWithoutVisitorIdByItsKey) {
  ReportStore store({
      {.dt = "2026-06-01 09:00:00", .visitor = "v1", .zone = "Кассы"},
      {.dt = "2026-06-01 10:00:00", .zone = "Атриум"},
  });
  json::object d = solo_visitor_detail(store.view(), params({{"person_guid", "event_2"}, {"day", "2026-06-01"}}));
  EXPECT_EQ(zones_of(d), std::vector<std::string>{"Атриум"});
}

TEST(SoloDetail, ElevenEventsGiveEightSteps) {
  ScopedTz tz("UTC");
  std::vector<Ev> rows;
  // Minutes run from 00 to 10, padded to two digits, and the durations from 10 to 110 all differ,
  // so their sum tells which events were kept.
  for (int i = 0; i < 11; ++i)
    rows.push_back({.dt = "2026-06-01 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00",
                    .visitor = "v1",
                    .zone = "Зона " + std::to_string(i + 1),
                    .duration = 10 * (i + 1)});
  ReportStore store;
  store.add(rows);
  json::object d = solo_visitor_detail(store.view(), params({{"person_guid", "v1"}, {"day", "2026-06-01"}}));
  const json::object& visit = d.at("visit").as_object();
  EXPECT_EQ(visit.at("steps_count").as_int64(), 8);
  // The sum covers the eight kept steps; all eleven events would give 660.
  EXPECT_EQ(visit.at("duration_sec").as_int64(), 360);  // 10 + 20 + ... + 80
  EXPECT_EQ(visit.at("route_signature").as_string(),
            "Зона 1 → Зона 2 → Зона 3 → Зона 4 → Зона 5 → Зона 6 → Зона 7 → Зона 8");
  const json::array& steps = d.at("steps").as_array();
  const json::array& transitions = d.at("transitions").as_array();
  // Asserted, not just expected: steps[7] and transitions[6] are read below and must not be
  // reached with shorter arrays.
  ASSERT_EQ(steps.size(), 8u);
  ASSERT_EQ(transitions.size(), 7u);
  EXPECT_EQ(json_of(steps[7].as_object().at("first_event_id")), "\"demo_8\"");
  // Seven intervals of 120 s; by the clock the eighth event comes 420 s after the first.
  EXPECT_EQ(steps[7].as_object().at("seconds_from_entry").as_int64(), 840);
  EXPECT_EQ(json_of(transitions[6]), json_norm(R"({"from_zone_title": "Зона 7", "to_zone_title": "Зона 8",
                                                   "seconds_from_prev": 120, "seconds_from_entry": 840})"));
}

TEST(SoloDetail, DayWithoutEvents) {
  DayStore day;
  for (const char* person : {"v1", "nobody"}) {
    json::object d = solo_visitor_detail(day.store.view(), params({{"person_guid", person}, {"day", "2026-06-05"}}));
    // The raw string is cut around the name: the first piece ends with its opening quote, the
    // second begins with the closing one.
    EXPECT_EQ(json_of(d), json_norm(std::string(R"({"ok": true, "visit": {"person_guid": ")") + person +
                                    R"(", "route_signature": "—", "duration_sec": 0, "steps_count": 0},
      "steps": [], "transitions": [], "photos": [], "photo_count": 0})"));
  }
}
