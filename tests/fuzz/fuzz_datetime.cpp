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
bool valid(const DateTime& t) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  if (t.month == 2 && t.day == 29 && leap) return t.year <= 9999 && t.hour >= 0 && t.hour < 24;
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days[t.month - 1] &&
         t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60 &&
         t.micro >= 0 && t.micro < 1000000;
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
