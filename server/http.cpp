// HTTP/1.0 over a blocking socket with poll() deadlines: a client that sends nothing for a
// minute is dropped; a malformed or oversized request is answered here and never reaches routes.
#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/timeutil.h"
#include "common/unique_fd.h"

namespace vantelor {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

std::atomic<bool> g_verbose{false};
std::mutex g_log_mutex;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyReadBytes = std::size_t{64} * 1024;  // the most one read of a body asks for
// Unread body dropped after an answer: more than the two sides' socket buffers hold, so that a
// client that sent on before the answer came reads it before the connection is reset.
constexpr std::size_t kDrainBytes = std::size_t{16} << 20;
constexpr long long kBudgetLookMs = 100;  // a stalled write looks at the budget this often

// Bytes of the answers being written at this moment, each counted from its first byte to its
// last: what clients that do not read make the server hold.
std::atomic<uint64_t> g_answer_bytes{0};

struct HeldAnswer {
  uint64_t bytes;
  uint64_t total;  // all answers held, this one included, when it started
  explicit HeldAnswer(uint64_t b) : bytes(b), total(g_answer_bytes += b) {}
  ~HeldAnswer() { g_answer_bytes -= bytes; }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
};

// A synchronous stream over a socket descriptor whose reads and writes give up when nothing
// moves for the idle time (idle_ms reading, write_idle_ms writing), or when the deadline of the
// present phase passes. A phase (the headers, a body, an answer) starts with a fixed allowance;
// with a rate, every byte that passes adds 1/rate seconds to it. A write that has waited
// stall_ms while the answers held exceed their budget gives up too: its client is not reading,
// and the server must not keep its answer for it.
class TimedSocket {
 public:
  TimedSocket(int fd, const HttpLimits& limits) : fd_(fd), limits_(limits) {}

  void start_phase(int allowance_ms, uint64_t rate) {
    deadline_ = Clock::now() + std::chrono::milliseconds(allowance_ms);
    rate_ = rate;
    credit_bytes_ = 0;
    past_budget_ = false;
  }
  // An answer that starts with the budget already spent is written only while its client takes
  // it: its first wait with the budget still spent ends it.
  void answer_past_budget() { past_budget_ = true; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return io(b.data(), b.size(), true, ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      return io(const_cast<void*>(b.data()), b.size(), false, ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  void write_all(const char* data, size_t size, beast::error_code& ec) {
    while (size > 0) {
      size_t n = io(const_cast<char*>(data), size, false, ec);
      if (ec) return;
      data += n;
      size -= n;
    }
  }

 private:
  std::size_t io(void* data, std::size_t size, bool reading, beast::error_code& ec) {
    ec = {};
    const auto waiting_since = Clock::now();
    const long long idle_ms = reading ? limits_.idle_ms : limits_.write_idle_ms;
    bool blocked = false;  // a wait has gone by without progress
    for (;;) {
      const auto now = Clock::now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waiting_since).count();
      if (left <= 0 || waited >= idle_ms) {
        ec = beast::error::timeout;
        return 0;
      }
      if (!reading && blocked && (past_budget_ || waited >= limits_.stall_ms) &&
          g_answer_bytes.load() > limits_.answer_budget) {
        ec = boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
        return 0;
      }
      long long wait = std::min<long long>(left, idle_ms - waited);
      if (!reading) wait = std::min<long long>(wait, kBudgetLookMs);  // the shared budget is looked at now and then
      pollfd p{fd_, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
      int r = ::poll(&p, 1, static_cast<int>(wait));
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (r == 0) {  // the deadline, the idle time and the budget, checked above
        blocked = true;
        continue;
      }
      // never blocking: a blocking send of a large answer would wait, past every bound, for a
      // client that does not read
      ssize_t n =
          reading ? ::recv(fd_, data, size, MSG_DONTWAIT) : ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (n == 0 && reading) {
        ec = net::error::eof;
        return 0;
      }
      if (rate_ > 0) {
        // whole milliseconds of allowance earned so far; the remainder waits for more bytes
        credit_bytes_ += static_cast<uint64_t>(n);
        uint64_t ms = credit_bytes_ * 1000 / rate_;
        deadline_ += std::chrono::milliseconds(ms);
        credit_bytes_ -= ms * rate_ / 1000;
      }
      return static_cast<std::size_t>(n);
    }
  }

  int fd_;
  const HttpLimits& limits_;
  Clock::time_point deadline_ = Clock::time_point::max();
  uint64_t rate_ = 0;
  uint64_t credit_bytes_ = 0;
  bool past_budget_ = false;
};

class SocketSink : public ResponseSink {
 public:
  SocketSink(TimedSocket& sock, bool head_only, const HttpLimits& limits)
      : sock_(sock), head_only_(head_only), limits_(limits) {}

  void send(int status, const Headers& headers, std::string_view body) override {
    if (failed_) throw beast::system_error(beast::error::timeout);
    failed_ = true;  // until the whole answer has gone
    sock_.start_phase(limits_.grace_ms, limits_.min_rate);
    std::string head = header_block(status, headers);
    beast::error_code ec;
    HeldAnswer held(head_only_ ? head.size() : head.size() + body.size());
    if (held.total > limits_.answer_budget) sock_.answer_past_budget();
    sock_.write_all(head.data(), head.size(), ec);
    if (ec) throw beast::system_error(ec);
    status_ = status;
    if (head_only_) {
      failed_ = false;
      return;
    }
    sock_.write_all(body.data(), body.size(), ec);
    if (ec) throw beast::system_error(ec);
    body_bytes_ += body.size();
    failed_ = false;
  }

  void send_file(int status, const Headers& headers, const std::string& path, size_t size) override {
    if (failed_) throw beast::system_error(beast::error::timeout);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
    failed_ = true;  // until the whole answer has gone
    sock_.start_phase(limits_.grace_ms, limits_.min_rate);
    std::string head = header_block(status, headers);
    beast::error_code ec;
    sock_.write_all(head.data(), head.size(), ec);
    status_ = status;
    std::vector<char> buf(1 << 16);
    size_t left = size;
    while (!ec && left > 0 && !head_only_) {
      ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), left));
      if (n <= 0) break;
      sock_.write_all(buf.data(), static_cast<size_t>(n), ec);
      body_bytes_ += static_cast<size_t>(n);
      left -= static_cast<size_t>(n);
    }
    if (ec) throw beast::system_error(ec);
    failed_ = false;
  }

  size_t body_bytes() const override { return body_bytes_; }
  bool failed() const override { return failed_; }
  int status() const { return status_; }

 private:
  static std::string header_block(int status, const Headers& headers) {
    std::string h = "HTTP/1.0 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    h += "Server: " + server_header() + "\r\n";
    h += "Date: " + http_date_now() + "\r\n";
    for (const auto& [name, value] : headers) h.append(name).append(": ").append(value).append("\r\n");
    h += "\r\n";
    return h;
  }

  TimedSocket& sock_;
  bool head_only_;
  const HttpLimits& limits_;
  size_t body_bytes_ = 0;
  int status_ = 0;
  bool failed_ = false;
};

void answer_layer_error(TimedSocket& sock, const HttpLimits& limits, const std::string& client, const std::string& line,
                        int status, const std::string& message, bool head_only) {
  std::string page = error_page(status, message);
  SocketSink sink(sock, head_only, limits);
  Headers h = {{"Connection", "close"},
               {"Content-Type", "text/html;charset=utf-8"},
               {"Content-Length", std::to_string(page.size())}};
  append_security_headers(h, "default-src 'none'; frame-ancestors 'none'");
  try {
    sink.send(status, h, page);
  } catch (const std::exception&) {
    return;
  }
  access_log(client, "\"" + line + "\" " + std::to_string(status) + " " + std::to_string(sink.body_bytes()));
}

// Ends a connection whose answer has been written. A body the route never asked for may still
// be arriving: closing at once would reset the connection and could throw the answer away on
// the client's side, so some of it is read and dropped first (16 MiB and a second at most; a
// client still sending after that is cut off).
void drain_and_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  size_t left = kDrainBytes;
  auto until = Clock::now() + std::chrono::milliseconds(1000);
  while (left > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, left), 0);
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &v;
  }
  return nullptr;
}

std::string HttpRequest::request_line() const {
  return method + " " + logged_target(target) + " HTTP/" + std::to_string(version / 10) + "." +
         std::to_string(version % 10);
}

const std::string& HttpRequest::read_body(size_t limit) const {
  static const std::string empty;
  return body_reader ? body_reader->read(limit) : empty;
}

std::string logged_target(std::string_view target) {
  if (target.size() <= kLoggedTargetBytes) return std::string(target);
  return std::string(target.substr(0, kLoggedTargetBytes)) + "...";
}

void append_security_headers(Headers& h, const std::string& content_policy) {
  h.emplace_back("X-Frame-Options", "DENY");
  h.emplace_back("Content-Security-Policy", content_policy);
  h.emplace_back("X-Content-Type-Options", "nosniff");
  h.emplace_back("Referrer-Policy", "no-referrer");
}

const std::string& server_header() {
  static const std::string s = std::string("VantelorDemoReportsV2/2.0 ") + BOOST_BEAST_VERSION_STRING;
  return s;
}

std::string reason_phrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r.data(), r.size());
}

std::string error_page(int status, const std::string& message) {
  std::string esc;
  for (char c : message) {
    switch (c) {
      case '<': esc += "&lt;"; break;
      case '>': esc += "&gt;"; break;
      case '&': esc += "&amp;"; break;
      case '"': esc += "&quot;"; break;
      case '\'': esc += "&#x27;"; break;
      default: esc.push_back(c);
    }
  }
  return "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n"
         "</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: " +
         std::to_string(status) + "</p>\n<p>Message: " + esc + ".</p>\n</body>\n</html>\n";
}

bool verbose_mode() { return g_verbose.load(); }
void set_verbose_mode(bool on) { g_verbose.store(on); }

void access_log(const std::string& client, const std::string& line) {
  if (!verbose_mode()) return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::cerr << client << " - - [" << log_time_now() << "] " << line << std::endl;
}

int listen_on(const std::string& host, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    throw std::system_error(errno, std::generic_category(), "bind " + host + ":" + std::to_string(port));
  if (::listen(fd.get(), SOMAXCONN) < 0) throw std::system_error(errno, std::generic_category(), "listen");
  return fd.release();
}

namespace {

// Reads the body through the parser that read the headers, when a route asks for it.
class ParserBody : public BodyReader {
 public:
  ParserBody(TimedSocket& sock, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
             const HttpLimits& limits)
      : sock_(sock), buffer_(buffer), parser_(parser), limits_(limits) {}

  const std::string& read(size_t limit) override {
    if (read_) {
      if (body_.size() > limit) throw BodyReadError(413, "Request body too large");
      return body_;
    }
    read_ = true;
    limit = std::min(limit, limits_.body_bytes);
    if (parser_.content_length() && *parser_.content_length() > limit)
      throw BodyReadError(413, "Request body too large");
    if (!parser_.is_done()) {
      parser_.body_limit(limit);  // a chunked body is held to it as it arrives
      sock_.start_phase(limits_.body_grace_ms, limits_.body_min_rate);
      // Reads are as large as the free room of the buffer: a few kilobytes after the headers,
      // which made a large upload tens of thousands of reads.
      if (!parser_.content_length() || *parser_.content_length() > kBodyReadBytes) buffer_.reserve(kBodyReadBytes);
      beast::error_code ec;
      http::read(sock_, buffer_, parser_, ec);
      if (ec) {
        if (ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec.category() == beast::system_category())
          throw BodyReadError(0, "client gone");
        if (ec == beast::error::timeout) throw BodyReadError(408, "Request took too long to arrive");
        if (ec == http::error::body_limit) throw BodyReadError(413, "Request body too large");
        throw BodyReadError(400, "Bad request (" + ec.message() + ")");
      }
    }
    body_ = std::move(parser_.get().body());
    return body_;
  }

  std::optional<uint64_t> announced_length() const override {
    if (parser_.content_length()) return *parser_.content_length();
    return std::nullopt;
  }

  bool present() const override {
    return parser_.chunked() || (parser_.content_length() && *parser_.content_length() > 0);
  }
  void discard() override { std::string().swap(body_); }

 private:
  TimedSocket& sock_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  const HttpLimits& limits_;
  bool read_ = false;
  std::string body_;
};

}  // namespace

void serve_connection(int fd, const std::string& client, const RequestHandler& handler, const HttpLimits& limits) {
  TimedSocket sock(fd, limits);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser.body_limit(limits.body_bytes);
  beast::error_code ec;
  sock.start_phase(limits.header_ms, 0);
  http::read_header(sock, buffer, parser, ec);
  if (ec) {
    // A client that went away gets nothing; one that ran out of time gets 408 (a small page the
    // socket buffer takes at once); a bad request gets the layer's page.
    if (ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() == beast::system_category())
      return;
    std::string line = parser.is_header_done()
                           ? std::string(parser.get().method_string()) + " " + logged_target(parser.get().target())
                           : std::string("-");
    if (ec == beast::error::timeout)
      answer_layer_error(sock, limits, client, line, 408, "Request took too long to arrive", false);
    else if (ec == http::error::header_limit)
      answer_layer_error(sock, limits, client, line, 431, "Request header too large", false);
    else if (ec == http::error::body_limit)
      answer_layer_error(sock, limits, client, line, 413, "Request body too large", false);
    else
      answer_layer_error(sock, limits, client, line, 400, "Bad request (" + ec.message() + ")", false);
    return;
  }
  auto& msg = parser.get();
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = static_cast<int>(msg.version());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.client = client;
  ParserBody body(sock, buffer, parser, limits);
  req.body_reader = &body;
  req.client_gone = [fd] {
    // an HTTP/1.0 client that closes its side wants no answer any more
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };

  if (req.version >= 20) {
    answer_layer_error(sock, limits, client, req.request_line(), 505, "Invalid HTTP version", false);
    return;
  }
  if (req.method != "GET" && req.method != "POST") {
    answer_layer_error(sock, limits, client, req.request_line(), 501, "Unsupported method ('" + req.method + "')",
                       req.method == "HEAD");
    return;
  }
  SocketSink sink(sock, false, limits);
  try {
    handler(req, sink);
  } catch (const BodyReadError& e) {
    // the body a route asked for did not arrive whole: the layer's own answer, if any part of
    // an answer has not gone out yet
    if (e.status != 0 && sink.status() == 0)
      answer_layer_error(sock, limits, client, req.request_line(), e.status, e.what(), false);
    return;
  } catch (const std::exception& e) {
    // the client dropped the connection while its answer was written
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::cerr << "Connection from " << client << " ended early: " << e.what() << std::endl;
    return;
  }
  access_log(client, "\"" + req.request_line() + "\" " + std::to_string(sink.status()) + " " +
                         std::to_string(sink.body_bytes()));
}

namespace {

// Gives what the request threads freed in their malloc arenas back to the system once the
// server has been idle for a moment, so that the process returns to its level after a busy
// spell; a trim after every request would make the next one fault its working memory in again.
class IdleTrim {
 public:
  void opened() {
    std::lock_guard lock(mutex_);
    ++open_;
    ++opened_;
  }
  void closed() {
    std::lock_guard lock(mutex_);
    if (--open_ == 0) idle_.notify_one();
  }
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    uint64_t trimmed_at = 0;
    for (;;) {
      idle_.wait(lock, [&] { return open_ == 0 && opened_ != trimmed_at; });
      const uint64_t seen = opened_;
      if (idle_.wait_for(lock, std::chrono::seconds(2), [&] { return opened_ != seen; })) continue;
      trimmed_at = opened_;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long open_ = 0;
  uint64_t opened_ = 0;
};

}  // namespace

HttpLimits http_limits_from_env() {
  HttpLimits limits;
  const char* raw = std::getenv("VANTELOR_DEMO_TEST_HTTP_LIMITS");
  if (!raw || !*raw) return limits;
  const std::pair<const char*, std::function<void(uint64_t)>> fields[] = {
      {"idle_ms", [&](uint64_t v) { limits.idle_ms = static_cast<int>(v); }},
      {"header_ms", [&](uint64_t v) { limits.header_ms = static_cast<int>(v); }},
      {"body_grace_ms", [&](uint64_t v) { limits.body_grace_ms = static_cast<int>(v); }},
      {"body_min_rate", [&](uint64_t v) { limits.body_min_rate = v; }},
      {"grace_ms", [&](uint64_t v) { limits.grace_ms = static_cast<int>(v); }},
      {"min_rate", [&](uint64_t v) { limits.min_rate = v; }},
      {"write_idle_ms", [&](uint64_t v) { limits.write_idle_ms = static_cast<int>(v); }},
      {"answer_budget", [&](uint64_t v) { limits.answer_budget = v; }},
      {"stall_ms", [&](uint64_t v) { limits.stall_ms = static_cast<int>(v); }},
  };
  std::string text = raw;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    at = end + 1;
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool known = false;
    for (const auto& [field, set] : fields) {
      if (name != field) continue;
      if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) break;
      set(std::stoull(value));
      known = true;
    }
    if (!known) throw std::invalid_argument("VANTELOR_DEMO_TEST_HTTP_LIMITS: bad item '" + item + "'");
  }
  return limits;
}

void serve_forever(int listen_fd, RequestHandler handler, const HttpLimits& limits) {
  auto shared = std::make_shared<RequestHandler>(std::move(handler));
  static IdleTrim* trim = new IdleTrim;  // lives as long as the process
  std::thread([] { trim->run(); }).detach();
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "accept");
    }
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::string client = ip;
    try {
      trim->opened();
      std::thread([fd, client, shared, limits] {
        serve_connection(fd, client, *shared, limits);
        drain_and_close(fd);
        trim->closed();
      }).detach();
    } catch (const std::system_error&) {
      trim->closed();
      ::close(fd);  // no thread could be started: drop this connection, keep serving
    }
  }
}

}  // namespace vantelor
