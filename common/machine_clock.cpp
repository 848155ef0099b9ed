#include "common/machine_clock.h"

#include <ctime>

#include "common/timeutil.h"

namespace vantelor {

int offset_minutes_at(int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

namespace {

MachineZone scan_zone() {
  // A day's step finds every change (zones change at most a few times a year); the second of a
  // change is then found by halving.
  const int64_t from = days_from_civil(1990, 1, 1) * 86400, to = days_from_civil(2060, 1, 1) * 86400;
  MachineZone z;
  z.first_offset_minutes = offset_minutes_at(from);
  int current = z.first_offset_minutes;
  for (int64_t t = from + 86400; t <= to; t += 86400) {
    const int now = offset_minutes_at(t);
    if (now == current) continue;
    int64_t lo = t - 86400, hi = t;  // offset at lo is `current`, at hi is `now`
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (offset_minutes_at(mid) == current ? lo : hi) = mid;
    }
    z.changes.push_back({hi * 1000, now});
    current = now;
  }
  return z;
}

}  // namespace

const MachineZone& machine_zone() {
  static const MachineZone zone = scan_zone();
  return zone;
}

}  // namespace vantelor
