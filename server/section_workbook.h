// The workbook of one section of the app: a first sheet naming the section, the site, the period
// and when it was made, then one sheet per card with its table as the app shows it. The app
// sends the tables; the server writes the XLSX file.
#pragma once
#include <string>

#include "common/json.h"

namespace vantelor {

inline constexpr size_t kWorkbookMaxBody = size_t{32} * 1024 * 1024;
inline constexpr size_t kWorkbookMaxCards = 64;
inline constexpr size_t kWorkbookMaxColumns = 256;
inline constexpr size_t kWorkbookMaxRows = 1000000;  // of one sheet, below the format's limit

// Body: {"section": "Обзор", "site": "Все объекты", "date_from": "YYYY-MM-DD",
//        "date_to": "YYYY-MM-DD", "cards": [{"title", "columns": [text...],
//        "rows": [[text | number | null | boolean ...]...], "note": text}]}.
// Numbers are written as numbers, texts that are a whole date ("YYYY-MM-DD", "ДД.ММ.ГГГГ") or
// date and time as dates, other texts as texts; a card without columns is its note alone.
// Either the file's bytes or, for a body that is no such request, the reason in words.
struct SectionWorkbook {
  std::string bytes;
  std::string error;
};
SectionWorkbook section_workbook(const json::object& body);

// Sheet names as the format takes them: at most 31 characters, none of []:*?/\, no apostrophe
// at either end, not empty, and no two alike in any letter case ("Лист" and a number otherwise).
std::string sheet_name(std::string_view title, size_t position);

}  // namespace vantelor
