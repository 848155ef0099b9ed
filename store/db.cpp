// Where the data lives and how every connection is opened. Each operation opens its own
// connection, so the pointer file is followed anew every time.
#include "store/db.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/text.h"
#include "store/event_writer.h"

namespace vantelor {

namespace {

// Chooses the active SQLite file, opens it with its tables and login rows in place, and tracks
// what tells whether a database file has changed or is being written. connect() takes an explicit
// path or asks resolve_active(), where VANTELOR_DEMO_DB wins over the pointer file and the pointer
// over the default name, and then runs init_db() on the new connection. Password hashing sits here
// too, because opening a database also brings its login rows in line with the configured password.
// The process shares one hash, a cache of checked hashes, the paths being written and a single
// note of appended rows.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  login TEXT PRIMARY KEY,
  password TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'viewer'
);
CREATE TABLE IF NOT EXISTS import_batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  filename TEXT,
  imported_at TEXT NOT NULL,
  rows_total INTEGER NOT NULL DEFAULT 0,
  rows_ok INTEGER NOT NULL DEFAULT 0,
  rows_error INTEGER NOT NULL DEFAULT 0,
  note TEXT
);
CREATE TABLE IF NOT EXISTS import_errors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  batch_id INTEGER,
  row_no INTEGER,
  error_text TEXT,
  raw_text TEXT
);
CREATE TABLE IF NOT EXISTS detections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_batch_id INTEGER,
  dt TEXT NOT NULL,
  gender TEXT NOT NULL DEFAULT 'unknown',
  age INTEGER,
  site TEXT NOT NULL DEFAULT 'Демо объект',
  camera_id TEXT,
  zone TEXT,
  event_type TEXT,
  visitor_id TEXT,
  group_id TEXT,
  duration_sec INTEGER,
  confidence REAL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS ix_detections_dt ON detections(dt);
CREATE INDEX IF NOT EXISTS ix_detections_site ON detections(site);
CREATE INDEX IF NOT EXISTS ix_detections_visitor ON detections(visitor_id);
CREATE INDEX IF NOT EXISTS ix_detections_site_dt ON detections(site, dt);
CREATE INDEX IF NOT EXISTS ix_detections_group ON detections(group_id);
)SQL";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// weakly_canonical accepts a path whose last parts do not exist yet, as with a database that is
// still to be created.
fs::path resolve_path(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

struct ActiveDb {
  fs::path path;
  bool working_copy = false;  // named by the pointer: never created by an opening
};

ActiveDb resolve_active() {
  std::string env = env_or_empty("VANTELOR_DEMO_DB");
  if (!env.empty()) return {resolve_path(env), false};
  // A pointer that is missing, malformed or names a file that is gone gives no value, and the
  // choice falls through to the default database.
  if (auto p = safe_active_db_from_pointer()) return {*p, true};
  return {data_dir() / "vantelor_demo.sqlite", false};
}

// Whether a stored hash holds the configured password: this run's own hash, or one of an earlier
// run (its salt differs) that verifies. Each such hash is verified once per run, so that a
// start-up rewrites the rows only when the password changed, and a full or read-only disk does
// not stop a server whose rows are already there.
bool holds_configured_password(const std::string& stored) {
  // Without a configured password the hash is empty: an empty stored value then counts as the
  // same, and any other is replaced by the empty one, which verify_password refuses.
  const std::string& hash = demo_password_hash();
  if (stored == hash) return true;
  if (hash.empty() || stored.empty()) return false;
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(stored); it != known.end()) return it->second;
  }
  // Verifying is slow by design, so it runs outside the lock. Two threads may check the same hash
  // at once; they reach the same answer and emplace keeps the first.
  bool ok = verify_password(stored, env_or_empty("VANTELOR_DEMO_PASSWORD"));
  std::lock_guard lock(mutex);
  // A full cache changes no answer: further hashes are just verified again on each call.
  if (known.size() < 64) known.emplace(stored, ok);
  return ok;
}

void write_login_rows(SQLite::Database& db) {
  const std::string& hash = demo_password_hash();
  struct Row {
    const char* login;
    const char* role;
  };
  static const Row rows[] = {{"demo", "viewer"}, {"admin", "admin"}};
  // A write that would store what is already there is skipped, so that readers opening
  // connections at the same time do not queue for the write lock.
  int same = 0;
  {
    SQLite::Statement q(db, "SELECT login, password, role FROM users WHERE login IN ('demo', 'admin')");
    while (q.executeStep()) {
      std::string login = q.getColumn(0).getString();
      for (const auto& r : rows)
        if (login == r.login && q.getColumn(2).getString() == r.role &&
            holds_configured_password(q.getColumn(1).getString()))
          ++same;
    }
  }
  // login is the primary key, so each of the two rows can add at most one. A missing row, another
  // role or another password leaves the count below 2, and both rows are written again.
  if (same == 2) return;
  // Both rows change together; a throw before commit() rolls them back when tx is destroyed.
  SQLite::Transaction tx(db);
  SQLite::Statement ins(db, "INSERT OR REPLACE INTO users(login, password, role) VALUES (?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.login);
    ins.bind(2, hash);
    ins.bind(3, r.role);
    ins.exec();
    ins.reset();
  }
  tx.commit();
}

}  // namespace

fs::path exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path app_base_dir() {
  std::string home = env_or_empty("VANTELOR_DEMO_HOME");
  if (!home.empty()) return resolve_path(home);
  return resolve_path(exe_dir());
}

fs::path data_dir() { return app_base_dir() / "data"; }

fs::path active_db_file() { return data_dir() / "current_db.txt"; }

// regex_match needs the whole name to fit, and the pattern admits no slash and no second dot, so a
// pointer cannot lead out of the data directory. "vantelor_active_shop_12_3.sqlite" passes;
// "../vantelor_active_shop_12_3.sqlite" does not.
bool is_working_copy_name(const std::string& name) {
  static const std::regex re("vantelor_active_[a-z0-9_]+_[0-9]+_[0-9]+\\.sqlite");
  return std::regex_match(name, re);
}

std::optional<fs::path> safe_active_db_from_pointer() {
  std::ifstream in(active_db_file(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (!utf8_valid(raw)) return std::nullopt;
  std::string name = trim(raw);
  if (!is_working_copy_name(name)) return std::nullopt;
  fs::path p = data_dir() / name;
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return p;
}

fs::path db_path() { return resolve_active().path; }

// The salt is random, so hashing the same password again would give another text; keeping one hash
// per run lets holds_configured_password match by plain comparison. If hashing throws, call_once
// is not marked done and the next call tries again.
const std::string& demo_password_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    std::string password = env_or_empty("VANTELOR_DEMO_PASSWORD");
    if (password.empty()) return;
    if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      throw std::runtime_error("password hashing failed: out of memory");
    hash = out;
  });
  return hash;
}

bool verify_password(const std::string& stored_hash, const std::string& password) {
  // crypto_pwhash_STRBYTES counts the closing zero, so a valid hash is at least one character
  // shorter.
  if (stored_hash.empty() || stored_hash.size() >= crypto_pwhash_STRBYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

void init_db(SQLite::Database& db) {
  // The rollback journal is what file identities rest on: identity_of refuses a file in
  // write-ahead mode. The tables must exist before write_login_rows reads users.
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec(kSchema);
  write_login_rows(db);
}

SQLite::Database connect(const std::optional<fs::path>& path) {
  // A working copy named by the pointer may vanish while a selection moves the pointer;
  // it is opened without the create flag and the pointer is read again.
  for (int attempt = 0;; ++attempt) {
    ActiveDb target = path ? ActiveDb{*path, false} : resolve_active();
    // each connection stays on one thread, so SQLite's own per-connection mutex is not needed
    int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX;
    if (!target.working_copy) {
      fs::create_directories(target.path.parent_path());
      flags |= SQLite::OPEN_CREATE;
    }
    try {
      // 5000 is the busy timeout in milliseconds: a statement waits that long for another
      // connection's lock before it fails.
      SQLite::Database db(target.path.string(), flags, 5000);
      init_db(db);
      return db;
    } catch (const SQLite::Exception& e) {
      std::error_code ec;
      // Tries again just when a working copy has disappeared; if the file is still there, the
      // error has another cause and goes to the caller. Attempts 0 to 5 make six openings at most.
      if (!target.working_copy || attempt >= 5 || fs::exists(target.path, ec)) throw;
    }
  }
}

std::shared_mutex& working_copy_writers() {
  static std::shared_mutex m;
  return m;
}

namespace {

// A multiset, because writes to the same path may overlap: the path counts as being written until
// the last of them ends.
struct WritesInProgress {
  std::mutex mutex;
  std::multiset<std::string> paths;
};
WritesInProgress& writes_in_progress() {
  static WritesInProgress w;
  return w;
}

}  // namespace

WriteInProgress::WriteInProgress(std::string path) : path_(std::move(path)) {
  std::lock_guard lock(writes_in_progress().mutex);
  writes_in_progress().paths.insert(path_);
}

WriteInProgress::~WriteInProgress() {
  std::lock_guard lock(writes_in_progress().mutex);
  auto& paths = writes_in_progress().paths;
  // Erasing by iterator removes one entry; erasing by value would drop those of other writers on
  // the same path too.
  paths.erase(paths.find(path_));
}

// Goes through SQLite's VFS and not a plain open: on POSIX, closing any descriptor of a file drops
// the process's locks on it, including those of open connections, and the VFS takes care of that.
// A file shorter than 100 bytes fails the read and gives no header.
std::optional<std::array<unsigned char, 100>> read_db_header(const std::string& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return std::nullopt;
  auto* file = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (!file) return std::nullopt;
  // Zeroing leaves pMethods null if xOpen fails before setting it. When it is set, xClose is due
  // even after a failed open, hence the test below on pMethods and not on rc.
  std::memset(file, 0, static_cast<size_t>(vfs->szOsFile));
  int flags = 0;
  std::array<unsigned char, 100> h{};
  int rc = vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags);
  if (rc == SQLITE_OK) rc = file->pMethods->xRead(file, h.data(), static_cast<int>(h.size()), 0);
  if (file->pMethods) file->pMethods->xClose(file);
  sqlite3_free(file);
  if (rc != SQLITE_OK) return std::nullopt;
  return h;
}

namespace {
std::optional<FileIdentity> identity_of(const std::string& path, const std::array<unsigned char, 100>& h) {
  constexpr char kMagic[] = "SQLite format 3";
  // sizeof includes the closing zero, which is the sixteenth byte of the file format's signature.
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (h[18] != 1 || h[19] != 1) return std::nullopt;  // 2 is a write-ahead log
  // The file change counter is stored with its high byte first: bytes 0, 0, 1, 2 give 258.
  const uint32_t counter = uint32_t{h[24]} << 24 | uint32_t{h[25]} << 16 | uint32_t{h[26]} << 8 | uint32_t{h[27]};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, counter};
}
}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  auto h = read_db_header(path);
  if (!h) return std::nullopt;
  return identity_of(path, *h);
}

// Reads the header through the connection's own file handle, which the connection keeps and
// closes. xRead goes past the page cache, so changes still held there are not seen.
std::optional<FileIdentity> transaction_identity(SQLite::Database& conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return std::nullopt;
  std::array<unsigned char, 100> h{};
  if (file->pMethods->xRead(file, h.data(), static_cast<int>(h.size()), 0) != SQLITE_OK) return std::nullopt;
  return identity_of(conn.getFilename(), h);
}

namespace {
// Room for one note: a newer one replaces a note that nobody has taken.
struct AppendNote {
  std::mutex mutex;
  std::optional<AppendedRows> note;
};
AppendNote& append_note() {
  static AppendNote* n = new AppendNote;  // never destroyed: threads may outlive main()
  return *n;
}
}  // namespace

void note_appended_rows(AppendedRows note) {
  std::lock_guard lock(append_note().mutex);
  append_note().note = std::move(note);
}

std::optional<AppendedRows> take_appended_rows(const std::string& path) {
  std::lock_guard lock(append_note().mutex);
  auto& n = append_note().note;
  if (!n || n->path != path) return std::nullopt;
  // The exchange empties the slot, so a note is handed out once; a call for another path leaves it
  // in place.
  return std::exchange(n, std::nullopt);
}

bool write_in_progress(const std::string& path) {
  std::lock_guard lock(writes_in_progress().mutex);
  return writes_in_progress().paths.count(path) != 0;
}

void clear_data(const std::optional<fs::path>& path) { EventWriter(path, {.clear = true}).finish(); }

json::object get_filters(SQLite::Database& db) {
  std::string dmin, dmax;
  int64_t count = 0;
  {
    // Three separate subqueries let SQLite find MIN and MAX each at one end of the dt index; asked
    // for together in one SELECT they would need a scan.
    SQLite::Statement q(db,
                        "SELECT (SELECT MIN(dt) FROM detections), (SELECT MAX(dt) FROM detections), "
                        "(SELECT COUNT(*) FROM detections)");
    if (q.executeStep()) {
      // MIN and MAX of an empty table are NULL, so both dates stay empty strings.
      if (!q.getColumn(0).isNull()) dmin = q.getColumn(0).getString();
      if (!q.getColumn(1).isNull()) dmax = q.getColumn(1).getString();
      count = q.getColumn(2).getInt64();
    }
  }
  json::array sites;
  {
    SQLite::Statement q(db, "SELECT DISTINCT site FROM detections ORDER BY site");
    while (q.executeStep()) {
      if (q.getColumn(0).isNull())
        sites.emplace_back(nullptr);
      else
        sites.emplace_back(q.getColumn(0).getString());
    }
  }
  json::object out;
  out["has_data"] = count > 0;
  out["count"] = count;
  out["date_from"] = utf8_head(dmin, 10);
  out["date_to"] = utf8_head(dmax, 10);
  out["sites"] = std::move(sites);
  return out;
}

// An unknown login and a row with an empty password give the same empty string, and validate_user
// refuses both. connect() has already brought the login rows up to date before this reads them.
std::string stored_password_hash(const std::string& login) {
  SQLite::Database db = connect();
  SQLite::Statement q(db, "SELECT password FROM users WHERE login = ?");
  q.bind(1, login);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

}  // namespace vantelor
