// Scenario generation against its floor: a bare bulk insert of the very same rows through the
// same writer, indexes and commit rhythm, without the random draws. Both run in this
// process, interleaved, so that the ratio survives a noisy machine.
//
//   bench_generator [runs]   (default 3)
#include <cstdio>
#include <optional>

#include "bench_common.h"
#include "store/event_writer.h"
#include "store/generator.h"

using namespace vantelor;

namespace {

// One stored event, with its text copied so that it outlives the query it was read from. Only the
// group keeps the difference between NULL and an empty string.
struct Row {
  std::string dt, gender, site, camera, zone, event_type, visitor;
  std::optional<std::string> group;
  int64_t age = 0, duration = 0;
  double confidence = 0;
};

// Loads the whole table into memory before any timing starts, so the floor pays for inserting and
// not for reading. The order by id makes bare_insert add the rows in the order of their ids.
std::vector<Row> read_rows(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id, duration_sec, "
                      "confidence FROM detections ORDER BY id");
  std::vector<Row> rows;
  while (q.executeStep()) {
    Row r;
    r.dt = q.getColumn(0).getString();
    r.gender = q.getColumn(1).getString();
    r.age = q.getColumn(2).getInt64();
    r.site = q.getColumn(3).getString();
    r.camera = q.getColumn(4).getString();
    r.zone = q.getColumn(5).getString();
    r.event_type = q.getColumn(6).getString();
    r.visitor = q.getColumn(7).getString();
    // The other columns need no such test here: a NULL would arrive as an empty string or 0.
    if (!q.getColumn(8).isNull()) r.group = q.getColumn(8).getString();
    r.duration = q.getColumn(9).getInt64();
    r.confidence = q.getColumn(10).getDouble();
    rows.push_back(std::move(r));
  }
  return rows;
}

// What the generator does around its draws: the same writer, clearing, batch row, commit every
// kDemoCommitEvery rows and closing counts.
void bare_insert(const fs::path& file, const std::vector<Row>& rows) {
  EventWriter writer(file, {.clear = true, .commit_every = kDemoCommitEvery, .active_store = false});
  writer.begin_batch("bare", "bare");
  // One row object serves the whole loop, so each field read above has to be assigned on every
  // pass, or the previous event's value would carry over.
  EventRow row;
  for (const Row& r : rows) {
    row.dt = r.dt;
    row.gender = r.gender;
    row.age = r.age;
    row.site = r.site;
    row.camera_id = r.camera;
    row.zone = r.zone;
    row.event_type = r.event_type;
    row.visitor_id = r.visitor;
    // The view points into rows, which outlives the loop. The explicit nullopt clears the group
    // left by the row before.
    row.group_id = r.group ? std::optional<std::string_view>(*r.group) : std::nullopt;
    row.duration_sec = r.duration;
    row.confidence = r.confidence;
    writer.add(row);
  }
  writer.finish();
}

// A missing file is no error here. The rollback journal goes too, since SQLite could apply a
// leftover one to a new database of the same name.
void remove_db(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(fs::path(p.string() + "-journal"), ec);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number counts as 0 and is raised to 1, so "abc" gives one run, not 3, and
  // the timings are never empty.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = bench::bench_home() / "tmp";
  fs::create_directories(dir);
  std::printf("| scenario | rows | generate min / median ms | bare insert min / median ms | ratio (min) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const char* key : {"network", "mall"}) {
    const fs::path gen_file = dir / (std::string("gen_") + key + ".sqlite");
    const fs::path floor_file = dir / (std::string("floor_") + key + ".sqlite");
    remove_db(gen_file);
    int64_t rows = load_demo_data(gen_file, true, key)["rows_ok"].as_int64();  // warm-up, and the rows
    const std::vector<Row> data = read_rows(gen_file);
    std::vector<double> gen_ms, floor_ms;
    for (int i = 0; i < runs; ++i) {
      // Deleting comes before the clock starts, so each run creates its file anew and the removal
      // is not timed.
      remove_db(gen_file);
      auto t0 = std::chrono::steady_clock::now();
      load_demo_data(gen_file, true, key);
      gen_ms.push_back(bench::ms_since(t0));
      remove_db(floor_file);
      t0 = std::chrono::steady_clock::now();
      bare_insert(floor_file, data);
      floor_ms.push_back(bench::ms_since(t0));
    }
    bench::Timing g = bench::summarize(gen_ms), f = bench::summarize(floor_ms);
    // The ratio divides the minima: 300 ms against 200 ms prints 1.50.
    std::printf("| %s | %lld | %.0f / %.0f | %.0f / %.0f | %.2f |\n", key, static_cast<long long>(rows), g.min_ms,
                g.median_ms, f.min_ms, f.median_ms, g.min_ms / f.min_ms);
    std::fflush(stdout);
    remove_db(gen_file);
    remove_db(floor_file);
  }
  // This peak covers the whole process, including the rows held for the floor, but is read before
  // network_db() below, which may generate a database.
  std::printf("\npeak RSS: %ld KiB\n", bench::peak_rss_kb());
  std::printf("prepared network database for the other benchmarks: %s\n", bench::network_db().c_str());
  return 0;
}
