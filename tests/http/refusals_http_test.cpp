// A client's unusable input is refused with 400 and its reason, never a trace, even in verbose
// mode; the bodies whose callers rely on the error answer (login, scenario selection, import)
// keep it: 500 with the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "support/import_files.h"
#include "support/server.h"

using namespace vantelor;

namespace {

std::string preview_body(const std::string& filename, const std::string& bytes) {
  return json_bytes(json::object{{"filename", filename}, {"content_b64", base64_encode(bytes)}});
}

}  // namespace

TEST(Refusals, TheClientsInputAnswers400WithoutATrace) {
  TestServer s(std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_VERBOSE", "1"}});
  const std::string cookie = s.login();
  const std::string csv = "datetime;gender;age;site\n2026-06-01 10:00:00;F;34;A\n2026-06-01 11:00:00;M;40;B\n";
  HttpAnswer staged = s.post("/api/import/preview", preview_body("a.csv", csv), cookie);
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string token(json::parse(staged.body).at("token").as_string());
  const auto commit = [&](const std::string& mapping) {
    return "{\"token\": \"" + token + "\", \"mapping\": " + mapping + "}";
  };
  std::string wide;  // one column more than any file may have
  for (int k = 0; k <= 16384; ++k) wide += "c,";

  struct Case {
    const char* name;
    std::string path, body;
    std::string error;  // the whole message, or its start when it ends with "…"
  } cases[] = {
      {"bad Base64", "/api/import/preview", R"({"filename": "a.csv", "content_b64": "QUJD="})",
       "Некорректные данные Base64 в поле content_b64"},
      {"damaged XLSX", "/api/import/preview", preview_body("a.xlsx", "PK\x03\x04 not a workbook"),
       "Файл XLSX повреждён или не является книгой XLSX"},
      {"damaged XLS", "/api/import/preview", preview_body("a.xls", "not a workbook"), "Файл XLS повреждён…"},
      {"JSON file cut short", "/api/import/preview", preview_body("a.json", R"([{"a": )"), "Некорректный JSON: …"},
      {"CSV too wide", "/api/import/preview", preview_body("a.csv", wide + "\n"),
       "В первой строке файла больше 16384 колонок"},
      {"mapping not an object", "/api/import/commit", commit(R"(["datetime"])"),
       "Поле mapping должно быть JSON-объектом"},
      {"mapping without required columns", "/api/import/commit", commit(R"({"datetime": "datetime"})"),
       "Не найдены обязательные колонки: gender, age"},
      {"route body not an object", "/api/reports/zone_analytics/custom_route", "[1]",
       "Тело запроса должно быть JSON-объектом"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = s.post(c.path, c.body, cookie);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    json::object o = json::parse(a.body).as_object();
    EXPECT_EQ(o.size(), 2u) << c.name << ": no trace, " << a.body;
    EXPECT_EQ(o["ok"], false) << c.name;
    const std::string error(o["error"].as_string());
    if (c.error.ends_with("…"))
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
          << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.error) << c.name;
  }
  // The refused commits left the upload staged: with a good mapping it imports.
  HttpAnswer done = s.post("/api/import/commit", "{\"token\": \"" + token + "\"}", cookie);
  EXPECT_EQ(done.status, 200) << done.body;
}

TEST(Refusals, InvalidBodiesOfLoginSelectionAndImportKeepTheErrorAnswer) {
  TestServer s(std::vector<std::pair<std::string, std::string>>{{"VANTELOR_DEMO_VERBOSE", "1"}});
  const std::string cookie = s.login();
  const struct {
    std::string path, body, error;
  } cases[] = {
      {"/api/auth/login", "{oops", "Некорректный JSON в теле запроса"},
      {"/api/demo/select", "[1]", "Тело запроса должно быть JSON-объектом"},
      {"/api/demo/load", "[1]", "Тело запроса должно быть JSON-объектом"},
      {"/api/import/preview", "[1, 2]", "Тело запроса должно быть JSON-объектом"},
      {"/api/import/commit", "\xff\xfe", "Тело запроса не в кодировке UTF-8"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = s.post(c.path, c.body, cookie);
    EXPECT_EQ(a.status, 500) << c.path << ": " << a.body;
    json::object o = json::parse(a.body).as_object();
    EXPECT_TRUE(std::string(o["error"].as_string()).starts_with(c.error)) << c.path << ": " << a.body;
    EXPECT_TRUE(std::string(o["trace"].as_string()).starts_with("Traceback: POST " + c.path))
        << c.path << ": " << a.body;
  }
}
