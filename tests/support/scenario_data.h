// Scenario databases for tests: small hand-made prepared files, and the real generated ones
// cached beside the test binary so that a full generation runs once per build, not per test.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/scenarios.h"
#include "support/temp_dir.h"

namespace vantelor {

// A small prepared database as if shipped with the program: for each site one event on the
// scenario's first day and one on its last.
inline void make_small_scenario_db(const fs::path& file, const std::vector<std::string>& sites) {
  fs::create_directories(file.parent_path());
  SQLite::Database db = connect(file);
  SQLite::Statement ins(
      db, "INSERT INTO detections(source_batch_id, dt, site, event_type, visitor_id) VALUES (1, ?, ?, 'entry', ?)");
  for (const std::string& site : sites)
    for (const char* dt : {"2026-03-23 08:00:05", "2026-06-23 21:59:59"}) {
      ins.bind(1, dt);
      ins.bind(2, site);
      ins.bind(3, "v_" + site);
      ins.exec();
      ins.reset();
    }
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The prepared database of a scenario as ensure_scenario_db generates it into an empty home.
// Kept under <test binary dir>/test-data and made again whenever the test binary changes;
// a file lock lets parallel test processes share it.
inline fs::path cached_generated_db(const std::string& key) {
  const fs::path root = exe_dir() / "test-data";
  fs::create_directories(root);
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const std::string identity =
      std::to_string(fs::file_size(exe)) + ":" + std::to_string(fs::last_write_time(exe).time_since_epoch().count());
  const fs::path home = root / key, stamp = root / (key + ".stamp");
  const fs::path file = home / "data" / scenario_info(key).file;

  int fd = ::open((root / (key + ".lock")).c_str(), O_CREAT | O_RDWR, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test data cache");
  try {
    if (read_text(stamp) != identity || !fs::exists(file)) {
      fs::remove_all(home);
      fs::remove(stamp);
      ScopedEnv h("VANTELOR_DEMO_HOME", home.c_str());
      if (ensure_scenario_db(key) != file || fs::file_size(file) < 4096)
        throw std::runtime_error("ensure_scenario_db did not generate " + file.string());
      std::ofstream(stamp, std::ios::binary) << identity;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return file;
}

// A copy of a scenario's generated database as the active store while it lives.
struct ActiveScenarioCopy {
  TempDir dir;
  fs::path db;
  ScopedEnv active;
  explicit ActiveScenarioCopy(const std::string& key)
      : db(dir.path / "events.sqlite"), active("VANTELOR_DEMO_DB", db.c_str()) {
    fs::copy_file(cached_generated_db(key), db);
  }
};

}  // namespace vantelor
