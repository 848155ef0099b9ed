// Scenario generation against its floor: a bare bulk insert of the very same rows through the
// same statement, indexes and commit rhythm, without the random draws. Both run in this
// process, interleaved, so that the ratio survives a noisy machine.
//
//   bench_generator [runs]   (default 3)
#include <cstdio>
#include <optional>

#include "bench_common.h"
#include "common/timeutil.h"
#include "store/generator.h"

using namespace vantelor;

namespace {

struct Row {
  std::string dt, gender, site, camera, zone, event_type, visitor;
  std::optional<std::string> group;
  int64_t age = 0, duration = 0;
  double confidence = 0;
};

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
    if (!q.getColumn(8).isNull()) r.group = q.getColumn(8).getString();
    r.duration = q.getColumn(9).getInt64();
    r.confidence = q.getColumn(10).getDouble();
    rows.push_back(std::move(r));
  }
  return rows;
}

// What the generator does around its draws: the same opening, deletes, batch row, statement,
// commit every kDemoCommitEvery rows and closing update.
void bare_insert(const fs::path& file, const std::vector<Row>& rows) {
  SQLite::Database db = connect(file);
  db.exec("BEGIN");
  db.exec("DELETE FROM detections");
  db.exec("DELETE FROM import_errors");
  db.exec("DELETE FROM import_batches");
  SQLite::Statement b(db,
                      "INSERT INTO import_batches(filename, imported_at, rows_total, rows_ok, rows_error, note) "
                      "VALUES ('bare', ?, 0, 0, 0, 'bare')");
  b.bind(1, now_local_text());
  b.exec();
  const int64_t batch = db.getLastInsertRowid();
  SQLite::Statement ins(db, kDemoInsertSql);
  ins.bind(1, batch);
  int64_t n = 0;
  for (const Row& r : rows) {
    ins.bindNoCopy(2, r.dt);
    ins.bindNoCopy(3, r.gender);
    ins.bind(4, r.age);
    ins.bindNoCopy(5, r.site);
    ins.bindNoCopy(6, r.camera);
    ins.bindNoCopy(7, r.zone);
    ins.bindNoCopy(8, r.event_type);
    ins.bindNoCopy(9, r.visitor);
    if (r.group)
      ins.bindNoCopy(10, *r.group);
    else
      ins.bind(10);
    ins.bind(11, r.duration);
    ins.bind(12, r.confidence);
    ins.exec();
    ins.reset();
    if (++n % kDemoCommitEvery == 0) {
      db.exec("COMMIT");
      db.exec("BEGIN");
    }
  }
  SQLite::Statement u(db, "UPDATE import_batches SET rows_total = ?, rows_ok = ? WHERE id = ?");
  u.bind(1, n);
  u.bind(2, n);
  u.bind(3, batch);
  u.exec();
  db.exec("COMMIT");
}

void remove_db(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(fs::path(p.string() + "-journal"), ec);
}

}  // namespace

int main(int argc, char** argv) {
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
    std::printf("| %s | %lld | %.0f / %.0f | %.0f / %.0f | %.2f |\n", key, static_cast<long long>(rows), g.min_ms,
                g.median_ms, f.min_ms, f.median_ms, g.min_ms / f.min_ms);
    std::fflush(stdout);
    remove_db(gen_file);
    remove_db(floor_file);
  }
  std::printf("\npeak RSS: %ld KiB\n", bench::peak_rss_kb());
  std::printf("prepared network database for the other benchmarks: %s\n", bench::network_db().c_str());
  return 0;
}
