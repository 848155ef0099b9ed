// A commit's progress and its cancel: a cancelled commit leaves the store as it was, row for row,
// and its upload can still be committed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.h"
#include "support/import_files.h"
#include "support/server.h"

using namespace vantelor;
namespace fs = std::filesystem;

namespace {

// Row k is k seconds after 08:00:00 on the given day, with k = 3661 giving 09:01:01, age 21 and
// site 0. Hours wrap after twelve, so from row 43200 the times repeat, while the day keeps two
// generated files apart.
std::string csv_rows(int n, int day) {
  std::string out = "Дата;Пол;Возраст;Объект;Качество\n";
  char dt[40];
  for (int k = 0; k < n; ++k) {
    std::snprintf(dt, sizeof dt, "2026-06-%02d %02d:%02d:%02d", day, 8 + k / 3600 % 12, k / 60 % 60, k % 60);
    out += std::string(dt) + ";Ж;" + std::to_string(20 + k % 60) + ";ТЦ " + std::to_string(k % 7) + ";0.9\n";
  }
  return out;
}

// Every table of the store, row for row, with the schema: counts and a checksum.
std::string store_fingerprint(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  std::string out;
  for (const char* table : {"detections", "import_batches", "import_errors", "sqlite_master"}) {
    // The checksum depends on row order, and SQLite promises none without ORDER BY, so equal
    // stores could otherwise give unequal text.
    SQLite::Statement q(db, std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
    size_t rows = 0, sum = 0;
    while (q.executeStep()) {
      std::string row;
      // The unit separator marks where a column ends: without it the cells "ab", "c" and "a", "bc"
      // would hash alike.
      for (int i = 0; i < q.getColumnCount(); ++i) row += q.getColumn(i).getString() + '\x1f';
      // Multiplication binds before the xor, so a row's place counts as well as its content.
      // std::hash is stable only within one run of a program: compare fingerprints inside a test,
      // never with a stored one.
      sum = sum * 1000003 ^ std::hash<std::string>()(row);
      ++rows;
    }
    out += std::string(table) + ": " + std::to_string(rows) + " rows, " + std::to_string(sum) + "\n";
  }
  return out;
}

}  // namespace

TEST(ImportCancelHttp, ACancelledCommitLeavesTheStoreAsItWasAndTheUploadCommittable) {
  TestServer s;
  const std::string cookie = s.login();
  // Returns the token as a JSON value, ready to be put into a commit body. The status check is
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  auto preview = [&](const std::string& bytes) {
    HttpAnswer a =
        s.post("/api/import/preview",
               json_bytes(json::object{{"filename", "big.csv"}, {"content_b64", base64_encode(bytes)}}), cookie);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).at("token");
  };
  // the store holds an earlier import
  ASSERT_EQ(s.post("/api/import/commit", json_bytes(json::object{{"token", preview(csv_rows(500, 1))}}), cookie).status,
            200);
  const fs::path store = s.home.path / "data" / "vantelor_demo.sqlite";
  const std::string before = store_fingerprint(store);

  const int rows = 300000;
  const json::value token = preview(csv_rows(rows, 2));
  // With clear set, a finished commit replaces the 500 earlier rows, so the cancel has to undo
  // their removal as well as the new rows.
  const std::string commit = json_bytes(json::object{{"token", token}, {"clear", true}});
  const std::string progress = "/api/import/progress?token=" + std::string(token.as_string());
  EXPECT_EQ(s.get(progress, cookie).body,
            "{\"ok\": true, \"running\": false, \"cancelling\": false, \"rows_done\": 0, \"rows_total\": null, "
            "\"rows_per_sec\": 0, \"seconds_left\": null, \"elapsed_sec\": 0.0}");

  // Progress is seen while the commit runs, then the commit is cancelled.
  auto running = std::async(std::launch::async, [&] { return s.post("/api/import/commit", commit, cookie); });
  json::object seen;
  // Leaves at the first answer that shows rows done, so the cancel meets a commit in mid-work.
  // After 2000 polls, at least 10 s of sleep, the test fails instead of hanging.
  for (int i = 0; i < 2000; ++i) {
    seen = json::parse(s.get(progress, cookie).body).as_object();
    if (seen.at("running").as_bool() && seen.at("rows_done").as_int64() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On a failed assertion the future's destructor still waits for the commit, and it runs before
  // that of the server, which was declared earlier.
  ASSERT_TRUE(seen.at("running").as_bool()) << json_bytes(seen);
  EXPECT_EQ(seen.at("rows_total").as_int64(), rows);
  EXPECT_LE(seen.at("rows_done").as_int64(), rows);
  // The two refused cancels come before the real one, while there is still a commit they could
  // wrongly stop.
  EXPECT_EQ(s.post("/api/import/cancel", json_bytes(json::object{{"token", token}})).status, 401);
  EXPECT_EQ(s.post("/api/import/cancel", json_bytes(json::object{{"token", token}}), s.login()).status, 404);
  EXPECT_EQ(s.post("/api/import/cancel", json_bytes(json::object{{"token", token}}), cookie).status, 200);
  // Wait for the commit's own answer before reading the store: the cancel's 200 does not show that
  // the commit has ended.
  HttpAnswer cancelled = running.get();
  EXPECT_EQ(cancelled.status, 409) << cancelled.body;
  EXPECT_EQ(cancelled.body, "{\"ok\": false, \"error\": \"Загрузка отменена\", \"cancelled\": true}");
  EXPECT_EQ(store_fingerprint(store), before);
  EXPECT_FALSE(json::parse(s.get(progress, cookie).body).at("running").as_bool());
  EXPECT_EQ(s.post("/api/import/cancel", json_bytes(json::object{{"token", token}}), cookie).status, 404);

  // The same upload commits afterwards.
  HttpAnswer done = s.post("/api/import/commit", commit, cookie);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body).at("rows_ok").as_int64(), rows);
  // Also shows that the fingerprint notices an import, without which the equality after the cancel
  // would prove little.
  EXPECT_NE(store_fingerprint(store), before);
}
