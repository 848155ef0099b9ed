// Reports from memory as the store grows: stores made of K copies of the network scenario (each
// copy with its own sites, visitors and groups, suffixed " #k", over the same dates: a chain K
// times as large), and per store the first report after start (the build of the copy in memory
// with it) against a bare scan of the rows it reads, the memory of the copy and of the process,
// and every report over the whole range and over one site and one week, with its JSON text.
// The copies leave raw_json empty: no report reads it.
//
//   bench_scale_reports [runs] [copies...]   (defaults 3, and 4 20 40: about 1, 5 and 10 million)
//   BENCH_STORE_DIR keeps the made stores, BENCH_ONLY names the reports, BENCH_ANSWERS_DIR writes
//   each answer there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "common/json.h"
#include "common/memory.h"
#include "importing/readers.h"
#include "importing/staging.h"
#include "report_routes.h"
#include "reports/core.h"
#include "reports/engine/snapshot.h"
#include "reports/engine/snapshot_internal.h"
#include "reports/groups.h"
#include "reports/retention.h"
#include "reports/route_funnel.h"
#include "reports/solo.h"
#include "reports/zones.h"
#include "store/event_writer.h"

using namespace vantelor;

namespace {

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// The network rows `copies` times over, copy k > 1 with " #k" behind its site, visitor and group.
void make_store(const fs::path& network, const fs::path& to, int copies) {
  fs::copy_file(network, to, fs::copy_options::overwrite_existing);
  SQLite::Database c(to.string(), SQLite::OPEN_READWRITE);
  c.exec("BEGIN");
  const std::vector<std::string> indexes = drop_detection_indexes(c);
  const int64_t base = c.execAndGet("SELECT MAX(id) FROM detections").getInt64();
  for (int k = 2; k <= copies; ++k) {
    const std::string suffix = "' #" + std::to_string(k) + "'";
    c.exec(
        "INSERT INTO detections(source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, "
        "group_id, duration_sec, confidence) SELECT source_batch_id, dt, gender, age, site || " +
        suffix + ", camera_id, zone, event_type, visitor_id || " + suffix + ", group_id || " + suffix +
        ", duration_sec, confidence FROM detections WHERE id <= " + std::to_string(base));
  }
  for (const auto& sql : indexes) c.exec(sql);
  c.exec("COMMIT");
}

// The median of runs of f (one run when the first takes over a second), in ms.
// The processor time of the process so far, in ms: on a machine shared with other work it
// varies far less than the wall time.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The median of runs of f (one run when the first takes over a second), in ms of wall time;
// cpu gets the median processor time of the same runs.
double median_ms(int runs, const std::function<void()>& f, double* cpu = nullptr) {
  std::vector<double> ms, cpus;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_ms();
    f();
    cpus.push_back(cpu_ms() - c0);
    ms.push_back(bench::ms_since(t0));
    if (ms.front() > 1000) break;
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpus.begin(), cpus.end());
  if (cpu) *cpu = cpus[cpus.size() / 2];
  return ms[ms.size() / 2];
}

// The copy's memory by part, in bytes an event (a column with its width in bytes a row).
void print_parts(const Snapshot& s) {
  const RowTable& t = s.table;
  const double n = static_cast<double>(t.size());
  std::printf("  by part, bytes an event:");
  const std::pair<const char*, const NumberColumn*> columns[] = {
      {"dt", &t.dt},           {"person", &t.person},     {"site", &t.site},
      {"camera", &t.camera},   {"zone", &t.zone},         {"event type", &t.event_type},
      {"visitor", &t.visitor}, {"group", &t.group},       {"gender", &t.gender},
      {"age", &t.age},         {"duration", &t.duration}, {"confidence", &t.confidence}};
  std::printf(" id %.1f (%u)", static_cast<double>(t.id.capacity_bytes()) / n, t.id.width());
  for (const auto& [name, col] : columns)
    std::printf(", %s %.1f (%u)", name, static_cast<double>(col->capacity_bytes()) / n, col->width());
  std::printf(", role %.1f\n", static_cast<double>(t.role.capacity()) / n);
  const size_t times =
      t.dts.bytes() + t.days.bytes() + t.dt_day.capacity() * sizeof(uint32_t) + t.dt_time.capacity() * sizeof(int64_t);
  const size_t small = t.sites.bytes() + t.cameras.bytes() + t.zones.bytes() + t.event_types.bytes() +
                       t.genders.bytes() + t.zone_titles.bytes();
  const size_t rest = s.bytes() - t.row_bytes() - times - t.visitors.bytes() - t.persons.bytes() - t.groups.bytes() -
                      small - t.visitor_is_key.capacity();
  std::printf(
      "    distinct dt and days %.1f (%zu dt), visitor ids %.1f (%zu), person keys %.1f (%zu), group ids %.1f (%zu), "
      "small dictionaries %.1f, the rest (numbers, first days, sites) %.1f\n",
      static_cast<double>(times) / n, t.dts.size(),
      static_cast<double>(t.visitors.bytes() + t.visitor_is_key.capacity()) / n, t.visitors.size(),
      static_cast<double>(t.persons.bytes()) / n, t.persons.size(), static_cast<double>(t.groups.bytes()) / n,
      t.groups.size(), static_cast<double>(small) / n, static_cast<double>(rest) / n);
}

// An import of 250 000 events after the store's last day (its first rows 100 days later, the
// same visitors coming back): the commit, then the next report, which takes them in, against a
// bare read of those rows. The rows are taken out again afterwards.
void measure_append(const fs::path& db) {
  constexpr int kRows = 250000;
  std::string csv = "datetime;gender;age;site;camera_id;zone;event_type;visitor_id;group_id;duration_sec;confidence\n";
  int64_t max_id = 0;
  {
    SQLite::Database c(db.string());
    max_id = c.execAndGet("SELECT MAX(id) FROM detections").getInt64();
    SQLite::Statement q(c,
                        "SELECT datetime(dt, '+100 days'), gender, age, site, camera_id, zone, event_type, visitor_id, "
                        "group_id, duration_sec, confidence FROM detections ORDER BY dt, id LIMIT " +
                            std::to_string(kRows));
    while (q.executeStep()) {
      for (int i = 0; i < 11; ++i) {
        if (i) csv += ';';
        std::string v = q.getColumn(i).getString();
        if (v.find_first_of(";\"\n") != std::string::npos) {
          std::string quoted = "\"";
          for (char ch : v) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          v = quoted + "\"";
        }
        csv += v;
      }
      csv += '\n';
    }
  }
  const SnapshotBuilds before = snapshot_builds();
  auto t0 = std::chrono::steady_clock::now();
  const json::object done = import_rows(
      "append.csv", [&](const RowHandlers& h) { read_file(csv, "append.csv", h); }, json::object{}, std::nullopt,
      false);
  const double commit_ms = bench::ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  const size_t bytes = json_bytes(reports_meta(StoreView::open(), QueryParams{})).size();
  const double next_ms = bench::ms_since(t0);
  const bool appended = snapshot_builds().appended == before.appended + 1;
  const double read_ms = bench::bare_scan_ms(
      db, std::string(kRowColumns) + " WHERE id > " + std::to_string(max_id) + " ORDER BY +dt, id", {}, nullptr);
  std::printf(
      "  append of %lld events: commit %.0f ms; the next report %.0f ms (%zu bytes, %s), a bare read of those rows "
      "%.0f ms: %.0f ms over it\n",
      static_cast<long long>(done.at("rows_ok").as_int64()), commit_ms, next_ms, bytes,
      appended ? "the rows taken in" : "the whole store read again", read_ms, next_ms - read_ms);
  SQLite::Database c(db.string(), SQLite::OPEN_READWRITE);
  c.exec("DELETE FROM detections WHERE id > " + std::to_string(max_id));
  c.exec("DELETE FROM import_batches WHERE id = " + std::to_string(done.at("batch_id").as_int64()));
}

void measure(const fs::path& db, int copies, int runs) {
  ScopedEnv active("VANTELOR_DEMO_DB", db.c_str());
  int64_t rows = 0;
  const double scan_ms = bench::bare_scan_ms(db, std::string(kRowColumns) + " ORDER BY dt, id", {}, &rows);
  // The first report after start: the build of the copy in memory, then the answer.
  auto t0 = std::chrono::steady_clock::now();
  const size_t meta_bytes = json_bytes(reports_meta(StoreView::open(), QueryParams{})).size();
  const double first_ms = bench::ms_since(t0);
  auto stats = snapshot_stats();
  std::printf("\n%d copies, %lld events: first report %.0f ms (%zu bytes), bare scan %.0f ms, ratio %.2f\n", copies,
              static_cast<long long>(rows), first_ms, meta_bytes, scan_ms, first_ms / scan_ms);
  if (!stats) {
    std::printf("  not held in memory (limit %zu rows)\n", snapshot_max_rows());
    return;
  }
  std::printf(
      "  copy in memory %.1f MiB = %.1f bytes an event (%.1f in columns); process resident %.1f MiB, peak %.1f MiB\n",
      static_cast<double>(stats->bytes) / (1 << 20),
      static_cast<double>(stats->bytes) / static_cast<double>(stats->rows),
      static_cast<double>(stats->row_bytes) / static_cast<double>(stats->rows), status_kb("VmRSS:") / 1024.0,
      status_kb("VmHWM:") / 1024.0);
  if (auto snap = current_snapshot()) print_parts(*snap);
  const std::string site = StoreView::open().site_items().front().site_code;
  const QueryParams whole;
  const QueryParams week = bench::params_of({{"site", site}, {"date_from", "2026-05-04"}, {"date_to", "2026-05-10"}});
  std::printf("  | report | whole range ms (processor ms) | answer bytes | one site, one week ms |\n");
  double slowest = 0;
  const char* only = std::getenv("BENCH_ONLY");  // a comma-separated list of report names
  for (const bench::Route& r : bench::routes()) {
    if (only && std::string(",").append(only).append(",").find("," + std::string(r.name) + ",") == std::string::npos)
      continue;
    size_t bytes = 0;
    double cpu = 0;
    auto run = [&](const QueryParams& q) {
      return median_ms(
          runs,
          [&] {
            if (auto snap = current_snapshot()) snap->memo.clear();
            bytes = r.text(StoreView::open(), q).size();
          },
          &cpu);
    };
    const double w = run(whole);
    const double whole_cpu = cpu;
    const size_t whole_bytes = bytes;
    const double s = run(week);
    if (const char* dir = std::getenv("BENCH_ANSWERS_DIR")) {  // to compare the answers of two builds
      for (const auto& [q, name] : {std::pair{&whole, "whole"}, std::pair{&week, "week"}}) {
        std::ofstream out(fs::path(dir) / (std::to_string(copies) + " " + r.name + " " + name + ".json"));
        out << r.text(StoreView::open(), *q);
      }
    }
    slowest = std::max(slowest, w);
    std::printf("  | %s | %.1f (%.1f) | %zu | %.2f |\n", r.name, w, whole_cpu, whole_bytes, s);
    std::fflush(stdout);
  }
  std::printf("  slowest whole-range report %.0f ms; process peak %.1f MiB\n", slowest, status_kb("VmHWM:") / 1024.0);
  measure_append(db);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> copies;
  for (int i = 2; i < argc; ++i) copies.push_back(std::atoi(argv[i]));
  if (copies.empty()) copies = {4, 20, 40};
  set_malloc_policy();  // as the server takes memory
  const fs::path network = bench::network_db();
  std::printf("limit of events held in memory on this machine: %zu\n", snapshot_max_rows());
  // BENCH_STORE_DIR keeps the stores made there for the next run.
  const char* keep = std::getenv("BENCH_STORE_DIR");
  TempDir dir;
  for (int k : copies) {
    const fs::path db = (keep ? fs::path(keep) : dir.path) / ("x" + std::to_string(k) + ".sqlite");
    if (!keep || !fs::exists(db)) {
      auto t0 = std::chrono::steady_clock::now();
      make_store(network, db, k);
      std::printf("made the store of %d copies in %.0f ms\n", k, bench::ms_since(t0));
    }
    measure(db, k, runs);
    if (!keep) fs::remove(db);
  }
  return 0;
}
