// Prepared scenario databases, working copies, the pointer files and the selection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "reports/engine/snapshot.h"
#include "store/generator.h"
#include "support/scenario_data.h"

using namespace vantelor;

namespace {

// The site names also fix the expected row counts: answer_text reckons two rows per site, so 2 for
// the mall and 10 for the network.
const std::vector<std::string> kMallSites = {"Демо ТЦ"};
const std::vector<std::string> kNetworkSites = {"Магазин 1", "Магазин 2", "Магазин 3", "Магазин 4", "Магазин 5"};

// A fresh base directory for the scope of a test, without a database setting.
struct Home {
  // Keep dir first: members are set up in the order of declaration, and both home and data read
  // its path. Destruction runs the other way, so the environment settings end before the directory
  // object does.
  TempDir dir;
  ScopedEnv home{"VANTELOR_DEMO_HOME", dir.path.c_str()};
  ScopedEnv db{"VANTELOR_DEMO_DB", nullptr};
  fs::path data = dir.path / "data";
};

// Replaces what the file held and creates missing parent directories. The stream is a temporary,
// so the bytes are written out and the file is closed before the function returns.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Matches by prefix alone, so a leftover -wal, -journal or .tmp of a working copy is listed too.
// Comparing the result with a single name thus also proves that no companion file stayed behind.
std::set<std::string> working_copies(const fs::path& dir) {
  std::set<std::string> out;
  for (const std::string& n : names_in(dir))
    if (n.rfind("vantelor_active_", 0) == 0) out.insert(n);
  return out;
}

// The same bytes on each run, repeating after 251: 7, 138, 18 and so on. The first byte already
// differs from the "S" that opens the header of an SQLite file, so the result cannot pass for a
// database at any length.
std::string garbage(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// The expected answer as exact text, so key order and spacing count as well. The names are put in
// without escaping, which is enough as long as they hold no quotes or backslashes.
std::string answer_text(const std::string& key, const char* title, const std::vector<std::string>& sites) {
  std::string list;
  for (const auto& s : sites) list += (list.empty() ? "\"" : ", \"") + s + "\"";
  return "{\"ok\": true, \"scenario\": \"" + key + "\", \"scenario_title\": \"" + title +
         "\", \"has_data\": true, \"count\": " + std::to_string(2 * sites.size()) +
         ", \"date_from\": \"2026-03-23\", \"date_to\": \"2026-06-23\", \"sites\": [" + list + "]}";
}

}  // namespace

// A key is trimmed and matched without regard to case, and an unknown or empty key means the mall.
// Later tests rely on this when they select \" MALL\\t\" or \"shop\".
TEST(Scenarios, TableCatalogueAndPaths) {
  Home h;
  EXPECT_EQ(json_bytes(scenario_catalog()),
            "[{\"key\": \"mall\", \"title\": \"Демо ТЦ\"}, {\"key\": \"network\", \"title\": \"Демо сеть\"}]");
  const std::pair<const char*, const char*> cases[] = {
      {"mall", "vantelor_demo_mall.sqlite"},       {" Network\n", "vantelor_demo_network.sqlite"},
      {"shop", "vantelor_demo_mall.sqlite"},       {"", "vantelor_demo_mall.sqlite"},
      {"NETWORK", "vantelor_demo_network.sqlite"},
  };
  for (const auto& [key, file] : cases) EXPECT_EQ(scenario_db_path(key), h.data / file) << key;
  EXPECT_EQ(active_scenario_file(), h.data / "current_scenario.txt");
}

TEST(Scenarios, IntegrityCheck) {
  Home h;
  const fs::path good = h.data / "good.sqlite";
  make_small_scenario_db(good, kNetworkSites);
  const fs::path truncated = h.data / "truncated.sqlite";
  {
    // a database with many pages, cut in the middle
    SQLite::Database db = connect(truncated);
    // 3000 rows spread the table over many pages, so cutting the file in half takes away pages
    // that the remaining ones still refer to. A database of one or two pages would not show this
    // reliably.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO detections(dt, site, visitor_id) SELECT '2026-04-01 10:00:00', 'S', 'visitor_' || i FROM n");
  }
  // Done after the block has closed its connection, so the size is that of the finished file and
  // no open handle works on it while it is cut.
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  write_file(h.data / "garbage.sqlite", garbage(8192));
  write_file(h.data / "text.sqlite", "ok");
  write_file(h.data / "empty.sqlite", "");

  const std::pair<const char*, bool> cases[] = {
      {"good.sqlite", true},  {"missing.sqlite", false}, {"truncated.sqlite", false}, {"garbage.sqlite", false},
      {"text.sqlite", false}, {"empty.sqlite", true},  // an empty file is an empty database: hence the size rule before
                                                       // it
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(integrity_check(h.data / name), ok) << name;
  // Asking about a missing file must not create it, as an SQLite open with the create flag would:
  // the new empty database would then pass the check, like empty.sqlite above.
  EXPECT_FALSE(fs::exists(h.data / "missing.sqlite"));
}

TEST(Scenarios, CleanCopyKeepsTimesAndPermissionsAndRefusesADamagedSource) {
  Home h;
  const fs::path src = h.data / "src.sqlite", dst = h.data / "out" / "copy.sqlite";
  make_small_scenario_db(src, kMallSites);
  fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // 400 days back, so the time that a newly written copy gets by itself cannot be mistaken for the
  // preserved one.
  const auto stamp = fs::last_write_time(src) - std::chrono::hours(24 * 400);
  fs::last_write_time(src, stamp);
  // Leftovers of an earlier run under the target name and the temporary name. A stale -wal or
  // -journal is the dangerous kind, since SQLite may take it for part of the new database that
  // lies beside it.
  for (const char* stale : {"copy.sqlite", "copy.sqlite-wal", "copy.sqlite-shm", "copy.sqlite-journal",
                            "copy.sqlite.tmp", "copy.sqlite.tmp-wal"})
    write_file(h.data / "out" / stale, "stale");

  copy_sqlite_clean(src, dst);
  EXPECT_EQ(read_text(dst), read_text(src));
  EXPECT_EQ(fs::last_write_time(dst), stamp);
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << "the source's mode, without the group's and others' bits";
  EXPECT_EQ(names_in(h.data / "out"), (std::set<std::string>{"copy.sqlite"}));

  // The target now holds the good copy from the first half of the test. The failed run must leave
  // neither that copy nor a temporary file, so a caller cannot go on with an outdated database.
  write_file(src, garbage(8192));
  try {
    copy_sqlite_clean(src, dst);
    ADD_FAILURE() << "a damaged source was copied";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Не удалось подготовить рабочую базу: проверка целостности не пройдена");
  }
  EXPECT_EQ(names_in(h.data / "out"), std::set<std::string>{});
}

TEST(Scenarios, CleanupKeepsOnlyTheCurrentCopyAndItsCompanions) {
  Home h;
  const std::string cur = "vantelor_active_mall_20260623101530123456_42.sqlite";
  // Besides the current copy and its "-" companions, files stay that miss one half of the pattern:
  // vantelor_active_notes.txt has the prefix but is no database, and other_active_mall_1_2.sqlite
  // is a database with another prefix.
  const std::set<std::string> keep = {cur,
                                      cur + "-journal",
                                      cur + "-wal",
                                      "vantelor_demo.sqlite",
                                      "vantelor_demo_mall.sqlite",
                                      "current_db.txt",
                                      "vantelor_active_notes.txt",
                                      "other_active_mall_1_2.sqlite"};
  // The prefix with .sqlite in the name is enough to be removed: vantelor_active_x.sqlite goes
  // although it has no time or process number. The .tmp of the current copy goes too, because only
  // a "-" after the full name marks a companion.
  const std::set<std::string> gone = {"vantelor_active_mall_20260623101500000000_42.sqlite",
                                      "vantelor_active_mall_20260623101500000000_42.sqlite-journal",
                                      "vantelor_active_network_20260101000000000000_7.sqlite.tmp",
                                      "vantelor_active_x.sqlite",
                                      cur + "x",  // not a companion: no "-" after the name
                                      cur + ".tmp"};
  for (const auto& n : keep) write_file(h.data / n, "x");
  for (const auto& n : gone) write_file(h.data / n, "x");
  cleanup_old_active_dbs(h.data / cur);
  EXPECT_EQ(names_in(h.data), keep);
}

TEST(Scenarios, SelectingAgainRestoresThePreparedDataInAFreshCopy) {
  Home h;
  make_small_scenario_db(h.data / "vantelor_demo_mall.sqlite", kMallSites);
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  const std::string prepared_bytes = read_text(h.data / "vantelor_demo_mall.sqlite");
  // A working copy is named by its scenario, 20 digits and the number of this process, so the
  // pattern would reject a copy that another process had made.
  const std::regex name_re("vantelor_active_mall_\\d{20}_" + std::to_string(::getpid()) + "\\.sqlite");

  EXPECT_EQ(json_bytes(select_demo_scenario(" MALL\t")), answer_text("mall", "Демо ТЦ", kMallSites));
  const std::string first = read_text(active_db_file());
  EXPECT_TRUE(std::regex_match(first, name_re)) << first;  // bare name, no line end
  EXPECT_EQ(read_text(active_scenario_file()), "mall");
  EXPECT_EQ(db_path(), h.data / first);
  {
    // an import into the active copy
    SQLite::Database db = connect();
    // This row makes the active copy differ from the prepared file. The next selection must answer
    // with 2 rows again, which it can only do from a new copy.
    db.exec("INSERT INTO detections(dt, site) VALUES ('2026-05-01 12:00:00', 'Импорт')");
  }

  EXPECT_EQ(json_bytes(select_demo_scenario("mall")), answer_text("mall", "Демо ТЦ", kMallSites));
  const std::string second = read_text(active_db_file());
  // The same scenario chosen twice in a row still gets a new file name, so the pointer never names
  // a file that is being overwritten.
  EXPECT_NE(second, first);
  EXPECT_EQ(working_copies(h.data), std::set<std::string>{second});
  EXPECT_EQ(db_path(), h.data / second);
  // The import went into the working copy alone; the prepared file is the source of later copies
  // and has to stay byte for byte as it was.
  EXPECT_EQ(read_text(h.data / "vantelor_demo_mall.sqlite"), prepared_bytes);

  EXPECT_EQ(json_bytes(select_demo_scenario("Network")), answer_text("network", "Демо сеть", kNetworkSites));
  EXPECT_EQ(read_text(active_scenario_file()), "network");
  EXPECT_EQ(working_copies(h.data).size(), 1u);
  EXPECT_EQ(working_copies(h.data).begin()->rfind("vantelor_active_network_", 0), 0u);
}

TEST(Scenarios, DatabaseSettingStaysActiveWhileSelectionsStillWriteThePointers) {
  Home h;
  const fs::path own = h.dir.path / "own" / "mine.sqlite";
  // Set after Home has cleared the variable, and ended before Home because it is declared later.
  // The file it names is not created by the test.
  ScopedEnv env("VANTELOR_DEMO_DB", own.c_str());
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  // The answer describes the copy just made, with its 10 rows, and not the database that connect()
  // will open.
  EXPECT_EQ(json_bytes(select_demo_scenario("network")), answer_text("network", "Демо сеть", kNetworkSites));
  EXPECT_EQ(working_copies(h.data), std::set<std::string>{read_text(active_db_file())});
  EXPECT_EQ(read_text(active_scenario_file()), "network");
  EXPECT_EQ(db_path(), own);
  // The setting wins over the pointer file: connect() opens mine.sqlite, which has no rows yet,
  // hence has_data is false.
  SQLite::Database db = connect();
  EXPECT_EQ(db.getFilename(), own.string());
  EXPECT_FALSE(get_filters(db)["has_data"].as_bool());
}

// A missing, too small or damaged prepared database is generated again; a sound one of 4096
// bytes or more is used as it is. Generation is made to fail here (its temporary file is
// blocked), which shows when it runs, and that a failed run changes nothing.
TEST(Scenarios, PreparedFileIsGeneratedOnlyWhenMissingTinyOrDamaged) {
  Home h;
  const fs::path prepared = h.data / "vantelor_demo_mall.sqlite";
  // Makes a directory with a file in it where the generator wants its temporary file. It can be
  // neither opened as a file nor removed by a plain remove, so each attempt to generate ends in an
  // exception.
  write_file(h.data / "vantelor_demo_mall.sqlite.tmp" / "blocker", "x");
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  // Gives the failing selections below something to spoil: a valid pointer, a scenario name and
  // one working copy.
  select_demo_scenario("network");
  const std::string active = read_text(active_db_file());

  struct Case {
    const char* what;
    // No value means that there is no file at all, while an empty string means a file of 0 bytes,
    // which the integrity check alone would accept.
    std::optional<std::string> bytes;
  } cases[] = {
      {"missing", std::nullopt}, {"empty", ""}, {"under 4096 bytes", garbage(4095)}, {"damaged", garbage(8192)}};
  for (const auto& c : cases) {
    if (c.bytes)
      write_file(prepared, *c.bytes);
    else
      fs::remove(prepared);
    EXPECT_THROW(select_demo_scenario("mall"), std::exception) << c.what;
    // A failed generation neither creates the prepared file nor takes away the bad one, so the
    // next selection meets the same state again.
    EXPECT_EQ(fs::exists(prepared), c.bytes.has_value()) << c.what;
    if (c.bytes) {
      EXPECT_EQ(read_text(prepared), *c.bytes) << c.what;
    }
    EXPECT_EQ(read_text(active_db_file()), active) << c.what;
    EXPECT_EQ(read_text(active_scenario_file()), "network") << c.what;
    EXPECT_EQ(working_copies(h.data), std::set<std::string>{active}) << c.what;
  }
  fs::remove(prepared);
  // The blocker is still in place, so this selection can succeed only by using the file as it is.
  make_small_scenario_db(prepared, kMallSites);
  EXPECT_EQ(json_bytes(select_demo_scenario("mall")), answer_text("mall", "Демо ТЦ", kMallSites));
}

TEST(Scenarios, DamagedPreparedFileIsReplacedByAFullGeneration) {
  Home h;
  const fs::path prepared = h.data / "vantelor_demo_mall.sqlite";
  write_file(prepared, garbage(64 * 1024));
  // An unknown key, so this also shows that the fallback to the mall holds for generation and for
  // the key in the answer. Nothing blocks the temporary file here, and the generator really runs.
  json::object answer = select_demo_scenario("shop");
  EXPECT_TRUE(integrity_check(prepared));
  EXPECT_FALSE(fs::exists(h.data / "vantelor_demo_mall.sqlite.tmp"));
  // The row count comes from a separately generated mall database. The comparison therefore holds
  // only while two generations of one scenario give the same number of rows.
  SQLite::Database reference(cached_generated_db("mall").string(), SQLite::OPEN_READONLY);
  const int64_t rows = reference.execAndGet("SELECT COUNT(*) FROM detections").getInt64();
  EXPECT_EQ(json_bytes(answer),
            "{\"ok\": true, \"scenario\": \"mall\", \"scenario_title\": \"Демо ТЦ\", "
            "\"has_data\": true, \"count\": " +
                std::to_string(rows) +
                ", \"date_from\": \"2026-03-23\", \"date_to\": \"2026-06-23\", "
                "\"sites\": [\"Демо ТЦ\"]}");
}

TEST(Scenarios, GeneratedNetworkScenarioAnswersItsShopsAndDates) {
  Home h;
  const fs::path cached = cached_generated_db("network");
  // copy_file does not create directories, and Home only names the data directory without making
  // it.
  fs::create_directories(h.data);
  fs::copy_file(cached, h.data / "vantelor_demo_network.sqlite");
  // Opened read-only because the test needs just the row count and the cached file is not its own
  // to change.
  SQLite::Database reference(cached.string(), SQLite::OPEN_READONLY);
  const int64_t rows = reference.execAndGet("SELECT COUNT(*) FROM detections").getInt64();
  EXPECT_EQ(json_bytes(select_demo_scenario("network")),
            "{\"ok\": true, \"scenario\": \"network\", \"scenario_title\": \"Демо сеть\", \"has_data\": true, "
            "\"count\": " +
                std::to_string(rows) +
                ", \"date_from\": \"2026-03-23\", \"date_to\": \"2026-06-23\", \"sites\": [\"Магазин 1\", "
                "\"Магазин 2\", \"Магазин 3\", \"Магазин 4\", \"Магазин 5\"]}");
}

// A request that read the pointer just before a selection moved it must not bring the deleted
// working copy back as an empty database.
TEST(Scenarios, ConnectNeverRecreatesAVanishedWorkingCopy) {
  Home h;
  make_small_scenario_db(h.data / "vantelor_demo_mall.sqlite", kMallSites);
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  select_demo_scenario("mall");
  const fs::path copy = h.data / read_text(active_db_file());
  // The pointer still names the file that is deleted here. connect() must notice this and fall
  // back to vantelor_demo.sqlite instead of letting SQLite create the missing name.
  fs::remove(copy);
  {
    SQLite::Database db = connect();
    EXPECT_EQ(db.getFilename(), (h.data / "vantelor_demo.sqlite").string());
  }
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(working_copies(h.data), std::set<std::string>{});

  // Selections moving the pointer while other threads open the active database: every
  // connection lands on a whole copy (or the default database), never on an empty new file.
  std::atomic<bool> done{false};
  // Shared by both readers and the main thread, hence atomic. The readers only count, and the
  // checks are made after they have been joined.
  std::atomic<int> empty_copies{0}, failures{0}, opened{0};
  auto reader = [&] {
    while (!done) {
      try {
        SQLite::Database db = connect();
        const std::string name = fs::path(db.getFilename()).filename().string();
        // Only working copies are tested for rows, since the default database may be empty for
        // good reason. A working copy with 0 rows would be one that connect() had created anew.
        if (is_working_copy_name(name) && get_filters(db)["count"].as_int64() == 0) ++empty_copies;
        ++opened;
      } catch (const std::exception&) {
        // An exception that leaves a thread function ends the whole process, so it is counted here
        // and reported as a failed check later.
        ++failures;
      }
    }
  };
  std::thread r1(reader), r2(reader);
  // Even rounds choose the network and odd ones the mall, so each round changes the scenario,
  // moves the pointer and makes the previous copy obsolete while the readers may be opening it.
  for (int i = 0; i < 60; ++i) select_demo_scenario(i % 2 ? "mall" : "network");
  done = true;
  r1.join();
  r2.join();
  // Without a single opened connection the two zero checks below would pass and prove nothing.
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(empty_copies.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(working_copies(h.data), std::set<std::string>{read_text(active_db_file())});
}

namespace {

// Writes bytes at an offset of a file and gives the file back its modification time.
void patch_keeping_time(const fs::path& p, std::streamoff at, const std::string& bytes) {
  // Taken before the write and put back after the inner block has closed the stream. Restored
  // earlier, the time would be changed again when the buffered bytes reach the file.
  const auto mtime = fs::last_write_time(p);
  {
    // Opening for both reading and writing keeps the existing content; with out alone the file
    // would be cut to zero length first.
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::last_write_time(p, mtime);
}

}  // namespace

// A prepared file is checked once: later choices trust a file whose identity, size, time and
// change counter are those of the checked one, and the copy is compared byte for byte instead of
// being checked. Damage that moves the counter or the size is checked again and fails as before
// (the generation that would follow is blocked here).
TEST(Scenarios, CheckedPreparedFileIsTrustedUntilItsCounterOrSizeMoves) {
  Home h;
  const fs::path prepared = h.data / "vantelor_demo_mall.sqlite";
  write_file(h.data / "vantelor_demo_mall.sqlite.tmp" / "blocker", "x");
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  // The counter is not reset between tests, so only differences from a value read in the test
  // itself mean anything.
  const uint64_t at_start = integrity_checks_run();
  select_demo_scenario("network");
  EXPECT_EQ(integrity_checks_run() - at_start, 1u) << "the prepared file only, not its copy";
  select_demo_scenario("network");
  EXPECT_EQ(integrity_checks_run() - at_start, 1u) << "checked once";

  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"a page damaged, the change counter moved",
       [&] {
         // Bytes 24 to 27 of the SQLite header are the file change counter, stored with the low
         // byte last. Adding one to that byte gives a different counter even when it wraps around.
         const std::string counter = read_text(prepared).substr(24, 4);
         // Offset 4096 leaves the header at the start of the file intact, so the damage has to be
         // found by the integrity check and not by a failed look at the header.
         patch_keeping_time(prepared, 4096, std::string(16, '\xff'));
         patch_keeping_time(prepared, 24, counter.substr(0, 3) + static_cast<char>(counter[3] + 1));
       }},
      {"the last page cut off, the counter kept",
       [&] {
         const auto mtime = fs::last_write_time(prepared);
         // The header and its counter are untouched and the time is put back below, so the size is
         // the one sign that the file has changed.
         fs::resize_file(prepared, fs::file_size(prepared) - 4096);
         fs::last_write_time(prepared, mtime);
       }},
  };
  for (const auto& c : cases) {
    fs::remove(prepared);
    make_small_scenario_db(prepared, kMallSites);
    // Selects the new, sound file first, so that it counts as checked before it is damaged.
    // Without this step the check further down would be a first check and would say nothing about
    // lost trust.
    EXPECT_EQ(json_bytes(select_demo_scenario("mall")), answer_text("mall", "Демо ТЦ", kMallSites)) << c.what;
    const std::string active = read_text(active_db_file());
    c.damage();
    const uint64_t before = integrity_checks_run();
    EXPECT_THROW(select_demo_scenario("mall"), std::exception) << c.what;
    // Exactly one: the damaged file is checked again and fails, and the blocked generation leaves
    // no second file to check.
    EXPECT_EQ(integrity_checks_run() - before, 1u) << c.what;
    EXPECT_EQ(read_text(active_db_file()), active) << c.what;
    EXPECT_EQ(working_copies(h.data), std::set<std::string>{active}) << c.what;
  }
}

// A copy that differs from the checked prepared file by one byte is never made active.
TEST(Scenarios, ByteComparisonCatchesABadCopy) {
  Home h;
  make_small_scenario_db(h.data / "vantelor_demo_mall.sqlite", kMallSites);
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  select_demo_scenario("mall");  // checked now: its next copy is compared, not checked
  // Moves the pointer away from the mall, so a bad mall copy that became active would show in the
  // pointer and in the scenario name.
  select_demo_scenario("network");
  const std::string network = read_text(active_db_file());

  // Changes the last byte of the temporary copy and keeps its size and modification time, so
  // nothing short of comparing the content can tell it from the source.
  set_after_copy_hook([](const fs::path& tmp) { patch_keeping_time(tmp, fs::file_size(tmp) - 1, "\x01"); });
  try {
    select_demo_scenario("mall");
    ADD_FAILURE() << "a bad copy was made active";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("копия отличается"), std::string::npos) << e.what();
  }
  // The hook outlives the test if it is left set, and it would spoil the selection below as well.
  set_after_copy_hook(nullptr);
  EXPECT_EQ(read_text(active_db_file()), network);
  EXPECT_EQ(read_text(active_scenario_file()), "network");
  EXPECT_EQ(working_copies(h.data), std::set<std::string>{network});
  // The failure belonged to that one copy: the prepared file is still good and the next selection
  // from it succeeds.
  EXPECT_EQ(json_bytes(select_demo_scenario("mall")), answer_text("mall", "Демо ТЦ", kMallSites));
}

// A copy served from the snapshot of its prepared file answers as the file does, and a write to
// it still shows in the next answer.
TEST(Scenarios, AFreshCopyServedFromMemoryFollowsItsFile) {
  Home h;
  make_small_scenario_db(h.data / "vantelor_demo_mall.sqlite", kMallSites);
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  // The network is chosen twice with the mall between, so the last copy comes from a prepared file
  // that was already checked and used.
  for (const char* key : {"network", "mall", "network"}) select_demo_scenario(key);
  // Reads the active database through a new connection on each call, as the yardstick for the
  // answer that StoreView gives.
  auto summary = [] {
    SQLite::Database db = connect();
    return json_bytes(get_filters(db));
  };
  EXPECT_EQ(json_bytes(StoreView::open().store_summary()), summary());
  {
    SQLite::Database db = connect();
    db.exec("INSERT INTO detections(dt, site) VALUES ('2026-07-01 12:00:00', 'Новый')");
  }
  EXPECT_EQ(json_bytes(StoreView::open().store_summary()), summary());
  // The 10 rows of the network plus the one just inserted. Two equal but outdated answers would
  // pass the comparison above, so the number is checked as well.
  EXPECT_EQ(StoreView::open().store_summary().at("count").as_int64(), 11);
}

// The background preparation after start checks each prepared file once and leaves no file of
// its own behind; the choice that follows checks nothing again.
TEST(Scenarios, BackgroundPreparationChecksEachPreparedFileOnce) {
  Home h;
  make_small_scenario_db(h.data / "vantelor_demo_mall.sqlite", kMallSites);
  make_small_scenario_db(h.data / "vantelor_demo_network.sqlite", kNetworkSites);
  const uint64_t start = integrity_checks_run();
  prepare_scenarios_in_background();
  // Waits up to 3000 × 10 ms, about 30 seconds, for two checks. Running out of time is no failure
  // here; the exact count after the selections decides.
  for (int i = 0; i < 3000 && integrity_checks_run() - start < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // the selection waits for the background's lock: the preparation is over when it answers
  EXPECT_EQ(json_bytes(select_demo_scenario("network")), answer_text("network", "Демо сеть", kNetworkSites));
  EXPECT_EQ(json_bytes(select_demo_scenario("mall")), answer_text("mall", "Демо ТЦ", kMallSites));
  // Two prepared files, two checks: the background run made both, and neither selection added one.
  EXPECT_EQ(integrity_checks_run() - start, 2u);
  for (const std::string& name : names_in(h.data)) EXPECT_EQ(name.find("vantelor_warm_"), std::string::npos) << name;
}
