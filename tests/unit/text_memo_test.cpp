// The text memo in front of slower lookups: exact matches only (texts that share their first
// and last eight bytes, empty text, one-byte differences), and a full memo adds nothing more
// while it keeps answering for what it holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/engine/text_index.h"

using namespace vantelor;

TEST(TextMemo, ExactMatchesAndAFullMemo) {
  std::vector<std::string> texts = {"", "a", "b", "ab", "Вход 1", "Вход 2", "Вход 1 ", " Вход 1"};
  // longer than 16 bytes with the same first and last eight bytes
  texts.push_back("Магазин на Ленина, 1");
  texts.push_back("Магазин у Ленина, 1");
  texts.push_back("Магазин на Ленина, 1!");
  for (int i = 0; i < 1000; ++i) texts.push_back("site-" + std::to_string(i));

  TextMemo memo;
  for (uint32_t i = 0; i < texts.size(); ++i) memo.put(texts[i], i);
  size_t held = 0;
  for (uint32_t i = 0; i < texts.size(); ++i) {
    auto v = memo.find(texts[i]);
    if (!v) continue;
    ++held;
    EXPECT_EQ(*v, i) << texts[i];
  }
  EXPECT_EQ(held, 512u);  // half of its slots: the first texts put
  for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(memo.find(texts[i]), i) << texts[i];
  EXPECT_FALSE(memo.find(texts.back()));
  EXPECT_FALSE(memo.find("Вход"));
  EXPECT_FALSE(memo.find("Магазин на Ленина, 2"));

  memo.put("a", 99);  // a text it holds keeps its number
  EXPECT_EQ(memo.find("a"), 1u);
}
