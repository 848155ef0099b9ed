// DemoHandler: the request handler of every connection, with its route table, guards and reply
// helpers. The route bodies that do more than answer one call live in routes_*.cpp by area.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "common/errors.h"
#include "common/json.h"
#include "common/query.h"
#include "server/http.h"

namespace vantelor {

namespace http = boost::beast::http;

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

  // The request, as the route bodies (routes_*.cpp) read it.
  const HttpRequest& request() const { return req_; }
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  const QueryParams& query() const { return query_; }

  // Reply helpers.
  void send_answer(std::string_view body, const std::string& content_type = "text/html; charset=utf-8",
                   http::status status = http::status::ok, const Headers& extra = {});
  void send_json(const json::value& data, http::status status = http::status::ok, const Headers& extra = {});
  void send_file_answer(const std::filesystem::path& file, const std::string& content_type, const Headers& extra);
  void send_redirect(const std::string& location);
  void send_reports_page();
  std::string read_request_body(size_t limit) const;
  // The body as a JSON object (an empty body reads as the empty one); a body that is none is
  // refused with `fault`, by default the error answer that the callers of the login, the
  // scenario selection and the import rely on.
  json::object read_json_body(size_t limit, Fault fault = Fault::invalid_json_body) const;

  // A body declared as JSON, or none where absent_ok (else Fault::unsupported_type).
  void check_json_type(bool absent_ok = false) const;
  // A navigation of this server's own pages, or an address typed in.
  bool same_origin_navigation() const;
  std::optional<std::string> cookie_session() const;
  bool is_authenticated() const;

 private:
  // A light report answers at once, without waiting for a work slot: a fixed answer, or one
  // that the store held in memory answers in microseconds.
  enum class Weight { heavy, light };
  // A report reads the store given to it; a plain answer depends on the request alone.
  using ReportFn = std::function<json::object(const StoreView&, const QueryParams&)>;
  using PlainFn = std::function<json::object(const QueryParams&)>;
  // A report whose answer is megabytes of JSON, written as text without a tree.
  using TextReportFn = std::function<std::string(const StoreView&, const QueryParams&)>;

  static const RouteTable& get_routes();
  static const RouteTable& post_routes();
  // The rows of the analyst's tools (notes on dates, comparisons, drill-downs, data health, the
  // section workbook), kept in analyst_routes.cpp; added after the rows above.
  static std::vector<Route> analyst_get_routes();
  static std::vector<Route> analyst_post_routes();
  static Route report_route(std::string_view path, ReportFn fn, http::status status = http::status::ok,
                            Weight weight = Weight::heavy);
  static Route text_report_route(std::string_view path, TextReportFn fn);
  static Route plain_route(std::string_view path, PlainFn fn, http::status status = http::status::ok);
  static Route fixed_route(std::string_view method, std::string_view path, Guard guard, json::object answer);
  void dispatch(const RouteTable& table, bool post);
  bool pass_guard(Guard guard);
  // A refusal, answered as its fault's row of the table beside the dispatch says.
  void send_refusal(const ClientError& refusal);
  // The error answer: 500 with the error's text and its trace (in verbose mode; always written
  // to standard error).
  void send_error(const std::exception& error);

  // Checks made before any route: the Host names this server, a POST comes from its own
  // pages. Each throws ClientError.
  void check_host() const;
  void check_origin() const;

  // Guards.
  bool guard_page();
  void check_api() const;

  // Pages.
  void send_login();
  void send_scenario_select();
  void send_static(const std::string& rest);

  const HttpRequest& req_;
  ResponseSink& sink_;
  std::filesystem::path static_root_;
  int port_;
  std::string path_;
  std::string raw_query_;
  QueryParams query_;
};

// The reports page with its filters, as the login and scenario pages carry it to come back to
// after them ("?next=%2F%3Fsite%3D..."); "" for the bare page or another path.
std::string return_query(const std::string& path, const std::string& raw_query);

// The object of /api/auth/me.
json::object auth_me_object();

}  // namespace vantelor
