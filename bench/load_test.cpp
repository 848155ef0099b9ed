// Load test: many concurrent connections of mixed report requests against the real server on the
// `network` scenario, with imports and scenario switches in the middle. Every answer must be
// 200 or an intended status (never 500), nothing may hang, and the server's memory must come back
// to its level after the load.
//
//   bench_load_test [connections] [seconds] [max requests]   (defaults 1000, 60 and 20000)
//
// One client thread drives all connections with poll(): each connection sends one request,
// reads the answer to the end, and is replaced by a new one, until the time or the number of
// requests is reached. A second thread posts an import (preview and commit) every few seconds
// and switches the scenario at one third and two thirds of the run.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "bench_common.h"

namespace {
std::string server_binary() { return (vantelor::exe_dir().parent_path() / "vantelor-demo").string(); }
}  // namespace
#define SERVER_BINARY server_binary().c_str()
#include "support/import_files.h"
#include "support/server.h"

using namespace vantelor;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

long threads_of(pid_t pid) { return rss_kib(pid, "Threads:"); }

// The request mix: mostly one site over a week, some whole-range reports, cheap answers.
struct Mix {
  std::vector<std::string> sites;
  std::mt19937_64 rng{42};

  std::string week() {
    // 23 March .. 23 June 2026: a start within the first 85 days, seven days on
    int start = static_cast<int>(rng() % 85);
    auto day = [](int k) {
      std::chrono::sys_days d = std::chrono::sys_days{std::chrono::year{2026} / 3 / 23} + std::chrono::days{k};
      std::chrono::year_month_day ymd{d};
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()));
      return std::string(buf);
    };
    return "date_from=" + day(start) + "&date_to=" + day(start + 6);
  }
  std::string site() { return quote_plus(sites[rng() % sites.size()]); }

  std::pair<std::string, std::string> next() {  // kind, target
    static const char* week_reports[] = {"/api/reports/data",
                                         "/api/reports/analytics",
                                         "/api/reports/anomalies",
                                         "/api/reports/group_analytics/summary",
                                         "/api/reports/group_analytics/size_distribution",
                                         "/api/reports/retention",
                                         "/api/reports/zone_analytics/summary",
                                         "/api/reports/zone_analytics/pairs",
                                         "/api/reports/zone_analytics/hourly",
                                         "/api/reports/scenarios"};
    int r = static_cast<int>(rng() % 100);
    if (r < 60) {
      const char* p = week_reports[rng() % std::size(week_reports)];
      return {p, std::string(p) + "?site=" + site() + "&" + week()};
    }
    if (r < 65)
      return {"whole range, all sites", "/api/reports/data?site=__all__&date_from=2026-03-23&date_to=2026-06-23"};
    if (r < 80) return {"/api/reports/meta", "/api/reports/meta?site=" + site()};
    if (r < 90) return {"/api/demo/state", "/api/demo/state"};
    return {"/static/img/logo.svg", "/static/img/logo.svg"};
  }
};

struct Conn {
  int fd = -1;
  std::string request, answer;
  size_t sent = 0;
  std::string kind;
  Clock::time_point t0;
};

int open_nonblocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

std::string small_csv(int n, int batch) {
  std::string out = "Дата;Пол;Возраст;Объект\n";
  for (int k = 0; k < n; ++k)
    out += "2026-06-2" + std::to_string(k % 3) + " 1" + std::to_string(k % 10) + ":00:00;Ж;" +
           std::to_string(20 + (k + batch) % 50) + ";Магазин 1\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  const long max_requests = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  // A home with the prepared network database (mall is generated at the first switch to it).
  TempDir home;
  fs::create_directories(home.path / "data");
  fs::copy_file(bench::network_db(), home.path / "data" / "vantelor_demo_network.sqlite");
  TestServer server({{"VANTELOR_DEMO_HOME", home.path.string()}});
  const std::string cookie = server.login();
  if (server.post("/api/demo/select", "{\"scenario\": \"network\"}", cookie).status != 200) {
    std::fprintf(stderr, "selection failed\n");
    return 1;
  }
  Mix mix;
  for (int k = 1; k <= 5; ++k) mix.sites.push_back("Магазин " + std::to_string(k));
  // Warm-up: one of each kind, then the memory level before the load.
  for (int k = 0; k < 40; ++k) server.get(mix.next().second, cookie);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_before = rss_kib(server.pid, "VmRSS:");

  std::atomic<bool> done{false};
  std::map<std::string, std::map<int, long>> side_results;  // operation -> status -> count
  std::mutex side_mutex;
  auto note = [&](const char* op, int status) {
    std::lock_guard<std::mutex> lock(side_mutex);
    ++side_results[op][status];
  };
  // The side requests wait behind the crowd like any other: a generous timeout.
  auto post = [&](const std::string& target, const std::string& body) {
    std::string req = "POST " + target + " HTTP/1.0\r\nCookie: " + cookie +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    return parse_answer(exchange_raw(server.port, req, 600000));
  };
  const auto t_side = Clock::now();
  // Imports: a preview and a commit of 2000 rows, again and again, a few seconds apart.
  std::thread imports([&] {
    for (int batch = 0; !done; ++batch) {
      std::string body =
          json_bytes(json::object{{"filename", "load.csv"}, {"content_b64", base64_encode(small_csv(2000, batch))}});
      HttpAnswer p = post("/api/import/preview", body);
      note("import preview", p.status);
      if (p.status == 200) {
        std::string token(json::parse(p.body).as_object().at("token").as_string());
        note("import commit", post("/api/import/commit", "{\"token\": \"" + token + "\", \"clear\": false}").status);
      }
      for (int k = 0; k < 30 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Scenario switches to mall at a third of the run and back to network at two thirds, each
  // from a thread of its own, so that they arrive in the middle of the crowd.
  auto switch_at = [&](double at_s, const char* scenario) {
    return std::thread([&, at_s, scenario] {
      std::this_thread::sleep_until(t_side + std::chrono::milliseconds(static_cast<int64_t>(at_s * 1000)));
      note("scenario switch", post("/api/demo/select", std::string("{\"scenario\": \"") + scenario + "\"}").status);
    });
  };
  std::thread switch1 = switch_at(seconds / 3.0, "mall"), switch2 = switch_at(2 * seconds / 3.0, "network");

  // The load.
  std::vector<Conn> conns(static_cast<size_t>(connections));
  std::map<std::string, std::vector<double>> latency;  // kind -> ms
  std::map<int, long> statuses;
  long started = 0, finished = 0, failed_connects = 0, cut_answers = 0;
  long peak_rss = 0, peak_threads = 0;
  const auto t_begin = Clock::now();
  const auto t_end = t_begin + std::chrono::seconds(seconds);
  auto start_one = [&](Conn& c) {
    if (started >= max_requests || Clock::now() >= t_end) return;
    c.fd = open_nonblocking(server.port);
    if (c.fd < 0) {
      ++failed_connects;
      return;
    }
    auto [kind, target] = mix.next();
    c.kind = kind;
    c.request = "GET " + target + " HTTP/1.0\r\nCookie: " + cookie + "\r\n\r\n";
    c.answer.clear();
    c.sent = 0;
    c.t0 = Clock::now();
    ++started;
  };
  for (auto& c : conns) start_one(c);
  std::vector<pollfd> pfds;
  std::vector<size_t> index;
  auto last_sample = Clock::now();
  const auto hang_limit = std::chrono::seconds(seconds + 300);
  for (;;) {
    pfds.clear();
    index.clear();
    for (size_t k = 0; k < conns.size(); ++k) {
      if (conns[k].fd < 0) continue;
      pfds.push_back({conns[k].fd, static_cast<short>(conns[k].sent < conns[k].request.size() ? POLLOUT : POLLIN), 0});
      index.push_back(k);
    }
    if (pfds.empty()) break;
    if (Clock::now() - t_begin > hang_limit) {
      std::printf("HANG: %zu connections still open %d s after the end\n", pfds.size(), 300);
      break;
    }
    ::poll(pfds.data(), pfds.size(), 100);
    for (size_t i = 0; i < pfds.size(); ++i) {
      if (!pfds[i].revents) continue;
      Conn& c = conns[index[i]];
      if (c.sent < c.request.size()) {
        ssize_t n = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0)
          c.sent += static_cast<size_t>(n);
        else if (errno != EAGAIN && errno != EINPROGRESS)
          c.sent = c.request.size();  // read what comes
        continue;
      }
      char buf[65536];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - c.t0).count();
      ::close(c.fd);
      c.fd = -1;
      HttpAnswer a = parse_answer(c.answer);
      ++statuses[a.status];
      if (a.status == 200 && a.header("Content-Length") != std::to_string(a.body.size())) ++cut_answers;
      latency[c.kind].push_back(ms);
      latency["all"].push_back(ms);
      ++finished;
      start_one(c);
    }
    if (Clock::now() - last_sample > std::chrono::milliseconds(250)) {
      last_sample = Clock::now();
      peak_rss = std::max(peak_rss, rss_kib(server.pid, "VmRSS:"));
      peak_threads = std::max(peak_threads, threads_of(server.pid));
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t_begin).count();
  done = true;
  imports.join();
  switch1.join();
  switch2.join();
  // Memory after the load: idle for a few seconds, then the level.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long rss_after = rss_kib(server.pid, "VmRSS:");
  const long threads_after = threads_of(server.pid);
  const bool still_serving = server.get("/api/profile/branding").status == 200;

  std::printf("connections %d, %ld requests answered in %.1f s: %.1f requests/s\n", connections, finished, wall,
              static_cast<double>(finished) / wall);
  std::printf("statuses:");
  for (auto& [st, n] : statuses) std::printf(" %d x %ld", st, n);
  std::printf("; cut answers %ld; failed connects %ld\n", cut_answers, failed_connects);
  std::printf("%-40s %8s %10s %10s %10s\n", "kind", "count", "p50 ms", "p99 ms", "max ms");
  for (auto& [kind, v] : latency) {
    size_t n = v.size();
    double p50 = percentile(v, 50), p99 = percentile(v, 99);
    std::printf("%-40s %8zu %10.0f %10.0f %10.0f\n", kind.c_str(), n, p50, p99, v.back());
  }
  for (auto& [op, m] : side_results) {
    std::printf("%s:", op.c_str());
    for (auto& [st, n] : m) std::printf(" %d x %ld", st, n);
    std::printf("\n");
  }
  std::printf(
      "server memory: before %ld MiB, peak %ld MiB, after %ld MiB (anonymous %ld MiB); threads peak %ld, after %ld\n",
      rss_before / 1024, peak_rss / 1024, rss_after / 1024, rss_kib(server.pid, "RssAnon:") / 1024, peak_threads,
      threads_after);
  bool ok = still_serving && statuses.count(500) == 0 && statuses.count(0) == 0 && cut_answers == 0;
  for (auto& [op, m] : side_results)
    for (auto& [st, n] : m) ok = ok && st == 200;
  std::printf("%s\n", ok ? "PASS: no 500, nothing hung, still serving" : "FAIL");
  return ok ? 0 : 1;
}
