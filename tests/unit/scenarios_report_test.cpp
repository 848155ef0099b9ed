// The scenarios report: scenario counts and shares from the zone summary, hourly and daily
// series as fixed proportions of events and persons.
#include <gtest/gtest.h>

#include <map>

#include "reports/zones.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// 200 persons and 300 visit chains: persons 0..99 come on both days (100 returning), 100..199
// on the first day only. 180 chains run from entry to exit (all 100 of the second day), 30 have
// an entry only, 90 stay in an inner zone: 10 of those at 07:xx, the hour of 10 events.
std::vector<Ev> two_hundred_persons() {
  // The clock part is built from the person number: minute p % 60 and second p / 60, so person 125
  // in hour 10 gets 10:05:02. No two persons share a time within one hour of a day, and an event
  // stays inside the hour it was given.
  std::vector<Ev> rows;
  auto ev = [&](const char* day, int hour, int person, const char* zone, std::optional<int64_t> duration) {
    char dt[32];
    std::snprintf(dt, sizeof dt, "%s %02d:%02d:%02d", day, hour, person % 60, person / 60);
    rows.push_back(Ev{.dt = dt, .visitor = "p" + std::to_string(person), .zone = zone, .duration = duration});
  };
  // The three ranges are the chains of the first day: 0..79 enter and leave, 80..109 only enter
  // (30), 110..199 see only Касса (90). Moving a boundary changes the expected values, shares and
  // hourly counts below.
  for (int p = 0; p < 200; ++p) {
    if (p < 80) {
      ev("2026-06-01", 10, p, "Вход", 600);
      ev("2026-06-01", 11, p, "Выход", 600);
    } else if (p < 110) {
      ev("2026-06-01", 13, p, "Вход", std::nullopt);
    } else {
      // Persons 110..119 go to hour 7 and 120..199 to hour 12, which keeps one hour small enough
      // for the rounding of small counts to show.
      ev("2026-06-01", p < 120 ? 7 : 12, p, "Касса", std::nullopt);
    }
    // Person numbers below 100 come again, so 80..99 have an entry without exit on the first day
    // and a full chain on the second. That gives 80 + 100 = 180 full chains.
    if (p < 100) {
      ev("2026-06-02", 10, p, "Вход", 600);
      ev("2026-06-02", 11, p, "Выход", 600);
    }
  }
  return rows;
}

// Builds the expected row from the event count alone. Each share is cut down to a whole number,
// not rounded: for 180 events 0.42 gives 75.6 and so 75, and 0.18 gives 32.4 and so 32.
std::string hour_item(int h, int64_t n) {
  auto part = [&](double f) { return std::to_string(static_cast<int64_t>(static_cast<double>(n) * f)); };
  return "{\"hour\": " + std::to_string(h) + ", \"new_visit\": " + std::to_string(n) +
         ", \"returning_visit\": " + part(0.18) + ", \"full_entry_exit\": " + part(0.42) +
         ", \"entry_no_exit\": " + part(0.11) + ", \"zone_only\": " + part(0.08) +
         ", \"repeat_period\": " + part(0.07) + "}";
}

}  // namespace

// The shares do not have one common base: 180 full chains are taken of the 300 route visits (60
// %), while 30, 90 and 100 are taken of 200 (15, 45 and 50 %). They therefore need not add up to
// 100.
TEST(ScenariosReport, SharesSpansAndSeries) {
  ReportStore store;
  store.add(two_hundred_persons());
  json::object answer = scenarios(store.view(), {});
  EXPECT_EQ(json_of(answer.at("summary")), R"({"entry_visit_days": 200, "route_visits": 300, "scenario_count": 4})");
  EXPECT_EQ(json_of(answer.at("scenarios")), json_norm(R"([
    {"key": "full_entry_exit", "title": "Полный вход → выход", "value": 180, "basis_label": "визиты", "share_pct": 60.0,
     "avg_span_sec": 600.0, "p50_span_sec": 600.0, "p90_span_sec": 600.0, "note": "Маршруты с входом и выходом"},
    {"key": "entry_no_exit", "title": "Вход без выхода", "value": 30, "basis_label": "визиты", "share_pct": 15.0,
     "note": "Есть вход, но нет выхода"},
    {"key": "zone_only", "title": "Только внутренние зоны", "value": 90, "basis_label": "визиты", "share_pct": 45.0,
     "note": "Вход/выход не зафиксированы"},
    {"key": "repeat_period", "title": "Повтор внутри периода", "value": 100, "basis_label": "посетители",
     "share_pct": 50.0, "note": "Посетители с повторными днями"}])"));

  const json::array& hours = answer.at("series").at("hours").as_array();
  // A fatal check, because the rows are read by index from here on.
  ASSERT_EQ(hours.size(), 24u);
  // the hour of 10 events: 1, 4, 1, 0, 0
  EXPECT_EQ(json_of(hours[7]), R"({"hour": 7, "new_visit": 10, "returning_visit": 1, "full_entry_exit": 4, )"
                               R"("entry_no_exit": 1, "zone_only": 0, "repeat_period": 0})");
  // Both days are added up by hour: 80 persons of the first day and 100 of the second make 180 in
  // hours 10 and 11. Hours that are not in the map must still have a row, with zeros.
  const std::map<int, int64_t> events = {{7, 10}, {10, 180}, {11, 180}, {12, 80}, {13, 30}};
  for (int h = 0; h < 24; ++h)
    EXPECT_EQ(json_of(hours[static_cast<size_t>(h)]), hour_item(h, events.count(h) ? events.at(h) : 0)) << h;

  // persons per day: 200 on the first, 100 on the second (42, 11, 8, 7)
  EXPECT_EQ(json_of(answer.at("series").at("daily")), json_norm(R"([
    {"date": "2026-06-01", "full_entry_exit": 84, "entry_no_exit": 22, "zone_only": 16, "repeat_period": 14, "new_visit": 200},
    {"date": "2026-06-02", "full_entry_exit": 42, "entry_no_exit": 11, "zone_only": 8, "repeat_period": 7, "new_visit": 100}])"));

  // the whole answer in its key order
  std::string keys;
  // Joins the top-level keys as they are iterated, so an added, lost or moved key fails the
  // comparison.
  for (const auto& kv : answer) keys += std::string(kv.key()) + " ";
  EXPECT_EQ(keys, "ok summary scenarios series ");
  EXPECT_EQ(json_of(answer.at("ok")), "true");
}

// A day outside the data keeps the full shape of the answer: four scenarios with zero values, and
// null spans instead of zeros. entry_visit_days is 1 here although route_visits is 0.
TEST(ScenariosReport, EmptyPeriod) {
  ReportStore store;
  store.add(two_hundred_persons());
  std::string hours;
  // The hourly series keeps its 24 zero rows in an empty period, while the daily series has no
  // rows.
  for (int h = 0; h < 24; ++h) hours += (h ? "," : "") + hour_item(h, 0);
  EXPECT_EQ(json_of(scenarios(store.view(), params({{"date_from", "2026-07-01"}, {"date_to", "2026-07-01"}}))),
            json_norm(R"({"ok": true,
    "summary": {"entry_visit_days": 1, "route_visits": 0, "scenario_count": 4},
    "scenarios": [
      {"key": "full_entry_exit", "title": "Полный вход → выход", "value": 0, "basis_label": "визиты", "share_pct": 0.0,
       "avg_span_sec": null, "p50_span_sec": null, "p90_span_sec": null, "note": "Маршруты с входом и выходом"},
      {"key": "entry_no_exit", "title": "Вход без выхода", "value": 0, "basis_label": "визиты", "share_pct": 0.0,
       "note": "Есть вход, но нет выхода"},
      {"key": "zone_only", "title": "Только внутренние зоны", "value": 0, "basis_label": "визиты", "share_pct": 0.0,
       "note": "Вход/выход не зафиксированы"},
      {"key": "repeat_period", "title": "Повтор внутри периода", "value": 0, "basis_label": "посетители",
       "share_pct": 0.0, "note": "Посетители с повторными днями"}],
    "series": {"hours": [)" +
                      hours + R"(], "daily": []}})"));
}
