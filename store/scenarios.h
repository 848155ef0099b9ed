// Prepared scenario databases, their working copies and the selection.
#pragma once
#include <string>

#include "common/json.h"

// Selects a scenario: prepares its database, activates a fresh working copy, answers the summary.
json::object select_demo_scenario(const std::string& scenario);
// [{key, title}, ...] in table order.
json::array scenario_catalog();
