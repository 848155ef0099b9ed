// The import vocabulary: cell values, the canonical fields and their header aliases, and the
// rules that turn a user's cell into the value table detections stores. Pure functions only.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/local_time.h"

namespace vantelor {

enum class CellKind : unsigned char { null, text, integer, real, boolean, datetime, time, nested };

// One cell as a reader gives it. Texts and nested JSON values are views: the reader (or the
// ParsedFile) owns what they point into.
struct Cell {
  CellKind kind = CellKind::null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  LocalDateTime dt;
  std::string_view s;
  const json::value* j = nullptr;  // lists, objects and integers beyond int64 from JSON files
};

Cell null_cell();
Cell text_cell(std::string_view s);
Cell int_cell(int64_t i);
Cell real_cell(double d);
Cell bool_cell(bool b);
Cell datetime_cell(const LocalDateTime& dt);
Cell time_cell(const LocalDateTime& t);
// A JSON value as a cell: texts and scalars become their own kinds, the rest stays nested.
Cell json_cell(const json::value& v);

// Null, "", 0, false, [] and {} are empty.
bool is_empty(const Cell& c);
// The text form: texts as they are, 34, 0.94, 1e-05, True, 2026-06-01 10:15:22[.000500], 11:41:55.
std::string text_form(const Cell& c);
void append_text_form(std::string& out, const Cell& c);
// Text form of a non-empty value, "" for an empty one.
std::string text_or_empty(const Cell& c);
std::string datetime_text(const LocalDateTime& dt);
// The cell as a JSON value; date-times and times as their text form.
json::value cell_json(const Cell& c);
// Appends the cell as JSON text without building a json::value.
void append_cell_json(std::string& out, const Cell& c);

constexpr size_t kFieldCount = 11;
enum Field : size_t {
  kFieldDatetime,
  kFieldGender,
  kFieldAge,
  kFieldSite,
  kFieldCameraId,
  kFieldZone,
  kFieldEventType,
  kFieldVisitorId,
  kFieldGroupId,
  kFieldDurationSec,
  kFieldConfidence
};
extern const std::array<const char*, kFieldCount> kCanonicalFields;
extern const std::array<std::vector<const char*>, kFieldCount> kAliases;

// Canonical field to the file column that supplies it (none when absent).
using Mapping = std::array<std::optional<std::string>, kFieldCount>;
json::object mapping_object(const Mapping& m);

std::string normalize_header(const Cell& value);
std::string normalize_header(std::string_view text);
// The field whose normalised aliases contain this normalised header, or -1.
int alias_field(std::string_view normalized_header);
Mapping guess_mapping(const std::vector<std::string>& headers);

std::optional<LocalDateTime> parse_datetime(const Cell& value);
// "male", "female" or "unknown".
const char* normalize_gender(const Cell& value);
std::optional<std::string> normalize_event_type(const Cell& value);
std::optional<int64_t> parse_int(const Cell& value, std::optional<int64_t> def = std::nullopt);
std::optional<double> parse_float(const Cell& value, std::optional<double> def = std::nullopt);

}  // namespace vantelor
