// The route tables of GET and POST, each row behind its guard, and the one place where a
// refusal or a failure becomes an answer.
#include "server/handler.h"

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#include "common/text.h"
#include "importing/export.h"
#include "reports/core.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "reports/groups.h"
#include "reports/retention.h"
#include "reports/route_funnel.h"
#include "reports/solo.h"
#include "reports/zones.h"
#include "server/pages.h"
#include "server/policy.h"
#include "server/routes.h"
#include "server/sessions.h"
#include "server/work_slots.h"
#include "store/scenarios.h"
#include "store/storage_errors.h"

namespace vantelor {

namespace fs = std::filesystem;

WorkSlots& work_slots() {
  static WorkSlots slots(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return slots;
}

TargetParts split_target(std::string target) {
  if (starts_with(target, "//")) {
    size_t p = target.find_first_not_of('/');
    target = "/" + (p == std::string::npos ? std::string() : target.substr(p));
  }
  TargetParts out;
  size_t cut = target.find_first_of("?#");
  out.path = target.substr(0, cut);
  if (cut != std::string::npos && target[cut] == '?') {
    size_t hash = target.find('#', cut + 1);
    out.raw_query = target.substr(cut + 1, hash == std::string::npos ? std::string::npos : hash - cut - 1);
  }
  size_t last_slash = out.path.rfind('/');
  size_t semi = out.path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi != std::string::npos) out.path.resize(semi);
  return out;
}

json::object auth_me_object() {
  return json::object{
      {"ok", true},
      {"authenticated", true},
      {"user", json::object{{"username", "demo"}, {"display_name", "Vantelor Demo"}, {"login", "demo"}}},
      {"principal",
       json::object{
           {"principal_id", "demo"}, {"provider", "local"}, {"provider_subject", "demo"}, {"is_platform_root", 1}}},
      {"tenant", json::object{{"tenant_id", "demo"}, {"code", "demo"}, {"title", "Demo"}}},
      {"permissions", json::array{"reports.view"}},
  };
}

DemoHandler::DemoHandler(const HttpRequest& req, ResponseSink& sink, fs::path static_root, int port)
    : req_(req), sink_(sink), static_root_(std::move(static_root)), port_(port) {
  TargetParts parts = split_target(req.target);
  path_ = std::move(parts.path);
  raw_query_ = std::move(parts.raw_query);
  query_ = parse_query(raw_query_);
}

void DemoHandler::log_message(const std::string& line) const { access_log(req_.client, line); }

// ---- reply helpers ----

void DemoHandler::send_answer(std::string_view body, const std::string& content_type, http::status status,
                              const Headers& extra) {
  Headers h = {
      {"Content-Type", content_type}, {"Content-Length", std::to_string(body.size())}, {"Cache-Control", "no-store"}};
  h.insert(h.end(), extra.begin(), extra.end());
  append_security_headers(h, content_policy(content_type, body));
  sink_.send(static_cast<int>(status), h, body);
}

void DemoHandler::send_json(const json::value& data, http::status status, const Headers& extra) {
  send_answer(json_bytes(data), kJsonType, status, extra);
}

void DemoHandler::send_file_answer(const fs::path& file, const std::string& content_type, const Headers& extra) {
  size_t size = fs::file_size(file);
  Headers h = {{"Content-Type", content_type}, {"Content-Length", std::to_string(size)}, {"Cache-Control", "no-store"}};
  h.insert(h.end(), extra.begin(), extra.end());
  append_security_headers(h, content_policy(content_type, ""));
  sink_.send_file(static_cast<int>(http::status::ok), h, file.string(), size);
}

void DemoHandler::send_redirect(const std::string& location) {
  sink_.send(static_cast<int>(http::status::found), {{"Location", location}, {"Content-Length", "0"}}, "");
}

std::string DemoHandler::read_request_body(size_t limit) const { return req_.read_body(limit); }

json::object DemoHandler::read_json_body(size_t limit, Fault fault) const {
  const std::string& body = req_.read_body(limit);  // no copy: an import body may be hundreds of megabytes
  if (body.empty()) return {};
  if (!utf8_valid(body)) throw ClientError(fault, "Тело запроса не в кодировке UTF-8");
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) throw ClientError(fault, "Некорректный JSON в теле запроса: " + ec.message());
  if (!v.is_object()) throw ClientError(fault, "Тело запроса должно быть JSON-объектом");
  return std::move(v.as_object());
}

void DemoHandler::send_error(const std::exception& error) {
  std::string trace = "Traceback: " + req_.method + " " + logged_target(req_.target) + "\n" +
                      boost::core::demangle(typeid(error).name()) + ": " + error.what();
  {
    static std::mutex log_mutex;
    std::lock_guard<std::mutex> lock(log_mutex);
    std::cerr << trace << std::endl;
  }
  // Messages may quote what a client sent (the target, a file's text): kept valid UTF-8.
  json::object out{
      {"ok", false}, {"error", utf8_repair(error.what())}, {"trace", verbose_mode() ? utf8_repair(trace) : ""}};
  send_json(out, http::status::internal_server_error);
}

// ---- checks before the routes ----

void DemoHandler::check_host() const {
  const std::string* host = nullptr;
  int hosts = 0;
  for (const auto& [name, value] : req_.headers)
    if (ascii_lower(name) == "host") host = host ? host : &value, ++hosts;
  // HTTP/1.0 clients may leave the Host out; a name that another site resolves to this
  // machine (DNS rebinding) is refused
  bool ok = hosts == 0 ? req_.version < 11 : hosts == 1 && is_local_host(*host);
  if (!ok) throw ClientError(Fault::forbidden, "Запрос отклонён: неизвестное имя сервера в заголовке Host");
}

void DemoHandler::check_origin() const {
  const std::string* origin = req_.header("Origin");
  const std::string* site = req_.header("Sec-Fetch-Site");
  std::string fetch_site = site ? ascii_lower(trim(*site)) : "";
  bool ok = (!origin || is_local_origin(*origin, port_)) && fetch_site != "cross-site" && fetch_site != "same-site";
  if (!ok) throw ClientError(Fault::forbidden, "Запрос отклонён: он отправлен со страницы другого сайта");
}

void DemoHandler::check_json_type(bool absent_ok) const {
  const std::string* type = req_.header("Content-Type");
  // a request without a body reads as the empty object and needs no type
  if (!type && (absent_ok || !req_.has_body())) return;
  if (type && ascii_lower(trim(type->substr(0, type->find(';')))) == "application/json") return;
  throw ClientError(Fault::unsupported_type,
                    "Тело запроса должно быть в формате JSON (Content-Type: application/json)");
}

// A navigation of this server's own pages, or an address typed in: never an image or a link
// on another site's page. Clients that send no fetch metadata (scripts) count as such.
bool DemoHandler::same_origin_navigation() const {
  const std::string* site = req_.header("Sec-Fetch-Site");
  if (!site) return true;
  std::string s = ascii_lower(trim(*site));
  return s == "same-origin" || s == "none";
}

// ---- sessions ----

std::optional<std::string> DemoHandler::cookie_session() const {
  const std::string* cookie = req_.header("Cookie");
  return session_from_cookie(cookie ? *cookie : std::string());
}

bool DemoHandler::is_authenticated() const { return cookie_session().has_value(); }

std::string return_query(const std::string& path, const std::string& raw_query) {
  if (path != "/" || raw_query.empty()) return "";
  const char* const hex = "0123456789ABCDEF";
  std::string out = "?next=";
  for (unsigned char c : "/?" + raw_query) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool DemoHandler::guard_page() {
  if (is_authenticated()) return true;
  send_redirect("/login" + return_query(path_, raw_query_));
  return false;
}

void DemoHandler::check_api() const {
  if (!is_authenticated()) throw ClientError(Fault::not_signed_in, "auth_required");
}

// ---- pages ----

void DemoHandler::send_login() { send_answer(login_page_html()); }
void DemoHandler::send_scenario_select() { send_answer(select_page_html()); }
void DemoHandler::send_reports_page() { send_answer(reports_page_html(static_root_)); }

void DemoHandler::send_static(const std::string& rest) {
  // Whatever the file system says (a name too long, a loop of links, a file that cannot be
  // read), the answer is "not found": no error message carries a path of this machine.
  std::optional<fs::path> file;
  try {
    file = static_file_for(static_root_, rest);
  } catch (const std::exception&) {
    file.reset();
  }
  std::string bytes;
  bool read = false;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    read = in && !in.bad();
  }
  if (!read) return send_answer("not found", "text/plain; charset=utf-8", http::status::not_found);
  send_answer(bytes, media_type_for(*file));
}

// ---- dispatch ----

void DemoHandler::handle_get() { dispatch(get_routes(), false); }
void DemoHandler::handle_post() { dispatch(post_routes(), true); }

namespace {

// How a refusal is answered: {"ok": false, "error": its message} with its status, without a
// trace; or the error answer of any failure (status 500, {"ok", "error", "trace"}, the trace
// written to standard error).
enum class AnswerForm { refusal, error_answer };

struct FaultAnswer {
  http::status status;
  AnswerForm form;
};

// The one table from what went wrong to the status it answers. A fault without its row does not
// compile (-Wswitch).
constexpr FaultAnswer answer_of(Fault fault) {
  switch (fault) {
    case Fault::bad_input: return {http::status::bad_request, AnswerForm::refusal};
    case Fault::not_signed_in: return {http::status::unauthorized, AnswerForm::refusal};
    case Fault::forbidden: return {http::status::forbidden, AnswerForm::refusal};
    case Fault::not_found: return {http::status::not_found, AnswerForm::refusal};
    case Fault::conflict: return {http::status::conflict, AnswerForm::refusal};
    case Fault::unsupported_type: return {http::status::unsupported_media_type, AnswerForm::refusal};
    case Fault::too_many_logins: return {http::status::too_many_requests, AnswerForm::refusal};
    case Fault::busy: return {http::status::service_unavailable, AnswerForm::refusal};
    case Fault::no_room: return {http::status::insufficient_storage, AnswerForm::refusal};
    // The program's contract: a body that is no JSON object, sent to the login, the scenario
    // selection (or its reload) or an import route, gets the error answer of a failure; their
    // callers rely on it.
    case Fault::invalid_json_body: return {http::status::internal_server_error, AnswerForm::error_answer};
  }
  return {http::status::internal_server_error, AnswerForm::error_answer};
}

// The failures that are not a ClientError: a body longer than its POST route takes (the layer
// answers the others of BodyReadError), a full disk (with our text), and any other failure
// (internal_server_error with its trace, send_error; a storage failure with our text).
constexpr http::status kBodyTooLarge = http::status::payload_too_large;
constexpr http::status kDiskFull = http::status::insufficient_storage;

}  // namespace

// The one place where a refusal or a failure becomes an answer, by the table above.
void DemoHandler::dispatch(const RouteTable& table, bool post) {
  try {
    check_host();
    if (post) check_origin();
    const Route& route = table.find(path_);
    if (!pass_guard(route.guard)) return;
    route.handler(*this);
  } catch (const BodyReadError& e) {
    if (!post || e.status != static_cast<int>(kBodyTooLarge)) throw;  // the layer answers it
    send_json(json::object{{"ok", false}, {"error", "Тело запроса слишком велико для этого адреса"}}, kBodyTooLarge);
  } catch (const ClientError& e) {
    send_refusal(e);
  } catch (const std::exception& e) {
    if (sink_.failed()) throw;  // the answer could not be written: nothing more can be sent
    // a text of SQLite or of the file system names files of this machine: it goes to standard
    // error, the client gets ours
    if (is_disk_full(e) || is_storage_error(e)) log_storage_error(req_.request_line(), e);
    if (is_disk_full(e))
      send_json(json::object{{"ok", false}, {"error", kDiskFullMessage}}, kDiskFull);
    else if (is_storage_error(e))
      send_error(std::runtime_error(kStorageFailedMessage));
    else
      send_error(e);
  }
}

void DemoHandler::send_refusal(const ClientError& refusal) {
  const FaultAnswer answer = answer_of(refusal.fault);
  if (answer.form == AnswerForm::error_answer) return send_error(refusal);
  // a message may quote what the client sent (a part of its file): kept valid UTF-8
  send_json(json::object{{"ok", false}, {"error", utf8_repair(refusal.what())}}, answer.status);
}

bool DemoHandler::pass_guard(Guard guard) {
  switch (guard) {
    case Guard::none: return true;
    case Guard::page: return guard_page();
    case Guard::json: check_json_type(); return true;
    case Guard::api: check_api(); return true;
    case Guard::api_json:
      check_api();
      check_json_type();
      return true;
  }
  return true;
}

const Route& RouteTable::find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return *it->second;
  for (const Route* r : prefixed_)
    if (starts_with(path, r->path.substr(0, r->path.size() - 1))) return *r;
  return fallback_;
}

RouteTable::RouteTable(std::vector<Route> routes, Route fallback, std::vector<Route> more)
    : routes_(std::move(routes)), fallback_(std::move(fallback)) {
  for (Route& r : more) routes_.push_back(std::move(r));
  for (const Route& r : routes_) {
    if (!r.path.empty() && r.path.back() == '*')
      prefixed_.push_back(&r);
    else
      exact_.emplace(r.path, &r);
  }
}

// A report row: its handler's object over the active store under the API guard, computed in a
// work slot unless light (opening the store may wait for its snapshot to be built).
Route DemoHandler::report_route(std::string_view path, ReportFn fn, http::status status, Weight weight) {
  return {"GET", path, Guard::api, [fn = std::move(fn), status, weight](DemoHandler& h) {
            const auto answer = [&] { return fn(StoreView::open(), h.query_); };
            h.send_json(weight == Weight::light ? answer() : in_slot(answer), status);
          }};
}

// A report answered as JSON text, in a work slot like the others.
Route DemoHandler::text_report_route(std::string_view path, TextReportFn fn) {
  return {"GET", path, Guard::api, [fn = std::move(fn)](DemoHandler& h) {
            h.send_answer(in_slot([&] { return fn(StoreView::open(), h.query_); }), kJsonType);
          }};
}

// An answer of the request alone under the API guard, at once.
Route DemoHandler::plain_route(std::string_view path, PlainFn fn, http::status status) {
  return {"GET", path, Guard::api, [fn = std::move(fn), status](DemoHandler& h) { h.send_json(fn(h.query_), status); }};
}

// A fixed answer, the same for everyone.
Route DemoHandler::fixed_route(std::string_view method, std::string_view path, Guard guard, json::object answer) {
  return {method, path, guard, [answer = std::move(answer)](DemoHandler& h) { h.send_json(answer); }};
}

const RouteTable& DemoHandler::get_routes() {
  // Only the first call builds the table: the helpers below are captureless and cost nothing.
  const auto redirect_by_session = [](DemoHandler& h) { h.send_redirect(h.is_authenticated() ? "/" : "/login"); };
  const auto demo_status = [] { return json::object{{"ok", true}, {"status", "demo"}, {"enabled", true}}; };
  const auto page_to_root = [](DemoHandler& h) { h.send_redirect(h.raw_query_.empty() ? "/" : "/?" + h.raw_query_); };
  static const RouteTable table(
      {
          {"GET", "", Guard::none, redirect_by_session},
          {"GET", "/", Guard::page, get_root},
          {"GET", "/login", Guard::none,
           [](DemoHandler& h) { h.is_authenticated() ? h.send_redirect("/select") : h.send_login(); }},
          {"GET", "/select", Guard::page, [](DemoHandler& h) { h.send_scenario_select(); }},
          {"GET", "/logout", Guard::none, get_logout},
          {"GET", "/static/*", Guard::none, [](DemoHandler& h) { h.send_static(h.path_.substr(8)); }},
          {"GET", "/analytics", Guard::page, page_to_root},
          {"GET", "/app", Guard::page, page_to_root},
          {"GET", "/v2/reports_v2", Guard::page, page_to_root},
          {"GET", "/api/auth/me", Guard::api, [](DemoHandler& h) { h.send_json(auth_me_object()); }},
          fixed_route("GET", "/api/profile/branding", Guard::none,
                      {{"ok", true},
                       {"brand_title", "Vantelor"},
                       {"brand_subtitle", "Аналитика посетителей"},
                       {"logo_url", "/static/img/logo.svg"}}),
          fixed_route("GET", "/api/profile/preferences", Guard::none, {{"ok", true}, {"preferences", json::object{}}}),
          fixed_route("GET", "/api/audit/page_view", Guard::none, {{"ok", true}}),
          // from the store held in memory: no slot
          {"GET", "/api/demo/state", Guard::api, [](DemoHandler& h) { h.send_json(demo_state()); }},
          {"GET", "/api/demo/own_data", Guard::api,
           [](DemoHandler& h) { h.send_json(in_slot([] { return own_data_state(); })); }},
          {"GET", "/api/reports_v2/export.csv", Guard::api, get_export_csv},
          {"GET", "/api/reports/export.csv", Guard::api, get_export_csv},
          {"GET", "/api/import/template.xlsx", Guard::none,
           [](DemoHandler& h) {
             h.send_answer(template_xlsx(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                           http::status::ok, {{"Content-Disposition", "attachment; filename=vantelor_template.xlsx"}});
           }},
          {"GET", "/api/import/sample.json", Guard::none,
           [](DemoHandler& h) {
             h.send_answer(sample_json(), kJsonType, http::status::ok,
                           {{"Content-Disposition", "attachment; filename=vantelor_sample.json"}});
           }},
          {"GET", "/api/import/errors", Guard::api, get_import_errors},
          {"GET", "/api/import/progress", Guard::api, get_import_progress},
          {"GET", "/api/import/warnings", Guard::api, get_import_warnings},
          report_route("/api/reports/meta", reports_meta, http::status::ok, Weight::light),
          report_route("/api/reports/data", reports_data),
          report_route("/api/reports/analytics", reports_analytics),
          report_route("/api/reports/retention", retention),
          report_route("/api/reports/anomalies", anomalies),
          report_route("/api/reports/scenarios", scenarios),
          report_route("/api/reports/zone_analytics/summary", zone_summary),
          report_route("/api/reports/zone_analytics/pairs", zone_pairs),
          report_route("/api/reports/zone_analytics/hourly", zone_hourly),
          report_route("/api/reports/zone_analytics/duration_distribution", zone_duration),
          report_route("/api/reports/zone_analytics/quality", zone_quality),
          report_route("/api/reports/zone_analytics/coverage", zone_coverage),
          plain_route("/api/reports/zone_analytics/meta", [](const QueryParams&) { return zone_meta(); }),
          report_route("/api/reports/group_analytics/summary", group_summary),
          report_route("/api/reports/group_analytics/size_distribution", group_size),
          report_route("/api/reports/group_analytics/routes",
                       [](const StoreView& store, const QueryParams& q) {
                         return group_routes(store, q, param_text(q, "route_quality", "normal"));
                       }),
          text_report_route("/api/reports/group_analytics/groups", group_groups_text),
          report_route("/api/reports/group_analytics/group_detail", group_detail),
          plain_route("/api/reports/group_analytics/debug_frames", group_debug_frames),
          plain_route("/api/reports/group_analytics/export_debug_pack", group_export_debug_pack,
                      http::status::bad_request),
          plain_route("/api/reports/group_analytics/validate_day", group_validate),
          fixed_route("GET", "/api/reports/group_analytics/status", Guard::api, demo_status()),
          fixed_route("GET", "/api/group_analytics/status", Guard::api, demo_status()),
          fixed_route("GET", "/api/reports/solo_analytics/status", Guard::api, demo_status()),
          text_report_route("/api/reports/solo_analytics/export_json", solo_export_text),
          report_route("/api/reports/solo_analytics/visitor_detail", solo_visitor_detail),
          plain_route("/api/object_plans/active", object_plan_active, http::status::not_found),
          plain_route("/api/reports/visitor_routes_3d", visitor_routes_3d, http::status::not_found),
      },
      {"GET", "*", Guard::none, redirect_by_session}, analyst_get_routes());
  return table;
}

const RouteTable& DemoHandler::post_routes() {
  static const RouteTable table(
      {
          {"POST", "/api/auth/login", Guard::json, post_login},
          {"POST", "/api/auth/logout", Guard::none, post_logout},
          {"POST", "/api/demo/select", Guard::api_json, post_select},
          {"POST", "/api/demo/load", Guard::api_json, post_load},
          {"POST", "/api/demo/continue", Guard::api_json, post_continue},
          {"POST", "/api/demo/restore", Guard::api_json, post_restore},
          {"POST", "/api/demo/clear", Guard::api_json, post_clear},
          {"POST", "/api/import/preview", Guard::api_json, post_import_preview},
          {"POST", "/api/import/commit", Guard::api_json, post_import_commit},
          {"POST", "/api/import/cancel", Guard::api_json, post_import_cancel},
          {"POST", "/api/import/warnings", Guard::api_json, post_import_warnings},
          // a body that is no JSON object is the client's error here
          {"POST", "/api/reports/zone_analytics/custom_route", Guard::api_json,
           [](DemoHandler& h) {
             json::object body = h.read_json_body(kMappingBody, Fault::bad_input);
             h.send_json(in_slot([&] { return zone_custom_route(StoreView::open(), h.query_, body); }));
           }},
          {"POST", "/api/reports/zone_analytics/route_funnel", Guard::api_json,
           [](DemoHandler& h) {
             RouteSteps route = route_steps(h.read_request_body(kMappingBody));
             if (!route.error.empty()) throw ClientError(Fault::bad_input, route.error);
             h.send_json(in_slot([&] { return route_funnel(StoreView::open(), h.query_, route.zones); }));
           }},
          fixed_route("POST", "/api/audit/page_view", Guard::api, {{"ok", true}}),
          {"POST", "/api/exports/tabular", Guard::api,
           [](DemoHandler&) -> void { throw ClientError(Fault::bad_input, "Экспорт графиков отключён в демо"); }},
      },
      // the path is the raw target: its bytes are repaired so that the answer stays UTF-8
      {"POST", "*", Guard::api,
       [](DemoHandler& h) {
         h.send_json(json::object{{"ok", false}, {"error", "endpoint_hidden_in_demo"}, {"path", utf8_repair(h.path_)}},
                     http::status::not_found);
       }},
      analyst_post_routes());
  return table;
}

}  // namespace vantelor
