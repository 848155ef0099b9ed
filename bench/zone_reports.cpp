// The zone reports and the scenarios report on the whole range of the network scenario, each
// interleaved with its floor (a bare SQLite scan of the selection it reads), so that the ratios
// survive a noisy machine. The answers are written to JSON text as the server would send them.
//
//   bench_zone_reports [runs]   (default 5)
// Reports read the store with SQL here (the fallback for a store too large to hold in memory).
#include <cstdio>
#include <functional>

#include "bench_common.h"
#include "reports/engine/row_selection.h"
#include "reports/zones.h"

using namespace vantelor;

namespace {

struct Case {
  const char* name;
  std::function<json::object()> ours;
  bool reads_rows = true;  // false: no floor, the report reads no data
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_arg(argc, argv);
  bench::ActiveNetwork network;
  bench::SqlReading sql_reading;
  const DateBounds& bounds = network.bounds;
  const QueryParams q = bench::params_of({{"date_from", bounds.date_from}, {"date_to", bounds.date_to}});
  // Every report here reads its period once: one scan of the row statement is the floor.
  const std::function<void()> floor =
      bench::rows_floor(network.db, network.probe, std::string(kSiteAll), bounds.date_from, bounds.date_to);

  const json::object route = json::parse(R"({"title": "Маршрут", "steps": [{"title": "Вход"}, {"role": "zone"},
                                            {"title": "Касса"}, {"title": "Выход"}]})")
                                 .as_object();
  std::vector<Case> cases = {
      {"selection alone (what every report starts with)",
       [&] {
         return json::object{{"rows", static_cast<int64_t>(StoreView::open().select(q).rows.size())}};
       }},
      {"zone_summary", [&] { return zone_summary(StoreView::open(), q); }},
      {"zone_pairs", [&] { return zone_pairs(StoreView::open(), q); }},
      {"zone_hourly", [&] { return zone_hourly(StoreView::open(), q); }},
      {"zone_duration", [&] { return zone_duration(StoreView::open(), q); }},
      {"zone_quality", [&] { return zone_quality(StoreView::open(), q); }},
      {"zone_coverage", [&] { return zone_coverage(StoreView::open(), q); }},
      {"zone_meta", [&] { return zone_meta(); }, false},
      {"zone_custom_route", [&] { return zone_custom_route(StoreView::open(), q, route); }},
      {"scenarios", [&] { return scenarios(StoreView::open(), q); }},
  };

  std::printf("network scenario, %lld events, %s .. %s, all sites, %d runs\n\n", static_cast<long long>(bounds.count),
              bounds.date_from.c_str(), bounds.date_to.c_str(), runs);
  std::printf(
      "| report | ours wall ms (min / median) | floor wall ms (min / median) | ratio, wall minima | "
      "ratio, CPU minima | answer bytes |\n|---|---:|---:|---:|---:|---:|\n");
  for (const auto& c : cases) {
    size_t bytes = 0;
    auto ours = [&] { bytes = json_bytes(c.ours()).size(); };
    if (!c.reads_rows) {
      bench::Timing t = bench::time_runs(runs, ours);
      std::printf("| %s | %.3f / %.3f | none | – | – | %zu |\n", c.name, t.min_ms, t.median_ms, bytes);
      continue;
    }
    bench::Interleaved t = bench::interleaved(runs, ours, floor);
    std::printf("| %s | %.1f / %.1f | %.1f / %.1f | %.2f | %.2f | %zu |\n", c.name, t.ours.min_ms, t.ours.median_ms,
                t.floor.min_ms, t.floor.median_ms, t.ratio(), t.cpu_ratio(), bytes);
  }
  std::printf("\npeak RSS of the process: %ld MiB\n", bench::peak_rss_kb() / 1024);
}
