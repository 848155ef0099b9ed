// The store held in memory and the views reports read through.
//
// Staleness: SQLite advances the file change counter (4 bytes at offset 24 of the database
// header) with every commit in rollback-journal mode, whichever process makes it. A snapshot
// records the counter, read under the shared lock of the read transaction that reads its rows,
// together with the file's device, inode and modification time. A request compares these with
// the file as it is when the request begins (the header read without a lock: a commit that
// ended before the request began has written its counter by then). Any difference means a
// rebuild, which reads under SQLite's locks again. A file not in rollback-journal mode cannot
// vouch for itself this way and is always read with SQL.
#include "reports/engine/snapshot.h"
#include "reports/engine/snapshot_internal.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "reports/engine/run_beside.h"
#include "store/db.h"
#include "store/scenarios.h"

namespace vantelor {

namespace {

struct Statement {
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* handle, std::string_view sql) : db(handle) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      throw SQLite::Exception(db, sqlite3_errcode(db));
  }
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool step() {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(db, rc);
  }
};

}  // namespace

namespace {

// The first row whose dt is not below text (rows are in dt order).
uint32_t first_row_from(const RowTable& t, std::string_view text) {
  uint32_t lo = 0, hi = static_cast<uint32_t>(t.size());
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (t.dts.text(t.dt[mid]) < text)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

namespace {

// The first row of a day after d2 (rows are in dt order).
uint32_t first_row_after(const RowTable& t, Date d2) {
  const Date after = d2 + 1;
  return first_row_from(t, after.year() > 9999 ? std::string(":") : after.text());
}

// True when the days d1..d2 of all sites hold every row of the snapshot.
bool holds_every_row(const Snapshot& s, Date d1, Date d2) {
  return s.odd.empty() && first_row_from(s.table, d1.text()) == 0 && first_row_after(s.table, d2) == s.table.size();
}

}  // namespace

std::vector<uint32_t> Snapshot::rows_of(Date d1, Date d2, const std::optional<std::string>& site_title) const {
  std::vector<uint32_t> out;
  uint32_t site = RowTable::kNull;
  if (site_title) {
    auto no = table.sites.find(*site_title);
    if (!no) return out;
    site = *no;
  }
  // Rows in the stored form lie in one block: their day is their text's first ten characters.
  // Other rows within the window of the SQL condition count when SQLite's date() of them lies
  // in the range.
  const DtWindow window = dt_window(d1, d2);
  const uint32_t begin = first_row_from(table, window.lo), end = first_row_from(table, window.hi);
  const uint32_t in_begin = first_row_from(table, d1.text());
  const uint32_t in_end = first_row_after(table, d2);
  const std::string first = d1.text(), last = d2.text();
  auto odd_it = std::lower_bound(odd.begin(), odd.end(), begin, [](const OddRow& o, uint32_t r) { return o.row < r; });
  out.reserve(in_end > in_begin ? in_end - in_begin : 0);
  auto take = [&](uint32_t from, uint32_t to) {
    if (site == RowTable::kNull) {
      for (uint32_t i = from; i < to; ++i) out.push_back(i);
    } else {
      for (uint32_t i = from; i < to; ++i)
        if (table.site[i] == site) out.push_back(i);
    }
  };
  for (uint32_t i = begin; i < end;) {
    const uint32_t next_odd = odd_it != odd.end() && odd_it->row < end ? odd_it->row : end;
    take(std::max(i, in_begin), std::min(next_odd, in_end));
    if (next_odd == end) break;
    const OddRow& o = *odd_it++;
    if (o.sql_day && *o.sql_day >= first && *o.sql_day <= last &&
        (site == RowTable::kNull || table.site[o.row] == site))
      out.push_back(o.row);
    i = next_odd + 1;
  }
  return out;
}

size_t Snapshot::bytes() const {
  size_t n = sizeof(*this) + table.bytes() + first_days.bytes() + first_day_numbers.capacity() * sizeof(int32_t) +
             person_first_day.capacity() * sizeof(uint32_t) + sites_in_order.capacity() * sizeof(uint32_t) +
             odd.capacity() * sizeof(OddRow);
  for (const auto& item : site_items) n += sizeof(item) + item.site_code.capacity() + item.site_title.capacity();
  return n;
}

namespace {

// SQLite's date() of each distinct dt of the odd rows.
void read_odd_days(Snapshot& s, const std::vector<uint32_t>& odd_rows, sqlite3* db) {
  Statement date_of(db, "SELECT date(?)");
  uint32_t last_dt = RowTable::kNull;
  std::optional<std::string> last_day;
  s.odd.reserve(odd_rows.size());
  for (uint32_t row : odd_rows) {
    const uint32_t dt = s.table.dt[row];
    if (dt != last_dt) {
      last_dt = dt;
      std::string_view text = s.table.dts.text(dt);
      sqlite3_reset(date_of.st);
      sqlite3_bind_text(date_of.st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      last_day.reset();
      if (date_of.step() && sqlite3_column_type(date_of.st, 0) != SQLITE_NULL)
        last_day.emplace(reinterpret_cast<const char*>(sqlite3_column_text(date_of.st, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(date_of.st, 0)));
    }
    s.odd.push_back(Snapshot::OddRow{row, last_day});
  }
}

// The first day of every visitor id as stored (an empty one has none), and through it of every
// person key that equals a visitor id.
void find_first_days(Snapshot& s) {
  const RowTable& t = s.table;
  std::vector<uint32_t> by_visitor(t.visitors.size(), RowTable::kNull);
  auto odd = s.odd.begin();
  uint32_t last_day = RowTable::kNull, last_day_no = RowTable::kNull;
  for (uint32_t i = 0; i < t.size(); ++i) {
    const bool is_odd = odd != s.odd.end() && odd->row == i;
    const Snapshot::OddRow* o = is_odd ? &*odd++ : nullptr;
    const uint32_t v = t.visitor[i];
    if (v == RowTable::kNull || t.visitors.text(v).empty()) continue;
    uint32_t day_no;
    if (o) {
      if (!o->sql_day) continue;
      day_no = s.first_days.add(*o->sql_day);
    } else {
      const uint32_t day = t.dt_day[t.dt[i]];  // days of neighbouring rows repeat
      if (day != last_day) {
        last_day = day;
        last_day_no = s.first_days.add(t.days.text(day));
      }
      day_no = last_day_no;
    }
    uint32_t& first = by_visitor[v];
    if (first == RowTable::kNull || s.first_days.text(day_no) < s.first_days.text(first)) first = day_no;
  }
  s.first_day_numbers.resize(s.first_days.size());
  for (uint32_t i = 0; i < s.first_days.size(); ++i) {
    const std::optional<Date> d = Date::parse(s.first_days.text(i));
    s.first_day_numbers[i] = d ? d->n : kNoDayNumber;
  }
  s.person_first_day.assign(t.persons.size(), RowTable::kNull);
  for (uint32_t p = 0; p < t.persons.size(); ++p)
    if (auto v = t.visitors.find(t.persons.text(p))) s.person_first_day[p] = by_visitor[*v];
}

void describe_sites(Snapshot& s) {
  const RowTable& t = s.table;
  std::vector<int64_t> rows(t.sites.size(), 0);
  for (uint32_t i = 0; i < t.size(); ++i) ++rows[t.site[i]];
  s.sites_in_order.resize(t.sites.size());
  for (uint32_t i = 0; i < s.sites_in_order.size(); ++i) s.sites_in_order[i] = i;
  std::sort(s.sites_in_order.begin(), s.sites_in_order.end(),
            [&](uint32_t a, uint32_t b) { return t.sites.text(a) < t.sites.text(b); });
  std::vector<uint32_t> by_count = s.sites_in_order;
  std::stable_sort(by_count.begin(), by_count.end(), [&](uint32_t a, uint32_t b) { return rows[a] > rows[b]; });
  std::vector<std::pair<std::string_view, int64_t>> groups;
  groups.reserve(by_count.size());
  for (uint32_t site : by_count) groups.emplace_back(t.sites.text(site), rows[site]);
  s.site_items = site_items_of(groups);
}

// What the snapshot works out of its rows once they are read.
void describe_store(Snapshot& s, int64_t count) {
  // Two passes over every row that share nothing: one on each core.
  run_beside([&] { find_first_days(s); }, [&] { describe_sites(s); });
  // No request looks these up by text: only sites are.
  for (TextIndex* texts : {&s.table.visitors, &s.table.persons, &s.table.groups}) texts->drop_lookup();
  const RowTable& t = s.table;
  s.bounds =
      t.size() ? date_bounds_of(t.dts.text(t.dt.front()), t.dts.text(t.dt.back()), count) : date_bounds_of({}, {}, 0);
}

}  // namespace

std::shared_ptr<const Snapshot> build_snapshot(const std::optional<fs::path>& file, size_t max_rows,
                                               std::optional<Declined>& decline) {
  SQLite::Database conn = connect(file);  // the schema and login rows, as every opening writes them
  sqlite3* db = conn.getHandle();
  auto s = std::make_shared<Snapshot>();
  s->path = conn.getFilename();
  SQLite::Transaction tx(conn);
  int64_t count = 0;
  {
    Statement c(db, "SELECT COUNT(*) FROM detections");  // takes the shared lock, held until the end
    c.step();
    count = sqlite3_column_int64(c.st, 0);
  }
  auto identity = transaction_identity(conn);
  if (!identity) return nullptr;
  s->identity = *identity;
  if (count < 0 || static_cast<uint64_t>(count) > max_rows) {
    decline = Declined{s->path, *identity, max_rows};
    return nullptr;
  }
  RowTableBuilder builder(static_cast<size_t>(count));
  {
    Statement rows(db, std::string(kRowColumns) + " ORDER BY dt, id");
    builder.add_all(rows.st, [&] { return rows.step(); });
  }
  if (!builder.plain_types()) {
    decline = Declined{s->path, *identity, max_rows};
    return nullptr;
  }
  std::vector<uint32_t> odd_rows = builder.odd_rows();
  s->table = builder.finish();
  read_odd_days(*s, odd_rows, db);
  tx.commit();

  describe_store(*s, count);
  return s;
}

std::shared_ptr<const Snapshot> append_to_snapshot(const Snapshot& held, const AppendedRows& note, size_t max_rows) {
  if (note.path != held.path || !(note.before == held.identity)) return nullptr;
  SQLite::Database conn = connect(fs::path(held.path));
  sqlite3* db = conn.getHandle();
  SQLite::Transaction tx(conn);
  int64_t count = 0;
  {
    Statement c(db, "SELECT COUNT(*) FROM detections");  // takes the shared lock, held until the end
    c.step();
    count = sqlite3_column_int64(c.st, 0);
  }
  // The copy was made of the file as the commit found it, and no commit came after the commit:
  // the store is the copy's rows and the rows the commit added, all of id above max_id_before.
  const std::optional<FileIdentity> now = transaction_identity(conn);
  if (!now || now->dev != held.identity.dev || now->ino != held.identity.ino || now->counter != note.after_counter)
    return nullptr;
  const RowTable& old = held.table;
  if (count < static_cast<int64_t>(old.size()) || static_cast<uint64_t>(count) > max_rows) return nullptr;
  // By their ids, then sorted: the dt index would walk every row of the store.
  const std::string after_id = " WHERE id > " + std::to_string(note.max_id_before) + " ORDER BY +dt, id";
  if (old.size() > 0 && static_cast<size_t>(count) > old.size()) {
    // They must all follow the rows held, in the order of a build of them all.
    Statement first(db, "SELECT dt, id FROM detections" + after_id + " LIMIT 1");
    if (!first.step() || sqlite3_column_type(first.st, 0) != SQLITE_TEXT) return nullptr;
    const auto* p = sqlite3_column_text(first.st, 0);
    const std::string_view dt(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(first.st, 0)));
    const uint32_t last_row = static_cast<uint32_t>(old.size() - 1);
    const std::string_view last = old.dts.text(old.dt[last_row]);
    if (dt < last || (dt == last && sqlite3_column_int64(first.st, 1) <= old.id[last_row])) return nullptr;
  }
  auto s = std::make_shared<Snapshot>();
  s->path = held.path;
  s->identity = *now;
  RowTableBuilder builder = RowTableBuilder::resume(old, static_cast<size_t>(count));
  {
    Statement rows(db, std::string(kRowColumns) + after_id);
    builder.add_all(rows.st, [&] { return rows.step(); });
  }
  if (!builder.plain_types() || builder.rows() != static_cast<size_t>(count)) return nullptr;
  std::vector<uint32_t> odd_rows = builder.odd_rows();
  s->table = builder.finish();
  s->odd = held.odd;
  read_odd_days(*s, odd_rows, db);
  tx.commit();
  describe_store(*s, count);
  return s;
}

namespace {

class SnapshotCache {
 public:
  // The snapshot of the database at db (the active one when none is named) when it is current or
  // can be built, else nothing.
  std::shared_ptr<const Snapshot> current(const std::optional<fs::path>& db = std::nullopt) {
    const size_t max_rows = snapshot_max_rows();
    if (max_rows == 0) return nullptr;
    const std::string path = db ? db->string() : db_path().string();
    std::unique_lock lock(mutex_);
    // While this process writes to the file, what was committed before is still the store.
    if (snap_ && snap_->path == path && snap_->table.size() <= max_rows && write_in_progress(path)) return snap_;
    lock.unlock();
    std::optional<FileIdentity> id = file_identity(path);
    lock.lock();
    const uint64_t arrival = builds_started_;
    for (;;) {
      if (!id) return nullptr;
      if (snap_ && snap_->path == path && snap_->identity == *id && snap_->table.size() <= max_rows) return snap_;
      if (declined_ && declined_->path == path && declined_->identity == *id && declined_->max_rows == max_rows)
        return nullptr;
      if (building_) {
        built_.wait(lock, [&] { return !building_; });
        if (last_build_ > arrival) return last_result_;  // a build that began after this request
        lock.unlock();
        id = file_identity(path);
        lock.lock();
        continue;
      }
      return build(lock, db, path, max_rows);
    }
  }

  // The snapshot of the active database when it is current now; never builds nor waits for a build.
  std::shared_ptr<const Snapshot> if_current() {
    const size_t max_rows = snapshot_max_rows();
    if (max_rows == 0) return nullptr;
    const std::string path = db_path().string();
    std::unique_lock lock(mutex_);
    if (snap_ && snap_->path == path && snap_->table.size() <= max_rows && write_in_progress(path)) return snap_;
    lock.unlock();
    std::optional<FileIdentity> id = file_identity(path);
    lock.lock();
    if (id && snap_ && snap_->path == path && snap_->identity == *id && snap_->table.size() <= max_rows) return snap_;
    return nullptr;
  }

  // Makes snap the current snapshot of its file.
  void install(std::shared_ptr<const Snapshot> snap) {
    std::lock_guard lock(mutex_);
    snap_ = std::move(snap);
    declined_.reset();
  }

  std::shared_ptr<const Snapshot> latest() {
    std::lock_guard lock(mutex_);
    return snap_;
  }

  SnapshotBuilds builds() {
    std::lock_guard lock(mutex_);
    return builds_;
  }

 private:
  // One build at a time; requests that need the new state wait for it.
  std::shared_ptr<const Snapshot> build(std::unique_lock<std::mutex>& lock, const std::optional<fs::path>& db,
                                        const std::string& path, size_t max_rows) {
    building_ = true;
    const uint64_t no = ++builds_started_;
    const std::shared_ptr<const Snapshot> held = snap_ && snap_->path == path ? snap_ : nullptr;
    lock.unlock();
    std::shared_ptr<const Snapshot> result;
    std::optional<Declined> decline;
    // After a commit of this process that only added rows, the rows held and the added ones;
    // whatever else, or a failure of that, reads the whole store.
    const std::optional<AppendedRows> note = take_appended_rows(path);
    if (note && held) try {
        result = append_to_snapshot(*held, *note, max_rows);
      } catch (const std::exception&) {
        result = nullptr;
      }
    const bool appended = result != nullptr;
    if (!result) try {
        result = build_snapshot(db, max_rows, decline);
      } catch (const std::exception&) {
        result = nullptr;  // the SQL reading then answers as it would have without a snapshot
      }
    lock.lock();
    ++(appended ? builds_.appended : builds_.whole);
    building_ = false;
    last_build_ = no;
    last_result_ = result;
    if (result) {
      snap_ = result;
      declined_.reset();
    } else if (decline) {
      declined_ = std::move(decline);
    }
    built_.notify_all();
    return result;
  }

  std::mutex mutex_;
  std::condition_variable built_;
  std::shared_ptr<const Snapshot> snap_, last_result_;
  std::optional<Declined> declined_;
  bool building_ = false;
  uint64_t builds_started_ = 0, last_build_ = 0;
  SnapshotBuilds builds_;
};

SnapshotCache& cache() {
  static SnapshotCache* c = new SnapshotCache;  // never destroyed: requests may outlive main()
  return *c;
}

// has_data, count, date_from, date_to, sites, as get_filters reads them.
json::object summary_of(const Snapshot& snap) {
  const RowTable& t = snap.table;
  json::array sites;
  sites.reserve(snap.sites_in_order.size());
  for (uint32_t site : snap.sites_in_order) sites.emplace_back(t.sites.text(site));
  json::object out;
  out["has_data"] = t.size() > 0;
  out["count"] = static_cast<int64_t>(t.size());
  out["date_from"] = t.size() ? utf8_head(t.dts.text(t.dt.front()), 10) : std::string();
  out["date_to"] = t.size() ? utf8_head(t.dts.text(t.dt.back()), 10) : std::string();
  out["sites"] = std::move(sites);
  return out;
}

// The demo state (store/summary) answers from the current snapshot when there is one (built now
// when stale and the caller may wait for it).
std::optional<StoreSummary> summary_from_snapshot(CopyUse use) {
  std::shared_ptr<const Snapshot> snap = use == CopyUse::build ? cache().current() : cache().if_current();
  if (!snap) return std::nullopt;
  return StoreSummary{summary_of(*snap), snap->site_items, snap->bounds};
}

const bool kSummaryReaderSet = (set_store_summary_reader(summary_from_snapshot), true);

// The snapshot of each prepared scenario file, as its first fresh copy in this process gave it:
// a later byte-identical copy is served from it at once instead of being read again.
struct PreparedSnapshot {
  DbFileStamp stamp;
  std::shared_ptr<const Snapshot> snap;
};
std::mutex prepared_mutex;
std::vector<PreparedSnapshot> prepared_snapshots;

std::shared_ptr<const Snapshot> copy_of(const Snapshot& s, std::string path, const FileIdentity& identity) {
  auto c = std::make_shared<Snapshot>();
  c->path = std::move(path);
  c->identity = identity;
  c->table = s.table;
  c->odd = s.odd;
  c->first_days = s.first_days;
  c->first_day_numbers = s.first_day_numbers;
  c->person_first_day = s.person_first_day;
  c->site_items = s.site_items;
  c->bounds = s.bounds;
  c->sites_in_order = s.sites_in_order;
  return c;
}

void serve_fresh_copy(const DbFileStamp& prepared, const fs::path& copy, bool current) {
  const size_t max_rows = snapshot_max_rows();
  if (max_rows == 0) return;
  try {
    std::shared_ptr<const Snapshot> base;
    {
      std::lock_guard lock(prepared_mutex);
      for (const auto& p : prepared_snapshots)
        if (p.stamp == prepared) base = p.snap;
    }
    if (!current && base) return;
    std::shared_ptr<const Snapshot> snap;
    if (base && base->table.size() <= max_rows) {
      { SQLite::Database db = connect(copy); }  // its login rows first: they move the change counter
      const auto id = file_identity(copy.string());
      if (!id) return;
      snap = copy_of(*base, copy.string(), *id);
    } else {
      std::optional<Declined> decline;
      snap = build_snapshot(copy, max_rows, decline);
      if (!snap) return;
      std::lock_guard lock(prepared_mutex);
      std::erase_if(prepared_snapshots, [&](const PreparedSnapshot& p) {
        return p.stamp.dev == prepared.dev && p.stamp.ino == prepared.ino;
      });
      if (prepared_snapshots.size() >= std::size(kScenarios)) prepared_snapshots.erase(prepared_snapshots.begin());
      prepared_snapshots.push_back({prepared, snap});
    }
    if (current) cache().install(std::move(snap));
  } catch (const std::exception&) {
    // the next request builds the snapshot as usual
  }
}

const bool kFreshCopyHookSet = (set_fresh_copy_hook(serve_fresh_copy), true);

}  // namespace

// ---- FirstDays -------------------------------------------------------------------------------

std::optional<std::string_view> FirstDays::of(const DetectionRow& r) const {
  if (snap_) {
    const uint32_t first = snap_->person_first_day[r.table().person[r.index()]];
    if (first == RowTable::kNull) return std::nullopt;
    return snap_->first_days.text(first);
  }
  return map_.find(r.person());
}

std::optional<int32_t> FirstDays::day_number(const DetectionRow& r) const {
  if (snap_) {
    const uint32_t first = snap_->person_first_day[r.table().person[r.index()]];
    if (first == RowTable::kNull || snap_->first_day_numbers[first] == kNoDayNumber) return std::nullopt;
    return snap_->first_day_numbers[first];
  }
  if (auto day = map_.find(r.person()))
    if (auto d = Date::parse(*day)) return d->n;
  return std::nullopt;
}

// ---- StoreView -------------------------------------------------------------------------------

StoreView::StoreView() = default;
StoreView::StoreView(StoreView&&) noexcept = default;
StoreView& StoreView::operator=(StoreView&&) noexcept = default;
StoreView::~StoreView() = default;

StoreView StoreView::open() { return open_file(std::nullopt); }

StoreView StoreView::open(const fs::path& db) { return open_file(fs::weakly_canonical(fs::absolute(db))); }

StoreView StoreView::open_file(const std::optional<fs::path>& db) {
  StoreView v;
  v.snap_ = cache().current(db);
  if (!v.snap_) v.conn_ = std::make_unique<SQLite::Database>(connect(db));
  return v;
}

DateBounds StoreView::date_bounds() const { return snap_ ? snap_->bounds : read_date_bounds(*conn_); }

const SiteItems& StoreView::site_items() const {
  if (snap_) return snap_->site_items;
  if (!items_) items_ = site_items_of(*conn_);
  return *items_;
}

json::object StoreView::store_summary() const { return snap_ ? summary_of(*snap_) : get_filters(*conn_); }

namespace {

// What a selection of the snapshot is made of: its days and its site.
struct SelectionBounds {
  Date d1, d2;
  std::optional<std::string> site_title;  // nothing for all sites
};

SelectionBounds bounds_of(const Snapshot& snap, std::string_view site, std::string_view date_from,
                          std::string_view date_to) {
  DayRange days = resolve_days(date_from, date_to, [&]() -> const DateBounds& { return snap.bounds; });
  return {days.d1, days.d2, normalize_site(site, snap.site_items)};
}

}  // namespace

Selection StoreView::select(std::string_view site, std::string_view date_from, std::string_view date_to) const {
  if (!snap_) return select_rows(*conn_, site, date_from, date_to, RowsOptions{.site_items = &site_items()});
  Selection sel;
  SelectionBounds b = bounds_of(*snap_, site, date_from, date_to);
  sel.d1 = b.d1;
  sel.d2 = b.d2;
  sel.site_title = std::move(b.site_title);
  const RowTable& t = snap_->table;
  if (!sel.site_title && holds_every_row(*snap_, sel.d1, sel.d2)) {
    // The table's persons are numbered in order of their first row already. Filled on both
    // cores: a selection of every row of a large store is as large as the store.
    const size_t n = t.size();
    sel.rows.resize(n);
    auto fill = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        sel.rows[i] = DetectionRow(t, static_cast<uint32_t>(i), t.person[static_cast<uint32_t>(i)]);
    };
    if (n >= kParallelRows) {
      std::thread half([&] { fill(n / 2, n); });
      fill(0, n / 2);
      half.join();
    } else {
      fill(0, n);
    }
    sel.person_count = static_cast<uint32_t>(t.persons.size());
  } else {
    // Persons numbered densely within the selection, in order of their first row.
    const std::vector<uint32_t> rows = snap_->rows_of(sel.d1, sel.d2, sel.site_title);
    std::vector<uint32_t> number(t.persons.size(), RowTable::kNull);
    uint32_t persons = 0;
    sel.rows.reserve(rows.size());
    for (uint32_t i : rows) {
      uint32_t& no = number[t.person[i]];
      if (no == RowTable::kNull) no = persons++;
      sel.rows.emplace_back(t, i, no);
    }
    sel.person_count = persons;
  }
  sel.table = std::shared_ptr<const RowTable>(snap_, &snap_->table);
  return sel;
}

Selection StoreView::select(const QueryParams& q) const {
  return select(param_text(q, "site", kSiteAll), param_text(q, "date_from"), param_text(q, "date_to"));
}

std::shared_ptr<const void> StoreView::memo(std::string_view kind, const QueryParams& q,
                                            const std::function<std::shared_ptr<const void>()>& make) const {
  if (!snap_) return make();
  // Keyed by what the selection is made of, as select(q) works it out.
  const SelectionBounds b =
      bounds_of(*snap_, param_text(q, "site", kSiteAll), param_text(q, "date_from"), param_text(q, "date_to"));
  std::string key(kind);
  key += ' ' + b.d1.text() + ' ' + b.d2.text();
  if (b.site_title) key += ' ' + *b.site_title;  // the days hold no blank: no two selections share a key
  return snap_->memo.get(key, make);
}

int64_t StoreView::count(std::string_view site, std::string_view date_from, std::string_view date_to) const {
  if (snap_) {
    const SelectionBounds b = bounds_of(*snap_, site, date_from, date_to);
    return static_cast<int64_t>(snap_->rows_of(b.d1, b.d2, b.site_title).size());
  }
  RowFilter f = filters_where(*conn_, site, date_from, date_to);
  SQLite::Statement count(*conn_, "SELECT COUNT(*) FROM detections WHERE " + f.where);
  for (size_t i = 0; i < f.params.size(); ++i) count.bind(static_cast<int>(i + 1), f.params[i]);
  count.executeStep();
  return count.getColumn(0).getInt64();
}

FirstDays StoreView::first_days() const {
  FirstDays f;
  if (snap_)
    f.snap_ = snap_;
  else
    f.map_ = first_seen_by_person(*conn_);
  return f;
}

std::vector<std::pair<std::string, int64_t>> StoreView::cameras(const std::string& site_title) const {
  std::vector<std::pair<std::string, int64_t>> out;
  if (!snap_) {
    SQLite::Statement st(*conn_,
                         "SELECT camera_id, COUNT(*) AS n FROM detections "
                         "WHERE site = ? AND camera_id IS NOT NULL AND camera_id <> '' "
                         "GROUP BY camera_id ORDER BY n DESC, camera_id ASC");
    st.bind(1, site_title);
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
    return out;
  }
  const RowTable& t = snap_->table;
  auto site = t.sites.find(site_title);
  if (!site) return out;
  std::vector<int64_t> rows(t.cameras.size(), 0);
  for (uint32_t i = 0; i < t.size(); ++i)
    if (t.site[i] == *site && t.camera[i] != RowTable::kNull) ++rows[t.camera[i]];
  std::vector<uint32_t> order;
  for (uint32_t c = 0; c < rows.size(); ++c)
    if (rows[c] && !t.cameras.text(c).empty()) order.push_back(c);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (rows[a] != rows[b]) return rows[a] > rows[b];
    return t.cameras.text(a) < t.cameras.text(b);
  });
  for (uint32_t c : order) out.emplace_back(std::string(t.cameras.text(c)), rows[c]);
  return out;
}

// ---- Settings and upkeep -----------------------------------------------------------------------

namespace {

// What a held event takes at most: the copy's columns and texts (35 to 42 bytes an event
// measured from one to ten million events) and, while it is built, the lookups by text and the
// batches read from SQLite beside them (the whole process peaked at 72 bytes an event while it
// built ten million).
constexpr size_t kHeldBytesPerEvent = 80;
constexpr size_t kMaxRowsWithoutMeminfo = 5'000'000;

// Half of the memory available when the program starts, in held events: a rebuild holds the old
// copy and the new one at once, and the answers, the imports and the system need the rest.
size_t memory_max_rows() {
  static const size_t rows = [] {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
      unsigned long long kb = 0;
      if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kb) == 1)
        return static_cast<size_t>(kb * 1024 / 2 / kHeldBytesPerEvent);
    }
    return kMaxRowsWithoutMeminfo;
  }();
  return rows;
}

}  // namespace

size_t snapshot_max_rows() {
  const char* v = std::getenv("VANTELOR_DEMO_SNAPSHOT_MAX_ROWS");
  if (!v || !*v) return memory_max_rows();
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || v[0] == '-') return memory_max_rows();
  return static_cast<size_t>(n);
}

void refresh_snapshot() { cache().current(); }

void refresh_snapshot_later() {
  // Requests that come before it begins build the copy themselves; this one then finds it current.
  std::thread([] {
    try {
      cache().current();
    } catch (const std::exception&) {
      // the next request that needs the store reads it anew
    }
  }).detach();
}

std::shared_ptr<const Snapshot> current_snapshot() { return cache().current(); }

SnapshotBuilds snapshot_builds() { return cache().builds(); }

std::optional<SnapshotStats> snapshot_stats() {
  auto snap = cache().latest();
  if (!snap) return std::nullopt;
  return SnapshotStats{snap->table.size(), snap->table.row_bytes(), snap->bytes()};
}

}  // namespace vantelor
