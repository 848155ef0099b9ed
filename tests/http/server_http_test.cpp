// The real server over a socket: wire format, guards, login, route rows, pages, static files.
#include <gtest/gtest.h>

#include <fstream>

#include "support/server.h"

using namespace vantelor;

namespace {

// Started at first use and shared by the tests of this file in one process, so its state carries
// over from one test to the next. Tests that need a session therefore log in for themselves.
TestServer& server() {
  static TestServer s;
  return s;
}

const std::string kJson = "application/json; charset=utf-8";

}  // namespace

TEST(Http, WireFormatOfJsonAnswers) {
  HttpAnswer a = server().get("/api/profile/branding");
  EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
  ASSERT_GE(a.headers.size(), 5u);
  EXPECT_EQ(a.headers[0].first, "Server");
  EXPECT_EQ(a.headers[0].second.rfind("VantelorDemoReportsV2/2.0 ", 0), 0u);
  EXPECT_EQ(a.headers[1].first, "Date");
  // An HTTP date has a fixed width: "Thu, 01 Jan 1970 00:00:00 GMT" is 29 characters, with GMT
  // starting at position 26.
  EXPECT_TRUE(a.headers[1].second.size() == 29 && a.headers[1].second.substr(26) == "GMT") << a.headers[1].second;
  EXPECT_EQ(a.headers[2], (std::pair<std::string, std::string>{"Content-Type", kJson}));
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // raw UTF-8, Content-Length in bytes
  EXPECT_EQ(a.body,
            "{\"ok\": true, \"brand_title\": \"Vantelor\", \"brand_subtitle\": \"Аналитика посетителей\", "
            "\"logo_url\": \"/static/img/logo.svg\"}");
}

TEST(Http, OtherMethodsGet501AndHeadHasNoBody) {
  HttpAnswer head = server().request("HEAD", "/");
  EXPECT_EQ(head.status_line, "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(head.headers[0].first, "Server");
  EXPECT_EQ(head.headers[1].first, "Date");
  EXPECT_EQ(head.body, "");
  // Method names are case-sensitive, so lower-case get is as unsupported as PUT.
  for (const char* m : {"PUT", "DELETE", "OPTIONS", "get"}) {
    HttpAnswer a = server().request(m, "/");
    EXPECT_EQ(a.status, 501) << m;
    // The method is echoed in an HTML error page, where the apostrophes around it appear as
    // character references.
    EXPECT_NE(a.body.find(std::string("Unsupported method (&#x27;") + m + "&#x27;)"), std::string::npos) << a.body;
  }
}

TEST(Http, LoginRefusedThenAccepted) {
  HttpAnswer bad = server().post("/api/auth/login", "{\"login\": \"demo\", \"password\": \"wrong\"}");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "{\"ok\": false, \"error\": \"Неверный логин или пароль\"}");
  EXPECT_FALSE(bad.has_header("Set-Cookie"));
  // A missing password is treated as a wrong one and not as a malformed request.
  EXPECT_EQ(server().post("/api/auth/login", "{\"login\": \"demo\"}").status, 403);
  EXPECT_EQ(server().post("/api/auth/login", "{\"login\": \"nobody\", \"password\": \"secret-pass\"}").status, 403);

  // The login name is accepted under the key username as well as login, which the other requests
  // use.
  HttpAnswer ok = server().post("/api/auth/login", "{\"username\": \"admin\", \"password\": \"secret-pass\"}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\": true, \"next\": \"/select\"}");
  std::string sc = ok.header("Set-Cookie");
  // The prefix "vr_demo_session=" is 16 characters and the token 43, so the attributes start at
  // position 59. The token differs each time, so only its length is checked.
  ASSERT_EQ(sc.size(), std::string("vr_demo_session=; Path=/; HttpOnly; SameSite=Lax").size() + 43) << sc;
  EXPECT_EQ(sc.substr(0, 16), "vr_demo_session=");
  EXPECT_EQ(sc.substr(16 + 43), "; Path=/; HttpOnly; SameSite=Lax");
}

TEST(Http, GuardsAndIdentity) {
  HttpAnswer r = server().get("/select");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/login");
  // The redirect is bare: an explicit zero length tells the client that no body follows, and there
  // is no type because there is nothing to describe.
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.has_header("Cache-Control"));
  EXPECT_FALSE(r.has_header("Content-Type"));
  EXPECT_EQ(r.body, "");

  HttpAnswer me = server().get("/api/auth/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, "{\"ok\": false, \"error\": \"auth_required\"}");
  EXPECT_EQ(server().get("/api/reports/data").status, 401);

  std::string cookie = server().login();
  // The session has to be found among other cookies, so an unrelated one is put in front of it.
  HttpAnswer ok = server().get("/api/auth/me", "x=1; " + cookie);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "{\"ok\": true, \"authenticated\": true, \"user\": {\"username\": \"demo\", \"display_name\": "
            "\"Vantelor Demo\", \"login\": \"demo\"}, \"principal\": {\"principal_id\": \"demo\", \"provider\": "
            "\"local\", \"provider_subject\": \"demo\", \"is_platform_root\": 1}, \"tenant\": {\"tenant_id\": "
            "\"demo\", \"code\": \"demo\", \"title\": \"Demo\"}, \"permissions\": [\"reports.view\"]}");
  EXPECT_EQ(server().get("/select", cookie).status, 200);
  EXPECT_EQ(server().get("/login", cookie).header("Location"), "/select");
}

TEST(Http, SessionsAreIndependentAndLogoutEndsOne) {
  std::string a = server().login(), b = server().login();
  EXPECT_NE(a, b);
  HttpAnswer out = server().get("/logout", a);
  EXPECT_EQ(out.header("Location"), "/login");
  // The target of the redirect tells the sessions apart: the ended one is sent to the login page,
  // the live one to the scenario page.
  EXPECT_EQ(server().get("/", a).header("Location"), "/login");
  EXPECT_EQ(server().get("/", b).header("Location"), "/select");  // no scenario chosen yet

  HttpAnswer api_out = server().post("/api/auth/logout", "", b);
  EXPECT_EQ(api_out.status, 200);
  EXPECT_EQ(api_out.body, "{\"ok\": true}");
  // An empty value with Max-Age=0 makes the browser drop its cookie. The server has to forget the
  // session as well, which the next request shows by sending the old cookie again.
  EXPECT_EQ(api_out.header("Set-Cookie"), "vr_demo_session=; Path=/; Max-Age=0; SameSite=Lax");
  EXPECT_EQ(server().get("/api/auth/me", b).status, 401);
  EXPECT_EQ(server().post("/api/auth/logout", "").status, 200);  // no cookie at all
}

TEST(Http, FixedRowsAndFallbacks) {
  std::string cookie = server().login();
  EXPECT_EQ(server().get("/api/profile/preferences").body, "{\"ok\": true, \"preferences\": {}}");
  EXPECT_EQ(server().get("/api/audit/page_view").body, "{\"ok\": true}");
  // The same path is open for GET but needs a session for POST.
  EXPECT_EQ(server().post("/api/audit/page_view", "").status, 401);
  EXPECT_EQ(server().post("/api/audit/page_view", "", cookie).body, "{\"ok\": true}");
  EXPECT_EQ(server().get("/api/reports/solo_analytics/status", cookie).body,
            "{\"ok\": true, \"status\": \"demo\", \"enabled\": true}");
  EXPECT_EQ(server().get("/api/group_analytics/status", cookie).body,
            "{\"ok\": true, \"status\": \"demo\", \"enabled\": true}");

  // unknown GET: redirect by session
  EXPECT_EQ(server().get("/nowhere").header("Location"), "/login");
  EXPECT_EQ(server().get("/nowhere", cookie).header("Location"), "/");
  // The path exists only for POST, so a GET of it is handled like any unknown page.
  EXPECT_EQ(server().get("/api/auth/login", cookie).header("Location"), "/");
  // A target with no path at all must still get an ordinary answer, and a doubled slash below must
  // still reach the login page.
  EXPECT_EQ(server().get("?x=1").header("Location"), "/login");
  EXPECT_EQ(server().get("//login").status, 200);

  // unknown POST: 401 before 404
  EXPECT_EQ(server().post("/api/reports/data", "").status, 401);
  // The session matters here: without one the same request gets 401, so a stranger cannot learn
  // which routes exist.
  HttpAnswer hidden = server().post("/api/reports/data", "", cookie);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "{\"ok\": false, \"error\": \"endpoint_hidden_in_demo\", \"path\": \"/api/reports/data\"}");
  HttpAnswer tab = server().post("/api/exports/tabular", "{}", cookie);
  EXPECT_EQ(tab.status, 400);
  EXPECT_EQ(tab.body, "{\"ok\": false, \"error\": \"Экспорт графиков отключён в демо\"}");

  // page rows that redirect to the root with the query
  EXPECT_EQ(server().get("/app?site=x&a=%20", cookie).header("Location"), "/?site=x&a=%20");
  EXPECT_EQ(server().get("/analytics", cookie).header("Location"), "/");
  EXPECT_EQ(server().get("/v2/reports_v2").header("Location"), "/login");
}

TEST(Http, BadBodiesAreErrorAnswers) {
  std::string cookie = server().login();
  HttpAnswer a = server().post("/api/auth/login", "{not json");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.rfind("{\"ok\": false, \"error\": \"", 0), 0u) << a.body;
  // The trace key is present but empty, because this server runs without the verbose setting.
  EXPECT_NE(a.body.find("\"trace\": \"\"}"), std::string::npos) << a.body;
  // Valid JSON that is not an object is an error too, and so are the bytes below, which are not
  // valid UTF-8.
  EXPECT_EQ(server().post("/api/auth/login", "[1, 2]").status, 500);
  EXPECT_EQ(server().post("/api/auth/login", "\xff\xfe").status, 500);
  EXPECT_EQ(server().post("/api/auth/login", "").status, 403);  // empty body reads as {}
  EXPECT_EQ(server().post("/api/demo/select", "{oops", cookie).status, 500);
  EXPECT_EQ(server().get("/api/profile/branding").status, 200);  // still serving
}

TEST(Http, MalformedAndOversizedRequests) {
  HttpAnswer bad = parse_answer(exchange_raw(server().port, "THIS IS NOT HTTP\r\n\r\n"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.headers[0].first, "Server");
  HttpAnswer bad_version = parse_answer(exchange_raw(server().port, "GET / HTTP/9.9\r\n\r\n"));
  // Only an error of some kind is demanded, since the exact status for an unknown version is left
  // open.
  EXPECT_GE(bad_version.status, 400);

  // A single header of 71680 bytes goes over the limit on header size.
  std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse_answer(exchange_raw(server().port, big)).status, 431);

  // Two bytes are sent where almost a terabyte is announced, so the 413 has to come from the
  // declared length; waiting for the body would hang.
  std::string huge_body = "POST /api/auth/login HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n{}";
  EXPECT_EQ(parse_answer(exchange_raw(server().port, huge_body)).status, 413);

  // a client that connects, sends half a request and goes away
  {
    // The connection is dropped in the middle of the request line. No answer can be read, so the
    // check is that the server still serves the next client.
    int fd = connect_to(server().port);
    ::send(fd, "GET / HT", 8, MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_EQ(server().get("/api/profile/branding").status, 200);
}

TEST(Http, StaticFilesAndTheirLimits) {
  HttpAnswer logo = server().get("/static/img/logo.svg");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo.header("Cache-Control"), "no-store");
  // The query is not part of the file name, so the type still follows from the .js ending.
  EXPECT_EQ(server().get("/static/demo/demo_bridge.js?v=1").header("Content-Type"),
            "application/javascript; charset=utf-8");
  EXPECT_EQ(server().get("/static/img/faviconV2.png").header("Content-Type"), "image/png");
  // A directory, a path that climbs out of the static folder and a missing file get the same
  // answer, so it does not tell which of them exists.
  for (const char* t : {"/static/", "/static/../CMakeLists.txt", "/static/img/../../CMakeLists.txt", "/static/img",
                        "/static/missing.js"}) {
    HttpAnswer a = server().get(t);
    EXPECT_EQ(a.status, 404) << t;
    EXPECT_EQ(a.body, "not found") << t;
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << t;
  }
}

TEST(Http, RootPageFlow) {
  std::string cookie = server().login();
  // Without a scenario choice the root leads to the scenario page.
  EXPECT_EQ(server().get("/", cookie).header("Location"), "/select");
  EXPECT_EQ(server().get("/select", cookie).body.find("Открыть сценарий") != std::string::npos, true);
  HttpAnswer login_page = server().get("/login");
  EXPECT_EQ(login_page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(login_page.body.find("Аналитика посетителей"), std::string::npos);
}
