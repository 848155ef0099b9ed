// The route tables of GET and POST, each row behind its guard, and the one place where a
// refusal or a failure becomes an answer.
#include "server/handler.h"

#include <atomic>
#include <boost/core/demangle.hpp>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#include "common/scope_guard.h"
#include "common/text.h"
#include "importing/export.h"
#include "importing/progress.h"
#include "importing/staging.h"
#include "importing/warnings.h"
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
#include "store/storage_errors.h"

namespace vantelor {

namespace fs = std::filesystem;

namespace {

const char* const kJsonType = "application/json; charset=utf-8";

// Request bodies by route: a login and the small JSON routes need a few KiB, a commit's mapping
// repeats the file's column names, a preview carries a whole file.
constexpr size_t kLoginBody = size_t{4} * 1024;
constexpr size_t kSmallJsonBody = size_t{4} * 1024;
constexpr size_t kMappingBody = size_t{64} * 1024;
constexpr size_t kUploadBody = kBodyLimit;

// Uploads parsed at once: each is held in memory, with its decoded bytes, until its file is
// parsed and staged. More are told to come back instead of queueing with their bodies. The
// place is taken once the body has arrived, so that uploads still trickling in hold none.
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

// The sessions with a preview or a commit in progress: one at a time per session, so that one
// client cannot hold every work slot with imports of its own, nor several bodies in memory.
std::mutex g_importing_mutex;
std::set<std::string> g_importing;

class SessionImport {
 public:
  explicit SessionImport(std::string sid) : sid_(std::move(sid)) {
    std::lock_guard lock(g_importing_mutex);
    if (!g_importing.insert(sid_).second)
      throw HttpError(409, "В этом сеансе уже идёт загрузка или импорт файла, дождитесь его окончания");
  }
  ~SessionImport() {
    std::lock_guard lock(g_importing_mutex);
    g_importing.erase(sid_);
  }
  SessionImport(const SessionImport&) = delete;
  SessionImport& operator=(const SessionImport&) = delete;

 private:
  std::string sid_;
};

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
      {"lang", "ru"}, {"site", std::string(kSiteAll)}, {"tz_add", "3"}, {"score_min", "0"}};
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

// The batch_id parameter of the import routes.
int64_t batch_id_param(const QueryParams& q) {
  const std::string id = param_text(q, "batch_id");
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
    throw HttpError(400, "Не указан номер загрузки (batch_id)");
  return std::stoll(id);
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

void DemoHandler::check_host() const {
  const std::string* host = nullptr;
  int hosts = 0;
  for (const auto& [name, value] : req_.headers)
    if (ascii_lower(name) == "host") host = host ? host : &value, ++hosts;
  // HTTP/1.0 clients may leave the Host out; a name that another site resolves to this
  // machine (DNS rebinding) is refused
  bool ok = hosts == 0 ? req_.version < 11 : hosts == 1 && is_local_host(*host);
  if (!ok) throw HttpError(403, "Запрос отклонён: неизвестное имя сервера в заголовке Host");
}

void DemoHandler::check_origin() const {
  const std::string* origin = req_.header("Origin");
  const std::string* site = req_.header("Sec-Fetch-Site");
  std::string fetch_site = site ? ascii_lower(trim(*site)) : "";
  bool ok = (!origin || is_local_origin(*origin, port_)) && fetch_site != "cross-site" && fetch_site != "same-site";
  if (!ok) throw HttpError(403, "Запрос отклонён: он отправлен со страницы другого сайта");
}

void DemoHandler::check_json_type(bool absent_ok) const {
  const std::string* type = req_.header("Content-Type");
  // a request without a body reads as the empty object and needs no type
  if (!type && (absent_ok || !req_.has_body())) return;
  if (type && ascii_lower(trim(type->substr(0, type->find(';')))) == "application/json") return;
  throw HttpError(415, "Тело запроса должно быть в формате JSON (Content-Type: application/json)");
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

namespace {

// The reports page with its filters, as the login and scenario pages carry it to come back to
// after them ("/login?next=%2F%3Fsite%3D..."); nothing for the bare page.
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

}  // namespace

bool DemoHandler::guard_page() {
  if (is_authenticated()) return true;
  send_redirect("/login" + return_query(path_, raw_query_));
  return false;
}

void DemoHandler::check_api() const {
  if (!is_authenticated()) throw HttpError(401, "auth_required");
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

void DemoHandler::handle_get() { dispatch(get_routes(), false); }
void DemoHandler::handle_post() { dispatch(post_routes(), true); }

// The one place where a refusal becomes an answer: an HttpError is the client's, with its own
// status and message; anything else is the server's, a 500 with its trace.
void DemoHandler::dispatch(const RouteTable& table, bool post) {
  try {
    check_host();
    if (post) check_origin();
    const Route& route = table.find(path_);
    if (!pass_guard(route.guard)) return;
    route.handler(*this);
  } catch (const BodyReadError& e) {
    if (!post || e.status != 413) throw;  // the layer answers it
    send_json(json::object{{"ok", false}, {"error", "Тело запроса слишком велико для этого адреса"}}, 413);
  } catch (const HttpError& e) {
    send_json(json::object{{"ok", false}, {"error", e.what()}}, e.status);
  } catch (const std::exception& e) {
    if (sink_.failed()) throw;  // the answer could not be written: nothing more can be sent
    // a text of SQLite or of the file system names files of this machine: it goes to standard
    // error, the client gets ours
    if (is_disk_full(e) || is_storage_error(e)) log_storage_error(req_.request_line(), e);
    if (is_disk_full(e))
      send_json(json::object{{"ok", false}, {"error", kDiskFullMessage}}, 507);
    else if (is_storage_error(e))
      send_error(std::runtime_error(kStorageFailedMessage));
    else
      send_error(e);
  }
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
Route DemoHandler::report_route(std::string_view path, ReportFn fn, int status, Weight weight) {
  return {"GET", path, Guard::api, [fn = std::move(fn), status, weight](DemoHandler& h) {
            const auto answer = [&] { return fn(StoreView::open(), h.query_); };
            h.send_json(weight == Weight::light ? answer() : in_slot(answer), status);
          }};
}

// An answer of the request alone under the API guard, at once.
Route DemoHandler::plain_route(std::string_view path, PlainFn fn, int status) {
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
  const auto export_csv = [](DemoHandler& h) { h.send_export_csv(); };
  static const RouteTable table(
      {
          {"GET", "", Guard::none, redirect_by_session},
          {"GET", "/", Guard::page, [](DemoHandler& h) { h.root_page(); }},
          {"GET", "/login", Guard::none,
           [](DemoHandler& h) { h.is_authenticated() ? h.send_redirect("/select") : h.send_login(); }},
          {"GET", "/select", Guard::page, [](DemoHandler& h) { h.send_scenario_select(); }},
          {"GET", "/logout", Guard::none, [](DemoHandler& h) { h.logout_page(); }},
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
          {"GET", "/api/reports_v2/export.csv", Guard::api, export_csv},
          {"GET", "/api/reports/export.csv", Guard::api, export_csv},
          {"GET", "/api/import/template.xlsx", Guard::none,
           [](DemoHandler& h) {
             h.send_answer(template_xlsx(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 200,
                           {{"Content-Disposition", "attachment; filename=vantelor_template.xlsx"}});
           }},
          {"GET", "/api/import/sample.json", Guard::none,
           [](DemoHandler& h) {
             h.send_answer(sample_json(), kJsonType, 200,
                           {{"Content-Disposition", "attachment; filename=vantelor_sample.json"}});
           }},
          {"GET", "/api/import/errors", Guard::api, [](DemoHandler& h) { h.send_import_errors(); }},
          // answered at once, outside the work slots that the commit itself may be waiting for
          {"GET", "/api/import/progress", Guard::api,
           [](DemoHandler& h) {
             h.send_json(commit_progress(param_text(h.query_, "token"), h.cookie_session().value_or("")));
           }},
          {"GET", "/api/import/warnings", Guard::api,
           [](DemoHandler& h) {
             const int64_t id = batch_id_param(h.query_);
             JsonReply r = in_slot([&] {
               SQLite::Database db = connect();
               return stored_import_warnings(db, id);
             });
             h.send_json(r.body, r.status);
           }},
          report_route("/api/reports/meta", reports_meta, 200, Weight::light),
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
          report_route("/api/reports/group_analytics/groups", group_groups),
          report_route("/api/reports/group_analytics/group_detail", group_detail),
          plain_route("/api/reports/group_analytics/debug_frames", group_debug_frames),
          plain_route("/api/reports/group_analytics/export_debug_pack", group_export_debug_pack, 400),
          plain_route("/api/reports/group_analytics/validate_day", group_validate),
          fixed_route("GET", "/api/reports/group_analytics/status", Guard::api, demo_status()),
          fixed_route("GET", "/api/group_analytics/status", Guard::api, demo_status()),
          fixed_route("GET", "/api/reports/solo_analytics/status", Guard::api, demo_status()),
          // megabytes of JSON, written as text without a tree
          {"GET", "/api/reports/solo_analytics/export_json", Guard::api,
           [](DemoHandler& h) {
             h.send_answer(in_slot([&] { return solo_export_text(StoreView::open(), h.query_); }), kJsonType);
           }},
          report_route("/api/reports/solo_analytics/visitor_detail", solo_visitor_detail),
          plain_route("/api/object_plans/active", object_plan_active, 404),
          plain_route("/api/reports/visitor_routes_3d", visitor_routes_3d, 404),
      },
      {"GET", "*", Guard::none, redirect_by_session}, analyst_get_routes());
  return table;
}

const RouteTable& DemoHandler::post_routes() {
  static const RouteTable table(
      {
          {"POST", "/api/auth/login", Guard::json, [](DemoHandler& h) { h.handle_login(); }},
          {"POST", "/api/auth/logout", Guard::none, [](DemoHandler& h) { h.logout_api(); }},
          {"POST", "/api/demo/select", Guard::api_json, [](DemoHandler& h) { h.select_scenario(); }},
          {"POST", "/api/demo/load", Guard::api_json, [](DemoHandler& h) { h.reload_scenario(); }},
          {"POST", "/api/demo/continue", Guard::api_json, [](DemoHandler& h) { h.open_own_data(false); }},
          {"POST", "/api/demo/restore", Guard::api_json, [](DemoHandler& h) { h.open_own_data(true); }},
          {"POST", "/api/demo/clear", Guard::api_json, [](DemoHandler& h) { h.clear_store(); }},
          {"POST", "/api/import/preview", Guard::api_json, [](DemoHandler& h) { h.import_preview_upload(); }},
          {"POST", "/api/import/commit", Guard::api_json,
           [](DemoHandler& h) {
             const std::string sid = h.cookie_session().value_or("");
             JsonReply r;
             {
               SessionImport one_at_a_time(sid);
               json::object body = h.read_json_body(kMappingBody);
               try {
                 r = h.while_client_waits([&](const StopCheck& gone) { return import_commit(body, sid, gone); });
               } catch (const ImportCancelled& e) {  // rolled back; the upload stays staged
                 r = JsonReply{409, json::object{{"ok", false}, {"error", e.what()}, {"cancelled", true}}};
               }
             }  // free before the answer: a client that has it may start its next import at once
             h.send_json(r.body, r.status);
             if (r.status == 200) refresh_snapshot_later();
           }},
          {"POST", "/api/import/cancel", Guard::api_json,
           [](DemoHandler& h) {
             json::object body = h.read_json_body(kSmallJsonBody);
             if (!cancel_commit(json_member_text(body, "token"), h.cookie_session().value_or("")))
               return h.send_json(json::object{{"ok", false}, {"error", "Загрузка с этим номером не выполняется"}},
                                  404);
             h.send_json(json::object{{"ok", true}});
           }},
          {"POST", "/api/import/warnings", Guard::api_json,
           [](DemoHandler& h) {
             json::object body = h.read_json_body(kMappingBody);
             json::object mapping;
             if (auto it = body.find("mapping"); it != body.end() && it->value().is_object())
               mapping = it->value().get_object();
             auto w = in_slot([&] {
               return staged_import_warnings(json_member_text(body, "token"), h.cookie_session().value_or(""), mapping);
             });
             if (!w)
               return h.send_json(json::object{{"ok", false}, {"error", "Файл предварительной загрузки не найден"}},
                                  404);
             h.send_json(json::object{{"ok", true}, {"warnings", std::move(*w)}});
           }},
          {"POST", "/api/reports/zone_analytics/custom_route", Guard::api_json,
           [](DemoHandler& h) { h.custom_route(); }},
          {"POST", "/api/reports/zone_analytics/route_funnel", Guard::api_json,
           [](DemoHandler& h) {
             RouteSteps route = route_steps(h.read_request_body(kMappingBody));
             if (!route.error.empty()) throw HttpError(400, route.error);
             h.send_json(in_slot([&] { return route_funnel(StoreView::open(), h.query_, route.zones); }));
           }},
          fixed_route("POST", "/api/audit/page_view", Guard::api, {{"ok", true}}),
          {"POST", "/api/exports/tabular", Guard::api,
           [](DemoHandler&) -> void { throw HttpError(400, "Экспорт графиков отключён в демо"); }},
      },
      // the path is the raw target: its bytes are repaired so that the answer stays UTF-8
      {"POST", "*", Guard::api,
       [](DemoHandler& h) {
         h.send_json(json::object{{"ok", false}, {"error", "endpoint_hidden_in_demo"}, {"path", utf8_repair(h.path_)}},
                     404);
       }},
      analyst_post_routes());
  return table;
}

void DemoHandler::in_work_slot(const std::function<void()>& work) { in_slot(work); }

void DemoHandler::handle_login() {
  json::object body = read_json_body(kLoginBody);
  std::string login = json_member_text(body, "login");
  if (login.empty()) login = json_member_text(body, "username");
  std::string password = json_member_text(body, "password");
  LoginOutcome outcome = check_login(login, password);  // in the logins' own pool, not a report's slot
  if (outcome == LoginOutcome::busy)
    throw HttpError(429, "Слишком много попыток входа, повторите через несколько секунд");
  if (outcome == LoginOutcome::refused) throw HttpError(403, "Неверный логин или пароль");
  std::string sid = create_session(login);
  send_json(json::object{{"ok", true}, {"next", "/select"}}, 200,
            {{"Set-Cookie", std::string(kSessionCookie) + "=" + sid + "; Path=/; HttpOnly; SameSite=Lax"}});
}

void DemoHandler::logout_api() {
  check_json_type(true);  // the bridge posts it without a body
  if (auto sid = cookie_session()) remove_session(*sid);
  send_json(json::object{{"ok", true}}, 200,
            {{"Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; SameSite=Lax"}});
}

void DemoHandler::logout_page() {
  // the answer is the same for all; only a navigation of our own pages ends the session
  if (auto sid = cookie_session(); sid && same_origin_navigation()) remove_session(*sid);
  send_redirect("/login");
}

void DemoHandler::root_page() {
  auto sid = cookie_session();
  auto session = sid ? get_session(*sid) : std::nullopt;
  if (!session || !session->scenario_selected) return send_redirect("/select" + return_query(path_, raw_query_));
  if (raw_query_.find("site=") == std::string::npos) return send_redirect(default_query_target());
  send_reports_page();
}

void DemoHandler::select_scenario() {
  json::object body = read_json_body(kSmallJsonBody);
  std::string scenario = json_member_text(body, "scenario");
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

void DemoHandler::open_own_data(bool restore) {
  json::object result;
  try {
    result = in_slot([&] {
      if (!restore) return continue_own_data();
      json::object r = restore_own_data();
      refresh_snapshot();
      return r;
    });
  } catch (const NoOwnData& e) {
    throw HttpError(409, e.what());
  }
  if (auto sid = cookie_session()) mark_session_scenario(*sid, json_text(result["scenario"]));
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
  std::string scenario = json_member_text(body, "scenario");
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

void DemoHandler::clear_store() {
  in_slot([] {
    clear_data();
    refresh_snapshot();  // the next report does not wait for it
  });
  send_json(json::object{{"ok", true}});
}

void DemoHandler::import_preview_upload() {
  const std::string sid = cookie_session().value_or("");
  JsonReply r;
  {
    SessionImport one_at_a_time(sid);
    req_.read_body(kUploadBody);  // whole before a place is taken: a trickling upload holds none
    LargeBodyPermit permit;
    if (!permit.held) throw HttpError(503, "Сервер принимает другие файлы, повторите загрузку через минуту");
    json::object body = read_json_body(kUploadBody);    // the text read above
    if (req_.body_reader) req_.body_reader->discard();  // its text now lives in body
    r = while_client_waits([&](const StopCheck& gone) { return import_preview(body, sid, kStagingQuota, gone); });
  }  // the session's import and the place are free before the answer: its client may go on at once
  send_json(r.body, r.status);
}

// Import work in a slot, ended when its client goes away: nobody is left to answer.
JsonReply DemoHandler::while_client_waits(const std::function<JsonReply(const std::function<bool()>&)>& work) {
  StopCheck gone = [this] { return req_.client_gone && req_.client_gone(); };
  try {
    return in_slot([&] { return work(gone); });
  } catch (const ReadStopped&) {
    throw BodyReadError(0, "client gone");
  }
}

void DemoHandler::custom_route() {
  json::object body;
  try {
    body = read_json_body(kMappingBody);
  } catch (const std::runtime_error& e) {  // a body that is not a JSON object is the client's error
    throw HttpError(400, e.what());
  }
  send_json(in_slot([&] { return zone_custom_route(StoreView::open(), query_, body); }));
}

void DemoHandler::send_import_errors() {
  const int64_t id = batch_id_param(query_);
  send_json(in_slot([&] {
    SQLite::Database db = connect();
    return import_rejected_rows(db, id, 100);
  }));
}

void DemoHandler::send_export_csv() {
  // Written to a private temporary file first: the answer needs its length up front, and the
  // export of a large store must not be held in memory.
  fs::path dir = data_dir() / "tmp";
  fs::create_directories(dir);
  fs::path tmp = dir / ("export_" + random_token(12) + ".csv.part");
  ScopeGuard remove_tmp([&tmp] {
    std::error_code ec;
    fs::remove(tmp, ec);
  });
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
