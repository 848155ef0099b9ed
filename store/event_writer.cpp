// Every row of detections, import_errors and import_batches is written here.
#include "store/event_writer.h"

#include <sqlite3.h>

#include <array>
#include <bit>

#include "common/timeutil.h"

namespace vantelor {

namespace {

const char* const kInsertRow =
    "INSERT INTO detections(source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, "
    "group_id, duration_sec, confidence, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kInsertError =
    "INSERT INTO import_errors(batch_id, row_no, error_text, raw_text) VALUES (?, ?, ?, ?)";

}  // namespace

// A statement run once per row. Written on SQLite's own interface: SQLiteCpp binds no views.
// A parameter is bound again only when its value changes: SQLite reads a text bound as static
// when the statement runs, so new content at the same address is what gets stored, and the
// generator's rows share most of their values with the row before.
class EventWriter::Prepared {
 public:
  Prepared(SQLite::Database& db, const char* sql) : db_(db.getHandle()) {
    check(sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr));
  }
  ~Prepared() { sqlite3_finalize(st_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  void text(int k, std::string_view v) {
    // a view with no data pointer is still a text: SQLite would store NULL for it
    const char* p = v.data() ? v.data() : "";
    bind(k, {Kind::text, reinterpret_cast<intptr_t>(p), static_cast<int64_t>(v.size())},
         [&] { return sqlite3_bind_text(st_, k, p, static_cast<int>(v.size()), SQLITE_STATIC); });
  }
  void text(int k, const std::optional<std::string_view>& v) { v ? text(k, *v) : null(k); }
  void number(int k, int64_t v) {
    bind(k, {Kind::integer, v, 0}, [&] { return sqlite3_bind_int64(st_, k, v); });
  }
  void number(int k, const std::optional<int64_t>& v) { v ? number(k, *v) : null(k); }
  void number(int k, const std::optional<double>& v) {
    if (!v) return null(k);
    bind(k, {Kind::real, std::bit_cast<int64_t>(*v), 0}, [&] { return sqlite3_bind_double(st_, k, *v); });
  }
  void null(int k) {
    bind(k, {Kind::null, 0, 0}, [&] { return sqlite3_bind_null(st_, k); });
  }
  // Runs the statement; its bindings stay for the next row. The reset comes after a failure's
  // exception is made, which keeps the step's own message.
  void run() {
    const ResetAfter reset{st_};
    const int rc = sqlite3_step(st_);
    if (rc != SQLITE_DONE) throw SQLite::Exception(db_, rc);
  }

 private:
  struct ResetAfter {
    sqlite3_stmt* st;
    ~ResetAfter() { sqlite3_reset(st); }
  };
  enum class Kind : uint8_t { none, null, text, integer, real };
  struct Bound {
    Kind kind = Kind::none;
    int64_t a = 0, b = 0;  // a text's address and length, a number's bits
  };
  // Binds parameter k unless it holds that value already.
  template <class F>
  void bind(int k, const Bound& value, F&& call) {
    Bound& was = bound_.at(static_cast<size_t>(k));
    if (was.kind == value.kind && was.a == value.a && was.b == value.b) return;
    check(call());
    was = value;
  }
  void check(int rc) {
    if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  std::array<Bound, 14> bound_{};  // by parameter number, 1..13
};

namespace {

std::shared_lock<std::shared_mutex> writers_lock(bool active_store) {
  if (!active_store) return {};
  return std::shared_lock<std::shared_mutex>(working_copy_writers());
}

}  // namespace

void clear_event_tables(SQLite::Database& db) {
  db.exec("DELETE FROM detections");
  db.exec("DELETE FROM import_errors");
  db.exec("DELETE FROM import_batches");
}

std::vector<std::string> drop_detection_indexes(SQLite::Database& db) {
  std::vector<std::string> create, names;
  {
    SQLite::Statement q(db,
                        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'detections' "
                        "AND sql IS NOT NULL");
    while (q.executeStep()) {
      names.push_back(q.getColumn(0).getString());
      create.push_back(q.getColumn(1).getString());
    }
  }
  for (const auto& name : names) db.exec("DROP INDEX \"" + name + "\"");
  return create;
}

// The lock is taken before the connection opens: opening writes the schema and login rows.
EventWriter::EventWriter(const std::optional<std::filesystem::path>& path, const EventWriteOptions& options)
    : options_(options), writing_(writers_lock(options.active_store)), db_(connect(path)) {
  if (options_.active_store) marked_.emplace(db_.getFilename());
  tx_.emplace(db_);
  if (options_.clear) {
    clear_event_tables(db_);
    if (options_.rebuild_indexes) rebuild_ = drop_detection_indexes(db_);
  }
}

EventWriter::~EventWriter() = default;

int64_t EventWriter::begin_batch(const std::string& filename, std::string_view note) {
  Prepared batch(db_,
                 "INSERT INTO import_batches(filename, imported_at, rows_total, rows_ok, rows_error, note) "
                 "VALUES (?, ?, 0, 0, 0, ?)");
  const std::string now = now_local_text();
  batch.text(1, std::string_view(filename));
  batch.text(2, std::string_view(now));
  batch.text(3, note);
  batch.run();
  batch_id_ = db_.getLastInsertRowid();
  // Without clearing, the batch row is the first write: the write lock is held from here, so no
  // other commit comes between what is read now and this write's commit.
  if (!options_.clear && options_.commit_every == 0) {
    before_ = transaction_identity(db_);
    max_id_before_ = db_.execAndGet("SELECT COALESCE(MAX(id), 0) FROM detections").getInt64();
  }
  insert_row_ = std::make_unique<Prepared>(db_, kInsertRow);
  insert_row_->number(1, batch_id_);
  insert_error_ = std::make_unique<Prepared>(db_, kInsertError);
  insert_error_->number(1, batch_id_);
  return batch_id_;
}

void EventWriter::add(const EventRow& row) {
  Prepared& b = *insert_row_;
  b.text(2, row.dt);
  b.text(3, row.gender);
  b.number(4, row.age);
  b.text(5, row.site);
  b.text(6, row.camera_id);
  b.text(7, row.zone);
  b.text(8, row.event_type);
  b.text(9, row.visitor_id);
  b.text(10, row.group_id);
  b.number(11, row.duration_sec);
  b.number(12, row.confidence);
  b.text(13, row.raw_json);
  b.run();
  ++rows_ok_;
  if (options_.commit_every != 0 && rows_ok_ % options_.commit_every == 0) {
    tx_->commit();
    tx_.emplace(db_);
  }
}

void EventWriter::add_error(int64_t row_no, std::string_view error_text, std::string_view raw_text) {
  ++rows_error_;
  Prepared& b = *insert_error_;
  b.number(2, row_no);
  b.text(3, error_text);
  b.text(4, raw_text);
  b.run();
}

void EventWriter::finish(const std::function<void(SQLite::Database&, int64_t batch_id)>& also_write) {
  if (insert_row_) {
    SQLite::Statement u(db_, "UPDATE import_batches SET rows_total = ?, rows_ok = ?, rows_error = ? WHERE id = ?");
    u.bind(1, rows_ok_ + rows_error_);
    u.bind(2, rows_ok_);
    u.bind(3, rows_error_);
    u.bind(4, batch_id_);
    u.exec();
  }
  for (const auto& sql : rebuild_) db_.exec(sql);
  if (also_write) also_write(db_, batch_id_);
  tx_->commit();
  if (before_) note_appended_rows(AppendedRows{db_.getFilename(), *before_, max_id_before_, before_->counter + 1});
}

}  // namespace vantelor
