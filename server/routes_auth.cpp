// Sign-in routes: the login, which sets the session cookie, and the two logouts.
#include <string>

#include "server/routes.h"
#include "server/sessions.h"

namespace vantelor {

void post_login(DemoHandler& h) {
  json::object body = h.read_json_body(kLoginBody);
  std::string login = json_member_text(body, "login");
  if (login.empty()) login = json_member_text(body, "username");
  std::string password = json_member_text(body, "password");
  LoginOutcome outcome = check_login(login, password);  // in the logins' own pool, not a report's slot
  if (outcome == LoginOutcome::busy)
    throw ClientError(Fault::too_many_logins, "Слишком много попыток входа, повторите через несколько секунд");
  if (outcome == LoginOutcome::refused) throw ClientError(Fault::forbidden, "Неверный логин или пароль");
  std::string sid = create_session(login);
  h.send_json(json::object{{"ok", true}, {"next", "/select"}}, http::status::ok,
              {{"Set-Cookie", std::string(kSessionCookie) + "=" + sid + "; Path=/; HttpOnly; SameSite=Lax"}});
}

void post_logout(DemoHandler& h) {
  h.check_json_type(true);  // the bridge posts it without a body
  if (auto sid = h.cookie_session()) remove_session(*sid);
  h.send_json(json::object{{"ok", true}}, http::status::ok,
              {{"Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; SameSite=Lax"}});
}

void get_logout(DemoHandler& h) {
  // the answer is the same for all; only a navigation of our own pages ends the session
  if (auto sid = h.cookie_session(); sid && h.same_origin_navigation()) remove_session(*sid);
  h.send_redirect("/login");
}

}  // namespace vantelor
