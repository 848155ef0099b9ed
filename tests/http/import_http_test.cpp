// Import preview and commit, and the three downloads, against the real server.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.h"
#include "support/import_files.h"
#include "support/server.h"

using namespace vantelor;

namespace fs = std::filesystem;

namespace {

// Compared byte for byte. Malformed, unknown and already spent tokens share this answer, so a
// client cannot tell from it which case it met.
const char* kLostToken = "{\"ok\": false, \"error\": \"Файл предварительной загрузки не найден\"}";

// Rows are one second apart from 08:00:00. The largest file here has 20000 rows and ends at
// 13:33:19, well before the hours wrap at row 43200, so its times are all different.
std::string csv_rows(int n) {
  std::string out = "Дата;Пол;Возраст;Объект;Качество\n";
  char dt[32];
  for (int k = 0; k < n; ++k) {
    std::snprintf(dt, sizeof dt, "2026-06-01 %02d:%02d:%02d", 8 + k / 3600 % 12, k / 60 % 60, k % 60);
    out += std::string(dt) + ";Ж;" + std::to_string(20 + k % 60) + ";ТЦ;0.9\n";
  }
  return out;
}

// Names of the files in the staging folder, sorted because directory order is unspecified. With
// the error code a folder that does not exist yet gives an empty list instead of an exception, so
// it reads the same as an empty folder.
std::vector<std::string> staged(const TestServer& s) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.home.path / "data" / "tmp", ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A server with one session. The base class is constructed before the cookie's initialiser runs,
// so login() already has a complete TestServer. Requests through preview and commit share that
// session, and with it the limit of one import at a time.
struct ImportServer : TestServer {
  std::string cookie = login();
  HttpAnswer preview(const std::string& name, const std::string& bytes) {
    json::object body{{"filename", name}, {"content_b64", base64_encode(bytes)}};
    return post("/api/import/preview", json_bytes(body), cookie);
  }
  // The body goes out as given, so a test can leave out keys or send values of the wrong type.
  HttpAnswer commit(const json::object& body) { return post("/api/import/commit", json_bytes(body), cookie); }
};

}  // namespace

TEST(ImportHttp, PreviewAnswersFirstRowsAndStagesTheUpload) {
  ImportServer s;
  // More rows than the 20 a preview shows, so that rows_total and the length of the preview cannot
  // be mixed up unnoticed.
  std::string file = csv_rows(25);
  HttpAnswer a = s.preview("visits.csv", file);
  ASSERT_EQ(a.status, 200) << a.body;
  json::object o = json::parse(a.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "token", "filename", "headers", "mapping", "rows_total", "preview"}));
  std::string token(o["token"].as_string());
  EXPECT_EQ(token.size(), 22u);
  // These characters need no escaping in a URL or a file name, which matters because the token
  // names the staged files.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(o["filename"], "visits.csv");
  EXPECT_EQ(json_bytes(o["headers"]), "[\"Дата\", \"Пол\", \"Возраст\", \"Объект\", \"Качество\"]");
  EXPECT_EQ(o["mapping"].as_object()["confidence"], "Качество");
  // A field with no matching column stays in the mapping as null; its key is not dropped.
  EXPECT_TRUE(o["mapping"].as_object()["zone"].is_null());
  EXPECT_EQ(o["rows_total"].as_int64(), 25);
  ASSERT_EQ(o["preview"].as_array().size(), 20u);
  // Cells of a CSV stay text in the preview: the age is "20" in quotes. Conversion is left to the
  // commit.
  EXPECT_EQ(
      json_bytes(o["preview"].as_array()[0]),
      "{\"Дата\": \"2026-06-01 08:00:00\", \"Пол\": \"Ж\", \"Возраст\": \"20\", \"Объект\": \"ТЦ\", \"Качество\": "
      "\"0.9\"}");
  fs::path tmp = s.home.path / "data" / "tmp";
  // The commit works from these staged bytes, so they must equal the upload exactly. The name is
  // kept beside them in the JSON file.
  EXPECT_EQ(file_bytes((tmp / (token + ".bin")).string()), file);
  EXPECT_EQ(file_bytes((tmp / (token + ".json")).string()), "{\"filename\": \"visits.csv\"}");

  // Without the file: an empty upload under the default name, staged all the same.
  HttpAnswer empty = s.post("/api/import/preview", "{}", s.cookie);
  ASSERT_EQ(empty.status, 200);
  json::object e = json::parse(empty.body).as_object();
  EXPECT_EQ(e["filename"], "upload.dat");
  EXPECT_EQ(json_bytes(e["headers"]), "[]");
  for (const auto& kv : e["mapping"].as_object()) EXPECT_TRUE(kv.value().is_null());
  EXPECT_EQ(e["rows_total"].as_int64(), 0);
  EXPECT_EQ(json_bytes(e["preview"]), "[]");
  // Its commit is refused for want of columns, and the upload stays for another try.
  HttpAnswer c = s.commit(json::object{{"token", e["token"]}});
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(json::parse(c.body).at("error"), "Не найдены обязательные колонки: datetime, gender, age");
  // Two files from the first preview and two from the empty one: a later preview in the same
  // session does not displace an earlier upload.
  EXPECT_EQ(staged(s).size(), 4u);
}

TEST(ImportHttp, PreviewFailuresStageNothing) {
  ImportServer s;
  // The client's upload is refused (400); a body that is no JSON object keeps the error answer.
  struct Case {
    // Raw text and not the preview helper, which would always send correct Base64 inside a JSON
    // object. The first two bodies fail on length alone: five characters with the padding and
    // three without, neither a multiple of four.
    std::string body;
    int status;
    std::string error_prefix;
  } cases[] = {
      {"{\"filename\": \"a.csv\", \"content_b64\": \"QUJD=\"}", 400, "Некорректные данные Base64"},
      {"{\"filename\": \"a.csv\", \"content_b64\": \"QUJ\"}", 400, "Некорректные данные Base64"},
      {"{\"filename\": \"a.json\", \"content_b64\": \"" + base64_encode("{\"a\": ") + "\"}", 400, "Некорректный JSON"},
      {"{\"filename\": \"a.xlsx\", \"content_b64\": \"" + base64_encode("not a zip") + "\"}", 400,
       "Файл XLSX повреждён"},
      {"{\"filename\": \"a.xls\", \"content_b64\": \"" + base64_encode("not a workbook") + "\"}", 400,
       "Файл XLS повреждён"},
      {"[1, 2]", 500, "Тело запроса должно быть JSON-объектом"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = s.post("/api/import/preview", c.body, s.cookie);
    EXPECT_EQ(a.status, c.status) << c.body;
    std::string error(json::parse(a.body).at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
  }
  // Meaningful only while no preview has succeeded on this server, so the accepted upload has to
  // come after this check.
  EXPECT_TRUE(staged(s).empty());
  // Line breaks and blanks inside the Base64 are skipped.
  HttpAnswer ok =
      s.post("/api/import/preview", "{\"filename\": \"a.txt\", \"content_b64\": \"ZGF0\\r\\nZSwg ZwpY\"}", s.cookie);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json_bytes(json::parse(ok.body).at("headers")), "[\"date\", \"g\"]");
  // The same empty body is accepted with a session, so the 401 is due to the absent cookie alone.
  EXPECT_EQ(s.post("/api/import/preview", "{}").status, 401);
}

TEST(ImportHttp, XlsIsReadByAChildOfTheServer) {
  // The server reads XLS in a fresh image of itself; a workbook that makes the XLS library read
  // out of bounds costs that child only.
  ImportServer s;
  HttpAnswer a = s.preview("events.xls", import_fixture("events.xls"));
  ASSERT_EQ(a.status, 200) << a.body;
  json::object o = json::parse(a.body).as_object();
  EXPECT_EQ(o["rows_total"].as_int64(), 31);
  EXPECT_EQ(o["headers"].as_array().front(), "Дата события");
  HttpAnswer bad = s.preview("damaged.xls", file_bytes(std::string(FIXTURES_DIR) + "/hostile/freexl_overread.xls"));
  // Both outcomes are allowed, since reading out of bounds need not be noticed by the library.
  // Only a refusal has its status and message checked.
  if (bad.status != 200) {
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(std::string(json::parse(bad.body).at("error").as_string()).starts_with("Файл XLS")) << bad.body;
  }
  // The workbook that was read before the damaged one is read again, which shows that the server
  // outlived it.
  EXPECT_EQ(s.preview("events.xls", import_fixture("events.xls")).status, 200);
}

TEST(ImportHttp, UnusableTokensAnswer404AndTouchNothing) {
  ImportServer s;
  // A file outside the staging folder that a path-like token would reach.
  std::ofstream(s.home.path / "data" / "secret.bin") << "x";
  // With its suffix added inside data/tmp, "../secret" becomes data/secret.bin and
  // data/secret.json. Both halves exist, so a lookup that accepted such a token would find a
  // complete upload and not answer 404 by accident.
  std::ofstream(s.home.path / "data" / "secret.json") << "{\"filename\": \"a.csv\"}";
  HttpAnswer pre = s.preview("a.csv", csv_rows(2));
  std::string token(json::parse(pre.body).at("token").as_string());
  // A real upload is staged meanwhile, so its token with a dot added would succeed if only the
  // beginning were compared. Null and a number must end in the same 404 and not in a server error.
  for (json::value t : {json::value("../secret"), json::value("a/b"), json::value(token + "."), json::value(""),
                        json::value(nullptr), json::value("unknownToken"), json::value(12)}) {
    HttpAnswer a = s.commit(json::object{{"token", t}});
    EXPECT_EQ(a.status, 404) << json_bytes(t);
    EXPECT_EQ(a.body, kLostToken);
  }
  EXPECT_TRUE(fs::exists(s.home.path / "data" / "secret.bin"));
  EXPECT_EQ(s.post("/api/import/commit", "{}", s.cookie).body, kLostToken);

  // A mapping that is no object is refused, and the upload stays.
  HttpAnswer bad = s.commit(json::object{{"token", token}, {"mapping", json::array{"Дата"}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body).at("error"), "Поле mapping должно быть JSON-объектом");
  // Exactly the one pair is left: neither the bad tokens nor the refused mapping used up the
  // upload.
  EXPECT_EQ(staged(s), (std::vector<std::string>{token + ".bin", token + ".json"}));
}

TEST(ImportHttp, StaleUploadsGoAtTheNextPreview) {
  ImportServer s;
  fs::path tmp = s.home.path / "data" / "tmp";
  // No preview has run yet, so the folder is made by hand.
  fs::create_directories(tmp);
  // Has the length and alphabet of a real token, so the files below look like genuine uploads.
  const std::string old_token = "AAAAAAAAAAAAAAAAAAAAAA";
  for (const char* suffix : {".bin", ".json", ".bin.claimed"}) std::ofstream(tmp / (old_token + suffix)) << "x";
  std::ofstream(tmp / "export_keep.csv.part") << "x";  // not ours to remove
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  // Ages whatever exists at this point. The file written next must come after this loop, or it
  // would be 25 hours old too and no longer stand for a recent upload.
  for (const auto& e : fs::directory_iterator(tmp)) fs::last_write_time(e.path(), old);
  std::ofstream(tmp / "BBBBBBBBBBBBBBBBBBBBBB.bin") << "fresh";

  HttpAnswer pre = s.preview("a.csv", csv_rows(1));
  std::string token(json::parse(pre.body).at("token").as_string());
  // The recent .bin stays although it has no .json beside it: age decides, not completeness. The
  // export's file is just as old as the removed ones and stays because of its name.
  std::vector<std::string> expect = {"BBBBBBBBBBBBBBBBBBBBBB.bin", "export_keep.csv.part", token + ".bin",
                                     token + ".json"};
  // The new token is different on each run and may sort before or after the fixed names.
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(staged(s), expect);
}

TEST(ImportHttp, DownloadsAndTheirHeaders) {
  ImportServer s;
  HttpAnswer t = s.get("/api/import/template.xlsx");  // no session needed
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(t.header("Content-Disposition"), "attachment; filename=vantelor_template.xlsx");
  // An XLSX file is a ZIP archive, and these two letters open one.
  EXPECT_TRUE(t.body.starts_with("PK"));
  HttpAnswer j = s.get("/api/import/sample.json");
  EXPECT_EQ(j.header("Content-Disposition"), "attachment; filename=vantelor_sample.json");
  EXPECT_EQ(json::parse(j.body).as_array().size(), 2u);

  EXPECT_EQ(s.get("/api/reports/export.csv").status, 401);
  for (const char* path : {"/api/reports/export.csv", "/api/reports_v2/export.csv"}) {
    HttpAnswer e = s.get(path, s.cookie);
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(e.header("Content-Disposition"), "attachment; filename=vantelor_demo_export.csv");
    // Nothing has been imported, so the export is its header line alone. The three leading bytes
    // are the UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
    EXPECT_EQ(e.body,
              "\xEF\xBB\xBFДатаВремя;Пол;Возраст;Объект;Источник;Зона;Тип события;Код посетителя;Код группы;"
              "Длительность;Качество данных\r\n");
  }
  EXPECT_EQ(staged(s), std::vector<std::string>{});  // the export's temporary file is gone
}

namespace {

// Reads the store directly and read-only, past the server, so a test sees what was written and not
// what an answer claims. Columns are joined with "|", and NULL is spelled out to keep it apart
// from empty text.
std::vector<std::string> db_rows(const TestServer& s, const std::string& sql) {
  SQLite::Database db((s.home.path / "data" / "vantelor_demo.sqlite").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  std::vector<std::string> out;
  while (q.executeStep()) {
    std::string line;
    for (int k = 0; k < q.getColumnCount(); ++k)
      line += (k ? "|" : "") + (q.getColumn(k).isNull() ? std::string("NULL") : q.getColumn(k).getString());
    out.push_back(line);
  }
  return out;
}

// A refused preview has no token, so at() throws and the test ends here instead of committing
// nothing.
std::string token_of(const HttpAnswer& a) { return std::string(json::parse(a.body).at("token").as_string()); }

}  // namespace

TEST(ImportHttp, CommitImportsOnceAndAnswersTheState) {
  ImportServer s;
  std::string token = token_of(s.preview("visits.csv", csv_rows(25)));
  HttpAnswer a = s.commit(json::object{{"token", token}});
  ASSERT_EQ(a.status, 200) << a.body;
  json::object o = json::parse(a.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "batch_id", "rows_total", "rows_ok", "rows_error", "mapping", "state"}));
  // Three numbers run together: 25 total, 25 good and 0 rejected give "25250".
  EXPECT_EQ(json_bytes(o["rows_total"]) + json_bytes(o["rows_ok"]) + json_bytes(o["rows_error"]), "25250");
  json::object state = o["state"].as_object();
  EXPECT_EQ(state["count"].as_int64(), 25);
  EXPECT_EQ(json_bytes(state["sites"]), "[\"ТЦ\"]");
  EXPECT_EQ(staged(s), std::vector<std::string>{});  // both staged files are gone
  EXPECT_EQ(s.commit(json::object{{"token", token}}).body, kLostToken);

  // clear false adds a batch; a present clear counts by emptiness, an absent one clears.
  struct Step {
    json::value clear;
    // Expected after the step, starting from batch 1 with 25 rows: false adds to 50, 0 adds to 75,
    // "yes" clears to 25, null adds to 50, an absent key clears to 25. Batch numbers go on rising
    // through a clear.
    int64_t batch, count;
  } steps[] = {{false, 2, 50}, {0, 3, 75}, {"yes", 4, 25}, {nullptr, 5, 50}, {json::value(), 6, 25}};
  // Must be a reference: the address comparison below would never match a copy.
  for (auto& st : steps) {
    json::object body{{"token", token_of(s.preview("visits.csv", csv_rows(25)))}};
    // A default json::value is null, just like the step before it, so the two cannot be told apart
    // by value. The last step is found by its address and sent without the key; the index has to
    // follow if steps are added.
    if (&st != &steps[4]) body["clear"] = st.clear;
    json::object r = json::parse(s.commit(body).body).as_object();
    EXPECT_EQ(r["batch_id"].as_int64(), st.batch) << json_bytes(st.clear);
    EXPECT_EQ(r["state"].as_object()["count"].as_int64(), st.count) << json_bytes(st.clear);
  }
}

TEST(ImportHttp, CommittedRowsNumbersAndValues) {
  ImportServer s;
  std::string file =
      "Дата;Пол;Возраст;Объект;Качество\n"
      "2026-06-01 10:00:00;Ж;34,6;;94\n"
      "вчера;М;30;ТЦ;0.5\n"
      "\n"
      "2026-06-01 10:05:00.75;М;150;ТЦ;250\n"
      "2026-06-01 10:06:00;x;-3;ТЦ;0.94\n";
  HttpAnswer a = s.commit(json::object{{"token", token_of(s.preview("a.txt", file))}});
  ASSERT_EQ(a.status, 200) << a.body;
  // Row numbers count the header as row 1, so the second data line is 3. The rejected row is kept
  // under the file's own column names with its cells unconverted.
  EXPECT_EQ(db_rows(s, "SELECT row_no, error_text, raw_text FROM import_errors"),
            std::vector<std::string>{"3|не определена дата/время|{\"Дата\": \"вчера\", \"Пол\": \"М\", \"Возраст\": "
                                     "\"30\", \"Объект\": \"ТЦ\", \"Качество\": \"0.5\"}"});
  // The age 34,6 is cut to 34, while 150 and -3 become NULL without rejecting their rows. Quality
  // 94 is taken as a percentage, 0.94 stays as it is and 250 ends at 1.0. An empty site gets the
  // default name, and the fraction of a second is dropped.
  EXPECT_EQ(db_rows(s, "SELECT dt, gender, age, site, confidence, source_batch_id FROM detections ORDER BY id"),
            (std::vector<std::string>{"2026-06-01 10:00:00|female|34|Демо объект|0.94|1",
                                      "2026-06-01 10:05:00|male|NULL|ТЦ|1.0|1",
                                      "2026-06-01 10:06:00|unknown|NULL|ТЦ|0.94|1"}));

  // A mapping naming a column the file lacks rejects every row; the answer repeats the mapping.
  json::object mapping{{"datetime", "Нет"}, {"gender", "Пол"}, {"age", "Возраст"}};
  HttpAnswer m = s.commit(json::object{{"token", token_of(s.preview("a.txt", file))}, {"mapping", mapping}});
  json::object r = json::parse(m.body).as_object();
  EXPECT_EQ(r["rows_ok"].as_int64(), 0);
  // Four and not five, because the blank line is not counted as a row. The given mapping replaces
  // the automatic one: the date column is in the file, but nothing falls back to it.
  EXPECT_EQ(r["rows_error"].as_int64(), 4);
  EXPECT_EQ(r["mapping"].as_object(), mapping);
}

TEST(ImportHttp, SimultaneousCommitsImportOnce) {
  ImportServer s;
  // Large enough to give the two commits a chance to overlap; the test accepts either order of
  // events.
  std::string token = token_of(s.preview("big.csv", csv_rows(20000)));
  auto commit = [&] { return s.commit(json::object{{"token", token}}).status; };
  auto first = std::async(std::launch::async, commit);
  auto second = std::async(std::launch::async, commit);
  std::vector<int> statuses = {first.get(), second.get()};
  // Either request may win, so the statuses are sorted; 200 is the smallest of those allowed.
  std::sort(statuses.begin(), statuses.end());
  // the second is refused while the first runs (one commit per session at a time), or finds
  // the token spent when it comes after
  EXPECT_EQ(statuses[0], 200);
  EXPECT_TRUE(statuses[1] == 409 || statuses[1] == 404) << statuses[1];
  // Counts the batches as well as the rows, since a second import that cleared the first would
  // also leave 20000 rows.
  EXPECT_EQ(db_rows(s, "SELECT COUNT(*) FROM import_batches"), std::vector<std::string>{"1"});
  EXPECT_EQ(db_rows(s, "SELECT COUNT(*) FROM detections"), std::vector<std::string>{"20000"});
}

TEST(ImportHttp, DownloadsImportBackUnchanged) {
  ImportServer s;
  HttpAnswer rows = s.preview("rows.json", import_fixture("events_rows.json"));
  json::value rows_answer = json::parse(rows.body);
  EXPECT_EQ(json_bytes(rows_answer.at("preview").at(0).at("bbox")), "[412, 118, 64, 160]");  // nested values kept
  ASSERT_EQ(s.commit(json::object{{"token", token_of(rows)}}).status, 200);
  // Taken before the loop, because a commit without clear replaces the stored rows.
  std::string exported = s.get("/api/reports/export.csv", s.cookie).body;

  // Export, template and sample: all eleven fields map by themselves.
  struct Download {
    std::string name, bytes;
  } downloads[] = {{"vantelor_demo_export.csv", exported},
                   {"vantelor_template.xlsx", s.get("/api/import/template.xlsx").body},
                   {"vantelor_sample.json", s.get("/api/import/sample.json").body}};
  for (const auto& d : downloads) {
    HttpAnswer pre = s.preview(d.name, d.bytes);
    json::value answer = json::parse(pre.body);
    for (const auto& kv : answer.at("mapping").as_object())
      EXPECT_FALSE(kv.value().is_null()) << d.name << ": " << kv.key();
    ASSERT_EQ(s.commit(json::object{{"token", token_of(pre)}}).status, 200) << d.name;
    if (d.name == "vantelor_demo_export.csv") {  // the same events give the same file again
      // Has to be compared right after this commit, before the next download replaces the events.
      EXPECT_EQ(s.get("/api/reports/export.csv", s.cookie).body, exported);
    }
  }
  // The sample is the last download committed, so the store now holds just its two events. A
  // different order in the list above would change what is expected here.
  EXPECT_EQ(
      db_rows(s, "SELECT gender, age, zone, event_type, confidence, group_id FROM detections ORDER BY id"),
      (std::vector<std::string>{"female|34|Входная группа|entry|0.94|g_000012", "male|41|Атриум|zone|0.88|NULL"}));
}
