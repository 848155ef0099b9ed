// Small pieces of the analyst's tools: sheet names the XLSX format takes, and the day a year
// before a day.
#include <gtest/gtest.h>

#include "reports/compare.h"
#include "server/section_workbook.h"

using namespace vantelor;

TEST(SheetName, KeepsWhatTheFormatTakes) {
  const struct {
    const char* title;
    const char* name;
  } cases[] = {
      {"Сводка", "Сводка"},
      {"Трафик: детекции и визиты", "Трафик  детекции и визиты"},  // ":" is not allowed
      {"[a]*b?c/d\\e", "a  b c d e"},
      {"'Кавычки'", "Кавычки"},
      {"Визиты: возраст × час и ещё много слов", "Визиты  возраст × час и ещё мно"},  // 31 characters
      {"", "Лист 3"},
      {" : ", "Лист 3"},
      {"Таб\tуляция", "Таб уляция"},
  };
  for (const auto& c : cases) EXPECT_EQ(sheet_name(c.title, 3), c.name) << c.title;
}

TEST(YearBefore, SameMonthAndDayOrTheLastOfFebruary) {
  const struct {
    const char* day;
    const char* before;
  } cases[] = {
      {"2026-06-01", "2025-06-01"}, {"2026-01-01", "2025-01-01"}, {"2028-02-29", "2027-02-28"},
      {"2029-02-28", "2028-02-28"}, {"2025-03-01", "2024-03-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(year_before(*Date::parse(c.day)).text(), c.before) << c.day;
}
