// The store held in memory: every row of detections (all that reports read of it), read once per
// change of the database file and shared, immutable, by the requests that read it while it is
// current.
//
// A report asks a StoreView for its selection and for the store's descriptions. The view holds
// the snapshot when it is current (built at once when it is stale), else a connection of its
// own and reads the store anew with SQL: for a store larger than the limit (snapshot_max_rows),
// for values the snapshot cannot order exactly as SQLite does, and when a build fails. Both
// readings give the same answers.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/query.h"
#include "reports/engine/row_selection.h"
#include "reports/persons.h"

namespace vantelor {

struct Snapshot;

// The store-wide first day of the persons of a selection: the first day (SQLite's date of dt) of
// the visitor id, as stored, that equals the person key.
class FirstDays {
 public:
  std::optional<std::string_view> of(const DetectionRow& r) const;
  // That day as Date::n, when there is one and it reads as a date (Date::parse).
  std::optional<int32_t> day_number(const DetectionRow& r) const;

 private:
  friend class StoreView;
  std::shared_ptr<const Snapshot> snap_;
  FirstSeenMap map_;  // when read with SQL
};

class StoreView {
 public:
  // The active database as it is now: VANTELOR_DEMO_DB, else the pointer's working copy, else
  // the default file.
  static StoreView open();
  // The database file at db.
  static StoreView open(const std::filesystem::path& db);

  StoreView(StoreView&&) noexcept;
  StoreView& operator=(StoreView&&) noexcept;
  ~StoreView();

  bool in_memory() const { return snap_ != nullptr; }

  DateBounds date_bounds() const;
  const SiteItems& site_items() const;
  // has_data, count, date_from, date_to, sites: the store summary.
  json::object store_summary() const;
  // The rows of a site and days, as select_rows selects them.
  Selection select(std::string_view site, std::string_view date_from, std::string_view date_to) const;
  // The rows of a request's site, date_from and date_to.
  Selection select(const QueryParams& q) const;
  // The number of rows select() would give.
  int64_t count(std::string_view site, std::string_view date_from, std::string_view date_to) const;
  FirstDays first_days() const;
  // What make() works out from the request's selection (and nothing else of the request): with
  // the snapshot, made once for several requests of one selection and kept with the snapshot;
  // read with SQL, made each time. kind names what make() gives.
  template <class T, class Make>
  std::shared_ptr<const T> shared(std::string_view kind, const QueryParams& q, Make&& make) const {
    return std::static_pointer_cast<const T>(
        memo(kind, q, [&]() -> std::shared_ptr<const void> { return std::make_shared<const T>(make()); }));
  }
  // The cameras of the rows whose site is the title exactly (null and empty cameras left out),
  // with their row counts, most rows first (equal counts in ascending order of the camera text).
  std::vector<std::pair<std::string, int64_t>> cameras(const std::string& site_title) const;

 private:
  StoreView();
  static StoreView open_file(const std::optional<std::filesystem::path>& db);
  std::shared_ptr<const void> memo(std::string_view kind, const QueryParams& q,
                                   const std::function<std::shared_ptr<const void>()>& make) const;
  std::shared_ptr<const Snapshot> snap_;
  std::unique_ptr<SQLite::Database> conn_;  // without a snapshot
  mutable std::optional<SiteItems> items_;  // read with SQL once per view
};

// The most rows held in memory: VANTELOR_DEMO_SNAPSHOT_MAX_ROWS when set to a whole number
// (0 never holds the store), else half of the memory available at the first call (made at
// start) at 140 bytes an event; 5 000 000 when the system does not say what is available.
size_t snapshot_max_rows();

// Builds the snapshot of the active database now if it is stale, so that the next request does
// not wait for it (after a scenario selection, an import or a clear).
void refresh_snapshot();
// The same on a thread of its own, for a request that answers without the new copy.
void refresh_snapshot_later();

// What the snapshot of the active database holds, when there is a current one.
struct SnapshotStats {
  size_t rows = 0;
  size_t row_bytes = 0;  // the columns by row
  size_t bytes = 0;      // everything: rows, distinct texts and values, store-wide facts
};
std::optional<SnapshotStats> snapshot_stats();

}  // namespace vantelor
