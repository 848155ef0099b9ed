// Reading detection rows into columns.
#include "reports/engine/row_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/text.h"
#include "common/timeutil.h"
#include "reports/engine/run_beside.h"
#include "reports/labels.h"

namespace vantelor {

namespace {

// The view points into SQLite's own buffer, so it holds only until the statement steps again or
// the column is converted. A null reads as an empty view: callers that tell null from empty look
// at the type first.
std::string_view column_text(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

// The statement's current row, read in place.
struct StatementRow {
  sqlite3_stmt* st;
  int type(int col) const { return sqlite3_column_type(st, col); }
  std::string_view text(int col) const { return column_text(st, col); }
  int64_t int64(int col) const { return sqlite3_column_int64(st, col); }
  double real(int col) const { return sqlite3_column_double(st, col); }
};

// This and the positions below count the columns of kRowColumns from zero. add_row and dt_value
// use the same positions as plain numbers, so a change of that list must reach all of them.
constexpr int kColumns = 13;
constexpr int kAgeColumn = 4, kDurationColumn = 11, kConfidenceColumn = 12;

// Rows copied out of a statement: per column the type SQLite gave and what the builder reads of
// it (text for text columns; the integer, the double or the text of the integer columns; the
// double of the confidence).
struct RowBatch {
  // Which member of the union is live follows from the column and its type, as copy() chooses; len
  // has a meaning for text alone.
  struct Cell {
    int type = SQLITE_NULL;
    uint32_t len = 0;
    union {
      int64_t i;
      double d;
      // An offset, not a pointer: chars may move as later texts are appended.
      size_t off;
    };
  };
  static constexpr size_t kRows = 2048;
  std::vector<Cell> cells;
  std::string chars;
  size_t rows = 0;

  // Clearing keeps the capacity, so a batch that goes round again seldom allocates.
  void clear() {
    cells.clear();
    chars.clear();
    rows = 0;
  }
  void copy_text(Cell& c, std::string_view t) {
    c.off = chars.size();
    c.len = static_cast<uint32_t>(t.size());
    chars.append(t);
  }
  // Must run before the statement steps on, since the texts it reads are gone after that.
  void copy(sqlite3_stmt* st) {
    for (int col = 0; col < kColumns; ++col) {
      Cell& c = cells.emplace_back();
      c.type = sqlite3_column_type(st, col);  // read before any conversion, as the builder does
      const bool number = col == kAgeColumn || col == kDurationColumn;
      if (col == 0 || col == 1 || (number && c.type == SQLITE_INTEGER)) {
        c.i = sqlite3_column_int64(st, col);
      } else if (col == kConfidenceColumn || (number && c.type == SQLITE_FLOAT)) {
        c.d = sqlite3_column_double(st, col);
      } else {
        // Reached by the text columns whatever their type, and by an age or duration that is
        // neither integer nor float. A null is copied as an empty text, and its type still says
        // null.
        const std::string_view t = column_text(st, col);
        if (t.size() > UINT32_MAX) throw std::length_error("RowBatch: a text longer than 32-bit lengths hold");
        copy_text(c, t);
      }
    }
    ++rows;
  }
};

// One copied row, read as a statement's row is.
struct CopiedRow {
  // c is the row's first cell. Both pointers lead into the batch, which must not be cleared or
  // freed while the row is read.
  const RowBatch* b;
  const RowBatch::Cell* c;
  int type(int col) const { return c[col].type; }
  std::string_view text(int col) const { return std::string_view(b->chars).substr(c[col].off, c[col].len); }
  int64_t int64(int col) const { return c[col].i; }
  double real(int col) const { return c[col].d; }
};

// An integer column read as reports expect it (see DetectionRow).
template <class Row>
std::optional<int64_t> read_int(const Row& r, int col) {
  // The float 34.9 reads as 34 and the text " +34 " as 34, while "34x" and a null read as nothing.
  switch (r.type(col)) {
    case SQLITE_INTEGER: return r.int64(col);
    case SQLITE_FLOAT: {
      double v = r.real(col);
      // The bound lies just under 2^63 (about 9.22e18), beyond which the cast to int64_t would be
      // undefined, as it is for NaN and infinity.
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    case SQLITE_TEXT: {
      std::string_view t = trim_view(r.text(col));
      // from_chars accepts a minus sign but no plus.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      int64_t v = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text has to be consumed; a number too large for 64 bits fails through ec and
      // also reads as nothing.
      if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
      return v;
    }
    default: return std::nullopt;
  }
}

template <class Row>
std::optional<double> read_real(const Row& r, int col) {
  int type = r.type(col);
  // An integer confidence goes through real() too: copy() stores that column as a double whatever
  // its type.
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return r.real(col);
  return std::nullopt;  // null, or text that the column's affinity could not read as a number
}

template <class T>
uint32_t number_value(NumberIndex& index, std::vector<T>& values, std::optional<T> v) {
  if (!v) return RowTable::kNull;
  bool added = false;
  uint32_t no = index.add(std::bit_cast<uint64_t>(*v), &added);
  if (added) values.push_back(*v);
  return no;
}

}  // namespace

uint32_t TextList::add(std::string_view s) {
  // Checked before anything is appended, so a refused text leaves the list as it was.
  if (text_.size() + s.size() > UINT32_MAX) throw std::length_error("TextList: more text than 32-bit offsets hold");
  text_.insert(text_.end(), s.begin(), s.end());
  // The texts lie end to end and only their ends are kept: after "ab" and "cde" the ends are 2 and
  // 5.
  end_.push_back(static_cast<uint32_t>(text_.size()));
  return static_cast<uint32_t>(end_.size() - 1);
}

size_t RowTable::row_bytes() const {
  size_t n = id.capacity_bytes();
  for (const auto* col :
       {&dt, &person, &site, &camera, &zone, &event_type, &visitor, &group, &gender, &age, &duration, &confidence})
    n += col->capacity_bytes();
  return n + role.capacity() * sizeof(Role);
}

size_t RowTable::bytes() const {
  size_t n = row_bytes() + zone_titles.bytes() + dts.bytes() + days.bytes() + dt_day.capacity() * sizeof(uint32_t) +
             dt_time.capacity() * sizeof(int64_t) + visitor_is_key.capacity() +
             (ages.capacity() + durations.capacity()) * sizeof(int64_t) + confidences.capacity() * sizeof(double);
  for (const TextIndex* t : {&sites, &cameras, &zones, &event_types, &visitors, &groups, &genders, &persons})
    n += t->bytes();
  return n;
}

// Undoes the sum that dt_value stores. Rounding down keeps the parts of a time before the epoch in
// range: -1 gives second -1, day -1 and 86399 seconds in the day, so 23:59:59 and 999999
// microseconds.
LocalDateTime local_time_of(int64_t naive_us) {
  const int64_t secs = floor_div(naive_us, 1000000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t in_day = secs - days * 86400;
  LocalDateTime t;
  t.date = Date{static_cast<int32_t>(days)};
  t.hour = static_cast<int>(in_day / 3600);
  t.minute = static_cast<int>(in_day / 60 % 60);
  t.second = static_cast<int>(in_day % 60);
  t.microsecond = static_cast<int>(naive_us - secs * 1000000);
  return t;
}

std::optional<LocalDateTime> DetectionRow::time() const {
  // Two steps: the row holds the number of its dt, and the time was parsed once for that distinct
  // dt.
  const int64_t us = t_->dt_time[t_->dt[row_]];
  if (us == RowTable::kNoTime) return std::nullopt;
  return local_time_of(us);
}

RowTableBuilder::RowTableBuilder(size_t expected_rows) {
  RowTable& t = table_;
  // Room for the worst case, a different dt on each row, at the 19 characters of "YYYY-MM-DD
  // HH:MM:SS". The count is only a hint; more rows still fit by growing.
  t.dts.reserve(expected_rows, expected_rows * 19);
  t.id.reserve(expected_rows);
  for (auto* col : {&t.dt, &t.person, &t.site, &t.camera, &t.zone, &t.event_type, &t.visitor, &t.group, &t.gender,
                    &t.age, &t.duration, &t.confidence})
    col->reserve(expected_rows);
}

// Continues from a copy of held, which stays untouched. Values already numbered keep their numbers
// and new ones follow. The rows added next must come after the held ones in dt order, because
// dt_value compares with the last text alone.
RowTableBuilder RowTableBuilder::resume(const RowTable& held, size_t expected_rows) {
  RowTableBuilder b;
  RowTable& t = b.table_;
  // The lookups by text, dropped once a table is built, are made again beside the copy of the
  // rows (most of the time of a resumption on a large store).
  TextIndex visitors = held.visitors, persons = held.persons, groups = held.groups;
  // The two tasks share no object: the first writes t and persons, the second visitors and groups.
  // That is why these three are copied apart from t and moved in only afterwards.
  run_beside(
      [&] {
        t = held;
        // Room for the rows to come now, not by doubling as they come and shrinking at the end.
        t.id.reserve(expected_rows);
        for (auto* col : {&t.dt, &t.person, &t.site, &t.camera, &t.zone, &t.event_type, &t.visitor, &t.group, &t.gender,
                          &t.age, &t.duration, &t.confidence})
          col->reserve(expected_rows);
        t.role.reserve(expected_rows);
        persons.restore_lookup();
      },
      [&] {
        visitors.restore_lookup();
        groups.restore_lookup();
      });
  t.visitors = std::move(visitors);
  t.persons = std::move(persons);
  t.groups = std::move(groups);
  b.visitor_person_.reserve(t.visitors.size());
  // The person of each visitor is not part of the table, so it is looked up again. The find cannot
  // miss for a visitor with a key: add_row put that trimmed text among the persons when it first
  // met the visitor.
  for (uint32_t v = 0; v < t.visitors.size(); ++v)
    b.visitor_person_.push_back(t.visitor_is_key[v] ? *t.persons.find(trim_view(t.visitors.text(v))) : RowTable::kNull);
  bool added = false;
  // The values are distinct and added in their old order, so each gets back the number that the
  // held rows use.
  for (int64_t v : t.ages) b.age_index_.add(std::bit_cast<uint64_t>(v), &added);
  for (int64_t v : t.durations) b.duration_index_.add(std::bit_cast<uint64_t>(v), &added);
  for (double v : t.confidences) b.confidence_index_.add(std::bit_cast<uint64_t>(v), &added);
  // What finish() works out of the distinct values is worked out again over all of them; the
  // roles of the rows held stay.
  t.day_date.clear();
  t.gender_key.clear();
  t.age_bin.clear();
  t.quality_bin.clear();
  // Titles may be numbered differently this time, as new zones come before the cameras. The held
  // roles stay right, because they store the role itself and no title number.
  t.zone_titles = TextIndex();
  t.zone_title_of_zone.clear();
  t.zone_title_of_camera.clear();
  b.held_rows_ = static_cast<uint32_t>(t.size());
  // Needed when the first new row repeats the last held dt: dt_value then returns early and leaves
  // this flag as it stands.
  b.last_dt_plain_ = t.dts.size() == 0 || is_plain_stored_time(t.dts.text(static_cast<uint32_t>(t.dts.size() - 1)));
  return b;
}

// Returns the number of the column's text. With not_null a null becomes the empty text, otherwise
// kNull. plain_types_ drops to false on a value that is not text, except for a null where nulls
// are allowed.
template <class Row>
uint32_t RowTableBuilder::text_value(TextIndex& values, const Row& r, int col, bool not_null) {
  switch (r.type(col)) {
    case SQLITE_TEXT: break;
    case SQLITE_NULL:
      if (!not_null) return RowTable::kNull;
      plain_types_ = false;
      return values.add(std::string_view());
    default: plain_types_ = false; break;
  }
  // A value often repeats the one the column held in the row before: compared before hashing.
  const std::string_view text = r.text(col);
  uint32_t& last = last_text_[static_cast<size_t>(col)];
  if (last != RowTable::kNull && last < values.size() && values.text(last) == text) return last;
  last = values.add(text);
  return last;
}

template <class Row>
uint32_t RowTableBuilder::dt_value(const Row& r) {
  RowTable& t = table_;
  if (r.type(2) != SQLITE_TEXT) plain_types_ = false;
  const std::string_view dt = r.text(2);
  // Rows come in dt order: equal texts are neighbours.
  if (t.dts.size() && t.dts.text(static_cast<uint32_t>(t.dts.size() - 1)) == dt)
    return static_cast<uint32_t>(t.dts.size() - 1);
  const uint32_t no = t.dts.add(dt);
  // In dt order equal days are neighbours too, so comparing with the last day is enough:
  // "2024-03-01 10:00:00" and "2024-03-01 11:00:00" share one day number.
  const std::string_view day = first_ten_chars(dt);
  if (!t.days.size() || t.days.text(static_cast<uint32_t>(t.days.size() - 1)) != day) t.days.add(day);
  t.dt_day.push_back(static_cast<uint32_t>(t.days.size() - 1));
  auto time = parse_local_datetime(dt);
  // Microseconds in one integer. A dt that does not parse still gets an entry, which keeps dt_time
  // in step with dts.
  t.dt_time.push_back(time ? time->naive_seconds() * 1000000 + time->microsecond : RowTable::kNoTime);
  last_dt_plain_ = is_plain_stored_time(dt);
  return no;
}

void RowTableBuilder::add(sqlite3_stmt* st) { add_row(StatementRow{st}); }

// Reads and builds at the same time. step moves the statement on and says whether there is a row;
// it runs on the reader thread, which alone touches st, while the calling thread alone touches the
// table. An exception from either side reaches the caller after the reader has ended.
void RowTableBuilder::add_all(sqlite3_stmt* st, const std::function<bool()>& step) {
  // Batches go round between the two threads: filled by the reader, emptied here, refilled.
  std::mutex m;
  std::condition_variable changed;
  std::deque<std::unique_ptr<RowBatch>> full, empty;
  // Three batches bound the copied rows to 3 * 2048 = 6144: a reader that gets ahead waits for one
  // to be emptied.
  for (int i = 0; i < 3; ++i) empty.push_back(std::make_unique<RowBatch>());
  bool reading = true, stop = false;
  std::exception_ptr failure;

  std::thread reader([&] {
    try {
      for (bool more = true; more;) {
        std::unique_ptr<RowBatch> b;
        {
          std::unique_lock lock(m);
          changed.wait(lock, [&] { return stop || !empty.empty(); });
          if (stop) break;
          b = std::move(empty.front());
          empty.pop_front();
        }
        b->clear();
        while (b->rows < RowBatch::kRows && (more = step())) b->copy(st);
        std::lock_guard lock(m);
        // The last batch is handed over even when short or empty; an empty one adds no rows.
        full.push_back(std::move(b));
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(m);
      failure = std::current_exception();
    }
    // Passed on each way out of the loop, failure and stop included; otherwise the builder could
    // wait for ever.
    std::lock_guard lock(m);
    reading = false;
    changed.notify_all();
  });

  try {
    for (;;) {
      std::unique_ptr<RowBatch> b;
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return !full.empty() || !reading; });
        // full is looked at before the end of reading counts, so batches still queued are added
        // first.
        if (full.empty()) break;
        b = std::move(full.front());
        full.pop_front();
      }
      // Done without the lock, so the reader can fill another batch meanwhile. Row i starts at
      // cell i * 13: row 2 at cell 26.
      for (size_t i = 0; i < b->rows; ++i) add_row(CopiedRow{b.get(), &b->cells[i * kColumns]});
      std::lock_guard lock(m);
      empty.push_back(std::move(b));
      changed.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard lock(m);
      stop = true;
      changed.notify_all();
    }
    // The reader uses the locals of this function, and destroying a thread not yet joined would
    // end the program.
    reader.join();
    throw;
  }
  reader.join();
  if (failure) std::rethrow_exception(failure);
}

// Appends one entry to each row column, so that the row's number is its position in all of them.
template <class Row>
void RowTableBuilder::add_row(const Row& r) {
  RowTable& t = table_;
  // Keeps row numbers below UINT32_MAX, and is checked before any column grows.
  if (t.id.size() >= UINT32_MAX - 1) throw std::length_error("RowTable: more rows than 32-bit row numbers hold");
  const auto row = static_cast<uint32_t>(t.id.size());
  const int64_t id = r.int64(0);
  t.id.push_back(id);
  t.dt.push_back(dt_value(r));
  // Comes after dt_value, which sets the flag for this row's dt.
  if (!last_dt_plain_) odd_rows_.push_back(row);
  t.gender.push_back(text_value(t.genders, r, 3, true));
  t.age.push_back(number_value(age_index_, t.ages, read_int(r, 4)));
  t.site.push_back(text_value(t.sites, r, 5, true));
  t.camera.push_back(text_value(t.cameras, r, 6, false));
  t.zone.push_back(text_value(t.zones, r, 7, false));
  t.event_type.push_back(text_value(t.event_types, r, 8, false));
  // text_value does not tell whether a text was new; the growth of the list does.
  const size_t visitors_before = t.visitors.size();
  const uint32_t visitor = text_value(t.visitors, r, 9, false);
  t.visitor.push_back(visitor);
  if (t.visitors.size() != visitors_before) {  // a new visitor id: its person key once
    const std::string_view key = trim_view(t.visitors.text(visitor));
    t.visitor_is_key.push_back(!key.empty());
    // Ids that differ only in the blanks around them are separate visitors but one person. A blank
    // id has no person of its own.
    visitor_person_.push_back(key.empty() ? RowTable::kNull : t.persons.add(key));
  }
  t.group.push_back(text_value(t.groups, r, 10, false));
  t.duration.push_back(number_value(duration_index_, t.durations, read_int(r, 11)));
  t.confidence.push_back(number_value(confidence_index_, t.confidences, read_real(r, 12)));

  // A row whose visitor id is null or blank counts as a person by itself, named after the row id:
  // id 42 gives "event_42".
  if (visitor != RowTable::kNull && visitor_person_[visitor] != RowTable::kNull) {
    t.person.push_back(visitor_person_[visitor]);
  } else {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "event_%lld", static_cast<long long>(id));
    t.person.push_back(t.persons.add(std::string_view(buf, static_cast<size_t>(n))));
  }
}

namespace {

// The helpers' readings of each distinct value, and the role of each row.
void derive_values(RowTable& t, uint32_t held_rows) {
  t.day_date.reserve(t.days.size());
  // A day that is no valid date still gets an entry, so that day_date keeps the numbering of days.
  for (uint32_t d = 0; d < t.days.size(); ++d) {
    auto date = Date::parse(t.days.text(d));
    t.day_date.push_back(date ? date->n : RowTable::kNoDate);
  }
  for (uint32_t g = 0; g < t.genders.size(); ++g) {
    std::string_view key = gender_key_of(t.genders.text(g));
    t.gender_key.push_back(key == "m" ? 0 : key == "f" ? 1 : 2);
  }
  for (int64_t age : t.ages) {
    std::string_view bin = age_bin_of(age);
    auto slot = std::find(kAgeBins.begin(), kAgeBins.end(), bin);
    t.age_bin.push_back(static_cast<uint8_t>(slot - kAgeBins.begin()));  // kNoAgeBin past the end
  }
  for (double c : t.confidences) {
    std::string_view bin = quality_bucket(c);
    t.quality_bin.push_back(
        static_cast<uint8_t>(std::find(kQualityBins.begin(), kQualityBins.end(), bin) - kQualityBins.begin()));
  }
  // Zones and cameras share one list of titles, so a zone and a camera with the same trimmed name
  // get the same number. A blank name gets kNull.
  auto title_of = [&](const TextIndex& texts, std::vector<uint32_t>& out) {
    out.reserve(texts.size());
    for (uint32_t i = 0; i < texts.size(); ++i) {
      std::string_view title = trim_view(texts.text(i));
      out.push_back(title.empty() ? RowTable::kNull : t.zone_titles.add(title));
    }
  };
  title_of(t.zones, t.zone_title_of_zone);
  title_of(t.cameras, t.zone_title_of_camera);
  // Has to be in the list before the loop below, which reads the text of each row's title without
  // a test for null.
  t.untitled_zone = t.zone_titles.add("Зона без названия");

  // The role of each pair of zone title and event type, worked out on its first row.
  NumberIndex pairs;
  std::vector<Role> roles;
  t.role.reserve(t.size());
  // Rows held from an earlier table already have their roles, so only those added since are worked
  // out.
  for (uint32_t i = held_rows; i < t.size(); ++i) {
    const DetectionRow r(t, i, 0);
    const uint32_t title = r.zone_title_no(), type = t.event_type[i];
    bool fresh = false;
    // The title fills the upper 32 bits and the type the lower: 3 and 5 give 3 * 2^32 + 5 =
    // 12884901893. A null type is UINT32_MAX there and makes a pair of its own.
    const uint32_t pair = pairs.add(uint64_t{title} << 32 | type, &fresh);
    if (fresh) {
      std::string_view role = camera_role(t.zone_titles.text(title),
                                          type == RowTable::kNull ? std::string_view() : t.event_types.text(type));
      // Appended only for a new pair, which keeps roles[pair] the role of that pair.
      roles.push_back(role == "entry" ? Role::entry : role == "exit" ? Role::exit : Role::zone);
    }
    t.role.push_back(roles[pair]);
  }
}

}  // namespace

// Ends the building: the table is moved out, so the builder is not to be used afterwards. The
// derived values wait until here because they need the full lists of distinct values.
RowTable RowTableBuilder::finish() {
  RowTable& t = table_;
  t.dts.shrink();
  t.days.shrink();
  t.id.shrink_to_fit();  // the columns grew by doubling, and some widened on the way
  for (auto* col : {&t.dt, &t.person, &t.site, &t.camera, &t.zone, &t.event_type, &t.visitor, &t.group, &t.gender,
                    &t.age, &t.duration, &t.confidence})
    col->shrink_to_fit();
  derive_values(table_, held_rows_);
  return std::move(table_);
}

}  // namespace vantelor
