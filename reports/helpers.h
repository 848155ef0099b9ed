// Classification and statistics helpers that every report shares: who a person is, gender
// and age bins, camera roles, zone titles, distinct persons, bucket plans, first days of
// visitors, quality buckets, mean, median and percentile.
//
// All are pure functions of their arguments except first_seen_by_person, which reads the
// store. Texts returned as std::string_view are either fixed texts or views into the rows
// given (valid while their Selection lives).
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reports/engine/row_selection.h"
#include "reports/engine/text_index.h"

namespace vantelor {

inline constexpr std::array<std::string_view, 8> kAgeBins = {"0-12",  "13-17", "18-24", "25-34",
                                                             "35-44", "45-54", "55-64", "65+"};
inline constexpr std::string_view kNoAgeBinLabel = "—";  // an age that no bin holds, or none

inline constexpr std::array<std::string_view, 10> kQualityBins = {"0-9",   "10-19", "20-29", "30-39", "40-49",
                                                                  "50-59", "60-69", "70-79", "80-89", "90-100"};

// "00:00" .. "23:00": the hour labels of every hourly series.
inline constexpr std::array<std::string_view, 24> kHourLabels = {
    "00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00", "08:00", "09:00", "10:00", "11:00",
    "12:00", "13:00", "14:00", "15:00", "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"};

// ---- Classification ------------------------------------------------------------------------

// "m", "f" or "u" for a gender text in any of its spellings (Russian included); a null gender
// reads as the empty text, which is "u".
std::string_view gender_key_of(std::string_view gender);
// "Мужчины", "Женщины", or "Не определено" for "u" and anything else.
std::string_view gender_label(std::string_view key);

// The bin of kAgeBins that holds the age, or kNoAgeBinLabel for a null or negative age.
// (DetectionRow::age is already an integer: see there for ages stored in other forms.)
std::string_view age_bin_of(std::optional<int64_t> age);

// "exit" when label or event type names an exit (tested first), else "entry" when one names
// an entrance, else "zone". Case-insensitive substring tests, Russian words included.
std::string_view camera_role(std::string_view label, std::string_view event_type = {});

// The row's zone, else its camera, trimmed; "Зона без названия" when both are empty.
std::string_view zone_title_of(const DetectionRow& row);

// The person key: the trimmed visitor id, or "event_" and the row id. Every row read by select_rows
// carries its id, so the position (kept for the callers that walk a list) is never needed.
inline std::string_view person_key(const DetectionRow& row, size_t /*position*/ = 0) { return row.person(); }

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

// Quality percent of a confidence: c × 100 when c is at most 1, otherwise c itself.
inline double quality_pct(double c) { return c <= 1.0 ? c * 100.0 : c; }

// The bin of kQualityBins of a confidence; a null confidence is "70-79".
std::string_view quality_bucket(std::optional<double> confidence);

// ---- Persons -------------------------------------------------------------------------------

// Distinct person keys among the rows. The Selection form is exact and free; the list forms
// hash the keys, so rows from different selections may be mixed.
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
    const uint32_t p = r.person_no();
    const bool fresh = seen_[p] != gen_;
    if (fresh) {
      seen_[p] = gen_;
      ++uniq_;
    }
    if (r.has_visitor()) {
      if (visitor_seen_[p] != gen_) {
        visitor_seen_[p] = gen_;
        first_day_[p] = r.day_no();
      } else if (returned_[p] != gen_ && first_day_[p] != r.day_no()) {
        returned_[p] = gen_;
        ++returning_;
      }
    }
    return fresh;
  }
  int64_t uniq() const { return uniq_; }
  int64_t returning() const { return returning_; }

 private:
  std::vector<uint32_t> seen_, visitor_seen_, returned_;  // generation stamps by person number
  std::vector<uint32_t> first_day_;                       // first day (its number) of the person's visitor rows
  uint32_t gen_ = 0;
  int64_t uniq_ = 0, returning_ = 0;
};

// ---- Buckets and first days ------------------------------------------------------------------

// The most day buckets a plan holds (a little over a century): no real range comes near it,
// while a request for 0001-01-01..9999-12-31 would otherwise ask for millions of labels.
inline constexpr int kMaxBucketDays = 36600;

// "hour" with the 24 kHourLabels for ranges of one or two days (both days fold into the same
// hours), else "day" with one "YYYY-MM-DD" label per day from d1 to d2, cut after the first
// kMaxBucketDays days.
struct BucketPlan {
  std::string_view kind;
  std::vector<std::string> labels;
};
BucketPlan bucket_plan(Date d1, Date d2);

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

// ---- Statistics ----------------------------------------------------------------------------
// The sequences below may hold numbers or std::optional numbers; nulls are dropped.

// (current − previous) × 100 / previous; null when previous is null or 0.
std::optional<double> percent_change(double current, std::optional<double> previous);

namespace detail {
template <class T>
bool present(const T&) {
  return true;
}
template <class T>
bool present(const std::optional<T>& v) {
  return v.has_value();
}
template <class T>
double number(const T& v) {
  return static_cast<double>(v);
}
template <class T>
double number(const std::optional<T>& v) {
  return static_cast<double>(*v);
}
template <class R>
std::vector<double> numbers(const R& values) {
  std::vector<double> out;
  if constexpr (requires { values.size(); }) out.reserve(values.size());
  for (const auto& v : values)
    if (present(v)) out.push_back(number(v));
  return out;
}
std::optional<double> median_of(std::vector<double> a);
std::optional<double> percentile_of(std::vector<double> a, double pct);
}  // namespace detail

// Sum (left to right) divided by count; null when nothing is left.
template <class R>
std::optional<double> average(const R& values) {
  double sum = 0;
  size_t n = 0;
  for (const auto& v : values)
    if (detail::present(v)) {
      sum += detail::number(v);
      ++n;
    }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// The middle value, or the mean of the two middle values; null when nothing is left.
template <class R>
std::optional<double> median(const R& values) {
  return detail::median_of(detail::numbers(values));
}

// The median of numbers given as (value, how many times) pairs, equal to median of the
// numbers written out: for a column's few distinct values counted over many rows.
std::optional<double> median_of_counts(std::vector<std::pair<double, int64_t>> counts);

// Linear interpolation between the two nearest ranks, k = (n − 1) × pct / 100; pct in 0..100.
template <class R>
std::optional<double> percentile(const R& values, double pct) {
  return detail::percentile_of(detail::numbers(values), pct);
}

// median() and percentile(·, 90) of the numbers number(v) of the values, selected in one copy:
// the percentile's ranks lie in the part above the median that selecting the median leaves.
// number must keep the values' order.
template <class T, class Number>
std::pair<std::optional<double>, std::optional<double>> median_and_p90(std::vector<T> a, Number number) {
  const size_t n = a.size();
  if (n <= 2) {
    std::vector<double> s;
    for (const T& v : a) s.push_back(number(v));
    return {median(s), percentile(s, 90)};
  }
  const size_t mid = n / 2;
  const auto at = [&](size_t i) { return a.begin() + static_cast<ptrdiff_t>(i); };
  std::nth_element(a.begin(), at(mid), a.end());
  double p50 = number(a[mid]);
  if (n % 2 == 0) p50 = (number(*std::max_element(a.begin(), at(mid))) + p50) / 2.0;
  const double k = static_cast<double>(n - 1) * 90 / 100.0;  // as percentile() works it out
  const double f = std::floor(k), c = std::ceil(k);
  const auto fi = static_cast<size_t>(f);
  std::nth_element(at(mid), at(fi), a.end());
  double p90 = number(a[fi]);
  if (f != c) p90 = p90 * (c - k) + number(*std::min_element(at(fi + 1), a.end())) * (k - f);
  return {p50, p90};
}
inline std::pair<std::optional<double>, std::optional<double>> median_and_p90(std::vector<double> a) {
  return median_and_p90(std::move(a), [](double v) { return v; });
}

// A statistic as the answers send it: the number, or null when there is none.
inline json::value number_or_null(std::optional<double> v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace vantelor
