// The writer of events: each value stored as given (it binds a parameter again only when the value
// changes), the clearing with the indexes set aside, the commit rhythm, and which writes note
// appended rows for the store held in memory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/event_writer.h"
#include "support/temp_dir.h"

using namespace vantelor;

namespace {

std::vector<std::string> rows_of(const fs::path& file, const std::string& sql) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, sql);
  std::vector<std::string> out;
  while (q.executeStep()) {
    std::string row;
    for (int c = 0; c < q.getColumnCount(); ++c) row += (c ? "|" : "") + q.getColumn(c).getString();
    out.push_back(row);
  }
  return out;
}

const char* const kQuotedRows =
    "SELECT quote(source_batch_id), quote(dt), quote(gender), quote(age), quote(site), quote(camera_id), quote(zone), "
    "quote(event_type), quote(visitor_id), quote(group_id), quote(duration_sec), quote(confidence), quote(raw_json) "
    "FROM detections ORDER BY id";

}  // namespace

// Values that stay, change at the same address, turn NULL and come back: each row is stored as it
// was given when it was added.
TEST(EventWriter, EachRowIsStoredAsGiven) {
  TempDir dir;
  const fs::path file = dir.path / "w.sqlite";
  char dt[] = "2026-06-01 10:00:00";
  std::string visitor = "v1";
  {
    EventWriter w(file, {});
    EXPECT_EQ(w.begin_batch("a.csv", "import"), 1);
    EventRow r;
    r.dt = dt;
    r.gender = "male";
    r.age = 30;
    r.site = "A";
    r.camera_id = "К1";
    r.event_type = "entry";
    r.visitor_id = visitor;
    r.duration_sec = 60;
    r.confidence = 0.5;
    r.raw_json = "{}";
    w.add(r);

    dt[12] = '1';    // the same memory with a new time
    visitor = "v2";  // the same string, a new value
    r.visitor_id = visitor;
    r.gender = "female";
    r.age.reset();
    r.camera_id.reset();
    r.zone = "Касса";
    r.group_id = "g";
    r.confidence.reset();
    r.raw_json.reset();
    w.add(r);

    dt[12] = '2';
    visitor = "v10";  // the same memory, longer
    r.visitor_id = visitor;
    r.age = 30;
    r.site = "";
    r.camera_id = "К1";
    r.group_id = std::string_view();  // no data pointer: still an empty text, not NULL
    r.confidence = 0.5;
    w.add(r);
    w.add_error(7, "не определена дата/время", "{\"a\": 1}");
    w.finish();
    EXPECT_EQ(w.rows_ok(), 3);
    EXPECT_EQ(w.rows_error(), 1);
  }
  EXPECT_EQ(rows_of(file, kQuotedRows),
            (std::vector<std::string>{
                "1|'2026-06-01 10:00:00'|'male'|30|'A'|'К1'|NULL|'entry'|'v1'|NULL|60|0.5|'{}'",
                "1|'2026-06-01 11:00:00'|'female'|NULL|'A'|NULL|'Касса'|'entry'|'v2'|'g'|60|NULL|NULL",
                "1|'2026-06-01 12:00:00'|'female'|30|''|'К1'|'Касса'|'entry'|'v10'|''|60|0.5|NULL",
            }));
  EXPECT_EQ(rows_of(file, "SELECT batch_id, row_no, error_text, raw_text FROM import_errors"),
            std::vector<std::string>{"1|7|не определена дата/время|{\"a\": 1}"});
  EXPECT_EQ(rows_of(file, "SELECT id, filename, rows_total, rows_ok, rows_error, note FROM import_batches"),
            std::vector<std::string>{"1|a.csv|4|3|1|import"});
}

// A clearing write empties the three tables and builds the indexes again as they were; batch
// numbers keep growing. A write in pieces keeps the pieces committed before it failed.
TEST(EventWriter, ClearingIndexesAndPieces) {
  TempDir dir;
  const fs::path file = dir.path / "w.sqlite";
  const std::string indexes = "SELECT name, sql FROM sqlite_master WHERE tbl_name = 'detections' ORDER BY name";
  { SQLite::Database db = connect(file); }
  const std::vector<std::string> before = rows_of(file, indexes);
  ASSERT_EQ(before.size(), 6u);  // the table and its five indexes
  EventRow r;
  r.dt = "2026-06-01 10:00:00";
  {
    EventWriter w(file, {});
    w.begin_batch("a", "import");
    w.add(r);
    w.add_error(2, "x", "{}");
    w.finish();
  }
  {
    EventWriter w(file, {.clear = true, .rebuild_indexes = true});
    w.begin_batch("b", "import");
    w.add(r);
    w.finish();
  }
  EXPECT_EQ(rows_of(file, indexes), before);
  EXPECT_EQ(rows_of(file, "SELECT id, filename FROM import_batches"), std::vector<std::string>{"2|b"});
  EXPECT_EQ(rows_of(file, "SELECT COUNT(*) FROM import_errors"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows_of(file, "SELECT source_batch_id FROM detections"), std::vector<std::string>{"2"});

  {
    EventWriter w(file, {.clear = true, .commit_every = 2, .active_store = false});
    w.begin_batch("c", "demo");
    for (int i = 0; i < 3; ++i) w.add(r);
  }  // not finished: the third row is rolled back, the first two stay
  EXPECT_EQ(rows_of(file, "SELECT COUNT(*) FROM detections"), std::vector<std::string>{"2"});
  EXPECT_EQ(rows_of(file, "SELECT id, rows_ok FROM import_batches"), std::vector<std::string>{"3|0"});
}

// A row the database refuses fails with the database's own message and code, and the statement
// is ready for the next row.
TEST(EventWriter, ARefusedRowFailsWithTheDatabasesOwnMessage) {
  TempDir dir;
  const fs::path file = dir.path / "w.sqlite";
  {
    SQLite::Database db = connect(file);
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON detections WHEN NEW.site = 'нет' "
        "BEGIN SELECT RAISE(ABORT, 'строка отклонена'); END");
  }
  EventRow r;
  r.dt = "2026-06-01 10:00:00";
  EventWriter w(file, {});
  w.begin_batch("a", "import");
  r.site = "нет";
  try {
    w.add(r);
    ADD_FAILURE() << "the refused row was taken";
  } catch (const SQLite::Exception& e) {
    EXPECT_STREQ(e.what(), "строка отклонена");
    EXPECT_EQ(e.getExtendedErrorCode(), SQLITE_CONSTRAINT_TRIGGER);
  }
  r.site = "A";
  w.add(r);
  w.finish();
  EXPECT_EQ(rows_of(file, "SELECT site FROM detections"), std::vector<std::string>{"A"});
}

// Only a write in one transaction that clears nothing tells the store in memory which rows it
// added; a clearing write or one in pieces would make that note a lie.
TEST(EventWriter, OnlyAnAppendInOneTransactionNotesItsRows) {
  TempDir dir;
  const fs::path file = dir.path / "w.sqlite";
  EventRow r;
  r.dt = "2026-06-01 10:00:00";
  auto write = [&](const EventWriteOptions& o, int rows) {
    EventWriter w(file, o);
    w.begin_batch("a", "import");
    for (int i = 0; i < rows; ++i) w.add(r);
    w.finish();
  };
  write({}, 3);
  take_appended_rows(file.string());  // whatever the first write noted
  const auto before = file_identity(file.string());
  ASSERT_TRUE(before);
  write({}, 2);
  auto note = take_appended_rows(file.string());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->max_id_before, 3);
  EXPECT_EQ(note->before.counter, before->counter);
  EXPECT_EQ(note->after_counter, file_identity(file.string())->counter);

  write({.clear = true}, 1);
  EXPECT_FALSE(take_appended_rows(file.string()));
  write({.commit_every = 1, .active_store = false}, 2);
  EXPECT_FALSE(take_appended_rows(file.string()));
}
