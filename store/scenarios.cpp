#include "store/scenarios.h"

json::object select_demo_scenario(const std::string&) { not_built("select_demo_scenario"); }
json::array scenario_catalog() { not_built("scenario_catalog"); }
