// The report query layer: request parameters, date range and site resolution, the store's
// site list and date bounds, and the selection of detection rows that every report starts from.
//
// Reports take their selection from the store held in memory (reports/engine/snapshot.h) and fall back
// to the SQL reading here (filters_where, select_rows) when the store is not held. Nothing here writes.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/local_time.h"
#include "common/query.h"
#include "reports/engine/row_table.h"
#include "reports/engine/run_beside.h"
#include "store/summary.h"

namespace vantelor {

// The site value meaning all sites.
inline constexpr std::string_view kSiteAll = "__all__";

// ---- Selections --------------------------------------------------------------------------------

// The rows of a site and days, in ascending dt, equal dt in ascending id, with what the request
// resolved. The rows point into a table that the selection keeps alive: the store held in
// memory, or the rows read for this selection alone.
struct Selection {
  Column<DetectionRow> rows;              // of a large store, on large pages
  Date d1, d2;                            // the resolved first and last day
  std::optional<std::string> site_title;  // nothing for all sites
  uint32_t person_count = 0;              // distinct person keys among rows (person_no < this)
  std::shared_ptr<const RowTable> table;
};

// Selections of this many rows or more are worked on both cores where a pass allows: fewer are
// done sooner than a thread starts.
inline constexpr size_t kParallelRows = size_t{1} << 17;

// The local date-time of a row's dt (every "T" read as a blank). Throws on a dt that is not
// an ISO date and time; the stored form "YYYY-MM-DD HH:MM:SS" always parses.
LocalDateTime row_datetime(const DetectionRow& row);

// ---- Parameters ------------------------------------------------------------------------------

// The first value of key, or def when the key is absent.
std::string param_text(const QueryParams& q, const std::string& key, std::string_view def = {});
// The number the text spells in decimal digits alone (one too large to hold reads as the
// largest), else nothing.
std::optional<uint64_t> whole_number(std::string_view digits);
// The first value of key when it is a whole number (blanks around allowed), else nothing.
std::optional<uint64_t> param_count(const QueryParams& q, const std::string& key);

// The date that the first ten characters of the trimmed text spell as "YYYY-MM-DD".
std::optional<Date> parse_date(std::string_view value);

// ---- Store descriptions ---------------------------------------------------------------------

// Site code and site title, each to its title; later items overwrite earlier ones.
std::vector<std::pair<std::string, std::string>> site_code_map(const SiteItems& items);
std::vector<std::pair<std::string, std::string>> site_code_map(SQLite::Database& conn);

// The site title a site parameter names (by code or title); an unknown site passes through
// trimmed; nothing for all sites (empty or kSiteAll). Give items when already read.
std::optional<std::string> normalize_site(SQLite::Database& conn, std::string_view site,
                                          const SiteItems* items = nullptr);
std::optional<std::string> normalize_site(std::string_view site, const SiteItems& items);

// ---- Selection -------------------------------------------------------------------------------

// The days of a request: a date that does not parse falls back to the store's bounds (asked for
// only then), then to today; reversed days are swapped.
struct DayRange {
  Date d1, d2;
};
DayRange resolve_days(std::string_view date_from, std::string_view date_to,
                      const std::function<const DateBounds&()>& bounds);

// The dt texts [lo, hi) that hold every row whose SQLite date(dt) lies in d1..d2 and whose dt
// begins with a "YYYY-MM-DD" date; no other dt is ever selected.
struct DtWindow {
  std::string lo, hi;
};
DtWindow dt_window(Date d1, Date d2);

// The columns a selection reads, in the order RowTableBuilder takes them.
inline constexpr std::string_view kRowColumns =
    "SELECT id, source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, "
    "duration_sec, confidence FROM detections";

// The condition of a selection with its positional parameters (all text), and what it resolved.
struct RowFilter {
  std::string where;
  std::vector<std::string> params;
  Date d1, d2;
  std::optional<std::string> site_title;
};
// Resolves the days (a date that does not parse falls back to the store's bounds, then to
// today; reversed days are swapped) and the site, and builds a condition that selects the rows
// whose SQLite date(dt) lies in d1..d2 (and whose site is the title), written so that the dt
// and site, dt indexes serve it. Exact for every dt whose text begins with a "YYYY-MM-DD" date
// (all that this system writes, zone suffixes and days past a month's end included); a dt that
// SQLite reads as a date in some other way (a Julian day number, "now") is never selected.
// Nothing from the request enters the SQL text: all values are parameters.
RowFilter filters_where(SQLite::Database& conn, std::string_view site, std::string_view date_from,
                        std::string_view date_to, const SiteItems* items = nullptr);

struct RowsOptions {
  const SiteItems* site_items = nullptr;  // the site list when the caller already holds it
};
// The rows of the site and days in dt, id order, with the resolved days and site title.
Selection select_rows(SQLite::Database& conn, std::string_view site, std::string_view date_from,
                      std::string_view date_to, const RowsOptions& opts = {});

}  // namespace vantelor
