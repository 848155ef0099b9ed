#include "importing/export.h"

#include "common/json.h"

void export_csv(std::ostream&) { not_built("export_csv"); }
std::string template_xlsx() { not_built("template_xlsx"); }
std::string sample_json() { not_built("sample_json"); }
