// A selection never touches the prepared database: it copies it to a fresh working copy,
// checks the copy and points current_db.txt at it, so choosing a scenario again restores
// its prepared data.
#include "store/scenarios.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/text.h"
#include "common/timeutil.h"
#include "common/unique_fd.h"
#include "store/db.h"
#include "store/generator.h"

namespace vantelor {

namespace {

// Held for a whole selection, generation included, so selections never interleave.
std::mutex selection_mutex;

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

void copy_sqlite_clean(const fs::path& src, const fs::path& dst) {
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
  if (!integrity_check(tmp)) {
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
  if (!integrity_check(prepared)) {
    generate_prepared(prepared, key);
    if (!integrity_check(prepared))
      throw std::runtime_error(std::string("Подготовленная база сценария ") + info.title + " повреждена");
  }

  const std::string name =
      "vantelor_active_" + key + "_" + now_local_stamp() + "_" + std::to_string(::getpid()) + ".sqlite";
  const fs::path copy = data_dir() / name;
  copy_sqlite_clean(prepared, copy);
  // Both names are written before either is renamed: a disk that fills up on the way leaves the
  // previous selection in use and nothing of this one.
  fs::path pointer_tmp, scenario_tmp;
  try {
    pointer_tmp = write_temp(active_db_file(), name);
    scenario_tmp = write_temp(active_scenario_file(), key);
    fs::rename(pointer_tmp, active_db_file());
  } catch (...) {
    for (const fs::path& p : {pointer_tmp, scenario_tmp, copy}) remove_quietly(p);
    throw;
  }
  fs::rename(scenario_tmp, active_scenario_file());
  {
    std::unique_lock<std::shared_mutex> no_writes(working_copy_writers());
    cleanup_old_active_dbs(copy);
  }

  json::object summary;
  {
    SQLite::Database db = connect(copy);
    summary = get_filters(db);
  }
  json::object out;
  out["ok"] = true;
  out["scenario"] = key;
  out["scenario_title"] = info.title;
  for (const char* k : {"has_data", "count", "date_from", "date_to", "sites"}) out[k] = summary[k];
  return out;
}

void remove_leftover_temporaries() {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fnmatch("*.sqlite.tmp", name.c_str(), 0) == 0 || fnmatch("*.sqlite.tmp-*", name.c_str(), 0) == 0 ||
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
