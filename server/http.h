// The HTTP/1.0 layer: one request per connection, parsed by Beast, answered through a sink
// that always writes "Server" then "Date" first and closes the connection afterwards.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantelor {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A body that could not be read: the layer answers with its own page (413, 408, 400), or
// with nothing when status is 0 (the client has gone).
// Not a std::runtime_error: the routes' own error handling must let it pass to the layer.
class BodyReadError : public std::exception {
 public:
  BodyReadError(int s, std::string message) : status(s), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int status;

 private:
  std::string message_;
};

// The body of a request, read only when a route asks for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body; BodyReadError when it is longer than limit (before any of it is read, when
  // its length is announced), too slow or malformed. Later calls give the same text.
  virtual const std::string& read(size_t limit) = 0;
  // The announced Content-Length; nothing for a chunked body.
  virtual std::optional<uint64_t> announced_length() const = 0;
  // False when the request carries no body: no Content-Length (or 0) and not chunked.
  virtual bool present() const = 0;
  // Frees a body that has been read and used (an upload of hundreds of megabytes, once parsed);
  // later reads give an empty text.
  virtual void discard() {}
};

struct HttpRequest {
  std::string method;  // exactly as sent
  std::string target;  // raw request target
  int version = 10;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;     // in arrival order
  std::string client;  // peer address, for the access log
  // Route and guard are decided from the request line and headers: the body stays unread
  // until a route asks for it, so that a refused request costs no more than its headers.
  BodyReader* body_reader = nullptr;
  // True once the client has closed or reset its connection: work for it may stop.
  std::function<bool()> client_gone;

  // Value of the first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // The request line, its target cut to kLoggedTargetBytes, for logs and traces.
  std::string request_line() const;
  // The body, at most limit bytes (see BodyReader::read); empty without a reader.
  const std::string& read_body(size_t limit) const;
  // Whether the request carries a body at all (see BodyReader::present).
  bool has_body() const { return body_reader && body_reader->present(); }
};

// Targets in logs and traces are cut to this many bytes: a client must not be able to make
// every failed request write tens of kilobytes.
constexpr size_t kLoggedTargetBytes = 200;
// The target cut to kLoggedTargetBytes, with "..." when it was longer.
std::string logged_target(std::string_view target);

// Writes one answer to the connection.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Status line, Server, Date, then the given headers, an empty line and the body.
  virtual void send(int status, const Headers& headers, std::string_view body) = 0;
  // Same, with the body streamed from a file of the given size.
  virtual void send_file(int status, const Headers& headers, const std::string& path, size_t size) = 0;
  // Bytes of body written so far (for the access log).
  virtual size_t body_bytes() const = 0;
  // True once a write has failed (the client has gone, or was given up): nothing more can be sent.
  virtual bool failed() const { return false; }
};

// Appends what every page and answer carries besides its own headers: no framing, no type
// sniffing, no referrer, and the given content security policy.
void append_security_headers(Headers& h, const std::string& content_policy);

// "VantelorDemoReportsV2/2.0" and the runtime token.
const std::string& server_header();
std::string reason_phrase(int status);
// The layer's own small HTML error page.
std::string error_page(int status, const std::string& message);

// Verbose mode: the access log is written and error answers carry traces.
bool verbose_mode();
void set_verbose_mode(bool on);
// One access-log line (written only in verbose mode).
void access_log(const std::string& client, const std::string& line);

using RequestHandler = std::function<void(const HttpRequest&, ResponseSink&)>;

// Limits of the layer.
constexpr size_t kHeaderLimit = size_t{64} * 1024;
constexpr size_t kBodyLimit = 512ull * 1024 * 1024;
constexpr int kIdleTimeoutMs = 60 * 1000;

// How long a request may take to arrive and an answer to leave. A deadline per read alone would
// let a client that sends a byte now and then hold its connection for ever; so the request line
// and headers must arrive within header_ms, a body gets body_grace_ms plus one second for every
// body_min_rate bytes that have arrived, and an answer grace_ms plus one second for every
// min_rate bytes taken, which a large upload or download at any sane speed never notices.
// Answers that wait for clients which do not read share answer_budget bytes: past it, a write
// stalled for stall_ms gives up; any write that makes no progress for write_idle_ms gives up.
struct HttpLimits {
  size_t header_bytes = kHeaderLimit;
  size_t body_bytes = kBodyLimit;
  int idle_ms = kIdleTimeoutMs;                  // nothing sent or taken for this long: dropped
  int header_ms = 60 * 1000;                     // request line and headers, from the accept on
  int body_grace_ms = 10 * 1000;                 // start of a body
  uint64_t body_min_rate = uint64_t{64} * 1024;  // bytes a second that a body must keep up
  int grace_ms = 60 * 1000;                      // start of an answer
  uint64_t min_rate = uint64_t{16} * 1024;       // bytes a second that an answer must keep up
  int write_idle_ms = 30 * 1000;                 // a write that makes no progress for this long
  uint64_t answer_budget = uint64_t{256} << 20;  // bytes of answers held while they are written
  int stall_ms = 1000;                           // a write waiting this long counts as stalled
};

// The limits, with the time and size constants that VANTELOR_DEMO_TEST_HTTP_LIMITS names changed
// ("body_grace_ms=500,answer_budget=1048576"; for tests only). Unknown names are an error.
HttpLimits http_limits_from_env();

// Binds 127.0.0.1:port (failing with the bind error) and returns the listening socket.
int listen_on(const std::string& host, int port);
// Accepts forever on the listening socket; each connection is served on its own detached thread.
void serve_forever(int listen_fd, RequestHandler handler, const HttpLimits& limits = HttpLimits{});
// Serves one accepted connection to its end (exposed for tests and fuzzing through a socketpair).
void serve_connection(int fd, const std::string& client, const RequestHandler& handler,
                      const HttpLimits& limits = HttpLimits{});

}  // namespace vantelor
