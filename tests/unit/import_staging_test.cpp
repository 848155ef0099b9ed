// Row normalisation and the import into the database, called directly on parsed files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "importing/staging.h"
#include "store/db.h"
#include "support/import_files.h"
#include "support/temp_dir.h"

using namespace vantelor;

namespace {

// The refusal that work throws, or nothing.
template <class F>
std::optional<ClientError> refusal_of(F&& work) {
  // Only a ClientError becomes a result. An exception of another type passes through and fails the
  // test, so it cannot be taken for a refusal.
  try {
    work();
  } catch (const ClientError& e) {
    return e;
  }
  return std::nullopt;
}

// A private home and database for each test.
struct Store {
  // The directory must be declared before the variable that points at it: members are built in
  // this order and destroyed in reverse, so the environment is put back before the directory
  // object goes.
  TempDir home;
  ScopedEnv h{"VANTELOR_DEMO_HOME", home.path.c_str()};
  ScopedEnv d{"VANTELOR_DEMO_DB", nullptr};
  fs::path db = home.path / "t.sqlite";

  // Each result row becomes one string with its columns joined by "|" and SQL nulls written as
  // NULL, so a test can compare a whole row with one literal such as "1|13|...". Each call opens
  // its own connection and therefore sees only what has been committed.
  std::vector<std::string> column(const std::string& sql) {
    SQLite::Database c = connect(db);
    SQLite::Statement q(c, sql);
    std::vector<std::string> out;
    while (q.executeStep()) {
      std::string line;
      for (int k = 0; k < q.getColumnCount(); ++k) {
        if (k) line += "|";
        line += q.getColumn(k).isNull() ? "NULL" : q.getColumn(k).getString();
      }
      out.push_back(line);
    }
    return out;
  }
  // The table name is pasted into the SQL text, so pass only fixed names from the tests.
  int64_t count(const std::string& table) {
    SQLite::Database c = connect(db);
    return c.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }
};

// Entries are found by position, as kFieldDatetime is used as an index below, so their order must
// match the field constants. The short names differ from the real field names, which shows that
// normalisation goes by this table and not by the headers.
const FieldColumns kPlainColumns = {"dt", "g", "age", "site", "cam", "zone", "type", "v", "grp", "dur", "conf"};

// Builds a row by hand from parallel name and cell lists. Names are held as views, so the strings
// behind them must outlive the builder; the tests pass literals.
struct RowBuilder {
  std::vector<std::string_view> names;
  std::vector<Cell> cells;
  RowBuilder& add(std::string_view name, Cell c) {
    names.push_back(name);
    cells.push_back(c);
    return *this;
  }
  // The result points into the two vectors. Take it after the last add, because growing a vector
  // may move its storage and leave an earlier view dangling.
  RowView view() const { return RowView{names.data(), cells.data(), names.size(), false}; }
};

}  // namespace

// Each case sets one field beside a valid date, so the row is accepted and only that field's
// conversion is judged. For confidence, 94 is taken as a percentage and gives 0.94, 1 stays 1.0,
// and 250 and -5 are held to the ends of the range 0 to 1. Ages outside 0 to 120 and negative
// durations become NULL without rejecting the row.
TEST(ImportStaging, NormalizeRowValues) {
  struct Case {
    const char* field;
    Cell value;
    std::string expect;  // the stored column, "NULL" for none
  } cases[] = {
      {"conf", int_cell(94), "0.94"},
      {"conf", real_cell(0.94), "0.94"},
      {"conf", int_cell(1), "1.0"},
      {"conf", int_cell(100), "1.0"},
      {"conf", int_cell(250), "1.0"},
      {"conf", int_cell(-5), "0.0"},
      {"conf", text_cell("95%"), "NULL"},
      {"age", text_cell("34,6"), "34"},
      {"age", int_cell(150), "NULL"},
      {"age", int_cell(-1), "NULL"},
      {"age", int_cell(0), "0"},
      {"age", int_cell(120), "120"},
      {"dur", int_cell(-5), "NULL"},
      {"dur", text_cell("340.5"), "340"},
      {"site", text_cell("  "), "Демо объект"},
      {"site", int_cell(0), "Демо объект"},
      {"site", text_cell(" ТЦ "), "ТЦ"},
      {"cam", text_cell("   "), "NULL"},
      {"cam", real_cell(5), "5.0"},
      {"type", text_cell("Вошла"), "entry"},
      {"type", text_cell(""), "NULL"},
      {"g", text_cell("ж"), "female"},
      {"v", int_cell(0), "NULL"},
      {"grp", text_cell(" G-1 "), "G-1"},
  };
  // The expected values are text so that one table can cover numbers, strings and missing values;
  // the chain of ifs picks the member that the case's field name stands for.
  for (const auto& c : cases) {
    RowBuilder row;
    row.add("dt", text_cell("2026-06-01 10:15:22.999")).add(c.field, c.value);
    auto rec = normalize_row(row.view(), kPlainColumns);
    // This has to be an ASSERT: the lines below dereference the record, which would be undefined
    // if the row had been rejected.
    ASSERT_TRUE(rec) << c.field;
    EXPECT_EQ(rec->dt, "2026-06-01 10:15:22");  // the fraction is dropped, not rounded
    std::string got;
    std::string f = c.field;
    auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("NULL"); };
    if (f == "conf") got = rec->confidence ? float_text(*rec->confidence) : "NULL";
    if (f == "age") got = rec->age ? std::to_string(*rec->age) : "NULL";
    if (f == "dur") got = rec->duration_sec ? std::to_string(*rec->duration_sec) : "NULL";
    if (f == "site") got = rec->site;
    if (f == "cam") got = text(rec->camera_id);
    if (f == "type") got = text(rec->event_type);
    if (f == "g") got = rec->gender;
    if (f == "v") got = text(rec->visitor_id);
    if (f == "grp") got = text(rec->group_id);
    EXPECT_EQ(got, c.expect) << c.field << " " << text_form(c.value);
  }
  // June has 30 days, so this date cannot exist, and a row without a usable date gives no record
  // at all.
  RowBuilder no_date;
  no_date.add("dt", text_cell("31.06.2026 12:30")).add("g", text_cell("ж"));
  EXPECT_FALSE(normalize_row(no_date.view(), kPlainColumns));
  // An empty column name means the field is not mapped. The row holds a good date, yet it is
  // rejected because nothing says which column to read.
  FieldColumns unmapped = kPlainColumns;
  unmapped[kFieldDatetime] = "";
  RowBuilder dated;
  dated.add("dt", text_cell("2026-06-01 10:00"));
  EXPECT_FALSE(normalize_row(dated.view(), unmapped));
}

// The expected text fixes the member order, the blank after each colon and comma, unescaped
// Cyrillic, and a datetime cell written as a string.
TEST(ImportStaging, RowJsonText) {
  RowBuilder row;
  LocalDateTime dt{Date::from_ymd(2026, 6, 1), 10, 15, 22, 0};
  row.add("a", int_cell(1))
      .add("б", text_cell("ж\""))
      .add("t", datetime_cell(dt))
      .add("n", null_cell())
      .add("f", real_cell(0.5));
  EXPECT_EQ(row_json_text(row.view()),
            "{\"a\": 1, \"б\": \"ж\\\"\", \"t\": \"2026-06-01 10:15:22\", \"n\": null, \"f\": 0.5}");
  for (int n : {3000, 5000, 9000}) {  // Cyrillic letters are two bytes: 4000 code points, not bytes
    std::string long_text;
    for (int k = 0; k < n; ++k) long_text += "ы";
    RowBuilder big;
    big.add("x", text_cell(long_text)).add("y", int_cell(1));
    // The JSON around the letters adds 17 characters. With n = 3000 the text has 3017 code points
    // and must stay whole although it takes 6017 bytes; with 5000 and 9000 it is cut at 4000, in
    // the middle of the value.
    std::string whole = "{\"x\": \"" + long_text + "\", \"y\": 1}";
    EXPECT_EQ(row_json_text(big.view()), utf8_head(whole, 4000)) << n;
  }
}

// Row numbers in the error table count the header as row 1, so the parsed row at index 11 is
// reported as 13 and the one at index 16 as 18.
TEST(ImportStaging, ImportFixtureRowsNumbersAndErrors) {
  Store s;
  ParsedFile xls = parse_file(import_fixture("events.xls"), "events.xls");
  json::object r = import_parsed_file(xls, {}, s.db, true);
  EXPECT_EQ(json_bytes(r),
            "{\"ok\": true, \"batch_id\": 1, \"rows_total\": 31, \"rows_ok\": 28, \"rows_error\": 3, \"mapping\": "
            "{\"datetime\": \"Дата события\", \"gender\": \"Пол\", \"age\": \"Возраст\", \"site\": \"ТЦ\", "
            "\"camera_id\": \"Источник\", \"zone\": \"Зона\", \"event_type\": \"Событие\", \"visitor_id\": \"ИД "
            "посетителя\", \"group_id\": \"ИД группы\", \"duration_sec\": \"Длительность, сек\", \"confidence\": "
            "\"Уверенность\"}}");
  // The time-only cell (event 12), the impossible date (event 17) and the blank row that follows it.
  EXPECT_EQ(s.column("SELECT batch_id, row_no, error_text FROM import_errors ORDER BY id"),
            (std::vector<std::string>{"1|13|не определена дата/время", "1|18|не определена дата/время",
                                      "1|19|не определена дата/время"}));
  // Both sides are cut at 40 bytes, not characters. With two bytes to a Cyrillic letter, that ends
  // just after the closing quote of the second name.
  EXPECT_EQ(s.column("SELECT raw_text FROM import_errors WHERE row_no = 19")[0].substr(0, 40),
            std::string("{\"Дата события\": \"\", \"Пол\": \"\"").substr(0, 40));
  EXPECT_EQ(s.column("SELECT dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, duration_sec, "
                     "confidence FROM detections ORDER BY id LIMIT 1")[0],
            "2026-06-01 10:15:22|female|34|ТЦ Северный|CAM-01|Входная группа|entry|V-1001|G-01|3|0.94");
  EXPECT_EQ(s.column("SELECT filename, rows_total, rows_ok, rows_error, note FROM import_batches")[0],
            "events.xls|31|28|3|import");

  // The tab file: blank lines are not counted, so the impossible date of event 17 is row 18.
  ParsedFile tab = parse_file(import_fixture("events_tab_en.txt"), "events_tab_en.txt");
  // The same database is used again with the clear flag set, so the error and detection queries
  // below see only the tab file's rows.
  r = import_parsed_file(tab, {}, s.db, true);
  EXPECT_EQ(r["batch_id"].as_int64(), 2);  // numbers go on after a clear
  EXPECT_EQ(s.column("SELECT row_no FROM import_errors"), std::vector<std::string>{"18"});
  EXPECT_EQ(s.column("SELECT dt, confidence, event_type FROM detections WHERE visitor_id = 'V-1006'")[0],
            "2026-06-01 12:07:33|0.45|pass");
  EXPECT_EQ(s.column("SELECT dt FROM detections WHERE visitor_id = 'V-1001' ORDER BY id")[1],
            "2026-06-01 07:18:40");  // a Z suffix keeps the written clock
}

TEST(ImportStaging, ClearMappingAndRequiredColumns) {
  Store s;
  ParsedFile semi = parse_file(import_fixture("events_semicolon_utf8.csv"), "a.csv");
  import_parsed_file(semi, {}, s.db, true);
  import_parsed_file(semi, {}, s.db, false);  // adds a batch beside the first
  EXPECT_EQ(s.count("import_batches"), 2);
  // The fixture has 30 rows and one of them has an impossible date, so each import stores 29, and
  // two make 58.
  EXPECT_EQ(s.count("detections"), 58);

  // Required columns are checked before anything changes.
  ParsedFile xlsx = parse_file(import_fixture("events.xlsx"), "b.xlsx");  // its age column has no header
  // The clear flag is set here and in the next attempt as well. The count of 58 checked after both
  // shows that the refusal comes before the old rows are deleted.
  try {
    import_parsed_file(xlsx, {}, s.db, true);
    FAIL() << "age is not mapped";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Не найдены обязательные колонки: age");
  }
  // An empty file has no headers, so all three required fields are missing, and the message names
  // them together in a fixed order.
  ParsedFile empty = parse_file("", "upload.dat");
  try {
    import_parsed_file(empty, {}, s.db, true);
    FAIL() << "nothing is mapped";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Не найдены обязательные колонки: datetime, gender, age");
  }
  EXPECT_EQ(s.count("detections"), 58);

  // A given mapping is used and answered unchanged; one naming a missing column rejects every row.
  json::object mapping =
      json::parse(R"({"datetime": "Нет такой", "gender": "Пол", "age": "col_3", "extra": 1})").as_object();
  json::object r = import_parsed_file(xlsx, mapping, s.db, true);
  EXPECT_EQ(r["mapping"].as_object(), mapping);
  // Naming a column that the file lacks is not an error of the call: it returns normally, with
  // each of the 30 rows counted as one without a date.
  EXPECT_EQ(r["rows_ok"].as_int64(), 0);
  EXPECT_EQ(r["rows_error"].as_int64(), 30);
  mapping["datetime"] = "Дата/время";
  r = import_parsed_file(xlsx, mapping, s.db, true);
  // Two of the 30 rows still fail, the one holding only a time of day and the one dated 31 June.
  EXPECT_EQ(r["rows_ok"].as_int64(), 28);
  // The age now comes from the column without a header. The sheet does have a site column, but the
  // given mapping does not mention it, so the default site is stored: a given mapping replaces the
  // automatic one and is not merged with it.
  EXPECT_EQ(s.column("SELECT age, site FROM detections ORDER BY id LIMIT 1")[0], "34|Демо объект");
}

TEST(ImportStaging, FailurePartWayLeavesTheStoreAsItWas) {
  Store s;
  import_parsed_file(parse_file(import_fixture("events_rows.json"), "r.json"), {}, s.db, true);
  EXPECT_EQ(s.count("detections"), 29);
  // Stands in for a reader that breaks off in the middle of a file: it delivers the headers and
  // one good row, then throws.
  auto feed = [](const RowHandlers& h) {
    h.headers({"date", "sex", "age"});
    std::vector<std::string_view> names = {"date", "sex", "age"};
    std::vector<Cell> cells = {text_cell("2026-06-01 10:00"), text_cell("ж"), int_cell(3)};
    h.row(RowView{names.data(), cells.data(), 3, true});
    throw std::runtime_error("Файл XLSX повреждён: обрыв");
  };
  // With the clear flag set, both the deletion of the old rows and the insertion of the new one
  // must be undone, so the counts below have to match the first import.
  EXPECT_THROW(import_rows("x.xlsx", feed, {}, s.db, true), std::runtime_error);
  EXPECT_EQ(s.count("detections"), 29);
  EXPECT_EQ(s.count("import_batches"), 1);
}

TEST(ImportStaging, StagingQuotaAndOwners) {
  Store store;
  // Makes a file of exactly the asked size: whole rows are added until it is reached, the text is
  // cut to one byte less, and a line break closes it. The last row may therefore be incomplete.
  auto upload = [](size_t bytes) {
    std::string csv = "datetime;gender;age\n";
    while (csv.size() < bytes) csv += "2026-06-01 10:00:00;F;34\n";
    csv.resize(bytes - 1);
    return json::object{{"filename", "a.csv"}, {"content_b64", base64_encode(csv + "\n")}};
  };
  // The first 22 characters of a staged file's name are its token. The set folds the files of one
  // upload into a single entry.
  auto staged = [] {
    std::set<std::string> tokens;
    for (const auto& e : fs::directory_iterator(staging_dir()))
      tokens.insert(e.path().filename().string().substr(0, 22));
    return tokens;
  };
  auto token_of = [](const JsonReply& r) { return std::string(r.body.at("token").as_string()); };
  // A quota of three uploads of about 1000 bytes (with their small name files).
  const uint64_t quota = 3200;
  // The order of these uploads matters: a1 has to be alice's oldest, as it is the one expected to
  // go when she uploads again.
  std::string a1 = token_of(import_preview(upload(1000), "alice", quota));
  std::string a2 = token_of(import_preview(upload(1000), "alice", quota));
  std::string b1 = token_of(import_preview(upload(1000), "bob", quota));
  EXPECT_EQ(staged(), (std::set<std::string>{a1, a2, b1}));
  // alice's next upload takes the place of her oldest; bob's uploads are never dropped for her
  std::string a3 = token_of(import_preview(upload(1000), "alice", quota));
  EXPECT_EQ(staged(), (std::set<std::string>{a2, b1, a3}));
  // Reduces a refusal to its fault but keeps "no refusal" as an empty value, so a call that
  // wrongly succeeds fails the comparison instead of reading an absent error.
  auto fault = [](const std::optional<ClientError>& e) { return e ? std::optional<Fault>(e->fault) : std::nullopt; };
  // The quota is shared by all owners. Carol has nothing staged that could make room, so she is
  // refused, and the others keep their files.
  EXPECT_EQ(fault(refusal_of([&] { import_preview(upload(1000), "carol", quota); })), Fault::no_room);
  EXPECT_EQ(staged(), (std::set<std::string>{a2, b1, a3}));
  // an upload larger than what alice can free is refused and frees nothing
  EXPECT_EQ(fault(refusal_of([&] { import_preview(upload(2500), "alice", quota); })), Fault::no_room);
  EXPECT_EQ(staged().size(), 3u);

  // Only the owner commits a token; a refused commit leaves it staged.
  auto commit = [&](const std::string& owner) { return import_commit(json::object{{"token", b1}}, owner); };
  // Another owner gets the same answer as for an unknown token. The later success for bob proves
  // that these attempts did not use the token up.
  EXPECT_EQ(fault(refusal_of([&] { commit("alice"); })), Fault::not_found);
  EXPECT_EQ(fault(refusal_of([&] { commit(""); })), Fault::not_found);
  EXPECT_EQ(commit("bob").status, 200);
  EXPECT_EQ(fault(refusal_of([&] { commit("bob"); })), Fault::not_found);
  // what a committed upload held is free again
  EXPECT_EQ(import_preview(upload(1000), "carol", quota).status, 200);
}

// The limit is tested from both sides: the site of exactly 4096 bytes in row 3 passes, and the
// camera one byte longer in row 4 stops the import. Unlike a bad date, this fails the whole file,
// so the good rows before it are not stored either.
TEST(ImportStaging, OverlongNamesRefuseTheImport) {
  Store store;
  std::string csv =
      "datetime;gender;age;site;camera\n2026-06-01 10:00:00;F;34;A;c1\n"
      "2026-06-01 10:00:00;F;34;" +
      std::string(4096, 's') +
      ";c1\n"
      "2026-06-01 10:00:00;F;34;A;" +
      std::string(4097, 'c') + "\n";
  ParsedFile parsed = parse_file(csv, "a.csv");
  try {
    import_parsed_file(parsed, {}, store.db);
    FAIL() << "a camera of 4097 bytes must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Строка 4: значение поля camera_id длиннее 4096 байт");
  }
  EXPECT_EQ(store.count("detections"), 0);
  EXPECT_EQ(store.count("import_batches"), 0);
}

TEST(ImportStaging, ACommitThatWouldOutgrowTheDiskIsRefusedFirst) {
  Store store;
  std::string csv = "datetime;gender;age;site\n";
  // The site number stays between 0 and 6, a single digit, so every row has JSON text of the same
  // length and one sample can stand for them all below.
  for (int k = 0; k < 20000; ++k) csv += "2026-06-01 10:00:00;F;34;Магазин " + std::to_string(k % 7) + "\n";
  JsonReply preview = import_preview(json::object{{"filename", "a.csv"}, {"content_b64", base64_encode(csv)}}, "al");
  ASSERT_EQ(preview.status, 200);
  const json::object commit{{"token", preview.body.at("token")}};
  // Opens the database without a path, so it finds the store through the environment set by Store,
  // as import_commit does.
  auto active_rows = [] {
    SQLite::Database c = connect();
    return c.execAndGet("SELECT COUNT(*) FROM detections").getInt64();
  };
  ASSERT_EQ(active_rows(), 0);  // the store exists, empty
  const uint64_t before = fs::file_size(db_path());
  // A guard is needed because a failed ASSERT returns from the test at once, and the made-up
  // figure would then stay in force for later tests.
  ScopeGuard real_figure([] { set_free_disk_bytes_for_tests(std::nullopt); });

  set_free_disk_bytes_for_tests(1u << 20);
  // The upload was staged before the figure was lowered, so it is the commit that meets the small
  // disk.
  std::optional<ClientError> refused = refusal_of([&] { import_commit(commit, "al"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->fault, Fault::no_room);
  std::string error(refused->what());
  EXPECT_TRUE(error.starts_with("Недостаточно места на диске: для импорта нужно около ")) << error;
  EXPECT_EQ(active_rows(), 0);

  // With room, the same token imports; the estimate was not below what the rows took.
  set_free_disk_bytes_for_tests(1ull << 40);
  JsonReply done = import_commit(commit, "al");
  ASSERT_EQ(done.status, 200) << json_bytes(done.body);
  EXPECT_EQ(active_rows(), 20000);
  const uint64_t grown = fs::file_size(db_path()) - before;
  // The size in bytes of one row's JSON as the import keeps it, which is the second argument of
  // the estimate.
  const uint64_t per_row_text = std::string(
                                    "{\"datetime\": \"2026-06-01 10:00:00\", \"gender\": \"F\", \"age\": \"34\", "
                                    "\"site\": \"Магазин 1\"}")
                                    .size();
  std::printf("20 000 rows: the store grew by %llu bytes, %llu a row besides the text; estimated %llu\n",
              static_cast<unsigned long long>(grown), static_cast<unsigned long long>(grown / 20000 - per_row_text),
              static_cast<unsigned long long>(estimated_import_bytes(20000, per_row_text)));
  // The estimate must not be lower than the real growth, or an import could pass the check and
  // then run out of space.
  EXPECT_GE(estimated_import_bytes(20000, per_row_text), grown);
}

TEST(ImportStaging, AFullDiskLeavesTheStoreAsItWas) {
  // A small file system of its own (a tmpfs: needs the right to mount, skipped without it).
  SmallFileSystem disk("8m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const fs::path small = disk.dir.path;
  ScopedEnv home{"VANTELOR_DEMO_HOME", small.c_str()};
  ScopedEnv no_db{"VANTELOR_DEMO_DB", nullptr};
  // Stages a file and returns the request body that commits it, so that staging and committing can
  // be checked apart.
  auto stage = [](const std::string& csv) {
    JsonReply r = import_preview(json::object{{"filename", "a.csv"}, {"content_b64", base64_encode(csv)}}, "al");
    EXPECT_EQ(r.status, 200) << json_bytes(r.body);
    return json::object{{"token", r.body.at("token")}};
  };
  auto active_rows = [] {
    SQLite::Database c = connect();
    return c.execAndGet("SELECT COUNT(*) FROM detections").getInt64();
  };
  const std::string header = "datetime;gender;age;zone\n";
  // These two rows are the earlier data that must survive the failed import.
  ASSERT_EQ(import_commit(stage(header + "2026-06-01 10:00:00;F;34;A\n2026-06-01 11:00:00;M;40;B\n"), "al").status,
            200);

  // Its first rows are short, so the estimate lets it start; the rows after them are not.
  std::string csv = header;
  for (int k = 0; k < 20; ++k) csv += "2026-06-01 10:00:00;F;34;A\n";
  // About 6 MB of text, which takes up most of the 8 MB disk once staged, so the same rows cannot
  // also fit in the database. Each value stays below the limit of 4096 bytes, so the import fails
  // for lack of space and not for an overlong name.
  for (int k = 0; k < 1500; ++k) csv += "2026-06-01 10:00:00;F;34;" + std::string(4000, 'z') + "\n";
  json::object commit = stage(csv);
  std::optional<ClientError> full = refusal_of([&] { import_commit(commit, "al"); });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fault, Fault::no_room);
  EXPECT_EQ(std::string(full->what()),
            "Недостаточно места на диске: импорт не выполнен, прежние данные сохранены. Освободите место и "
            "повторите импорт.");
  EXPECT_EQ(active_rows(), 2);
  // A rollback journal left in the directory would mean that SQLite had not finished undoing the
  // transaction.
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().filename().string().ends_with("-journal")) << e.path().filename();
  // The file stays staged for another try.
  std::string token(commit.at("token").as_string());
  EXPECT_TRUE(fs::exists(staging_dir() / (token + ".bin")));

  // An upload that does not fit beside it is not staged, and leaves no part behind.
  std::optional<ClientError> preview = refusal_of([&] {
    // The first upload is still staged with its 6 MB, so another 4 MB cannot fit on the same disk.
    import_preview(
        json::object{{"filename", "a.csv"}, {"content_b64", base64_encode(header + std::string(4u << 20, 'x'))}}, "al");
  });
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->fault, Fault::no_room);
  EXPECT_EQ(std::string(preview->what()),
            "Недостаточно места на диске: загруженный файл не сохранён. Освободите место и повторите загрузку.");
  // The prefix check and the count work together: the first would catch a remnant of the refused
  // upload, the second a lost file of the one that must stay.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(staging_dir())) {
    EXPECT_TRUE(e.path().filename().string().starts_with(token)) << e.path().filename();
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the staged file and its name
}
