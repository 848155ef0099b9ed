// The disk under the data directory: full (a small tmpfs mounted for the test, skipped where this
// process may not mount), and private (everything written there is the owner's alone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "support/import_files.h"
#include "support/scenario_data.h"
#include "support/server.h"

using namespace vantelor;

namespace fs = std::filesystem;

namespace {

json::object parse_object(const std::string& body) { return json::parse(body).as_object(); }

int64_t stored_count(TestServer& s, const std::string& cookie) {
  return parse_object(s.get("/api/demo/state", cookie).body)["count"].as_int64();
}

// Names in the data directory that a cut-short operation would leave.
std::vector<std::string> temporaries(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.ends_with("-journal") || name.ends_with("-wal"))
      out.push_back(name);
  }
  return out;
}

// Writes until the file system is full, to its last byte.
void fill(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(64 << 10, 'f');
  for (size_t size = block.size(); size > 0; size /= 2)
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

}  // namespace

TEST(Disk, AFullDiskIsSurvived) {
  SmallFileSystem small("8m");
  if (!small.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
  const fs::path home = small.dir.path / "home", data = home / "data";
  make_small_scenario_db(data / "vantelor_demo_mall.sqlite", {"Первый", "Второй"});
  auto server = std::make_unique<TestServer>(
      std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_HOME", home.string()}});
  std::string cookie = server->login();
  ASSERT_EQ(server->post("/api/demo/select", "{\"scenario\": \"mall\"}", cookie).status, 200);
  ASSERT_EQ(stored_count(*server, cookie), 4);
  const std::string pointer = read_text(data / "current_db.txt");

  fill(home / "filler");
  // A selection and a clear meet the full disk: 507, nothing of theirs left, the store as it was.
  for (const char* route : {"/api/demo/select", "/api/demo/clear"}) {
    HttpAnswer a = server->post(route, "{\"scenario\": \"mall\"}", cookie);
    EXPECT_EQ(a.status, 507) << route << ": " << a.body;
    const std::string error(parse_object(a.body)["error"].as_string());
    EXPECT_EQ(error.rfind("Недостаточно места на диске", 0), 0u) << error;
    EXPECT_EQ(a.body.find(home.string()), std::string::npos) << "an absolute path in " << a.body;
    EXPECT_EQ(a.body.find("disk is full"), std::string::npos) << "SQLite's text in " << a.body;
    EXPECT_EQ(temporaries(data), std::vector<std::string>{}) << route;
    EXPECT_EQ(read_text(data / "current_db.txt"), pointer) << route;
    EXPECT_EQ(stored_count(*server, cookie), 4) << route;
  }

  // A selection killed on the way left a partial copy: the next start removes it, on a full
  // disk too, and serves the reports of the store as it was.
  server.reset();
  for (const char* name : {"vantelor_active_mall_20260101000000000000_1.sqlite.tmp",
                           "vantelor_active_mall_20260101000000000000_1.sqlite.tmp-journal", "current_db.txt.tmp"})
    std::ofstream(data / name).put('x');
  server = std::make_unique<TestServer>(
      std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_HOME", home.string()}});
  EXPECT_EQ(temporaries(data), std::vector<std::string>{});
  cookie = server->login();
  EXPECT_EQ(stored_count(*server, cookie), 4);
  HttpAnswer report = server->get("/api/reports/data?date_from=2026-03-23&date_to=2026-06-23", cookie);
  EXPECT_EQ(report.status, 200) << report.body;

  // On a read-only file system as well.
  server.reset();
  ASSERT_EQ(::mount(nullptr, small.dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  server = std::make_unique<TestServer>(
      std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_HOME", home.string()}});
  cookie = server->login();
  EXPECT_EQ(server->get("/api/reports/data?date_from=2026-03-23&date_to=2026-06-23", cookie).status, 200);
  HttpAnswer refused = server->post("/api/demo/clear", "", cookie);
  EXPECT_EQ(refused.body.find(home.string()), std::string::npos) << refused.body;
  EXPECT_EQ(stored_count(*server, cookie), 4);
  ASSERT_EQ(::mount(nullptr, small.dir.path.c_str(), nullptr, MS_REMOUNT, nullptr), 0);

  // With room again, the same selection goes through.
  fs::remove(home / "filler");
  EXPECT_EQ(server->post("/api/demo/select", "{\"scenario\": \"mall\"}", cookie).status, 200);
}

TEST(Disk, EverythingWrittenIsTheOwnersAlone) {
  TestServer s;
  const fs::path data = s.home.path / "data";
  make_small_scenario_db(data / "vantelor_demo_mall.sqlite", {"Первый"});
  fs::permissions(data / "vantelor_demo_mall.sqlite", fs::perms::others_read | fs::perms::group_read,
                  fs::perm_options::add);  // as an older version left it
  const std::string cookie = s.login();
  ASSERT_EQ(s.post("/api/demo/select", "{\"scenario\": \"mall\"}", cookie).status, 200);
  const std::string csv = "datetime;gender;age;site\n2026-06-01 10:00:00;F;34;Магазин 1\n";
  HttpAnswer p = s.post("/api/import/preview",
                        json_bytes(json::object{{"filename", "a.csv"}, {"content_b64", base64_encode(csv)}}), cookie);
  ASSERT_EQ(p.status, 200) << p.body;
  ASSERT_EQ(s.post("/api/notes/add", R"({"date_from": "2026-06-01", "text": "Акция"})", cookie).status, 200);
  ASSERT_EQ(s.get("/api/reports/export.csv", cookie).status, 200);

  // The prepared file left open to others is closed at the next start.
  TestServer again({{"VANTELOR_DEMO_HOME", s.home.path.string()}});
  int files = 0;
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const fs::perms mode = e.symlink_status().permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path().filename();
    ++files;
  }
  EXPECT_GE(files, 5) << "the store, the prepared file, its copy, the notes and a staged upload";
}
