// Staged import: the preview stages the upload under a token, the commit imports it.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "importing/readers.h"

namespace vantelor {

// The staging folder's bytes at most: a preview that would pass it drops the same owner's
// oldest staged uploads first, and is refused (Fault::no_room) when that is not enough.
constexpr uint64_t kStagingQuota = 2ull << 30;

// The owner is the session that previews; only it can commit the token.
// The stop check, when given, is asked while the file is read: true ends the work with ReadStopped.
// The answer is always 200: a refusal (bad Base64, a file that cannot be read, a bad mapping, an
// unknown token, a full staging folder or disk) throws ClientError.
using StopCheck = std::function<bool()>;
JsonReply import_preview(const json::object& body, const std::string& owner = "", uint64_t quota = kStagingQuota,
                         const StopCheck& stop = {});
JsonReply import_commit(const json::object& body, const std::string& owner = "", const StopCheck& stop = {});

// One accepted row, in the columns of table detections.
struct NormalizedRecord {
  std::string dt;
  const char* gender = "unknown";
  std::optional<int64_t> age;
  std::string site;
  std::optional<std::string> camera_id, zone, event_type, visitor_id, group_id;
  std::optional<int64_t> duration_sec;
  std::optional<double> confidence;
  std::string raw_json;
};

// The column name that supplies each canonical field ("" for none), read from a mapping object.
using FieldColumns = std::array<std::string, kFieldCount>;
FieldColumns mapping_columns(const json::object& mapping);

extern const char* const kNoDatetimeError;  // "не определена дата/время"

// The record of one row, or nothing when the row has no usable date-time.
std::optional<NormalizedRecord> normalize_row(const RowView& row, const FieldColumns& columns);
// The same from the cells of the fields (null for a field without a column), without raw_json.
bool normalize_fields(const std::array<const Cell*, kFieldCount>& cells, NormalizedRecord& rec);
// The row as JSON text (", " and ": ", date-times as text), cut to 4000 code points.
std::string row_json_text(const RowView& row);

// Imports rows into the database (the active one by default) in one transaction; an empty
// mapping is guessed from the column names. The answer: ok, batch_id, rows_total, rows_ok,
// rows_error, mapping.
json::object import_parsed_file(const ParsedFile& parsed, const json::object& mapping,
                                const std::optional<std::filesystem::path>& db = std::nullopt, bool clear = false);
// The same over a streaming reader: feed hands the file's headers and rows to the handlers.
// before_commit, when given, writes what belongs with the batch in the same transaction.
json::object import_rows(const std::string& filename, const std::function<void(const RowHandlers&)>& feed,
                         const json::object& mapping, const std::optional<std::filesystem::path>& db, bool clear,
                         const std::function<void(SQLite::Database&, int64_t batch_id)>& before_commit = {});

// The staging folder data/tmp.
std::filesystem::path staging_dir();

// Free bytes of the file system that holds dir; a figure set for tests takes its place.
uint64_t free_disk_bytes(const std::filesystem::path& dir);
void set_free_disk_bytes_for_tests(std::optional<uint64_t> bytes);
// The store's expected growth from an import of rows whose JSON texts have that mean length.
uint64_t estimated_import_bytes(uint64_t rows, uint64_t text_bytes_per_row);

}  // namespace vantelor
