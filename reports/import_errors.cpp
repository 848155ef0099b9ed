// Rejected rows of one import, read from the database's import_errors.
#include "reports/import_errors.h"

namespace vantelor {

// The count ignores the limit, so with 250 rejected rows and a limit of 100, total is 250 and
// items holds 100.
json::object import_rejected_rows(SQLite::Database& db, int64_t batch_id, size_t limit) {
  SQLite::Statement count(db, "SELECT COUNT(*) FROM import_errors WHERE batch_id = ?");
  count.bind(1, batch_id);
  // COUNT(*) yields one row even when nothing matches, so a batch without rejections gives total 0
  // and empty items.
  count.executeStep();
  const int64_t total = count.getColumn(0).getInt64();

  // The id settles the order of rows that share a row_no or have none.
  SQLite::Statement rows(db,
                         "SELECT row_no, error_text, raw_text FROM import_errors WHERE batch_id = ? "
                         "ORDER BY row_no, id LIMIT ?");
  rows.bind(1, batch_id);
  rows.bind(2, static_cast<int64_t>(limit));
  json::array items;
  while (rows.executeStep()) {
    json::object o;
    o["row_no"] = rows.getColumn(0).isNull() ? json::value(nullptr) : json::value(rows.getColumn(0).getInt64());
    o["error"] = rows.getColumn(1).getString();
    o["row"] = rows.getColumn(2).getString();
    items.emplace_back(std::move(o));
  }
  json::object out;
  out["ok"] = true;
  out["batch_id"] = batch_id;
  out["total"] = total;
  out["items"] = std::move(items);
  return out;
}

}  // namespace vantelor
