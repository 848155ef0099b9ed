// The snapshot itself, open to tests and benchmarks.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reports/engine/row_selection.h"
#include "reports/engine/row_table.h"
#include "reports/engine/selection_memo.h"
#include "reports/engine/text_index.h"
#include "store/db.h"

namespace vantelor {

// A first day that does not read as a date.
inline constexpr int32_t kNoDayNumber = INT32_MIN;

struct Snapshot {
  std::string path;
  FileIdentity identity;
  RowTable table;

  // Rows whose dt is not in the stored form, with SQLite's date() of it (none when it gives null).
  struct OddRow {
    uint32_t row;
    std::optional<std::string> sql_day;
  };
  std::vector<OddRow> odd;

  TextIndex first_days;                    // the distinct first days of visitors
  std::vector<int32_t> first_day_numbers;  // by number in first_days: Date::n, or kNoDayNumber
  std::vector<uint32_t> person_first_day;  // by person: its number in first_days, or kNull
  SiteItems site_items;
  DateBounds bounds;
  std::vector<uint32_t> sites_in_order;  // site numbers in ascending order of their text
  mutable SelectionMemo memo;            // what reports share of a selection (StoreView::shared)

  // The rows of the days d1..d2 (and of the site, when one is given), as select_rows selects them.
  std::vector<uint32_t> rows_of(Date d1, Date d2, const std::optional<std::string>& site_title) const;
  size_t bytes() const;
};

// Why a build gave no snapshot, for the requests that come while the file stays as it is.
struct Declined {
  std::string path;
  FileIdentity identity;
  size_t max_rows = 0;
};

// Builds the snapshot of the database file (the active one when none is named) under a read transaction of its own, or
// gives nothing (then decline says why, when the reason holds until the file changes: too many rows, values the
// snapshot cannot order as SQLite does). Throws what the reading throws.
std::shared_ptr<const Snapshot> build_snapshot(const std::optional<std::filesystem::path>& file, size_t max_rows,
                                               std::optional<Declined>& decline);

// The snapshot of the file that held holds, made of held and the rows a commit of this process
// added (note); nothing when the file is not held's file with just those rows added after them
// in dt, id order. Throws what the reading throws.
std::shared_ptr<const Snapshot> append_to_snapshot(const Snapshot& held, const AppendedRows& note, size_t max_rows);

// The builds of this process so far: of the whole store, and of a snapshot and the rows a
// commit added to it.
struct SnapshotBuilds {
  uint64_t whole = 0, appended = 0;
};
SnapshotBuilds snapshot_builds();

// The snapshot of the active database, built now when it is stale; nothing when the store is
// not held.
std::shared_ptr<const Snapshot> current_snapshot();

}  // namespace vantelor
