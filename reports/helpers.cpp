// Classification and statistics helpers shared by the reports.
#include "reports/helpers.h"

#include <sqlite3.h>

#include <cmath>
#include <unordered_map>

#include "common/text.h"

namespace vantelor {

namespace {

// The two overloads let the templates below walk a list of rows or a list of row pointers with the
// same loop. Both hand back the caller's own row, so views taken from it outlive the loop.
const DetectionRow& row_of(const DetectionRow& r) { return r; }
const DetectionRow& row_of(const DetectionRow* r) { return *r; }

template <class Rows>
int64_t count_persons(const Rows& rows) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(rows.size());
  for (const auto& r : rows) seen.insert(row_of(r).person());
  return static_cast<int64_t>(seen.size());
}

// Remembers the day of each visitor's first row and flags the visitor when a later row has a
// different day. Days are only compared for inequality, so the rows need no time order. With rows
// A on the 1st, B on the 1st, A on the 2nd, order is A, B and the result is A.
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
    // try_emplace leaves an existing entry as it is, so first_day stays that of the visitor's
    // first row.
    auto [it, fresh] = by_visitor.try_emplace(r.person(), Seen{r.day()});
    if (fresh) {
      order.push_back(r.person());
    } else if (it->second.first_day != r.day()) {
      it->second.returning = true;
    }
  }
  std::vector<std::string_view> out;
  // Walks order and not the map, whose iteration order is unspecified. Each key in order was put
  // in the map above, so the lookup adds nothing.
  for (auto v : order)
    if (by_visitor[v].returning) out.push_back(v);
  return out;
}

}  // namespace

// ---- Classification ------------------------------------------------------------------------

std::string_view gender_key_of(std::string_view gender) {
  std::string_view t = trim_view(gender);
  if (t == "male") return "m";
  if (t == "female") return "f";
  // the longest spelling is "мужчина" (14 bytes); nothing longer lowers to one
  if (t.empty() || t.size() > 32) return "u";
  // The buffer keeps its capacity between calls and is separate for each thread. Results are fixed
  // texts and never views of it, so the next call may overwrite it.
  thread_local std::string low;
  low.clear();
  lower_append(low, t);
  static const std::string_view men[] = {"m", "man", "male", "м", "муж", "мужчина"};
  static const std::string_view women[] = {"f", "woman", "female", "ж", "жен", "женщина"};
  for (auto w : men)
    if (low == w) return "m";
  for (auto w : women)
    if (low == w) return "f";
  return "u";
}

std::string_view gender_label(std::string_view key) {
  if (key == "m") return "Мужчины";
  if (key == "f") return "Женщины";
  return "Не определено";
}

std::string_view age_bin_of(std::optional<int64_t> age) {
  if (!age || *age < 0) return kNoAgeBinLabel;
  // Inclusive upper bounds, index for index with kAgeBins. Age 17 fails 12, passes 17 and gets
  // "13-17"; 65 passes none and falls to "65+".
  static const int64_t upper[] = {12, 17, 24, 34, 44, 54, 64};
  for (size_t i = 0; i < 7; ++i)
    if (*age <= upper[i]) return kAgeBins[i];
  return kAgeBins[7];
}

std::string_view camera_role(std::string_view label, std::string_view event_type) {
  thread_local std::string text;
  text.clear();
  lower_append(text, label);
  // The space keeps a word from forming across the join, such as a label ending in "ex" before an
  // event type starting with "it".
  text.push_back(' ');
  lower_append(text, event_type);
  if (text.find("exit") != std::string::npos || text.find("выход") != std::string::npos) return "exit";
  if (text.find("entry") != std::string::npos || text.find("entrance") != std::string::npos ||
      text.find("вход") != std::string::npos)
    return "entry";
  return "zone";
}

std::string_view zone_title_of(const DetectionRow& row) {
  if (row.zone()) {
    std::string_view z = trim_view(*row.zone());
    if (!z.empty()) return z;
  }
  if (row.camera_id()) {
    std::string_view c = trim_view(*row.camera_id());
    if (!c.empty()) return c;
  }
  return "Зона без названия";
}

// A confidence of 0.85 becomes 85, index 8, "80-89". One of 1.0 becomes 100, index 10, which the
// cap brings back to the last bin.
std::string_view quality_bucket(std::optional<double> confidence) {
  if (!confidence) return kQualityBins[7];
  double v = *confidence;
  if (v <= 1.0) v *= 100.0;
  double idx = std::floor(v / 10.0);
  // Must come before the cast below: converting a negative number or NaN to size_t is undefined.
  if (!(idx > 0)) return kQualityBins[0];  // negative values (and NaN, never stored)
  if (idx >= 9) return kQualityBins[9];
  return kQualityBins[static_cast<size_t>(idx)];
}

// ---- Persons -------------------------------------------------------------------------------

int64_t unique_persons(const Selection& sel) { return sel.person_count; }
int64_t unique_persons(std::span<const DetectionRow> rows) { return count_persons(rows); }
int64_t unique_persons(std::span<const DetectionRow* const> rows) { return count_persons(rows); }

// The vector keeps days in order of appearance while index maps a day to its position, so a day
// that comes back after another one still reaches its first entry. Days and persons are views into
// the rows.
std::vector<DayPersons> day_persons(std::span<const DetectionRow> rows) {
  std::vector<DayPersons> out;
  std::unordered_map<std::string_view, size_t> index;
  for (const auto& r : rows) {
    // rows come in time order, so the day is nearly always the last one seen
    if (out.empty() || out.back().day != r.day()) {
      // out.size() is the position the new entry gets from the push_back that follows.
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
    // A null data pointer marks a person with no row so far. The day stored next therefore needs a
    // non-null pointer, or the person's second row would enter first_row again.
    if (fd.data() == nullptr) {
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

SubsetPersons::SubsetPersons(const Selection& sel)
    : seen_(sel.person_count, 0),
      visitor_seen_(sel.person_count, 0),
      returned_(sel.person_count, 0),
      first_day_(sel.person_count) {
  // Stamps start at 0, as gen_ does. Moving to generation 1 makes them all stale; without it every
  // person would look already seen.
  next();
}

// Raising the generation outdates every stamp at once, so no array is cleared. first_day_ keeps
// old values, but add() reads it only after visitor_seen_ matches the current generation.
void SubsetPersons::next() {
  ++gen_;
  uniq_ = returning_ = 0;
}

// ---- Buckets and first days ------------------------------------------------------------------

BucketPlan bucket_plan(Date d1, Date d2) {
  BucketPlan plan;
  // Both ends count, so equal dates give 1. A d2 before d1 gives 0 or less and also ends in the
  // hour plan.
  int days = (d2 - d1) + 1;
  if (days <= 2) {
    plan.kind = "hour";
    plan.labels.assign(kHourLabels.begin(), kHourLabels.end());
    return plan;
  }
  plan.kind = "day";
  Date last = days > kMaxBucketDays ? d1 + (kMaxBucketDays - 1) : d2;
  plan.labels.reserve(static_cast<size_t>(last - d1) + 1);
  for (Date d = d1; d <= last; d = d + 1) plan.labels.push_back(d.text());
  return plan;
}

FirstSeenMap first_seen_by_person(SQLite::Database& conn) {
  // A plain scan of two columns grouped here is several times faster than GROUP BY in SQL.
  // Times in the stored form give their day directly; any other form asks SQLite's date().
  sqlite3* db = conn.getHandle();
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* date_of = nullptr;
  // Frees both statements before throwing. sqlite3_finalize ignores a null pointer, so this works
  // before date_of is prepared.
  auto check = [&](int rc) {
    if (rc != SQLITE_OK) {
      sqlite3_finalize(scan);
      sqlite3_finalize(date_of);
      throw SQLite::Exception(db, rc);
    }
  };
  // Null ids drop out too, since comparing NULL with <> is not true in SQL.
  check(sqlite3_prepare_v2(db, "SELECT visitor_id, dt FROM detections WHERE visitor_id <> ''", -1, &scan, nullptr));
  FirstSeenMap first;
  uint32_t last = UINT32_MAX;
  std::string odd_day;
  int rc;
  while ((rc = sqlite3_step(scan)) == SQLITE_ROW) {
    auto vp = reinterpret_cast<const char*>(sqlite3_column_text(scan, 0));
    // The byte count is read after the text, so that it measures the UTF-8 form. The view holds
    // only until the next step of scan.
    std::string_view visitor(vp, static_cast<size_t>(sqlite3_column_bytes(scan, 0)));
    auto tp = reinterpret_cast<const char*>(sqlite3_column_text(scan, 1));
    std::string_view dt =
        tp ? std::string_view(tp, static_cast<size_t>(sqlite3_column_bytes(scan, 1))) : std::string_view();
    std::string_view day;
    if (tp && is_plain_stored_time(dt)) {
      day = dt.substr(0, 10);
    } else {
      if (!date_of) check(sqlite3_prepare_v2(db, "SELECT date(?)", -1, &date_of, nullptr));
      // A statement that has been stepped refuses new bindings until it is reset.
      sqlite3_reset(date_of);
      check(sqlite3_bind_value(date_of, 1, sqlite3_column_value(scan, 1)));
      // A null dt gives a null date and is skipped here, before the visitor is added, so visitors
      // and days stay the same length.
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
        // One day is appended per new visitor, which keeps days indexed by visitor number.
        first.days.emplace_back(day);
        continue;
      }
    }
    // The scan has no ORDER BY, so an earlier day may turn up later. Text comparison is enough
    // because "YYYY-MM-DD" sorts as dates do.
    if (day < first.days[last]) first.days[last].assign(day);
  }
  sqlite3_finalize(scan);
  sqlite3_finalize(date_of);
  // A scan that stopped on an error throws, so a partly filled map is never returned.
  if (rc != SQLITE_DONE) throw SQLite::Exception(db, rc);
  return first;
}

// ---- Statistics ----------------------------------------------------------------------------

std::optional<double> percent_change(double current, std::optional<double> previous) {
  if (!previous || *previous == 0) return std::nullopt;
  // 150 after 120 gives 30 × 100 / 120 = 25.
  return (current - *previous) * 100.0 / *previous;
}

// Finds the middle positions by walking the sorted pairs and subtracting counts, without writing
// the numbers out. For (10, 2) and (20, 2), n is 4: position 2 falls on 20, position 1 on 10, and
// the median is 15.
std::optional<double> median_of_counts(std::vector<std::pair<double, int64_t>> counts) {
  std::sort(counts.begin(), counts.end());
  int64_t n = 0;
  for (const auto& c : counts) n += c.second;
  if (n == 0) return std::nullopt;
  // the values at 0-based positions k and, for an even count, k − 1
  auto at = [&](int64_t k) {
    for (const auto& [value, count] : counts) {
      if (k < count) return value;
      k -= count;
    }
    return counts.back().first;
  };
  const double upper = at(n / 2);
  if (n % 2 == 1) return upper;
  return (at(n / 2 - 1) + upper) / 2.0;
}

namespace detail {

std::optional<double> median_of(std::vector<double> a) {
  if (a.empty()) return std::nullopt;
  size_t n = a.size(), mid = n / 2;
  // Puts the upper middle value in place with nothing larger before it, so the lower middle is the
  // maximum of the front part. For 4, 1, 3, 2 these are 3 and 2, giving 2.5.
  std::nth_element(a.begin(), a.begin() + static_cast<ptrdiff_t>(mid), a.end());
  double upper = a[mid];
  if (n % 2 == 1) return upper;
  double lower = *std::max_element(a.begin(), a.begin() + static_cast<ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// For 10, 20, 30, 40 and pct 90, k is 2.7, so the ranks are 2 and 3 and the result is 30 × 0.3 +
// 40 × 0.7 = 37.
std::optional<double> percentile_of(std::vector<double> a, double pct) {
  if (a.empty()) return std::nullopt;
  double k = static_cast<double>(a.size() - 1) * pct / 100.0;
  double f = std::floor(k), c = std::ceil(k);
  auto rank = [&](double r) {
    auto it = a.begin() + static_cast<ptrdiff_t>(r);
    std::nth_element(a.begin(), it, a.end());
    return *it;
  };
  // A whole k must return here: both weights below would be 0, and at pct 100 there is no element
  // after f.
  if (f == c) return rank(k);
  double lo = rank(f);
  // after nth_element at f, everything after f is >= a[f]: the next rank is their minimum
  double hi = *std::min_element(a.begin() + static_cast<ptrdiff_t>(f) + 1, a.end());
  return lo * (c - k) + hi * (k - f);
}

}  // namespace detail

}  // namespace vantelor
