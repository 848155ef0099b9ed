// Local wall-clock time helpers.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace vantelor {

// "YYYY-MM-DD HH:MM:SS" of the current local time.
std::string now_local_text();
// Current local time as 20 digits: year, month, day, hour, minute, second, microsecond.
std::string now_local_stamp();
// Current time in the HTTP date format ("Tue, 15 Dec 2026 02:43:19 GMT").
std::string http_date_now();
// Local time for the access log ("15/Dec/2026 02:43:19").
std::string log_time_now();

// Calendar arithmetic on the proleptic Gregorian calendar: days since 1970-01-01.
inline int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline int days_in_month(int y, int m) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kLengths[m - 1];
}

// a / b rounded towards minus infinity (times before 1970 fall on their own day).
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

inline void civil_from_days(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

}  // namespace vantelor
