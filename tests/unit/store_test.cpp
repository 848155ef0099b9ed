// The data directory, the pointer file, the schema and the store summary.
#include <gtest/gtest.h>

#include <fstream>

#include "store/db.h"
#include "support/temp_dir.h"

using namespace vantelor;

namespace {
// Creates missing parent directories and replaces any earlier content. Binary mode keeps "\r\n"
// exactly as given, and the temporary stream closes at the end of the statement, so the next
// reader sees the whole text.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(Store, FreshHomeGetsSchemaLoginRowsAndEmptySummary) {
  // Declared first so that it is destroyed last: locals go in reverse order, so the database
  // closes before the directory object ends.
  TempDir home;
  ScopedEnv h("VANTELOR_DEMO_HOME", home.path.c_str());
  ScopedEnv d("VANTELOR_DEMO_DB", nullptr);
  ScopedEnv p("VANTELOR_DEMO_PASSWORD", "pw");
  SQLite::Database db = connect();
  EXPECT_EQ(db.getFilename(), (home.path / "data" / "vantelor_demo.sqlite").string());
  for (const char* t : {"users", "import_batches", "import_errors", "detections"}) EXPECT_TRUE(db.tableExists(t)) << t;
  // Indexes that SQLite makes itself are named sqlite_autoindex_..., so they stay out of this
  // count.
  SQLite::Statement ix(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'ix_detections_%'");
  ix.executeStep();
  EXPECT_EQ(ix.getColumn(0).getInt(), 5);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
  SQLite::Statement users(db, "SELECT login, role, password FROM users ORDER BY login");
  std::vector<std::string> seen;
  // ORDER BY login fixes the order of the collected pairs, so the comparison after the loop also
  // fails on a missing or extra login.
  while (users.executeStep()) {
    seen.push_back(users.getColumn(0).getString() + ":" + users.getColumn(1).getString());
    std::string hash = users.getColumn(2).getString();
    EXPECT_NE(hash, "pw");
    EXPECT_TRUE(verify_password(hash, "pw"));
    EXPECT_FALSE(verify_password(hash, "PW"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"admin:admin", "demo:viewer"}));
  // The exact text is compared, so key order and spacing count too. With no rows the dates are
  // empty strings, not null.
  EXPECT_EQ(json_bytes(get_filters(db)),
            "{\"has_data\": false, \"count\": 0, \"date_from\": \"\", \"date_to\": \"\", \"sites\": []}");
}

TEST(Store, PointerFileCases) {
  TempDir home;
  ScopedEnv h("VANTELOR_DEMO_HOME", home.path.c_str());
  ScopedEnv d("VANTELOR_DEMO_DB", nullptr);
  fs::path data = home.path / "data";
  const std::string good = "vantelor_active_mall_20260623101530123456_4242.sqlite";
  // Empty files are enough here, because the test resolves paths and never opens a database.
  write_file(data / good, "");
  write_file(data / "vantelor_demo.sqlite", "");
  struct Case {
    std::string pointer;
    bool follows;
  } cases[] = {
      {good, true},
      {"  " + good + "\r\n", true},
      {"vantelor_active_network_1_2.sqlite", false},  // right form, no such file
      {"../" + good, false},
      {"data/" + good, false},
      {"vantelor_demo.sqlite", false},
      {"vantelor_active_Mall_1_2.sqlite", false},
      {"vantelor_active__1.sqlite", false},
      {"", false},
  };
  // The cases share one directory, and each write replaces the previous pointer. The padded name
  // is followed, so surrounding spaces and the line ending must be ignored.
  for (const auto& c : cases) {
    write_file(data / "current_db.txt", c.pointer);
    EXPECT_EQ(db_path(), c.follows ? data / good : data / "vantelor_demo.sqlite") << c.pointer;
  }
  // A missing pointer file must lead to the same default as a refused one.
  fs::remove(data / "current_db.txt");
  EXPECT_EQ(db_path(), data / "vantelor_demo.sqlite");
}

TEST(Store, EnvDatabaseWinsAndItsDirectoryIsCreated) {
  TempDir home;
  ScopedEnv h("VANTELOR_DEMO_HOME", home.path.c_str());
  // Neither "elsewhere" nor "deep" exists yet, and SQLite does not create directories, so
  // connect() has to make both before opening.
  fs::path target = home.path / "elsewhere" / "deep" / "my.sqlite";
  ScopedEnv d("VANTELOR_DEMO_DB", target.c_str());
  EXPECT_EQ(db_path(), target);
  { SQLite::Database db = connect(); }
  EXPECT_TRUE(fs::exists(target));
}

TEST(Store, PartialDatabaseIsCompletedAndRowsStay) {
  TempDir home;
  ScopedEnv h("VANTELOR_DEMO_HOME", home.path.c_str());
  ScopedEnv p("VANTELOR_DEMO_PASSWORD", "pw");
  fs::path file = home.path / "partial.sqlite";
  {
    // Opened directly rather than through connect(), so the file holds only what the statements
    // below create.
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE detections (id INTEGER PRIMARY KEY AUTOINCREMENT, source_batch_id INTEGER, dt TEXT NOT NULL,"
        " gender TEXT NOT NULL DEFAULT 'unknown', age INTEGER, site TEXT NOT NULL DEFAULT 'x', camera_id TEXT,"
        " zone TEXT, event_type TEXT, visitor_id TEXT, group_id TEXT, duration_sec INTEGER, confidence REAL,"
        " raw_json TEXT)");
    // Neither dates nor sites are in order, so the first and last inserted rows cannot pass for
    // the expected range.
    db.exec(
        "INSERT INTO detections(dt, site) VALUES ('2026-03-23 08:00:05', 'Магазин 2'),"
        " ('2026-06-23 21:59:59', 'A'), ('2026-04-01 10:00:00', 'Магазин 1')");
    db.exec("CREATE TABLE users (login TEXT PRIMARY KEY, password TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'viewer')");
    db.exec("INSERT INTO users VALUES ('admin', 'other-hash', 'admin'), ('guest', 'g', 'viewer')");
    // WAL mode is stored in the database file and outlives this connection, so the later connect()
    // has to switch it back. The block closes this connection first, since leaving WAL needs
    // exclusive access.
    db.exec("PRAGMA journal_mode=WAL");
  }
  SQLite::Database db = connect(file);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
  EXPECT_TRUE(db.tableExists("import_batches"));
  EXPECT_TRUE(db.tableExists("import_errors"));
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name='ix_detections_site_dt'").getInt(), 1);
  // The admin row existed with 'other-hash', so connect() must have replaced it from the
  // environment password. The guest row keeps its 'g'.
  EXPECT_TRUE(verify_password(db.execAndGet("SELECT password FROM users WHERE login='admin'").getString(), "pw"));
  EXPECT_EQ(db.execAndGet("SELECT password FROM users WHERE login='guest'").getString(), "g");
  // Times are cut to days: '2026-06-23 21:59:59' gives 2026-06-23. Sites come out sorted, not in
  // insertion order.
  EXPECT_EQ(json_bytes(get_filters(db)),
            "{\"has_data\": true, \"count\": 3, \"date_from\": \"2026-03-23\", \"date_to\": \"2026-06-23\", "
            "\"sites\": [\"A\", \"Магазин 1\", \"Магазин 2\"]}");
}

TEST(Store, ClearKeepsUsersAndBatchNumbersGrow) {
  TempDir home;
  ScopedEnv h("VANTELOR_DEMO_HOME", home.path.c_str());
  ScopedEnv d("VANTELOR_DEMO_DB", nullptr);
  {
    SQLite::Database db = connect();
    db.exec("INSERT INTO import_batches(filename, imported_at) VALUES ('a', '2026-01-01 00:00:00')");
    // The first batch in a fresh database gets id 1, which this row and the error row refer to.
    db.exec("INSERT INTO detections(source_batch_id, dt) VALUES (1, '2026-01-01 10:00:00')");
    db.exec("INSERT INTO import_errors(batch_id, row_no) VALUES (1, 2)");
  }
  clear_data();
  SQLite::Database db = connect();
  EXPECT_FALSE(get_filters(db)["has_data"].as_bool());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM import_errors").getInt(), 0);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM users").getInt(), 2);
  db.exec("INSERT INTO import_batches(filename, imported_at) VALUES ('b', '2026-01-02 00:00:00')");
  // Batch 'a' took id 1 before the clearing, so 'b' must get 2. Numbering that started over would
  // give 1 and reuse an old batch number.
  EXPECT_EQ(db.execAndGet("SELECT MAX(id) FROM import_batches").getInt(), 2);
}

TEST(Store, WithoutPasswordNoLoginVerifies) {
  // The hash is made once per process; this checks the stored form when no password is set.
  EXPECT_FALSE(verify_password("", ""));
  EXPECT_FALSE(verify_password("", "anything"));
}
