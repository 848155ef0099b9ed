// The store held in memory, on the network scenario: the build of its snapshot interleaved with
// its floor (a bare SQLite scan of the same rows in the same order), its memory, and every
// report route answered from it with its JSON text, over the whole range and over one site and
// one week. The build and its floor are timed in turns by hand (runs of each, interleaved); the
// routes are Google Benchmark cases, five repetitions each, with their median (what several
// answers of one selection share is made anew in every run), and the Зоны page's answers in a row.
//
//   bench_snapshot_reports [--benchmark_filter=<regex>] [runs]   (default 9)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "common/json.h"
#include "common/memory.h"
#include "report_routes.h"
#include "reports/core.h"
#include "reports/engine/snapshot.h"
#include "reports/engine/snapshot_internal.h"
#include "reports/groups.h"
#include "reports/retention.h"
#include "reports/route_funnel.h"
#include "reports/solo.h"
#include "reports/zones.h"

using namespace vantelor;

// Every route over the whole range and over one site and one week, with its answer's bytes.
void register_routes(const std::string& site) {
  static const QueryParams whole;
  static const QueryParams week =
      bench::params_of({{"site", site}, {"date_from", "2026-05-04"}, {"date_to", "2026-05-10"}});
  for (const bench::Route& r : bench::routes()) {
    for (const auto& [range, q] : {std::pair{"whole range", &whole}, std::pair{"one site, one week", &week}}) {
      benchmark::RegisterBenchmark((std::string(r.name) + " / " + range).c_str(),
                                   [&r, q = q](benchmark::State& state) {
                                     size_t bytes = 0;
                                     for (auto _ : state) {
                                       // what a selection's answers share is made by each run
                                       if (auto snap = current_snapshot()) snap->memo.clear();
                                       bytes = r.text(StoreView::open(), *q).size();
                                     }
                                     state.counters["answer_bytes"] = static_cast<double>(bytes);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
  // The answers the Зоны page asks for at once, one after another: the ones that share a pass
  // over the selection make it once.
  benchmark::RegisterBenchmark("zones page, all its answers / whole range",
                               [](benchmark::State& state) {
                                 for (auto _ : state) {
                                   if (auto snap = current_snapshot()) snap->memo.clear();
                                   const StoreView store = StoreView::open();
                                   using Report = json::object (*)(const StoreView&, const QueryParams&);
                                   for (Report f : {zone_summary, zone_pairs, zone_hourly, zone_duration, zone_quality,
                                                    zone_coverage, scenarios})
                                     benchmark::DoNotOptimize(json_bytes(f(store, whole)));
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int runs = bench::runs_arg(argc, argv, 9);
  set_malloc_policy();  // as the server takes memory
  bench::ActiveNetwork net;
  const std::string site =
      net.probe.execAndGet("SELECT site FROM detections GROUP BY site ORDER BY COUNT(*) DESC LIMIT 1").getString();

  // ---- The build against a bare scan of the rows it reads.
  const std::string scan_sql = std::string(kRowColumns) + " ORDER BY dt, id";
  size_t rows = 0;
  auto build = bench::interleaved(
      runs,
      [&] {
        std::optional<Declined> decline;
        auto s = build_snapshot(std::nullopt, 100'000'000, decline);
        rows = s->table.size();
      },
      [&] { bench::bare_scan_ms(net.db, scan_sql); });
  std::printf(
      "snapshot build, %zu rows: ours min/median %.1f / %.1f ms, bare scan %.1f / %.1f ms, ratio (min) %.2f, CPU ratio %.2f\n",
      rows, build.ours.min_ms, build.ours.median_ms, build.floor.min_ms, build.floor.median_ms, build.ratio(),
      build.cpu_ratio());

  refresh_snapshot();
  auto stats = snapshot_stats();
  if (!stats) {
    std::fprintf(stderr, "no snapshot\n");
    return 1;
  }
  std::printf("snapshot memory: %zu rows, %.1f bytes a row in columns, %.1f MiB in all (%.1f bytes a row)\n\n",
              stats->rows, static_cast<double>(stats->row_bytes) / static_cast<double>(stats->rows),
              static_cast<double>(stats->bytes) / (1 << 20),
              static_cast<double>(stats->bytes) / static_cast<double>(stats->rows));

  // ---- Every route from the snapshot, with its JSON text.
  register_routes(site);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\npeak RSS %.1f MiB\n", static_cast<double>(bench::peak_rss_kb()) / 1024);

  // ---- The memory of a store of a million rows: the network rows four times over, each copy
  // a hundred days later with visitors and groups of its own.
  TempDir dir;
  const fs::path big = dir.path / "million.sqlite";
  fs::copy_file(net.db, big);
  {
    SQLite::Database c(big.string(), SQLite::OPEN_READWRITE);
    c.exec("BEGIN");
    for (int copy = 1; copy <= 3; ++copy) {
      const std::string k = std::to_string(copy);
      c.exec(
          "INSERT INTO detections(source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, "
          "group_id, duration_sec, confidence) SELECT source_batch_id, datetime(dt, '+" +
          std::to_string(100 * copy) + " days'), gender, age, site, camera_id, zone, event_type, visitor_id || '_" + k +
          "', group_id || '_" + k + "', duration_sec, confidence FROM detections WHERE id <= 252670");
    }
    const int64_t have = c.execAndGet("SELECT COUNT(*) FROM detections").getInt64();
    c.exec(
        "INSERT INTO detections(source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, "
        "group_id, duration_sec, confidence) SELECT source_batch_id, datetime(dt, '+400 days'), gender, age, site, "
        "camera_id, zone, event_type, visitor_id || '_4', group_id || '_4', duration_sec, confidence FROM detections "
        "WHERE id <= " +
        std::to_string(1'000'000 - have));
    c.exec("COMMIT");
  }
  {
    std::optional<Declined> decline;
    auto t0 = std::chrono::steady_clock::now();
    auto snap = build_snapshot(big, 100'000'000, decline);
    const double ms = bench::ms_since(t0);
    std::printf("a store of %zu rows: build %.0f ms, %.1f bytes a row in columns, %.1f MiB in all\n",
                snap->table.size(), ms,
                static_cast<double>(snap->table.row_bytes()) / static_cast<double>(snap->table.size()),
                static_cast<double>(snap->bytes()) / (1 << 20));
  }
  return 0;
}
