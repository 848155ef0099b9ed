// The rows an import turned away, through the real server: which rows and why, per import,
// behind the session guard; a missing or malformed import number is the client's error.
#include <gtest/gtest.h>

#include "support/import_files.h"
#include "support/report_fixture.h"
#include "support/server.h"

using namespace vantelor;

TEST(ImportErrorsHttp, NamesTheRejectedRowsOfAnImport) {
  TestServer s;
  const std::string cookie = s.login();
  // Rows 3 and 5 of the file have no usable date and time.
  const std::string csv =
      "ДатаВремя;Пол;Возраст;Объект\n"
      "2026-05-10 10:00:00;женщина;34;ТЦ\n"
      "вчера;мужчина;41;ТЦ\n"
      "2026-05-10 11:00:00;мужчина;27;ТЦ\n"
      ";женщина;30;ТЦ\n";
  json::object preview =
      json::parse(s.post("/api/import/preview",
                         json_bytes(json::object{{"filename", "rows.csv"}, {"content_b64", base64_encode(csv)}}),
                         cookie)
                      .body)
          .as_object();
  json::object commit =
      json::parse(s.post("/api/import/commit", json_bytes(json::object{{"token", preview.at("token")}}), cookie).body)
          .as_object();
  ASSERT_EQ(commit.at("rows_error").as_int64(), 2);
  const std::string batch = std::to_string(commit.at("batch_id").as_int64());

  EXPECT_EQ(s.get("/api/import/errors?batch_id=" + batch).status, 401);
  HttpAnswer a = s.get("/api/import/errors?batch_id=" + batch, cookie);
  EXPECT_EQ(a.status, 200);
  json::object answer = json::parse(a.body).as_object();
  EXPECT_EQ(answer.at("total").as_int64(), 2);
  const json::array& items = answer.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("row_no").as_int64(), 3);
  EXPECT_EQ(items[1].at("row_no").as_int64(), 5);
  EXPECT_EQ(items[0].at("error").as_string(), "не определена дата/время");
  EXPECT_EQ(json::parse(items[0].at("row").as_string()).at("ДатаВремя").as_string(), "вчера");

  // another import number has no rejected rows; a malformed one is refused
  EXPECT_EQ(json_of(json::parse(s.get("/api/import/errors?batch_id=999", cookie).body).at("total")), "0");
  for (const char* bad : {"", "?batch_id=", "?batch_id=-1", "?batch_id=1x", "?batch_id=1234567890123456789"}) {
    HttpAnswer r = s.get(std::string("/api/import/errors") + bad, cookie);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json_of(json::parse(r.body).at("ok")), "false") << bad;
  }
}
