// Downloads: the CSV export of every event, the XLSX import template and the JSON sample. All
// three use the Russian column labels, each an alias of its field, so they import back as is.
#include "importing/export.h"

#include <sqlite3.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/json.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "store/db.h"

namespace vantelor {

namespace {

// Streams stored events out as CSV and builds two small example files for import. export_csv steps
// through a query, gathers rows in one buffer and writes it in blocks, with gender and event type
// translated on the way. template_xlsx and sample_json both render kExamples, one through a
// temporary workbook, the other as hand-laid JSON. The order of kLabels ties them together: the
// SELECT list, cell indexes and JSON values follow it by position, so a moved label needs the same
// move in each.
const char* const kLabels[] = {"ДатаВремя",  "Пол",          "Возраст",        "Объект",
                               "Источник",   "Зона",         "Тип события",    "Код посетителя",
                               "Код группы", "Длительность", "Качество данных"};

// The two example rows of the template and the sample, in label order.
struct ExampleRow {
  const char* template_dt;
  const char* sample_dt;
  const char* gender;
  int64_t age;
  const char* site;
  const char* source;
  const char* zone;
  const char* event_type;
  const char* visitor;
  const char* group;  // nullptr: no group
  int64_t duration;
  double quality;
};
const ExampleRow kExamples[] = {
    {"2026-06-01 10:15:22", "2026-06-01T10:15:22", "женщина", 34, "Демо ТЦ", "Вход 1", "Входная группа", "вход",
     "v_000001", "g_000012", 720, 0.94},
    {"2026-06-01 10:17:04", "2026-06-01T10:17:04", "мужчина", 41, "Демо ТЦ", "Атриум", "Атриум", "зона", "v_000002",
     nullptr, 420, 0.88},
};

// Codes are compared in lower case, but a value outside the list comes back with its original
// spelling. A NULL reaches this as an empty view from column_text and gets the same label as
// unknown.
std::string ru_gender(std::string_view stored) {
  if (stored.empty()) return "не определено";
  std::string key = lower(stored);
  if (key == "male") return "мужчина";
  if (key == "female") return "женщина";
  if (key == "unknown") return "не определено";
  return std::string(stored);
}

std::string ru_event_type(std::string_view stored) {
  // An empty type is exported as a zone event, unlike the stored word unknown, which has its own
  // label.
  if (stored.empty()) return "зона";
  std::string key = lower(stored);
  if (key == "entry") return "вход";
  if (key == "exit") return "выход";
  if (key == "zone") return "зона";
  if (key == "unknown") return "не определено";
  return std::string(stored);
}

void put_text(std::string& out, std::string_view s) {
  // Quotes are added just when the text holds a separator, a quote or a line break; a"b is then
  // written as "a""b".
  if (s.find_first_of(";\"\r\n") == std::string_view::npos) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// One stored value as a field, by its storage class: the file may hold any type in any column.
void put_column(std::string& out, const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_NULL: break;
    case SQLITE_INTEGER: {
      // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room
      // here.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(c.getInt64()));
      out.append(buf, r.ptr);
      break;
    }
    case SQLITE_FLOAT: out += float_text(c.getDouble()); break;
    default: put_text(out, std::string_view(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes())));
  }
}

std::string_view column_text(const SQLite::Column& c) {
  if (c.isNull()) return {};
  // getText comes before getBytes because it may convert the value, and the length must match the
  // converted text. The view points into SQLite's memory, so it must be used before the next step.
  const char* p = c.getText();
  return std::string_view(p, static_cast<size_t>(c.getBytes()));
}

}  // namespace

void export_csv(std::ostream& out, const std::optional<std::filesystem::path>& db_path) {
  SQLite::Database db = connect(db_path);
  // Every event, streamed: nothing is capped and memory stays bounded whatever the store holds.
  SQLite::Statement q(db,
                      "SELECT dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, "
                      "duration_sec, confidence FROM detections ORDER BY dt, id");
  std::string buf = "\xEF\xBB\xBF";
  for (size_t k = 0; k < 11; ++k) {
    if (k) buf.push_back(';');
    buf += kLabels[k];
  }
  buf += "\r\n";
  const size_t flush_at = 1 << 20;
  // The size is checked after whole rows, so the extra 4096 bytes let the row that crosses the
  // mark usually fit without reallocation; a longer one makes the buffer grow.
  buf.reserve(flush_at + 4096);
  while (q.executeStep()) {
    for (int k = 0; k < 11; ++k) {
      if (k) buf.push_back(';');
      SQLite::Column c = q.getColumn(k);
      if (k == 1)
        put_text(buf, ru_gender(column_text(c)));
      else if (k == 6)
        put_text(buf, ru_event_type(column_text(c)));
      else
        put_column(buf, c);
    }
    buf += "\r\n";
    if (buf.size() >= flush_at) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

std::string template_xlsx() {
  // The writer wants a file name: a private temporary file, read back and removed.
  std::string path = (std::filesystem::temp_directory_path() / "vantelor_template_XXXXXX").string();
  // mkstemp writes the chosen name into path. The temporary UniqueFd closes the descriptor at the
  // end of this condition, while the file stays to be reopened by name.
  if (!UniqueFd(mkstemp(path.data()))) throw std::runtime_error("Не удалось создать временный файл шаблона");
  ScopeGuard remove_tmp([&path] { ::unlink(path.c_str()); });

  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) throw std::runtime_error("Не удалось создать шаблон XLSX");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "События");
  for (lxw_col_t k = 0; k < 11; ++k) worksheet_write_string(ws, 0, k, kLabels[k], nullptr);
  lxw_row_t r = 1;
  for (const auto& e : kExamples) {
    // The position is the column number. Slot 2 is a gap for the age, which is written below as a
    // number, like columns 9 and 10.
    const char* texts[] = {e.template_dt,         e.gender, nullptr, e.site, e.source, e.zone, e.event_type, e.visitor,
                           e.group ? e.group : ""};
    for (lxw_col_t k = 0; k < 9; ++k)
      if (k != 2) worksheet_write_string(ws, r, k, texts[k], nullptr);
    worksheet_write_number(ws, r, 2, static_cast<double>(e.age), nullptr);
    worksheet_write_number(ws, r, 9, static_cast<double>(e.duration), nullptr);
    worksheet_write_number(ws, r, 10, e.quality, nullptr);
    ++r;
  }
  worksheet_set_column(ws, 0, 10, 18, nullptr);
  // libxlsxwriter assembles the file and frees the workbook in this call, so reading the file back
  // has to come after it.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("Не удалось записать шаблон XLSX");

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) throw std::runtime_error("Не удалось прочитать шаблон XLSX");
  return bytes;
}

std::string sample_json() {
  // Indented by two blanks per level, one member per line, no final line feed.
  std::string out = "[\n";
  // The count is fixed at 2: a further entry in kExamples would appear in the template, which
  // loops over the array, but not here.
  for (size_t r = 0; r < 2; ++r) {
    const auto& e = kExamples[r];
    // Names and values are paired by index. A missing group is null here, where the workbook gets
    // an empty string.
    json::value values[] = {json::string(e.sample_dt),
                            json::string(e.gender),
                            e.age,
                            json::string(e.site),
                            json::string(e.source),
                            json::string(e.zone),
                            json::string(e.event_type),
                            json::string(e.visitor),
                            e.group ? json::value(json::string(e.group)) : json::value(nullptr),
                            e.duration,
                            e.quality};
    out += "  {\n";
    for (size_t k = 0; k < 11; ++k) {
      out += "    ";
      json_append_string(out, kLabels[k]);
      out += ": ";
      json_append(out, values[k]);
      out += k + 1 < 11 ? ",\n" : "\n";
    }
    out += r + 1 < 2 ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

}  // namespace vantelor
