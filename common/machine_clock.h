// The machine's time zone as offsets from UTC: the stored times are its wall clock, and a
// browser in another zone shows them by these offsets instead of its own.
#pragma once
#include <cstdint>
#include <vector>

namespace vantelor {

struct ZoneChange {
  int64_t from_ms = 0;     // the first millisecond with this offset
  int offset_minutes = 0;  // local time minus UTC
};

struct MachineZone {
  int first_offset_minutes = 0;     // before the first change (and before the scanned span)
  std::vector<ZoneChange> changes;  // ascending; the last holds on after the scanned span
};

// The machine's offsets from 1990 to 2060, worked out once.
const MachineZone& machine_zone();
// The offset at an epoch time, in minutes.
int offset_minutes_at(int64_t epoch_seconds);

}  // namespace vantelor
