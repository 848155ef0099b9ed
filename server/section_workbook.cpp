// The section workbook written with libxlsxwriter. The writer wants a file name: a private
// temporary file, read back and removed.
#include "server/section_workbook.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/local_time.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/unique_fd.h"

namespace vantelor {

namespace {

// Counted in code points by SheetWriter::text, which cuts longer texts.
constexpr size_t kMaxCellChars = 32767;  // the most characters a cell holds
constexpr double kMaxWidth = 60;

// ---- reading the body ----------------------------------------------------------------------------

struct Card {
  // rows points into the parsed request body instead of copying it, so the body must outlive the
  // card. Null means that no rows were given, which write_card treats differently from an empty
  // list.
  std::string title, note;
  std::vector<std::string> columns;
  const json::array* rows = nullptr;
};

struct Request {
  std::string section, site, date_from, date_to;
  std::vector<Card> cards;
};

// False only when the member is present and not a string. A missing or null member is accepted and
// leaves out as it was, so optional fields stay empty.
bool text_of(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// Returns an empty string on success, otherwise the message for the user. The title is read first
// because later messages quote it.
std::string read_card(const json::value& v, Card& card) {
  if (!v.is_object()) return "Каждая карточка описывается объектом";
  const json::object& o = v.as_object();
  if (!text_of(o, "title", card.title) || !text_of(o, "note", card.note))
    return "Название и пояснение карточки пишутся текстом";
  if (const json::value* cols = o.if_contains("columns"); cols && !cols->is_null()) {
    if (!cols->is_array()) return "Колонки карточки «" + card.title + "» — список названий";
    if (cols->as_array().size() > kWorkbookMaxColumns) return "У карточки «" + card.title + "» слишком много колонок";
    for (const json::value& c : cols->as_array()) {
      if (!c.is_string()) return "Названия колонок карточки «" + card.title + "» пишутся текстом";
      card.columns.emplace_back(c.as_string());
    }
  }
  if (const json::value* rows = o.if_contains("rows"); rows && !rows->is_null()) {
    if (!rows->is_array()) return "Строки карточки «" + card.title + "» — список строк";
    if (rows->as_array().size() > kWorkbookMaxRows) return "У карточки «" + card.title + "» слишком много строк";
    // Every row and cell is checked here, because the writing code calls as_array on rows without
    // a test and would leave a nested object as a blank cell.
    for (const json::value& r : rows->as_array()) {
      if (!r.is_array()) return "Каждая строка карточки «" + card.title + "» — список значений";
      if (r.as_array().size() > kWorkbookMaxColumns) return "У карточки «" + card.title + "» слишком много колонок";
      for (const json::value& cell : r.as_array())
        if (cell.is_object() || cell.is_array())
          return "Значения карточки «" + card.title + "» — текст, число или пусто";
    }
    card.rows = &rows->as_array();
  }
  if (!utf8_valid(card.title) || !utf8_valid(card.note)) return "Текст карточки не в кодировке UTF-8";
  return "";
}

// Same convention as read_card: empty means accepted, and the first fault found ends the reading.
std::string read_request(const json::object& body, Request& req) {
  if (!text_of(body, "section", req.section) || !text_of(body, "site", req.site) ||
      !text_of(body, "date_from", req.date_from) || !text_of(body, "date_to", req.date_to))
    return "Раздел, объект и даты пишутся текстом";
  if (trim(req.section).empty()) return "Не указан раздел";
  const json::value* cards = body.if_contains("cards");
  if (!cards || !cards->is_array()) return "Нет списка карточек раздела (cards)";
  if (cards->as_array().empty()) return "В разделе нет карточек";
  if (cards->as_array().size() > kWorkbookMaxCards) return "В разделе слишком много карточек";
  for (const json::value& v : cards->as_array()) {
    Card card;
    if (std::string why = read_card(v, card); !why.empty()) return why;
    // Moving the card keeps rows valid, since it points into the body and not into the card.
    req.cards.push_back(std::move(card));
  }
  return "";
}

// ---- cells ----------------------------------------------------------------------------------------

bool digits(std::string_view s, size_t at, size_t n) {
  // The length test comes first, so date_cell can probe texts of any length: "12" simply fails the
  // four-digit test.
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
// Call it only after digits has accepted the same range; std::stoi throws on text that has no
// number.
int number_at(std::string_view s, size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); }

// A text that is a whole date ("YYYY-MM-DD", "ДД.ММ.ГГГГ"), optionally with " HH:MM:SS".
std::optional<lxw_datetime> date_cell(std::string_view s) {
  int y = 0, m = 0, d = 0;
  size_t rest = 10;
  // Only the shape is tested here. A text such as "2024-13-01" passes and is left to the calendar
  // check below.
  if (digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2)) {
    y = number_at(s, 0, 4), m = number_at(s, 5, 2), d = number_at(s, 8, 2);
  } else if (digits(s, 0, 2) && s.size() >= 10 && s[2] == '.' && digits(s, 3, 2) && s[5] == '.' && digits(s, 6, 4)) {
    d = number_at(s, 0, 2), m = number_at(s, 3, 2), y = number_at(s, 6, 4);
  } else {
    return std::nullopt;
  }
  char iso[11];
  // Both notations are rewritten in one form for Date::parse: "05.03.2024" becomes "2024-03-05".
  // Four digits for the year and two each for month and day fill exactly ten characters plus the
  // terminator.
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", y, m, d);
  // Spreadsheet dates start in 1900, so an earlier one stays text.
  if (y < 1900 || !Date::parse(iso)) return std::nullopt;
  lxw_datetime out{y, m, d, 0, 0, 0};
  if (s.size() == rest) return out;
  // Beyond the bare date only the full 19 characters are accepted: "2024-03-05 10:15" has 16 and
  // stays text, as does a date followed by words.
  if (s.size() != 19 || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
      s[16] != ':' || !digits(s, 17, 2))
    return std::nullopt;
  out.hour = number_at(s, 11, 2);
  out.min = number_at(s, 14, 2);
  out.sec = number_at(s, 17, 2);
  if (out.hour > 23 || out.min > 59 || out.sec > 59) return std::nullopt;
  return out;
}

// Midnight counts as no time, so "2024-03-05 00:00:00" is shown as a date alone.
bool has_time(const lxw_datetime& d) { return d.hour || d.min || d.sec != 0; }

// The workbook owns these formats and workbook_close frees them, so they can't be used after it.
struct Formats {
  lxw_format *head, *date, *datetime, *title, *label;
};

// Writes cells and remembers the widest content of each column. The widths reach the sheet only
// through finish, so call it after the last cell.
class SheetWriter {
 public:
  SheetWriter(lxw_worksheet* ws, const Formats& f) : ws_(ws), f_(f) {}

  void text(lxw_row_t r, lxw_col_t c, std::string_view s, lxw_format* fmt = nullptr) {
    // worksheet_write_string refuses an overlong text, which would leave the cell empty, so the
    // text is shortened beforehand. Cutting by code points never splits a UTF-8 character.
    const std::string cut = code_points(s) > kMaxCellChars ? utf8_head(s, kMaxCellChars) : std::string(s);
    worksheet_write_string(ws_, r, c, cut.c_str(), fmt);
    widen(c, static_cast<double>(std::min<size_t>(code_points(cut), 80)));
  }
  void date(lxw_row_t r, lxw_col_t c, lxw_datetime d) {
    worksheet_write_datetime(ws_, r, c, &d, has_time(d) ? f_.datetime : f_.date);
    // The lengths of the two displayed forms, "dd.mm.yyyy hh:mm:ss" and "dd.mm.yyyy".
    widen(c, has_time(d) ? 19 : 10);
  }
  void number(lxw_row_t r, lxw_col_t c, double v) {
    worksheet_write_number(ws_, r, c, v, nullptr);
    widen(c, 10);
  }
  void value(lxw_row_t r, lxw_col_t c, const json::value& v) {
    // Cells hold doubles, so integers beyond 2^53 may lose their last digits.
    if (v.is_int64()) return number(r, c, static_cast<double>(v.as_int64()));
    if (v.is_uint64()) return number(r, c, static_cast<double>(v.as_uint64()));
    if (v.is_double()) return number(r, c, v.as_double());
    if (v.is_bool()) return text(r, c, v.as_bool() ? "да" : "нет");
    if (!v.is_string()) return;  // null: an empty cell
    const std::string_view s = v.as_string();
    if (s.empty()) return;
    // A text that reads as a date becomes a real date cell, which sorts and filters by time.
    // Numbers sent as strings stay text.
    if (auto d = date_cell(s)) return date(r, c, *d);
    text(r, c, s);
  }
  void finish() {
    // Adds a margin of 2 and keeps the result between 8 and 60: content of 10 gives 12, content of
    // 3 gives 8, content of 80 gives 60.
    for (size_t c = 0; c < widths_.size(); ++c)
      worksheet_set_column(ws_, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                           std::min(kMaxWidth, std::max(8.0, widths_[c] + 2)), nullptr);
  }

 private:
  void widen(lxw_col_t c, double w) {
    // Columns skipped on the way get 0, which finish raises to the minimum width.
    if (widths_.size() <= c) widths_.resize(c + 1, 0);
    widths_[c] = std::max(widths_[c], w);
  }
  lxw_worksheet* ws_;
  const Formats& f_;
  std::vector<double> widths_;
};

void write_card(lxw_worksheet* ws, const Formats& f, const Card& card) {
  SheetWriter w(ws, f);
  // A card with neither columns nor rows becomes a short message sheet. An empty rows list doesn't
  // count as missing: it gets the table layout with no data lines.
  if (card.columns.empty() && !card.rows) {
    w.text(0, 0, card.title, f.title);
    w.text(1, 0, card.note.empty() ? "Нет данных" : card.note);
    w.finish();
    return;
  }
  for (size_t c = 0; c < card.columns.size(); ++c) {
    // A blank heading is replaced by its position, so the third column becomes "Столбец 3".
    const std::string head = trim(card.columns[c]).empty() ? "Столбец " + std::to_string(c + 1) : card.columns[c];
    w.text(0, static_cast<lxw_col_t>(c), head, f.head);
  }
  // Data starts in the second line even when there are no headings, and an empty row still takes
  // up a line.
  lxw_row_t r = 1;
  if (card.rows) {
    for (const json::value& row : *card.rows) {
      const json::array& cells = row.as_array();
      for (size_t c = 0; c < cells.size(); ++c) w.value(r, static_cast<lxw_col_t>(c), cells[c]);
      ++r;
    }
  }
  // Leaves one blank line after the table: two data rows fill rows 1 and 2, r ends at 3, and the
  // note goes to row 4, counted from 0.
  if (!card.note.empty()) w.text(r + 1, 0, card.note);
  worksheet_freeze_panes(ws, 1, 0);
  w.finish();
}

lxw_datetime now_cell() {
  const std::string now = now_local_text();
  // Goes through date_cell, so the text of the current time must have one of its forms; otherwise
  // the cover shows 1970.
  return date_cell(now).value_or(lxw_datetime{1970, 1, 1, 0, 0, 0});
}

// names runs parallel to req.cards: names[i] is the sheet that holds card i.
void write_cover(lxw_worksheet* ws, const Formats& f, const Request& req, const std::vector<std::string>& names) {
  SheetWriter w(ws, f);
  w.text(0, 0, "Раздел", f.label);
  w.text(0, 1, req.section, f.title);
  w.text(1, 0, "Объект", f.label);
  w.text(1, 1, req.site.empty() ? "Все объекты" : req.site);
  w.text(2, 0, "Период с", f.label);
  // Written with value rather than text so that a date becomes a date cell and an empty one leaves
  // the cell blank.
  w.value(2, 1, json::value(req.date_from));
  w.text(3, 0, "Период по", f.label);
  // Without an end date the period is the single start day.
  w.value(3, 1, json::value(req.date_to.empty() ? req.date_from : req.date_to));
  w.text(4, 0, "Сформирован", f.label);
  w.date(4, 1, now_cell());
  w.text(6, 0, "Лист", f.head);
  w.text(6, 1, "Карточка", f.head);
  for (size_t i = 0; i < req.cards.size(); ++i) {
    w.text(static_cast<lxw_row_t>(7 + i), 0, names[i]);
    w.text(static_cast<lxw_row_t>(7 + i), 1, req.cards[i].title);
  }
  w.finish();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives an empty string, which the caller treats as a failure.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string sheet_name(std::string_view title, size_t position) {
  std::string clean;
  for (size_t i = 0; i < title.size();) {
    const size_t at = i;
    const long cp = utf8_next(title, i);
    // Control characters and those that spreadsheets forbid in sheet names become spaces instead
    // of vanishing, so "A/B" turns into "A B" and the words stay apart.
    if (cp < 0x20 || (cp < 0x80 && std::string_view("[]:*?/\\").find(static_cast<char>(cp)) != std::string_view::npos))
      clean.push_back(' ');
    else
      clean.append(title.substr(at, i - at));
  }
  // 31 characters is the limit for a sheet name. The second trim is needed because the cut can end
  // on a space.
  std::string name = trim(utf8_head(trim(clean), 31));
  while (!name.empty() && name.front() == '\'') name.erase(0, 1);
  while (!name.empty() && name.back() == '\'') name.pop_back();
  name = trim(name);
  return name.empty() ? "Лист " + std::to_string(position) : name;
}

SectionWorkbook section_workbook(const json::object& body) {
  Request req;
  // A faulty body is reported in the result, before any file exists; failures of the file or the
  // writer are thrown instead.
  if (std::string why = read_request(body, req); !why.empty()) return {"", why};

  // Sheet names: the cover first, then each card's, made unique in any letter case.
  std::set<std::string> taken{lower("Отчёт")};
  std::vector<std::string> names;
  for (size_t i = 0; i < req.cards.size(); ++i) {
    const std::string base = sheet_name(req.cards[i].title, i + 1);
    std::string name = base;
    // Sheet names must differ regardless of letter case, or workbook_add_worksheet returns null.
    // After "Sales", a card titled "sales" becomes "sales (2)".
    for (int n = 2; taken.count(lower(name)); ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      // The base is cut to make room for the suffix: " (2)" takes 4 of the 31 characters and
      // leaves 27, while " (10)" leaves 26.
      name = trim(utf8_head(base, 31 - code_points(suffix))) + suffix;
    }
    taken.insert(lower(name));
    names.push_back(name);
  }

  std::string path = (std::filesystem::temp_directory_path() / "vantelor_section_XXXXXX").string();
  // mkstemp replaces the X's inside path itself, so from here on path names the real file, which
  // only this user can read.
  if (!UniqueFd(mkstemp(path.data()))) throw std::runtime_error("Не удалось создать временный файл книги");
  // Set as soon as the file exists, so every later return or throw removes it.
  ScopeGuard remove_tmp([&path] { ::unlink(path.c_str()); });
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) throw std::runtime_error("Не удалось создать книгу XLSX");
  // Filled by position, so the order must match the fields of Formats.
  Formats f{workbook_add_format(wb), workbook_add_format(wb), workbook_add_format(wb), workbook_add_format(wb),
            workbook_add_format(wb)};
  format_set_bold(f.head);
  format_set_bottom(f.head, LXW_BORDER_THIN);
  format_set_text_wrap(f.head);
  format_set_num_format(f.date, "dd.mm.yyyy");
  format_set_num_format(f.datetime, "dd.mm.yyyy hh:mm:ss");
  format_set_bold(f.title);
  format_set_font_color(f.label, 0x4A5D68);
  // Added first to be the first tab, under the name already reserved in taken.
  write_cover(workbook_add_worksheet(wb, "Отчёт"), f, req, names);
  for (size_t i = 0; i < req.cards.size(); ++i)
    write_card(workbook_add_worksheet(wb, names[i].c_str()), f, req.cards[i]);
  // Closing is what writes the file, so reading has to come after it. It also frees the workbook
  // with its sheets and formats, even when it reports an error.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("Не удалось записать книгу XLSX");
  std::string bytes = read_file(path);
  if (bytes.empty()) throw std::runtime_error("Не удалось прочитать книгу XLSX");
  return {std::move(bytes), ""};
}

}  // namespace vantelor
