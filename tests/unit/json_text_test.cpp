// The JSON writer's exact text and the number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"

using namespace vantelor;

// The text has the fewest digits that read back as the same double, and a whole value keeps ".0".
// The form switches to an exponent at both ends: 1e15 and 0.0001 are written out, 1e16 and 1e-05
// are not.
TEST(JsonText, FloatForms) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},           {0.94, "0.94"},
      {1e-05, "1e-05"},       {1e16, "1e+16"},
      {-0.0, "-0.0"},         {0.0, "0.0"},
      {123456.5, "123456.5"}, {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},     {1e15, "1000000000000000.0"},
      {-2.5, "-2.5"},         {0.1 + 0.2, "0.30000000000000004"},
      {1.23e-7, "1.23e-07"},  {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.x), c.text) << c.text;
}

TEST(JsonText, NonFiniteIsABug) {
  // JSON has no spelling for NaN or infinity, so the writer throws instead of producing text that
  // a parser would reject.
  EXPECT_THROW(float_text(std::numeric_limits<double>::quiet_NaN()), std::logic_error);
  EXPECT_THROW(float_text(std::numeric_limits<double>::infinity()), std::logic_error);
}

TEST(JsonText, SeparatorsKeyOrderAndStrings) {
  json::object o;
  o["ok"] = true;
  // This key is set before "alpha" and must stay before it: output follows insertion order, not
  // the alphabet.
  o["zeta"] = 1;
  o["alpha"] = json::array{1.0, nullptr, "Привет", json::object{}};
  o["ctl"] = "a\"b\\c\n\r\t\b\f\x01\x1f";
  // The largest uint64 would not fit a signed 64-bit integer.
  o["big"] = static_cast<uint64_t>(18446744073709551615ull);
  EXPECT_EQ(json_bytes(o),
            "{\"ok\": true, \"zeta\": 1, \"alpha\": [1.0, null, \"Привет\", {}], "
            "\"ctl\": \"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\", \"big\": 18446744073709551615}");
}

TEST(JsonText, RoundingTiesToEvenOnBinaryValue) {
  EXPECT_EQ(round_dp(2.675, 2), 2.67);  // 2.675 is 2.67499999... in binary
  EXPECT_EQ(round_dp(0.125, 2), 0.12);  // exact tie goes to even
  // Also an exact tie, but here the even neighbour lies above.
  EXPECT_EQ(round_dp(0.375, 2), 0.38);
  EXPECT_EQ(round_dp(22.25, 1), 22.2);
  EXPECT_EQ(round_dp(-1.5, 0), -2.0);
}

TEST(JsonText, Truthiness) {
  EXPECT_FALSE(json_truthy(nullptr));
  EXPECT_FALSE(json_truthy(false));
  EXPECT_FALSE(json_truthy(0));
  EXPECT_FALSE(json_truthy(0.0));
  EXPECT_FALSE(json_truthy(""));
  EXPECT_FALSE(json_truthy(json::array{}));
  EXPECT_FALSE(json_truthy(json::object{}));
  // A non-empty string is true whatever it spells.
  EXPECT_TRUE(json_truthy("0"));
  EXPECT_TRUE(json_truthy(json::array{0}));
  EXPECT_TRUE(json_truthy(-1));
}
