// The event store: data directory, the active database and its pointer, schema and login rows.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/json.h"

namespace vantelor {

namespace fs = std::filesystem;

// Directory of the running executable (the resource directory).
fs::path exe_dir();
// VANTELOR_DEMO_HOME made absolute when set, else the executable's directory.
fs::path app_base_dir();
// app_base_dir() / "data".
fs::path data_dir();
// The active database: VANTELOR_DEMO_DB, else a valid pointer's working copy, else the default file.
fs::path db_path();
// data/current_db.txt
fs::path active_db_file();
// The working copy a valid pointer names, when it exists.
std::optional<fs::path> safe_active_db_from_pointer();
// True when name (already trimmed) has the form of a working-copy file name.
bool is_working_copy_name(const std::string& name);

// Opens the given database, or the active one, writing the schema and login rows.
SQLite::Database connect(const std::optional<fs::path>& path = std::nullopt);
// The password hash stored for a login in the active database, or "" when it has none.
std::string stored_password_hash(const std::string& login);
void init_db(SQLite::Database& db);
// Held shared by every write transaction on the active database (an import, a clear) and
// exclusively by a selection while it deletes the older working copies: a write that began on
// the previous copy ends normally instead of failing when its file and journal vanish.
std::shared_mutex& working_copy_writers();

// A write transaction of this process on a database file, marked for as long as this lives:
// reports held in memory keep answering from what was committed before it ends.
class WriteInProgress {
 public:
  explicit WriteInProgress(std::string path);
  ~WriteInProgress();
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;

 private:
  std::string path_;
};
bool write_in_progress(const std::string& path);

// The first 100 bytes of a database file, read through SQLite's own file layer: closing a
// descriptor of our own would drop the locks that this process's connections hold on the file.
std::optional<std::array<unsigned char, 100>> read_db_header(const std::string& path);

// A database file as SQLite's change counter (4 bytes at offset 24 of the header, advanced by
// every commit in rollback-journal mode, whichever process makes it) vouches for it: any commit
// changes the counter, a file put in its place the inode, and any write the modification time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  uint32_t counter = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path now, its header read without a lock; nothing when the header
// is not of a database in rollback-journal mode (a file that cannot vouch for itself) or the file
// is gone.
std::optional<FileIdentity> file_identity(const std::string& path);
// The identity of the connection's main file as its open transaction sees it: exact while the
// transaction holds its lock (a read lock keeps commits out, a write lock other writers).
std::optional<FileIdentity> transaction_identity(SQLite::Database& conn);

// What a commit of this process did to a database file and nothing else: it added the detections
// whose id is above max_id_before, to the file as it was just before (before, read under the
// commit's write lock); after it the file's counter was after_counter. The store held in memory
// takes in just those rows when it was made of the file as it was before.
struct AppendedRows {
  std::string path;
  FileIdentity before;
  int64_t max_id_before = 0;
  uint32_t after_counter = 0;
};
// Called after such a commit; replaces any earlier note.
void note_appended_rows(AppendedRows note);
// The latest note, when it is of the file at path, forgotten as it is given.
std::optional<AppendedRows> take_appended_rows(const std::string& path);

// Empties detections, import_errors and import_batches in one transaction.
void clear_data(const std::optional<fs::path>& path = std::nullopt);
// Store summary: has_data, count, date_from, date_to, sites.
json::object get_filters(SQLite::Database& db);

// The stored form of the demo password (salted hash, or "" when no password is configured).
const std::string& demo_password_hash();
// True when the password verifies against the stored hash.
bool verify_password(const std::string& stored_hash, const std::string& password);

}  // namespace vantelor
