// What an import changes in the user's values: told by the preview over the whole file, the same
// after the commit for that import, and counted again for another mapping.
#include <gtest/gtest.h>

#include <map>

#include "common/json.h"
#include "support/import_files.h"
#include "support/server.h"

using namespace vantelor;

namespace {

// Each kind of change at least once; row 6 has no date-time and is refused.
const char* kCrafted =
    "Дата;Пол;Возраст;Объект;Тип события;Длительность;Качество\n"
    "2026-06-01 10:00:00;Ж;тридцать;ТЦ;вход;60;0,9\n"  // 2: age not a number
    "2026-06-01 10:01:00;М;-5;ТЦ;вход;abc;1,5\n"       // 3: age out of range, duration not a number, share
    "2026-06-01 10:02:00;М;250;;побег;-3;-0,2\n"       // 4: age, default site, event type, duration, quality
    "2026-06-01 10:03:00;Ж;40;ТЦ;выход;20;150\n"       // 5: quality above 100
    "вчера;Ж;30;ТЦ;вход;10;0,5\n"                      // 6: refused
    "2026-06-01 10:04:00;Ж;41;  ;ZONE;;\n";            // 7: a blank site; a known type in capitals

const char* kWarnings =
    "{\"rows_total\": 6, \"rows_ok\": 5, \"rows_error\": 1, "
    "\"refused\": [{\"reason\": \"не определена дата/время\", \"count\": 1, "
    "\"examples\": [{\"row_no\": 6, \"text\": \"вчера\"}]}], "
    "\"changes\": ["
    "{\"field\": \"age\", \"kind\": \"not_a_number\", \"title\": \"Возраст: не число, сохранено пустое значение\", "
    "\"count\": 1, \"examples\": [{\"row_no\": 2, \"text\": \"тридцать\", \"stored\": null}]}, "
    "{\"field\": \"age\", \"kind\": \"out_of_range\", \"title\": \"Возраст: значение вне диапазона 0–120, сохранено "
    "пустое значение\", \"count\": 2, \"examples\": [{\"row_no\": 3, \"text\": \"-5\", \"stored\": null}, "
    "{\"row_no\": 4, \"text\": \"250\", \"stored\": null}]}, "
    "{\"field\": \"site\", \"kind\": \"default_site\", \"title\": \"Объект: не указан, сохранено «Демо объект»\", "
    "\"count\": 2, \"examples\": [{\"row_no\": 4, \"text\": \"\", \"stored\": \"Демо объект\"}, "
    "{\"row_no\": 7, \"text\": \"  \", \"stored\": \"Демо объект\"}]}, "
    "{\"field\": \"event_type\", \"kind\": \"unknown_event_type\", \"title\": \"Тип события: неизвестный тип события "
    "сохранён как есть\", \"count\": 1, \"examples\": [{\"row_no\": 4, \"text\": \"побег\", \"stored\": \"побег\"}]}, "
    "{\"field\": \"duration_sec\", \"kind\": \"not_a_number\", \"title\": \"Длительность: не число, сохранено пустое "
    "значение\", \"count\": 1, \"examples\": [{\"row_no\": 3, \"text\": \"abc\", \"stored\": null}]}, "
    "{\"field\": \"duration_sec\", \"kind\": \"out_of_range\", \"title\": \"Длительность: отрицательное значение, "
    "сохранено пустое значение\", \"count\": 1, \"examples\": [{\"row_no\": 4, \"text\": \"-3\", \"stored\": null}]}, "
    "{\"field\": \"confidence\", \"kind\": \"scaled\", \"title\": \"Качество данных: значение больше 1 принято за "
    "проценты и поделено на 100\", \"count\": 1, \"examples\": [{\"row_no\": 3, \"text\": \"1,5\", \"stored\": "
    "0.015}]}, "
    "{\"field\": \"confidence\", \"kind\": \"out_of_range\", \"title\": \"Качество данных: значение вне диапазона "
    "0–1, сохранена ближайшая граница\", \"count\": 2, \"examples\": [{\"row_no\": 4, \"text\": \"-0,2\", \"stored\": "
    "0.0}, {\"row_no\": 5, \"text\": \"150\", \"stored\": 1.0}]}]}";

struct ImportServer : TestServer {
  std::string cookie = login();
  HttpAnswer preview(const std::string& name, const std::string& bytes) {
    return post("/api/import/preview",
                json_bytes(json::object{{"filename", name}, {"content_b64", base64_encode(bytes)}}), cookie);
  }
};

std::string warnings_of(const HttpAnswer& a) { return json_bytes(json::parse(a.body).at("warnings")); }

}  // namespace

TEST(ImportWarningsHttp, PreviewTellsEveryChangeAndTheCommitKeepsTheSameCounts) {
  ImportServer s;
  HttpAnswer pre = s.preview("crafted.csv", kCrafted);
  ASSERT_EQ(pre.status, 200) << pre.body;
  const json::value token = json::parse(pre.body).at("token");
  // the preview's own answer keeps its keys; the counts come from their route
  EXPECT_EQ(json::parse(pre.body).as_object().size(), 7u);
  HttpAnswer before = s.post("/api/import/warnings", json_bytes(json::object{{"token", token}}), s.cookie);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(warnings_of(before), kWarnings);

  // Another mapping is counted over the staged file: without the site column every row gets the
  // default site, and without the quality column nothing is said of it.
  json::object other{{"datetime", "Дата"},
                     {"gender", "Пол"},
                     {"age", "Возраст"},
                     {"site", nullptr},
                     {"event_type", "Тип события"},
                     {"duration_sec", "Длительность"},
                     {"confidence", nullptr}};
  HttpAnswer remapped =
      s.post("/api/import/warnings", json_bytes(json::object{{"token", token}, {"mapping", other}}), s.cookie);
  ASSERT_EQ(remapped.status, 200) << remapped.body;
  json::object rw = json::parse(remapped.body).at("warnings").as_object();
  std::map<std::string, int64_t> counts;
  for (const auto& c : rw.at("changes").as_array())
    counts[std::string(c.at("field").as_string()) + "/" + std::string(c.at("kind").as_string())] =
        c.at("count").as_int64();
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"age/not_a_number", 1},
                                                    {"age/out_of_range", 2},
                                                    {"site/default_site", 5},
                                                    {"event_type/unknown_event_type", 1},
                                                    {"duration_sec/not_a_number", 1},
                                                    {"duration_sec/out_of_range", 1}}));

  // The commit answers as before; its batch keeps the same counts.
  HttpAnswer c = s.post("/api/import/commit", json_bytes(json::object{{"token", token}}), s.cookie);
  ASSERT_EQ(c.status, 200) << c.body;
  json::object ca = json::parse(c.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : ca) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "batch_id", "rows_total", "rows_ok", "rows_error", "mapping", "state"}));
  EXPECT_EQ(ca.at("rows_ok").as_int64(), 5);
  const std::string batch = std::to_string(ca.at("batch_id").as_int64());
  HttpAnswer after = s.get("/api/import/warnings?batch_id=" + batch, s.cookie);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(warnings_of(after), kWarnings);
  EXPECT_EQ(json::parse(after.body).at("batch_id").as_int64(), ca.at("batch_id").as_int64());

  // Unknown batches and tokens, and strangers, get nothing.
  EXPECT_EQ(s.get("/api/import/warnings?batch_id=999", s.cookie).status, 404);
  EXPECT_EQ(s.get("/api/import/warnings?batch_id=x", s.cookie).status, 400);
  EXPECT_EQ(s.post("/api/import/warnings", json_bytes(json::object{{"token", token}}), s.cookie).status, 404);
  EXPECT_EQ(s.get("/api/import/warnings?batch_id=" + batch).status, 401);
  HttpAnswer again = s.preview("crafted.csv", kCrafted);
  const std::string stranger = s.login();
  EXPECT_EQ(
      s.post("/api/import/warnings", json_bytes(json::object{{"token", json::parse(again.body).at("token")}}), stranger)
          .status,
      404);
}
