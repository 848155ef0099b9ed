// Query decoding, form encoding and the UTF-8 helpers.
#include <gtest/gtest.h>

#include "common/query.h"
#include "common/text.h"

using namespace vantelor;

// The decoder splits on "&", then on the first "=", and decodes last, so "k=v=w" keeps "v=w" and
// "%2B" yields a plus while a bare "+" yields a space. Repeated names gather their values in
// order, names are case-sensitive, and everything from "#" on is dropped.
TEST(QueryParamsDecoding, Cases) {
  struct Case {
    const char* raw;
    QueryParams expected;
  } cases[] = {
      {"", {}},
      {"site=__all__&date_from=2026-03-23", {{"site", {"__all__"}}, {"date_from", {"2026-03-23"}}}},
      {"a=1&a=2&b=3&a=4", {{"a", {"1", "2", "4"}}, {"b", {"3"}}}},
      {"a=&b=1&c", {{"b", {"1"}}}},     // empty value and no "=" dropped
      {"site=+", {{"site", {" "}}}},    // emptiness tested before decoding
      {"x=a;b=c", {{"x", {"a;b=c"}}}},  // ";" is ordinary
      {"q=%D0%A2%D0%A6+1", {{"q", {"ТЦ 1"}}}},
      {"q=%FF%41",
       {{"q",
         {"\xEF\xBF\xBD"
          "A"}}}},                      // invalid UTF-8 becomes U+FFFD
      {"q=%zz%4", {{"q", {"%zz%4"}}}},  // bad escapes stay as they are
      {"a%2Bb=1%2B1", {{"a+b", {"1+1"}}}},
      {"k=v=w", {{"k", {"v=w"}}}},
      {"Site=1&site=2", {{"Site", {"1"}}, {"site", {"2"}}}},
      {"a=1#frag&b=2", {{"a", {"1"}}}},
      {"=1", {{"", {"1"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.raw), c.expected) << c.raw;
}

TEST(QueryParamsDecoding, FormEncoding) {
  // Pairs are written in the order given. Only the space turns into "+"; "Ц" is escaped byte by
  // byte as D0 A6.
  EXPECT_EQ(urlencode({{"lang", "ru"}, {"site", "__all__"}, {"q", "a b~.-_"}, {"c", "Ц/&="}}),
            "lang=ru&site=__all__&q=a+b~.-_&c=%D0%A6%2F%26%3D");
}

TEST(Utf8, RepairUsesMaximalSubparts) {
  EXPECT_EQ(utf8_repair("ok"), "ok");
  EXPECT_EQ(utf8_repair("\xE2\x82"), "\xEF\xBF\xBD");                              // truncated sequence: one mark
  EXPECT_EQ(utf8_repair("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong: two marks
  EXPECT_EQ(utf8_repair("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // These bytes would encode U+110000, one past the last code point, U+10FFFF.
  EXPECT_FALSE(utf8_valid("\xF4\x90\x80\x80"));
  EXPECT_TRUE(utf8_valid("Магазин 1 → выход"));
}

TEST(Text, TrimLowerHead) {
  // The trailing C2 A0 is a no-break space, so trimming must know more than ASCII blanks; the
  // inner space stays.
  EXPECT_EQ(trim(" \t\n x y \xC2\xA0\r\n"), "x y");
  EXPECT_EQ(trim("\xE3\x80\x80z\xE2\x80\x83"), "z");
  EXPECT_EQ(lower("ДЕМО ТЦ Network Ёж"), "демо тц network ёж");
  EXPECT_EQ(utf8_head("2026-03-23 08:00:05", 10), "2026-03-23");
  // The limit counts characters, not bytes: each "Д" takes two bytes, so a byte limit of 2 would
  // keep just one.
  EXPECT_EQ(utf8_head("ДДД", 2), "ДД");
}

TEST(Text, RandomTokensAreUrlSafe) {
  std::string a = random_token(32), b = random_token(32);
  // The lengths match unpadded base64: 32 bytes are 256 bits, which at 6 bits a character round up
  // to 43, and 16 bytes round up to 22.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(random_token(16).size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}
