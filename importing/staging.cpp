// Preview and commit of an import. The preview parses the upload once, answers its first rows
// and stages the bytes under a random token; the commit claims the staged file, parses it again
// and writes every row in one transaction.
#include "importing/staging.h"

#include <sodium.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "common/errors.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "importing/progress.h"
#include "importing/warnings.h"
#include "store/db.h"
#include "store/event_writer.h"
#include "store/storage_errors.h"
#include "store/summary.h"

namespace vantelor {

namespace fs = std::filesystem;

const char* const kNoDatetimeError = "не определена дата/время";

namespace {

const char* const kLostToken = "Файл предварительной загрузки не найден";
const char* const kDefaultSite = "Демо объект";
constexpr size_t kPreviewRows = 20;
constexpr size_t kRawTextChars = 4000;
constexpr auto kStagedLifetime = std::chrono::hours(24);

const char* const kDiskFullPreview =
    "Недостаточно места на диске: загруженный файл не сохранён. Освободите место и повторите загрузку.";
const char* const kDiskFullCommit =
    "Недостаточно места на диске: импорт не выполнен, прежние данные сохранены. Освободите место и повторите импорт.";
const char* const kDatabaseFailed = "Ошибка базы данных: импорт не выполнен, прежние данные сохранены";
const char* const kStagingFailed = "Не удалось сохранить загруженный файл";

// What a committed row takes in the store besides its JSON text: its columns, the record and
// the entries of the five indexes, with the pages' free room (about 180 bytes measured on a
// file of four columns), and a margin.
constexpr uint64_t kStoredRowBytes = 256;

[[noreturn]] void refuse_disk_full(const std::string& message) { throw ClientError(Fault::no_room, message); }

std::mutex g_free_mutex;
std::optional<uint64_t> g_free_for_tests;

// A name (site, camera, zone, event type, visitor, group) longer than this refuses the import:
// no detection file has such names, and one of them would be copied into every answer that
// lists it.
constexpr size_t kNameFieldBytes = 4096;
// Raised by normalize_cells for such a name; the row's number is added by its caller.
struct OverlongName {
  Field field;
};

std::string overlong_message(Field f) {
  return "значение поля " + std::string(kCanonicalFields[f]) + " длиннее " + std::to_string(kNameFieldBytes) + " байт";
}

std::optional<std::string> text_value(const Cell* c) {
  if (!c) return std::nullopt;
  std::string t = trim(text_or_empty(*c));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string stored_dt(const LocalDateTime& t) {
  LocalDateTime whole = t;
  whole.microsecond = 0;  // a fraction of a second is dropped, not rounded
  return datetime_text(whole);
}

// Where each field's column stands in the rows of one file. Rows with fixed names share one
// lookup; JSON rows, whose members vary, are looked up one by one.
struct FieldLookup {
  const FieldColumns& columns;
  const std::string_view* cached_names = nullptr;
  size_t cached_size = 0;
  std::array<long, kFieldCount> pos{};

  explicit FieldLookup(const FieldColumns& c) : columns(c) {}

  std::array<const Cell*, kFieldCount> cells(const RowView& row) {
    if (!row.fixed_names || row.names != cached_names || row.size != cached_size) {
      for (size_t f = 0; f < kFieldCount; ++f) {
        pos[f] = -1;
        if (columns[f].empty()) continue;
        for (size_t k = 0; k < row.size; ++k)
          if (row.names[k] == columns[f]) {
            pos[f] = static_cast<long>(k);
            break;
          }
      }
      cached_names = row.fixed_names ? row.names : nullptr;
      cached_size = row.size;
    }
    std::array<const Cell*, kFieldCount> out{};
    for (size_t f = 0; f < kFieldCount; ++f) out[f] = pos[f] < 0 ? nullptr : &row.cells[pos[f]];
    return out;
  }
};

bool normalize_cells(const std::array<const Cell*, kFieldCount>& v, NormalizedRecord& rec) {
  static const Cell null_cell;
  auto cell = [&](Field f) -> const Cell& { return v[f] ? *v[f] : null_cell; };
  auto dt = parse_datetime(cell(kFieldDatetime));
  if (!dt) return false;
  rec.dt = stored_dt(*dt);
  rec.gender = normalize_gender(cell(kFieldGender));
  rec.age = parse_int(cell(kFieldAge));
  if (rec.age && (*rec.age < 0 || *rec.age > 120)) rec.age.reset();
  rec.duration_sec = parse_int(cell(kFieldDurationSec));
  if (rec.duration_sec && *rec.duration_sec < 0) rec.duration_sec.reset();
  rec.confidence = parse_float(cell(kFieldConfidence));
  if (rec.confidence) {
    double c = *rec.confidence;
    if (c > 1 && c <= 100) c /= 100;  // a percentage
    rec.confidence = std::min(1.0, std::max(0.0, c));
  }
  auto site = text_value(v[kFieldSite]);
  rec.site = site ? *site : kDefaultSite;
  rec.camera_id = text_value(v[kFieldCameraId]);
  rec.zone = text_value(v[kFieldZone]);
  rec.event_type = normalize_event_type(cell(kFieldEventType));
  rec.visitor_id = text_value(v[kFieldVisitorId]);
  rec.group_id = text_value(v[kFieldGroupId]);
  if (rec.site.size() > kNameFieldBytes) throw OverlongName{kFieldSite};
  const std::pair<Field, const std::optional<std::string>*> names[] = {{kFieldCameraId, &rec.camera_id},
                                                                       {kFieldZone, &rec.zone},
                                                                       {kFieldEventType, &rec.event_type},
                                                                       {kFieldVisitorId, &rec.visitor_id},
                                                                       {kFieldGroupId, &rec.group_id}};
  for (const auto& [f, value] : names)
    if (*value && (*value)->size() > kNameFieldBytes) throw OverlongName{f};
  return true;
}

// Writes the row JSON text; the quoted names with their ": " are made once per file when the
// rows share their names.
struct RowJsonWriter {
  const std::string_view* names = nullptr;
  size_t size = 0;
  std::vector<std::string> keys;

  void write(std::string& out, const RowView& row) {
    if (!row.fixed_names || row.names != names || row.size != size) {
      keys.clear();
      for (size_t k = 0; k < row.size; ++k) {
        std::string key = k ? ", " : "";
        json_append_string(key, row.names[k]);
        keys.push_back(key + ": ");
      }
      names = row.fixed_names ? row.names : nullptr;
      size = row.size;
    }
    out.push_back('{');
    bool whole = true;
    for (size_t k = 0; k < row.size && whole; ++k) {
      out += keys[k];
      append_cell_json(out, row.cells[k]);
      whole = out.size() <= kRawTextChars * 4;  // past that, 4000 code points are written: the rest is cut anyway
    }
    if (whole) out.push_back('}');
    if (out.size() > kRawTextChars) out = utf8_head(out, kRawTextChars);
  }
};

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// The stored row of a record, with the row's JSON text.
EventRow event_row(const NormalizedRecord& rec, std::string_view raw) {
  return EventRow{rec.dt,
                  rec.gender,
                  rec.age,
                  rec.site,
                  view(rec.camera_id),
                  view(rec.zone),
                  view(rec.event_type),
                  view(rec.visitor_id),
                  view(rec.group_id),
                  rec.duration_sec,
                  rec.confidence,
                  raw};
}

// One import's pass over a file: its headers open the write, each row becomes a detection or an
// error row, the end commits.
class RowImport {
 public:
  RowImport(const json::object& mapping, const std::optional<fs::path>& db_path, bool clear)
      : mapping_(mapping), db_path_(db_path), clear_(clear) {}

  // Settles the mapping, refusing a file without the required columns, and opens the batch.
  void start(const std::string& filename, const std::vector<std::string>& headers) {
    used_ = mapping_.empty() ? mapping_object(guess_mapping(headers)) : mapping_;
    columns_ = mapping_columns(used_);
    std::string missing;
    for (Field f : {kFieldDatetime, kFieldGender, kFieldAge})
      if (columns_[f].empty()) missing += (missing.empty() ? "" : ", ") + std::string(kCanonicalFields[f]);
    if (!missing.empty()) throw ClientError(Fault::bad_input, "Не найдены обязательные колонки: " + missing);
    lookup_.emplace(columns_);
    writer_.emplace(db_path_, EventWriteOptions{.clear = clear_, .rebuild_indexes = clear_});
    writer_->begin_batch(filename, "import");
  }

  void take(const RowView& row) {
    ++total_;
    const int64_t row_no = total_ + 1;  // data rows count from 2, as in a sheet under its header
    raw_.clear();
    raw_writer_.write(raw_, row);
    bool accepted;
    try {
      accepted = normalize_cells(lookup_->cells(row), rec_);
    } catch (const OverlongName& e) {  // the whole import is refused: the transaction is not committed
      throw ClientError(Fault::bad_input, "Строка " + std::to_string(row_no) + ": " + overlong_message(e.field));
    }
    if (accepted)
      writer_->add(event_row(rec_, raw_));
    else
      writer_->add_error(row_no, kNoDatetimeError, raw_);
  }

  json::object finish(const std::function<void(SQLite::Database&, int64_t batch_id)>& before_commit) {
    if (!writer_) throw std::logic_error("import: the file gave no headers");
    writer_->finish(before_commit);
    return json::object{{"ok", true},
                        {"batch_id", writer_->batch_id()},
                        {"rows_total", writer_->rows_ok() + writer_->rows_error()},
                        {"rows_ok", writer_->rows_ok()},
                        {"rows_error", writer_->rows_error()},
                        {"mapping", used_}};
  }

 private:
  const json::object& mapping_;
  const std::optional<fs::path>& db_path_;
  const bool clear_;
  json::object used_;
  FieldColumns columns_;
  std::optional<FieldLookup> lookup_;
  std::optional<EventWriter> writer_;
  int64_t total_ = 0;
  NormalizedRecord rec_;
  std::string raw_;
  RowJsonWriter raw_writer_;
};

}  // namespace

FieldColumns mapping_columns(const json::object& mapping) {
  FieldColumns out;
  for (size_t f = 0; f < kFieldCount; ++f) out[f] = json_member_text(mapping, kCanonicalFields[f]);
  return out;
}

std::string row_json_text(const RowView& row) {
  std::string out;
  RowJsonWriter().write(out, row);
  return out;
}

std::optional<NormalizedRecord> normalize_row(const RowView& row, const FieldColumns& columns) {
  FieldLookup lookup(columns);
  NormalizedRecord rec;
  try {
    if (!normalize_cells(lookup.cells(row), rec)) return std::nullopt;
  } catch (const OverlongName& e) {
    throw ClientError(Fault::bad_input, "Строка не принята: " + overlong_message(e.field));
  }
  rec.raw_json = row_json_text(row);
  return rec;
}

bool normalize_fields(const std::array<const Cell*, kFieldCount>& cells, NormalizedRecord& rec) {
  try {
    return normalize_cells(cells, rec);
  } catch (const OverlongName& e) {
    throw ClientError(Fault::bad_input, "Строка не принята: " + overlong_message(e.field));
  }
}

json::object import_rows(const std::string& filename, const std::function<void(const RowHandlers&)>& feed,
                         const json::object& mapping, const std::optional<fs::path>& db_path, bool clear,
                         const std::function<void(SQLite::Database&, int64_t batch_id)>& before_commit) {
  RowImport import(mapping, db_path, clear);
  RowHandlers h;
  h.headers = [&](const std::vector<std::string>& headers) { import.start(filename, headers); };
  h.row = [&](const RowView& row) { import.take(row); };
  feed(h);
  return import.finish(before_commit);
}

json::object import_parsed_file(const ParsedFile& parsed, const json::object& mapping,
                                const std::optional<fs::path>& db, bool clear) {
  return import_rows(
      parsed.filename, [&](const RowHandlers& h) { replay_rows(parsed, h); }, mapping, db, clear);
}

// ---- staging ----

fs::path staging_dir() { return data_dir() / "tmp"; }

uint64_t free_disk_bytes(const fs::path& dir) {
  {
    std::lock_guard<std::mutex> lock(g_free_mutex);
    if (g_free_for_tests) return *g_free_for_tests;
  }
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return UINT64_MAX;  // unknown: the write itself will tell
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

void set_free_disk_bytes_for_tests(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(g_free_mutex);
  g_free_for_tests = bytes;
}

uint64_t estimated_import_bytes(uint64_t rows, uint64_t text_bytes_per_row) {
  return rows * (text_bytes_per_row + kStoredRowBytes);
}

namespace {

bool is_token(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Names the staging writes: a token, then ".bin" or ".json", possibly with ".part" or
// ".claimed" behind.
bool is_staged_name(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos || !is_token(std::string_view(name).substr(0, dot))) return false;
  std::string_view rest = std::string_view(name).substr(dot);
  for (std::string_view s : {".bin", ".json", ".bin.part", ".json.part", ".bin.claimed"})
    if (rest == s) return true;
  return false;
}

// Uploads previewed and never committed would pile up: those older than a day go.
void remove_stale_uploads(const fs::path& dir) {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || !is_staged_name(it->path().filename().string())) continue;
    auto t = it->last_write_time(e2);
    if (!e2 && now - t > kStagedLifetime) fs::remove(it->path(), e2);
  }
}

// Written whole under a temporary name, then renamed into place.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      int err = errno;
      std::error_code ec;
      fs::remove(part, ec);
      throw std::system_error(err, std::generic_category(), "write of a staged upload");
    }
  }
  fs::rename(part, path);
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Не удалось прочитать загруженный файл");
  in.seekg(0, std::ios::end);
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (!in) throw std::runtime_error("Не удалось прочитать загруженный файл");
  return out;
}

// Decoded upload bytes; left uninitialised until the decoder writes them (no pass over
// a hundred megabytes of zeros first).
struct Bytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Standard Base64; every character outside its alphabet (line breaks, blanks, ...) is skipped.
Bytes decode_base64(std::string_view b64) {
  static const std::string ignore = [] {
    std::string s;
    for (int c = 1; c < 256; ++c) {
      bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '/' || c == '=';
      if (!alphabet) s.push_back(static_cast<char>(c));
    }
    return s;
  }();
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  size_t cap = b64.size() / 4 * 3 + 3;
  Bytes out{std::unique_ptr<char[]>(new char[cap]), 0};
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data.get()), cap, b64.data(), b64.size(), ignore.c_str(),
                        &out.size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    throw ClientError(Fault::bad_input, "Некорректные данные Base64 в поле content_b64");
  return out;
}

[[noreturn]] void lost_token() { throw ClientError(Fault::not_found, kLostToken); }

// Uploads staged in this run: token to owner, size and order. A token staged before a restart,
// when every session ended, is not listed: nobody can commit it, and it is the first to go
// when room is needed.
struct StagedUpload {
  std::string owner;
  uint64_t bytes = 0;
  uint64_t order = 0;
  bool written = false;  // both files in place (until then the folder does not show them whole)
  // A commit that failed on the file itself, and the mapping it was given: the same commit
  // again fails the same way, so it is answered without reading the file again.
  std::optional<ClientError> failure;
  std::string failed_mapping;
  // what the preview counted: rows, and the mean length of a row's JSON text in its first rows
  uint64_t rows = 0, text_bytes_per_row = 0;
};
std::mutex g_staged_mutex;
std::unordered_map<std::string, StagedUpload> g_staged;
uint64_t g_staged_order = 0;

// Bytes of the staged files in the folder, by token.
std::map<std::string, uint64_t> staged_bytes_on_disk(const fs::path& dir) {
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code e2;
    if (!it->is_regular_file(e2) || !is_staged_name(name)) continue;
    uint64_t size = it->file_size(e2);
    out[name.substr(0, name.find('.'))] += e2 ? 0 : size;
  }
  return out;
}

void remove_staged(const fs::path& dir, const std::string& token) {
  std::error_code ec;
  for (const char* suffix : {".bin", ".json", ".bin.part", ".json.part"}) fs::remove(dir / (token + suffix), ec);
}

// Registers a new upload of `bytes` for owner when the folder has room for it under the quota,
// making room first: uploads nobody can commit go, then the owner's own, oldest first. Uploads
// of other sessions, and any upload being committed, stay. False when there is no room.
bool reserve_staging(const fs::path& dir, const std::string& token, const std::string& owner, uint64_t bytes,
                     uint64_t quota) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  std::map<std::string, uint64_t> disk = staged_bytes_on_disk(dir);
  // written and no longer there: committed, or removed as stale
  std::erase_if(g_staged, [&](const auto& s) { return s.second.written && !disk.count(s.first); });
  auto size_of = [&](const std::string& t) {
    auto d = disk.find(t);
    auto r = g_staged.find(t);
    return std::max(d == disk.end() ? 0 : d->second, r == g_staged.end() ? 0 : r->second.bytes);
  };
  uint64_t used = 0;
  std::vector<std::string> orphans;
  for (const auto& [t, size] : disk)
    if (!g_staged.count(t)) used += size, orphans.push_back(t);
  std::vector<std::pair<uint64_t, std::string>> own;
  for (const auto& [t, s] : g_staged) {
    used += size_of(t);
    std::error_code ec;
    if (s.owner == owner && s.written && !fs::exists(dir / (t + ".bin.claimed"), ec)) own.emplace_back(s.order, t);
  }
  std::sort(own.begin(), own.end());
  auto drop = [&](const std::string& t) {
    used -= std::min(used, size_of(t));
    remove_staged(dir, t);
    g_staged.erase(t);
  };
  std::vector<std::string> candidates = orphans;
  for (const auto& o : own) candidates.push_back(o.second);
  uint64_t freeable = 0;
  for (const auto& t : candidates) freeable += size_of(t);
  if (used - std::min(used, freeable) + bytes > quota) return false;  // dropping all would not do: drop none
  for (size_t k = 0; k < candidates.size() && used + bytes > quota; ++k) drop(candidates[k]);
  StagedUpload upload;
  upload.owner = owner;
  upload.bytes = bytes;
  upload.order = g_staged_order++;
  g_staged[token] = std::move(upload);
  return true;
}

void mark_written(const std::string& token, uint64_t rows, uint64_t text_bytes_per_row) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  if (auto it = g_staged.find(token); it != g_staged.end()) {
    it->second.written = true;
    it->second.rows = rows;
    it->second.text_bytes_per_row = text_bytes_per_row;
  }
}

// The store's growth that a commit of the token is expected to cause.
uint64_t expected_growth(const std::string& token) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  auto it = g_staged.find(token);
  return it == g_staged.end() ? 0 : estimated_import_bytes(it->second.rows, it->second.text_bytes_per_row);
}

bool owned_by(const std::string& token, const std::string& owner) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  auto it = g_staged.find(token);
  return it != g_staged.end() && it->second.owner == owner;
}

void remember_failure(const std::string& token, const std::string& mapping, const ClientError& error) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  if (auto it = g_staged.find(token); it != g_staged.end()) {
    it->second.failure = error;
    it->second.failed_mapping = mapping;
  }
}

std::optional<ClientError> remembered_failure(const std::string& token, const std::string& mapping) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  auto it = g_staged.find(token);
  if (it == g_staged.end() || !it->second.failure || it->second.failed_mapping != mapping) return std::nullopt;
  return it->second.failure;
}

void forget_staged(const std::string& token) {
  std::lock_guard<std::mutex> lock(g_staged_mutex);
  g_staged.erase(token);
}

}  // namespace

JsonReply import_preview(const json::object& body, const std::string& owner, uint64_t quota, const StopCheck& stop) {
  std::string filename = json_member_text(body, "filename");
  if (filename.empty()) filename = "upload.dat";
  Bytes decoded;
  if (auto it = body.find("content_b64"); it != body.end() && json_truthy(it->value())) {
    // the upload's Base64 is read in place: it may be hundreds of megabytes
    if (it->value().is_string())
      decoded = decode_base64(std::string_view(it->value().get_string()));
    else
      decoded = decode_base64(json_text(it->value()));
  }
  std::string_view bytes = decoded.view();

  std::vector<std::string> headers;
  json::array preview;
  int64_t total = 0;
  RowHandlers h;
  h.headers = [&](const std::vector<std::string>& hs) { headers = hs; };
  uint64_t sampled_text = 0;
  std::string text;
  RowJsonWriter text_writer;
  h.row = [&](const RowView& row) {
    if (preview.size() < kPreviewRows) {
      text.clear();
      text_writer.write(text, row);
      sampled_text += text.size();
      json::object o;
      for (size_t k = 0; k < row.size; ++k) o[row.names[k]] = cell_json(row.cells[k]);
      preview.emplace_back(std::move(o));
    }
    ++total;
  };
  h.stop = stop;
  ImportWarnings warnings({});  // what the commit will change, with the guessed mapping
  read_file(bytes, filename, counting_into(warnings, h));

  fs::path dir = staging_dir();
  std::string token = random_token(16);
  std::string meta = json_bytes(json::object{{"filename", filename}});
  try {
    fs::create_directories(dir);
    remove_stale_uploads(dir);
    if (!reserve_staging(dir, token, owner, bytes.size() + meta.size(), quota))
      throw ClientError(Fault::no_room,
                        "Недостаточно места для загрузки: папка загрузок заполнена файлами, ожидающими импорта. "
                        "Повторите позже.");
    try {
      write_file(dir / (token + ".bin"), bytes);
      write_file(dir / (token + ".json"), meta);
      remember_preview_warnings(token, owner, headers, warnings.to_json());
      mark_written(token, static_cast<uint64_t>(total), preview.empty() ? 0 : sampled_text / preview.size());
    } catch (...) {
      remove_staged(dir, token);
      forget_staged(token);
      throw;
    }
  } catch (const std::system_error& e) {  // the file system's errors name paths of this machine
    log_storage_error("Import: staging an upload", e);
    if (is_disk_full(e)) refuse_disk_full(kDiskFullPreview);
    throw std::runtime_error(kStagingFailed);
  }

  json::array header_list;
  for (const auto& name : headers) header_list.emplace_back(name);
  return JsonReply{200, json::object{{"ok", true},
                                     {"token", token},
                                     {"filename", filename},
                                     {"headers", std::move(header_list)},
                                     {"mapping", mapping_object(guess_mapping(headers))},
                                     {"rows_total", total},
                                     {"preview", std::move(preview)}}};
}

JsonReply import_commit(const json::object& body, const std::string& owner, const StopCheck& stop) {
  std::string token = json_member_text(body, "token");
  auto clear_it = body.find("clear");
  bool clear = clear_it == body.end() || json_truthy(clear_it->value());

  if (!is_token(token) || !owned_by(token, owner)) lost_token();
  fs::path dir = staging_dir();
  fs::path bin = dir / (token + ".bin"), meta = dir / (token + ".json"), claimed = dir / (token + ".bin.claimed");
  std::error_code ec;
  if (!fs::is_regular_file(bin, ec) || !fs::is_regular_file(meta, ec)) lost_token();

  json::object mapping;
  if (auto it = body.find("mapping"); it != body.end() && json_truthy(it->value())) {
    if (!it->value().is_object()) throw ClientError(Fault::bad_input, "Поле mapping должно быть JSON-объектом");
    mapping = it->value().get_object();
  }

  const std::string mapping_text = json_bytes(mapping);
  if (auto failure = remembered_failure(token, mapping_text)) throw std::move(*failure);

  // Refused before it starts when the store would outgrow the free space; a store that is
  // emptied first keeps its old pages in the journal until the end.
  {
    fs::path store = db_path();
    std::error_code size_ec;
    uint64_t now = clear ? fs::file_size(store, size_ec) : 0;
    uint64_t need = std::max(expected_growth(token), size_ec ? 0 : now);
    uint64_t free = free_disk_bytes(store.parent_path());
    if (need > free) {
      auto mib = [](uint64_t b) {  // "0,3", "12,0"
        uint64_t tenths = (b * 10 + (1 << 20) - 1) >> 20;
        return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
      };
      refuse_disk_full("Недостаточно места на диске: для импорта нужно около " + mib(need) + " МиБ, свободно " +
                       mib(free) + " МиБ. Освободите место и повторите импорт.");
    }
  }

  // Claimed by a rename, which only one of two simultaneous commits can win.
  fs::rename(bin, claimed, ec);
  if (ec) lost_token();
  json::object result;
  try {
    boost::system::error_code jec;
    json::value m = json::parse(read_file_bytes(meta), jec);
    std::string filename;
    if (!jec && m.is_object()) filename = json_member_text(m.get_object(), "filename");
    if (filename.empty()) filename = "upload.dat";
    std::string bytes = read_file_bytes(claimed);
    ImportWarnings warnings(mapping);
    CommitWatch watch(token, owner, preview_rows_total(token, owner));
    try {
      result = import_rows(
          filename,
          [&](const RowHandlers& h) {
            RowHandlers stoppable = watch.wrap(counting_into(warnings, h));
            stoppable.stop = stop;
            read_file(bytes, filename, stoppable);
          },
          mapping, std::nullopt, clear,
          [&](SQLite::Database& db, int64_t batch_id) { keep_import_warnings(db, batch_id, warnings); });
    } catch (const ClientError& e) {  // the file's own fault (damaged, no required columns, a value too long)
      remember_failure(token, mapping_text, e);
      throw;
    }
  } catch (const std::exception& e) {
    fs::rename(claimed, bin, ec);  // put back: the client may commit again, e.g. with a better mapping
    // the texts of SQLite and of the file system name files of this machine: standard error only
    if (!dynamic_cast<const SQLite::Exception*>(&e) && !dynamic_cast<const std::system_error*>(&e)) throw;
    log_storage_error("Import: commit", e);
    if (is_disk_full(e)) refuse_disk_full(kDiskFullCommit);
    throw std::runtime_error(kDatabaseFailed);
  } catch (...) {
    fs::rename(claimed, bin, ec);
    throw;
  }
  fs::remove(claimed, ec);
  fs::remove(meta, ec);
  forget_staged(token);
  // Read with SQL when the copy in memory is stale: building it here would hold the answer for a
  // whole build that the state does not need (the server builds it after answering).
  result["state"] = demo_state(CopyUse::current_only);
  return JsonReply{200, std::move(result)};
}

}  // namespace vantelor
