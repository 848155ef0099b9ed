// Start-up: the preferred port, the port choice, the resource directory and the serving loop.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "server/http.h"

namespace vantelor {

constexpr const char* kHost = "127.0.0.1";

// VANTELOR_DEMO_PORT: 8765 when absent or empty; throws when it is not a decimal integer.
int default_port_from_env();
// The first of preferred .. preferred+49 that binds on 127.0.0.1; throws when none does.
int pick_port(int preferred);
// A path in the resource directory (the executable's directory).
std::filesystem::path resource_path(std::initializer_list<std::string> parts);
// True unless VANTELOR_DEMO_NO_BROWSER is exactly "1", "yes" or "true".
bool should_open_browser();
// The server's request handler: a DemoHandler per request over the given static tree, for a
// server bound to the given port (requests must name it in their Host).
RequestHandler demo_request_handler(const std::filesystem::path& static_root, int port);
// Runs the program; returns the exit status.
int run_main();

}  // namespace vantelor
