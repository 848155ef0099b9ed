// Who a row's person is and when: the day and hour of a row, distinct and returning persons of
// a selection or of parts of it, and the first day of every visitor over the whole store.
//
// All are pure functions of their arguments except first_seen_by_person, which reads the store.
// Texts returned as std::string_view are views into the rows given (valid while their Selection
// lives).
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "reports/engine/row_selection.h"
#include "reports/engine/text_index.h"

namespace vantelor {

// The date and hour of a row's time; throws as row_datetime does when its dt does not parse.
struct DayHour {
  Date date;
  int hour = 0;
};
inline DayHour day_hour_of(const DetectionRow& r) {
  const int64_t us = r.time_us();
  if (us == RowTable::kNoTime) {
    LocalDateTime t = row_datetime(r);
    return {t.date, t.hour};
  }
  constexpr int64_t kDay = int64_t{86'400} * 1'000'000, kHour = int64_t{3'600} * 1'000'000;
  const int64_t day = us / kDay - (us % kDay < 0);
  return {Date{static_cast<int32_t>(day)}, static_cast<int>((us - day * kDay) / kHour)};
}
inline int hour_of(const DetectionRow& r) { return day_hour_of(r).hour; }
inline Date date_of(const DetectionRow& r) { return day_hour_of(r).date; }

// Distinct person keys (DetectionRow::person) among the rows. The Selection form is exact and
// free; the list forms hash the keys, so rows from different selections may be mixed.
int64_t unique_persons(const Selection& sel);
int64_t unique_persons(std::span<const DetectionRow> rows);
int64_t unique_persons(std::span<const DetectionRow* const> rows);

// Each day (first ten characters of dt) with the set of person keys seen on it, days in the
// order in which they first occur in the rows.
struct DayPersons {
  std::string_view day;
  std::unordered_set<std::string_view> persons;
};
std::vector<DayPersons> day_persons(std::span<const DetectionRow> rows);

// Visitor ids (trimmed, rows without one never count) seen on more than one day among the
// rows, in the order of their first row. Reports use the number of them.
std::vector<std::string_view> returning_people(const Selection& sel);
std::vector<std::string_view> returning_people(std::span<const DetectionRow> rows);
std::vector<std::string_view> returning_people(std::span<const DetectionRow* const> rows);

// Distinct persons and returning visitors of parts of one Selection's rows (a site, a camera,
// a period), as unique_persons and returning_people count them: one slot per person number instead of
// hash sets, reset between parts by a generation count.
class SubsetPersons {
 public:
  explicit SubsetPersons(const Selection& sel);
  void next();  // starts a new part
  // Adds a row of the current part; true when its person is new to the part.
  bool add(const DetectionRow& r) {
    Slot& s = slots_[r.person_no()];
    const bool fresh = s.seen != gen_;
    if (fresh) {
      s.seen = gen_;
      ++uniq_;
    }
    if (r.has_visitor()) {
      if (s.visitor_seen != gen_) {
        s.visitor_seen = gen_;
        s.first_day = r.day_no();
      } else if (s.returned != gen_ && s.first_day != r.day_no()) {
        s.returned = gen_;
        ++returning_;
      }
    }
    return fresh;
  }
  int64_t uniq() const { return uniq_; }
  int64_t returning() const { return returning_; }

 private:
  // By person number, in one place so that a row touches one cache line: generation stamps,
  // and the first day (its number) of the person's visitor rows.
  struct Slot {
    uint32_t seen = 0, visitor_seen = 0, returned = 0, first_day = 0;
  };
  std::vector<Slot> slots_;
  uint32_t gen_ = 0;
  int64_t uniq_ = 0, returning_ = 0;
};

// Visitor id as stored (not trimmed) to the first day on which it occurs, "YYYY-MM-DD".
struct FirstSeenMap {
  TextIndex visitors;             // visitor id to its number
  std::vector<std::string> days;  // first day by visitor number

  std::optional<std::string_view> find(std::string_view visitor) const {
    auto no = visitors.find(visitor);
    if (!no) return std::nullopt;
    return days[*no];
  }
  size_t size() const { return days.size(); }
};

// The first day (SQLite's date of dt) of every non-empty visitor id over the whole store, all
// sites and all dates. A visitor none of whose times SQLite can read as a date has no entry.
// Reads the whole store: call it once per request.
FirstSeenMap first_seen_by_person(SQLite::Database& conn);

}  // namespace vantelor
