// Import file readers: delimited text, JSON, XLSX and XLS, all giving column names and rows
// of cells. The readers stream: each row is handed over as soon as it is read, so that a
// large upload is never held as a table of values.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "importing/vocabulary.h"

namespace vantelor {

// One row: column name to cell value, in row order. Views are valid during the call only.
struct RowView {
  const std::string_view* names = nullptr;
  const Cell* cells = nullptr;
  size_t size = 0;
  bool fixed_names = false;  // every row of the file has these names in this order
};

struct RowHandlers {
  std::function<void(const std::vector<std::string>& headers)> headers;  // once, before any row
  std::function<void(const RowView& row)> row;
  // Asked now and then while a file is read (every few thousand rows or every chunk): true when
  // the work is no longer wanted, e.g. its client has gone. The reader then throws ReadStopped.
  std::function<bool()> stop = nullptr;
};

// The reading was ended by the stop check; no answer is owed to anyone.
struct ReadStopped : std::exception {
  const char* what() const noexcept override { return "чтение файла остановлено: клиент отключился"; }
};

// A failure of this machine rather than of the file (no temporary file, no child process): the
// same file may read well later.
struct ReadEnvironmentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ReadStopped when the handlers' stop check says so.
inline void check_stop(const RowHandlers& h) {
  if (h.stop && h.stop()) throw ReadStopped();
}

// The widest file read: as many columns as a spreadsheet can have. A wider first row is refused,
// so that one hostile line cannot turn into millions of column names.
constexpr size_t kMaxColumns = 16384;

// Streaming readers: headers, then every row in file order. A file that cannot be read raises
// ClientError (Fault::bad_input) with a message for the user.
void read_file(std::string_view content, const std::string& filename, const RowHandlers& h);
void read_csv_or_txt(std::string_view content, const RowHandlers& h);
void read_json_file(std::string_view content, const RowHandlers& h);
void read_xlsx_file(std::string_view content, const RowHandlers& h);

// Bounds on the work a workbook may cause: unpacked bytes of the sheet and of the shared
// strings, and cells handed over (rows × columns).
struct XlsxLimits {
  uint64_t sheet_bytes = 1ull << 30;
  uint64_t shared_string_bytes = 128ull << 20;
  uint64_t cells = 200'000'000;
};
void read_xlsx_file(std::string_view content, const RowHandlers& h, const XlsxLimits& limits);
void read_xls_file(std::string_view content, const RowHandlers& h);

// A whole file in memory: what the streaming readers hand over, kept.
struct ParsedRow {
  std::vector<std::string_view> names;
  std::vector<Cell> cells;
};
struct ParsedFile {
  std::vector<std::string> headers;
  std::vector<ParsedRow> rows;
  std::string filename;
  // Storage that the rows' views point into; moving keeps every element in place.
  std::deque<std::string> texts;
  std::deque<json::value> values;

  ParsedFile() = default;
  ParsedFile(ParsedFile&&) = default;
  ParsedFile& operator=(ParsedFile&&) = default;
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;
};

ParsedFile parse_file(std::string_view content, const std::string& filename);
ParsedFile parse_csv_or_txt(std::string_view content, const std::string& filename);
ParsedFile parse_json_file(std::string_view content, const std::string& filename);
ParsedFile parse_xlsx_file(std::string_view content, const std::string& filename);
ParsedFile parse_xls_file(std::string_view content, const std::string& filename);

// The rows of a ParsedFile handed over as a streaming reader would.
void replay_rows(const ParsedFile& file, const RowHandlers& h);

// Column names of a row: repeated header names keep their first place and take the value of
// their last column; source[k] is the header position that names[k] reads from.
void unique_columns(const std::vector<std::string>& headers, std::vector<std::string_view>& names,
                    std::vector<size_t>& source);

// ".json", ".xlsx", ... of the last path component, lower case; "" when there is none.
std::string file_extension(const std::string& filename);

// UTF-8 (byte-order mark removed), else code page 1251, else UTF-8 with U+FFFD; never fails.
std::string read_text_bytes(std::string_view content);
// The same without a copy when the bytes are already UTF-8: the result views content or storage.
std::string_view decode_text(std::string_view content, std::string& storage);

}  // namespace vantelor
