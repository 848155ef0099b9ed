// Other pages in the user's browser against the real server: requests with a foreign Host or
// Origin, HTML forms, framing, password guessing, bodies sent before a login, hostile import
// files and small leaks. Each is refused with its status, and nothing of the store changes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/json.h"
#include "support/import_files.h"
#include "support/server.h"
#include "support/zip_writer.h"

using namespace vantelor;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// The object is returned by value, so a caller may index the temporary directly as long as it
// copies what it needs, such as the token, within the same statement.
json::object parse_object(const std::string& body) { return json::parse(body).as_object(); }

// An answer without an error key yields an empty string, so a comparison with the expected message
// fails as a plain mismatch that shows both texts.
std::string error_of(const HttpAnswer& a) {
  json::object o = parse_object(a.body);
  return o.contains("error") ? std::string(o["error"].as_string()) : "";
}

// The header is row 1 and the data are rows 2 to 4, so a line appended by a test becomes row 5.
// The three rows are also the count that the tests expect of an untouched store.
const std::string kCsv =
    "datetime;gender;age;site\n2026-06-01 10:00:00;F;34;Магазин 1\n2026-06-01 11:00:00;M;40;Магазин 1\n"
    "2026-06-02 12:00:00;F;25;Магазин 2\n";

// The file travels as base64 because a JSON string cannot carry arbitrary bytes such as those of a
// zip archive; every 3 bytes become 4 characters.
std::string preview_body(const std::string& filename, const std::string& bytes) {
  return json_bytes(json::object{{"filename", filename}, {"content_b64", base64_encode(bytes)}});
}

// A server with a session and the three rows of kCsv in its store.
struct Fixture {
  // Must stay declared before cookie: members are initialised in declaration order, and the cookie
  // comes from a login on this server.
  TestServer server;
  std::string cookie;
  Fixture() : cookie(server.login()) {
    // The import takes two steps in one session: the preview stages the file and answers with a
    // token, and the commit names that token to bring the rows into the store.
    HttpAnswer p = server.post("/api/import/preview", preview_body("a.csv", kCsv), cookie);
    std::string token(parse_object(p.body)["token"].as_string());
    HttpAnswer c = server.post("/api/import/commit", "{\"token\": \"" + token + "\"}", cookie);
    // Thrown because an ASSERT macro cannot be used in a constructor. Without it a test could go
    // on with an empty store and misread its final count.
    if (c.status != 200) throw std::runtime_error("import failed: " + c.body);
  }
  // Asks the server itself, with the fixture's session, so it works only while that session lives;
  // a test that logs out has to count first.
  int64_t count() { return parse_object(server.get("/api/demo/state", cookie).body)["count"].as_int64(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port); }
};

// A request with exactly the given headers (no Host added).
HttpAnswer send_raw(int port, const std::string& request_line, const Headers& headers, const std::string& body = "") {
  // The request is put together by hand so that headers keep their order and may be repeated or
  // left out, as the cases with two Host lines or none need.
  std::string r = request_line + "\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  // Only a POST line gets a length. The search at position 0 is a prefix test, so a path that
  // merely contains the word does not match.
  if (request_line.rfind("POST", 0) == 0) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return parse_answer(exchange_raw(port, r + "\r\n" + body));
}

// The POST rows of the route table, each with a body it would accept.
const std::vector<std::pair<std::string, std::string>> kPostRoutes = {
    {"/api/auth/login", "{\"login\": \"demo\", \"password\": \"secret-pass\"}"},
    {"/api/auth/logout", ""},
    {"/api/demo/select", "{\"scenario\": \"mall\"}"},
    {"/api/demo/load", "{}"},
    {"/api/demo/clear", "{}"},
    {"/api/import/preview", preview_body("b.csv", kCsv)},
    {"/api/import/commit", "{\"token\": \"AAAAAAAAAAAAAAAAAAAAAA\"}"},
    {"/api/reports/zone_analytics/custom_route", "{\"route\": [\"Вход\"]}"},
    {"/api/audit/page_view", "{}"},
    {"/api/exports/tabular", "{}"},
    {"/api/not/a/route", "{}"},
};

}  // namespace

// Each case sends one GET and one POST with a valid session, and both must give the same status,
// so the Host check is shown to cover both methods.
TEST(Security, ForeignHostIsRefusedBeforeAnything) {
  Fixture f;
  const std::string port = std::to_string(f.server.port);
  struct Case {
    std::string version;
    Headers hosts;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1", {{"Host", "127.0.0.1:" + port}}, 200},
      {"HTTP/1.1", {{"Host", "localhost:" + port}}, 200},
      {"HTTP/1.1", {{"Host", "LocalHost:" + port}}, 200},
      {"HTTP/1.1", {{"Host", "[::1]:" + port}}, 200},
      {"HTTP/1.0", {}, 200},  // a script on this machine may leave it out
      {"HTTP/1.1", {}, 403},
      // the name decides, not the port: any port or none
      {"HTTP/1.1", {{"Host", "127.0.0.1"}}, 200},
      {"HTTP/1.1", {{"Host", "LOCALHOST:1"}}, 200},
      {"HTTP/1.1", {{"Host", "[::1]"}}, 200},
      {"HTTP/1.1", {{"Host", "127.0.0.1:" + std::to_string(f.server.port + 1)}}, 200},
      {"HTTP/1.1", {{"Host", "rebound.example:" + port}}, 403},
      {"HTTP/1.1", {{"Host", "evil.test:" + port}}, 403},
      {"HTTP/1.1", {{"Host", "evil.test"}}, 403},
      {"HTTP/1.1", {{"Host", "127.0.0.1.example:" + port}}, 403},
      {"HTTP/1.1", {{"Host", "127.0.0.1:"}}, 403},
      {"HTTP/1.1", {{"Host", "127.0.0.1:80x"}}, 403},
      {"HTTP/1.1", {{"Host", "localhost@evil.test"}}, 403},
      {"HTTP/1.1", {{"Host", "[::1]evil.test"}}, 403},
      {"HTTP/1.1", {{"Host", "127.0.0.1:" + port}, {"Host", "evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    std::string name = c.version + " " + (c.hosts.empty() ? "-" : c.hosts[0].second);
    Headers h = c.hosts;
    // The session is valid in every case, so a refusal can only come from the Host header and not
    // from a missing login.
    h.emplace_back("Cookie", f.cookie);
    HttpAnswer get = send_raw(f.server.port, "GET /api/reports/meta " + c.version, h);
    EXPECT_EQ(get.status, c.status) << name;
    // Added only after the GET has been sent. The clear route wants a declared JSON body, and
    // without the type a 415 could take the place of the answer under test.
    h.emplace_back("Content-Type", "application/json");
    // a refused request changes nothing; an allowed one is tried on a route that changes nothing
    HttpAnswer post = send_raw(
        f.server.port,
        std::string(c.status == 403 ? "POST /api/demo/clear " : "POST /api/audit/page_view ") + c.version, h, "{}");
    EXPECT_EQ(post.status, c.status) << name;
    if (c.status == 403) {
      EXPECT_EQ(error_of(get), "Запрос отклонён: неизвестное имя сервера в заголовке Host");
      EXPECT_EQ(error_of(post), "Запрос отклонён: неизвестное имя сервера в заголовке Host");
    }
  }
  EXPECT_EQ(f.count(), 3) << "a refused clear changed the store";
}

// Sends 11 routes times 7 header sets, 77 requests, each with a valid session, JSON type and
// fitting body, so the foreign origin is the only reason left for a 403.
TEST(Security, ForeignOriginIsRefusedOnEveryPostRoute) {
  Fixture f;
  const std::string own = "http://" + f.host();
  // An origin is scheme, host and port together: another port on this machine is foreign, and so
  // is https on the right port. The last set shows that the two headers are judged separately,
  // since a matching Origin does not outweigh a same-site mark.
  const Headers foreign[] = {
      {{"Origin", "http://127.0.0.1:19999"}},
      {{"Origin", "http://localhost:19999"}},
      {{"Origin", "null"}},
      {{"Origin", "https://" + f.host()}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},
      {{"Origin", own}, {"Sec-Fetch-Site", "same-site"}},
  };
  for (const auto& [route, body] : kPostRoutes) {
    for (const Headers& extra : foreign) {
      Headers h = {{"Host", f.host()}, {"Cookie", f.cookie}, {"Content-Type", "application/json"}};
      h.insert(h.end(), extra.begin(), extra.end());
      HttpAnswer a = send_raw(f.server.port, "POST " + route + " HTTP/1.1", h, body);
      EXPECT_EQ(a.status, 403) << route << " " << extra[0].second;
      EXPECT_EQ(error_of(a), "Запрос отклонён: он отправлен со страницы другого сайта") << route;
      EXPECT_FALSE(a.has_header("Set-Cookie")) << route;
    }
  }
  EXPECT_EQ(f.count(), 3);
  EXPECT_EQ(f.server.get("/api/auth/me", f.cookie).status, 200) << "a refused logout ended the session";
  // is_empty throws if the directory is missing, so this relies on the fixture's own preview
  // having created it. It also shows that the fixture's commit left no staged file behind.
  EXPECT_TRUE(fs::is_empty(f.server.home.path / "data" / "tmp")) << "a refused preview staged a file";

  // This server's own pages, under any of its names, are answered.
  for (const std::string& origin : {own, "http://localhost:" + std::to_string(f.server.port)}) {
    Headers h = {{"Host", f.host()},
                 {"Cookie", f.cookie},
                 {"Content-Type", "application/json"},
                 {"Origin", origin},
                 {"Sec-Fetch-Site", "same-origin"}};
    // This really clears the store, so the loop has to follow the check for three rows. The second
    // origin clears an already empty store and must still get 200.
    EXPECT_EQ(send_raw(f.server.port, "POST /api/demo/clear HTTP/1.1", h, "{}").status, 200) << origin;
  }
  EXPECT_EQ(f.count(), 0);
}

TEST(Security, FormBodiesAreRefusedByTheJsonRoutes) {
  Fixture f;
  // What an HTML form can send: text/plain (a body that happens to be JSON), urlencoded, multipart.
  const char* form_types[] = {"text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
                              "multipart/form-data; boundary=x"};
  for (const auto& [route, body] : kPostRoutes) {
    // The three routes left out answer without looking at a body, so for them the test only
    // demands that the status is something other than 415.
    bool json_route = route != "/api/audit/page_view" && route != "/api/exports/tabular" && route != "/api/not/a/route";
    for (const char* type : form_types) {
      HttpAnswer a = f.server.request("POST", route, body, {{"Cookie", f.cookie}, {"Content-Type", type}});
      if (json_route) {
        EXPECT_EQ(a.status, 415) << route << " " << type;
        EXPECT_EQ(error_of(a), "Тело запроса должно быть в формате JSON (Content-Type: application/json)");
      } else {
        EXPECT_NE(a.status, 415) << route << ": changes nothing and reads no body";
      }
    }
    // Logout is left out because its body in the table is empty: without a body no type is needed,
    // so the request would succeed and end the session that the rest of the test uses.
    if (json_route && route != "/api/auth/logout") {
      EXPECT_EQ(f.server.request("POST", route, body, {{"Cookie", f.cookie}}).status, 415) << route << " untyped";
    }
  }
  EXPECT_EQ(f.count(), 3);
  // A body that is present must be declared, however it is framed; a request without one needs
  // no type (an empty body reads as the empty object).
  struct Untyped {
    std::string name;
    std::string framing;  // headers that frame the body, and the body
    int status;
  };
  // The refused rows must stay ahead of the accepted ones: the first 200 empties the store, and a
  // refused row after it would find 0 rows where 3 are expected. The second row shows that chunked
  // framing alone counts as a body, even with nothing in it.
  const Untyped untyped[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 415},
      {"chunked, empty", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 415},
      {"text/plain, no body", "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n", 415},
      {"no body, Content-Length: 0", "Content-Length: 0\r\n\r\n", 200},
      {"no body, no Content-Length", "\r\n", 200},
  };
  for (const Untyped& c : untyped) {
    // The head stops after the Cookie line without the blank line that ends headers; each row's
    // framing supplies the remaining headers, that blank line and the body.
    std::string head = "POST /api/demo/clear HTTP/1.1\r\nHost: " + f.host() + "\r\nCookie: " + f.cookie + "\r\n";
    HttpAnswer a = parse_answer(exchange_raw(f.server.port, head + c.framing));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(f.count(), c.status == 200 ? 0 : 3) << c.name;
  }
  // The form posts to the logout route above were answered 415, and this shows that they did not
  // end the session all the same.
  EXPECT_EQ(f.server.get("/api/auth/me", f.cookie).status, 200);
  // JSON with parameters is JSON; the logout of the toolbar posts no body and no type.
  EXPECT_EQ(f.server
                .request("POST", "/api/demo/clear", "{}",
                         {{"Cookie", f.cookie}, {"Content-Type", "Application/JSON; charset=utf-8"}})
                .status,
            200);
  EXPECT_EQ(f.count(), 0);
  EXPECT_EQ(f.server.request("POST", "/api/auth/logout", "", {{"Cookie", f.cookie}}).status, 200);
  EXPECT_EQ(f.server.get("/api/auth/me", f.cookie).status, 401);
}

// The redirect to the login page looks the same whether or not the session was ended, so after
// each logout a request to /api/auth/me tells the two apart: 200 while it lives, 401 once it is
// gone.
TEST(Security, GetLogoutEndsTheSessionOnlyForOwnNavigation) {
  TestServer s;
  std::string cookie = s.login();
  for (const char* site : {"cross-site", "same-site"}) {
    HttpAnswer a = s.request("GET", "/logout", "", {{"Cookie", cookie}, {"Sec-Fetch-Site", site}});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), "/login");
    EXPECT_EQ(s.get("/api/auth/me", cookie).status, 200) << site << " ended the session";
  }
  EXPECT_EQ(s.request("GET", "/logout", "", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}).status, 302);
  EXPECT_EQ(s.get("/api/auth/me", cookie).status, 401);
  // The same-origin logout has just ended the first session, so the case without any
  // Sec-Fetch-Site header needs a new one.
  cookie = s.login();
  EXPECT_EQ(s.get("/logout", cookie).header("Location"), "/login");  // typed in, or a script
  EXPECT_EQ(s.get("/api/auth/me", cookie).status, 401);
}

TEST(Security, FrameAndPolicyHeadersOnPagesAndAnswers) {
  TestServer s;
  std::string cookie = s.login();
  // A scenario has to be chosen first, because the root page otherwise redirects to /select and
  // the status check in the loop takes only 200 or 404.
  ASSERT_EQ(s.post("/api/demo/select", "{\"scenario\": \"mall\"}", cookie).status, 200);
  const std::string targets[] = {"/login",
                                 "/select",
                                 "/?site=__all__",
                                 "/api/profile/branding",
                                 "/api/reports/meta",
                                 "/api/auth/me",
                                 "/static/img/logo.svg",
                                 "/static/missing.js",
                                 "/api/import/template.xlsx"};
  for (const std::string& t : targets) {
    // The login page is fetched without a cookie, since with a session it answers with a redirect
    // to /select.
    HttpAnswer a = s.get(t, t == "/login" ? "" : cookie);
    ASSERT_TRUE(a.status == 200 || a.status == 404) << t << " " << a.status;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << t;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << t;
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << t;
    std::string csp = a.header("Content-Security-Policy");
    for (const char* part : {"default-src 'self'", "object-src 'none'", "frame-ancestors 'none'"})
      EXPECT_NE(csp.find(part), std::string::npos) << t << ": " << csp;
    // Cuts out the script-src directive up to its semicolon, so that a word in another directive
    // cannot affect the check. From "default-src 'self'; script-src 'self' 'sha256-x'; object-src
    // 'none'" it leaves "script-src 'self' 'sha256-x'". If the directive is missing, find gives
    // npos and substr throws, which fails the test.
    std::string scripts = csp.substr(csp.find("script-src"));
    scripts = scripts.substr(0, scripts.find(';'));
    EXPECT_EQ(scripts.find("unsafe"), std::string::npos) << t << ": " << scripts;
    // each page's inline script is allowed by its hash, and nothing else inline
    bool page = a.header("Content-Type").rfind("text/html", 0) == 0;
    // An equality and not just an implication: an HTML answer must carry a hash, and any other
    // answer must carry none.
    EXPECT_EQ(scripts.find("'sha256-") != std::string::npos, page) << t << ": " << scripts;
  }
  // A layer's own answer carries them too.
  HttpAnswer bad = parse_answer(exchange_raw(s.port, "THIS IS NOT HTTP\r\n\r\n"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("X-Frame-Options"), "DENY");
}

TEST(Security, LoginThrottleAndPool) {
  TestServer s;
  // Gives the status and the whole time of the request, including any wait the server imposes. The
  // arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
  auto attempt = [&](const std::string& login, const std::string& password) {
    auto t0 = Clock::now();
    HttpAnswer a = s.post("/api/auth/login", "{\"login\": \"" + login + "\", \"password\": \"" + password + "\"}");
    return std::make_pair(a.status, seconds_since(t0));
  };
  // An unknown login costs what a known one does: both check a password hash.
  auto [unknown1, t_unknown1] = attempt("nobody", "x");
  auto [unknown2, t_unknown2] = attempt("nobody", "x");
  auto [known1, t_known1] = attempt("demo", "x");
  auto [known2, t_known2] = attempt("demo", "x");
  EXPECT_EQ(unknown1 + unknown2 + known1 + known2, 4 * 403);
  // The quicker of two tries drops a one-off delay, such as a busy machine. The bound is loose on
  // purpose: if a known login takes 0.10 s, an unknown one must take more than 0.03 s.
  double t_unknown = std::min(t_unknown1, t_unknown2), t_known = std::min(t_known1, t_known2);
  EXPECT_GT(t_unknown, 0.3 * t_known) << "unknown " << t_unknown << " s, known " << t_known << " s";
  // The fifth failure is free; the sixth attempt waits a second, the seventh two.
  EXPECT_EQ(attempt("demo", "x").first, 403);
  // Failures count together whatever the login: two for nobody and three for demo make five before
  // this attempt. The time bounds sit a little below the nominal one and two seconds to allow for
  // timer inaccuracy.
  auto [sixth, t_sixth] = attempt("demo", "x");
  EXPECT_EQ(sixth, 403);
  EXPECT_GE(t_sixth, 0.9);
  auto [right, t_right] = attempt("demo", "secret-pass");
  EXPECT_EQ(right, 200);
  // The right password waits too, so a quick answer cannot tell a guesser that the guess was good.
  EXPECT_GE(t_right, 1.8);
  std::printf("unknown %.3f s, known %.3f s, sixth %.2f s, right after it %.2f s\n", t_unknown, t_known, t_sixth,
              t_right);
  // A success starts the count afresh: without that, this attempt would wait two seconds more.
  auto [after, t_after] = attempt("demo", "x");
  EXPECT_EQ(after, 403);
  EXPECT_LT(t_after, 1.8);

  // Throttled again: two attempts wait in the pool, a third is told to come back at once.
  for (int k = 0; k < 4; ++k) attempt("demo", "x");
  // launch::async gives each attempt its own thread; a deferred one would not start until get() is
  // called, and nothing would be waiting when the third arrives.
  auto first = std::async(std::launch::async, [&] { return attempt("demo", "x"); });
  auto second = std::async(std::launch::async, [&] { return attempt("demo", "x"); });
  // Long enough for both attempts to reach the server, and short enough that they are still within
  // their wait of at least a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [third, t_third] = attempt("demo", "secret-pass");
  // The password is right, yet the answer is 429 within half a second, so the refusal comes before
  // any wait or password check.
  EXPECT_EQ(third, 429);
  EXPECT_LT(t_third, 0.5);
  EXPECT_EQ(first.get().first, 403);
  EXPECT_EQ(second.get().first, 403);
  // Runs only after both futures have been collected, so the waiting places are free again and the
  // right password gets through after its delay.
  EXPECT_EQ(parse_object(s.post("/api/auth/login", "{\"login\": \"demo\", \"password\": \"secret-pass\"}").body)["ok"],
            true);
}

TEST(Security, BodiesAreNotReadBeforeTheGuard) {
  TestServer s;
  std::string cookie = s.login();
  // VmHWM is the highest resident size so far and does not fall when memory is released, so it
  // shows a brief buffer that a later reading of VmRSS would miss.
  long rss_before = status_kib(s.pid, "VmRSS:"), peak_before = status_kib(s.pid, "VmHWM:");
  // 100 MB announced to a guarded route without a session: answered 401 after the headers.
  const size_t announced = 100u << 20;
  int fd = connect_to(s.port);
  std::string head = "POST /api/import/preview HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
  // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE would end
  // the test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string chunk(64 << 10, 'A'), answer;
  size_t sent = 0;
  auto t0 = Clock::now();
  char buf[4096];
  // Looks for an answer before each send, because the server may reply and close while the body is
  // still going out. The 20 second limit ends the loop if the server neither answers nor closes.
  while (seconds_since(t0) < 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (sent >= announced) break;
    // MSG_DONTWAIT keeps the test from blocking when the server stops reading: the socket buffer
    // fills, send reports EAGAIN, and after 5 ms the loop looks for the answer again.
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN) break;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  HttpAnswer a = parse_answer(answer);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"ok\": false, \"error\": \"auth_required\"}");
  long peak_after = status_kib(s.pid, "VmHWM:");
  std::printf(
      "unauthenticated 100 MB body: %zu KiB sent before the server closed, server RSS %ld KiB, peak "
      "%ld -> %ld KiB\n",
      sent >> 10, rss_before, peak_before, peak_after);
  // The bound is 16384 KiB above the earlier resident size, or the earlier peak if that is higher.
  // With 40000 KiB resident and a peak of 50000 KiB the limit is 56384 KiB, far less than the
  // announced body would take.
  EXPECT_LE(peak_after, std::max(peak_before, rss_before + 16 * 1024)) << "the server grew by 16 MiB or more";
  // Bytes that the kernel has merely buffered count as sent, so some are expected even though the
  // server reads none; half of the 100 MB leaves room for them.
  EXPECT_LT(sent, announced / 2) << "the server kept taking the body";

  // With a session, a route's own limit refuses a body larger than it before reading it.
  HttpAnswer big = s.request("POST", "/api/demo/select", "{\"scenario\": \"" + std::string(8 << 10, 'm') + "\"}",
                             {{"Cookie", cookie}, {"Content-Type", "application/json"}});
  // The body declares its JSON type and carries a valid session, so only its size of a little over
  // 8192 bytes is left to refuse.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(error_of(big), "Тело запроса слишком велико для этого адреса");
  EXPECT_EQ(s.get("/api/profile/branding").status, 200);
}

TEST(Security, TricklingUploadsHoldNoPlace) {
  TestServer s;
  const std::string mine = s.login(), other1 = s.login(), other2 = s.login();
  // Uploads whose bodies are still arriving, each from a session of its own.
  auto start_upload = [&](const std::string& cookie) {
    // Announces 1000000 bytes but sends a single brace, so the server has complete headers and
    // goes on waiting for the body. The descriptor is returned open and the caller has to close
    // it.
    int fd = connect_to(s.port);
    std::string head = "POST /api/import/preview HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                       "\r\nCookie: " + cookie +
                       "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
  };
  int a = start_upload(other1), b = start_upload(other2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpAnswer third = s.post("/api/import/preview", preview_body("c.csv", kCsv), mine);
  // Two unfinished uploads are pending here, so this would fail if a body still on its way took up
  // a place shared by the sessions.
  EXPECT_EQ(third.status, 200) << third.body;
  // One preview or commit per session at a time: the second of a session is refused at once,
  // the other sessions are not held up by it.
  HttpAnswer again = s.post("/api/import/preview", preview_body("c.csv", kCsv), other1);
  // The first upload of this session has delivered one byte, so the session is marked busy once
  // the headers are in, not when the body is complete.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "В этом сеансе уже идёт загрузка или импорт файла, дождитесь его окончания");
  // No preview gave out this token, so 409 in place of 404 shows that the busy check comes before
  // the token is looked up.
  HttpAnswer commit = s.post("/api/import/commit", "{\"token\": \"AAAAAAAAAAAAAAAAAAAAAA\"}", other2);
  EXPECT_EQ(commit.status, 409);
  ::close(a);
  ::close(b);
  // The server notices the closed connections in its own time, so the upload is tried up to 50
  // times, 100 ms apart, and the loop stops at the first 200.
  int status = 0;
  for (int k = 0; k < 50 && status != 200; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = s.post("/api/import/preview", preview_body("c.csv", kCsv), other1).status;
  }
  EXPECT_EQ(status, 200) << "the session's place was not given back";
}

TEST(Security, HostileImportFilesAreRefused) {
  TestServer s;
  std::string cookie = s.login();
  struct Case {
    std::string name, filename;
    // A function and not a string, so that each file is built only when its case runs.
    std::function<std::string()> bytes;
    std::string error;
  };
  // A well-formed first row, so that the reader gets past the header and the refusal comes from
  // what stands in row 2.
  const std::string header_row = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Дата</t></is></c></row>";
  const Case cases[] = {
      // internal entities that would expand a 38 KB file to gigabytes
      {"entities", "entities.xlsx",
       [&] {
         // e0 is 1000 bytes, each e(k) ten times e(k-1): e7 would be 10 GB
         std::string dtd =
             "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY e0 \"" + std::string(1000, 'a') + "\">";
         // Each level adds ten references of four characters, 40 bytes in the file, while the text
         // they stand for grows tenfold.
         for (int k = 1; k <= 7; ++k) {
           std::string refs;
           for (int r = 0; r < 10; ++r) refs += "&e" + std::to_string(k - 1) + ";";
           dtd += "<!ENTITY e" + std::to_string(k) + " \"" + refs + "\">";
         }
         dtd += "]>";
         const std::string prev = "e7";
         ZipWriter z = workbook_without_sheet();
         z.stored("xl/worksheets/sheet1.xml", dtd + "<worksheet><sheetData>" + header_row +
                                                  "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>&" + prev +
                                                  ";</t></is></c></row></sheetData></worksheet>");
         return z.finish();
       },
       "Файл XLSX не принят: его XML содержит объявление типа документа (DOCTYPE)"},
      // one cell of 900 MiB from a few megabytes
      {"900 MiB cell", "cell.xlsx",
       [&] {
         ZipWriter z = workbook_without_sheet();
         std::string prefix =
             "<worksheet><sheetData>" + header_row + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>";
         std::string suffix = "</t></is></c></row></sheetData></worksheet>";
         // 900 MiB is 943718400 bytes; with prefix and suffix it stays below 4294967295, so the
         // cast to 32 bits in the next call loses nothing.
         const uint64_t run = 900ull << 20;
         z.add("xl/worksheets/sheet1.xml", deflate_blank_run(prefix, run, suffix), 8, 0,
               static_cast<uint32_t>(prefix.size() + run + suffix.size()));
         return z.finish();
       },
       "Строка 2 листа XLSX: значение ячейки длиннее 128 КиБ"},
  };
  for (const Case& c : cases) {
    std::string body = preview_body(c.filename, c.bytes());
    HttpAnswer a = s.post("/api/import/preview", body, cookie);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(error_of(a), c.error) << c.name;
    long peak = status_kib(s.pid, "VmHWM:") >> 10;
    std::printf("%-14s %zu KB upload refused, server peak %ld MiB\n", c.name.c_str(), body.size() >> 10, peak);
    // The peak covers the server's whole life, so it also includes the cases before. Staying below
    // 256 MiB shows that the 900 MiB cell was not unpacked in memory as a whole.
    EXPECT_LT(peak, 256) << c.name;
  }
  // Has to come before the uploads below, because their previews are accepted. The directory is
  // missing altogether since nothing has been staged on this fresh server.
  EXPECT_FALSE(fs::exists(s.home.path / "data" / "tmp")) << "a refused file was staged";

  // A name longer than 4 KiB, in any reader, refuses the whole import with its row number.
  const std::string long_site(5000, 'x');
  const std::pair<std::string, std::string> files[] = {
      {"long.csv", kCsv + "2026-06-03 10:00:00;F;34;" + long_site + "\n"},
      {"long.json",
       "[{\"datetime\": \"2026-06-01 10:00:00\", \"gender\": \"F\", \"age\": 3, \"site\": \"a\"}, "
       "{\"datetime\": \"2026-06-01 10:00:00\", \"gender\": \"F\", \"age\": 3, \"zone\": \"" +
           long_site + "\"}]"},
  };
  // Rows count from 2 in both formats, as if a JSON array had a header row too: the line appended
  // to kCsv is row 5, and the second JSON object is row 3.
  const std::string expected[] = {"Строка 5: значение поля site длиннее 4096 байт",
                                  "Строка 3: значение поля zone длиннее 4096 байт"};
  for (size_t k = 0; k < 2; ++k) {
    HttpAnswer p = s.post("/api/import/preview", preview_body(files[k].first, files[k].second), cookie);
    // The preview accepts the file, so the length of these values is enforced by the commit.
    ASSERT_EQ(p.status, 200) << files[k].first;
    std::string token(parse_object(p.body)["token"].as_string());
    HttpAnswer c = s.post("/api/import/commit", "{\"token\": \"" + token + "\"}", cookie);
    EXPECT_EQ(c.status, 400) << files[k].first;
    EXPECT_EQ(error_of(c), expected[k]);
    // Good rows stand before the bad one in both files, so a count of 0 shows that a refused
    // import keeps none of them.
    EXPECT_EQ(parse_object(s.get("/api/demo/state", cookie).body)["count"].as_int64(), 0);
  }
}

TEST(Security, ATokenWorksOnlyForItsSession) {
  TestServer s;
  std::string mine = s.login(), other = s.login();
  HttpAnswer p = s.post("/api/import/preview", preview_body("a.csv", kCsv), mine);
  std::string token(parse_object(p.body)["token"].as_string());
  HttpAnswer stolen = s.post("/api/import/commit", "{\"token\": \"" + token + "\"}", other);
  // A token of another session gets 404, the answer for a file that is not there, so it does not
  // reveal that the token exists.
  EXPECT_EQ(stolen.status, 404);
  EXPECT_EQ(error_of(stolen), "Файл предварительной загрузки не найден");
  EXPECT_EQ(parse_object(s.get("/api/demo/state", mine).body)["count"].as_int64(), 0);
  // The refused attempt must neither use up the token nor remove the staged file, or this commit
  // by its owner would fail.
  HttpAnswer own = s.post("/api/import/commit", "{\"token\": \"" + token + "\"}", mine);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(parse_object(own.body)["rows_ok"].as_int64(), 3);
}

TEST(Security, SmallLeaksAreClosed) {
  // The verbose setting is needed for the trace checked at the end.
  TestServer s(std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_VERBOSE", "1"}});
  std::string cookie = s.login();
  // A path the file system refuses is not found, and names nothing of this machine.
  for (size_t n : {300u, 5000u, 60000u}) {
    // 300 bytes exceed the usual 255 byte limit for a file name and 5000 the 4096 byte limit for a
    // path on Linux, so the file system fails in different ways and the answer must still be the
    // same.
    HttpAnswer a = s.get("/static/" + std::string(n, 'a'));
    EXPECT_EQ(a.status, 404) << n;
    EXPECT_EQ(a.body, "not found") << n;
  }
  // An error trace names a long target only by its first 200 bytes.
  HttpAnswer e = s.request("POST", "/api/demo/select?" + std::string(60000, 'q'), "{oops",
                           {{"Cookie", cookie}, {"Content-Type", "application/json"}});
  EXPECT_EQ(e.status, 500);
  std::string trace(parse_object(e.body)["trace"].as_string());
  // The dots right after the letters mark the place where the target was cut; the size bound below
  // would fail if the 60000 letters were kept.
  EXPECT_NE(trace.find("qqq..."), std::string::npos) << trace.substr(0, 300);
  EXPECT_LT(trace.size(), 600u);
}

TEST(Security, RestartKeepsThePort) {
  int port = 0;
  {
    // The inner block destroys the first server before the second one starts; only the port number
    // outlives it.
    TestServer first;
    port = first.port;
    // connections the server closed first wait out TIME_WAIT on its side after it has gone
    for (int k = 0; k < 5; ++k) ASSERT_EQ(first.get("/api/profile/branding").status, 200);
  }
  // Connections in TIME_WAIT can make a plain bind to the same port fail with "address in use", so
  // the second server starts only if its listening socket allows the address to be reused.
  TestServer second(std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_PORT", std::to_string(port)}});
  EXPECT_EQ(second.port, port);
}
