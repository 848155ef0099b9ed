// Report metadata and demo state: whole answers on a small store and on an empty one.
#include <gtest/gtest.h>

#include "reports/core.h"
#include "reports/engine/row_selection.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// Timestamps in these answers are local times: the tests read them in UTC.
struct UtcStore {
  // Declared before the store, so the zone is pinned before the rows go in and is restored only
  // after the store is gone.
  ScopedTz tz{"UTC"};
  ActiveReportStore store;
  explicit UtcStore(std::initializer_list<Ev> rows = {}) : store(rows) {}
};

// Shared by the metadata and demo state answers. The busier site comes first, and its six events
// include the two rows without a usable camera.
const char* kSiteItems = R"([
  {"site_code": "Магазин_1", "site_title": "Магазин 1", "title": "Магазин 1", "label": "Магазин 1", "events_count": 6, "tz_add": 3, "permission": "reports.view"},
  {"site_code": "Магазин_2", "site_title": "Магазин 2", "title": "Магазин 2", "label": "Магазин 2", "events_count": 1, "tz_add": 3, "permission": "reports.view"}
])";
const char* kBaseItemsJson = R"([
  {"id": "1000", "name": "посетитель", "color": "#3B82F6", "base_id": "1000", "sort_order": 10, "include_in_reports": 1},
  {"id": "1001", "name": "вернувшийся посетитель", "color": "#10B981", "base_id": "1001", "sort_order": 20, "include_in_reports": 1}
])";

// Six rows belong to the first site and one to the second. Of the six, one has an empty camera and
// one has none, so its cameras account for 2 + 1 + 1 = 4 events. Both sites use the same name for
// a camera, which shows whether counts are kept apart by site.
UtcStore small_store() {
  return UtcStore({
      {.dt = "2026-06-01 09:00:00", .site = "Магазин 1", .camera = "Вход 1"},
      {.dt = "2026-06-01 09:10:00", .site = "Магазин 1", .camera = "Вход 1"},
      {.dt = "2026-06-01 09:20:00", .site = "Магазин 1", .camera = "Выход"},
      {.dt = "2026-06-02 10:00:00", .site = "Магазин 1", .camera = ""},
      {.dt = "2026-06-02 10:00:00", .site = "Магазин 1"},
      {.dt = "2026-06-03 18:30:00", .site = "Магазин 1", .camera = "Касса"},
      {.dt = "2026-06-03 19:00:00", .site = "Магазин 2", .camera = "Вход 1"},
  });
}

}  // namespace

TEST(Meta, WholeAnswerForASiteCode) {
  UtcStore store = small_store();
  json::object meta = reports_meta(store.store.view(), params({{"site", "Магазин_1"}, {"sites_only", "1"}}));
  // The bounds cover whole days and not the times of the events. The first row is at 09:00, yet
  // min_ts is midnight on 1 June, and max_ts is the last second of 3 June: 1780272000 + 3 * 86400
  // - 1 = 1780531199.
  EXPECT_EQ(json_of(meta), json_norm(std::string(R"({
    "ok": true, "mode": "локальная демонстрация", "root": "Vantelor Demo", "db_path": "локальная база данных",
    "site": "Магазин_1", "site_title": "Магазин 1",
    "site_items": )") + kSiteItems + R"(,
    "sites": ["Магазин 1", "Магазин 2"],
    "cameras": [
      {"dc_id": "Вход 1", "caption": "Вход 1", "label": "Вход 1", "events_count": 2, "camera_role": "entry"},
      {"dc_id": "Выход", "caption": "Выход", "label": "Выход", "events_count": 1, "camera_role": "exit"},
      {"dc_id": "Касса", "caption": "Касса", "label": "Касса", "events_count": 1, "camera_role": "zone"}
    ],
    "base_items": )" + kBaseItemsJson +
                                     R"(,
    "date_bounds": {"min_ts": 1780272000.0, "max_ts": 1780531199.0, "date_from": "2026-06-01", "date_to": "2026-06-03"},
    "default_tz_add": 3,
    "perf": {"total_ms": 1.0, "sites_only": 1, "site_items_count": 2, "cameras_count": 3}
  })"));
}

TEST(Meta, SiteParameterForms) {
  UtcStore store = small_store();
  // The answer echoes the site as it was sent, while the title comes from the trimmed and resolved
  // value. An unknown site keeps its own text as title and has no cameras. Only "1" among these
  // values switches sites_only on, "true" does not, and the first of two repeated values is used.
  struct Case {
    QueryParams q;
    std::string site, site_title;
    size_t cameras;
    int64_t sites_only;
  } cases[] = {
      {{}, "null", "null", 0, 0},
      {params({{"site", "__all__"}}), "\"__all__\"", "null", 0, 0},
      {params({{"site", " "}}), "\" \"", "null", 0, 0},
      {params({{"site", " Магазин 2 "}, {"sites_only", "true"}}), "\" Магазин 2 \"", "\"Магазин 2\"", 1, 0},
      {params({{"site", "Склад"}}), "\"Склад\"", "\"Склад\"", 0, 0},
      {params({{"sites_only", "1"}, {"sites_only", "0"}}), "null", "null", 0, 1},
  };
  for (const auto& c : cases) {
    json::object m = reports_meta(store.store.view(), c.q);
    // Comparing JSON text tells a null, written bare, from a string, which keeps its quotes.
    EXPECT_EQ(json_of(m["site"]), c.site);
    EXPECT_EQ(json_of(m["site_title"]), c.site_title);
    EXPECT_EQ(m["cameras"].as_array().size(), c.cameras) << c.site;
    EXPECT_EQ(m["perf"].as_object()["sites_only"].as_int64(), c.sites_only) << c.site;
    EXPECT_EQ(m["perf"].as_object()["cameras_count"].as_int64(), static_cast<int64_t>(c.cameras));
  }
}

TEST(Meta, DemoStateWholeAnswer) {
  UtcStore store = small_store();
  // demo_state takes no store argument, so the fixture has to stay alive around the call. Its
  // date_bounds carries ok, fallback and count, which the bounds in the metadata answer leave out.
  EXPECT_EQ(json_of(demo_state()), json_norm(std::string(R"({
    "ok": true, "has_data": true, "count": 7, "date_from": "2026-06-01", "date_to": "2026-06-03",
    "sites": ["Магазин 1", "Магазин 2"],
    "site_items": )") + kSiteItems + R"(,
    "date_bounds": {"ok": true, "min_ts": 1780272000.0, "max_ts": 1780531199.0, "date_from": "2026-06-01",
                    "date_to": "2026-06-03", "fallback": false, "count": 7}
  })"));
}

TEST(Meta, EmptyStore) {
  UtcStore store;
  std::string today = Date::today().text();
  // With no rows the outer dates are empty texts, while the bounds fall back to today, set
  // fallback to true and leave both timestamps null.
  EXPECT_EQ(json_of(demo_state()),
            json_norm(R"({"ok": true, "has_data": false, "count": 0, "date_from": "", "date_to": "",
    "sites": [], "site_items": [], "date_bounds": {"ok": true, "min_ts": null, "max_ts": null, "date_from": ")" +
                      today + R"(", "date_to": ")" + today + R"(", "fallback": true, "count": 0}})"));
  // The code cannot be resolved because there are no sites to look it up in, yet the call still
  // answers with empty lists.
  json::object meta = reports_meta(store.store.view(), params({{"site", "Магазин_1"}}));
  EXPECT_EQ(json_of(meta["site_items"]), "[]");
  EXPECT_EQ(json_of(meta["sites"]), "[]");
  EXPECT_EQ(json_of(meta["cameras"]), "[]");
  EXPECT_EQ(json_of(meta["site_title"]), "\"Магазин_1\"");  // unknown: passed through
  EXPECT_EQ(json_of(meta["date_bounds"]),
            "{\"min_ts\": null, \"max_ts\": null, \"date_from\": \"" + today + "\", \"date_to\": \"" + today + "\"}");
}
