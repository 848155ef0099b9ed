// Choosing a scenario over HTTP: the answer, the session mark and the way to the reports page.
#include <gtest/gtest.h>

#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.h"
#include "support/import_files.h"

#include "support/scenario_data.h"
#include "support/server.h"

using namespace vantelor;

TEST(ScenarioHttp, SelectionMarksTheSessionAndLeadsToTheScenarioDates) {
  TestServer server;
  // A prepared database shipped in the data directory is used as it is.
  make_small_scenario_db(server.home.path / "data" / "vantelor_demo_network.sqlite",
                         {"Магазин 1", "Магазин 2", "Магазин 3", "Магазин 4", "Магазин 5"});
  const std::string cookie = server.login();
  EXPECT_EQ(server.post("/api/demo/select", "{\"scenario\": \"network\"}").status, 401);
  EXPECT_EQ(server.get("/", cookie).header("Location"), "/select");

  HttpAnswer a = server.post("/api/demo/select", "{\"scenario\": \" Network \"}", cookie);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"ok\": true, \"scenario\": \"network\", \"scenario_title\": \"Демо сеть\", \"has_data\": true, "
            "\"count\": 10, \"date_from\": \"2026-03-23\", \"date_to\": \"2026-06-23\", \"sites\": [\"Магазин 1\", "
            "\"Магазин 2\", \"Магазин 3\", \"Магазин 4\", \"Магазин 5\"]}");
  HttpAnswer root = server.get("/", cookie);
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"),
            "/?lang=ru&site=__all__&tz_add=3&score_min=0&date_from=2026-03-23&date_to=2026-06-23");

  // A reload without a body selects the session's scenario again, in a fresh working copy.
  const std::string before = read_text(server.home.path / "data" / "current_db.txt");
  HttpAnswer reload = server.post("/api/demo/load", "", cookie);
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, a.body);
  const std::string after = read_text(server.home.path / "data" / "current_db.txt");
  EXPECT_NE(after, before);
  EXPECT_TRUE(fs::exists(server.home.path / "data" / after));
  EXPECT_FALSE(fs::exists(server.home.path / "data" / before));
}

namespace {

// Previews and commits a small CSV into the active store, adding to what it holds.
void import_csv(TestServer& server, const std::string& cookie, const std::string& csv) {
  HttpAnswer pre =
      server.post("/api/import/preview",
                  json_bytes(json::object{{"filename", "own.csv"}, {"content_b64", base64_encode(csv)}}), cookie);
  ASSERT_EQ(pre.status, 200) << pre.body;
  json::object commit{{"token", json::parse(pre.body).at("token")}, {"clear", false}};
  HttpAnswer c = server.post("/api/import/commit", json_bytes(commit), cookie);
  ASSERT_EQ(c.status, 200) << c.body;
}

// The stored events of a database, in id order, as text.
std::string events_of(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT dt, site, gender, IFNULL(age, ''), IFNULL(visitor_id, '') FROM detections ORDER BY id");
  std::string out;
  while (q.executeStep())
    for (int i = 0; i < 5; ++i) out += q.getColumn(i).getString() + (i == 4 ? "\n" : ";");
  return out;
}

std::set<std::string> kept_files(const fs::path& data) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("vantelor_kept_")) out.insert(e.path().filename().string());
  return out;
}

const char* kOwnCsv =
    "Дата;Пол;Возраст;Объект\n"
    "2026-07-01 10:00:00;Ж;31;Мой магазин\n"
    "2026-07-02 11:00:00;М;45;Мой магазин\n"
    "2026-07-03 12:00:00;Ж;22;Мой магазин\n";

}  // namespace

TEST(ScenarioHttp, OwnDataAreContinuedKeptOverASelectionAndBroughtBack) {
  TestServer server;
  const fs::path data = server.home.path / "data";
  make_small_scenario_db(data / "vantelor_demo_mall.sqlite", {"Демо ТЦ"});
  make_small_scenario_db(data / "vantelor_demo_network.sqlite",
                         {"Магазин 1", "Магазин 2", "Магазин 3", "Магазин 4", "Магазин 5"});
  const std::string cookie = server.login();
  EXPECT_EQ(server.get("/api/demo/own_data", cookie).body, "{\"ok\": true, \"active\": null, \"kept\": null}");
  ASSERT_EQ(server.post("/api/demo/select", "{\"scenario\": \"mall\"}", cookie).status, 200);
  // a demonstration copy alone offers nothing to continue with
  EXPECT_EQ(server.get("/api/demo/own_data", cookie).body, "{\"ok\": true, \"active\": null, \"kept\": null}");
  EXPECT_EQ(server.post("/api/demo/continue", "{}", cookie).status, 409);
  EXPECT_EQ(server.post("/api/demo/restore", "{}", cookie).status, 409);

  import_csv(server, cookie, kOwnCsv);
  const std::string own_copy = read_text(data / "current_db.txt");
  const std::string own_events = events_of(data / own_copy);
  EXPECT_EQ(server.get("/api/demo/own_data", cookie).body,
            "{\"ok\": true, \"active\": {\"count\": 5, \"imported\": 3, \"date_from\": \"2026-03-23\", "
            "\"date_to\": \"2026-07-03\"}, \"kept\": null}");

  // The next login continues with them: the reports open on the same file, nothing copied.
  const std::string next = server.login();
  EXPECT_EQ(server.get("/", next).header("Location"), "/select");
  HttpAnswer cont = server.post("/api/demo/continue", "{}", next);
  ASSERT_EQ(cont.status, 200) << cont.body;
  EXPECT_EQ(cont.body,
            "{\"ok\": true, \"scenario\": \"mall\", \"scenario_title\": \"Собственные данные\", \"has_data\": true, "
            "\"count\": 5, \"date_from\": \"2026-03-23\", \"date_to\": \"2026-07-03\", \"sites\": [\"Демо ТЦ\", "
            "\"Мой магазин\"]}");
  EXPECT_EQ(read_text(data / "current_db.txt"), own_copy);
  EXPECT_EQ(server.get("/", next).header("Location"),
            "/?lang=ru&site=__all__&tz_add=3&score_min=0&date_from=2026-03-23&date_to=2026-07-03");

  // A demonstration scenario chosen over them answers as always and keeps them aside.
  HttpAnswer sel = server.post("/api/demo/select", "{\"scenario\": \"network\"}", next);
  EXPECT_EQ(sel.body,
            "{\"ok\": true, \"scenario\": \"network\", \"scenario_title\": \"Демо сеть\", \"has_data\": true, "
            "\"count\": 10, \"date_from\": \"2026-03-23\", \"date_to\": \"2026-06-23\", \"sites\": [\"Магазин 1\", "
            "\"Магазин 2\", \"Магазин 3\", \"Магазин 4\", \"Магазин 5\"]}");
  EXPECT_FALSE(fs::exists(data / own_copy));
  EXPECT_EQ(kept_files(data), (std::set<std::string>{"vantelor_kept_mall.sqlite"}));
  EXPECT_EQ(server.get("/api/demo/own_data", next).body,
            "{\"ok\": true, \"active\": null, \"kept\": {\"count\": 5, \"imported\": 3, \"date_from\": "
            "\"2026-03-23\", \"date_to\": \"2026-07-03\"}}");
  EXPECT_EQ(server.post("/api/demo/continue", "{}", next).status, 409);

  // Brought back: the same events, active again; the demonstration copy it replaced is gone.
  const std::string demo_copy = read_text(data / "current_db.txt");
  HttpAnswer back = server.post("/api/demo/restore", "{}", next);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, cont.body);
  const std::string restored = read_text(data / "current_db.txt");
  EXPECT_TRUE(is_working_copy_name(restored)) << restored;
  EXPECT_EQ(events_of(data / restored), own_events);
  EXPECT_FALSE(fs::exists(data / demo_copy));
  EXPECT_TRUE(kept_files(data).empty());

  // Only the last replaced store is kept: a second own store replaced takes the first one's place.
  ASSERT_EQ(server.post("/api/demo/select", "{\"scenario\": \"network\"}", next).status, 200);
  import_csv(server, next, "Дата;Пол;Возраст;Объект\n2026-08-01 10:00:00;М;50;Другой\n");
  const std::string second_events = events_of(data / read_text(data / "current_db.txt"));
  ASSERT_EQ(server.post("/api/demo/select", "{\"scenario\": \"mall\"}", next).status, 200);
  EXPECT_EQ(kept_files(data), (std::set<std::string>{"vantelor_kept_network.sqlite"}));
  ASSERT_EQ(server.post("/api/demo/restore", "{}", next).status, 200);
  EXPECT_EQ(events_of(data / read_text(data / "current_db.txt")), second_events);

  // The routes stay behind the guards.
  EXPECT_EQ(server.get("/api/demo/own_data").status, 401);
  EXPECT_EQ(server.post("/api/demo/restore", "{}").status, 401);
}
