// Crash safety: the real server is killed with SIGKILL at random moments during an import commit,
// a scenario generation, a scenario selection and a clear, then started again on the same data.
// After every restart the active database must pass the integrity check and hold all or none of
// the interrupted operation's rows, the pointer must name an existing working copy (or be
// absent, leaving the default database), and a prepared database, when there is one, must be
// complete.
//
// Each test first times one uninterrupted run of its operation and draws the kill moments
// uniformly over 1.2 times that span. CI runs a few kills per operation; the long run is
//   VANTELOR_CRASH_KILLS=20 build/tests/http_tests --gtest_filter='CrashSafety.*'
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "store/db.h"
#include "support/import_files.h"
#include "support/scenario_data.h"
#include "support/server.h"

using namespace vantelor;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int kills_per_operation() {
  const char* v = std::getenv("VANTELOR_CRASH_KILLS");
  int n = v && *v ? std::atoi(v) : 3;
  return n > 0 ? n : 3;
}

std::mt19937_64& rng() {
  static std::mt19937_64 r = [] {
    uint64_t seed = std::random_device{}();
    std::printf("crash test seed %llu\n", static_cast<unsigned long long>(seed));
    return std::mt19937_64(seed);
  }();
  return r;
}

// How the kills fell: the interrupted operation left all or none of its rows.
void print_outcomes(const char* operation, const std::map<std::string, int>& outcomes) {
  std::printf("%s, %d kills:", operation, kills_per_operation());
  for (const auto& [what, n] : outcomes) std::printf(" %s %d", what.c_str(), n);
  std::printf("\n");
}

// A server on a home directory that outlives it.
struct Crashable {
  const fs::path home;
  std::unique_ptr<TestServer> server;
  std::string cookie;

  explicit Crashable(const fs::path& h) : home(h) { start(); }

  void start() {
    server = std::make_unique<TestServer>(
        std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_HOME", home.string()}});
    cookie = server->login();
  }
  void kill_now() {
    ::kill(server->pid, SIGKILL);
    ::waitpid(server->pid, nullptr, 0);
    server->pid = -1;
  }
  // Sends a POST and returns at once; the connection stays open until the kill.
  int fire(const std::string& target, const std::string& body) {
    std::string req = "POST " + target + " HTTP/1.0\r\nCookie: " + cookie +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    int fd = connect_to(server->port);
    size_t off = 0;
    while (off < req.size()) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    return fd;
  }
  HttpAnswer post(const std::string& target, const std::string& body) { return server->post(target, body, cookie); }
  // Kills the server at a random moment of the operation that body starts, then starts it again.
  void kill_during(const std::string& target, const std::string& body, double span_ms) {
    std::uniform_real_distribution<double> at(0, span_ms * 1.2);
    auto delay = std::chrono::microseconds(static_cast<int64_t>(at(rng()) * 1000));
    int fd = fire(target, body);
    std::this_thread::sleep_for(delay);
    kill_now();
    ::close(fd);
    start();
  }
  // Runs the operation to its end and returns how long it took.
  double timed(const std::string& target, const std::string& body) {
    auto t0 = Clock::now();
    HttpAnswer a = post(target, body);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
};

int64_t count_rows(const fs::path& db) {
  SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);  // read-write: a hot journal is rolled back
  return d.execAndGet("SELECT COUNT(*) FROM detections").getInt64();
}

bool integrity_ok(const fs::path& db) {
  SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
  return ascii_lower(d.execAndGet("PRAGMA integrity_check").getString()) == "ok";
}

// The database the restarted server uses, after checking the pointer and the integrity.
fs::path checked_active_db(const fs::path& home) {
  const fs::path data = home / "data";
  fs::path active = data / "vantelor_demo.sqlite";
  if (fs::exists(data / "current_db.txt")) {
    std::string name = trim(read_text(data / "current_db.txt"));
    EXPECT_TRUE(is_working_copy_name(name)) << "pointer holds '" << name << "'";
    EXPECT_TRUE(fs::exists(data / name)) << "pointer names a missing working copy " << name;
    if (is_working_copy_name(name) && fs::exists(data / name)) active = data / name;
  }
  EXPECT_TRUE(integrity_ok(active)) << active;
  return active;
}

std::string large_csv(int rows) {
  std::string out = "Дата;Пол;Возраст;Объект;Камера\n";
  char line[96];
  for (int k = 0; k < rows; ++k) {
    int n = std::snprintf(line, sizeof line, "2026-05-%02d %02d:%02d:%02d;%s;%d;Импорт;cam %d\n", 1 + k % 28,
                          8 + k / 3600 % 12, k / 60 % 60, k % 60, k % 2 ? "Ж" : "М", 18 + k % 50, k % 9);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

std::string preview_body(const std::string& csv) {
  return json_bytes(json::object{{"filename", "big.csv"}, {"content_b64", base64_encode(csv)}});
}

std::string token_of(const HttpAnswer& a) {
  return std::string(json::parse(a.body).as_object().at("token").as_string());
}

// A home whose mall scenario is the real generated one, so that no test but the generation
// test waits for a generator.
fs::path home_with_mall(const TempDir& dir) {
  fs::create_directories(dir.path / "data");
  fs::copy_file(cached_generated_db("mall"), dir.path / "data" / "vantelor_demo_mall.sqlite");
  return dir.path;
}

}  // namespace

TEST(CrashSafety, ImportCommitIsAllOrNothing) {
  TempDir dir;
  Crashable c(home_with_mall(dir));
  ASSERT_EQ(c.post("/api/demo/select", "{\"scenario\": \"mall\"}").status, 200);
  const int64_t prepared = count_rows(checked_active_db(c.home));
  const int kRows = 150000;
  const std::string body = preview_body(large_csv(kRows));

  HttpAnswer p = c.post("/api/import/preview", body);
  ASSERT_EQ(p.status, 200) << p.body;
  // A clearing commit rebuilds the indexes once at its end, an adding one keeps them: each has
  // its own span, so that kills land all over both.
  const double span_add = c.timed("/api/import/commit", "{\"token\": \"" + token_of(p) + "\", \"clear\": false}");
  ASSERT_EQ(count_rows(checked_active_db(c.home)), prepared + kRows);
  p = c.post("/api/import/preview", body);
  ASSERT_EQ(p.status, 200) << p.body;
  const double span_clear = c.timed("/api/import/commit", "{\"token\": \"" + token_of(p) + "\", \"clear\": true}");
  std::printf("import commit of %d rows: adding %.0f ms, clearing %.0f ms\n", kRows, span_add, span_clear);
  int64_t before = count_rows(checked_active_db(c.home));
  ASSERT_EQ(before, kRows);

  std::map<std::string, int> outcomes;
  for (int k = 0; k < kills_per_operation(); ++k) {
    bool clear = k % 2 == 0;
    p = c.post("/api/import/preview", body);
    ASSERT_EQ(p.status, 200) << p.body;
    c.kill_during("/api/import/commit",
                  "{\"token\": \"" + token_of(p) + "\", \"clear\": " + (clear ? "true" : "false") + "}",
                  clear ? span_clear : span_add);
    int64_t after = count_rows(checked_active_db(c.home));
    int64_t all = clear ? kRows : before + kRows;
    EXPECT_TRUE(after == before || after == all) << "kill " << k << ": " << after << " rows, before " << before;
    ++outcomes[after == before && after != all ? "none" : "all"];
    before = after;
  }
  print_outcomes("import commit", outcomes);
  // After all the kills an import runs to its end as before.
  p = c.post("/api/import/preview", body);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(c.post("/api/import/commit", "{\"token\": \"" + token_of(p) + "\", \"clear\": false}").status, 200);
  EXPECT_EQ(count_rows(checked_active_db(c.home)), before + kRows);
}

TEST(CrashSafety, ScenarioGenerationNeverLeavesAPartialDatabase) {
  TempDir dir;
  Crashable c(dir.path);
  const fs::path prepared = dir.path / "data" / "vantelor_demo_network.sqlite";
  const std::string body = "{\"scenario\": \"network\"}";
  double span = c.timed("/api/demo/select", body);
  const int64_t full = count_rows(prepared);
  ASSERT_GT(full, 100000);

  std::map<std::string, int> outcomes;
  for (int k = 0; k < kills_per_operation(); ++k) {
    fs::remove(prepared);
    c.kill_during("/api/demo/select", body, span);
    fs::path active = checked_active_db(c.home);
    if (fs::exists(prepared)) {
      ++outcomes["complete"];
      EXPECT_TRUE(integrity_ok(prepared));
      EXPECT_EQ(count_rows(prepared), full) << "kill " << k << " left a partial prepared database";
    } else {
      ++outcomes["absent"];
    }
    int64_t rows = count_rows(active);
    EXPECT_TRUE(rows == full || rows == 0 || active.filename() == "vantelor_demo.sqlite") << rows;
  }
  // The next selection after all the kills gives the whole scenario.
  HttpAnswer a = c.post("/api/demo/select", body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body).as_object().at("count").as_int64(), full);
  EXPECT_EQ(count_rows(checked_active_db(c.home)), full);
  print_outcomes("generation (prepared database)", outcomes);
}

TEST(CrashSafety, ScenarioSelectionSwitchesWholeOrNotAtAll) {
  TempDir dir;
  Crashable c(home_with_mall(dir));
  const std::string body = "{\"scenario\": \"mall\"}";
  double span = c.timed("/api/demo/select", body);
  const int64_t full = count_rows(checked_active_db(c.home));
  ASSERT_GT(full, 0);

  std::map<std::string, int> outcomes;
  for (int k = 0; k < kills_per_operation(); ++k) {
    ASSERT_EQ(c.post("/api/demo/clear", "").status, 200);
    c.kill_during("/api/demo/select", body, span);
    int64_t rows = count_rows(checked_active_db(c.home));
    EXPECT_TRUE(rows == 0 || rows == full) << "kill " << k << ": " << rows << " rows";
    ++outcomes[rows == 0 ? "none" : "all"];
    // No older working copy or temporary file outlives the next selection.
    ASSERT_EQ(c.post("/api/demo/select", body).status, 200);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(c.home / "data"))
      if (e.path().filename().string().starts_with("vantelor_active_")) ++copies;
    EXPECT_EQ(copies, 1);
  }
  print_outcomes("selection", outcomes);
}

TEST(CrashSafety, ClearIsAllOrNothing) {
  TempDir dir;
  Crashable c(home_with_mall(dir));
  ASSERT_EQ(c.post("/api/demo/select", "{\"scenario\": \"mall\"}").status, 200);
  const int64_t full = count_rows(checked_active_db(c.home));
  double span = c.timed("/api/demo/clear", "");

  std::map<std::string, int> outcomes;
  for (int k = 0; k < kills_per_operation(); ++k) {
    ASSERT_EQ(c.post("/api/demo/select", "{\"scenario\": \"mall\"}").status, 200);
    c.kill_during("/api/demo/clear", "", span);
    int64_t rows = count_rows(checked_active_db(c.home));
    EXPECT_TRUE(rows == 0 || rows == full) << "kill " << k << ": " << rows << " rows";
    ++outcomes[rows == full ? "none" : "all"];
  }
  print_outcomes("clear", outcomes);
}

TEST(CrashSafety, AnImportRunningDuringASelectionEndsCleanly) {
  // Found by the load test: a selection deleted the previous working copy, journal included,
  // while a commit was writing into it, and the commit failed with "disk I/O error". The
  // selection now waits for writes on the old copy to end before deleting it.
  TempDir dir;
  Crashable c(home_with_mall(dir));
  ASSERT_EQ(c.post("/api/demo/select", "{\"scenario\": \"mall\"}").status, 200);
  const int64_t full = count_rows(checked_active_db(c.home));
  HttpAnswer p = c.post("/api/import/preview", preview_body(large_csv(150000)));
  ASSERT_EQ(p.status, 200) << p.body;
  double span = c.timed("/api/import/commit", "{\"token\": \"" + token_of(p) + "\", \"clear\": true}");
  for (int k = 0; k < 2; ++k) {
    p = c.post("/api/import/preview", preview_body(large_csv(150000)));
    ASSERT_EQ(p.status, 200) << p.body;
    int fd = c.fire("/api/import/commit", "{\"token\": \"" + token_of(p) + "\", \"clear\": true}");
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(span * 1000 * (k ? 0.6 : 0.2))));
    EXPECT_EQ(c.post("/api/demo/select", "{\"scenario\": \"mall\"}").status, 200);
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    HttpAnswer commit = parse_answer(raw);
    EXPECT_EQ(commit.status, 200) << commit.body.substr(0, 300);
    // The import went into the copy the selection replaced: the new copy holds the scenario.
    EXPECT_EQ(count_rows(checked_active_db(c.home)), full);
  }
}
