// DemoHandler: the request handler of every connection, with its reply helpers and route table.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

class DemoHandler;
class StoreView;

// Who may take a route: anyone, a signed-in page (others are sent to the login), a signed-in
// API client (others get 401), and whether the body must be declared as JSON (415): an HTML
// form cannot send application/json, so no page of another site can post to such a route.
enum class Guard { none, page, api, json, api_json };

// A row of the route table. A path that ends in "*" takes every path that begins with the rest.
struct Route {
  std::string_view method;
  std::string_view path;
  Guard guard;
  std::function<void(DemoHandler&)> handler;
};

// The rows of one method, and the row that takes every other path.
class RouteTable {
 public:
  // more: rows kept elsewhere, tried after routes.
  RouteTable(std::vector<Route> routes, Route fallback, std::vector<Route> more = {});
  RouteTable(const RouteTable&) = delete;  // the index points into routes_
  RouteTable& operator=(const RouteTable&) = delete;
  const Route& find(std::string_view path) const;

 private:
  std::vector<Route> routes_;
  Route fallback_;
  std::unordered_map<std::string_view, const Route*> exact_;
  std::vector<const Route*> prefixed_;
};

class DemoHandler {
 public:
  DemoHandler(const HttpRequest& req, ResponseSink& sink, std::filesystem::path static_root, int port);

  void handle_get();
  void handle_post();
  void log_message(const std::string& line) const;

 private:
  // A light report answers at once, without waiting for a work slot: a fixed answer, or one
  // that the store held in memory answers in microseconds.
  enum class Weight { heavy, light };
  // A report reads the store given to it; a plain answer depends on the request alone.
  using ReportFn = std::function<json::object(const StoreView&, const QueryParams&)>;
  using PlainFn = std::function<json::object(const QueryParams&)>;

  static const RouteTable& get_routes();
  static const RouteTable& post_routes();
  // The rows of the analyst's tools (notes on dates, comparisons, drill-downs, data health, the
  // section workbook), kept in analyst_routes.cpp; added after the rows above.
  static std::vector<Route> analyst_get_routes();
  static std::vector<Route> analyst_post_routes();
  // Runs work in one of the few work slots that every report and import share.
  static void in_work_slot(const std::function<void()>& work);
  static Route report_route(std::string_view path, ReportFn fn, int status = 200, Weight weight = Weight::heavy);
  static Route plain_route(std::string_view path, PlainFn fn, int status = 200);
  static Route fixed_route(std::string_view method, std::string_view path, Guard guard, json::object answer);
  void dispatch(const RouteTable& table, bool post);
  bool pass_guard(Guard guard);

  // Reply helpers.
  void send_answer(std::string_view body, const std::string& content_type = "text/html; charset=utf-8",
                   int status = 200, const Headers& extra = {});
  void send_json(const json::value& data, int status = 200, const Headers& extra = {});
  void send_file_answer(const std::filesystem::path& file, const std::string& content_type, const Headers& extra);
  void send_redirect(const std::string& location);
  std::string read_request_body(size_t limit) const;
  json::object read_json_body(size_t limit) const;
  json::object read_checked_body(size_t limit) const;
  void send_error(const std::exception& error);

  // Checks made before any route: the Host names this server, a POST comes from its own
  // pages, a JSON route gets JSON. Each throws HttpError.
  void check_host() const;
  void check_origin() const;
  void check_json_type(bool absent_ok = false) const;
  bool same_origin_navigation() const;

  // Sessions and guards.
  std::optional<std::string> cookie_session() const;
  bool is_authenticated() const;
  bool guard_page();
  void check_api() const;

  // Pages.
  void send_login();
  void send_scenario_select();
  void send_reports_page();
  void send_static(const std::string& rest);

  // Routes that do more than call one handler.
  void handle_login();
  void logout_api();
  void logout_page();
  void root_page();
  void select_scenario();
  void reload_scenario();
  // Continue with the active store's own data, or bring the kept one back (restore).
  void open_own_data(bool restore);
  void clear_store();
  void import_preview_upload();
  JsonReply while_client_waits(const std::function<JsonReply(const std::function<bool()>&)>& work);
  void custom_route();
  void send_import_errors();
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
