// Choice of reader, text decoding, the delimited-text reader with its dialect sniffer, and the
// JSON reader. The spreadsheet readers live in xlsx_reader.cpp and xls_reader.cpp.
#include "importing/readers.h"

#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"

#include <boost/json/basic_parser_impl.hpp>

namespace vantelor {

// ---- reader choice and collected files ----

std::string file_extension(const std::string& filename) {
  std::string name = filename;
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return ascii_lower(name.substr(dot));
}

void read_file(std::string_view content, const std::string& filename, const RowHandlers& h) {
  std::string ext = file_extension(filename);
  if (ext == ".json") return read_json_file(content, h);
  if (ext == ".xlsx" || ext == ".xlsm") return read_xlsx_file(content, h);
  if (ext == ".xls") return read_xls_file(content, h);
  read_csv_or_txt(content, h);
}

namespace {

using Reader = void (*)(std::string_view, const RowHandlers&);

ParsedFile collect(Reader reader, std::string_view content, const std::string& filename) {
  ParsedFile out;
  out.filename = filename;
  RowHandlers h;
  h.headers = [&](const std::vector<std::string>& headers) { out.headers = headers; };
  h.row = [&](const RowView& r) {
    ParsedRow row;
    row.names.reserve(r.size);
    row.cells.reserve(r.size);
    for (size_t k = 0; k < r.size; ++k) {
      row.names.push_back(out.texts.emplace_back(r.names[k]));
      Cell c = r.cells[k];
      if (c.kind == CellKind::text) c.s = out.texts.emplace_back(c.s);
      if (c.kind == CellKind::nested) c.j = &out.values.emplace_back(*c.j, json::storage_ptr());
      row.cells.push_back(c);
    }
    out.rows.push_back(std::move(row));
  };
  reader(content, h);
  return out;
}

}  // namespace

ParsedFile parse_file(std::string_view content, const std::string& filename) {
  std::string ext = file_extension(filename);
  if (ext == ".json") return parse_json_file(content, filename);
  if (ext == ".xlsx" || ext == ".xlsm") return parse_xlsx_file(content, filename);
  if (ext == ".xls") return parse_xls_file(content, filename);
  return parse_csv_or_txt(content, filename);
}
ParsedFile parse_csv_or_txt(std::string_view content, const std::string& filename) {
  return collect(read_csv_or_txt, content, filename);
}
ParsedFile parse_json_file(std::string_view content, const std::string& filename) {
  return collect(read_json_file, content, filename);
}
ParsedFile parse_xlsx_file(std::string_view content, const std::string& filename) {
  return collect(read_xlsx_file, content, filename);
}
ParsedFile parse_xls_file(std::string_view content, const std::string& filename) {
  return collect(read_xls_file, content, filename);
}

void replay_rows(const ParsedFile& file, const RowHandlers& h) {
  h.headers(file.headers);
  for (const auto& row : file.rows) h.row(RowView{row.names.data(), row.cells.data(), row.cells.size(), false});
}

void unique_columns(const std::vector<std::string>& headers, std::vector<std::string_view>& names,
                    std::vector<size_t>& source) {
  names.clear();
  source.clear();
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t k = 0; k < headers.size(); ++k) {
    auto [it, fresh] = seen.emplace(headers[k], names.size());
    if (fresh) {
      names.push_back(headers[k]);
      source.push_back(k);
    } else {
      source[it->second] = k;
    }
  }
}

// ---- text decoding ----

std::string_view decode_text(std::string_view content, std::string& storage) {
  if (utf8_valid(content)) {
    if (starts_with(content, "\xEF\xBB\xBF")) content.remove_prefix(3);
    return content;
  }
  // Code page 1251 leaves only 0x98 undefined.
  if (content.find('\x98') == std::string_view::npos) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's own failure value is (iconv_t)-1
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      storage.assign(content.size() * 3 + 4, '\0');
      char* in = const_cast<char*>(content.data());
      size_t in_left = content.size();
      char* out = storage.data();
      size_t out_left = storage.size();
      size_t r = iconv(cd, &in, &in_left, &out, &out_left);
      iconv_close(cd);
      if (r != static_cast<size_t>(-1) && in_left == 0) {
        storage.resize(storage.size() - out_left);
        return storage;
      }
    }
  }
  storage = utf8_repair(content);
  return storage;
}

std::string read_text_bytes(std::string_view content) {
  std::string storage;
  std::string_view text = decode_text(content, storage);
  if (text.data() == storage.data()) return storage;
  return std::string(text);
}

// ---- delimited text ----

namespace {

struct Dialect {
  char delimiter = ',';
  char quote = '"';
  bool skip_blanks = false;  // blanks right after a delimiter are not part of the field
};

// Bytes that may begin a line break: LF, VT, FF, CR, 0x1C-0x1E, and the lead bytes of NEL,
// LINE SEPARATOR and PARAGRAPH SEPARATOR.
struct BreakTable {
  bool may_break[256] = {};
  BreakTable() {
    for (unsigned char c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) may_break[c] = true;
  }
};
const BreakTable kBreaks;

template <class F>
void for_each_line(std::string_view text, F&& f) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), start = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (!kBreaks.may_break[c]) {
      ++i;
      continue;
    }
    size_t len = 1;
    if (c == 0x0D)
      len = (i + 1 < n && p[i + 1] == 0x0A) ? 2 : 1;
    else if (c == 0xC2)
      len = (i + 1 < n && p[i + 1] == 0x85) ? 2 : 0;
    else if (c == 0xE2)
      len = (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) ? 3 : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    if (!f(text.substr(start, i - start))) return;
    i += len;
    start = i;
  }
  if (start < n) f(text.substr(start));
}

bool is_blank(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c > ' ' && c < 0x80) return false;
    if (!is_space_cp(utf8_next(line, i))) return false;
  }
  return true;
}

// Splits one line into at most max_fields fields (the rest of the line is not looked at).
// Quoted fields may hold delimiters and doubled quotes; text after a closing quote is kept, as
// is a quote inside an unquoted field. Unescaped fields are written to scratch, which is
// reserved up front so that earlier views stay valid.
void split_record(std::string_view line, const Dialect& d, std::vector<std::string_view>& fields, std::string& scratch,
                  size_t max_fields = kMaxColumns + 1) {
  fields.clear();
  scratch.clear();
  if (max_fields == 0) return;
  size_t i = 0, n = line.size();
  if (line.find(d.quote) == std::string_view::npos && !d.skip_blanks) {
    for (;;) {
      size_t p = line.find(d.delimiter, i);
      if (p == std::string_view::npos) {
        fields.push_back(line.substr(i));
        return;
      }
      fields.push_back(line.substr(i, p - i));
      if (fields.size() == max_fields) return;
      i = p + 1;
    }
  }
  if (scratch.capacity() < line.size()) scratch.reserve(line.size());  // never more than the line
  for (;;) {
    if (d.skip_blanks)
      while (i < n && line[i] == ' ') ++i;
    if (i < n && line[i] == d.quote) {
      size_t begin = scratch.size();
      ++i;
      bool closed = false;
      while (i < n) {
        char c = line[i];
        if (!closed) {
          if (c == d.quote) {
            if (i + 1 < n && line[i + 1] == d.quote) {
              scratch.push_back(c);
              i += 2;
              continue;
            }
            closed = true;
            ++i;
            continue;
          }
          scratch.push_back(c);
          ++i;
        } else {
          if (c == d.delimiter) break;
          scratch.push_back(c);
          ++i;
        }
      }
      fields.push_back(std::string_view(scratch).substr(begin));
    } else {
      size_t p = line.find(d.delimiter, i);
      if (p == std::string_view::npos) p = n;
      fields.push_back(line.substr(i, p - i));
      i = p;
    }
    if (i >= n || fields.size() == max_fields) return;
    ++i;  // the delimiter
    if (i == n) {
      fields.push_back(std::string_view());
      return;
    }
  }
}

// Our dialect sniffer: for each candidate delimiter (and quote character) count the fields
// of every sample line; the true delimiter splits most lines into the same number (two or
// more) of fields. The score is the share of lines with that count, squared, times the log
// of the count. Fails when no candidate reaches that count on at least half the lines.
std::optional<Dialect> sniff_dialect(std::string_view sample, bool sample_cut) {
  std::vector<std::string_view> lines;
  for_each_line(sample, [&](std::string_view l) {
    if (!is_blank(l)) lines.push_back(l);
    return true;
  });
  if (sample_cut && lines.size() > 1) lines.pop_back();  // the last line may be cut short
  if (lines.empty()) return std::nullopt;
  std::optional<Dialect> best;
  double best_score = 0;
  std::vector<std::string_view> fields;
  std::string scratch;
  for (char delim : {',', ';', '\t', '|'}) {
    for (char quote : {'"', '\''}) {
      if (quote == '\'' && sample.find('\'') == std::string_view::npos) continue;
      Dialect d{delim, quote, false};
      std::vector<size_t> counts;
      counts.reserve(lines.size());
      for (auto l : lines) {
        split_record(l, d, fields, scratch);
        counts.push_back(fields.size());
      }
      std::vector<size_t> sorted = counts;
      std::sort(sorted.begin(), sorted.end());
      size_t mode = 0, mode_n = 0;
      for (size_t a = 0; a < sorted.size();) {
        size_t b = a;
        while (b < sorted.size() && sorted[b] == sorted[a]) ++b;
        if (b - a >= mode_n) mode = sorted[a], mode_n = b - a;
        a = b;
      }
      double consistency = static_cast<double>(mode_n) / static_cast<double>(lines.size());
      if (mode < 2 || consistency < 0.5) continue;
      // steadiness counts before width: a delimiter that splits every line beats a wider split of most
      double score = consistency * consistency * std::log(static_cast<double>(mode));
      if (score > best_score + 1e-9) {
        best_score = score;
        best = d;
      }
    }
  }
  if (!best) return std::nullopt;
  // Blanks after the delimiter are skipped when every delimiter in the sample has one.
  size_t delims = 0, spaced = 0;
  for (auto l : lines) {
    bool in_quotes = false;
    for (size_t k = 0; k < l.size(); ++k) {
      if (l[k] == best->quote) in_quotes = !in_quotes;
      if (!in_quotes && l[k] == best->delimiter) {
        ++delims;
        if (k + 1 < l.size() && l[k + 1] == ' ') ++spaced;
      }
    }
  }
  best->skip_blanks = delims > 0 && spaced == delims;
  return best;
}

Dialect fallback_dialect(std::string_view sample) {
  Dialect d;
  size_t semis = static_cast<size_t>(std::count(sample.begin(), sample.end(), ';'));
  size_t commas = static_cast<size_t>(std::count(sample.begin(), sample.end(), ','));
  if (semis > 0 && semis >= commas)
    d.delimiter = ';';
  else if (sample.find('\t') != std::string_view::npos)
    d.delimiter = '\t';
  return d;
}

}  // namespace

void read_csv_or_txt(std::string_view content, const RowHandlers& h) {
  std::string storage;
  std::string_view text = decode_text(content, storage);
  std::string_view sample = text.substr(0, utf8_head(text, 4096).size());
  Dialect d = sniff_dialect(sample, sample.size() < text.size()).value_or(fallback_dialect(sample));

  std::vector<std::string> headers;
  std::vector<std::string_view> names;
  std::vector<size_t> source;  // for each name, the field position its value comes from
  std::vector<Cell> cells;
  std::vector<std::string_view> fields;
  std::string scratch;
  bool first = true;
  auto emit = [&]() {
    for (size_t k = 0; k < names.size(); ++k)
      cells[k] = text_cell(source[k] < fields.size() ? fields[source[k]] : std::string_view());
    h.row(RowView{names.data(), cells.data(), names.size(), true});
  };
  size_t lines = 0;
  for_each_line(text, [&](std::string_view line) {
    if ((++lines & 4095) == 0) check_stop(h);
    if (is_blank(line)) return true;
    if (!first) {
      split_record(line, d, fields, scratch, headers.size());  // cells past the last column are dropped
      emit();
      return true;
    }
    split_record(line, d, fields, scratch);
    if (fields.size() > kMaxColumns)
      throw ClientError(Fault::bad_input, "В первой строке файла больше " + std::to_string(kMaxColumns) + " колонок");
    first = false;
    bool has_header = std::any_of(fields.begin(), fields.end(),
                                  [](std::string_view f) { return alias_field(normalize_header(f)) >= 0; });
    if (has_header) {
      for (auto f : fields) headers.push_back(trim(f));
    } else {
      headers = {"datetime", "gender", "age"};
      for (size_t k = 3; k < fields.size(); ++k) headers.push_back("extra_" + std::to_string(k + 1));
    }
    unique_columns(headers, names, source);
    cells.resize(names.size());
    h.headers(headers);
    if (!has_header) emit();
    return true;
  });
  if (first) h.headers(headers);
}

// ---- JSON ----

// The JSON reader walks the text once with Boost.JSON's event parser and builds one row at a
// time, so that a file of a million rows never becomes a million values at once: the rows are
// the items of a top-level array, or of the top-level member "rows" (else "detections") when
// that is an array; any other object is one row. The first 200 rows are held until their
// column names are known.
namespace {

constexpr size_t kJsonHeaderRows = 200;
constexpr size_t kJsonChunk = size_t{4} << 20;  // text handed to the parser at once, between stop checks
constexpr std::string_view kValueColumn = "value";
constexpr size_t kLargeContainer = 4096;

// What the top-level object's members are, from a first pass that builds nothing.
struct JsonShape {
  bool object = false;
  long rows_member = -1;  // which member (in order) holds the rows; -1 when none does
};

// The events of the parser. In the shape pass only the top-level members are looked at; in the
// rows pass each row is built on a value stack and handed over as soon as it is complete.
class JsonRowEvents {
 public:
  // NOLINTBEGIN(readability-identifier-naming): named by the parser's handler requirements
  constexpr static std::size_t max_object_size = json::object::max_size();
  constexpr static std::size_t max_array_size = json::array::max_size();
  constexpr static std::size_t max_key_size = json::string::max_size();
  constexpr static std::size_t max_string_size = json::string::max_size();
  // NOLINTEND(readability-identifier-naming)

  // shape pass
  JsonRowEvents() : rows_(nullptr), shape_only_(true) {}
  // rows pass
  JsonRowEvents(const RowHandlers& h, const JsonShape& shape) : rows_(&h), shape_only_(false), shape_(shape) {}

  JsonShape shape() const {
    JsonShape out;
    out.object = top_object_;
    // a repeated name keeps its last value, as in a parsed object
    if (last_rows_ >= 0 && last_rows_array_)
      out.rows_member = last_rows_;
    else if (last_detections_ >= 0 && last_detections_array_)
      out.rows_member = last_detections_;
    return out;
  }

  // After the whole text: the rows still held, then nothing more.
  void finish() {
    if (!shape_only_ && !headers_sent_) send_headers();
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return begin(true); }
  bool on_object_end(std::size_t n, boost::system::error_code&) { return end(true, n); }
  bool on_array_begin(boost::system::error_code&) { return begin(false); }
  bool on_array_end(std::size_t n, boost::system::error_code&) { return end(false, n); }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (building_) stack_->push_chars(s);
    if (depth_ == 1 && shape_only_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    if (building_) stack_->push_key(s);
    if (depth_ == 1 && top_object_) {
      if (shape_only_) {
        key_.append(s.data(), s.size());
        member_is_rows_ = key_ == "rows";
        member_is_detections_ = key_ == "detections";
        key_.clear();
      }
      ++member_;
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (!building_ && row_position()) start_row();  // a row that is one string, cut by the chunk's end
    if (building_) stack_->push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    return scalar([&] { stack_->push_string(s); });
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, boost::system::error_code&) {
    return scalar([&] { stack_->push_int64(i); });
  }
  bool on_uint64(uint64_t u, json::string_view, boost::system::error_code&) {
    return scalar([&] { stack_->push_uint64(u); });
  }
  // A number beyond the range of a double (1e400) is read as infinity, which has no text or
  // JSON form: such a value is taken as empty, like any other number that cannot be read.
  bool on_double(double d, json::string_view, boost::system::error_code&) {
    return scalar([&] { std::isfinite(d) ? stack_->push_double(d) : stack_->push_null(); });
  }
  bool on_bool(bool b, boost::system::error_code&) {
    return scalar([&] { stack_->push_bool(b); });
  }
  bool on_null(boost::system::error_code&) {
    return scalar([&] { stack_->push_null(); });
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  // A member of the top-level object begins (shape pass): where "rows" and "detections" are.
  void note_member(bool array) {
    if (!shape_only_ || depth_ != 1 || !top_object_) return;
    if (member_is_rows_) last_rows_ = member_ - 1, last_rows_array_ = array;
    if (member_is_detections_) last_detections_ = member_ - 1, last_detections_array_ = array;
  }

  bool row_position() const {
    if (building_ || shape_only_) return false;
    if (!shape_.object) return depth_ == 1;
    if (shape_.rows_member < 0) return depth_ == 0;
    return depth_ == 2 && in_rows_member_;
  }

  void start_row() {
    building_ = true;
    row_depth_ = depth_;
    if (headers_sent_) {
      row_memory_.emplace(row_buffer_, sizeof row_buffer_);
      stack_->reset(json::storage_ptr(&*row_memory_));
    } else {
      stack_->reset();  // held until the names are known: a storage of its own
    }
  }

  template <class Push>
  bool scalar(Push push) {
    if (depth_ == 0) return true;  // a document that is one scalar holds no rows
    note_member(false);
    if (row_position()) start_row();
    if (!building_) return true;
    push();
    if (depth_ == row_depth_) finish_row();
    return true;
  }

  bool begin(bool object) {
    if (depth_ == 0) top_object_ = object;
    note_member(!object);
    if (depth_ == 1 && !shape_only_ && shape_.object) in_rows_member_ = !object && member_ - 1 == shape_.rows_member;
    if (row_position()) start_row();
    ++depth_;
    return true;
  }

  bool end(bool object, std::size_t n) {
    --depth_;
    if (depth_ == 1) in_rows_member_ = false;
    if (!building_) return true;
    object ? stack_->push_object(n) : stack_->push_array(n);
    large_row_ = large_row_ || n > kLargeContainer;
    if (depth_ == row_depth_) finish_row();
    return true;
  }

  void finish_row() {
    building_ = false;
    json::value row = stack_->release();
    if (large_row_) stack_.emplace();  // the stack keeps its largest size: a huge row's goes with it
    large_row_ = false;
    if (!headers_sent_) {
      if (row.is_object())
        for (const auto& kv : row.get_object()) add_header(kv.key());
      else
        add_header(kValueColumn);
      held_.push_back(std::move(row));
      if (held_.size() == kJsonHeaderRows) send_headers();
      return;
    }
    send_row(row);
    row = nullptr;
    row_memory_.reset();
    if ((++sent_ & 4095) == 0) check_stop(*rows_);
  }

  void add_header(std::string_view name) {
    if (seen_.insert(std::string(name)).second) headers_.emplace_back(name);
  }

  void send_headers() {
    headers_sent_ = true;
    seen_.clear();
    rows_->headers(headers_);
    for (const json::value& row : held_) send_row(row);
    held_.clear();
    held_.shrink_to_fit();
  }

  void send_row(const json::value& v) {
    names_.clear();
    cells_.clear();
    if (v.is_object()) {
      for (const auto& kv : v.get_object()) {
        names_.push_back(kv.key());
        cells_.push_back(json_cell(kv.value()));
      }
    } else {
      names_.push_back(kValueColumn);
      cells_.push_back(json_cell(v));
    }
    rows_->row(RowView{names_.data(), cells_.data(), names_.size(), false});
  }

  const RowHandlers* rows_;
  bool shape_only_;
  JsonShape shape_;
  size_t depth_ = 0;
  bool top_object_ = false;
  // shape pass: the top-level member being read, and where "rows" and "detections" last were
  long member_ = 0;
  std::string key_;
  bool member_is_rows_ = false, member_is_detections_ = false;
  long last_rows_ = -1, last_detections_ = -1;
  bool last_rows_array_ = false, last_detections_array_ = false;
  // rows pass
  bool in_rows_member_ = false;
  bool building_ = false;
  bool headers_sent_ = false;
  size_t row_depth_ = 0;
  std::optional<json::value_stack> stack_{std::in_place};
  bool large_row_ = false;  // a container of the row had thousands of items
  unsigned char row_buffer_[16384];
  std::optional<json::monotonic_resource> row_memory_;
  std::vector<json::value> held_;
  std::vector<std::string> headers_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string_view> names_;
  std::vector<Cell> cells_;
  uint64_t sent_ = 0;
};

// Feeds the whole text to the parser in chunks, asking the stop check between them.
void run_json_parser(json::basic_parser<JsonRowEvents>& p, std::string_view text, const RowHandlers& h) {
  boost::system::error_code ec;
  size_t at = 0;
  do {
    size_t n = std::min(kJsonChunk, text.size() - at);
    bool more = at + n < text.size();
    size_t used = p.write_some(more, text.data() + at, n, ec);
    if (!ec && !more && used < n) ec = json::error::extra_data;
    if (ec) throw ClientError(Fault::bad_input, "Некорректный JSON: " + ec.message());
    at += n;
    check_stop(h);
  } while (at < text.size());
}

}  // namespace

void read_json_file(std::string_view content, const RowHandlers& h) {
  std::string storage;
  std::string_view text = decode_text(content, storage);
  json::parse_options opts;
  opts.max_depth = 512;
  JsonShape shape;
  {
    // Only an object needs the first pass: which of its members holds the rows is known when
    // it has been read to its end (a repeated name keeps its last value).
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '{') {
      json::basic_parser<JsonRowEvents> scan(opts);
      run_json_parser(scan, text, h);
      shape = scan.handler().shape();
    }
  }
  json::basic_parser<JsonRowEvents> p(opts, h, shape);
  run_json_parser(p, text, h);
  p.handler().finish();
}

}  // namespace vantelor
