// Distinct and returning persons, and the first day of every visitor.
#include "reports/persons.h"

#include <sqlite3.h>

#include <unordered_map>

namespace vantelor {

namespace {

// This pair of overloads lets the templates below take a list of rows or a list of row pointers
// with the same loop. The pointers must not be null.
const DetectionRow& row_of(const DetectionRow& r) { return r; }
const DetectionRow& row_of(const DetectionRow* r) { return *r; }

template <class Rows>
int64_t count_persons(const Rows& rows) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(rows.size());
  // A row without a visitor id carries a key made from its own row id, such as event_7, so it
  // counts as a person of its own.
  for (const auto& r : rows) seen.insert(row_of(r).person());
  return static_cast<int64_t>(seen.size());
}

template <class Rows>
std::vector<std::string_view> returning_of(const Rows& rows) {
  struct Seen {
    std::string_view first_day;
    bool returning = false;
  };
  std::unordered_map<std::string_view, Seen> by_visitor;
  std::vector<std::string_view> order;
  for (const auto& item : rows) {
    const DetectionRow& r = row_of(item);
    if (!r.has_visitor()) continue;
    // try_emplace leaves an existing entry alone, so first_day stays the day of the visitor's
    // first row. With days A, B, A the second row sets returning, and the third, equal to
    // first_day, does not clear it.
    auto [it, fresh] = by_visitor.try_emplace(r.person(), Seen{r.day()});
    if (fresh) {
      order.push_back(r.person());
    } else if (it->second.first_day != r.day()) {
      it->second.returning = true;
    }
  }
  std::vector<std::string_view> out;
  // The map has no useful order, so the result follows order, which got each visitor once, at its
  // first row.
  for (auto v : order)
    if (by_visitor[v].returning) out.push_back(v);
  return out;
}

}  // namespace

// The selection numbered its distinct keys while its rows were read, so nothing is counted here.
int64_t unique_persons(const Selection& sel) { return sel.person_count; }
int64_t unique_persons(std::span<const DetectionRow> rows) { return count_persons(rows); }
int64_t unique_persons(std::span<const DetectionRow* const> rows) { return count_persons(rows); }

std::vector<DayPersons> day_persons(std::span<const DetectionRow> rows) {
  std::vector<DayPersons> out;
  std::unordered_map<std::string_view, size_t> index;
  for (const auto& r : rows) {
    // rows come in time order, so the day is nearly always the last one seen
    if (out.empty() || out.back().day != r.day()) {
      // The index is taken before the push, so a new day gets the slot it is about to fill. If out
      // holds days A and B and a row of A turns up late, the lookup gives 0 and the row joins the
      // first entry.
      auto [it, fresh] = index.try_emplace(r.day(), out.size());
      if (fresh) out.push_back(DayPersons{r.day(), {}});
      out[it->second].persons.insert(r.person());
    } else {
      out.back().persons.insert(r.person());
    }
  }
  return out;
}

std::vector<std::string_view> returning_people(const Selection& sel) {
  // Person numbers are dense within one selection: one slot per person, no hashing.
  std::vector<std::string_view> first_day(sel.person_count);
  std::vector<uint8_t> returning(sel.person_count, 0);
  std::vector<const DetectionRow*> first_row;
  for (const auto& r : sel.rows) {
    if (!r.has_visitor()) continue;
    std::string_view& fd = first_day[r.person_no()];
    if (fd.data() == nullptr) {
      // Null data marks a slot as unset, so a day view with null data is replaced by one that is
      // not null. Otherwise the visitor's next row would pass for the first and enter first_row
      // again.
      fd = r.day().data() ? r.day() : std::string_view("");
      first_row.push_back(&r);
    } else if (fd != r.day()) {
      returning[r.person_no()] = 1;
    }
  }
  std::vector<std::string_view> out;
  for (const DetectionRow* r : first_row)
    if (returning[r->person_no()]) out.push_back(r->person());
  return out;
}

std::vector<std::string_view> returning_people(std::span<const DetectionRow> rows) { return returning_of(rows); }
std::vector<std::string_view> returning_people(std::span<const DetectionRow* const> rows) { return returning_of(rows); }

// Slots start with stamp 0, so gen_ must be 1 before the first add, or no person would look new.
SubsetPersons::SubsetPersons(const Selection& sel) : slots_(sel.person_count) { next(); }

void SubsetPersons::next() {
  // Raising the generation makes every stamp of the previous part stale without touching the
  // slots.
  ++gen_;
  uniq_ = returning_ = 0;
}

FirstSeenMap first_seen_by_person(SQLite::Database& conn) {
  // A plain scan of two columns grouped here is several times faster than GROUP BY in SQL.
  // Times in the stored form give their day directly; any other form asks SQLite's date().
  sqlite3* db = conn.getHandle();
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* date_of = nullptr;
  // Both statements are raw handles, so they are freed before the throw; finalizing a null one
  // does nothing.
  auto check = [&](int rc) {
    if (rc != SQLITE_OK) {
      sqlite3_finalize(scan);
      sqlite3_finalize(date_of);
      throw SQLite::Exception(db, rc);
    }
  };
  check(sqlite3_prepare_v2(db, "SELECT visitor_id, dt FROM detections WHERE visitor_id <> ''", -1, &scan, nullptr));
  FirstSeenMap first;
  uint32_t last = UINT32_MAX;
  std::string odd_day;
  int rc;
  while ((rc = sqlite3_step(scan)) == SQLITE_ROW) {
    auto vp = reinterpret_cast<const char*>(sqlite3_column_text(scan, 0));
    std::string_view visitor(vp, static_cast<size_t>(sqlite3_column_bytes(scan, 0)));
    auto tp = reinterpret_cast<const char*>(sqlite3_column_text(scan, 1));
    std::string_view dt =
        tp ? std::string_view(tp, static_cast<size_t>(sqlite3_column_bytes(scan, 1))) : std::string_view();
    std::string_view day;
    if (tp && is_plain_stored_time(dt)) {
      day = dt.substr(0, 10);
    } else {
      if (!date_of) check(sqlite3_prepare_v2(db, "SELECT date(?)", -1, &date_of, nullptr));
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      sqlite3_reset(date_of);
      check(sqlite3_bind_value(date_of, 1, sqlite3_column_value(scan, 1)));
      // The row is skipped before its visitor is added, so no visitor number exists without a day.
      if (sqlite3_step(date_of) != SQLITE_ROW || sqlite3_column_type(date_of, 0) == SQLITE_NULL) continue;
      odd_day.assign(reinterpret_cast<const char*>(sqlite3_column_text(date_of, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(date_of, 0)));
      day = odd_day;
    }
    // the rows of one visit lie together in the table: the last visitor is often the one
    if (last == UINT32_MAX || first.visitors.text(last) != visitor) {
      bool added = false;
      last = first.visitors.add(visitor, &added);
      if (added) {
        // days grows only together with visitors, which keeps its positions equal to the visitor
        // numbers.
        first.days.emplace_back(day);
        continue;
      }
    }
    // The scan has no set order, so a later row may hold an earlier day. Year-first text compares
    // in date order: "2024-03-09" is less than "2024-03-10".
    if (day < first.days[last]) first.days[last].assign(day);
  }
  sqlite3_finalize(scan);
  sqlite3_finalize(date_of);
  if (rc != SQLITE_DONE) throw SQLite::Exception(db, rc);
  return first;
}

}  // namespace vantelor
