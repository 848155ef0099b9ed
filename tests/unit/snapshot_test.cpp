// The store held in memory: every report answers from it exactly as from the SQL reading, it
// never serves a state older than the last commit, it declines what it cannot hold exactly, and
// readers running while it is rebuilt see one whole state.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "importing/readers.h"
#include "importing/staging.h"
#include "reports/core.h"
#include "reports/engine/selection_memo.h"
#include "reports/engine/snapshot.h"
#include "reports/engine/snapshot_internal.h"
#include "reports/groups.h"
#include "reports/retention.h"
#include "reports/solo.h"
#include "reports/zones.h"
#include "support/import_files.h"
#include "support/report_fixture.h"
#include "support/scenario_data.h"

using namespace vantelor;

namespace {

struct Route {
  std::string name;
  std::function<json::object(const StoreView&, const QueryParams&)> fn;
};

const std::vector<Route>& report_routes() {
  static const std::vector<Route> routes = {
      {"meta", reports_meta},
      {"demo state", [](const StoreView&, const QueryParams&) { return demo_state(); }},
      {"data", reports_data},
      {"data heavy",
       [](const StoreView& store, const QueryParams& q) {
         QueryParams h = q;
         h["mode"] = {"heavy"};
         return reports_data(store, h);
       }},
      {"analytics", reports_analytics},
      {"anomalies", anomalies},
      {"retention", retention},
      {"scenarios", scenarios},
      {"zone summary", zone_summary},
      {"zone pairs", zone_pairs},
      {"zone hourly", zone_hourly},
      {"zone duration", zone_duration},
      {"zone quality", zone_quality},
      {"zone coverage", zone_coverage},
      {"zone route",
       [](const StoreView& store, const QueryParams& q) { return zone_custom_route(store, q, json::object{}); }},
      {"group summary", group_summary},
      {"group sizes", group_size},
      {"group routes", [](const StoreView& store, const QueryParams& q) { return group_routes(store, q, "normal"); }},
      {"group list", group_groups},
      {"group detail", group_detail},
      {"solo export", solo_export},
      {"visitor detail", solo_visitor_detail},
  };
  return routes;
}

// The answer's JSON text over the active store, or the error it ends with.
std::string answer_text(const Route& r, const QueryParams& q) {
  try {
    return json_bytes(r.fn(StoreView::open(), q));
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string describe(const QueryParams& q) {
  std::string s;
  for (const auto& [k, vs] : q)
    for (const auto& v : vs) s += k + "=" + v + " ";
  return s;
}

// Every route's answer to every query, from the snapshot and from the SQL reading, byte for byte.
void expect_snapshot_answers_as_sql(const std::vector<QueryParams>& queries, const std::string& label) {
  ASSERT_TRUE(StoreView::open().in_memory()) << label << ": the snapshot does not answer";
  {
    ScopedEnv sql("VANTELOR_DEMO_SNAPSHOT_MAX_ROWS", "0");
    ASSERT_FALSE(StoreView::open().in_memory()) << label;
  }
  for (const Route& r : report_routes())
    for (const QueryParams& q : queries) {
      const std::string held = answer_text(r, q);
      std::string read;
      {
        ScopedEnv sql("VANTELOR_DEMO_SNAPSHOT_MAX_ROWS", "0");
        read = answer_text(r, q);
      }
      EXPECT_EQ(held, read) << label << ": " << r.name << " " << describe(q);
    }
}

// Stored values a store may hold when imported or made by other programs: times with a "T",
// zone suffixes, dates alone, minutes alone, fractions, equal times; visitor ids with blanks,
// empty, absent and spelled like another row's own key; sites named alike, blank and "__all__";
// numbers stored as text and reals.
void add_awkward_rows(ReportStore& store) {
  store.add({
      {.dt = "2026-03-23 08:00:05",
       .visitor = "v1",
       .camera = "Вход 1",
       .event_type = "entry",
       .gender = "male",
       .age = 30,
       .group = "g1",
       .duration = 300,
       .confidence = 0.91},
      {.dt = "2026-03-23T09:00:00",
       .visitor = " v1 ",
       .camera = "Касса",
       .zone = "Касса",
       .event_type = "zone",
       .gender = "female",
       .age = 24,
       .group = "g1",
       .duration = 300,
       .confidence = 0.5},
      {.dt = "2026-03-23 10:00:00+03:00", .visitor = "v2", .site = " Магазин 2 ", .zone = "Атриум"},
      {.dt = "2026-03-22 23:30:00-03:00",
       .visitor = "v2",
       .camera = "Выход",
       .zone = "",
       .event_type = "exit",
       .gender = "Ж",
       .age = 65,
       .group = "g2",
       .duration = 1200,
       .confidence = 1.0},
      {.dt = "2026-03-24",
       .visitor = "",
       .site = "ТЦ «Север» / 2",
       .camera = "Вход/Выход",
       .zone = "Фудкорт",
       .event_type = "exit",
       .gender = "М",
       .age = 12,
       .duration = 5,
       .confidence = 0.05},
      {.dt = "2026-03-24 10:00",
       .site = "ТЦ «Север» / 2",
       .camera = "Камера 3",
       .zone = "Фудкорт",
       .event_type = "zone",
       .gender = "male",
       .age = 45,
       .group = "g3",
       .duration = 7200,
       .confidence = 0.72},
      {.dt = "2026-03-24 10:00:00.250",
       .visitor = "event_5",
       .site = "",
       .camera = "Камера 3",
       .zone = "Фудкорт",
       .event_type = "zone",
       .gender = "female",
       .age = 55,
       .group = "g3",
       .duration = 7200,
       .confidence = 0.72},
      {.dt = "2026-03-25 12:00:00",
       .visitor = "v3",
       .site = "__all__",
       .event_type = "entry",
       .gender = "female",
       .age = 200,
       .group = " ",
       .duration = 10,
       .confidence = 1.5},
      {.dt = "2026-03-25 12:00:00",
       .visitor = "v3",
       .camera = "Вход 1",
       .zone = "Зона А",
       .event_type = "entry",
       .gender = "male",
       .age = -1,
       .group = "g4",
       .duration = 0,
       .confidence = -0.2},
      {.dt = "2026-03-25 12:00:01",
       .visitor = "v3",
       .camera = "Выход",
       .zone = "Зона Б",
       .event_type = "exit",
       .gender = "male",
       .age = 33,
       .group = "g4",
       .duration = 60,
       .confidence = 0.3},
      {.dt = "2026-03-26 23:59:59",
       .visitor = "v4",
       .site = "Магазин_1",
       .camera = "Вход 1",
       .zone = "Зона А",
       .event_type = "entry",
       .gender = "female",
       .age = 19,
       .group = "g5",
       .duration = 100,
       .confidence = 0.8},
      {.dt = "2026-03-27 00:00:00",
       .visitor = "v4",
       .camera = "Вход 1",
       .zone = "Зона А",
       .event_type = "entry",
       .gender = "female",
       .age = 19,
       .group = "g5",
       .duration = 100,
       .confidence = 0.8},
      {.dt = "2026-03-30 08:00:00",
       .visitor = "v1",
       .camera = "Вход 1",
       .zone = "Зона А",
       .event_type = "entry",
       .gender = "male",
       .age = 20,
       .group = "g1",
       .duration = 900,
       .confidence = 0.66},
      {.dt = "2026-03-30 08:20:00",
       .visitor = "v1",
       .camera = "Выход",
       .zone = "Выход",
       .event_type = "exit",
       .gender = "male",
       .age = 20,
       .group = "g1",
       .duration = 900,
       .confidence = 0.66},
      {.dt = "2026-04-06 09:00:00",
       .visitor = "v2",
       .camera = "Вход 1",
       .zone = "Зона А",
       .event_type = "entry",
       .gender = "female",
       .age = 40,
       .duration = 30,
       .confidence = 0.9},
  });
  store.exec("UPDATE detections SET age = '24' WHERE id = 2");
  store.exec("UPDATE detections SET duration_sec = 12.7 WHERE id = 3");
}

std::vector<QueryParams> crafted_queries() {
  std::vector<QueryParams> out;
  const std::vector<std::optional<std::string>> sites = {
      std::nullopt, "__all__", " ", "Магазин_1", " Магазин 2 ", "ТЦ_Север___2", "Демо_объект_4", "Склад"};
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"", ""},           {"2026-03-23", "2026-03-23"}, {"2026-03-24", "2026-03-22"}, {"2026-03-25", ""},
      {"", "2026-03-24"}, {"abc", "2026-03-30"},        {"2027-01-01", "2027-01-09"}, {"2026-02-28", "2026-03-02"}};
  for (const auto& site : sites)
    for (const auto& [from, to] : ranges) {
      QueryParams q;
      if (site) q["site"] = {*site};
      if (!from.empty()) q["date_from"] = {from};
      if (!to.empty()) q["date_to"] = {to};
      out.push_back(q);
    }
  for (const char* v : {"v1", "v2", "event_5", "nobody"})
    for (const char* day : {"2026-03-23", "2026-03-24", "abc"})
      out.push_back(params({{"person_guid", v}, {"day", day}}));
  for (const char* g : {"2026-03-23:g1", "2026-03-25:g4", "none"}) out.push_back(params({{"group_id", g}}));
  return out;
}

}  // namespace

TEST(Snapshot, AnswersAsTheSqlReadingOnAwkwardStores) {
  ActiveReportStore store;
  expect_snapshot_answers_as_sql({QueryParams{}, params({{"site", "Склад"}})}, "empty store");

  add_awkward_rows(store);
  expect_snapshot_answers_as_sql(crafted_queries(), "awkward store");

  // Times that do not parse, a day past the month's end and hour 24 (SQLite reads them as the
  // next days), a Julian day number: the reports that meet them fail alike.
  store.add({{.dt = "abc", .visitor = "v9"},
             {.dt = "2026-02-30 10:00:00", .visitor = "v8"},
             {.dt = "2026-03-25 24:00:00", .visitor = "v7"},
             {.dt = "2461000.5", .visitor = "v1"}});
  expect_snapshot_answers_as_sql(crafted_queries(), "store with broken times");
}

TEST(Snapshot, AnswersAsTheSqlReadingOnTheScenarios) {
  for (const std::string key : {"mall", "network"}) {
    const ActiveScenarioCopy copy(key);
    SiteItems items = StoreView::open().site_items();
    ASSERT_FALSE(items.empty());
    const std::string code = items.back().site_code;
    expect_snapshot_answers_as_sql(
        {QueryParams{}, params({{"site", code}, {"date_from", "2026-05-04"}, {"date_to", "2026-05-10"}}),
         params({{"site", items.front().site_title}, {"date_from", "2026-06-01"}, {"date_to", "2026-06-01"}})},
        key);
  }
}

TEST(Snapshot, AnswersAsTheSqlReadingOnACopiedChain) {
  // A week of network three times over, each copy with sites, visitors and groups of its own on
  // the same dates: the shape of a chain's store, at a small size.
  TempDir dir;
  const fs::path db = dir.path / "events.sqlite";
  fs::copy_file(cached_generated_db("network"), db);
  {
    SQLite::Database c(db.string(), SQLite::OPEN_READWRITE);
    c.exec("DELETE FROM detections WHERE dt < '2026-05-04' OR dt >= '2026-05-11'");
    const int64_t last = c.execAndGet("SELECT MAX(id) FROM detections").getInt64();
    for (const char* suffix : {" #2", " #3"})
      c.exec(std::string("INSERT INTO detections(source_batch_id, dt, gender, age, site, camera_id, zone, event_type, "
                         "visitor_id, group_id, duration_sec, confidence) SELECT source_batch_id, dt, gender, age, "
                         "site || '") +
             suffix + "', camera_id, zone, event_type, visitor_id || '" + suffix + "', group_id || '" + suffix +
             "', duration_sec, confidence FROM detections WHERE id <= " + std::to_string(last));
    // Two visitors who walk through forty sites of their own, one of them back again: persons
    // in more sites than a person's few slots hold.
    c.exec(
        "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 80) "
        "INSERT INTO detections(source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, "
        "duration_sec, confidence) SELECT 1, printf('2026-05-06 %02d:%02d:00', 9 + n / 60, n % 60), 'female', 30, "
        "'Walk ' || ((n - 1) % 40), 'cam_walk', 'entrance', 'enter', CASE WHEN n % 2 THEN 'walker' ELSE "
        "'stroller' END, 5, 0.9 FROM k");
  }
  ScopedEnv active("VANTELOR_DEMO_DB", db.c_str());
  const SiteItems items = StoreView::open().site_items();
  ASSERT_GE(items.size(), 3u);
  expect_snapshot_answers_as_sql(
      {QueryParams{}, params({{"site", items.back().site_code}}),
       params({{"site", items.front().site_title}, {"date_from", "2026-05-06"}, {"date_to", "2026-05-06"}})},
      "copied chain");

  // Each site's persons, as SQL counts them, also for the walkers' sites.
  std::map<std::string, int64_t> expected;
  {
    SQLite::Database c(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(c, "SELECT site, COUNT(DISTINCT visitor_id) FROM detections GROUP BY site");
    while (q.executeStep()) expected[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  }
  ASSERT_EQ(expected.size(), 55u);
  const json::object data = reports_data(StoreView::open(), QueryParams{});
  std::map<std::string, int64_t> got;
  for (const json::value& row : data.at("details").as_object().at("object_rows").as_array())
    got[std::string(row.at("site_title").as_string())] = row.at("unique").as_int64();
  EXPECT_EQ(got, expected);
  got.clear();
  const json::object analytics = reports_analytics(StoreView::open(), QueryParams{});
  for (const json::value& row : analytics.at("object_changes").as_array())
    got[std::string(row.at("site_title").as_string())] = row.at("current_unique").as_int64();
  EXPECT_EQ(got, expected);
}

TEST(Snapshot, EveryCommitShowsInTheNextAnswer) {
  ActiveReportStore store({{.dt = "2026-06-01 10:00:00", .visitor = "v1"}});
  auto count = [] { return StoreView::open().store_summary()["count"].as_int64(); };
  ASSERT_EQ(count(), 1);
  ASSERT_TRUE(StoreView::open().in_memory());

  // Another connection that never goes through this program's opening.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO detections(dt) VALUES ('2026-06-02 10:00:00')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(count(), 2);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE detections SET site = 'Склад' WHERE id = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(json_bytes(StoreView::open().store_summary()["sites"]), R"(["Демо объект", "Склад"])");
  sqlite3_close(other);

  // The sqlite3 shell, a process of its own.
  const std::string shell = "sqlite3 '" + store.db.string() + "' \"DELETE FROM detections WHERE id = 1\"";
  ASSERT_EQ(std::system(shell.c_str()), 0) << "the sqlite3 shell is needed (scripts/install-deps.sh --test)";
  EXPECT_EQ(count(), 1);

  // This program's own writers.
  clear_data();
  EXPECT_EQ(count(), 0);
  store.add({{.dt = "2026-06-03 10:00:00"}, {.dt = "2026-06-04 10:00:00"}, {.dt = "2026-06-05 10:00:00"}});
  EXPECT_EQ(count(), 3);

  // Another file put in the place of the store, with as many commits behind it.
  {
    const fs::path copy = store.dir.path / "copy.sqlite";
    fs::copy_file(store.db, copy);
    {
      SQLite::Database c(copy.string(), SQLite::OPEN_READWRITE);
      c.exec("DELETE FROM detections WHERE dt = '2026-06-05 10:00:00'");
      c.exec("UPDATE detections SET site = 'Другой' WHERE dt = '2026-06-03 10:00:00'");
    }
    fs::rename(copy, store.db);
  }
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(json_bytes(StoreView::open().store_summary()["sites"]), R"(["Другой", "Магазин 1"])");
}

TEST(Snapshot, AnImportCommitAnswersBeforeTheCopyIsBuilt) {
  ActiveReportStore store({{.dt = "2026-06-01 10:00:00", .visitor = "v1"}});
  ASSERT_TRUE(StoreView::open().in_memory());
  ASSERT_EQ(snapshot_stats()->rows, 1u);
  const std::string csv =
      "Дата;Пол;Возраст;Объект;Посетитель\n2026-06-02 10:00:00;Ж;30;ТЦ;v2\n2026-06-03 11:00:00;М;40;ТЦ;v1\n";
  JsonReply pre = import_preview(json::object{{"filename", "visits.csv"}, {"content_b64", base64_encode(csv)}});
  ASSERT_EQ(pre.status, 200) << json_bytes(pre.body);
  JsonReply com = import_commit(json::object{{"token", pre.body.at("token")}, {"clear", false}});
  ASSERT_EQ(com.status, 200) << json_bytes(com.body);
  // The answer's state is read with SQL: the copy in memory is still the one before the commit.
  EXPECT_EQ(snapshot_stats()->rows, 1u);
  EXPECT_EQ(com.body.at("state").as_object().at("count").as_int64(), 3);
  // The next state builds the copy of the new store and says the same.
  EXPECT_EQ(json_bytes(com.body.at("state")), json_bytes(demo_state()));
  EXPECT_EQ(snapshot_stats()->rows, 3u);
}

TEST(Snapshot, AnAppendingImportTakesInJustItsRows) {
  ActiveReportStore store;
  add_awkward_rows(store);
  ASSERT_TRUE(StoreView::open().in_memory());
  auto commit = [](const std::string& csv, bool clear = false) {
    JsonReply pre = import_preview(json::object{{"filename", "more.csv"}, {"content_b64", base64_encode(csv)}});
    ASSERT_EQ(pre.status, 200) << json_bytes(pre.body);
    JsonReply com = import_commit(json::object{{"token", pre.body.at("token")}, {"clear", clear}});
    ASSERT_EQ(com.status, 200) << json_bytes(com.body);
  };
  const std::string header =
      "datetime;gender;age;site;camera_id;zone;event_type;visitor_id;group_id;duration_sec;confidence\n";
  auto builds = [] {  // after the next request, which takes in the commit
    EXPECT_TRUE(StoreView::open().in_memory());
    return snapshot_builds();
  };

  // Later rows: known and new visitors, sites, cameras, zones, genders, ages, groups and
  // confidences, and a row at the time of the row before.
  SnapshotBuilds before = builds();
  commit(header +
         "2026-04-10 09:00:00;female;31;Магазин_1;Вход 1;;entry;v1;g9;120;0,5\n"
         "2026-04-10 09:00:00;м;77;Новый объект;Касса 9;Касса;;v20;g9;;0,99\n"
         "2026-04-11 10:30:00;;;Склад;Выход 1;;exit;;;45;\n");
  EXPECT_EQ(builds().appended, before.appended + 1);
  EXPECT_EQ(builds().whole, before.whole);
  expect_snapshot_answers_as_sql(crafted_queries(), "awkward store with rows added after it");

  // Rows that would go between the rows held, a commit of another connection after the import's,
  // and an import that replaces the store: each read whole.
  before = builds();
  commit(header + "2026-03-24 12:00:00;female;20;Магазин_1;Вход 1;;entry;v2;;;\n");
  EXPECT_EQ(builds().appended, before.appended);
  expect_snapshot_answers_as_sql({QueryParams{}, params({{"site", "Склад"}})}, "rows added between");
  before = builds();
  commit(header + "2026-04-12 12:00:00;female;20;Магазин_1;Вход 1;;entry;v3;;;\n");
  store.add({{.dt = "2026-04-13 10:00:00", .visitor = "v4"}});
  EXPECT_EQ(builds().appended, before.appended);
  EXPECT_EQ(snapshot_stats()->rows, 21u);
  expect_snapshot_answers_as_sql({QueryParams{}, params({{"site", "Склад"}})}, "a foreign commit after the import's");
  before = builds();
  commit(header + "2026-05-01 12:00:00;female;20;Магазин_1;Вход 1;;entry;v3;;;\n", true);
  EXPECT_EQ(builds().appended, before.appended);
  EXPECT_EQ(builds().whole, before.whole + 1);
  EXPECT_EQ(snapshot_stats()->rows, 1u);
}

TEST(Snapshot, DeclinesWhatItCannotHoldExactly) {
  ActiveReportStore store;
  std::vector<Ev> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({.dt = "2026-06-0" + std::to_string(i + 1) + " 10:00:00"});
  store.add(rows);
  {
    ScopedEnv limit("VANTELOR_DEMO_SNAPSHOT_MAX_ROWS", "5");
    EXPECT_TRUE(StoreView::open().in_memory());
    store.add({{.dt = "2026-06-06 10:00:00"}});
    EXPECT_FALSE(StoreView::open().in_memory());  // six rows: read with SQL
    EXPECT_EQ(StoreView::open().store_summary()["count"].as_int64(), 6);
  }
  EXPECT_TRUE(StoreView::open().in_memory());

  // A blob among the site texts groups apart from the same bytes as text in SQL.
  store.exec("INSERT INTO detections(dt, site) VALUES ('2026-06-07 10:00:00', '7'), ('2026-06-07 11:00:00', X'37')");
  EXPECT_FALSE(StoreView::open().in_memory());
  EXPECT_EQ(StoreView::open().site_items().size(), 3u);  // "Магазин 1", the text "7" and the blob
  store.exec("DELETE FROM detections WHERE typeof(site) <> 'text'");
  EXPECT_TRUE(StoreView::open().in_memory());
}

TEST(Snapshot, BrokenStoresFailAsTheSqlReadingDoes) {
  ActiveReportStore store({{.dt = "2026-06-01 10:00:00", .visitor = "v1", .zone = "Атриум"}});
  ASSERT_TRUE(StoreView::open().in_memory());
  // A column taken away under the server: the snapshot cannot be built, the SQL reading fails.
  store.exec("ALTER TABLE detections RENAME COLUMN zone TO zone_old");
  EXPECT_FALSE(StoreView::open().in_memory());
  const QueryParams q;
  std::string held = answer_text(report_routes()[2], q), read;
  {
    ScopedEnv sql("VANTELOR_DEMO_SNAPSHOT_MAX_ROWS", "0");
    read = answer_text(report_routes()[2], q);
  }
  EXPECT_EQ(held, read);
  EXPECT_NE(held.find("no such column"), std::string::npos) << held;
  store.exec("ALTER TABLE detections RENAME COLUMN zone_old TO zone");
  EXPECT_TRUE(StoreView::open().in_memory());

  // A file that is not a database at all.
  { std::ofstream(store.db, std::ios::binary | std::ios::trunc) << std::string(8192, 'x'); }
  std::string err_held, err_read;
  try {
    StoreView::open();
  } catch (const std::exception& e) {
    err_held = e.what();
  }
  {
    ScopedEnv sql("VANTELOR_DEMO_SNAPSHOT_MAX_ROWS", "0");
    try {
      StoreView::open();
    } catch (const std::exception& e) {
      err_read = e.what();
    }
  }
  EXPECT_FALSE(err_held.empty());
  EXPECT_EQ(err_held, err_read);
}

TEST(Snapshot, ReadersDuringRebuildsSeeOneWholeState) {
  ActiveReportStore store;
  // Two states that differ in every part of the answers: rows, sites, days and persons.
  std::vector<Ev> a, b;
  for (int i = 0; i < 300; ++i) {
    a.push_back({.dt = "2026-06-01 10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00",
                 .visitor = "a" + std::to_string(i % 40),
                 .site = "A",
                 .zone = "Атриум"});
    b.push_back({.dt = "2026-06-02 11:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00",
                 .visitor = "b" + std::to_string(i % 70),
                 .site = "B",
                 .zone = "Касса"});
  }
  // One commit replaces the whole state.
  auto set_state = [&](const std::vector<Ev>& rows) {
    SQLite::Database c = store.conn();
    SQLite::Transaction tx(c);
    c.exec("DELETE FROM detections");
    SQLite::Statement ins(c, "INSERT INTO detections(dt, visitor_id, site, zone) VALUES (?, ?, ?, ?)");
    for (const Ev& e : rows) {
      ins.bind(1, e.dt);
      ins.bind(2, *e.visitor);
      ins.bind(3, e.site);
      ins.bind(4, *e.zone);
      ins.exec();
      ins.reset();
    }
    tx.commit();
  };
  const std::vector<const Route*> routes = {&report_routes()[1], &report_routes()[2], &report_routes()[8]};
  std::set<std::string> allowed;
  for (const auto* rows : {&a, &b}) {
    set_state(*rows);
    for (const Route* r : routes) allowed.insert(r->name + answer_text(*r, QueryParams{}));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      for (size_t k = t; !stop; ++k) {
        const Route* r = routes[k % routes.size()];
        if (!allowed.count(r->name + answer_text(*r, QueryParams{}))) ++mixed;
        ++answers;
      }
    });
  for (int round = 0; round < 20; ++round) set_state(round % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

TEST(Snapshot, ReadersWhileAddedRowsAreTakenInSeeOneWholeState) {
  // Each import adds 30 rows on a day of its own: a whole state of k imports holds 30 + 30k rows
  // up to day k.
  ActiveReportStore store;
  auto day = [](int k) { return "2026-06-" + std::string(k + 1 < 10 ? "0" : "") + std::to_string(k + 1); };
  auto rows_of_day = [&](int k) {
    std::string csv = "datetime;gender;age;site;zone;visitor_id\n";
    for (int i = 0; i < 30; ++i)
      csv += day(k) + " 10:" + (i < 10 ? "0" : "") + std::to_string(i) + ":00;female;30;Site " + std::to_string(k % 3) +
             ";Касса;v" + std::to_string((k * 7 + i) % 50) + "\n";
    return csv;
  };
  auto add_day = [&](int k) {
    const std::string csv = rows_of_day(k);
    import_rows(
        "day.csv", [&](const RowHandlers& h) { read_file(csv, "day.csv", h); }, json::object{}, std::nullopt, false);
  };
  add_day(0);
  ASSERT_TRUE(StoreView::open().in_memory());
  const SnapshotBuilds before = snapshot_builds();

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const StoreView view = StoreView::open();
        const json::object summary = view.store_summary();
        const int64_t days = (summary.at("count").as_int64() - 30) / 30;
        const json::object data = reports_data(view, QueryParams{});
        if (summary.at("count").as_int64() % 30 != 0 ||
            summary.at("date_to").as_string() != day(static_cast<int>(days)) ||
            data.at("days_count").as_int64() != days + 1 ||
            data.at("date_to_ui").as_string() != day(static_cast<int>(days)))
          ++mixed;
        ++answers;
      }
    });
  constexpr int kImports = 12;
  for (int k = 1; k <= kImports; ++k) {
    add_day(k);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(StoreView::open().store_summary().at("count").as_int64(), 30 * (kImports + 1));
  // The readers asked while the imports came: most were taken in rather than read whole.
  EXPECT_GT(snapshot_builds().appended, before.appended);
  expect_snapshot_answers_as_sql({QueryParams{}, params({{"site", "Site 1"}})}, "store grown by imports");
}

TEST(Snapshot, ASharedResultIsMadeOncePerSelection) {
  ActiveReportStore store({{.dt = "2026-06-01 10:00:00", .visitor = "v1"}, {.dt = "2026-06-02 10:00:00"}});
  std::atomic<int> made{0};
  auto rows = [&](const QueryParams& q) {
    const StoreView view = StoreView::open();
    return *view.shared<size_t>("rows", q, [&] {
      ++made;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others ask while it is made
      return view.select(q).rows.size();
    });
  };
  std::vector<std::thread> askers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&] {
      if (rows(QueryParams{}) != 2) ++wrong;
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(made.load(), 1);
  // The same selection spelled otherwise, then another selection.
  EXPECT_EQ(rows(params({{"site", "__all__"}, {"date_to", "2026-06-02"}})), 2u);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(rows(params({{"date_from", "2026-06-02"}})), 1u);
  EXPECT_EQ(made.load(), 2);
  // A commit gives a new snapshot, and the selection is made anew.
  store.add({{.dt = "2026-06-02 11:00:00"}});
  EXPECT_EQ(rows(QueryParams{}), 3u);
  EXPECT_EQ(made.load(), 3);
}

TEST(Snapshot, ASharedResultThatFailsIsNotKept) {
  SelectionMemo memo;
  int calls = 0;
  auto fail = [&]() -> SelectionMemo::Value {
    ++calls;
    throw std::runtime_error("broken row");
  };
  EXPECT_THROW(memo.get("k", fail), std::runtime_error);
  EXPECT_THROW(memo.get("k", fail), std::runtime_error);
  EXPECT_EQ(calls, 2);
  const auto v = memo.get("k", [] { return std::make_shared<const int>(7); });
  EXPECT_EQ(*std::static_pointer_cast<const int>(v), 7);
  EXPECT_EQ(memo.get("k", [] { return std::make_shared<const int>(8); }), v);
}
