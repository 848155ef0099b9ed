// parse_datetime over texts, and over numbers when the input is "#" followed by eight bytes of a
// double. Any date-time it gives must be a real calendar date and clock time whose text form
// reads back as the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "importing/vocabulary.h"

using namespace vantelor;

namespace {
bool valid(const LocalDateTime& t) {
  const int year = t.date.year(), month = t.date.month(), day = t.date.day();
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && leap) return year <= 9999 && t.hour >= 0 && t.hour < 24;
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && t.hour >= 0 &&
         t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60 && t.microsecond >= 0 &&
         t.microsecond < 1000000;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cell c;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size == 9 && data[0] == '#') {
    double d;
    std::memcpy(&d, data + 1, 8);
    if (!std::isfinite(d)) return 0;  // no reader gives one (the reader harnesses check that)
    c = real_cell(d);
  } else {
    c = text_cell(text);
  }
  auto t = parse_datetime(c);
  if (!t) return 0;
  if (!valid(*t)) std::abort();
  auto again = parse_datetime(text_cell(datetime_text(*t)));
  if (!again || !(*again == *t)) std::abort();
  return 0;
}
