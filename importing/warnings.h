// What an import does to the user's values: the rows it refuses and the values it stores in
// another form than the file gives them, counted by field and kind of change with a few examples.
// The preview counts them over the whole file before the commit; the commit counts them again
// as it writes and keeps them beside the import's batch.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.h"
#include "importing/readers.h"
#include "importing/staging.h"

namespace vantelor {

// The kinds of change, in the order the answer lists them within a field.
enum class ValueChange : unsigned char { not_a_number, scaled, out_of_range, default_site, unknown_event_type };

// Counts one file's rows as the import takes them with one mapping.
class ImportWarnings {
 public:
  static constexpr size_t kExamples = 3;

  explicit ImportWarnings(const json::object& mapping);
  // The mapping the import uses: the one given, or the one guessed from the headers.
  void headers(const std::vector<std::string>& headers);
  // One data row, numbered as in a sheet under its header (the first data row is 2).
  void row(const RowView& row, int64_t row_no);

  // {rows_total, rows_ok, rows_error, refused: [{reason, count, examples: [{row_no, text}]}],
  //  changes: [{field, kind, title, count, examples: [{row_no, text, stored}]}]}
  json::object to_json() const;

 private:
  struct Example {
    int64_t row_no;
    std::string text;
    json::value stored;
  };
  struct Tally {
    int64_t count = 0;
    std::vector<Example> examples;
  };
  void note(Field f, ValueChange kind, int64_t row_no, const Cell* cell);

  json::object given_;
  FieldColumns columns_{};
  std::array<long, kFieldCount> pos_{};
  const std::string_view* cached_names_ = nullptr;
  size_t cached_size_ = static_cast<size_t>(-1);
  NormalizedRecord record_;  // reused: its texts keep their room from row to row
  int64_t total_ = 0, ok_ = 0, refused_ = 0;
  Tally no_datetime_;
  std::array<std::array<Tally, 5>, kFieldCount> changes_{};
};

// The handlers h with w counting each row after h took it.
RowHandlers counting_into(ImportWarnings& w, const RowHandlers& h);

// The warnings of a staged upload for a mapping (the guessed one when empty): the preview's own
// count when the mapping is the one it used, else a count over the staged file. Nothing when the
// token is not the owner's staged upload.
std::optional<json::object> staged_import_warnings(const std::string& token, const std::string& owner,
                                                   const json::object& mapping);
// Kept by the preview for its token and owner (a few of the latest uploads only).
void remember_preview_warnings(const std::string& token, const std::string& owner, std::vector<std::string> headers,
                               json::object warnings);
// The rows of the owner's staged upload as its preview counted them.
std::optional<int64_t> preview_rows_total(const std::string& token, const std::string& owner);
// Keeps the commit's warnings beside its batch in the store (a table of their own).
void store_import_warnings(SQLite::Database& db, int64_t batch_id, const json::object& warnings);
// Within a commit's transaction: its warnings kept beside its batch, in one commit with its rows
// (a store that takes in just the added rows then sees one commit); a failure here leaves the
// rows to commit without them.
void keep_import_warnings(SQLite::Database& db, int64_t batch_id, const ImportWarnings& w);
// {ok, batch_id, warnings}; ClientError (Fault::not_found) when the batch has none kept.
json::object stored_import_warnings(SQLite::Database& db, int64_t batch_id);

}  // namespace vantelor
