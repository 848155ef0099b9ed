// Prepared scenario databases, their working copies and the selection.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace vantelor {

struct ScenarioInfo {
  const char* key;
  const char* title;
  const char* file;  // prepared database in the data directory
};
inline constexpr ScenarioInfo kScenarios[] = {
    {"mall", "Демо ТЦ", "vantelor_demo_mall.sqlite"},
    {"network", "Демо сеть", "vantelor_demo_network.sqlite"},
};

// The row of kScenarios for a scenario value, after key normalisation.
const ScenarioInfo& scenario_info(const std::string& scenario);
// The prepared database of the scenario.
std::filesystem::path scenario_db_path(const std::string& scenario);
// data/current_scenario.txt
std::filesystem::path active_scenario_file();

// True when the file exists and passes SQLite's integrity check.
bool integrity_check(const std::filesystem::path& path);

// What tells a database file apart from its earlier self: identity, size, modification time and
// SQLite's change counter (header bytes 24..27).
struct DbFileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  uint32_t counter = 0;
  bool operator==(const DbFileStamp&) const = default;
};
std::optional<DbFileStamp> db_file_stamp(const std::filesystem::path& path);
// The identity of the file when it passes the integrity check. A file whose identity is that of
// a file this process already checked is not checked again.
std::optional<DbFileStamp> checked_sound(const std::filesystem::path& path);
// Integrity checks run by this process so far.
uint64_t integrity_checks_run();

// Copies src to dst through dst.tmp and renames it into place once it is known sound: a copy of a
// source that passed the check as sound_src must hold the same bytes (else nothing is renamed
// and the selection fails); any other copy is checked itself.
void copy_sqlite_clean(const std::filesystem::path& src, const std::filesystem::path& dst,
                       const std::optional<DbFileStamp>& sound_src = std::nullopt);
// Called by a selection, before the fresh copy becomes active and with no writer on it, once the
// copy is known to hold the bytes of the prepared file with that stamp: the reports layer may
// serve it from what it holds of that file (current). Called too by the background preparation
// on a copy of its own (not current), so that the first choice finds the file read already.
// Set once, at start.
using FreshCopyHook = void (*)(const DbFileStamp& prepared, const std::filesystem::path& copy, bool current);
void set_fresh_copy_hook(FreshCopyHook hook);
// For tests: runs on each copy before it is compared or checked (a way to damage it).
void set_after_copy_hook(std::function<void(const std::filesystem::path&)> hook);
// Deletes every working copy (with its companion files) but current.
void cleanup_old_active_dbs(const std::filesystem::path& current);

// Removes what a selection or a generation cut short (a kill) left in the data directory: the
// temporary copies and their journals, the temporary pointer files. Called at start, before any
// selection can run.
void remove_leftover_temporaries();

// The scenario's prepared database, generated first when missing or under 4096 bytes.
std::filesystem::path ensure_scenario_db(const std::string& scenario);
// Selects a scenario: prepares its database, activates a fresh working copy, answers the summary.
json::object select_demo_scenario(const std::string& scenario);
// Events a user imported into a store: never deleted by a selection. The last store holding
// them that a selection replaced is kept in the data directory as vantelor_kept_<key>.sqlite.
struct OwnData {
  int64_t count = 0;     // every event of the store
  int64_t imported = 0;  // rows taken by its imports
  std::string date_from, date_to;
};
// Thrown when there are no own data to continue with or to bring back.
struct NoOwnData : ClientError {
  explicit NoOwnData(const std::string& message) : ClientError(Fault::conflict, message) {}
};
// The store's own data, or nothing when it holds no imported events (or cannot be read).
std::optional<OwnData> own_data_in(const std::filesystem::path& db_file);
// The kept store, when there is one.
std::optional<std::filesystem::path> kept_own_db();
// {ok, active: {count, imported, date_from, date_to} | null, kept: the same | null}
json::object own_data_state();
// Opens the active store's own data without copying it: the selection's answer with the title
// "Собственные данные"; throws when the active store holds no imported events.
json::object continue_own_data();
// Brings the kept store back as the active one; the store it replaces is kept in turn when it
// holds imported events. Throws when nothing is kept.
json::object restore_own_data();
// Right after start: generates the prepared databases that are missing or damaged and checks
// the others, one at a time under the selection's lock, in a thread of the lowest priority, so
// that the first choice of a scenario usually finds its file ready and checked.
void prepare_scenarios_in_background();
// [{key, title}, ...] in table order.
json::array scenario_catalog();

}  // namespace vantelor
