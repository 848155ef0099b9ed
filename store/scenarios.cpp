// A selection never touches the prepared database: it copies it to a fresh working copy,
// checks the copy and points current_db.txt at it, so choosing a scenario again restores
// its prepared data.
#include "store/scenarios.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/scope_guard.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "common/unique_fd.h"
#include "store/db.h"
#include "store/generator.h"

namespace vantelor {

namespace {

constexpr const char* kKeptPattern = "vantelor_kept_*.sqlite";
constexpr const char* kOwnDataTitle = "Собственные данные";

// Held for a whole selection, generation included, so selections never interleave.
std::mutex selection_mutex;

// Identities of files that passed the integrity check in this process.
std::mutex checked_mutex;
std::vector<DbFileStamp> checked_files;
std::atomic<uint64_t> checks_run{0};
std::function<void(const fs::path&)> after_copy_hook;
constinit FreshCopyHook fresh_copy_hook = nullptr;

// True when both files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::error_code ea, eb;
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return fa.eof() && fb.eof();
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Writes text into p's temporary file, to be renamed into place by the caller: readers see the
// old or the new text, never a mix. A write that fails (a full disk) leaves no temporary file.
fs::path write_temp(const fs::path& p, const std::string& text) {
  fs::path tmp = with_suffix(p, ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      fd.reset();
      remove_quietly(tmp);
      throw std::system_error(err, std::generic_category(), "write " + tmp.string());
    }
    off += static_cast<size_t>(n);
  }
  return tmp;
}

// Points the program at copy, a store of scenario key. Both names are written before either is
// renamed: a disk that fills up on the way leaves the previous selection in use.
void point_to(const fs::path& copy, const std::string& key) {
  fs::path pointer_tmp, scenario_tmp;
  try {
    pointer_tmp = write_temp(active_db_file(), copy.filename().string());
    scenario_tmp = write_temp(active_scenario_file(), key);
    fs::rename(pointer_tmp, active_db_file());
  } catch (...) {
    for (const fs::path& p : {pointer_tmp, scenario_tmp})
      if (!p.empty()) remove_quietly(p);
    throw;
  }
  fs::rename(scenario_tmp, active_scenario_file());
}

// Generates into a temporary file beside the prepared database and renames it into place only
// when the run is complete, so a failed run never leaves a partial database that passes the
// size and integrity tests.
void generate_prepared(const fs::path& path, const std::string& key) {
  fs::path tmp = with_suffix(path, ".tmp");
  for (const char* s : {"", "-journal", "-wal", "-shm"}) remove_quietly(with_suffix(tmp, s));
  try {
    load_demo_data(tmp, true, key);
  } catch (...) {
    for (const char* s : {"", "-journal"}) remove_quietly(with_suffix(tmp, s));
    throw;
  }
  // A journal left beside the old file would be rolled back onto the new one.
  for (const char* s : {"-journal", "-wal", "-shm"}) remove_quietly(with_suffix(path, s));
  fs::rename(tmp, path);
}

// The store a selection is about to replace: the pointer's working copy, or the default file
// when no pointer names one. A database named by VANTELOR_DEMO_DB is never replaced.
struct Replaced {
  std::optional<fs::path> path;
  std::string key;
};

// A key that fits the working-copy name's form.
bool valid_key(const std::string& key) {
  return !key.empty() && key.size() <= 32 &&
         key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

std::string current_scenario_key() {
  std::ifstream in(active_scenario_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string key = normalize_scenario_key(text);
  return valid_key(key) ? key : "own";
}

Replaced replaced_store() {
  if (std::getenv("VANTELOR_DEMO_DB") != nullptr && *std::getenv("VANTELOR_DEMO_DB") != '\0') return {};
  if (auto p = safe_active_db_from_pointer()) return {*p, current_scenario_key()};
  fs::path def = data_dir() / "vantelor_demo.sqlite";
  std::error_code ec;
  if (fs::is_regular_file(def, ec)) return {def, current_scenario_key()};
  return {};
}

void move_with_companions(const fs::path& from, const fs::path& to) {
  for (const char* s : {"-journal", "-wal", "-shm"}) {
    std::error_code ec;
    if (fs::exists(with_suffix(from, s), ec)) fs::rename(with_suffix(from, s), with_suffix(to, s));
  }
  fs::rename(from, to);
}

// A working copy is named after its scenario and the moment it was made; a second one within
// the same microsecond must not take the first one's place.
std::string fresh_copy_name(const std::string& key) {
  const std::string base = "vantelor_active_" + key + "_" + now_local_stamp() + "_" + std::to_string(::getpid());
  std::string name = base + ".sqlite";
  std::error_code ec;
  for (int n = 2; fs::exists(data_dir() / name, ec); ++n) name = base + "_" + std::to_string(n) + ".sqlite";
  return name;
}

// Called with writes held off: a store that holds imported events is never deleted by a
// selection; it becomes the one kept copy, and the copy kept before it goes.
void keep_if_own(const Replaced& previous) {
  if (!previous.path || !own_data_in(*previous.path)) return;
  std::error_code ec;
  std::vector<fs::path> older;
  for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fnmatch("vantelor_kept_*.sqlite*", name.c_str(), 0) == 0) older.push_back(it->path());
  }
  for (const auto& p : older) remove_quietly(p);
  move_with_companions(*previous.path, data_dir() / ("vantelor_kept_" + previous.key + ".sqlite"));
}

json::object selection_answer(const fs::path& copy, const std::string& key, const char* title) {
  json::object summary;
  {
    SQLite::Database db = connect(copy);
    summary = get_filters(db);
  }
  json::object out;
  out["ok"] = true;
  out["scenario"] = key;
  out["scenario_title"] = title;
  for (const char* k : {"has_data", "count", "date_from", "date_to", "sites"}) out[k] = summary[k];
  return out;
}

fs::path ensure_locked(const std::string& key) {
  fs::path path = scenario_db_path(key);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size < 4096) generate_prepared(path, key);
  return path;
}

}  // namespace

const ScenarioInfo& scenario_info(const std::string& scenario) {
  const std::string key = normalize_scenario_key(scenario);
  for (const auto& s : kScenarios)
    if (key == s.key) return s;
  return kScenarios[0];
}

fs::path scenario_db_path(const std::string& scenario) { return data_dir() / scenario_info(scenario).file; }

fs::path active_scenario_file() { return data_dir() / "current_scenario.txt"; }

bool integrity_check(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  ++checks_run;
  try {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "PRAGMA integrity_check");
    if (!q.executeStep()) return false;
    const SQLite::Column c = q.getColumn(0);
    return !c.isNull() && ascii_lower(c.getString()) == "ok";
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<DbFileStamp> db_file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto h = read_db_header(path);
  if (!h) return std::nullopt;
  return DbFileStamp{
      static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
      uint32_t{(*h)[24]} << 24 | uint32_t{(*h)[25]} << 16 | uint32_t{(*h)[26]} << 8 | uint32_t{(*h)[27]}};
}

std::optional<DbFileStamp> checked_sound(const fs::path& path) {
  const std::optional<DbFileStamp> before = db_file_stamp(path);
  if (!before) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(checked_mutex);
    if (std::find(checked_files.begin(), checked_files.end(), *before) != checked_files.end()) return before;
  }
  if (!integrity_check(path)) return std::nullopt;
  // A file that changed while it was checked is not remembered: its next use checks it again.
  if (db_file_stamp(path) != before) return std::nullopt;
  std::lock_guard<std::mutex> lock(checked_mutex);
  if (checked_files.size() >= 64) checked_files.erase(checked_files.begin());
  checked_files.push_back(*before);
  return before;
}

uint64_t integrity_checks_run() { return checks_run.load(); }

void set_fresh_copy_hook(FreshCopyHook hook) { fresh_copy_hook = hook; }

void set_after_copy_hook(std::function<void(const fs::path&)> hook) { after_copy_hook = std::move(hook); }

void copy_sqlite_clean(const fs::path& src, const fs::path& dst, const std::optional<DbFileStamp>& sound_src) {
  fs::create_directories(dst.parent_path());
  const fs::path tmp = with_suffix(dst, ".tmp");
  // Rollback journals go too: a stale one beside the new file would be rolled back onto it.
  for (const fs::path& p : {tmp, with_suffix(tmp, "-wal"), with_suffix(tmp, "-shm"), with_suffix(tmp, "-journal"), dst,
                            with_suffix(dst, "-wal"), with_suffix(dst, "-shm"), with_suffix(dst, "-journal")})
    remove_quietly(p);
  try {
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
    fs::last_write_time(tmp, fs::last_write_time(src));
    // the source's mode, but the owner's alone
    fs::permissions(tmp, fs::status(src).permissions() & fs::perms::owner_all, fs::perm_options::replace);
  } catch (...) {
    remove_quietly(tmp);  // a copy cut short by a full disk
    throw;
  }
  if (after_copy_hook) after_copy_hook(tmp);
  // A byte-identical copy of a file that passed the check is as sound as it, and comparing the
  // bytes costs far less than a second check; the source must still be the file that was checked.
  const bool known_sound = sound_src && same_bytes(src, tmp) && db_file_stamp(src) == sound_src;
  if (sound_src && !known_sound) {
    remove_quietly(tmp);
    throw std::runtime_error("Не удалось подготовить рабочую базу: копия отличается от подготовленной базы");
  }
  if (!known_sound && !integrity_check(tmp)) {
    remove_quietly(tmp);
    throw std::runtime_error("Не удалось подготовить рабочую базу: проверка целостности не пройдена");
  }
  fs::rename(tmp, dst);
}

void cleanup_old_active_dbs(const fs::path& current) {
  const std::string keep = current.string();
  const std::string keep_companion = keep + "-";
  std::error_code ec;
  for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fnmatch("vantelor_active_*.sqlite*", name.c_str(), 0) != 0) continue;
    const std::string full = (data_dir() / name).string();
    if (full == keep || starts_with(full, keep_companion)) continue;
    remove_quietly(it->path());
  }
}

fs::path ensure_scenario_db(const std::string& scenario) {
  std::lock_guard<std::mutex> lock(selection_mutex);
  return ensure_locked(normalize_scenario_key(scenario));
}

json::object select_demo_scenario(const std::string& scenario) {
  std::lock_guard<std::mutex> lock(selection_mutex);
  const ScenarioInfo& info = scenario_info(scenario);
  const std::string key = info.key;

  const fs::path prepared = ensure_locked(key);
  std::optional<DbFileStamp> sound = checked_sound(prepared);
  if (!sound) {
    generate_prepared(prepared, key);
    sound = checked_sound(prepared);
    if (!sound) throw std::runtime_error(std::string("Подготовленная база сценария ") + info.title + " повреждена");
  }

  const Replaced previous = replaced_store();
  const fs::path copy = data_dir() / fresh_copy_name(key);
  copy_sqlite_clean(prepared, copy, sound);
  if (fresh_copy_hook) fresh_copy_hook(*sound, copy, true);
  try {
    point_to(copy, key);
  } catch (...) {
    remove_quietly(copy);
    throw;
  }
  {
    std::unique_lock<std::shared_mutex> no_writes(working_copy_writers());
    keep_if_own(previous);
    cleanup_old_active_dbs(copy);
  }
  return selection_answer(copy, key, info.title);
}

std::optional<OwnData> own_data_in(const fs::path& db_file) {
  std::error_code ec;
  if (!fs::is_regular_file(db_file, ec)) return std::nullopt;
  try {
    SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT COALESCE(SUM(rows_ok), 0) FROM import_batches WHERE note = 'import'");
    if (!q.executeStep() || q.getColumn(0).getInt64() <= 0) return std::nullopt;
    OwnData out;
    out.imported = q.getColumn(0).getInt64();
    json::object summary = get_filters(db);
    out.count = summary["count"].as_int64();
    out.date_from = json_text(summary["date_from"]);
    out.date_to = json_text(summary["date_to"]);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // no such tables: a store without imports
  }
}

std::optional<fs::path> kept_own_db() {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fnmatch(kKeptPattern, name.c_str(), 0) == 0) return it->path();
  }
  return std::nullopt;
}

json::object own_data_state() {
  const auto info = [](const std::optional<OwnData>& d) -> json::value {
    if (!d) return nullptr;
    return json::object{
        {"count", d->count}, {"imported", d->imported}, {"date_from", d->date_from}, {"date_to", d->date_to}};
  };
  // Read without the selection's lock, which a generation may hold for many seconds: a store that
  // a selection moves meanwhile reads as none, and the page asks again at its next load.
  const auto kept = kept_own_db();
  return json::object{
      {"ok", true}, {"active", info(own_data_in(db_path()))}, {"kept", info(kept ? own_data_in(*kept) : std::nullopt)}};
}

json::object continue_own_data() {
  std::lock_guard<std::mutex> lock(selection_mutex);
  const fs::path active = db_path();
  if (!own_data_in(active)) throw NoOwnData("В рабочей базе нет загруженных данных");
  return selection_answer(active, current_scenario_key(), kOwnDataTitle);
}

json::object restore_own_data() {
  std::lock_guard<std::mutex> lock(selection_mutex);
  const auto kept = kept_own_db();
  if (!kept || !own_data_in(*kept)) throw NoOwnData("Сохранённых собственных данных нет");
  // vantelor_kept_<key>.sqlite: the scenario whose copy took the import
  std::string key = kept->stem().string().substr(std::strlen("vantelor_kept_"));
  if (!valid_key(key)) key = "own";
  const Replaced previous = replaced_store();
  const fs::path copy = data_dir() / fresh_copy_name(key);
  {
    std::unique_lock<std::shared_mutex> no_writes(working_copy_writers());
    move_with_companions(*kept, copy);
    try {
      point_to(copy, key);
    } catch (...) {
      move_with_companions(copy, *kept);
      throw;
    }
    keep_if_own(previous);
    cleanup_old_active_dbs(copy);
  }
  return selection_answer(copy, key, kOwnDataTitle);
}

void prepare_scenarios_in_background() {
  std::thread([] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);  // this thread only
    for (const auto& info : kScenarios) {
      try {
        std::lock_guard<std::mutex> lock(selection_mutex);
        const fs::path prepared = ensure_locked(info.key);
        std::optional<DbFileStamp> sound = checked_sound(prepared);
        if (!sound) {
          generate_prepared(prepared, info.key);
          sound = checked_sound(prepared);
        }
        if (sound && fresh_copy_hook) {
          // read once from a copy of its own: the prepared file itself is never opened for writing
          const fs::path warm = data_dir() / (std::string("vantelor_warm_") + info.key + ".sqlite");
          ScopeGuard gone([&] {
            for (const char* s : {"", "-journal", "-wal", "-shm"}) remove_quietly(with_suffix(warm, s));
          });
          copy_sqlite_clean(prepared, warm, sound);
          fresh_copy_hook(*sound, warm, false);
        }
      } catch (const std::exception&) {
        // the selection of this scenario meets the same fault and tells the user
      }
    }
  }).detach();
}

void remove_leftover_temporaries() {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fnmatch("*.sqlite.tmp", name.c_str(), 0) == 0 || fnmatch("*.sqlite.tmp-*", name.c_str(), 0) == 0 ||
        fnmatch("vantelor_warm_*.sqlite*", name.c_str(), 0) == 0 ||
        name == active_db_file().filename().string() + ".tmp" ||
        name == active_scenario_file().filename().string() + ".tmp")
      remove_quietly(it->path());
  }
}

json::array scenario_catalog() {
  json::array out;
  for (const auto& s : kScenarios) out.push_back(json::object{{"key", s.key}, {"title", s.title}});
  return out;
}

}  // namespace vantelor
