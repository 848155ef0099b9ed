// Shared pieces of the benchmark programs: the prepared data, timing, peak memory and the
// bare-scan floor that every report figure is set against.
#pragma once
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/query.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "store/db.h"
#include "store/scenarios.h"
#include "support/temp_dir.h"

namespace vantelor::bench {

// <exe dir>/bench-data: the home of the benchmarks' data, kept between runs.
inline std::filesystem::path bench_home() { return exe_dir() / "bench-data"; }

// The prepared `network` scenario database under the build directory, generated on the first
// call (through the program's own selection code) and reused while it is there.
inline std::filesystem::path network_db() {
  ScopedEnv home("VANTELOR_DEMO_HOME", bench_home().c_str());
  return ensure_scenario_db("network");
}

// The prepared network database made the active one (VANTELOR_DEMO_DB) for the life of this
// object, logins refused, with a connection for probing it and its date bounds.
struct ActiveNetwork {
  std::filesystem::path db = network_db();
  ScopedEnv active{"VANTELOR_DEMO_DB", db.c_str()};
  ScopedEnv password{"VANTELOR_DEMO_PASSWORD", nullptr};
  SQLite::Database probe = connect();
  DateBounds bounds = read_date_bounds(probe);
};

// Reports read the store with SQL for the life of this object, as for a store too large to hold
// in memory: the benchmarks whose floor is a bare scan of what a report reads measure that
// reading (bench_snapshot_reports measures the store held in memory).
struct SqlReading {
  ScopedEnv off{"VANTELOR_DEMO_SNAPSHOT_MAX_ROWS", "0"};
};

// The number of runs: the program's first argument, else fallback.
inline int runs_arg(int argc, char** argv, int fallback = 5) {
  return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

struct Timing {
  double min_ms = 0;
  double median_ms = 0;
};

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline Timing summarize(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  size_t n = ms.size();
  double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  return {ms.front(), median};
}

// Runs f n times and reports the minimum and the median wall time.
template <class F>
Timing time_runs(int n, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(ms_since(t0));
  }
  return summarize(std::move(ms));
}

// Peak resident set size of this process in KiB (VmHWM, else getrusage).
inline long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

using Param = std::variant<int64_t, double, std::string>;

// The floor of a report: prepare the SQL with its parameters bound, step every row and read
// every column, on a read-only connection of its own without a mutex, as our connections are
// (opening included, as a report opens its own connection). Returns the time in milliseconds.
inline double bare_scan_ms(const std::filesystem::path& db_file, const std::string& sql,
                           const std::vector<Param>& params = {}, int64_t* rows_out = nullptr) {
  auto t0 = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_file.string());
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(msg);
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    if (auto v = std::get_if<int64_t>(&params[i]))
      sqlite3_bind_int64(st, idx, *v);
    else if (auto d = std::get_if<double>(&params[i]))
      sqlite3_bind_double(st, idx, *d);
    else {
      const std::string& s = std::get<std::string>(params[i]);
      sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
  int64_t rows = 0;
  uint64_t sink = 0;
  const int cols = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: sink += static_cast<uint64_t>(sqlite3_column_int64(st, c)); break;
        case SQLITE_FLOAT: sink += static_cast<uint64_t>(sqlite3_column_double(st, c)); break;
        case SQLITE_TEXT:
          sqlite3_column_text(st, c);
          sink += static_cast<uint64_t>(sqlite3_column_bytes(st, c));
          break;
        default: break;
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  double ms = ms_since(t0);
  if (rows_out) *rows_out = rows;
  // keeps the reads from being optimised away
  if (sink == 0xFFFFFFFFFFFFFFFFull) std::fputc(' ', stderr);
  return ms;
}

// QueryParams from name-value pairs, in order.
inline QueryParams params_of(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  QueryParams q;
  for (const auto& [k, v] : pairs) q[k].push_back(v);
  return q;
}

// The floor of reading a selection: a bare scan of the row statement that select_rows runs for a
// site and dates (resolved now, on conn), so that the floor reads exactly what a report reads.
inline std::function<void()> rows_floor(const std::filesystem::path& db_file, SQLite::Database& conn,
                                        const std::string& site, const std::string& date_from,
                                        const std::string& date_to) {
  RowFilter f = filters_where(conn, site, date_from, date_to);
  std::vector<Param> params(f.params.begin(), f.params.end());
  std::string sql =
      "SELECT id, source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, "
      "duration_sec, confidence, NULL FROM detections WHERE " +
      f.where + " ORDER BY dt, id";
  return [=] { bare_scan_ms(db_file, sql, params); };
}

// CPU time of the process (user and system, page faults included): unlike wall time, it does
// not count the time other jobs on a busy machine hold the cores.
inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// An operation and its floor, timed in turns (floor first) so that both see the same load;
// wall time, and beside it CPU time, whose ratio holds up better on a busy machine.
struct Interleaved {
  Timing ours, floor;
  Timing ours_cpu, floor_cpu;
  double ratio() const { return ours.min_ms / floor.min_ms; }
  double cpu_ratio() const { return ours_cpu.min_ms / floor_cpu.min_ms; }
};
inline Interleaved interleaved(int runs, const std::function<void()>& ours, const std::function<void()>& floor) {
  std::vector<double> o, f, oc, fc;
  for (int i = 0; i < runs; ++i) {
    double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    floor();
    f.push_back(ms_since(t0));
    fc.push_back(cpu_ms() - c0);
    c0 = cpu_ms();
    t0 = std::chrono::steady_clock::now();
    ours();
    o.push_back(ms_since(t0));
    oc.push_back(cpu_ms() - c0);
  }
  return {summarize(std::move(o)), summarize(std::move(f)), summarize(std::move(oc)), summarize(std::move(fc))};
}

}  // namespace vantelor::bench
