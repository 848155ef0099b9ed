// The zone reports and the scenarios report on the whole range of the network scenario, each
// interleaved with its floor (a bare SQLite scan of the selection it reads), so that the ratios
// survive a noisy machine. The answers are written to JSON text as the server would send them.
//
//   bench_zone_reports [runs]   (default 5)
#include <cstdio>
#include <ctime>
#include <functional>

#include "bench_common.h"
#include "reports/query.h"
#include "reports/zones.h"
#include "support/report_fixture.h"

namespace {

// CPU time of the process (user and system, page faults included): unlike wall time, it does
// not count the time other jobs on a busy machine hold the cores.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Case {
  const char* name;
  std::function<json::object()> ours;
  bool floor = true;  // false: the report reads no rows
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path db = bench::network_db();
  ScopedEnv active("VANTELOR_DEMO_DB", db.c_str());
  ScopedEnv password("VANTELOR_DEMO_PASSWORD", nullptr);

  SQLite::Database probe = connect();
  DateBounds bounds = _date_bounds(probe);
  const QueryParams q = params({{"date_from", bounds.date_from}, {"date_to", bounds.date_to}});

  // The row statement as _rows writes it: the floor of every report that reads the period.
  RowFilter f = _filters_where(probe, SITE_ALL, bounds.date_from, bounds.date_to);
  std::vector<bench::Param> floor_params(f.params.begin(), f.params.end());
  const std::string floor_sql =
      "SELECT id, source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, "
      "duration_sec, confidence, NULL FROM detections WHERE " +
      f.where + " ORDER BY dt, id";

  const json::object route = json::parse(R"({"title": "Маршрут", "steps": [{"title": "Вход"}, {"role": "zone"},
                                            {"title": "Касса"}, {"title": "Выход"}]})")
                                 .as_object();
  std::vector<Case> cases = {
      {"_query_rows alone (what every report starts with)", [&] {
         Selection sel = _query_rows(q);
         return json::object{{"rows", static_cast<int64_t>(sel.rows.size())}};
       }},
      {"zone_summary", [&] { return zone_summary(q); }},
      {"zone_pairs", [&] { return zone_pairs(q); }},
      {"zone_hourly", [&] { return zone_hourly(q); }},
      {"zone_duration", [&] { return zone_duration(q); }},
      {"zone_quality", [&] { return zone_quality(q); }},
      {"zone_coverage", [&] { return zone_coverage(q); }},
      {"zone_meta", [&] { return zone_meta(); }, false},
      {"zone_custom_route", [&] { return zone_custom_route(q, route); }},
      {"scenarios", [&] { return scenarios(q); }},
  };

  std::printf("network scenario, %lld events, %s .. %s, all sites, %d runs\n\n", static_cast<long long>(bounds.count),
              bounds.date_from.c_str(), bounds.date_to.c_str(), runs);
  std::printf(
      "| report | ours wall ms (min / median) | floor wall ms (min / median) | ratio, wall minima | "
      "ratio, CPU minima | answer bytes |\n|---|---:|---:|---:|---:|---:|\n");
  for (const auto& c : cases) {
    std::vector<double> ours, floor, ours_cpu, floor_cpu;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      if (c.floor) {
        double cpu0 = cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        bench::bare_scan_ms(db, floor_sql, floor_params);
        floor.push_back(bench::ms_since(t0));
        floor_cpu.push_back(cpu_ms() - cpu0);
      }
      double cpu0 = cpu_ms();
      auto t0 = std::chrono::steady_clock::now();
      bytes = json_bytes(c.ours()).size();
      ours.push_back(bench::ms_since(t0));
      ours_cpu.push_back(cpu_ms() - cpu0);
    }
    bench::Timing o = bench::summarize(ours);
    if (c.floor) {
      bench::Timing fl = bench::summarize(floor);
      double cpu_ratio = bench::summarize(ours_cpu).min_ms / bench::summarize(floor_cpu).min_ms;
      std::printf("| %s | %.1f / %.1f | %.1f / %.1f | %.2f | %.2f | %zu |\n", c.name, o.min_ms, o.median_ms, fl.min_ms,
                  fl.median_ms, o.min_ms / fl.min_ms, cpu_ratio, bytes);
    } else {
      std::printf("| %s | %.3f / %.3f | none | – | – | %zu |\n", c.name, o.min_ms, o.median_ms, bytes);
    }
  }
  std::printf("\npeak RSS of the process: %ld MiB\n", bench::peak_rss_kb() / 1024);
}
