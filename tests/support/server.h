// Starts the real server binary in a fresh home directory and speaks raw HTTP to it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vantelor {

// Runs a server as a child process and turns each exchange with it into a parsed answer. The
// TestServer constructor forks, points the child's standard output at a pipe and learns the port
// from the first line printed there. A request is then built as text, sent over a new connection
// by exchange_raw and split by parse_answer. No session is remembered between calls: login returns
// the cookie, and the caller passes it to get or post.
struct HttpAnswer {
  std::string raw;
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (exact case as the server writes it), or "" when absent.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  // Tells a missing header from one with an empty value, which header() reports alike.
  bool has_header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A figure of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long status_kib(pid_t pid, const char* key) {
  // The key is matched as a line prefix, so it should include the colon. The number parse skips
  // the padding and stops before the unit. If the process is gone, the file does not open and the
  // result is -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer a;
  a.raw = raw;
  // Without a blank line the whole input counts as head and the body stays empty. The body is kept
  // byte for byte, with no transfer decoding.
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t nl = head.find("\r\n", pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (first) {
      a.status_line = line;
      // In "HTTP/1.1 200 OK" the code occupies positions 9 to 11. A shorter line, including the
      // empty one from a connection that gave no bytes, leaves status 0.
      if (line.size() > 12) a.status = std::stoi(line.substr(9, 3));
      first = false;
    } else if (!line.empty()) {
      size_t c = line.find(": ");
      a.headers.emplace_back(line.substr(0, c), c == std::string::npos ? "" : line.substr(c + 2));
    }
    // The head was cut before the blank line, so its last line has no line break and ends the loop
    // here.
    if (nl == std::string::npos) break;
    pos = nl + 2;
  }
  return a;
}

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// Sends raw bytes and reads until the server closes the connection.
inline std::string exchange_raw(int port, const std::string& bytes, int timeout_ms = 30000) {
  int fd = connect_to(port);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A failed send only ends the sending, so an answer the server gave before reading the full
    // request can still be collected below.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout applies to each wait, not to the whole exchange. When it runs out, the bytes
    // received so far are returned without an error.
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct TestServer {
  TempDir home;
  pid_t pid = -1;
  int port = 0;
  int timeout_ms = 30000;  // the longest wait for the next bytes of an answer

  explicit TestServer(const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                      const char* password = "secret-pass", const std::string& binary = SERVER_BINARY) {
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    // Start from a port derived from the pid so that parallel test runs rarely collide.
    int preferred =
        20000 +
        (::getpid() * 7 + static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() % 997)) % 30000;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out_pipe[1], 1);
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      // These settings replace whatever the test run inherited, so a developer's own database or
      // verbosity setting does not reach the child.
      setenv("VANTELOR_DEMO_HOME", home.path.c_str(), 1);
      setenv("VANTELOR_DEMO_NO_BROWSER", "1", 1);
      // The value lies in 20000 to 49999: pid 1234 with a clock remainder of 500 gives 20000 +
      // 9138 = 29138. It is only a preference, since the port used is read from the start line.
      setenv("VANTELOR_DEMO_PORT", std::to_string(preferred).c_str(), 1);
      unsetenv("VANTELOR_DEMO_DB");
      unsetenv("VANTELOR_DEMO_VERBOSE");
      // tests place their own prepared files after the start
      setenv("VANTELOR_DEMO_NO_PREPARE", "1", 1);
      if (password)
        setenv("VANTELOR_DEMO_PASSWORD", password, 1);
      else
        unsetenv("VANTELOR_DEMO_PASSWORD");
      // Applied last, so a test can override any setting above.
      for (const auto& [k, v] : extra_env) setenv(k.c_str(), v.c_str(), 1);
      // execl returns only on failure. _exit then ends the child without running the exit handlers
      // or flushing the buffers copied from the test process.
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out_pipe[1]);
    // With the parent's write end closed, a child that dies early gives end of file at once
    // instead of a full wait, and the line stays empty or partial.
    std::string line;
    char c;
    pollfd p{out_pipe[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out_pipe[0]);
    const std::string prefix = "Vantelor Demo started: http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("server did not start: " + line);
    // stoi stops at the first character that is not a digit, so text after the port does no harm.
    port = std::stoi(line.substr(prefix.size()));
  }
  // The body runs before the members are destroyed, so the process is killed and reaped before its
  // home directory object goes away.
  ~TestServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST with an empty body still states a length of 0, so the server need not guess whether a
    // body follows.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // No Connection header is sent, and reading ends when the server closes. A server that held
    // the connection open would cost a full timeout_ms per request.
    return parse_answer(exchange_raw(port, req, timeout_ms));
  }
  HttpAnswer get(const std::string& target, const std::string& cookie = "") {
    // An empty cookie sends no Cookie header at all, which is how tests make a request without a
    // session.
    if (cookie.empty()) return request("GET", target);
    return request("GET", target, "", {{"Cookie", cookie}});
  }
  HttpAnswer post(const std::string& target, const std::string& body, const std::string& cookie = "") {
    if (cookie.empty()) return request("POST", target, body, {{"Content-Type", "application/json"}});
    return request("POST", target, body, {{"Content-Type", "application/json"}, {"Cookie", cookie}});
  }
  // Logs in and returns "vr_demo_session=<id>".
  std::string login(const std::string& password = "secret-pass") {
    // The password is pasted into the JSON as it is, so it must contain nothing that needs
    // escaping.
    HttpAnswer a = post("/api/auth/login", "{\"login\": \"demo\", \"password\": \"" + password + "\"}");
    std::string sc = a.header("Set-Cookie");
    if (a.status != 200) throw std::runtime_error("login failed: " + a.body);
    // Attributes after the first semicolon are dropped because a client sends back only the name
    // and value: "vr_demo_session=abc; Path=/" becomes "vr_demo_session=abc".
    return sc.substr(0, sc.find(';'));
  }
};

}  // namespace vantelor
