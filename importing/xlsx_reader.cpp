// XLSX reader: the zip opened from memory, each XML part streamed through expat in chunks.
// Work is bounded: every part has an uncompressed size limit (a zip bomb stops at the limit),
// and the number of cells handed over is capped, so a hostile sheet ends with an error.
#include <expat.h>
#include <zip.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/errors.h"
#include "common/text.h"
#include "importing/readers.h"

namespace vantelor {

namespace {

[[noreturn]] void damaged(const std::string& why) {
  throw ClientError(Fault::bad_input, "Файл XLSX повреждён: " + why);
}

// The longest text a cell may hold: what a spreadsheet program can put in one cell (32 767
// characters) in UTF-8. A longer one is refused as soon as it passes this, before it is held.
constexpr size_t kCellBytes = size_t{128} * 1024;

[[noreturn]] void overlong_cell(long row) {
  throw ClientError(Fault::bad_input, "Строка " + std::to_string(row) + " листа XLSX: значение ячейки длиннее " +
                                          std::to_string(kCellBytes / 1024) + " КиБ");
}

std::string_view local_name(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const char* attr(const char** atts, std::string_view name) {
  for (size_t k = 0; atts[k]; k += 2)
    if (local_name(atts[k]) == name) return atts[k + 1];
  return nullptr;
}

// Receives the events of one XML part.
struct XmlHandler {
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const char** atts) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
};

void XMLCALL on_start(void* u, const char* name, const char** atts) {
  static_cast<XmlHandler*>(u)->start(local_name(name), atts);
}
void XMLCALL on_end(void* u, const char* name) { static_cast<XmlHandler*>(u)->end(local_name(name)); }
void XMLCALL on_text(void* u, const char* s, int len) {
  static_cast<XmlHandler*>(u)->text(std::string_view(s, static_cast<size_t>(len)));
}
// A workbook never needs a document type declaration; with one, entities could expand a small
// part into gigabytes.
void XMLCALL on_doctype(void*, const char*, const char*, const char*, int) {
  throw ClientError(Fault::bad_input, "Файл XLSX не принят: его XML содержит объявление типа документа (DOCTYPE)");
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The longest piece of markup (a tag with its attributes, a comment) that a part may hold. Expat
// keeps an unfinished one and scans it again from its start with every chunk handed to it, so
// one tag of a hundred megabytes cost time growing with its square; no workbook writes a tag
// near a cell's length, and one longer is refused as soon as it passes this.
constexpr uint64_t kMarkupBytes = kCellBytes;

// Streams the named part through the handler; false when the archive has no such part. The
// stop check is asked after every chunk.
bool parse_part(zip_t* z, const std::string& name, XmlHandler& h, zip_uint64_t limit, const RowHandlers& rh) {
  zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  if (index < 0) return false;
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
  if (!f) damaged("не удалось открыть часть " + name);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> p(XML_ParserCreate("UTF-8"));
  if (!p) throw std::bad_alloc();
  XML_SetUserData(p.get(), &h);
  XML_SetElementHandler(p.get(), on_start, on_end);
  XML_SetCharacterDataHandler(p.get(), on_text);
  XML_SetStartDoctypeDeclHandler(p.get(), on_doctype);
  std::vector<char> buf(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) damaged("ошибка распаковки части " + name);
    total += static_cast<zip_uint64_t>(n);
    if (total > limit)
      throw ClientError(Fault::bad_input, "Файл XLSX слишком велик после распаковки: часть " + name + " больше " +
                                              std::to_string(limit) + " байт");
    bool last = n == 0;
    if (XML_Parse(p.get(), buf.data(), static_cast<int>(n), last) == XML_STATUS_ERROR)
      damaged(std::string("ошибка XML в части ") + name + ": " + XML_ErrorString(XML_GetErrorCode(p.get())));
    if (last) return true;
    // outside a callback the index is where the unfinished token starts (or the end of the chunk)
    XML_Index at = XML_GetCurrentByteIndex(p.get());
    if (at >= 0 && total - static_cast<uint64_t>(at) > kMarkupBytes)
      throw ClientError(Fault::bad_input, "Файл XLSX не принят: в части " + name + " тег или атрибут длиннее " +
                                              std::to_string(kMarkupBytes / 1024) + " КиБ");
    check_stop(rh);
  }
}

// "xl/workbook.xml" + "worksheets/sheet1.xml" -> "xl/worksheets/sheet1.xml"; absolute targets
// start from the archive root.
std::string resolve_target(const std::string& base_dir, const std::string& target) {
  if (starts_with(target, "/")) return target.substr(1);
  std::vector<std::string> parts;
  for (auto& piece : split(base_dir + target, '/')) {
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
  }
  std::string out;
  for (auto& piece : parts) out += (out.empty() ? "" : "/") + piece;
  return out;
}

struct Relationship {
  std::string type, target;
};

struct RelsHandler : XmlHandler {
  std::unordered_map<std::string, Relationship> by_id;
  std::vector<Relationship> all;
  void start(std::string_view name, const char** atts) override {
    if (name != "Relationship") return;
    const char* id = attr(atts, "Id");
    const char* type = attr(atts, "Type");
    const char* target = attr(atts, "Target");
    if (!target) return;
    Relationship r{type ? type : "", target};
    all.push_back(r);
    if (id) by_id[id] = r;
  }
  void end(std::string_view) override {}
};

struct WorkbookHandler : XmlHandler {
  bool date1904 = false;
  size_t active_tab = 0;
  std::vector<std::string> sheet_rel_ids;
  void start(std::string_view name, const char** atts) override {
    if (name == "workbookPr") {
      const char* d = attr(atts, "date1904");
      date1904 = d && (std::string_view(d) == "1" || std::string_view(d) == "true");
    } else if (name == "workbookView") {
      if (const char* a = attr(atts, "activeTab")) active_tab = std::strtoul(a, nullptr, 10);
    } else if (name == "sheet") {
      const char* id = attr(atts, "id");
      sheet_rel_ids.push_back(id ? id : "");
    }
  }
  void end(std::string_view) override {}
};

// Number formats that show dates or times. Quoted text, escapes, padding and bracketed parts
// ([$-419], [Red]) are left out before looking for date letters; elapsed [h] stays a number.
bool is_date_format(std::string_view code) {
  bool in_quote = false;
  for (size_t k = 0; k < code.size(); ++k) {
    char c = code[k];
    if (in_quote) {
      if (c == '"') in_quote = false;
      continue;
    }
    switch (c) {
      case '"': in_quote = true; break;
      case '\\':
      case '_':
      case '*': ++k; break;
      case '[': {
        size_t close = code.find(']', k);
        if (close == std::string_view::npos) return false;
        std::string_view inner = code.substr(k + 1, close - k - 1);
        if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' ||
                               inner[0] == 's' || inner[0] == 'S'))
          return false;
        k = close;
        break;
      }
      case ';': return false;  // only the first section counts
      case 'd':
      case 'D':
      case 'm':
      case 'M':
      case 'y':
      case 'Y':
      case 'h':
      case 'H':
      case 's':
      case 'S': return true;
      default: break;
    }
  }
  return false;
}

bool is_builtin_date_format(long id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

struct StylesHandler : XmlHandler {
  std::unordered_map<long, std::string> formats;
  std::vector<long> xf_formats;
  bool in_cell_xfs = false;
  void start(std::string_view name, const char** atts) override {
    if (name == "numFmt") {
      const char* id = attr(atts, "numFmtId");
      const char* code = attr(atts, "formatCode");
      if (id && code) formats[std::strtol(id, nullptr, 10)] = code;
    } else if (name == "cellXfs") {
      in_cell_xfs = true;
    } else if (name == "xf" && in_cell_xfs) {
      const char* id = attr(atts, "numFmtId");
      xf_formats.push_back(id ? std::strtol(id, nullptr, 10) : 0);
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs = false;
  }
  std::vector<bool> date_styles() const {
    std::vector<bool> out;
    for (long id : xf_formats) {
      auto it = formats.find(id);
      out.push_back(it != formats.end() ? is_date_format(it->second) : is_builtin_date_format(id));
    }
    return out;
  }
};

// Shared strings in one arena: a text is the run of its <t> elements, phonetic runs left out.
// A text longer than a cell can hold keeps none of its characters and is marked: the row of a
// cell that uses it is refused.
struct SharedStringsHandler : XmlHandler {
  static constexpr uint32_t kOverlong = UINT32_MAX;
  std::string arena;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  bool overlong = false;
  bool in_si = false, in_t = false;
  int in_phonetic = 0;
  size_t si_start = 0;
  void start(std::string_view name, const char**) override {
    if (name == "si") {
      in_si = true;
      overlong = false;
      si_start = arena.size();
    } else if (name == "rPh") {
      ++in_phonetic;
    } else if (name == "t" && in_si && in_phonetic == 0) {
      in_t = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      spans.emplace_back(static_cast<uint32_t>(si_start),
                         overlong ? kOverlong : static_cast<uint32_t>(arena.size() - si_start));
      in_si = false;
    } else if (name == "rPh") {
      --in_phonetic;
    } else if (name == "t") {
      in_t = false;
    }
  }
  void text(std::string_view s) override {
    if (!in_t || overlong) return;
    if (arena.size() - si_start + s.size() > kCellBytes) {
      overlong = true;
      arena.resize(si_start);
      return;
    }
    arena.append(s);
  }
  std::string_view get(size_t k, long row) const {
    if (k >= spans.size()) damaged("ссылка на несуществующую строку");
    if (spans[k].second == kOverlong) overlong_cell(row);
    return std::string_view(arena).substr(spans[k].first, spans[k].second);
  }
};

size_t column_of(const char* ref) {
  size_t col = 0;
  for (const char* p = ref; *p; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<size_t>(c - 'A' + 1);
    if (col > kMaxColumns) return kMaxColumns + 1;
  }
  return col;
}

// A numeric cell in a date or time format: a time of day below 1, else a date-time counted
// from the workbook's epoch, rounded to the millisecond (serials carry binary noise). Values
// that give no date-time stay numbers.
std::optional<Cell> serial_cell(double v, bool date1904) {
  namespace chr = std::chrono;
  if (!(v >= 0) || v > 2958466) return std::nullopt;  // 2958466 is past 9999-12-31
  const long long day_ms = 86400000LL;
  if (v < 1) {
    long long ms = std::llround(v * static_cast<double>(day_ms));
    if (ms < day_ms) {
      LocalDateTime t;
      t.hour = static_cast<int>(ms / 3600000);
      t.minute = static_cast<int>(ms / 60000 % 60);
      t.second = static_cast<int>(ms / 1000 % 60);
      t.microsecond = static_cast<int>(ms % 1000) * 1000;
      return time_cell(t);
    }
  }
  double whole = std::floor(v);
  long long days = static_cast<long long>(whole);
  long long ms = std::llround((v - whole) * static_cast<double>(day_ms));
  if (ms >= day_ms) ++days, ms -= day_ms;
  chr::sys_days epoch = date1904 ? chr::sys_days{chr::year{1904} / 1 / 1} : chr::sys_days{chr::year{1899} / 12 / 30};
  if (!date1904 && v < 60) ++days;  // serials before March 1900 count a 29 February that never was
  chr::year_month_day ymd{epoch + chr::days{days}};
  if (static_cast<int>(ymd.year()) > 9999) return std::nullopt;
  LocalDateTime t;
  t.date = Date::from_ymd(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                          static_cast<int>(static_cast<unsigned>(ymd.day())));
  t.hour = static_cast<int>(ms / 3600000);
  t.minute = static_cast<int>(ms / 60000 % 60);
  t.second = static_cast<int>(ms / 1000 % 60);
  t.microsecond = static_cast<int>(ms % 1000) * 1000;
  return datetime_cell(t);
}

bool is_blank_text(std::string_view s) { return trim(s).empty(); }

struct SheetHandler : XmlHandler {
  const SharedStringsHandler& sst;
  const std::vector<bool>& date_styles;
  bool date1904;
  const RowHandlers& h;
  uint64_t max_cells;

  size_t dim_cols = 0;
  long row_no = 0;
  bool in_row = false, header_done = false;
  // the row being read
  std::vector<Cell> row_cells;
  std::vector<size_t> touched;
  std::vector<std::string> row_texts;
  std::vector<size_t> text_cols;
  // the cell being read
  size_t col = 0, last_col = 0;
  std::string type, value;
  long style = -1;
  bool in_v = false, in_is = false, in_is_t = false, has_v = false;
  int in_phonetic = 0;
  // columns
  std::vector<std::string> headers;
  std::vector<std::string_view> names;
  std::vector<size_t> source;
  std::vector<Cell> out_cells;
  uint64_t handed = 0;

  SheetHandler(const SharedStringsHandler& s, const std::vector<bool>& d, bool d1904, const RowHandlers& rh,
               uint64_t cells_limit)
      : sst(s), date_styles(d), date1904(d1904), h(rh), max_cells(cells_limit) {}

  void start(std::string_view name, const char** atts) override {
    if (name == "c" && in_row) {
      const char* r = attr(atts, "r");
      col = r ? column_of(r) : last_col + 1;
      last_col = col;
      const char* t = attr(atts, "t");
      type = t ? t : "";
      const char* s = attr(atts, "s");
      style = s ? std::strtol(s, nullptr, 10) : -1;
      value.clear();
      has_v = false;
    } else if (name == "v") {
      in_v = has_v = true;
    } else if (name == "is") {
      in_is = has_v = true;
    } else if (name == "rPh") {
      ++in_phonetic;
    } else if (name == "t" && in_is && in_phonetic == 0) {
      in_is_t = true;
    } else if (name == "row") {
      const char* r = attr(atts, "r");
      long n = r ? std::strtol(r, nullptr, 10) : row_no + 1;
      row_no = n > row_no ? n : row_no + 1;
      if (!header_done && row_no > 1) make_headers();  // the header row is absent: all names are col_N
      in_row = true;
      last_col = 0;
    } else if (name == "dimension") {
      if (const char* ref = attr(atts, "ref")) {
        std::string_view rv(ref);
        size_t colon = rv.find(':');
        std::string last(colon == std::string_view::npos ? rv : rv.substr(colon + 1));
        dim_cols = std::min(column_of(last.c_str()), kMaxColumns);
      }
    }
  }

  void text(std::string_view s) override {
    if (!in_v && !in_is_t) return;
    if (value.size() + s.size() > kCellBytes) overlong_cell(row_no);
    value.append(s);
  }

  void end(std::string_view name) override {
    if (name == "v") {
      in_v = false;
    } else if (name == "t") {
      in_is_t = false;
    } else if (name == "is") {
      in_is = false;
    } else if (name == "rPh") {
      --in_phonetic;
    } else if (name == "c" && in_row) {
      if (col >= 1 && col <= kMaxColumns) store_cell();
    } else if (name == "row") {
      in_row = false;
      finish_row();
    } else if (name == "sheetData") {
      if (!header_done) {
        header_done = true;
        h.headers(headers);
      }
    }
  }

  Cell number_cell() const {
    std::string_view v = value;
    Cell c;
    if (v.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), i);
      if (r.ec == std::errc() && r.ptr == v.data() + v.size()) c = int_cell(i);
    }
    if (c.kind == CellKind::null) {
      double d = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), d);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || !std::isfinite(d)) return text_cell("");
      c = real_cell(d);
    }
    if (style >= 0 && static_cast<size_t>(style) < date_styles.size() && date_styles[static_cast<size_t>(style)]) {
      double d = c.kind == CellKind::integer ? static_cast<double>(c.i) : c.d;
      if (auto dc = serial_cell(d, date1904)) return *dc;
    }
    return c;
  }

  void store_cell() {
    Cell c;
    bool owned_text = false;
    if (type == "s") {
      if (has_v) c = text_cell(sst.get(std::strtoul(value.c_str(), nullptr, 10), row_no));
    } else if (type == "str" || type == "inlineStr" || type == "e") {
      if (has_v) owned_text = true;
    } else if (type == "b") {
      if (has_v) c = bool_cell(value == "1" || value == "true");
    } else if (type == "d") {
      if (has_v) {
        if (auto dt = parse_datetime(text_cell(value)))
          c = datetime_cell(*dt);
        else
          owned_text = true;
      }
    } else if (has_v && !value.empty()) {
      c = number_cell();
      if (c.kind == CellKind::text) owned_text = true;  // a number we cannot read stays its text
    }
    size_t k = col - 1;
    if (row_cells.size() <= k) row_cells.resize(k + 1);
    if (owned_text) {
      // bound to its text once the row is complete (row_texts may still grow); i is the text's
      // number plus one, so that a later cell of the same column, which replaces this one, is
      // never taken for it
      c = text_cell("");
      row_texts.push_back(value);
      c.i = static_cast<int64_t>(row_texts.size());
      text_cols.push_back(k);
    }
    row_cells[k] = c;
    touched.push_back(k);
  }

  void bind_texts() {
    for (size_t k : text_cols) {
      Cell& c = row_cells[k];
      if (c.kind != CellKind::text || c.i <= 0) continue;  // replaced by a later cell, or bound already
      c.s = row_texts[static_cast<size_t>(c.i - 1)];
      c.i = 0;
    }
  }

  void clear_row() {
    for (size_t k : touched) row_cells[k] = Cell{};
    touched.clear();
    row_texts.clear();
    text_cols.clear();
  }

  void make_headers() {
    bind_texts();
    size_t width = std::max(dim_cols, row_no == 1 ? row_cells.size() : size_t{0});
    for (size_t k = 0; k < width; ++k) {
      const Cell* c = (row_no == 1 && k < row_cells.size()) ? &row_cells[k] : nullptr;
      if (!c || c->kind == CellKind::null)
        headers.push_back("col_" + std::to_string(k + 1));
      else
        headers.push_back(trim(text_form(*c)));
    }
    unique_columns(headers, names, source);
    out_cells.assign(names.size(), Cell{});
    header_done = true;
    h.headers(headers);
    if (row_no == 1) clear_row();
  }

  void finish_row() {
    if (!header_done) return make_headers();
    bind_texts();
    bool has_value = false;
    for (size_t k : touched) {
      const Cell& c = row_cells[k];
      if (c.kind != CellKind::null && !(c.kind == CellKind::text && is_blank_text(c.s))) {
        has_value = true;
        break;
      }
    }
    if (has_value) {
      handed += names.size() + 1;
      if (handed > max_cells)
        throw ClientError(Fault::bad_input, "Лист XLSX слишком велик: больше " + std::to_string(max_cells) + " ячеек");
      for (size_t k = 0; k < names.size(); ++k)
        out_cells[k] = source[k] < row_cells.size() ? row_cells[source[k]] : Cell{};
      h.row(RowView{names.data(), out_cells.data(), names.size(), true});
    }
    clear_row();
  }
};

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool type_is(const Relationship& r, std::string_view suffix) { return ends_with(r.type, suffix); }

}  // namespace

void read_xlsx_file(std::string_view content, const RowHandlers& h) { read_xlsx_file(content, h, XlsxLimits{}); }

void read_xlsx_file(std::string_view content, const RowHandlers& h, const XlsxLimits& limits) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(content.data(), content.size(), 0, &err);
  if (!src) throw std::bad_alloc();
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!z) {
    zip_source_free(src);
    zip_error_fini(&err);
    throw ClientError(Fault::bad_input, "Файл XLSX повреждён или не является книгой XLSX");
  }
  zip_error_fini(&err);
  const zip_uint64_t small = 16ull << 20;

  RelsHandler root;
  parse_part(z.get(), "_rels/.rels", root, small, h);
  std::string workbook = "xl/workbook.xml";
  for (const auto& r : root.all)
    if (type_is(r, "/officeDocument")) workbook = resolve_target("", r.target);
  WorkbookHandler wb;
  if (!parse_part(z.get(), workbook, wb, small, h)) damaged("в архиве нет книги");
  std::string base = dir_of(workbook);
  RelsHandler rels;
  parse_part(z.get(), base + "_rels/" + workbook.substr(base.size()) + ".rels", rels, small, h);
  if (wb.sheet_rel_ids.empty()) damaged("в книге нет листов");

  StylesHandler styles;
  SharedStringsHandler sst;
  for (const auto& r : rels.all) {
    if (type_is(r, "/styles")) parse_part(z.get(), resolve_target(base, r.target), styles, small * 4, h);
    if (type_is(r, "/sharedStrings")) {
      parse_part(z.get(), resolve_target(base, r.target), sst, limits.shared_string_bytes, h);
    }
  }
  size_t tab = wb.active_tab < wb.sheet_rel_ids.size() ? wb.active_tab : 0;
  auto rel = rels.by_id.find(wb.sheet_rel_ids[tab]);
  if (rel == rels.by_id.end()) damaged("не найден активный лист");
  std::vector<bool> date_styles = styles.date_styles();
  SheetHandler sheet(sst, date_styles, wb.date1904, h, limits.cells);
  if (!parse_part(z.get(), resolve_target(base, rel->second.target), sheet, limits.sheet_bytes, h))
    damaged("нет части активного листа");
  if (!sheet.header_done) h.headers({});
}

}  // namespace vantelor
