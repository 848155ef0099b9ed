// What the store holds, as the front end's pickers and the demo state show it: the date bounds,
// the site list and the summary of the rows. Read with SQL, or from the reader that the reports
// register when they hold the store in memory.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vantelor {

// The first and last day of the store, for the front end's date pickers.
struct DateBounds {
  std::optional<double> min_ts, max_ts;  // null when the store is empty
  std::string date_from, date_to;        // today twice when the store is empty
  bool fallback = true;                  // the store is empty
  int64_t count = 0;
};
DateBounds read_date_bounds(SQLite::Database& conn);
// The bounds of a store whose smallest and largest dt are these texts (unused when count is 0).
DateBounds date_bounds_of(std::string_view min_dt, std::string_view max_dt, int64_t count);
// All seven keys: ok, min_ts, max_ts, date_from, date_to, fallback, count.
json::object date_bounds_json(const DateBounds& b);

// One site of the store, in the order of site_items_of (most rows first).
struct SiteItem {
  std::string site_code;
  std::string site_title;
  int64_t events_count = 0;
};
using SiteItems = std::vector<SiteItem>;
SiteItems site_items_of(SQLite::Database& conn);
// The site list of the store's site values with their row counts, most rows first (equal counts
// in ascending order of the site text).
SiteItems site_items_of(const std::vector<std::pair<std::string_view, int64_t>>& groups);
// site_code, site_title, title, label, events_count, tz_add, permission.
json::object site_item_json(const SiteItem& item);
json::array site_items_json(const SiteItems& items);

// The site code of a title: letters, digits and "_" only; "demo_site_<position>" when none remain.
std::string site_code(std::string_view title, int64_t position = 1);

// The pieces of the demo state.
struct StoreSummary {
  json::object summary;  // has_data, count, date_from, date_to, sites (as get_filters gives them)
  SiteItems site_items;
  DateBounds bounds;
};
// Whether the demo state may wait for the store held in memory to be built anew, or reads the
// store with SQL when the copy in memory is not current.
enum class CopyUse { build, current_only };
// Gives the summary of the active database without SQL, or nothing when it cannot.
using StoreSummaryReader = std::function<std::optional<StoreSummary>(CopyUse)>;
// The store held in memory lives in reports/, which store/ does not depend on: it hands its
// reader in here.
void set_store_summary_reader(StoreSummaryReader reader);

// ok, the store summary, site_items and date_bounds of the active database. Both uses give the
// same answer.
json::object demo_state(CopyUse use = CopyUse::build);

}  // namespace vantelor
