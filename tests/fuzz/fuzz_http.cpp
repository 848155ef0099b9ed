// One connection of the real server: the input is the raw bytes a client sends. They go through
// a socket pair into serve_connection with the program's own request handler, so the Beast
// parser, the layer's limits, the target split, the query decoding, the guards and every route
// run as they do when serving. "@SID@" in an input stands for the id of a live session (with a
// scenario chosen), so that guarded routes are reached as well.
//
// The home directory holds small prepared scenario databases, so that a selection copies a few
// pages instead of generating a scenario, and a static tree with a link that points out of it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fuzz_common.h"
#include "server/http.h"
#include "server/sessions.h"
#include "server/startup.h"
#include "store/db.h"
#include "store/scenarios.h"

using namespace vantelor;

namespace {

struct World {
  std::string sid;
  RequestHandler handler;
};

void small_prepared_db(const std::filesystem::path& path, const char* site) {
  SQLite::Database db = connect(path);
  SQLite::Statement ins(db,
                        "INSERT INTO detections(dt, gender, age, site, camera_id, zone, event_type, visitor_id) "
                        "VALUES (?, 'female', 30, ?, 'cam 1', 'Вход', 'entry', ?)");
  for (int k = 0; k < 20; ++k) {
    ins.bind(1, "2026-06-0" + std::to_string(1 + k % 9) + " 1" + std::to_string(k % 10) + ":00:00");
    ins.bind(2, site);
    ins.bind(3, "v" + std::to_string(k % 7));
    ins.exec();
    ins.reset();
  }
}

const World& world() {
  static const World w = [] {
    namespace fs = std::filesystem;
    const fs::path& home = fuzz::home();
    fs::create_directories(data_dir());
    small_prepared_db(scenario_db_path("mall"), "Демо ТЦ");
    small_prepared_db(scenario_db_path("network"), "Магазин 1");
    { SQLite::Database db = connect(); }
    fs::path root = home / "static";
    fs::create_directories(root / "img");
    fs::create_directories(root / "v2" / "pages" / "reports_v2");
    std::ofstream(root / "img" / "logo.svg") << "<svg/>";
    std::ofstream(root / "v2" / "pages" / "reports_v2" / "index.html") << "<html><body>r</body></html>";
    std::ofstream(home / "secret.txt") << "outside the static tree";
    fs::create_symlink(home / "secret.txt", root / "img" / "link.txt");
    fs::create_directory_symlink(home, root / "up");
    World out;
    out.sid = create_session("demo");
    mark_session_scenario(out.sid, "mall");
    out.handler = demo_request_handler(root, 8765);
    return out;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const World& w = world();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (size_t p = bytes.find("@SID@"); p != std::string::npos; p = bytes.find("@SID@", p + w.sid.size()))
    bytes.replace(p, 5, w.sid);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The client side sends everything, then reads the answer until the server closes.
  std::thread client([fd = fds[1], &bytes] {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  serve_connection(fds[0], "127.0.0.1", w.handler);
  ::shutdown(fds[0], SHUT_RDWR);
  client.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
