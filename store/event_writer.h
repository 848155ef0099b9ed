// The one writer of events: emptying the event tables and writing a batch of detections with its
// error rows. The generator, the import's commit, the clearing of the store and the benchmarks'
// floors all write through here, so a row is stored the same way whoever writes it.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace vantelor {

// Empties detections, import_errors and import_batches in the connection's open transaction.
void clear_event_tables(SQLite::Database& db);

// Drops the indexes of detections; answers the statements that build them again.
std::vector<std::string> drop_detection_indexes(SQLite::Database& db);

// One detection in the columns of its table. The texts are bound without a copy: they must live
// until add() returns. An absent value is stored as NULL.
struct EventRow {
  std::string_view dt;
  std::string_view gender;
  std::optional<int64_t> age;
  std::string_view site;
  std::optional<std::string_view> camera_id, zone, event_type, visitor_id, group_id;
  std::optional<int64_t> duration_sec;
  std::optional<double> confidence;
  std::optional<std::string_view> raw_json;
};

// How a write treats the database.
struct EventWriteOptions {
  // Empty the event tables first, in the same transaction.
  bool clear = false;
  // With clear: drop the indexes of detections and build each once at finish() from sorted keys,
  // which into an empty table beats keeping them up to date row by row.
  bool rebuild_indexes = false;
  // Commit after every so many rows (0: the whole write is one transaction). Only for a file no
  // reader sees before the write ends: a reader would see part of the batch.
  int64_t commit_every = 0;
  // The database is the active store: the write holds working_copy_writers() shared and is
  // marked WriteInProgress until its transaction ends.
  bool active_store = true;
};

// A write of events to one database (the active one when no path is given), from the
// constructor's BEGIN to finish()'s COMMIT; a writer destroyed before that rolls back.
// A write in one transaction that only adds rows notes them (note_appended_rows) after its
// commit, so that the store held in memory takes in just those rows.
class EventWriter {
 public:
  EventWriter(const std::optional<std::filesystem::path>& path, const EventWriteOptions& options);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Opens the batch that the rows belong to (its counts 0 until finish()); answers its id.
  int64_t begin_batch(const std::string& filename, std::string_view note);
  // A detection of the batch.
  void add(const EventRow& row);
  // A row of the file that was not taken, under its number in the file.
  void add_error(int64_t row_no, std::string_view error_text, std::string_view raw_text);
  // Writes the batch's counts and builds the indexes again; then also_write, in the same
  // transaction, and the commit.
  void finish(const std::function<void(SQLite::Database&, int64_t batch_id)>& also_write = {});

  int64_t batch_id() const { return batch_id_; }
  int64_t rows_ok() const { return rows_ok_; }
  int64_t rows_error() const { return rows_error_; }

 private:
  class Prepared;

  EventWriteOptions options_;
  std::shared_lock<std::shared_mutex> writing_;
  SQLite::Database db_;
  std::optional<WriteInProgress> marked_;  // ends after the transaction
  std::optional<SQLite::Transaction> tx_;
  std::unique_ptr<Prepared> insert_row_, insert_error_;
  std::vector<std::string> rebuild_;
  int64_t batch_id_ = 0, rows_ok_ = 0, rows_error_ = 0;
  std::optional<FileIdentity> before_;  // the file as the write found it, when it only adds rows
  int64_t max_id_before_ = 0;
};

}  // namespace vantelor
