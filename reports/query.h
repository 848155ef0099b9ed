// The report query layer: request parameters, date range and site resolution, the store's
// site list and date bounds, and the selection of detection rows that every report starts from.
//
// A report opens one connection, resolves its parameters through _filters_where (or _rows),
// reads its rows once into a Selection and then works in memory. Nothing here writes and
// nothing is cached between calls.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/query.h"

// The site value meaning all sites.
inline constexpr std::string_view SITE_ALL = "__all__";

// ---- Calendar days and local date-times ------------------------------------------------------

// A calendar day of the proleptic Gregorian calendar, as days since 1970-01-01.
struct Date {
  int32_t n = 0;

  static Date from_ymd(int y, int m, int d);  // fields must be valid
  // "YYYY-MM-DD" with a valid day, years 1 to 9999; anything else gives nothing.
  static std::optional<Date> parse(std::string_view text);
  static Date today();  // the machine's local date

  int year() const;
  int month() const;
  int day() const;
  int weekday() const { return static_cast<int>(((n % 7) + 7 + 3) % 7); }  // Monday 0 .. Sunday 6
  std::string text() const;                                               // "YYYY-MM-DD"

  Date operator+(int days) const { return Date{n + days}; }
  Date operator-(int days) const { return Date{n - days}; }
  int operator-(Date o) const { return n - o.n; }
  auto operator<=>(const Date&) const = default;
};

// A wall-clock time without zone, as reports read it from an event's dt.
struct LocalDateTime {
  Date date;
  int hour = 0, minute = 0, second = 0, microsecond = 0;

  int weekday() const { return date.weekday(); }  // Monday 0
  // Seconds on a clock without time zones: differences of two values are wall-clock differences.
  int64_t naive_seconds() const { return int64_t{date.n} * 86400 + hour * 3600 + minute * 60 + second; }
  // Seconds since the Unix epoch, the time read in the machine's time zone.
  double epoch_seconds() const;
  // Milliseconds since the Unix epoch, truncated; cheap for many times of the same day.
  int64_t epoch_ms() const;
  std::string text() const;  // "YYYY-MM-DD HH:MM:SS"
};

// An ISO date and time: "YYYY-MM-DD", optionally followed by one separator character and
// "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.f..." and an optional zone suffix ("Z", "+03:00"),
// which is dropped, keeping the written wall-clock time. Gives nothing for anything else.
std::optional<LocalDateTime> parse_local_datetime(std::string_view text);

// ---- Detection rows ------------------------------------------------------------------------

// One row of table detections. Text fields are views into the Selection that read the row:
// a row (or a copy of it, or a view taken from it) is valid only while that Selection lives.
// Nullable columns are std::optional; dt, gender and site are NOT NULL in the schema (a null
// there reads as empty text).
//
// Stored values are read as they are, with these readings of values of an unexpected type
// (only databases made by other programs hold them): an age stored as a real is truncated
// toward zero, as text holding an integer numeral it is that number, any other text is null;
// duration_sec likewise; a confidence stored as text that is not a number is null.
struct DetectionRow {
  int64_t id = 0;
  std::optional<int64_t> source_batch_id;
  std::string_view dt;
  std::string_view gender;
  std::optional<int64_t> age;
  std::string_view site;
  std::optional<std::string_view> camera_id;
  std::optional<std::string_view> zone;
  std::optional<std::string_view> event_type;
  std::optional<std::string_view> visitor_id;
  std::optional<std::string_view> group_id;
  std::optional<int64_t> duration_sec;
  std::optional<double> confidence;
  std::optional<std::string_view> raw_json;  // read only when asked for (RowsOptions::raw_json)

  // Worked out once when the row is read:
  std::string_view day;     // the first ten characters of dt (the day text reports group by)
  std::string_view person;  // the person key: trimmed visitor_id, or "event_" and the id
  uint32_t person_no = 0;   // dense number of the person key within its Selection (0, 1, ...)
  bool has_visitor = false; // visitor_id is not empty after trimming (person is that id)
};

// Rows read from the store with the text they point into. Movable, not copyable.
struct Selection {
  std::vector<DetectionRow> rows;  // ascending dt, equal dt in ascending id
  Date d1, d2;                     // the resolved first and last day
  std::optional<std::string> site_title;  // nothing for all sites
  uint32_t person_count = 0;              // distinct person keys among rows (person_no < this)

  struct Arena;
  std::unique_ptr<Arena> arena;  // owns the text of the rows

  Selection();
  Selection(Selection&&) noexcept;
  Selection& operator=(Selection&&) noexcept;
  ~Selection();
};

// The local date-time of a row's dt (every "T" read as a blank). Throws on a dt that is not
// an ISO date and time; the stored form "YYYY-MM-DD HH:MM:SS" always parses.
LocalDateTime _row_dt(const DetectionRow& row);

// ---- Parameters ------------------------------------------------------------------------------

// The first value of key, or def when the key is absent.
std::string _q(const QueryParams& q, const std::string& key, std::string_view def = {});

// The date that the first ten characters of the trimmed text spell as "YYYY-MM-DD".
std::optional<Date> _parse_date(std::string_view value);

// Seconds since the Unix epoch of an ISO date-time read as local wall-clock time.
std::optional<double> _ts(std::string_view text);

// ---- Store descriptions ---------------------------------------------------------------------

// The first and last day of the store, for the front end's date pickers.
struct DateBounds {
  std::optional<double> min_ts, max_ts;  // null when the store is empty
  std::string date_from, date_to;        // today twice when the store is empty
  bool fallback = true;                  // the store is empty
  int64_t count = 0;
};
DateBounds _date_bounds(SQLite::Database& conn);
// All seven keys: ok, min_ts, max_ts, date_from, date_to, fallback, count.
json::object date_bounds_json(const DateBounds& b);

// One site of the store, in the order of _site_items (most rows first).
struct SiteItem {
  std::string site_code;
  std::string site_title;
  int64_t events_count = 0;
};
using SiteItems = std::vector<SiteItem>;
SiteItems _site_items(SQLite::Database& conn);
// site_code, site_title, title, label, events_count, tz_add, permission.
json::object site_item_json(const SiteItem& item);
json::array site_items_json(const SiteItems& items);

// The site code of a title: letters, digits and "_" only; "demo_site_<position>" when none remain.
std::string _code(std::string_view title, int64_t position = 1);

// Site code and site title, each to its title; later items overwrite earlier ones.
std::vector<std::pair<std::string, std::string>> _site_code_map(const SiteItems& items);
std::vector<std::pair<std::string, std::string>> _site_code_map(SQLite::Database& conn);

// The site title a site parameter names (by code or title); an unknown site passes through
// trimmed; nothing for all sites (empty or SITE_ALL). Give items when already read.
std::optional<std::string> _normalize_site(SQLite::Database& conn, std::string_view site,
                                           const SiteItems* items = nullptr);

// ---- Selection -------------------------------------------------------------------------------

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
RowFilter _filters_where(SQLite::Database& conn, std::string_view site, std::string_view date_from,
                         std::string_view date_to, const SiteItems* items = nullptr);

struct RowsOptions {
  const SiteItems* site_items = nullptr;  // the site list when the caller already holds it
  bool raw_json = false;                  // also read raw_json (no report needs it)
};
// The rows of the site and days in dt, id order, with the resolved days and site title.
Selection _rows(SQLite::Database& conn, std::string_view site, std::string_view date_from,
                std::string_view date_to, const RowsOptions& opts = {});

// The rows of a request's site, date_from and date_to, on a connection of its own.
Selection _query_rows(const QueryParams& q);
