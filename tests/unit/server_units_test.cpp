// Pieces of the web layer that need no socket: targets, cookies, static paths, the bridge tag.
#include <gtest/gtest.h>

#include <fstream>

#include "server/handler.h"
#include "server/pages.h"
#include "server/sessions.h"
#include "support/temp_dir.h"

using namespace vantelor;

namespace fs = std::filesystem;

// Only leading slashes collapse to one: "///static//x" gives "/static//x". Percent escapes and dot
// segments pass through undecoded. A ";" suffix is cut from the last segment only, so "/a;b/c"
// stays whole, and a fragment is dropped from the query.
TEST(Targets, PathAndRawQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", "/", ""},
      {"//login", "/login", ""},
      {"///static//x", "/static//x", ""},
      {"/a%20b?x=1&y=%41", "/a%20b", "x=1&y=%41"},
      {"/api/reports/data;jsessionid=1?site=a", "/api/reports/data", "site=a"},
      {"/a;b/c", "/a;b/c", ""},
      {"/x?q=1#frag", "/x", "q=1"},
      {"?site=1", "", "site=1"},
      {"/./a/../b/", "/./a/../b/", ""},
  };
  for (const auto& c : cases) {
    TargetParts t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.raw_query, c.query) << c.target;
  }
}

// Blanks around a pair are trimmed, but the name must match exactly, case included, and quotes
// count as part of the value.
TEST(Cookies, LookupRules) {
  std::string live = create_session("demo");
  // Removed at once, this id has a valid form but no session behind it. Put before the live one
  // under the same cookie name, it shows that the lookup goes on past a dead match.
  std::string gone = create_session("demo");
  remove_session(gone);
  struct Case {
    std::string header;
    bool found;
  } cases[] = {
      {"vr_demo_session=" + live, true},
      {"theme=dark; vr_demo_session=" + live, true},
      {"vr_demo_session=" + gone + "; vr_demo_session=" + live, true},
      {"  vr_demo_session=" + live + "  ;x", true},
      {"VR_DEMO_SESSION=" + live, false},
      {"vr_demo_session =" + live, false},
      {"vr_demo_session=\"" + live + "\"", false},
      {"vr_demo_session=" + gone, false},
      {"vr_demo_session", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = session_from_cookie(c.header);
    EXPECT_EQ(s.has_value(), c.found) << c.header;
    if (s) {
      EXPECT_EQ(*s, live);
    }
  }
  EXPECT_EQ(live.size(), 43u);
  EXPECT_TRUE(mark_session_scenario(live, "network"));
  EXPECT_EQ(get_session(live)->scenario, "network");
  EXPECT_FALSE(mark_session_scenario(gone, "mall"));
  // Sessions outlive the test body, so the live one is taken out by hand.
  remove_session(live);
}

// Times are passed in, so nothing waits. The third use comes 33 hours after the start, which only
// a renewed idle time allows.
TEST(Cookies, SessionsEndAfterTwelveHoursIdle) {
  auto t0 = SessionClock::now();
  std::string id = create_session("demo");
  std::string cookie = "vr_demo_session=" + id;
  // each use starts the idle time again: used every eleven hours, it stays
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(session_from_cookie(cookie, t0 + std::chrono::hours(11 * k))) << k;
  // The last use was at 33 hours, so this is one second past the limit counted from there.
  EXPECT_FALSE(session_from_cookie(cookie, t0 + std::chrono::hours(33) + kSessionIdle + std::chrono::seconds(1)));
  EXPECT_FALSE(get_session(id)) << "an expired session stays in the table";
  // At t0 the session would not be idle yet, so a miss here means the entry itself was erased.
  EXPECT_FALSE(session_from_cookie(cookie, t0)) << "gone for good";
}

TEST(StaticFiles, ContainmentAndTypes) {
  TempDir dir;
  fs::path root = dir.path / "static";
  fs::create_directories(root / "js");
  // This sibling's path begins with the same characters as the root's, so comparing paths as plain
  // string prefixes would let it in.
  fs::create_directories(dir.path / "static_evil");
  std::ofstream(root / "js" / "app.JS") << "x";
  std::ofstream(root / "a b.txt") << "x";
  // Both spellings exist on disk, so the name returned below shows that "%20" is not decoded.
  std::ofstream(root / "a%20b.txt") << "x";
  std::ofstream(root / "data.unknownext") << "x";
  std::ofstream(dir.path / "static_evil" / "secret.txt") << "x";
  std::ofstream(dir.path / "outside.txt") << "x";
  fs::create_symlink(dir.path / "outside.txt", root / "link.txt");

  EXPECT_TRUE(static_file_for(root, "js/app.JS"));
  // Extra slashes and the query are dropped before the file is looked up.
  EXPECT_TRUE(static_file_for(root, "//js//app.JS?v=1"));
  EXPECT_EQ(static_file_for(root, "a%20b.txt")->filename(), "a%20b.txt");
  EXPECT_FALSE(static_file_for(root, ""));
  EXPECT_FALSE(static_file_for(root, "js"));
  EXPECT_FALSE(static_file_for(root, "../outside.txt"));
  EXPECT_FALSE(static_file_for(root, "js/../../outside.txt"));
  EXPECT_FALSE(static_file_for(root, "../static_evil/secret.txt"));
  EXPECT_FALSE(static_file_for(root, "link.txt"));  // a link that leads out of the root
  EXPECT_FALSE(static_file_for(root, "missing.css"));

  // The extension is matched without regard to case.
  EXPECT_EQ(media_type_for("x/app.JS"), "application/javascript; charset=utf-8");
  EXPECT_EQ(media_type_for("x/app.mjs"), "application/javascript; charset=utf-8");
  EXPECT_EQ(media_type_for("x/s.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(media_type_for("f.png"), "image/png");
  EXPECT_EQ(media_type_for("data.unknownext"), "application/octet-stream");
  EXPECT_EQ(media_type_for("LICENSE"), "application/octet-stream");
}

TEST(ReportsPage, BridgeTagInsertion) {
  const std::string tag = "<script src=\"/static/demo/demo_bridge.js?v=20260623_analytics\"></script>";
  EXPECT_EQ(insert_bridge_script("<html><body>x</body></html>"), "<html><body>x\n" + tag + "\n</body></html>");
  EXPECT_EQ(insert_bridge_script("<body>no end"), "<body>no end");
  // This tag lacks the "?v=" part and still counts as present, so the page is not given a second
  // one.
  std::string has = "<body><script src=\"/static/demo/demo_bridge.js\"></script></body>";
  EXPECT_EQ(insert_bridge_script(has), has);

  TempDir dir;
  fs::create_directories(dir.path / "v2/pages/reports_v2");
  std::ofstream(dir.path / "v2/pages/reports_v2/index.html", std::ios::binary) << "<p>a</p>\r\n<p>b</p>\r</body>\r\n";
  // CRLF and a lone CR both become LF. The CR before "</body>" gives one newline and the insertion
  // adds another, hence the blank line above the tag.
  EXPECT_EQ(reports_page_html(dir.path), "<p>a</p>\n<p>b</p>\n\n" + tag + "\n</body>\n");
  fs::remove(dir.path / "v2/pages/reports_v2/index.html");
  // The page was read successfully just before, so the throw also shows that no earlier copy is
  // served.
  EXPECT_THROW(reports_page_html(dir.path), std::runtime_error);
}
