// A small event store for report tests: a fresh database in a temporary directory, with rows
// written compactly, that reports read through view():
//
//   ReportStore store({
//       {.dt = "2026-06-01 10:00:00", .visitor = "v1", .site = "Магазин 1", .camera = "Вход"},
//       {.dt = "2026-06-02 11:30:00", .site = "Магазин 2", .age = 34, .confidence = 0.9},
//   });
//   Selection sel = store.view().select(params({{"site", "Магазин_2"}}));
//
// Designated initializers must follow the member order of Ev.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/query.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace vantelor {

// One detection event; unset nullable columns are stored as null.
struct Ev {
  std::string dt;
  std::optional<std::string> visitor = std::nullopt;
  std::string site = "Магазин 1";
  std::optional<std::string> camera = std::nullopt;
  std::optional<std::string> zone = std::nullopt;
  std::optional<std::string> event_type = std::nullopt;
  std::string gender = "unknown";
  std::optional<int64_t> age = std::nullopt;
  std::optional<std::string> group = std::nullopt;
  std::optional<int64_t> duration = std::nullopt;
  std::optional<double> confidence = std::nullopt;
};

struct ReportStore {
  TempDir dir;
  std::filesystem::path db = dir.path / "events.sqlite";

  explicit ReportStore(std::initializer_list<Ev> rows = {}) {
    { SQLite::Database c = connect(db); }
    if (rows.size()) add(rows);
  }

  // Inserts the rows in order (ids grow in that order) and returns their ids.
  std::vector<int64_t> add(std::initializer_list<Ev> rows) { return add(std::vector<Ev>(rows)); }
  std::vector<int64_t> add(const std::vector<Ev>& rows) {
    SQLite::Database c = connect(db);
    SQLite::Transaction tx(c);
    SQLite::Statement ins(c,
                          "INSERT INTO detections(source_batch_id, dt, gender, age, site, camera_id, zone, "
                          "event_type, visitor_id, group_id, duration_sec, confidence) "
                          "VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    std::vector<int64_t> ids;
    for (const Ev& e : rows) {
      int i = 1;
      ins.bind(i++, e.dt);
      ins.bind(i++, e.gender);
      bind_opt(ins, i++, e.age);
      ins.bind(i++, e.site);
      bind_opt(ins, i++, e.camera);
      bind_opt(ins, i++, e.zone);
      bind_opt(ins, i++, e.event_type);
      bind_opt(ins, i++, e.visitor);
      bind_opt(ins, i++, e.group);
      bind_opt(ins, i++, e.duration);
      bind_opt(ins, i++, e.confidence);
      ins.exec();
      ins.reset();
      ids.push_back(c.getLastInsertRowid());
    }
    tx.commit();
    return ids;
  }

  // Raw statements, for stored values that the insert above cannot express.
  void exec(const std::string& sql) {
    SQLite::Database c = connect(db);
    c.exec(sql);
  }

  SQLite::Database conn() { return connect(db); }

  // The store as reports read it (held in memory when it can be).
  StoreView view() const { return StoreView::open(db); }

 private:
  template <class T>
  static void bind_opt(SQLite::Statement& st, int i, const std::optional<T>& v) {
    if (v)
      st.bind(i, *v);
    else
      st.bind(i);
  }
};

// A ReportStore that is also the active database for its lifetime (VANTELOR_DEMO_DB, and the
// home beside it), for tests of what the server opens itself: the snapshot of the active store,
// the demo state, imports and clears.
struct ActiveReportStore : ReportStore {
  using ReportStore::ReportStore;
  ScopedEnv home_env{"VANTELOR_DEMO_HOME", dir.path.c_str()};
  ScopedEnv db_env{"VANTELOR_DEMO_DB", db.c_str()};
};

// Rows made in memory, not read from a store, for helpers that take rows: each Ev becomes one
// row (ids 1, 2, ... in order), read through the same column reading as a selection. The rows
// keep their order (a store orders them by dt).
inline Selection rows_of(const std::vector<Ev>& rows) {
  SQLite::Database mem(":memory:", SQLite::OPEN_READWRITE);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(mem.getHandle(), "SELECT ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?", -1, &st, nullptr);
  auto text = [&](int i, const std::optional<std::string>& v) {
    if (v)
      sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, i);
  };
  auto integer = [&](int i, std::optional<int64_t> v) {
    if (v)
      sqlite3_bind_int64(st, i, *v);
    else
      sqlite3_bind_null(st, i);
  };
  RowTableBuilder builder;
  int64_t id = 1;
  for (const Ev& e : rows) {
    integer(1, id++);
    text(2, e.dt);
    text(3, e.gender);
    integer(4, e.age);
    text(5, e.site);
    text(6, e.camera);
    text(7, e.zone);
    text(8, e.event_type);
    text(9, e.visitor);
    text(10, e.group);
    integer(11, e.duration);
    if (e.confidence)
      sqlite3_bind_double(st, 12, *e.confidence);
    else
      sqlite3_bind_null(st, 12);
    sqlite3_step(st);
    builder.add(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Selection sel;
  auto table = std::make_shared<const RowTable>(builder.finish());
  for (uint32_t i = 0; i < table->size(); ++i) sel.rows.emplace_back(*table, i, table->person[i]);
  sel.person_count = static_cast<uint32_t>(table->persons.size());
  sel.table = std::move(table);
  return sel;
}

// The local time zone (TZ) for a scope, e.g. ScopedTz tz("UTC") for fixed epoch times; the
// C library re-reads TZ on entry and again on exit.
struct ScopedTz {
  struct Reread {
    ~Reread() { tzset(); }
  } reread;  // destroyed after env has restored TZ
  ScopedEnv env;
  explicit ScopedTz(const char* tz) : env("TZ", tz) { tzset(); }
};

// QueryParams from name-value pairs; a repeated name keeps its values in order.
inline QueryParams params(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  QueryParams q;
  for (const auto& [k, v] : pairs) q[k].push_back(v);
  return q;
}

// The answer's JSON text, to compare with an expected text written in any spacing: both
// sides go through the one writer, so key order and integer-versus-fractional numbers count.
inline std::string json_of(const json::value& v) { return json_bytes(v); }
inline std::string json_norm(const std::string& expected) { return json_bytes(json::parse(expected)); }

}  // namespace vantelor
