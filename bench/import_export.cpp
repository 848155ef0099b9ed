// Import and export against their floors.
//
// Import, end to end over HTTP: a generated CSV of N rows (default 1 000 000, about 104 MB: one
// site, five zones, 200 000 visitors over 28 days) is posted to the real server's preview and
// then committed with clearing, in rounds: once with the store held in memory (the default) and
// once with VANTELOR_DEMO_SNAPSHOT_MAX_ROWS=0. Figures: each request's time (and the server's
// CPU time of the commit), rows per second of the two together, the first demo state after the
// commit (it waits for the copy in memory), and the server's peak memory against the file size.
// Floors: the stored rows copied bare into a fresh store in one transaction the way a clearing
// import writes them, and one build of the copy in memory of the stored rows.
//
// Export: the `network` scenario written as CSV, against a bare scan of the same selection.
//
//   bench_import_export [rows] [export runs] [rounds]   (defaults 1000000, 3 and 3)
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "bench_common.h"
#include "importing/export.h"
#include "importing/staging.h"
#include "reports/core.h"
#include "reports/engine/snapshot_internal.h"
#include "store/event_writer.h"

namespace {
std::string server_binary() { return (vantelor::exe_dir().parent_path() / "vantelor-demo").string(); }
}  // namespace
#define SERVER_BINARY server_binary().c_str()
#include "support/import_files.h"
#include "support/server.h"

using namespace vantelor;

namespace {

const char* kZones[] = {"Входная группа", "Атриум", "Фудкорт", "Кассы", "Выход"};
const char* kTypes[] = {"entry", "zone", "zone", "zone", "exit"};
const char* kGenders[] = {"female", "male", "Ж", "М", ""};

// A CSV in the shape of the files users bring: semicolons, a header of Russian labels; one
// site, five zones, 200 000 visitors, 28 days in time order.
std::string make_csv(int64_t rows) {
  std::string out =
      "Дата/время;Пол;Возраст;Объект;Камера;Зона;Тип события;Код посетителя;Код группы;Длительность;Качество\n";
  out.reserve(static_cast<size_t>(rows) * 110);
  std::mt19937_64 rng(42);
  char buf[512];
  for (int64_t i = 0; i < rows; ++i) {
    uint64_t r = rng();
    const int64_t day = i * 28 / rows;
    const int64_t secs = 8 * 3600 + (i * 28 % rows) * (14 * 3600) / rows;  // 08:00 to 22:00
    const int zone = static_cast<int>(i % 5);
    std::snprintf(buf, sizeof buf,
                  "2026-02-%02d %02d:%02d:%02d;%s;%d;ТЦ Северный;Кам-%02d;%s;%s;VIS-%07lld;%s;%d;0.%02d\n",
                  static_cast<int>(1 + day), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60), kGenders[r % 5], static_cast<int>(8 + (r >> 8) % 70), zone + 1,
                  kZones[zone], kTypes[zone], static_cast<long long>((r >> 16) % 200000), (r >> 40) % 3 ? "" : "G-0001",
                  static_cast<int>((r >> 44) % 3600), static_cast<int>(50 + (r >> 52) % 50));
    out += buf;
  }
  return out;
}

long server_peak_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The floor: the rows the import stored, copied bare into a fresh store through the writer the
// import uses, the way a clearing import writes them: indexes dropped, rows inserted, indexes
// built again, in one transaction.
double bare_insert_ms(const fs::path& from, const fs::path& to) {
  { SQLite::Database db = connect(to); }
  SQLite::Database src(from.string(), SQLite::OPEN_READONLY);
  auto t0 = std::chrono::steady_clock::now();
  EventWriter writer(to, {.clear = true, .rebuild_indexes = true, .active_store = false});
  writer.begin_batch("bare", "bare");
  SQLite::Statement sel(src,
                        "SELECT dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, "
                        "duration_sec, confidence, raw_json FROM detections ORDER BY id");
  auto text = [&](int c) { return std::string_view(sel.getColumn(c).getText(), sel.getColumn(c).getBytes()); };
  auto maybe_text = [&](int c) -> std::optional<std::string_view> {
    if (sel.getColumn(c).isNull()) return std::nullopt;
    return text(c);
  };
  auto maybe_int = [&](int c) -> std::optional<int64_t> {
    if (sel.getColumn(c).isNull()) return std::nullopt;
    return sel.getColumn(c).getInt64();
  };
  while (sel.executeStep()) {
    EventRow row;
    row.dt = text(0);
    row.gender = text(1);
    row.age = maybe_int(2);
    row.site = text(3);
    row.camera_id = maybe_text(4);
    row.zone = maybe_text(5);
    row.event_type = maybe_text(6);
    row.visitor_id = maybe_text(7);
    row.group_id = maybe_text(8);
    row.duration_sec = maybe_int(9);
    if (!sel.getColumn(10).isNull()) row.confidence = sel.getColumn(10).getDouble();
    row.raw_json = maybe_text(11);
    writer.add(row);
  }
  writer.finish();
  return bench::ms_since(t0);
}

// CPU time (user and system) of a process so far, in ms.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ImportRun {
  double preview_ms = 0, commit_ms = 0, state_ms = 0, commit_cpu_ms = 0;
  long peak_kb = 0, preview_peak_kb = 0;
  int64_t stored = 0;
  fs::path db;
};

// Preview and commit of the body over HTTP on a server of its own; then the first demo state.
ImportRun import_over_http(const std::string& body, const std::vector<std::pair<std::string, std::string>>& env,
                           const fs::path& keep_db) {
  ImportRun run;
  TestServer server(env);
  server.timeout_ms = 30 * 60 * 1000;  // a busy machine may take minutes
  std::string cookie = server.login();
  auto t0 = std::chrono::steady_clock::now();
  HttpAnswer pre = server.post("/api/import/preview", body, cookie);
  run.preview_ms = bench::ms_since(t0);
  if (pre.status != 200) throw std::runtime_error("preview failed: " + pre.body.substr(0, 300));
  run.preview_peak_kb = server_peak_kb(server.pid);
  json::value pv = json::parse(pre.body);
  std::string token(pv.at("token").as_string());
  const double cpu0 = process_cpu_ms(server.pid);
  auto t1 = std::chrono::steady_clock::now();
  HttpAnswer com = server.post("/api/import/commit", "{\"token\": \"" + token + "\"}", cookie);
  run.commit_ms = bench::ms_since(t1);
  run.commit_cpu_ms = process_cpu_ms(server.pid) - cpu0;
  if (com.status != 200) throw std::runtime_error("commit failed: " + com.body.substr(0, 300));
  auto t2 = std::chrono::steady_clock::now();
  HttpAnswer state = server.get("/api/demo/state", cookie);
  run.state_ms = bench::ms_since(t2);
  if (state.status != 200) throw std::runtime_error("state failed: " + state.body.substr(0, 300));
  run.peak_kb = server_peak_kb(server.pid);
  fs::path db = server.home.path / "data" / "vantelor_demo.sqlite";
  {
    SQLite::Database c(db.string(), SQLite::OPEN_READONLY);
    run.stored = c.execAndGet("SELECT COUNT(*) FROM detections").getInt64();
  }
  if (!keep_db.empty()) fs::copy_file(db, keep_db, fs::copy_options::overwrite_existing);
  return run;
}

double min_of(const std::vector<ImportRun>& runs, double ImportRun::*field) {
  double m = runs.front().*field;
  for (const auto& r : runs) m = std::min(m, r.*field);
  return m;
}

// Rounds of: an import with the store held, one without, the bare copy of the stored rows and
// one build of their copy in memory; minima over the rounds (this machine is shared).
void bench_import(int64_t rows, int rounds) {
  TempDir tmp;
  std::string csv = make_csv(rows);
  const double mb = static_cast<double>(csv.size()) / (1 << 20);
  const std::string body = "{\"filename\": \"big.csv\", \"content_b64\": \"" + base64_encode(csv) + "\"}";
  csv.clear();
  csv.shrink_to_fit();
  std::printf("import: %lld rows, %.1f MiB CSV (%.1f MiB as Base64 JSON), %d rounds\n", static_cast<long long>(rows),
              mb, static_cast<double>(body.size()) / (1 << 20), rounds);

  const fs::path stored = tmp.path / "stored.sqlite";
  std::vector<ImportRun> held, sql;
  std::vector<double> floor, build;
  size_t snap_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    held.push_back(import_over_http(body, {}, stored));
    sql.push_back(import_over_http(body, {{"VANTELOR_DEMO_SNAPSHOT_MAX_ROWS", "0"}}, {}));
    floor.push_back(bare_insert_ms(stored, tmp.path / ("floor" + std::to_string(round) + ".sqlite")));
    fs::remove(tmp.path / ("floor" + std::to_string(round) + ".sqlite"));
    std::optional<Declined> decline;
    auto t0 = std::chrono::steady_clock::now();
    auto snap = build_snapshot(stored, 100'000'000, decline);
    build.push_back(bench::ms_since(t0));
    if (!snap) throw std::runtime_error("no snapshot of the stored rows");
    snap_bytes = snap->bytes();
    for (const auto& [name, run] : {std::pair<const char*, const ImportRun&>{"held", held.back()},
                                    std::pair<const char*, const ImportRun&>{"without", sql.back()}})
      std::printf(
          "  round %d, %s: preview %.0f ms, commit %.0f ms (server CPU %.0f ms), next demo state %.0f ms, "
          "server peak %.1f MiB\n",
          round + 1, name, run.preview_ms, run.commit_ms, run.commit_cpu_ms, run.state_ms, run.peak_kb / 1024.0);
    std::printf("  round %d: bare copy %.0f ms, one build %.0f ms\n", round + 1, floor.back(), build.back());
    std::fflush(stdout);
  }
  const double floor_ms = *std::min_element(floor.begin(), floor.end());
  const double build_ms = *std::min_element(build.begin(), build.end());
  std::printf("minima over the rounds:\n");
  for (const auto& [name, runs] :
       {std::pair<const char*, const std::vector<ImportRun>&>{"held in memory (default)", held},
        std::pair<const char*, const std::vector<ImportRun>&>{"SNAPSHOT_MAX_ROWS=0", sql}}) {
    const double pre = min_of(runs, &ImportRun::preview_ms), com = min_of(runs, &ImportRun::commit_ms);
    std::printf(
        "  %s: %lld rows stored; preview %.0f ms, commit %.0f ms (server CPU %.0f ms), together %.0f rows/s "
        "(%.2f x the floor's rate); next demo state %.0f ms; server peak %.1f MiB = %.2f x the file\n",
        name, static_cast<long long>(runs.front().stored), pre, com, min_of(runs, &ImportRun::commit_cpu_ms),
        static_cast<double>(rows) / ((pre + com) / 1000), floor_ms / (pre + com), min_of(runs, &ImportRun::state_ms),
        runs.front().peak_kb / 1024.0, runs.front().peak_kb / 1024.0 / mb);
  }
  const double held_commit = min_of(held, &ImportRun::commit_ms), sql_commit = min_of(sql, &ImportRun::commit_ms);
  std::printf("  floor: bare copy of the stored rows (indexes built after) %.0f ms = %.0f rows/s\n", floor_ms,
              static_cast<double>(held.front().stored) / (floor_ms / 1000));
  std::printf("  one build of the copy in memory: %.0f ms (%.1f MiB)\n", build_ms,
              static_cast<double>(snap_bytes) / (1 << 20));
  std::printf("  commit held / (commit without + one build) = %.0f / (%.0f + %.0f) = %.2f (target <= 1.15)\n",
              held_commit, sql_commit, build_ms, held_commit / (sql_commit + build_ms));
  std::printf("  by server CPU: %.0f / (%.0f + %.0f) = %.2f\n", min_of(held, &ImportRun::commit_cpu_ms),
              min_of(sql, &ImportRun::commit_cpu_ms), build_ms,
              min_of(held, &ImportRun::commit_cpu_ms) / (min_of(sql, &ImportRun::commit_cpu_ms) + build_ms));
  std::printf("  whole import / floor copy (rates): held %.2f, without %.2f (target >= 0.45)\n",
              floor_ms / (min_of(held, &ImportRun::preview_ms) + held_commit),
              floor_ms / (min_of(sql, &ImportRun::preview_ms) + sql_commit));
}

// The same two steps called in this process, without the HTTP layer: the import's own cost.
void bench_import_in_process(int64_t rows) {
  TempDir home;
  ScopedEnv h("VANTELOR_DEMO_HOME", home.path.c_str());
  ScopedEnv d("VANTELOR_DEMO_DB", nullptr);
  json::object body;
  {
    std::string csv = make_csv(rows);
    body["filename"] = "big.csv";
    body["content_b64"] = base64_encode(csv);
  }
  auto t0 = std::chrono::steady_clock::now();
  JsonReply pre = import_preview(body);
  double preview_ms = bench::ms_since(t0);
  body.clear();
  std::string token(pre.body.at("token").as_string());
  auto t1 = std::chrono::steady_clock::now();
  import_commit(json::object{{"token", token}});
  double commit_ms = bench::ms_since(t1);
  auto t2 = std::chrono::steady_clock::now();
  demo_state();
  double state_ms = bench::ms_since(t2);
  std::printf(
      "import in process: preview %.0f ms, commit %.0f ms (the next demo state, which builds the copy in "
      "memory: %.0f ms), together %.0f rows/s\n",
      preview_ms, commit_ms, state_ms, static_cast<double>(rows) / ((preview_ms + commit_ms) / 1000));
}

void bench_export(int runs) {
  fs::path db = bench::network_db();
  TempDir tmp;
  fs::path out_file = tmp.path / "export.csv";
  int64_t rows = 0;
  bench::Timing scan = bench::time_runs(runs, [&] {
    bench::bare_scan_ms(db,
                        "SELECT dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, "
                        "duration_sec, confidence FROM detections ORDER BY dt, id",
                        {}, &rows);
  });
  bench::Timing exp = bench::time_runs(runs, [&] {
    std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
    export_csv(out, db);
  });
  std::printf("export: network, %lld rows, %.1f MiB CSV\n", static_cast<long long>(rows),
              static_cast<double>(fs::file_size(out_file)) / (1 << 20));
  std::printf("  export min/median %.0f / %.0f ms, bare scan %.0f / %.0f ms, ratio (min) %.2f (target <= 2)\n",
              exp.min_ms, exp.median_ms, scan.min_ms, scan.median_ms, exp.min_ms / scan.min_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (sodium_init() < 0) return 1;
  try {
    bench_import(rows, rounds);
    bench_import_in_process(rows);
    bench_export(runs);
  } catch (const std::exception& e) {  // the servers' destructors stop them
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
