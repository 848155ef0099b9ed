// Start-up order matters: the port listens before the address is printed or the browser opened.
#include "server/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "common/memory.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "reports/engine/snapshot.h"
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

// Takes group and others' access away from the data directory and what an earlier version left
// in it with wider modes; what this run writes gets the owner's only through the umask.
void restrict_data_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ignored);
  }
}

// What the server cannot do when the data directory takes no writes (a full disk, a read-only
// file system): said once at start, on standard error. Reports keep working.
void warn_if_data_dir_unwritable(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / ("write_probe_" + std::to_string(::getpid()) + ".tmp");
  int err = 0;
  {
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      err = errno;
    } else {
      const std::string block(4096, '\0');
      ssize_t n = ::write(fd.get(), block.data(), block.size());
      if (n < static_cast<ssize_t>(block.size())) err = n < 0 ? errno : ENOSPC;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  if (err == 0) return;
  std::cerr << "Внимание: в каталог данных " << dir.string() << " нельзя записать ("
            << (err == ENOSPC || err == EDQUOT                  ? "недостаточно места на диске"
                : err == EROFS || err == EACCES || err == EPERM ? "только для чтения"
                                                                : std::strerror(err))
            << "): выбор сценария, очистка и импорт данных будут отклонены, отчёты доступны." << std::endl;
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
  HttpLimits limits;
  try {
    preferred = default_port_from_env();
    limits = http_limits_from_env();
  } catch (const std::exception& e) {
    std::cerr << "Ошибка запуска: " << e.what() << std::endl;
    return 2;
  }
  const char* verbose = std::getenv("VANTELOR_DEMO_VERBOSE");
  set_verbose_mode(verbose && *verbose);
  std::signal(SIGPIPE, SIG_IGN);
  // The store, staged uploads, scenario copies and SQLite's journals are the owner's alone.
  ::umask(077);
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
    restrict_data_dir(data_dir());
    remove_leftover_temporaries();
    warn_if_data_dir_unwritable(data_dir());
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

  snapshot_max_rows();  // the memory at start sets how large a store is held
  serve_forever(listen_fd, demo_request_handler(resource_path({"static"}), port), limits);
  return 0;
}

}  // namespace vantelor
