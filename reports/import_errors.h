// The rows that an import turned away, so that the import wizard can say which and why.
#pragma once
#include <cstddef>
#include <cstdint>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.h"

namespace vantelor {

// The first `limit` rejected rows of the import batch (ascending row number), each with its row
// number, the reason and the row's JSON text as stored, and the number of all of them:
// {"ok": true, "batch_id": n, "total": t, "items": [{"row_no", "error", "row"}, ...]}.
json::object import_rejected_rows(SQLite::Database& db, int64_t batch_id, size_t limit);

}  // namespace vantelor
