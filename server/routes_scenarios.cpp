// Scenario routes: the root page that waits for a scenario, the selection and its reload, the
// store's own data (continue, restore) and the clearing of the store.
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "server/routes.h"
#include "server/sessions.h"
#include "server/work_slots.h"
#include "store/db.h"
#include "store/scenarios.h"

namespace vantelor {

namespace {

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

// The scenario named (mall when none is), selected in a work slot; the copy in memory is
// rebuilt before the answer.
json::object select_and_refresh(const std::string& scenario) {
  return in_slot([&] {
    json::object r = select_demo_scenario(scenario.empty() ? "mall" : scenario);
    refresh_snapshot();
    return r;
  });
}

// The selection's answer marks the session: the root page then opens the reports.
void mark_session(const DemoHandler& h, const std::string& scenario) {
  if (auto sid = h.cookie_session()) mark_session_scenario(*sid, scenario);
}

}  // namespace

void get_root(DemoHandler& h) {
  auto sid = h.cookie_session();
  auto session = sid ? get_session(*sid) : std::nullopt;
  if (!session || !session->scenario_selected)
    return h.send_redirect("/select" + return_query(h.path(), h.raw_query()));
  if (h.raw_query().find("site=") == std::string::npos) return h.send_redirect(default_query_target());
  h.send_reports_page();
}

void post_select(DemoHandler& h) {
  json::object body = h.read_json_body(kSmallJsonBody);
  std::string scenario = json_member_text(body, "scenario");
  json::object result = select_and_refresh(scenario);
  auto key = result.find("scenario");
  mark_session(h, key != result.end() ? json_text(key->value()) : scenario);
  h.send_json(result);
}

// A reload forgives a body that is not JSON, takes the session's scenario when the body names
// none, and leaves the session as it was.
void post_load(DemoHandler& h) {
  json::object body;
  try {
    body = h.read_json_body(kSmallJsonBody);
  } catch (const ClientError&) {
    // valid JSON that is not an object is not forgiven
    boost::system::error_code ec;
    json::value v = json::parse(h.read_request_body(kSmallJsonBody), ec);
    if (!ec && !v.is_object()) throw;
  }
  std::string scenario = json_member_text(body, "scenario");
  if (scenario.empty()) {
    if (auto sid = h.cookie_session())
      if (auto s = get_session(*sid); s && s->scenario) scenario = *s->scenario;
  }
  h.send_json(select_and_refresh(scenario));
}

void post_continue(DemoHandler& h) {
  json::object result = in_slot([] { return continue_own_data(); });
  mark_session(h, json_text(result["scenario"]));
  h.send_json(result);
}

void post_restore(DemoHandler& h) {
  json::object result = in_slot([] {
    json::object r = restore_own_data();
    refresh_snapshot();
    return r;
  });
  mark_session(h, json_text(result["scenario"]));
  h.send_json(result);
}

void post_clear(DemoHandler& h) {
  in_slot([] {
    clear_data();
    refresh_snapshot();  // the next report does not wait for it
  });
  h.send_json(json::object{{"ok", true}});
}

}  // namespace vantelor
