// The core reports against their floors: the metadata, the demo state, the main payload, the
// analytics summary and the anomalies on the network scenario over its whole range, each
// interleaved with a bare SQLite scan (prepare, bind, step, read every column) of the
// statements the report runs, so that the ratios survive a noisy machine. Then the peak
// memory of one main payload call, in a process of its own.
//
//   bench_core_reports [runs]   (default 5)
// Reports read the store with SQL here (the fallback for a store too large to hold in memory).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "bench_common.h"
#include "reports/core.h"
#include "reports/engine/row_selection.h"

using namespace vantelor;

namespace {

// CPU time of this thread (user and system) in ms: on a machine shared with other jobs it
// counts the work done, not the time spent waiting for a core.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Case {
  std::string name;
  std::function<void()> ours;
  std::function<void()> floor;
};

// Peak resident memory of one call of f, in a child process so that nothing else counts.
long child_peak_kb(const std::function<void()>& f) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    f();
    long peak = bench::peak_rss_kb();
    if (write(fds[1], &peak, sizeof peak) != sizeof peak) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long peak = -1;
  if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_arg(argc, argv);
  bench::ActiveNetwork network;
  bench::SqlReading sql_reading;
  const fs::path& db = network.db;
  SQLite::Database& probe = network.probe;
  const DateBounds& bounds = network.bounds;
  using bench::params_of;
  const std::string from = bounds.date_from, to = bounds.date_to;
  const SiteItems items = site_items_of(probe);
  const std::string site_code = items.at(1).site_code, site_title = items.at(1).site_title;
  const Date d1 = Date::parse(from).value(), d2 = Date::parse(to).value();
  const Date p2 = d1 - 1, p1 = p2 - (d2 - d1);
  const QueryParams whole = params_of({{"date_from", from}, {"date_to", to}});

  // Memory first, while this process is still small: each child starts as a copy of it.
  const long base = child_peak_kb([] {});
  const long data = child_peak_kb([&] { reports_data(StoreView::open(), whole); });
  const long text = child_peak_kb([&] { json_bytes(reports_data(StoreView::open(), whole)); });

  auto rows_floor = [&](const std::string& site, const std::string& a, const std::string& b) {
    return bench::rows_floor(db, probe, site, a, b);
  };
  const char* kSiteGroups = "SELECT site, COUNT(*) AS n FROM detections GROUP BY site ORDER BY n DESC, site ASC";
  const char* kBounds =
      "SELECT (SELECT MIN(dt) FROM detections), (SELECT MAX(dt) FROM detections), (SELECT COUNT(*) FROM detections)";
  const char* kFirstSeen = "SELECT visitor_id, dt FROM detections WHERE visitor_id <> ''";
  auto scan = [&](const char* sql) { bench::bare_scan_ms(db, sql); };
  const auto all_rows = rows_floor("__all__", from, to);
  const auto site_rows = rows_floor(site_title, from, to);
  const auto previous_rows = rows_floor("__all__", p1.text(), p2.text());

  std::vector<Case> cases = {
      {"reports_meta, one site",
       [&] {
         reports_meta(StoreView::open(), params_of({{"site", site_code}}));
       },
       [&] {
         scan(kBounds);
         scan(kSiteGroups);
         bench::bare_scan_ms(db,
                             "SELECT camera_id, COUNT(*) AS n FROM detections WHERE site = ? AND camera_id IS NOT NULL "
                             "AND camera_id <> '' GROUP BY camera_id ORDER BY n DESC, camera_id ASC",
                             {site_title});
       }},
      {"demo_state", [&] { demo_state(); },
       [&] {
         scan(kBounds);
         scan("SELECT DISTINCT site FROM detections ORDER BY site");
         scan(kSiteGroups);
         scan(kBounds);
       }},
      {"reports_data, all sites", [&] { reports_data(StoreView::open(), whole); },
       [&] {
         scan(kSiteGroups);
         all_rows();
         scan(kFirstSeen);
       }},
      {"reports_data, one site",
       [&] {
         reports_data(StoreView::open(), params_of({{"site", site_code}, {"date_from", from}, {"date_to", to}}));
       },
       [&] {
         scan(kSiteGroups);
         site_rows();
         scan(kFirstSeen);
       }},
      {"reports_analytics, all sites", [&] { reports_analytics(StoreView::open(), whole); },
       [&] {
         scan(kSiteGroups);
         all_rows();
         previous_rows();
       }},
      {"anomalies, all sites", [&] { anomalies(StoreView::open(), whole); }, [&] { all_rows(); }},
  };

  std::printf("network scenario, %lld events, %s .. %s, %d runs (min / median ms)\n\n",
              static_cast<long long>(bounds.count), from.c_str(), to.c_str(), runs);
  std::printf(
      "| report | ours | floor | ratio (min) | CPU ours / floor (min) | CPU ratio |\n"
      "|---|---:|---:|---:|---:|---:|\n");
  for (const auto& c : cases) {
    std::vector<double> ours, floor, ours_cpu, floor_cpu;
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = cpu_ms();
      c.floor();
      floor.push_back(bench::ms_since(t0));
      floor_cpu.push_back(cpu_ms() - c0);
      t0 = std::chrono::steady_clock::now();
      c0 = cpu_ms();
      c.ours();
      ours.push_back(bench::ms_since(t0));
      ours_cpu.push_back(cpu_ms() - c0);
    }
    bench::Timing o = bench::summarize(ours), f = bench::summarize(floor);
    double oc = *std::min_element(ours_cpu.begin(), ours_cpu.end());
    double fc = *std::min_element(floor_cpu.begin(), floor_cpu.end());
    std::printf("| %s | %.1f / %.1f | %.1f / %.1f | %.2f | %.1f / %.1f | %.2f |\n", c.name.c_str(), o.min_ms,
                o.median_ms, f.min_ms, f.median_ms, o.min_ms / f.min_ms, oc, fc, oc / fc);
  }

  std::printf(
      "\npeak RSS of a process making one reports_data call, whole range: %ld MiB (%ld MiB with its JSON "
      "text; the same process idle: %ld MiB)\n",
      data / 1024, text / 1024, base / 1024);
}
