// Start-up order matters: the port listens before the address is printed or the browser opened.
#include "server/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "common/memory.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "server/handler.h"
#include "server/http.h"
#include "server/sessions.h"
#include "store/db.h"
#include "store/scenarios.h"

extern char** environ;

namespace vantelor {

namespace {

bool can_bind(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return false;
  // As the server's own socket does: connections of a previous run that wait out TIME_WAIT
  // do not make the port look busy, so a restart keeps its address.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kHost, &addr.sin_addr);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void open_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;  // no opener: ignored
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace

int default_port_from_env() {
  const char* raw = std::getenv("VANTELOR_DEMO_PORT");
  if (!raw || !*raw) return 8765;
  std::string s = trim(raw);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos || s.size() > 12)
    throw std::invalid_argument(std::string("VANTELOR_DEMO_PORT is not an integer: '") + raw + "'");
  return std::stoi(s);
}

int pick_port(int preferred) {
  for (int port = preferred; port < preferred + 50; ++port) {
    if (port < 1 || port > 65535) continue;
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("Не удалось найти свободный локальный порт");
}

std::filesystem::path resource_path(std::initializer_list<std::string> parts) {
  std::filesystem::path p = exe_dir();
  for (const auto& part : parts) p /= part;
  return p;
}

namespace {

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s = v;
  return s == "1" || s == "yes" || s == "true";
}

}  // namespace

bool should_open_browser() { return !env_flag("VANTELOR_DEMO_NO_BROWSER"); }

RequestHandler demo_request_handler(const std::filesystem::path& static_root, int port) {
  return [static_root, port](const HttpRequest& req, ResponseSink& sink) {
    DemoHandler handler(req, sink, static_root, port);
    if (req.method == "GET")
      handler.handle_get();
    else
      handler.handle_post();
  };
}

int run_main() {
  int preferred;
  try {
    preferred = default_port_from_env();
  } catch (const std::exception& e) {
    std::cerr << "Ошибка запуска: " << e.what() << std::endl;
    return 2;
  }
  const char* verbose = std::getenv("VANTELOR_DEMO_VERBOSE");
  set_verbose_mode(verbose && *verbose);
  std::signal(SIGPIPE, SIG_IGN);
  set_malloc_policy();
  // Each connection costs a socket and, while it works, a database file or two: a soft limit of
  // 1024 descriptors would refuse a crowd of clients the hard limit allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::signal(SIGINT, [](int) { std::_Exit(0); });  // Ctrl+C ends serving quietly

  int listen_fd = -1;
  int port = 0;
  try {
    std::filesystem::create_directories(data_dir());
    { SQLite::Database db = connect(); }
    prepare_login_check();
    const char* password = std::getenv("VANTELOR_DEMO_PASSWORD");
    if (!password || !*password)
      std::cerr << "Внимание: VANTELOR_DEMO_PASSWORD не задан, вход в систему отключён до его установки." << std::endl;
    port = pick_port(preferred);
    listen_fd = listen_on(kHost, port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  std::string url = std::string("http://") + kHost + ":" + std::to_string(port) + "/";
  std::cout << "Vantelor Demo started: " << url << std::endl;
  if (should_open_browser()) open_browser(url);
  if (!env_flag("VANTELOR_DEMO_NO_PREPARE")) prepare_scenarios_in_background();

  serve_forever(listen_fd, demo_request_handler(resource_path({"static"}), port));
  return 0;
}

}  // namespace vantelor
