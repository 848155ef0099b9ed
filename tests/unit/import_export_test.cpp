// CSV export, XLSX template and JSON sample, and their round trips through the import.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "importing/export.h"
#include "importing/staging.h"
#include "store/db.h"
#include "support/import_files.h"
#include "support/temp_dir.h"

using namespace vantelor;

namespace {

// Checks the CSV export, the XLSX template and the JSON sample, both by their exact text and by
// importing them again. A Store is a temporary database file; bytes are parsed into a ParsedFile,
// imported into the detections table and read back by events() as one line of text per row.
// Comparing those lines shows whether a round trip kept the data. Each helper opens its own
// connection, so data passes between the steps through the database file alone.
const std::string kHeader =
    "ДатаВремя;Пол;Возраст;Объект;Источник;Зона;Тип события;Код посетителя;Код группы;Длительность;Качество данных\r\n";
// These follow the order of the CSV header, and events() reads exactly eleven of them by position,
// so a column added here needs its loop changed too.
const char* kColumns =
    "dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, duration_sec, confidence";

// The members depend on their order: h and db use home's path, so home has to be declared first,
// and it is then destroyed last.
struct Store {
  TempDir home;
  ScopedEnv h{"VANTELOR_DEMO_HOME", home.path.c_str()};
  ScopedEnv d{"VANTELOR_DEMO_DB", nullptr};
  fs::path db = home.path / "t.sqlite";

  void exec(const std::string& sql) {
    SQLite::Database c = connect(db);
    c.exec(sql);
  }
  std::string export_text() {
    std::ostringstream out;
    export_csv(out, db);
    return out.str();
  }
  // Ids set the order of rows with equal times but stay out of the lines, so two stores that
  // numbered the same events differently still compare equal. NULL is written out to keep it apart
  // from an empty text.
  std::vector<std::string> events() {
    SQLite::Database c = connect(db);
    SQLite::Statement q(c, std::string("SELECT ") + kColumns + " FROM detections ORDER BY dt, id");
    std::vector<std::string> out;
    while (q.executeStep()) {
      std::string line;
      for (int k = 0; k < 11; ++k)
        line += (k ? "|" : "") + (q.getColumn(k).isNull() ? "NULL" : q.getColumn(k).getString());
      out.push_back(line);
    }
    return out;
  }
};

// Imports bytes into a store with a guessed mapping, checking that all eleven fields map.
json::object import_all_mapped(Store& s, const std::string& bytes, const std::string& name) {
  ParsedFile p = parse_file(bytes, name);
  // The mapping is only inspected here and is not passed to the import below. EXPECT in the loop
  // names every field left unmapped instead of stopping at the first.
  Mapping m = guess_mapping(p.headers);
  for (size_t f = 0; f < kFieldCount; ++f) EXPECT_TRUE(m[f]) << name << ": " << kCanonicalFields[f];
  return import_parsed_file(p, {}, s.db, true);
}

std::string zip_entry(const std::string& bytes, const char* name) {
  zip_error_t err;
  // The 0 leaves ownership of the buffer with the caller: libzip reads bytes in place, so they
  // must live until the archive is discarded.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_file_t* f = zip_fopen(z, name, 0);
  std::string out;
  char buf[4096];
  // zip_fread gives 0 at the end and -1 on failure, and both end the loop. A part that is not in
  // the archive leaves f null and yields an empty string, which then fails the caller's search.
  for (zip_int64_t n; f && (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  if (f) zip_fclose(f);
  zip_discard(z);
  return out;
}

}  // namespace

TEST(ImportExport, CsvFieldsLabelsAndOrder) {
  Store s;
  EXPECT_EQ(s.export_text(), "\xEF\xBB\xBF" + kHeader);  // an empty store: the mark and the header alone
  // The rows are inserted out of time order, with two sharing a time, to show that the export
  // sorts by time and keeps the insertion order for ties.
  s.exec(
      "INSERT INTO detections(dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, duration_sec, "
      "confidence) VALUES "
      "('2026-06-02 10:00:00', 'Female', 34, 'ТЦ; Север', 'C\"1', 'Z', NULL, 'v1', NULL, 720, 0.94),"
      "('2026-06-01 09:00:00', 'x', NULL, 'A', NULL, NULL, 'unknown', NULL, NULL, NULL, 1.0),"
      "('2026-06-01 09:00:00', '', NULL, 'B', NULL, NULL, 'проход', NULL, NULL, NULL, 1e-05),"
      "('2026-06-03 08:00:00', 'MALE', 7, 'C', 'line\nbreak', NULL, 'Exit', NULL, 'g', 0, NULL)");
  // Known words are translated whatever their case, while others ("x", "проход") pass through. A
  // separator, quote or line break puts the field in quotes, with inner quotes doubled. A duration
  // of 0 is printed, whereas NULL leaves the field empty.
  EXPECT_EQ(s.export_text(), "\xEF\xBB\xBF" + kHeader +
                                 "2026-06-01 09:00:00;x;;A;;;не определено;;;;1.0\r\n"
                                 "2026-06-01 09:00:00;не определено;;B;;;проход;;;;1e-05\r\n"
                                 "2026-06-02 10:00:00;женщина;34;\"ТЦ; Север\";\"C\"\"1\";Z;зона;v1;;720;0.94\r\n"
                                 "2026-06-03 08:00:00;мужчина;7;C;\"line\nbreak\";;выход;;g;0;\r\n");
}

TEST(ImportExport, CsvHoldsEveryEvent) {
  Store s;
  // The counter runs from 0 to 200004, which makes 200005 rows. Hours wrap at 24, so i = 86400 is
  // 00:00:00 again and many times repeat.
  s.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 200004) "
      "INSERT INTO detections(dt, gender) SELECT printf('2026-06-01 %02d:%02d:%02d', i / 3600 % 24, i / 60 % 60, "
      "i % 60), 'male' FROM n");
  std::string text = s.export_text();
  size_t lines = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, 200006u);  // the header and all 200005 events, none cut off
}

TEST(ImportExport, ExportImportsBackToTheSameEvents) {
  Store a, b;
  import_parsed_file(parse_file(import_fixture("events_semicolon_utf8.csv"), "a.csv"), {}, a.db, true);
  std::string csv = a.export_text();
  json::object r = import_all_mapped(b, csv, "vantelor_demo_export.csv");
  EXPECT_EQ(r["rows_ok"].as_int64(), 29);
  // Store b was filled from the export alone, so any value lost or altered in the CSV would show
  // here.
  EXPECT_EQ(b.events(), a.events());
}

TEST(ImportExport, TemplateAndSampleImportTheExampleRows) {
  const std::vector<std::string> expected = {
      "2026-06-01 10:15:22|female|34|Демо ТЦ|Вход 1|Входная группа|entry|v_000001|g_000012|720|0.94",
      "2026-06-01 10:17:04|male|41|Демо ТЦ|Атриум|Атриум|zone|v_000002|NULL|420|0.88"};
  Store s;
  std::string xlsx = template_xlsx();
  import_all_mapped(s, xlsx, "vantelor_template.xlsx");
  EXPECT_EQ(s.events(), expected);
  std::string workbook = zip_entry(xlsx, "xl/workbook.xml");
  EXPECT_NE(workbook.find("name=\"События\""), std::string::npos) << workbook;
  std::string sheet = zip_entry(xlsx, "xl/worksheets/sheet1.xml");
  // One col element covers all eleven columns, and the search stops after "18." so that the
  // decimals of the width do not matter.
  EXPECT_NE(sheet.find("<col min=\"1\" max=\"11\" width=\"18."), std::string::npos) << sheet;

  std::string sample = sample_json();
  import_all_mapped(s, sample, "vantelor_sample.json");
  // The sample went into the store that already held the template's rows, yet there are still two:
  // importing the same events again does not add to them.
  EXPECT_EQ(s.events(), expected);
  // The sample uses a "T" in the time and Russian words, while the store holds a space and
  // "female", so the import has converted both.
  EXPECT_TRUE(
      sample.starts_with("[\n  {\n    \"ДатаВремя\": \"2026-06-01T10:15:22\",\n    \"Пол\": \"женщина\",\n"
                         "    \"Возраст\": 34,\n"));
  // An absent value is written as an explicit null, so its key still appears in the object.
  EXPECT_NE(sample.find("    \"Код группы\": null,\n"), std::string::npos);
  EXPECT_TRUE(sample.ends_with("    \"Качество данных\": 0.88\n  }\n]"));  // no final line feed
}
