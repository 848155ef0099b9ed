// The report query layer against its floor: reading a selection into rows, the store-wide
// first days, the site list, the metadata and the demo state, each next to a bare SQLite scan
// of the same statements, interleaved in one process so that the ratios survive a noisy machine.
//
//   bench_query_layer [runs]   (default 5)
// Reports read the store with SQL here (the fallback for a store too large to hold in memory).
#include <cstdio>
#include <functional>

#include "bench_common.h"
#include "reports/core.h"
#include "reports/engine/row_selection.h"
#include "reports/persons.h"

using namespace vantelor;

namespace {

struct Case {
  const char* name;
  std::function<void()> ours;
  std::function<void()> floor;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_arg(argc, argv);
  bench::ActiveNetwork network;
  bench::SqlReading sql_reading;
  const fs::path& db = network.db;
  SQLite::Database& probe = network.probe;
  const DateBounds& bounds = network.bounds;
  const std::string from = bounds.date_from, to = bounds.date_to;
  const std::string site_code = site_items_of(probe).at(1).site_code;
  const std::string site_title = site_items_of(probe).at(1).site_title;
  const std::string one_day = (Date::parse(to).value() - 7).text();

  auto rows_floor = [&](const std::string& site, const std::string& d1, const std::string& d2) {
    return bench::rows_floor(db, probe, site, d1, d2);
  };
  const char* kSiteGroups = "SELECT site, COUNT(*) AS n FROM detections GROUP BY site ORDER BY n DESC, site ASC";
  const char* kBounds =
      "SELECT (SELECT MIN(dt) FROM detections), (SELECT MAX(dt) FROM detections), (SELECT COUNT(*) FROM detections)";

  size_t rows_all = 0;
  std::vector<Case> cases = {
      {"selection, all sites, whole range",
       [&] {
         rows_all = StoreView::open().select(bench::params_of({{"date_from", from}, {"date_to", to}})).rows.size();
       },
       rows_floor("__all__", from, to)},
      {"selection, one site, whole range",
       [&] {
         StoreView::open().select(bench::params_of({{"site", site_code}, {"date_from", from}, {"date_to", to}}));
       },
       [&, rows = rows_floor(site_title, from, to)] {
         bench::bare_scan_ms(db, kSiteGroups);  // a site named by its code needs the site list
         rows();
       }},
      {"selection, all sites, one day",
       [&] {
         StoreView::open().select(bench::params_of({{"date_from", one_day}, {"date_to", one_day}}));
       },
       rows_floor("__all__", one_day, one_day)},
      {"first_seen_by_person",
       [&] {
         SQLite::Database c = connect();
         first_seen_by_person(c);
       },
       [&] { bench::bare_scan_ms(db, "SELECT visitor_id, dt FROM detections WHERE visitor_id <> ''"); }},
      {"site_items_of",
       [&] {
         SQLite::Database c = connect();
         site_items_of(c);
       },
       [&] { bench::bare_scan_ms(db, kSiteGroups); }},
      {"reports_meta, one site",
       [&] {
         reports_meta(StoreView::open(), bench::params_of({{"site", site_code}}));
       },
       [&] {
         bench::bare_scan_ms(db, kBounds);
         bench::bare_scan_ms(db, kSiteGroups);
         bench::bare_scan_ms(db,
                             "SELECT camera_id, COUNT(*) AS n FROM detections WHERE site = ? AND camera_id IS NOT NULL "
                             "AND camera_id <> '' GROUP BY camera_id ORDER BY n DESC, camera_id ASC",
                             {site_title});
       }},
      {"demo_state", [&] { demo_state(); },
       [&] {
         bench::bare_scan_ms(db, kBounds);
         bench::bare_scan_ms(db, "SELECT DISTINCT site FROM detections ORDER BY site");
         bench::bare_scan_ms(db, kSiteGroups);
         bench::bare_scan_ms(db, kBounds);
       }},
  };

  std::printf("network scenario, %lld events, %s .. %s, %d runs (min / median ms)\n\n",
              static_cast<long long>(bounds.count), from.c_str(), to.c_str(), runs);
  std::printf("| operation | ours | floor | ratio (min) |\n|---|---:|---:|---:|\n");
  for (const auto& c : cases) {
    bench::Interleaved t = bench::interleaved(runs, c.ours, c.floor);
    std::printf("| %s | %.1f / %.1f | %.1f / %.1f | %.2f |\n", c.name, t.ours.min_ms, t.ours.median_ms, t.floor.min_ms,
                t.floor.median_ms, t.ratio());
  }
  std::printf("\nrows of the whole range: %zu; peak RSS of the process: %ld MiB\n", rows_all,
              bench::peak_rss_kb() / 1024);
}
