// Choosing a scenario over HTTP: the answer, the session mark and the way to the reports page.
#include <gtest/gtest.h>

#include "support/scenario_data.h"
#include "support/server.h"

using namespace vantelor;

TEST(ScenarioHttp, SelectionMarksTheSessionAndLeadsToTheScenarioDates) {
  TestServer server;
  // A prepared database shipped in the data directory is used as it is.
  make_small_scenario_db(server.home.path / "data" / "vantelor_demo_network.sqlite",
                         {"Магазин 1", "Магазин 2", "Магазин 3", "Магазин 4", "Магазин 5"});
  const std::string cookie = server.login();
  EXPECT_EQ(server.post("/api/demo/select", "{\"scenario\": \"network\"}").status, 401);
  EXPECT_EQ(server.get("/", cookie).header("Location"), "/select");

  HttpAnswer a = server.post("/api/demo/select", "{\"scenario\": \" Network \"}", cookie);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"ok\": true, \"scenario\": \"network\", \"scenario_title\": \"Демо сеть\", \"has_data\": true, "
            "\"count\": 10, \"date_from\": \"2026-03-23\", \"date_to\": \"2026-06-23\", \"sites\": [\"Магазин 1\", "
            "\"Магазин 2\", \"Магазин 3\", \"Магазин 4\", \"Магазин 5\"]}");
  HttpAnswer root = server.get("/", cookie);
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"),
            "/?lang=ru&site=__all__&tz_add=3&score_min=0&date_from=2026-03-23&date_to=2026-06-23");

  // A reload without a body selects the session's scenario again, in a fresh working copy.
  const std::string before = read_text(server.home.path / "data" / "current_db.txt");
  HttpAnswer reload = server.post("/api/demo/load", "", cookie);
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, a.body);
  const std::string after = read_text(server.home.path / "data" / "current_db.txt");
  EXPECT_NE(after, before);
  EXPECT_TRUE(fs::exists(server.home.path / "data" / after));
  EXPECT_FALSE(fs::exists(server.home.path / "data" / before));
}
