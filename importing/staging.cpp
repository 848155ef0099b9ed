#include "importing/staging.h"

JsonReply import_preview(const json::object&) { not_built("import_preview"); }
JsonReply import_commit(const json::object&) { not_built("import_commit"); }
