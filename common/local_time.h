// Calendar days and wall-clock date-times: the dt of an event as the import writes it and the
// reports read it.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantelor {

// A calendar day of the proleptic Gregorian calendar, as days since 1970-01-01.
struct Date {
  int32_t n = 0;

  static Date from_ymd(int y, int m, int d);  // fields must be valid
  // "YYYY-MM-DD" with a valid day, years 1 to 9999; anything else gives nothing.
  static std::optional<Date> parse(std::string_view text);
  static Date today();  // the machine's local date

  int year() const;
  int month() const;
  int day() const;
  int weekday() const { return static_cast<int>(((n % 7) + 7 + 3) % 7); }  // Monday 0 .. Sunday 6
  std::string text() const;                                                // "YYYY-MM-DD"

  Date operator+(int days) const { return Date{n + days}; }
  Date operator-(int days) const { return Date{n - days}; }
  int operator-(Date o) const { return n - o.n; }
  auto operator<=>(const Date&) const = default;
};

// A wall-clock date-time without zone; for a time of day alone only the clock fields count.
struct LocalDateTime {
  Date date;
  int hour = 0, minute = 0, second = 0, microsecond = 0;

  int weekday() const { return date.weekday(); }  // Monday 0
  // Seconds on a clock without time zones: differences of two values are wall-clock differences.
  int64_t naive_seconds() const {
    return int64_t{date.n} * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  }
  // Seconds since the Unix epoch, the time read in the machine's time zone.
  double epoch_seconds() const;
  // Milliseconds since the Unix epoch, truncated; cheap for many times of the same day.
  int64_t epoch_ms() const;
  std::string text() const;  // "YYYY-MM-DD HH:MM:SS"
  bool operator==(const LocalDateTime&) const = default;
};

// LocalDateTime::epoch_ms for the many times of one pass (one answer): the time zone is taken as
// it is when each day is first met, and the environment is not read again for every time.
class EpochMsClock {
 public:
  int64_t operator()(const LocalDateTime& t);

 private:
  int32_t day_ = INT32_MIN;
  bool steady_ = false;
  int64_t offset_ = 0;
};

// An ISO date and time: "YYYY-MM-DD", optionally followed by one separator character and
// "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.f..." and an optional zone suffix ("Z", "+03:00"),
// which is dropped, keeping the written wall-clock time. Gives nothing for anything else.
std::optional<LocalDateTime> parse_local_datetime(std::string_view text);

// Seconds since the Unix epoch of an ISO date-time read as local wall-clock time.
std::optional<double> timestamp_of(std::string_view text);

// True when s is "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" with a valid date and time: then SQLite's
// date(s) is its first ten characters.
bool is_plain_stored_time(std::string_view s);

// The first ten characters of a text (characters, not bytes): the day text of an event's dt.
std::string_view first_ten_chars(std::string_view s);

}  // namespace vantelor
