// The route table: GET and POST rows tried in order, each behind its guard, all under one
// catch-all that turns any failure into the 500 error answer.
#include "server/handler.h"

#include <atomic>
#include <boost/core/demangle.hpp>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "importing/export.h"
#include "importing/staging.h"
#include "reports/core.h"
#include "reports/groups.h"
#include "reports/import_errors.h"
#include "reports/query.h"
#include "reports/retention.h"
#include "reports/route_funnel.h"
#include "reports/snapshot.h"
#include "reports/solo.h"
#include "reports/zones.h"
#include "server/pages.h"
#include "server/policy.h"
#include "server/sessions.h"
#include "store/db.h"
#include "store/scenarios.h"

namespace vantelor {

namespace fs = std::filesystem;

namespace {

const char* kJsonType = "application/json; charset=utf-8";

// Request bodies by route: a login and the small JSON routes need a few KiB, a commit's mapping
// repeats the file's column names, a preview carries a whole file.
constexpr size_t kLoginBody = 4 * 1024;
constexpr size_t kSmallJsonBody = 4 * 1024;
constexpr size_t kMappingBody = 64 * 1024;
constexpr size_t kUploadBody = kBodyLimit;

// POST routes that read a JSON body or change the store: an HTML form cannot send
// application/json, so no page of another site can post to them.
const std::unordered_set<std::string> kJsonRoutes = {"/api/demo/select",
                                                     "/api/demo/load",
                                                     "/api/demo/clear",
                                                     "/api/import/preview",
                                                     "/api/import/commit",
                                                     "/api/reports/zone_analytics/custom_route",
                                                     "/api/reports/zone_analytics/route_funnel"};

// Uploads in flight at once: each is held in memory, with its decoded bytes, until its file is
// parsed and staged. More are told to come back instead of queueing with their bodies.
constexpr int kLargeBodies = 2;
std::atomic<int> g_large_bodies{0};

struct LargeBodyPermit {
  bool held = ++g_large_bodies <= kLargeBodies;
  LargeBodyPermit() {
    if (!held) --g_large_bodies;
  }
  ~LargeBodyPermit() {
    if (held) --g_large_bodies;
  }
  LargeBodyPermit(const LargeBodyPermit&) = delete;
  LargeBodyPermit& operator=(const LargeBodyPermit&) = delete;
};

using ReportFn = std::function<json::object(const QueryParams&)>;
// A light row answers at once, without waiting for a work slot: a fixed answer, or one that the
// store held in memory answers in microseconds.
enum class Weight { heavy, light };
// An answer of megabytes comes as its JSON text (text), written without a tree.
using ReportTextFn = std::function<std::string(const QueryParams&)>;
struct ReportRow {
  ReportFn fn;
  int status = 200;
  Weight weight = Weight::heavy;
  ReportTextFn text = nullptr;
};

std::string first_param(const QueryParams& q, const std::string& name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

// GET rows 17 to 43: API guard, the handler's object, status 200 unless noted.
const std::unordered_map<std::string, ReportRow>& report_rows() {
  static const std::unordered_map<std::string, ReportRow> rows = {
      {"/api/reports/meta", {reports_meta, 200, Weight::light}},
      {"/api/reports/data", {reports_data}},
      {"/api/reports/analytics", {reports_analytics}},
      {"/api/reports/retention", {retention}},
      {"/api/reports/anomalies", {anomalies}},
      {"/api/reports/scenarios", {scenarios}},
      {"/api/reports/zone_analytics/summary", {zone_summary}},
      {"/api/reports/zone_analytics/pairs", {zone_pairs}},
      {"/api/reports/zone_analytics/hourly", {zone_hourly}},
      {"/api/reports/zone_analytics/duration_distribution", {zone_duration}},
      {"/api/reports/zone_analytics/quality", {zone_quality}},
      {"/api/reports/zone_analytics/coverage", {zone_coverage}},
      {"/api/reports/zone_analytics/meta", {[](const QueryParams&) { return zone_meta(); }, 200, Weight::light}},
      {"/api/reports/group_analytics/summary", {group_summary}},
      {"/api/reports/group_analytics/size_distribution", {group_size}},
      {"/api/reports/group_analytics/routes", {[](const QueryParams& q) {
         std::string quality = first_param(q, "route_quality");
         return group_routes(q, quality.empty() ? "normal" : quality);
       }}},
      {"/api/reports/group_analytics/groups", {group_groups}},
      {"/api/reports/group_analytics/group_detail", {group_detail}},
      {"/api/reports/group_analytics/debug_frames", {group_debug_frames, 200, Weight::light}},
      {"/api/reports/group_analytics/export_debug_pack", {group_export_debug_pack, 400, Weight::light}},
      {"/api/reports/group_analytics/validate_day", {group_validate, 200, Weight::light}},
      {"/api/reports/group_analytics/status",
       {[](const QueryParams&) {
          return json::object{{"ok", true}, {"status", "demo"}, {"enabled", true}};
        },
        200, Weight::light}},
      {"/api/group_analytics/status",
       {[](const QueryParams&) {
          return json::object{{"ok", true}, {"status", "demo"}, {"enabled", true}};
        },
        200, Weight::light}},
      {"/api/reports/solo_analytics/status",
       {[](const QueryParams&) {
          return json::object{{"ok", true}, {"status", "demo"}, {"enabled", true}};
        },
        200, Weight::light}},
      {"/api/reports/solo_analytics/export_json", {nullptr, 200, Weight::heavy, solo_export_text}},
      {"/api/reports/solo_analytics/visitor_detail", {solo_visitor_detail}},
      {"/api/object_plans/active", {object_plan_active, 404, Weight::light}},
      {"/api/reports/visitor_routes_3d", {visitor_routes_3d, 404, Weight::light}},
  };
  return rows;
}

// "/?lang=ru&site=__all__&tz_add=3&score_min=0" with the store's first and last day.
std::string default_query_target() {
  std::string start, end;
  try {
    json::object f = StoreView::open().store_summary();
    start = std::string(f["date_from"].as_string());
    std::string to = std::string(f["date_to"].as_string());
    end = to.empty() ? start : to;
  } catch (const std::exception&) {
    start.clear();
    end.clear();
  }
  std::vector<std::pair<std::string, std::string>> params = {
      {"lang", "ru"}, {"site", std::string(SITE_ALL)}, {"tz_add", "3"}, {"score_min", "0"}};
  if (!start.empty()) params.emplace_back("date_from", start);
  if (!end.empty()) params.emplace_back("date_to", end);
  return "/?" + urlencode(params);
}

// Work on the store or on an upload runs in one of a few slots, taken in arrival order: a crowd
// of requests queues here instead of computing all at once (each report holds its rows in
// memory, each import its file, each login a password hash's work area) and instead of holding
// SQLite's read locks long enough to starve a writer past its busy timeout. Sending the answer
// holds no slot, so a client that reads slowly delays nobody.
class WorkSlots {
 public:
  explicit WorkSlots(uint64_t slots) : slots_(slots) {}
  template <class F>
  auto run(F&& f) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const uint64_t ticket = next_ticket_++;
      if (ticket >= released_ + slots_) {
        // each waiter is woken alone, when its turn comes
        std::condition_variable turn;
        waiting_[ticket] = &turn;
        turn.wait(lock, [&] { return ticket < released_ + slots_; });
        waiting_.erase(ticket);
      }
    }
    struct Release {
      WorkSlots& w;
      ~Release() {
        std::lock_guard<std::mutex> lock(w.mutex_);
        ++w.released_;
        auto next = w.waiting_.find(w.released_ + w.slots_ - 1);
        if (next != w.waiting_.end()) next->second->notify_one();
      }
    } release{*this};
    return f();
  }

 private:
  std::mutex mutex_;
  const uint64_t slots_;
  uint64_t next_ticket_ = 0;
  uint64_t released_ = 0;
  std::map<uint64_t, std::condition_variable*> waiting_;
};

WorkSlots& work_slots() {
  static WorkSlots slots(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return slots;
}

template <class F>
auto in_slot(F&& f) {
  return work_slots().run(std::forward<F>(f));
}

std::string body_text(const json::object& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !json_truthy(it->value())) return "";
  return json_text(it->value());
}

}  // namespace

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

void DemoHandler::send_answer(std::string_view body, const std::string& content_type, int status,
                              const Headers& extra) {
  Headers h = {
      {"Content-Type", content_type}, {"Content-Length", std::to_string(body.size())}, {"Cache-Control", "no-store"}};
  h.insert(h.end(), extra.begin(), extra.end());
  append_security_headers(h, content_policy(content_type, body));
  sink_.send(status, h, body);
}

void DemoHandler::send_json(const json::value& data, int status, const Headers& extra) {
  send_answer(json_bytes(data), kJsonType, status, extra);
}

void DemoHandler::send_file_answer(const fs::path& file, const std::string& content_type, const Headers& extra) {
  size_t size = fs::file_size(file);
  Headers h = {{"Content-Type", content_type}, {"Content-Length", std::to_string(size)}, {"Cache-Control", "no-store"}};
  h.insert(h.end(), extra.begin(), extra.end());
  append_security_headers(h, content_policy(content_type, ""));
  sink_.send_file(200, h, file.string(), size);
}

void DemoHandler::send_redirect(const std::string& location) {
  sink_.send(302, {{"Location", location}, {"Content-Length", "0"}}, "");
}

std::string DemoHandler::read_request_body(size_t limit) const { return req_.read_body(limit); }

json::object DemoHandler::read_json_body(size_t limit) const {
  const std::string& body = req_.read_body(limit);  // no copy: an import body may be hundreds of megabytes
  if (body.empty()) return {};
  if (!utf8_valid(body)) throw std::runtime_error("Тело запроса не в кодировке UTF-8");
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) throw std::runtime_error("Некорректный JSON в теле запроса: " + ec.message());
  if (!v.is_object()) throw std::runtime_error("Тело запроса должно быть JSON-объектом");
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
  send_json(out, 500);
}

// ---- checks before the routes ----

bool DemoHandler::host_allowed() {
  const std::string* host = nullptr;
  int hosts = 0;
  for (const auto& [name, value] : req_.headers)
    if (ascii_lower(name) == "host") host = host ? host : &value, ++hosts;
  // HTTP/1.0 clients may leave the Host out; a name that another site resolves to this
  // machine (DNS rebinding) is refused
  bool ok = hosts == 0 ? req_.version < 11 : hosts == 1 && is_local_authority(*host, port_);
  if (!ok)
    send_json(json::object{{"ok", false}, {"error", "Запрос отклонён: неизвестное имя сервера в заголовке Host"}}, 403);
  return ok;
}

bool DemoHandler::origin_allowed() {
  const std::string* origin = req_.header("Origin");
  const std::string* site = req_.header("Sec-Fetch-Site");
  std::string fetch_site = site ? ascii_lower(trim(*site)) : "";
  bool ok = (!origin || is_local_origin(*origin, port_)) && fetch_site != "cross-site" && fetch_site != "same-site";
  if (!ok)
    send_json(json::object{{"ok", false}, {"error", "Запрос отклонён: он отправлен со страницы другого сайта"}}, 403);
  return ok;
}

bool DemoHandler::has_json_type(bool absent_ok) {
  const std::string* type = req_.header("Content-Type");
  if (!type && absent_ok) return true;
  if (type && ascii_lower(trim(type->substr(0, type->find(';')))) == "application/json") return true;
  send_json(json::object{{"ok", false},
                         {"error", "Тело запроса должно быть в формате JSON (Content-Type: application/json)"}},
            415);
  return false;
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

bool DemoHandler::guard_page() {
  if (is_authenticated()) return true;
  send_redirect("/login");
  return false;
}

bool DemoHandler::guard_api() {
  if (is_authenticated()) return true;
  send_json(json::object{{"ok", false}, {"error", "auth_required"}}, 401);
  return false;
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
  if (!read) return send_answer("not found", "text/plain; charset=utf-8", 404);
  send_answer(bytes, media_type_for(*file));
}

// ---- dispatch ----

void DemoHandler::handle_get() {
  try {
    if (host_allowed()) route_get();
  } catch (const BodyReadError&) {
    throw;  // the layer answers it
  } catch (const std::exception& e) {
    send_error(e);
  }
}

void DemoHandler::handle_post() {
  try {
    if (host_allowed() && origin_allowed()) route_post();
  } catch (const BodyReadError& e) {
    if (e.status != 413) throw;  // the layer answers it
    send_json(json::object{{"ok", false}, {"error", "Тело запроса слишком велико для этого адреса"}}, 413);
  } catch (const std::exception& e) {
    send_error(e);
  }
}

void DemoHandler::route_get() {
  const std::string& p = path_;
  if (p.empty()) return send_redirect(is_authenticated() ? "/" : "/login");
  if (p == "/" && !is_authenticated()) return send_redirect("/login");
  if (p == "/login") return is_authenticated() ? send_redirect("/select") : send_login();
  if (p == "/select") {
    if (guard_page()) send_scenario_select();
    return;
  }
  if (p == "/logout") {
    // the answer is the same for all; only a navigation of our own pages ends the session
    if (auto sid = cookie_session(); sid && same_origin_navigation()) remove_session(*sid);
    return send_redirect("/login");
  }
  if (starts_with(p, "/static/")) return send_static(p.substr(8));
  if (p == "/analytics" || p == "/app" || p == "/v2/reports_v2") {
    if (guard_page()) send_redirect(raw_query_.empty() ? "/" : "/?" + raw_query_);
    return;
  }
  if (p == "/") {
    if (guard_page()) root_page();
    return;
  }
  if (p == "/api/auth/me") {
    if (guard_api()) send_json(auth_me_object());
    return;
  }
  if (p == "/api/profile/branding")
    return send_json(json::object{{"ok", true},
                                  {"brand_title", "Vantelor"},
                                  {"brand_subtitle", "Аналитика посетителей"},
                                  {"logo_url", "/static/img/logo.svg"}});
  if (p == "/api/profile/preferences") return send_json(json::object{{"ok", true}, {"preferences", json::object{}}});
  if (p == "/api/audit/page_view") return send_json(json::object{{"ok", true}});
  if (p == "/api/demo/state") {
    if (guard_api()) send_json(demo_state());  // from the store held in memory: no slot
    return;
  }
  if (p == "/api/reports_v2/export.csv" || p == "/api/reports/export.csv") {
    if (guard_api()) send_export_csv();
    return;
  }
  if (p == "/api/import/template.xlsx")
    return send_answer(template_xlsx(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 200,
                       {{"Content-Disposition", "attachment; filename=vantelor_template.xlsx"}});
  if (p == "/api/import/sample.json")
    return send_answer(sample_json(), kJsonType, 200,
                       {{"Content-Disposition", "attachment; filename=vantelor_sample.json"}});
  if (p == "/api/import/errors") {
    if (!guard_api()) return;
    const std::string id = first_param(query_, "batch_id");
    if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
      return send_json(json::object{{"ok", false}, {"error", "Не указан номер загрузки (batch_id)"}}, 400);
    return send_json(in_slot([&] { return import_rejected_rows(std::stoll(id), 100); }));
  }
  auto row = report_rows().find(p);
  if (row != report_rows().end()) {
    if (!guard_api()) return;
    const ReportRow& report = row->second;
    if (report.text) return send_answer(in_slot([&] { return report.text(query_); }), kJsonType, report.status);
    json::object result =
        report.weight == Weight::light ? report.fn(query_) : in_slot([&] { return report.fn(query_); });
    return send_json(result, report.status);
  }
  send_redirect(is_authenticated() ? "/" : "/login");
}

void DemoHandler::route_post() {
  const std::string& p = path_;
  if (p == "/api/auth/login") return handle_login();
  if (p == "/api/auth/logout") return logout_api();
  if (!guard_api()) return;
  if (kJsonRoutes.count(p) && !has_json_type()) return;
  if (p == "/api/demo/select") return select_scenario();
  if (p == "/api/demo/load") return reload_scenario();
  if (p == "/api/demo/clear") {
    in_slot([] {
      clear_data();
      refresh_snapshot();  // the next report does not wait for it
    });
    return send_json(json::object{{"ok", true}});
  }
  if (p == "/api/import/preview") {
    LargeBodyPermit permit;
    if (!permit.held)
      return send_json(
          json::object{{"ok", false}, {"error", "Сервер принимает другие файлы, повторите загрузку через минуту"}},
          503);
    json::object body = read_json_body(kUploadBody);
    JsonReply r = in_slot([&] { return import_preview(body, cookie_session().value_or("")); });
    return send_json(r.body, r.status);
  }
  if (p == "/api/import/commit") {
    json::object body = read_json_body(kMappingBody);
    JsonReply r = in_slot([&] { return import_commit(body, cookie_session().value_or("")); });
    return send_json(r.body, r.status);
  }
  if (p == "/api/reports/zone_analytics/custom_route") {
    json::object body;
    try {
      body = read_json_body(kMappingBody);
    } catch (const std::runtime_error& e) {  // a body that is not a JSON object is the client's error
      return send_json(json::object{{"ok", false}, {"error", e.what()}}, 400);
    }
    return send_json(in_slot([&] { return zone_custom_route(query_, body); }));
  }
  if (p == "/api/reports/zone_analytics/route_funnel") {
    RouteSteps route = route_steps(read_request_body(kMappingBody));
    if (!route.error.empty()) return send_json(json::object{{"ok", false}, {"error", route.error}}, 400);
    return send_json(in_slot([&] { return route_funnel(query_, route.zones); }));
  }
  if (p == "/api/audit/page_view") return send_json(json::object{{"ok", true}});
  if (p == "/api/exports/tabular")
    return send_json(json::object{{"ok", false}, {"error", "Экспорт графиков отключён в демо"}}, 400);
  // the path is the raw target: its bytes are repaired so that the answer stays UTF-8
  send_json(json::object{{"ok", false}, {"error", "endpoint_hidden_in_demo"}, {"path", utf8_repair(p)}}, 404);
}

void DemoHandler::handle_login() {
  if (!has_json_type()) return;
  json::object body = read_json_body(kLoginBody);
  std::string login = body_text(body, "login");
  if (login.empty()) login = body_text(body, "username");
  std::string password = body_text(body, "password");
  LoginOutcome outcome = check_login(login, password);  // in the logins' own pool, not a report's slot
  if (outcome == LoginOutcome::busy) {
    send_json(json::object{{"ok", false}, {"error", "Слишком много попыток входа, повторите через несколько секунд"}},
              429);
    return;
  }
  if (outcome == LoginOutcome::refused) {
    send_json(json::object{{"ok", false}, {"error", "Неверный логин или пароль"}}, 403);
    return;
  }
  std::string sid = create_session(login);
  send_json(json::object{{"ok", true}, {"next", "/select"}}, 200,
            {{"Set-Cookie", std::string(kSessionCookie) + "=" + sid + "; Path=/; HttpOnly; SameSite=Lax"}});
}

void DemoHandler::logout_api() {
  if (!has_json_type(true)) return;  // the bridge posts it without a body
  if (auto sid = cookie_session()) remove_session(*sid);
  send_json(json::object{{"ok", true}}, 200,
            {{"Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; SameSite=Lax"}});
}

void DemoHandler::root_page() {
  auto sid = cookie_session();
  auto session = sid ? get_session(*sid) : std::nullopt;
  if (!session || !session->scenario_selected) return send_redirect("/select");
  if (raw_query_.find("site=") == std::string::npos) return send_redirect(default_query_target());
  send_reports_page();
}

void DemoHandler::select_scenario() {
  json::object body = read_json_body(kSmallJsonBody);
  std::string scenario = body_text(body, "scenario");
  json::object result = in_slot([&] {
    json::object r = select_demo_scenario(scenario.empty() ? "mall" : scenario);
    refresh_snapshot();
    return r;
  });
  if (auto sid = cookie_session()) {
    auto key = result.find("scenario");
    mark_session_scenario(*sid, key != result.end() ? json_text(key->value()) : scenario);
  }
  send_json(result);
}

void DemoHandler::reload_scenario() {
  json::object body;
  try {
    body = read_json_body(kSmallJsonBody);
  } catch (const BodyReadError&) {
    throw;
  } catch (const std::exception&) {
    // a body that is not JSON is forgiven here; valid JSON that is not an object is not
    boost::system::error_code ec;
    json::value v = json::parse(read_request_body(kSmallJsonBody), ec);
    if (!ec && !v.is_object()) throw;
  }
  std::string scenario = body_text(body, "scenario");
  if (scenario.empty()) {
    if (auto sid = cookie_session())
      if (auto s = get_session(*sid); s && s->scenario) scenario = *s->scenario;
  }
  send_json(in_slot([&] {
    json::object r = select_demo_scenario(scenario.empty() ? "mall" : scenario);
    refresh_snapshot();
    return r;
  }));
}

void DemoHandler::send_export_csv() {
  // Written to a private temporary file first: the answer needs its length up front, and the
  // export of a large store must not be held in memory.
  fs::path dir = data_dir() / "tmp";
  fs::create_directories(dir);
  fs::path tmp = dir / ("export_" + random_token(12) + ".csv.part");
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_tmp{tmp};
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Не удалось создать временный файл экспорта");
    in_slot([&] { export_csv(out); });
    out.flush();
    if (!out) throw std::runtime_error("Не удалось записать файл экспорта");
  }
  send_file_answer(tmp, "text/csv; charset=utf-8",
                   {{"Content-Disposition", "attachment; filename=vantelor_demo_export.csv"}});
}

}  // namespace vantelor
