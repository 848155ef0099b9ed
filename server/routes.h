// The route bodies that do more than answer one call, by area: sign-in (routes_auth.cpp), the
// scenarios and the store's own data (routes_scenarios.cpp), import and export
// (routes_import.cpp). Each answers through the handler's reply helpers and throws ClientError
// for a refusal; the route table gives each its guard.
#pragma once
#include <cstddef>

#include "server/handler.h"

namespace vantelor {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";

// Request bodies by route: a login and the small JSON routes need a few KiB, a commit's mapping
// repeats the file's column names, a preview carries a whole file.
constexpr size_t kLoginBody = size_t{4} * 1024;
constexpr size_t kSmallJsonBody = size_t{4} * 1024;
constexpr size_t kMappingBody = size_t{64} * 1024;
constexpr size_t kUploadBody = kBodyLimit;

// Sign-in.
void post_login(DemoHandler& h);
void post_logout(DemoHandler& h);
void get_logout(DemoHandler& h);

// Scenarios and own data.
void get_root(DemoHandler& h);
void post_select(DemoHandler& h);
void post_load(DemoHandler& h);
void post_continue(DemoHandler& h);
void post_restore(DemoHandler& h);
void post_clear(DemoHandler& h);

// Import and export.
void post_import_preview(DemoHandler& h);
void post_import_commit(DemoHandler& h);
void post_import_cancel(DemoHandler& h);
void post_import_warnings(DemoHandler& h);
void get_import_warnings(DemoHandler& h);
void get_import_errors(DemoHandler& h);
void get_import_progress(DemoHandler& h);
void get_export_csv(DemoHandler& h);

}  // namespace vantelor
