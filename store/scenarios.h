// Prepared scenario databases, their working copies and the selection.
#pragma once
#include <filesystem>
#include <string>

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
// Copies src to dst through dst.tmp, checked before it is renamed into place.
void copy_sqlite_clean(const std::filesystem::path& src, const std::filesystem::path& dst);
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
// [{key, title}, ...] in table order.
json::array scenario_catalog();

}  // namespace vantelor
