/*
 * Writes the current time as text in several layouts, in the machine's zone through local_tm or,
 * for the HTTP date, in UTC through gmtime_r. Month and weekday names come from fixed English
 * tables, so the locale cannot alter them.
 */
#include "common/timeutil.h"

#include <chrono>
#include <cstdio>

namespace vantelor {

namespace {
std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by tm_wday, where Sunday is 0, unlike Date::weekday, where Monday is 0.
const char* const kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}  // namespace

std::string now_local_text() {
  std::tm tm = local_tm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string now_local_stamp() {
  auto now = std::chrono::system_clock::now();
  // Seconds and microseconds come from one clock reading, so they cannot fall on different sides
  // of a second's change.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm = local_tm(secs);
  char buf[48];
  // Zero padding keeps the width fixed, so for four-digit years stamps compare as text in order of
  // their local time.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdayNames[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string log_time_now() {
  std::tm tm = local_tm(std::time(nullptr));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%s/%04d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace vantelor
