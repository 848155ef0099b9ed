// Group analytics, the group detail and the solo export against their floor: a bare scan of the
// selection each of them reads (the whole range, all sites), interleaved in one process so that
// the ratios survive a noisy machine. Each report is timed alone and with the JSON text of its
// answer written; the peak memory of one solo export is measured on its own.
//
//   bench_group_reports [runs] [report]   (default 5 runs, every report; a name runs only that one)
// Reports read the store with SQL here (the fallback for a store too large to hold in memory).
#include <time.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "bench_common.h"
#include "reports/engine/row_selection.h"
#include "reports/groups.h"
#include "reports/solo.h"

using namespace vantelor;

namespace {

QueryParams params_of(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  QueryParams q;
  for (const auto& [k, v] : pairs) q[k].push_back(v);
  return q;
}

// Resets the peak resident size of this process to the current size (Linux 4.0 and later).
bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

long current_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The smallest wall and CPU times seen: CPU time is far steadier on a machine shared with
// other jobs, wall time is what a user waits.
struct Sample {
  double wall = 1e300, cpu = 1e300;
  template <class F>
  void measure(F&& f) {
    double c0 = thread_cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    f();
    wall = std::min(wall, bench::ms_since(t0));
    cpu = std::min(cpu, thread_cpu_ms() - c0);
  }
};

struct Case {
  const char* name;
  std::function<json::object()> report;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path db = bench::network_db();
  ScopedEnv active("VANTELOR_DEMO_DB", db.c_str());
  bench::SqlReading sql_reading;
  ScopedEnv password("VANTELOR_DEMO_PASSWORD", nullptr);

  SQLite::Database probe = connect();
  DateBounds bounds = read_date_bounds(probe);
  const QueryParams whole = params_of({{"date_from", bounds.date_from}, {"date_to", bounds.date_to}});

  // The row statement as select_rows writes it: the floor of every report here.
  RowFilter f = filters_where(probe, "__all__", bounds.date_from, bounds.date_to);
  std::vector<bench::Param> row_params(f.params.begin(), f.params.end());
  const std::string row_sql =
      "SELECT id, source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, "
      "duration_sec, confidence, NULL FROM detections WHERE " +
      f.where + " ORDER BY dt, id";

  // A group key from the middle of the list, for the detail.
  json::object list = group_groups(StoreView::open(), whole);
  const auto& groups = list["items"].as_array();
  std::string uid =
      groups.empty() ? "1" : std::string(groups[groups.size() / 2].as_object().at("group_uid").as_string());
  QueryParams detail_q = whole;
  detail_q["group_id"].push_back(uid);

  std::vector<Case> cases = {
      {"group_summary", [&] { return group_summary(StoreView::open(), whole); }},
      {"group_size", [&] { return group_size(StoreView::open(), whole); }},
      {"group_routes (normal)", [&] { return group_routes(StoreView::open(), whole, "normal"); }},
      {"group_groups", [&] { return group_groups(StoreView::open(), whole); }},
      {"group_detail", [&] { return group_detail(StoreView::open(), detail_q); }},
      {"solo_export", [&] { return solo_export(StoreView::open(), whole); }},
  };

  std::printf("network scenario, %lld events, %s .. %s, %zu groups, %d runs (min / median ms)\n\n",
              static_cast<long long>(bounds.count), bounds.date_from.c_str(), bounds.date_to.c_str(), groups.size(),
              runs);
  std::printf(
      "wall ms and CPU ms (this thread, user + system) of each, minimum over the runs; ratios to the floor\n\n");
  std::printf(
      "| report | report wall / CPU | + JSON text wall / CPU | floor wall / CPU | ratio wall / CPU "
      "| with text wall / CPU | answer |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& c : cases) {
    if (!only.empty() && std::string(c.name).rfind(only, 0) != 0) continue;
    Sample alone, with_text, floor;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      floor.measure([&] { bench::bare_scan_ms(db, row_sql, row_params); });
      alone.measure([&] { json::object o = c.report(); });
      with_text.measure([&] {
        json::object o = c.report();
        bytes = json_bytes(o).size();
      });
    }
    std::printf("| %s | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %.2f / %.2f | %.2f / %.2f | %.1f MiB |\n", c.name,
                alone.wall, alone.cpu, with_text.wall, with_text.cpu, floor.wall, floor.cpu, alone.wall / floor.wall,
                alone.cpu / floor.cpu, with_text.wall / floor.wall, with_text.cpu / floor.cpu,
                static_cast<double>(bytes) / (1 << 20));
  }

  // The JSON text alone, of the largest answer.
  {
    json::object o = solo_export(StoreView::open(), whole);
    bench::Timing t = bench::time_runs(runs, [&] { json_bytes(o); });
    std::printf("\nJSON text of the solo_export answer alone: %.1f / %.1f ms\n", t.min_ms, t.median_ms);
  }

  // Peak memory of one solo export with its text, from a reset peak.
  list = json::object();
  long before = current_rss_kb();
  bool reset = reset_peak_rss();
  size_t visits = 0;
  {
    json::object o = solo_export(StoreView::open(), whole);
    visits = static_cast<size_t>(o["visitors"].as_object()["items"].as_array().size());
    std::string text = json_bytes(o);
  }
  long peak = bench::peak_rss_kb();
  std::printf(
      "solo_export: %zu visit records sent; peak RSS during one call with its JSON text: %ld MiB%s "
      "(resident before the call: %ld MiB)\n",
      visits, peak / 1024, reset ? "" : " (peak not reset: process peak)", before / 1024);
}
