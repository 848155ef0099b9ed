// Packed columns give back every value as pushed while they widen from one byte up to eight:
// values at each width's edges, nulls, negative and large ids, and a lookup dropped from a text
// index leaves its texts readable by number.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "reports/engine/packed_column.h"
#include "reports/engine/text_index.h"

using namespace vantelor;

TEST(PackedColumn, ValuesSurviveEveryWidening) {
  // Each run widens once more; the column's width is the one its largest value needs.
  const std::vector<std::pair<std::vector<uint32_t>, unsigned>> runs = {
      {{0, 1, 7, 253, UINT32_MAX, 0}, 1},                 // a null is stored as zero
      {{3, 254, UINT32_MAX, 255, 0}, 2},                  // 255 is 256 stored: two bytes
      {{9, 65534, 65535, UINT32_MAX, 1, 70000}, 3},       // past 65535 stored: three bytes
      {{1, 16777215, 5, UINT32_MAX - 1, UINT32_MAX}, 4},  // the largest number that is not null
  };
  for (const auto& [values, width] : runs) {
    NumberColumn col;
    std::vector<uint32_t> pushed;
    for (size_t round = 0; round < 300; ++round)  // long enough that the bytes move when widened
      for (uint32_t v : values) {
        col.push_back(v);
        pushed.push_back(v);
      }
    col.shrink_to_fit();
    EXPECT_EQ(col.width(), width);
    ASSERT_EQ(col.size(), pushed.size());
    for (size_t i = 0; i < pushed.size(); ++i) ASSERT_EQ(col[i], pushed[i]) << i;
    EXPECT_EQ(col.front(), pushed.front());
    EXPECT_EQ(col.back(), pushed.back());
  }

  IdColumn ids;
  const std::vector<int64_t> values = {
      1, 200, 70000, 1LL << 40, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0};
  for (int64_t v : values) ids.push_back(v);
  EXPECT_EQ(ids.width(), 8u);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(ids[i], values[i]) << i;
}

TEST(TextIndex, DroppedLookupKeepsTextsAndRefusesLookups) {
  TextIndex index;
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("visitor " + std::to_string(i));
  for (const std::string& t : texts) index.add(t);
  const size_t before = index.bytes();
  index.drop_lookup();
  EXPECT_LT(index.bytes(), before);
  ASSERT_EQ(index.size(), texts.size());
  for (uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(index.text(i), texts[i]);
  EXPECT_THROW(index.find("visitor 1"), std::logic_error);
  EXPECT_THROW(index.add("visitor 100"), std::logic_error);
}
