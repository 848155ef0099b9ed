// Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) and the reading of dt texts.
#include "common/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/text.h"
#include "common/timeutil.h"

namespace vantelor {

namespace {

// Reads exactly n ASCII digits from pos; a sign, a blank or too little text fails. out is written
// only on success, so a failed read leaves the caller's value alone.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of s, as a valid date with a year from 1 to 9999.
std::optional<Date> date_prefix(std::string_view s) {
  int y, m, d;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  // The order matters: days_in_month uses m as a table index, so the month must be known to be 1
  // to 12 first. "2023-02-29" fails here because 29 is more than 28.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return Date::from_ymd(y, m, d);
}

std::tm to_tm(const LocalDateTime& t) {
  std::tm tm{};
  tm.tm_year = t.date.year() - 1900;
  tm.tm_mon = t.date.month() - 1;
  tm.tm_mday = t.date.day();
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime work out whether summer time applies; 0 would shift summer times in zones that
  // have it.
  tm.tm_isdst = -1;
  return tm;
}

int64_t mktime_seconds(const LocalDateTime& t) {
  // mktime normalises the struct it is given, so it works on a local one and t stays untouched.
  std::tm tm = to_tm(t);
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

Date Date::from_ymd(int y, int m, int d) { return Date{static_cast<int32_t>(days_from_civil(y, m, d))}; }

std::optional<Date> Date::parse(std::string_view text) {
  // date_prefix accepts text after the date, so this length check is what makes the whole text
  // count.
  if (text.size() != 10) return std::nullopt;
  return date_prefix(text);
}

Date Date::today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int Date::year() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  return y;
}
int Date::month() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  return m;
}
int Date::day() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  return d;
}

std::string Date::text() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

double LocalDateTime::epoch_seconds() const { return static_cast<double>(mktime_seconds(*this)) + microsecond / 1e6; }

namespace {

// The offset of the machine's clock from the zone-free one over date, and whether it holds the
// whole day (no clock change).
void day_offset(Date date, bool& steady, int64_t& offset) {
  LocalDateTime first{date, 0, 0, 0, 0}, last{date, 23, 59, 59, 0};
  // mktime reads the fields as local time, naive_seconds as if they were UTC. Three hours ahead of
  // UTC, 1970-01-01 00:00:00 gives -10800 - 0 = -10800.
  const int64_t o1 = mktime_seconds(first) - first.naive_seconds();
  const int64_t o2 = mktime_seconds(last) - last.naive_seconds();
  steady = o1 == o2;
  offset = o1;
}

}  // namespace

int64_t LocalDateTime::epoch_ms() const {
  // mktime costs about a microsecond: a clock per thread works out each day's offset once, and
  // starts again when the time zone changes.
  thread_local EpochMsClock clock;
  thread_local std::string clock_tz;
  const char* tz_env = std::getenv("TZ");
  std::string_view tz = tz_env ? tz_env : "\x01";  // distinguishes "unset" from ""
  if (clock_tz != tz) {
    clock = EpochMsClock{};
    // A copy is kept because the memory behind getenv may change when the environment does.
    clock_tz = tz;
  }
  return clock(*this);
}

int64_t EpochMsClock::operator()(const LocalDateTime& t) {
  // day_ starts at INT32_MIN, far from the days of years 1 to 9999, so the first call works out an
  // offset.
  if (day_ != t.date.n) {
    day_offset(t.date, steady_, offset_);
    day_ = t.date.n;
  }
  // On a day with a clock change one offset does not fit all times, so mktime is asked for each.
  // On a steady day with offset -10800, 1970-01-01 03:00:00 gives 10800 - 10800 = 0.
  const int64_t secs = steady_ ? t.naive_seconds() + offset_ : mktime_seconds(t);
  return secs * 1000 + t.microsecond / 1000;
}

std::string LocalDateTime::text() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", date.text().c_str(), hour, minute, second);
  return buf;
}

std::optional<LocalDateTime> parse_local_datetime(std::string_view s) {
  auto date = date_prefix(s);
  if (!date) return std::nullopt;
  LocalDateTime t;
  t.date = *date;
  if (s.size() == 10) return t;
  // one separator character of any kind (a blank, "T"), then the time
  size_t p = 10;
  // date_prefix has ensured ten bytes and the text is longer, so s[10] exists. p moves past the
  // whole character, which may take several bytes; invalid UTF-8 is refused.
  if (utf8_next(s, p) < 0) return std::nullopt;
  if (!digits(s, p, 2, t.hour) || t.hour > 23) return std::nullopt;
  p += 2;
  // Each finer field is read only after the coarser one, and p stays just behind the last field
  // read. Fields not written keep their 0.
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, t.minute) || t.minute > 59) return std::nullopt;
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, t.second) || t.second > 59) return std::nullopt;
      p += 3;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        size_t q = p + 1, n = 0;
        int us = 0;
        while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
          // Digits after the sixth are passed over, not rounded, which keeps us below 1000000.
          if (n < 6) us = us * 10 + (s[q] - '0');
          ++n;
          ++q;
        }
        if (n == 0) return std::nullopt;
        // Scales short fractions to microseconds: ".5" is read as 5 and becomes 500000.
        for (size_t k = n; k < 6; ++k) us *= 10;
        t.microsecond = us;
        p = q;
      }
    }
  }
  if (p == s.size()) return t;
  // a zone suffix: Z, or +HH, +HH:MM, +HHMM, optionally with seconds
  std::string_view z = s.substr(p);
  if (z == "Z") return t;
  if (z[0] != '+' && z[0] != '-') return std::nullopt;
  int v;
  // The zone's digits are checked for form only; v is thrown away.
  if (z.size() == 3 && digits(z, 1, 2, v)) return t;
  if (z.size() == 5 && digits(z, 1, 4, v)) return t;
  if (z.size() >= 6 && z[3] == ':' && digits(z, 1, 2, v) && digits(z, 4, 2, v)) {
    if (z.size() == 6) return t;
    if (z.size() == 9 && z[6] == ':' && digits(z, 7, 2, v)) return t;
  }
  return std::nullopt;
}

std::optional<double> timestamp_of(std::string_view text) {
  auto t = parse_local_datetime(text);  // "T" as the separator reads like a blank
  if (!t) return std::nullopt;
  return t->epoch_seconds();
}

bool is_plain_stored_time(std::string_view s) {
  // Stricter than parse_local_datetime: "T", fractions, zones and shortened times are refused.
  // Length 19 also keeps the fixed positions below in range, the last being s[18].
  if (s.size() != 10 && s.size() != 19) return false;
  if (!Date::parse(s.substr(0, 10))) return false;
  if (s.size() == 10) return true;
  auto two = [&](size_t p, int max) {
    return s[p] >= '0' && s[p] <= '9' && s[p + 1] >= '0' && s[p + 1] <= '9' &&
           (s[p] - '0') * 10 + (s[p + 1] - '0') <= max;
  };
  return s[10] == ' ' && two(11, 23) && s[13] == ':' && two(14, 59) && s[16] == ':' && two(17, 59);
}

std::string_view first_ten_chars(std::string_view s) {
  // In ASCII, bytes and characters are the same, so the cut needs no decoding.
  if (s.size() <= 10) {
    bool ascii = true;
    for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return s;
  } else {
    bool ascii = true;
    for (size_t i = 0; i < 10; ++i) ascii &= static_cast<unsigned char>(s[i]) < 0x80;
    if (ascii) return s.substr(0, 10);
  }
  // Otherwise characters are stepped over one by one: ten Cyrillic letters give 20 bytes. An
  // invalid sequence counts as one character. The result is a view into s and must not outlive its
  // bytes.
  size_t i = 0;
  for (int n = 0; n < 10 && i < s.size(); ++n) utf8_next(s, i);
  return s.substr(0, i);
}

}  // namespace vantelor
