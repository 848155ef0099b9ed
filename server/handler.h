// DemoHandler: the request handler of every connection, with its reply helpers and route table.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/query.h"
#include "server/http.h"

// Path and raw query of a request target: "//" folded, ";" in the last segment ends the path.
struct TargetParts {
  std::string path;
  std::string raw_query;
};
TargetParts split_target(std::string target);

class DemoHandler {
 public:
  DemoHandler(const HttpRequest& req, ResponseSink& sink, std::filesystem::path static_root, int port);

  void do_GET();
  void do_POST();
  void log_message(const std::string& line) const;

 private:
  // Reply helpers.
  void _send(std::string_view body, const std::string& content_type = "text/html; charset=utf-8", int status = 200,
             const Headers& extra = {});
  void _send_json(const json::value& data, int status = 200, const Headers& extra = {});
  void _send_file(const std::filesystem::path& file, const std::string& content_type, const Headers& extra);
  void _redirect(const std::string& location);
  std::string _read_body(size_t limit) const;
  json::object _read_json(size_t limit) const;
  void _send_error(const std::exception& error);

  // Checks made before any route: the Host names this server, a POST comes from its own
  // pages, a JSON route gets JSON. Each answers the refusal itself and returns false.
  bool _host_allowed();
  bool _origin_allowed();
  bool _json_type(bool absent_ok = false);
  bool _same_origin_navigation() const;

  // Sessions and guards.
  std::optional<std::string> _cookie_session() const;
  bool _is_auth() const;
  bool _guard_page();
  bool _guard_api();

  // Pages.
  void _send_login();
  void _send_scenario_select();
  void _send_reports_page();
  void _send_static(const std::string& rest);

  // Routes that do more than call one handler.
  void _route_get();
  void _route_post();
  void _login();
  void _logout_api();
  void _root_page();
  void _select_scenario();
  void _reload_scenario();
  void _export_csv();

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
