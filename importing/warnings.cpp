// Counting what an import changes. The stored value of each field comes from the import's own
// normalisation (normalize_fields), so that the counts can never drift from what the commit stores;
// only the kind of change is worked out here, from the cell and the stored value.
#include "importing/warnings.h"

#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "common/errors.h"
#include "common/text.h"
#include "store/db.h"

namespace vantelor {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of ValueChange, so the order must match the enum. to_json also runs
// its inner loop to this array's size over the five tallies of a field, so a new kind needs the
// enum, this list and the size of changes_ changed together.
constexpr const char* kKindNames[] = {"not_a_number", "scaled", "out_of_range", "default_site", "unknown_event_type"};
constexpr size_t kTextChars = 200;  // an example's file text is cut to this many code points

const char* field_title(Field f) {
  switch (f) {
    case kFieldAge: return "Возраст";
    case kFieldDurationSec: return "Длительность";
    case kFieldConfidence: return "Качество данных";
    case kFieldSite: return "Объект";
    case kFieldEventType: return "Тип события";
    default: return kCanonicalFields[f];
  }
}

// The out_of_range wording depends on the field, because each has its own limits and outcome:
// confidence is moved to the nearest bound, age and duration become empty. The last return of that
// case serves duration, so another field noted as out_of_range needs its own line before it.
std::string change_title(Field f, ValueChange kind) {
  std::string field = field_title(f);
  switch (kind) {
    case ValueChange::not_a_number: return field + ": не число, сохранено пустое значение";
    case ValueChange::scaled: return field + ": значение больше 1 принято за проценты и поделено на 100";
    case ValueChange::out_of_range:
      if (f == kFieldConfidence) return field + ": значение вне диапазона 0–1, сохранена ближайшая граница";
      if (f == kFieldAge) return field + ": значение вне диапазона 0–120, сохранено пустое значение";
      return field + ": отрицательное значение, сохранено пустое значение";
    case ValueChange::default_site: return field + ": не указан, сохранено «Демо объект»";
    case ValueChange::unknown_event_type: return field + ": неизвестный тип события сохранён как есть";
  }
  return field;
}

json::value optional_json(const std::optional<int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value optional_json(const std::optional<double>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value optional_json(const std::optional<std::string>& v) {
  return v ? json::value(json::string(*v)) : json::value(nullptr);
}

// Compares exactly, case included, because it is given the event type already normalised for
// storage and not the user's cell.
bool known_event_type(const std::string& t) { return t == "entry" || t == "exit" || t == "zone"; }

}  // namespace

// Position -1 means that no column supplies the field. The zeros from the member initialiser would
// instead point at the first column.
ImportWarnings::ImportWarnings(const json::object& mapping) : given_(mapping) { pos_.fill(-1); }

// Has to run before the first row: until then columns_ holds no names, so row() would find no cell
// for any field.
void ImportWarnings::headers(const std::vector<std::string>& headers) {
  columns_ = mapping_columns(given_.empty() ? mapping_object(guess_mapping(headers)) : given_);
}

// Reads the stored value from record_, so it must be called after normalize_fields has filled that
// for the same row. The count rises on each call, while examples stop at kExamples: 500 changed
// ages give a count of 500 and three examples. A null cell means the file has no column for the
// field, and its example text is then empty.
void ImportWarnings::note(Field f, ValueChange kind, int64_t row_no, const Cell* cell) {
  Tally& t = changes_[f][static_cast<size_t>(kind)];
  ++t.count;
  if (t.examples.size() >= kExamples) return;
  json::value stored = nullptr;  // what the row's record holds for the field
  switch (f) {
    case kFieldAge: stored = optional_json(record_.age); break;
    case kFieldDurationSec: stored = optional_json(record_.duration_sec); break;
    case kFieldConfidence: stored = optional_json(record_.confidence); break;
    case kFieldSite: stored = json::string(record_.site); break;
    case kFieldEventType: stored = optional_json(record_.event_type); break;
    default: break;
  }
  t.examples.push_back({row_no, cell ? utf8_head(text_form(*cell), kTextChars) : std::string(), std::move(stored)});
}

// Sorts one row into refused or taken, then compares the cells of a taken row with what
// normalize_fields stored. A row on which normalize_fields throws is in total_ but in neither ok_
// nor refused_.
void ImportWarnings::row(const RowView& row, int64_t row_no) {
  ++total_;
  // Columns are looked up by name once and reused while the reader passes the same names array.
  // The array is compared by address and size, not by content, so this holds only under
  // fixed_names; other rows are searched afresh each time.
  if (!row.fixed_names || row.names != cached_names_ || row.size != cached_size_) {
    for (size_t f = 0; f < kFieldCount; ++f) {
      pos_[f] = -1;
      // An unmapped field has an empty column name and skips the search, so a file column with an
      // empty header cannot match it. With equal names the first column wins.
      for (size_t k = 0; k < row.size && !columns_[f].empty(); ++k)
        if (row.names[k] == columns_[f]) {
          pos_[f] = static_cast<long>(k);
          break;
        }
    }
    // Null for rows without fixed names, so their address is not remembered for a later row.
    cached_names_ = row.fixed_names ? row.names : nullptr;
    cached_size_ = row.size;
  }
  // The pointers lead into the row's own cells and hold only during this call; examples therefore
  // keep copied text.
  auto cell = [&](Field f) -> const Cell* { return pos_[f] < 0 ? nullptr : &row.cells[pos_[f]]; };
  std::array<const Cell*, kFieldCount> cells;
  for (size_t f = 0; f < kFieldCount; ++f) cells[f] = cell(static_cast<Field>(f));
  // The member is filled, not a local record, because note() takes the stored values from it.
  NormalizedRecord& rec = record_;
  bool taken;
  try {
    taken = normalize_fields(cells, rec);
  } catch (const std::exception&) {
    return;  // an overlong name refuses the whole import, which says so itself
  }
  if (!taken) {
    ++refused_;
    if (no_datetime_.examples.size() < kExamples) {
      const Cell* c = cell(kFieldDatetime);
      // Nothing is stored for a refused row, so the third member is null and to_json leaves it
      // out.
      no_datetime_.examples.push_back({row_no, c ? utf8_head(text_form(*c), kTextChars) : std::string(), nullptr});
    }
    ++no_datetime_.count;
    return;
  }
  ++ok_;
  // A number that is there but not stored: unreadable, or out of its range.
  for (auto [f, stored] : {std::pair{kFieldAge, &rec.age}, std::pair{kFieldDurationSec, &rec.duration_sec}}) {
    const Cell* c = cell(f);
    // Empty cells are no change, and is_empty includes a numeric 0, so an age of 0 is passed over
    // whatever is stored. A stored value needs no note either.
    if (!c || is_empty(*c) || *stored) continue;
    // Reached when the cell has content but the record has no value. For age, "abc" gives no
    // integer and counts as not_a_number; "150" reads as 150, so its absence from the record means
    // out_of_range.
    note(f, parse_int(*c) ? ValueChange::out_of_range : ValueChange::not_a_number, row_no, c);
  }
  // The scaled test comes before the comparison because a scaled value differs from the stored one
  // too. A cell of 85 is scaled, exactly 1 is not, and 250 or -0.2 goes on to the comparison and
  // counts as out_of_range if the record holds another number. That comparison needs
  // rec.confidence to be set whenever parse_float reads a number.
  if (const Cell* c = cell(kFieldConfidence); c && !is_empty(*c)) {
    const std::optional<double> read = parse_float(*c);
    if (!read)
      note(kFieldConfidence, ValueChange::not_a_number, row_no, c);
    else if (*read > 1 && *read <= 100)
      note(kFieldConfidence, ValueChange::scaled, row_no, c);
    else if (*read != *rec.confidence)
      note(kFieldConfidence, ValueChange::out_of_range, row_no, c);
  }
  const Cell* site = cell(kFieldSite);
  // A missing column, an empty cell and a cell of blanks all count as no site. So does a numeric 0
  // or false, since text_or_empty turns empty values into "".
  if (!site || trim(text_or_empty(*site)).empty()) note(kFieldSite, ValueChange::default_site, row_no, site);
  if (rec.event_type && !known_event_type(*rec.event_type))
    note(kFieldEventType, ValueChange::unknown_event_type, row_no, cell(kFieldEventType));
}

// Changes nothing, so it can be called at any point of the count. Tallies of zero are left out,
// and changes come in field order, then in kind order.
json::object ImportWarnings::to_json() const {
  const auto examples = [](const Tally& t, bool with_stored) {
    json::array out;
    for (const Example& e : t.examples) {
      json::object o{{"row_no", e.row_no}, {"text", e.text}};
      if (with_stored) o["stored"] = e.stored;
      out.push_back(std::move(o));
    }
    return out;
  };
  json::array refused;
  if (no_datetime_.count)
    refused.push_back(json::object{
        {"reason", kNoDatetimeError}, {"count", no_datetime_.count}, {"examples", examples(no_datetime_, false)}});
  json::array changes;
  for (size_t f = 0; f < kFieldCount; ++f)
    for (size_t k = 0; k < std::size(kKindNames); ++k) {
      const Tally& t = changes_[f][k];
      if (!t.count) continue;
      changes.push_back(json::object{{"field", kCanonicalFields[f]},
                                     {"kind", kKindNames[k]},
                                     {"title", change_title(static_cast<Field>(f), static_cast<ValueChange>(k))},
                                     {"count", t.count},
                                     {"examples", examples(t, true)}});
    }
  return json::object{{"rows_total", total_},
                      {"rows_ok", ok_},
                      {"rows_error", refused_},
                      {"refused", std::move(refused)},
                      {"changes", std::move(changes)}};
}

// The result holds w by reference and h by copy, so w must outlive the returned handlers. h goes
// first: if it throws on a row, that row is neither counted nor numbered.
RowHandlers counting_into(ImportWarnings& w, const RowHandlers& h) {
  // Shared, so that copies of the row handler go on with one numbering. The first row raises it to
  // 1 and is reported as row 2, below the header.
  auto n = std::make_shared<int64_t>(0);
  return RowHandlers{[&w, h](const std::vector<std::string>& hs) {
                       h.headers(hs);
                       w.headers(hs);
                     },
                     [&w, h, n](const RowView& row) {
                       h.row(row);
                       w.row(row, ++*n + 1);
                     },
                     h.stop};
}

// ---- the preview's counts, by token ----

namespace {

struct PreviewWarnings {
  std::string token, owner;
  std::vector<std::string> headers;
  json::object warnings;
};
// Guards g_previews; the functions below hold it just for the list and not while reading files.
std::mutex g_preview_mutex;
std::deque<PreviewWarnings> g_previews;  // the latest last
// The limit is for the whole process, across owners: the 17th preview pushes out the oldest,
// whoever it belongs to.
constexpr size_t kPreviewsKept = 16;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ClientError(Fault::not_found, "Файл предварительной загрузки не найден");  // committed meanwhile
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void remember_preview_warnings(const std::string& token, const std::string& owner, std::vector<std::string> headers,
                               json::object warnings) {
  std::lock_guard lock(g_preview_mutex);
  g_previews.push_back({token, owner, std::move(headers), std::move(warnings)});
  while (g_previews.size() > kPreviewsKept) g_previews.pop_front();
}

// Owner and token must both match, so another owner's token gives the same empty answer as an
// unknown one.
std::optional<int64_t> preview_rows_total(const std::string& token, const std::string& owner) {
  std::lock_guard lock(g_preview_mutex);
  for (const auto& p : g_previews)
    if (p.token == token && p.owner == owner) return p.warnings.at("rows_total").as_int64();
  return std::nullopt;
}

// Answers from the remembered preview where it can, because a recount reads the whole staged file
// again. The recount is needed only when the given mapping leads to other columns than the guessed
// one.
std::optional<json::object> staged_import_warnings(const std::string& token, const std::string& owner,
                                                   const json::object& mapping) {
  // A copy, so the lock can be released before the file work and a later eviction does not matter.
  std::optional<PreviewWarnings> preview;
  {
    std::lock_guard lock(g_preview_mutex);
    for (const auto& p : g_previews)
      if (p.token == token && p.owner == owner) preview = p;
  }
  std::error_code ec;
  // An entry stays in g_previews after its upload is gone, so the staged file has to be looked for
  // as well. The token becomes part of a path only after it has matched a remembered one. The
  // error_code form makes a failed lookup count as no file instead of throwing.
  if (!preview || !fs::is_regular_file(staging_dir() / (token + ".bin"), ec)) return std::nullopt;  // committed
  // the preview counted with the mapping guessed from the headers
  if (mapping.empty() || mapping_columns(mapping) == mapping_columns(mapping_object(guess_mapping(preview->headers))))
    return preview->warnings;
  const fs::path dir = staging_dir();
  // The file can disappear between the check above and this read; the caller then gets not_found
  // from read_bytes instead of an empty result.
  const std::string bytes = read_bytes(dir / (token + ".bin"));
  boost::system::error_code jec;
  json::value meta = json::parse(read_bytes(dir / (token + ".json")), jec);
  // Unreadable metadata or a missing name falls back to a fixed file name, so the recount still
  // goes ahead.
  std::string filename = !jec && meta.is_object() ? json_member_text(meta.get_object(), "filename") : "";
  if (filename.empty()) filename = "upload.dat";
  ImportWarnings w(mapping);
  // Numbers rows as counting_into does, from 2, so examples from a recount and from a commit point
  // to the same sheet rows.
  int64_t n = 0;
  RowHandlers h;
  h.headers = [&](const std::vector<std::string>& hs) { w.headers(hs); };
  h.row = [&](const RowView& row) { w.row(row, ++n + 1); };
  read_file(bytes, filename, h);
  return w.to_json();
}

// ---- kept beside the batch ----

void store_import_warnings(SQLite::Database& db, int64_t batch_id, const json::object& warnings) {
  db.exec("CREATE TABLE IF NOT EXISTS import_warnings (batch_id INTEGER PRIMARY KEY, warnings TEXT NOT NULL)");
  // batch_id is the primary key, so storing again for a batch replaces its earlier warnings.
  SQLite::Statement ins(db, "INSERT OR REPLACE INTO import_warnings(batch_id, warnings) VALUES (?, ?)");
  ins.bind(1, batch_id);
  ins.bind(2, json_bytes(warnings));
  ins.exec();
}

void keep_import_warnings(SQLite::Database& db, int64_t batch_id, const ImportWarnings& w) {
  // The import is committed whatever happens here: a failure must not make it look undone.
  try {
    // The savepoint confines a failure to the warnings: rolling back to it undoes the insert and a
    // table created here, but not the batch's rows written earlier in the transaction. It stands
    // outside the inner try, so if it cannot be opened no rollback to it is attempted.
    db.exec("SAVEPOINT warnings");
    try {
      store_import_warnings(db, batch_id, w.to_json());
      db.exec("RELEASE warnings");
    } catch (const std::exception&) {
      db.exec("ROLLBACK TO warnings");
      // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE takes it off the
      // stack.
      db.exec("RELEASE warnings");
    }
  } catch (const std::exception&) {
  }
}

json::object stored_import_warnings(SQLite::Database& db, int64_t batch_id) {
  const auto none = [] {
    return ClientError(Fault::not_found, "Сведения об изменённых значениях этой загрузки не найдены");
  };
  // The table first appears when warnings are stored, and preparing the SELECT without it would
  // raise a database error instead of not_found.
  if (!db.tableExists("import_warnings")) throw none();
  SQLite::Statement q(db, "SELECT warnings FROM import_warnings WHERE batch_id = ?");
  q.bind(1, batch_id);
  if (!q.executeStep()) throw none();
  boost::system::error_code ec;
  json::value v = json::parse(q.getColumn(0).getString(), ec);
  // Text that does not parse to an object is answered like a batch without warnings.
  if (ec || !v.is_object()) throw none();
  return json::object{{"ok", true}, {"batch_id", batch_id}, {"warnings", std::move(v.get_object())}};
}

}  // namespace vantelor
