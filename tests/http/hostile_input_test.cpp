// Hostile input against the real server: oversized and malformed requests, slow clients, huge
// and malicious uploads, invalid UTF-8, escapes out of the static tree and odd tokens. Each is
// answered with its status or a clear error, the server's peak memory stays bounded, and it
// goes on serving.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "server/http.h"
#include "support/import_files.h"
#include "support/scenario_data.h"
#include "support/server.h"
#include "support/zip_writer.h"

using namespace vantelor;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident memory of a process, in MiB.
long peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

bool serving(TestServer& s) { return s.get("/api/profile/branding").status == 200; }

// HTTP/1.0 without a Host, as a script on this machine may send it.
std::string raw_request(const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.0\r\n" + headers;
  if (method == "POST") r += "Content-Type: application/json\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

struct Upload {
  std::string name;
  std::string filename;
  std::function<std::string()> bytes;
  int status;
  std::string error_prefix;  // of `error`, for a refusal
};

}  // namespace

// ---- requests the HTTP layer or the routes refuse ----

TEST(HostileInput, MalformedRequestsAreAnsweredAndServingGoesOn) {
  TestServer s;
  const std::string cookie = s.login();
  const std::string with_session = "Cookie: " + cookie + "\r\n";
  std::string many_lines;
  for (int k = 0; k < 4000; ++k) many_lines += "X-Line-" + std::to_string(k) + ": some value\r\n";
  std::string deep(4000, '[');  // within the login's body limit

  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body_part;  // a text the answer body must contain ("" for none)
  };
  const Case cases[] = {
      {"header of 70 KiB", raw_request("GET", "/", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431,
       "Error code: 431"},
      {"4000 header lines", raw_request("GET", "/", many_lines), 431, ""},
      {"request line of 70 KiB", raw_request("GET", "/" + std::string(70 * 1024, 'a'), ""), 431, ""},
      {"body over the limit announced", "POST /api/auth/login HTTP/1.0\r\nContent-Length: 600000000\r\n\r\n{}", 413,
       ""},
      {"negative length", "POST /api/auth/login HTTP/1.0\r\nContent-Length: -5\r\n\r\n", 400, ""},
      {"two lengths", "POST /api/auth/login HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, ""},
      {"broken chunk",
       "POST /api/auth/login HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port) +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       400, ""},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), 400, ""},
      {"control byte in a header name", "GET / HTTP/1.1\r\nX\x01: 1\r\n\r\n", 400, ""},
      {"invalid UTF-8 in a header value", raw_request("GET", "/api/profile/branding", "X-A: \xff\xfe\r\n"), 200,
       "Vantelor"},
      // the static tree: the path is never percent-decoded, and ".." never leads out
      {"encoded dots", raw_request("GET", "/static/%2e%2e/CMakeLists.txt", ""), 404, "not found"},
      {"encoded slashes", raw_request("GET", "/static/..%2f..%2fCMakeLists.txt", ""), 404, "not found"},
      {"dots below a folder", raw_request("GET", "/static/img/../../CMakeLists.txt", ""), 404, "not found"},
      {"backslashes", raw_request("GET", "/static/..\\..\\CMakeLists.txt", ""), 404, "not found"},
      {"absolute inside", raw_request("GET", "/static//etc/passwd", ""), 404, "not found"},
      {"invalid UTF-8 in a static path", raw_request("GET", "/static/\xff\xfe.js", ""), 404, "not found"},
      // tokens that are not of the token alphabet touch no file
      {"token with a slash", raw_request("POST", "/api/import/commit", with_session, "{\"token\": \"../current_db\"}"),
       404, "Файл предварительной загрузки не найден"},
      {"token with an encoded slash",
       raw_request("POST", "/api/import/commit", with_session, "{\"token\": \"..%2fx\"}"), 404,
       "Файл предварительной загрузки не найден"},
      {"token that is a list", raw_request("POST", "/api/import/commit", with_session, "{\"token\": [\"a/b\"]}"), 404,
       "Файл предварительной загрузки не найден"},
      // invalid UTF-8 and odd bodies
      {"invalid UTF-8 in an API path", raw_request("POST", "/api/\xff\xfe", with_session, "{}"), 404,
       "endpoint_hidden_in_demo"},
      {"invalid UTF-8 in the query",
       raw_request("GET", "/api/reports/meta?site=%ff%fe\xff&date_from=%c0%af", with_session), 200, "\"ok\": true"},
      {"invalid UTF-8 in the cookie", raw_request("GET", "/api/auth/me", "Cookie: vr_demo_session=\xff\xfe\r\n"), 401,
       "auth_required"},
      {"invalid UTF-8 in a body", raw_request("POST", "/api/auth/login", "", "{\"login\": \"\xff\"}"), 500,
       "Тело запроса не в кодировке UTF-8"},
      {"lone surrogate in a body", raw_request("POST", "/api/auth/login", "", "{\"login\": \"\\ud800\"}"), 500,
       "Некорректный JSON в теле запроса"},
      {"deeply nested body", raw_request("POST", "/api/auth/login", "", deep), 500, "Некорректный JSON в теле запроса"},
      {"deeply nested body behind the guard", raw_request("POST", "/api/demo/select", with_session, deep), 500,
       "Некорректный JSON в теле запроса"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = parse_answer(exchange_raw(s.port, c.request));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.status_line;
    if (!c.body_part.empty()) {
      EXPECT_NE(a.body.find(c.body_part), std::string::npos) << c.name << ": " << a.body;
    }
    EXPECT_TRUE(utf8_valid(a.body)) << c.name << ": the answer is not UTF-8";
    if (!a.headers.empty()) {
      EXPECT_EQ(a.headers[0].first, "Server") << c.name;
    }
    ASSERT_TRUE(serving(s)) << "after " << c.name;
  }
  // A guarded route with a bad session still answers 401, and the real session still works.
  EXPECT_EQ(s.get("/api/auth/me", cookie).status, 200);
}

TEST(HostileInput, StaticLinksOutOfTheTreeAreNotFollowed) {
  // A copy of the program whose static tree holds links to a file and a folder outside it.
  TempDir dir;
  const fs::path exe = dir.path / "vantelor-demo";
  fs::copy_file(SERVER_BINARY, exe);
  fs::create_directories(dir.path / "static" / "img");
  std::ofstream(dir.path / "static" / "img" / "ok.svg") << "<svg/>";
  std::ofstream(dir.path / "secret.txt") << "secret";
  fs::create_symlink(dir.path / "secret.txt", dir.path / "static" / "img" / "link.txt");
  fs::create_directory_symlink(dir.path, dir.path / "static" / "up");
  fs::create_symlink("../../secret.txt", dir.path / "static" / "img" / "relative.txt");
  TestServer s({}, "secret-pass", exe.string());
  EXPECT_EQ(s.get("/static/img/ok.svg").status, 200);
  for (const char* t : {"/static/img/link.txt", "/static/up/secret.txt", "/static/img/relative.txt"}) {
    HttpAnswer a = s.get(t);
    EXPECT_EQ(a.status, 404) << t;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << t;
  }
}

// ---- slow clients ----

TEST(HostileInput, ASlowClientDoesNotHoldTheServer) {
  TestServer s;
  int fd = connect_to(s.port);
  const std::string dribble = "GET /api/profile/branding HTTP/1.0\r\n";
  auto t0 = Clock::now();
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(::send(fd, dribble.data() + k, 1, MSG_NOSIGNAL), 1);
    auto t1 = Clock::now();
    EXPECT_TRUE(serving(s));
    EXPECT_LT(seconds_since(t1), 5.0) << "a request waited behind the slow client";
    std::this_thread::sleep_until(t0 + std::chrono::seconds(k + 1));
  }
  ::close(fd);
}

// The time bounds themselves, with short limits, over a socket pair into the same layer.
TEST(HostileInput, RequestsMustArriveInTime) {
  HttpLimits limits;
  limits.header_ms = 800;
  limits.body_grace_ms = 500;
  limits.body_min_rate = 1000;  // bytes a second
  RequestHandler echo = [](const HttpRequest& req, ResponseSink& sink) {
    std::string body = std::to_string(req.read_body(kBodyLimit).size());
    sink.send(200, {{"Content-Length", std::to_string(body.size())}}, body);
  };
  // Sends the header block, then the body in pieces of `piece` bytes every `every_ms`.
  auto run = [&](const std::string& head, size_t body_size, size_t piece, int every_ms) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread server([&, fd = fds[0]] {
      serve_connection(fd, "test", echo, limits);
      ::shutdown(fd, SHUT_RDWR);
    });
    auto t0 = Clock::now();
    std::string head_bytes = head, body(body_size, 'x');
    size_t head_piece = every_ms > 0 && body_size == 0 ? 1 : head.size();
    auto send_slowly = [&](const std::string& bytes, size_t step) {
      for (size_t off = 0; off < bytes.size(); off += step) {
        if (::send(fds[1], bytes.data() + off, std::min(step, bytes.size() - off), MSG_NOSIGNAL) <= 0) return;
        if (every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    };
    send_slowly(head_bytes, head_piece);
    send_slowly(body, piece);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    server.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return std::make_pair(parse_answer(answer), seconds_since(t0));
  };
  const std::string get = "GET / HTTP/1.0\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
  auto post = [](size_t n) { return "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n"; };

  // Headers a byte every 50 ms would take 7 s: cut off at 0.8 s with 408.
  auto [slow_head, t1] = run(get, 0, 0, 50);
  EXPECT_EQ(slow_head.status, 408);
  EXPECT_LT(t1, 3.0);
  // A body at 100 bytes a second (below the minimum rate) is cut off soon after the grace.
  auto [slow_body, t2] = run(post(20000), 20000, 10, 100);
  EXPECT_EQ(slow_body.status, 408);
  EXPECT_LT(t2, 3.0);
  // A body at 20 000 bytes a second keeps earning time: 40 000 bytes over 2 s arrive whole.
  auto [steady, t3] = run(post(40000), 40000, 1000, 50);
  EXPECT_EQ(steady.status, 200);
  EXPECT_EQ(steady.body, "40000");
  EXPECT_GT(t3, 1.5);
  // A large body sent at once is never in danger.
  auto [fast, t4] = run(post(8 << 20), 8 << 20, 1 << 20, 0);
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, std::to_string(8 << 20));
}

// An answer that its client does not read is given up after write_idle_ms without progress, or
// after stall_ms once the answers held pass their shared budget; a client that reads gets it whole.
TEST(HostileInput, AnswersNotReadAreGivenUp) {
  const size_t answer_size = size_t{8} << 20;  // far more than the socket buffers take
  RequestHandler big = [&](const HttpRequest&, ResponseSink& sink) {
    std::string body(answer_size, 'a');
    sink.send(200, {{"Content-Length", std::to_string(body.size())}}, body);
  };
  struct Case {
    const char* name;
    int write_idle_ms;
    uint64_t budget;
    bool reads;
    double min_s, max_s;  // how long the layer holds the connection
    bool whole;
  };
  const Case cases[] = {
      {"not read, within the budget: the write idle time", 1500, uint64_t{1} << 30, false, 1.3, 5.0, false},
      {"not read, past the budget: its first wait", 60000, uint64_t{1} << 20, false, 0.05, 3.0, false},
      {"read, past the budget: whole", 60000, uint64_t{1} << 20, true, 0.0, 10.0, true},
  };
  for (const Case& c : cases) {
    HttpLimits limits;
    limits.write_idle_ms = c.write_idle_ms;
    limits.answer_budget = c.budget;
    limits.stall_ms = 300;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    auto t0 = Clock::now();
    std::atomic<double> held{0};
    std::thread server([&, fd = fds[0]] {
      serve_connection(fd, "test", big, limits);
      held = seconds_since(t0);
      ::shutdown(fd, SHUT_RDWR);
    });
    size_t got = 0;
    if (c.reads) {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
    }
    server.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_GE(held.load(), c.min_s) << c.name;
    EXPECT_LE(held.load(), c.max_s) << c.name;
    if (c.whole) {
      EXPECT_GT(got, answer_size) << c.name;
    }
  }
}

// Clients that ask for a 7.5 MB answer and never read it: the answers held stay within their
// budget (64 MiB here), the server's memory with them, and a client that reads is served.
TEST(HostileInput, ClientsThatDoNotReadStayWithinTheBudget) {
  TempDir home;
  fs::create_directories(home.path / "data");
  fs::copy_file(cached_generated_db("mall"), home.path / "data" / "vantelor_demo_mall.sqlite");
  const uint64_t budget = uint64_t{64} << 20;
  TestServer s({{"VANTELOR_DEMO_HOME", home.path.string()},
                {"VANTELOR_DEMO_TEST_HTTP_LIMITS", "answer_budget=" + std::to_string(budget)}});
  const std::string cookie = s.login();
  ASSERT_EQ(s.post("/api/demo/select", "{\"scenario\": \"mall\"}", cookie).status, 200);
  const std::string target = "/api/reports/solo_analytics/export_json?date_from=2000-01-01&date_to=2100-01-01";
  const size_t full = s.get(target, cookie).raw.size();
  ASSERT_GT(full, size_t{4} << 20);
  auto kib = [&](const char* key) {
    std::ifstream in("/proc/" + std::to_string(s.pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1L;
  };
  const long rss_before = kib("VmRSS:");
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
  std::vector<int> fds;
  for (int k = 0; k < 200; ++k) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    fds.push_back(fd);
  }
  long rss_peak = rss_before;
  auto t0 = Clock::now();
  while (seconds_since(t0) < 25) {
    rss_peak = std::max(rss_peak, kib("VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  HttpAnswer meta = s.get("/api/reports/meta", cookie);
  EXPECT_EQ(meta.status, 200);
  // Read now what each connection got: those given up end short of the whole answer.
  int cut_short = 0;
  for (int fd : fds) {
    size_t got = 0;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < full) ++cut_short;
    ::close(fd);
  }
  std::printf("200 clients not reading a %zu-byte answer: server RSS %ld KiB before, peak %ld KiB; %d cut short\n",
              full, rss_before, rss_peak, cut_short);
  // Held whole, the answers would take 1.5 GB; the reports' own working memory comes on top of
  // the budget.
  EXPECT_LT(rss_peak - rss_before, static_cast<long>(budget >> 10) + 320 * 1024);
  EXPECT_GT(cut_short, 150);
}

// ---- uploads ----

TEST(HostileInput, HugeAndMaliciousUploadsStayBounded) {
  TestServer s;
  const std::string cookie = s.login();
  const Upload uploads[] = {
      // a 150 MB file of 3.6 million rows as 200 MB of Base64: read, answered and staged
      {"Base64 body of 200 MB", "big.csv",
       [] {
         std::string s = "datetime;gender;age;site\n";
         s.reserve(150u << 20);
         while (s.size() < (150u << 20)) s += "2026-06-01 10:00:00;F;34;Магазин 1\n";
         return s;
       },
       200, ""},
      // one line of 100 MB that would be fifty million columns
      {"CSV of one 100 MB line", "wide.csv",
       [] {
         std::string s;
         s.reserve(100u << 20);
         while (s.size() < (100u << 20)) s += "1,";
         return s;
       },
       400, "В первой строке файла больше 16384 колонок"},
      // the same line under a header of three columns: its cells past the third are dropped
      {"CSV row of 100 MB under a header", "tall.csv",
       [] {
         std::string s = "datetime,gender,age\n";
         s.reserve(100u << 20);
         while (s.size() < (100u << 20)) s += "2026-06-01 10:00:00,";
         return s;
       },
       200, ""},
      {"deeply nested JSON file", "deep.json", [] { return std::string(100000, '[') + std::string(100000, ']'); }, 400,
       "Некорректный JSON"},
      {"JSON row of 300 000 members", "wide.json",
       [] {
         std::string s = "[{";
         for (int k = 0; k < 300000; ++k) s += (k ? ",\"c" : "\"c") + std::to_string(k) + "\": 1";
         return s + "}]";
       },
       200, ""},
      // a sheet part that unpacks to 1.1 GB from about 7 MB
      {"zip bomb as XLSX", "bomb.xlsx",
       [] {
         ZipWriter z = workbook_without_sheet();
         const uint64_t run = 1100ull << 20;
         std::string prefix = "<worksheet><sheetData>", suffix = "</sheetData></worksheet>";
         std::string deflated = deflate_blank_run(prefix, run, suffix);
         // The stored CRC is not that of the content: the reader stops at its size limit first.
         z.add("xl/worksheets/sheet1.xml", deflated, 8, 0, static_cast<uint32_t>(prefix.size() + run + suffix.size()));
         return z.finish();
       },
       400, "Файл XLSX слишком велик после распаковки"},
      {"XLSX with a million empty cells", "empty.xlsx",
       [] {
         ZipWriter z = workbook_without_sheet();
         std::string sheet =
             "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Дата</t></is></c></row>";
         for (int r = 2; r <= 1001; ++r) {
           sheet += "<row r=\"" + std::to_string(r) + "\">";
           for (int c = 0; c < 1000; ++c) sheet += "<c/>";
           sheet += "</row>";
         }
         z.stored("xl/worksheets/sheet1.xml", sheet + "</sheetData></worksheet>");
         return z.finish();
       },
       200, ""},
  };
  for (const Upload& u : uploads) {
    std::string body;
    {
      std::string bytes = u.bytes();
      body = json_bytes(json::object{{"filename", u.filename}, {"content_b64", base64_encode(bytes)}});
    }
    auto t0 = Clock::now();
    HttpAnswer a = s.post("/api/import/preview", body, cookie);
    double took = seconds_since(t0);
    body.clear();
    body.shrink_to_fit();
    EXPECT_EQ(a.status, u.status) << u.name << ": " << a.body.substr(0, 300);
    if (!u.error_prefix.empty()) {
      json::object o = json::parse(a.body).as_object();
      EXPECT_TRUE(std::string(o["error"].as_string()).starts_with(u.error_prefix)) << u.name << ": " << o["error"];
    }
    EXPECT_TRUE(utf8_valid(a.body)) << u.name;
    long peak = peak_rss_mib(s.pid);
    std::printf("%-34s %3d in %6.2f s, server peak %ld MiB\n", u.name.c_str(), a.status, took, peak);
    // Bounded by a few times the largest body (200 MB), whatever the upload unpacks to.
    EXPECT_LT(peak, 1024) << u.name;
    ASSERT_TRUE(serving(s)) << "after " << u.name;
  }
}
