// The retention report and the solo visitor detail against their floor: a bare scan of the
// statements their answers need (the selection's rows; for retention also the store-wide scan
// of visitor ids and times behind the first days), interleaved in one process so that the
// ratios survive a noisy machine. The report's time includes writing the JSON text.
//
//   bench_retention_reports [runs]   (default 5)
// Reports read the store with SQL here (the fallback for a store too large to hold in memory).
#include <cstdio>
#include <functional>

#include "bench_common.h"
#include "reports/engine/row_selection.h"
#include "reports/retention.h"
#include "reports/solo.h"

using namespace vantelor;

namespace {

struct Case {
  const char* name;
  std::function<json::object()> ours;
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
  const SiteItems sites = site_items_of(probe);
  const std::string site_code = sites.at(1).site_code, site_title = sites.at(1).site_title;
  const std::string day = (Date::parse(to).value() - 7).text();
  std::string visitor;  // a visitor of that day
  {
    SQLite::Statement st(probe,
                         "SELECT trim(visitor_id) FROM detections WHERE dt >= ? AND visitor_id <> '' "
                         "ORDER BY dt LIMIT 1 OFFSET 500");
    st.bind(1, day);
    if (st.executeStep()) visitor = st.getColumn(0).getString();
  }

  const char* kFirstSeen = "SELECT visitor_id, dt FROM detections WHERE visitor_id <> ''";
  const char* kSiteGroups = "SELECT site, COUNT(*) AS n FROM detections GROUP BY site ORDER BY n DESC, site ASC";
  const char* kBounds =
      "SELECT (SELECT MIN(dt) FROM detections), (SELECT MAX(dt) FROM detections), (SELECT COUNT(*) FROM detections)";
  using bench::params_of;

  std::vector<Case> cases = {
      {"retention, all sites, whole range",
       [&] {
         return retention(StoreView::open(), params_of({{"date_from", from}, {"date_to", to}}));
       },
       [&, rows = bench::rows_floor(db, probe, "__all__", from, to)] {
         rows();
         bench::bare_scan_ms(db, kFirstSeen);
       }},
      {"retention, one site, whole range",
       [&] {
         return retention(StoreView::open(), params_of({{"site", site_code}, {"date_from", from}, {"date_to", to}}));
       },
       [&, rows = bench::rows_floor(db, probe, site_title, from, to)] {
         bench::bare_scan_ms(db, kSiteGroups);  // a site named by its code needs the site list
         rows();
         bench::bare_scan_ms(db, kFirstSeen);
       }},
      {"solo_visitor_detail, one day",
       [&] {
         return solo_visitor_detail(StoreView::open(), params_of({{"person_guid", visitor}, {"day", day}}));
       },
       bench::rows_floor(db, probe, "__all__", day, day)},
      {"solo_visitor_detail, day=abc (whole range)",
       [&] {
         return solo_visitor_detail(StoreView::open(), params_of({{"person_guid", visitor}, {"day", "abc"}}));
       },
       [&, rows = bench::rows_floor(db, probe, "__all__", from, to)] {
         bench::bare_scan_ms(db, kBounds);  // the dates fall back to the store's bounds
         rows();
       }},
  };

  std::printf("network scenario, %lld events, %s .. %s, %d runs (min / median ms)\n\n",
              static_cast<long long>(bounds.count), from.c_str(), to.c_str(), runs);
  std::printf("| operation | ours | floor | ratio (min) | answer bytes |\n|---|---:|---:|---:|---:|\n");
  for (const auto& c : cases) {
    size_t bytes = 0;
    bench::Interleaved t = bench::interleaved(
        runs, [&] { bytes = json_bytes(c.ours()).size(); }, c.floor);
    std::printf("| %s | %.1f / %.1f | %.1f / %.1f | %.2f | %zu |\n", c.name, t.ours.min_ms, t.ours.median_ms,
                t.floor.min_ms, t.floor.median_ms, t.ratio(), bytes);
  }
  std::printf("\npeak RSS of the process: %ld MiB\n", bench::peak_rss_kb() / 1024);
}
