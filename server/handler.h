// DemoHandler: the request handler of every connection, with its reply helpers and route table.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/query.h"
#include "server/http.h"

namespace vantelor {

// Path and raw query of a request target: "//" folded, ";" in the last segment ends the path.
struct TargetParts {
  std::string path;
  std::string raw_query;
};
TargetParts split_target(std::string target);

class DemoHandler {
 public:
  DemoHandler(const HttpRequest& req, ResponseSink& sink, std::filesystem::path static_root, int port);

  void handle_get();
  void handle_post();
  void log_message(const std::string& line) const;

 private:
  // Reply helpers.
  void send_answer(std::string_view body, const std::string& content_type = "text/html; charset=utf-8",
                   int status = 200, const Headers& extra = {});
  void send_json(const json::value& data, int status = 200, const Headers& extra = {});
  void send_file_answer(const std::filesystem::path& file, const std::string& content_type, const Headers& extra);
  void send_redirect(const std::string& location);
  std::string read_request_body(size_t limit) const;
  json::object read_json_body(size_t limit) const;
  void send_error(const std::exception& error);

  // Checks made before any route: the Host names this server, a POST comes from its own
  // pages, a JSON route gets JSON. Each answers the refusal itself and returns false.
  bool host_allowed();
  bool origin_allowed();
  bool has_json_type(bool absent_ok = false);
  bool same_origin_navigation() const;

  // Sessions and guards.
  std::optional<std::string> cookie_session() const;
  bool is_authenticated() const;
  bool guard_page();
  bool guard_api();

  // Pages.
  void send_login();
  void send_scenario_select();
  void send_reports_page();
  void send_static(const std::string& rest);

  // Routes that do more than call one handler.
  void route_get();
  void route_post();
  void handle_login();
  void logout_api();
  void root_page();
  void select_scenario();
  void reload_scenario();
  void send_export_csv();

  const HttpRequest& req_;
  ResponseSink& sink_;
  std::filesystem::path static_root_;
  int port_;
  std::string path_;
  std::string raw_query_;
  QueryParams query_;
};

// The object of /api/auth/me.
json::object auth_me_object();

}  // namespace vantelor
