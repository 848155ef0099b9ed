// The store held in memory, seen from a client: every writer's commit shows in the next request,
// and reports keep answering from the committed state while an import writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "common/json.h"
#include "common/text.h"
#include "support/import_files.h"
#include "support/scenario_data.h"
#include "support/server.h"

using namespace vantelor;

namespace {

struct Client : TestServer {
  std::string cookie;
  Client() {
    make_small_scenario_db(home.path / "data" / "vantelor_demo_mall.sqlite", {"ТЦ Север"});
    make_small_scenario_db(home.path / "data" / "vantelor_demo_network.sqlite", {"Магазин 1", "Магазин 2"});
    cookie = login();
  }
  json::object json_get(const std::string& target) {
    HttpAnswer a = get(target, cookie);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return json::parse(a.body).as_object();
  }
  int64_t count() { return json_get("/api/demo/state")["count"].as_int64(); }
  int64_t detections() { return json_get("/api/reports/data")["kpis"].as_object()["detections"].as_int64(); }
  // The token of an uploaded file.
  json::value preview(const std::string& csv) {
    json::object body{{"filename", "visits.csv"}, {"content_b64", base64_encode(csv)}};
    HttpAnswer p = post("/api/import/preview", json_bytes(body), cookie);
    EXPECT_EQ(p.status, 200) << p.body;
    return json::parse(p.body).as_object()["token"];
  }
  HttpAnswer commit(const json::value& token, bool clear) {
    return post("/api/import/commit", json_bytes(json::object{{"token", token}, {"clear", clear}}), cookie);
  }
};

std::string csv_rows(int n) {
  std::string out = "Дата;Пол;Возраст;Объект;Посетитель\n";
  char dt[32];
  for (int k = 0; k < n; ++k) {
    std::snprintf(dt, sizeof dt, "2026-06-%02d %02d:%02d:%02d", 1 + k / 43200 % 28, 8 + k / 3600 % 12, k / 60 % 60,
                  k % 60);
    out += std::string(dt) + ";Ж;" + std::to_string(20 + k % 60) + ";ТЦ;v" + std::to_string(k % 5000) + "\n";
  }
  return out;
}

}  // namespace

TEST(SnapshotHttp, EveryWriterShowsInTheNextRequest) {
  Client s;
  ASSERT_EQ(s.post("/api/demo/select", "{\"scenario\": \"mall\"}", s.cookie).status, 200);
  EXPECT_EQ(s.count(), 2);
  EXPECT_EQ(s.detections(), 2);
  ASSERT_EQ(s.post("/api/demo/select", "{\"scenario\": \"network\"}", s.cookie).status, 200);
  EXPECT_EQ(s.count(), 4);
  EXPECT_EQ(s.detections(), 4);

  HttpAnswer c = s.commit(s.preview(csv_rows(10)), false);
  ASSERT_EQ(c.status, 200) << c.body;
  // The commit's state is read before the copy in memory is built anew; the next one from it.
  const json::value committed_state = json::parse(c.body).as_object()["state"];
  EXPECT_EQ(json_bytes(committed_state), json_bytes(s.json_get("/api/demo/state")));
  EXPECT_EQ(s.count(), 14);
  EXPECT_EQ(s.detections(), 14);

  // Another process writes into the active working copy.
  const std::string copy = trim(read_text(s.home.path / "data" / "current_db.txt"));
  const std::string shell = "sqlite3 '" + (s.home.path / "data" / copy).string() +
                            "' \"INSERT INTO detections(dt, site) VALUES ('2026-06-10 12:00:00', 'Склад')\"";
  ASSERT_EQ(std::system(shell.c_str()), 0) << "the sqlite3 shell is needed (scripts/install-deps.sh --test)";
  EXPECT_EQ(s.count(), 15);
  EXPECT_EQ(json_bytes(s.json_get("/api/demo/state")["sites"]), R"(["Магазин 1", "Магазин 2", "Склад", "ТЦ"])");

  ASSERT_EQ(s.post("/api/demo/clear", "{}", s.cookie).status, 200);
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.json_get("/api/reports/data")["has_data"], json::value(false));
}

TEST(SnapshotHttp, ReportsAnswerTheCommittedStateWhileAnImportWrites) {
  Client s;
  ASSERT_EQ(s.post("/api/demo/select", "{\"scenario\": \"network\"}", s.cookie).status, 200);
  const int64_t before = s.count();
  const int rows = 200000;
  const json::value token = s.preview(csv_rows(rows));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::future<HttpAnswer> commit = std::async(std::launch::async, [&] { return s.commit(token, true); });
  // Requests while the commit reads the file and writes its rows: each answers the whole state
  // before or the whole state after, never an error or a wait for the writer's lock.
  int old_answers = 0, new_answers = 0;
  while (commit.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    HttpAnswer a = s.get("/api/demo/state", s.cookie);
    ASSERT_EQ(a.status, 200) << a.body;
    const int64_t n = json::parse(a.body).as_object()["count"].as_int64();
    if (n == before) {
      EXPECT_EQ(new_answers, 0) << "the old state came back after the new one";
      ++old_answers;
    } else {
      EXPECT_EQ(n, rows);
      ++new_answers;
    }
    HttpAnswer r = s.get("/api/reports/zone_analytics/coverage", s.cookie);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  HttpAnswer c = commit.get();
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_GT(old_answers, 3) << "too few requests while the import ran: "
                            << std::chrono::duration<double>(Clock::now() - started).count() << " s";
  EXPECT_EQ(s.count(), rows);
  EXPECT_EQ(s.detections(), rows);
}
