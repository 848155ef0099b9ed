// Field vocabulary and value rules: header matching, date-times, genders, event types, numbers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "importing/vocabulary.h"
#include "support/temp_dir.h"

using namespace vantelor;

namespace {

// An empty optional becomes "none", so the tables below can hold parsed values and refused input
// in one text column.
std::string dt_text(const Cell& c) {
  auto t = parse_datetime(c);
  return t ? datetime_text(*t) : "none";
}

// Unix times are shown in the machine's zone; tests pin one without daylight saving.
struct TzReload {
  ~TzReload() { tzset(); }
};
// Members are built in the order declared and destroyed in reverse, so TZ is set before the
// constructor body runs and put back before the zone is reloaded. Swapping the two members would
// reload the zone while the pinned TZ is still in place.
struct MoscowClock {
  TzReload reload;  // destroyed last: reloads the zone after TZ is restored
  // POSIX writes the offset with the opposite sign, so MSK-3 means three hours ahead of UTC.
  ScopedEnv tz{"TZ", "MSK-3"};
  MoscowClock() { tzset(); }
};

}  // namespace

TEST(ImportVocabulary, NormalizeHeader) {
  // Slash and hyphen act as separators and fold with the spaces around them into one space, while
  // the colon, comma and é are dropped. In "a : b" the two spaces are apart when runs are folded,
  // so both remain once the colon goes. Underscores and digits stay, and Ё becomes е.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Дата / Время", "дата время"},
      {"дата-время", "дата время"},
      {"Код посетителя:", "код посетителя"},
      {"  ЁЛКА_1  ", "елка_1"},
      {"Длительность, сек", "длительность сек"},
      {"a : b", "a  b"},  // runs are folded before other characters are dropped
      {"Café", "caf"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_header(std::string_view(c.in)), c.out) << c.in;
  EXPECT_EQ(normalize_header(null_cell()), "");
  EXPECT_EQ(normalize_header(int_cell(0)), "");  // an empty value has the empty text
  // The real number reads as "2026.0", and losing the dot leaves "20260".
  EXPECT_EQ(normalize_header(real_cell(2026)), "20260");
}

TEST(ImportVocabulary, NoNormalisedAliasBelongsToTwoFields) {
  // alias_field can give back one index per text. If two fields shared a normalised alias, the
  // check would fail for whichever field the lookup does not return.
  for (size_t f = 0; f < kFieldCount; ++f)
    for (const char* a : kAliases[f])
      EXPECT_EQ(alias_field(normalize_header(std::string_view(a))), static_cast<int>(f)) << a;
}

TEST(ImportVocabulary, GuessMapping) {
  // The headings stand in field order, so heading f must land in field f. The mapping keeps the
  // heading as the file spells it, not its normalised form.
  std::vector<std::string> russian = {"ДатаВремя",  "Пол",          "Возраст",        "Объект",
                                      "Источник",   "Зона",         "Тип события",    "Код посетителя",
                                      "Код группы", "Длительность", "Качество данных"};
  Mapping m = guess_mapping(russian);
  for (size_t f = 0; f < kFieldCount; ++f) EXPECT_EQ(m[f].value_or("-"), russian[f]) << kCanonicalFields[f];

  // Both headings normalise to the same text; the first one takes the field and keeps its own
  // spelling.
  m = guess_mapping({"Date", "DATE"});
  EXPECT_EQ(m[kFieldDatetime].value_or("-"), "Date");
  m = guess_mapping({"A", "B"});
  for (const auto& v : m) EXPECT_FALSE(v);
  // The word for an entrance is taken as a camera heading, and the event type stays unmapped.
  m = guess_mapping({"Вход", "x"});
  EXPECT_EQ(m[kFieldCameraId].value_or("-"), "Вход");
  EXPECT_FALSE(m[kFieldEventType]);
  // Unmatched fields are written as null rather than left out, and the keys follow field order.
  EXPECT_EQ(json_bytes(mapping_object(guess_mapping({"age"}))),
            "{\"datetime\": null, \"gender\": null, \"age\": \"age\", \"site\": null, \"camera_id\": null, "
            "\"zone\": null, \"event_type\": null, \"visitor_id\": null, \"group_id\": null, \"duration_sec\": null, "
            "\"confidence\": null}");
}

TEST(ImportVocabulary, TextForms) {
  LocalDateTime dt{Date::from_ymd(2026, 6, 1), 10, 15, 22, 0};
  // The last member counts microseconds, so 500 prints as .000500. A zero fraction is not printed
  // at all.
  LocalDateTime frac{Date::from_ymd(2026, 6, 1), 10, 15, 22, 500};
  struct Case {
    Cell cell;
    const char* text;
  } cases[] = {
      {text_cell("abc"), "abc"},
      {int_cell(-34), "-34"},
      {real_cell(34), "34.0"},
      {real_cell(0.94), "0.94"},
      {real_cell(1e-5), "1e-05"},
      {real_cell(1e16), "1e+16"},
      {real_cell(0), "0.0"},
      {bool_cell(true), "True"},
      {bool_cell(false), "False"},
      {datetime_cell(dt), "2026-06-01 10:15:22"},
      {datetime_cell(frac), "2026-06-01 10:15:22.000500"},
      {time_cell(LocalDateTime{Date::from_ymd(1, 1, 1), 11, 41, 55, 0}), "11:41:55"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.cell), c.text);
  json::value nested = json::parse("[1, \"ж\"]");
  EXPECT_EQ(text_form(json_cell(nested)), "[1, \"ж\"]");
  // Emptiness goes by the value and not by how it looks: an object without keys is empty, but a
  // text of one space is not. Code that wants blanks treated as missing has to trim first.
  EXPECT_TRUE(is_empty(json_cell(json::parse("{}"))));
  EXPECT_FALSE(is_empty(text_cell(" ")));
}

TEST(ImportVocabulary, ParseDatetimeTexts) {
  // Dotted and slashed dates need a time, so "01.06.2026" alone is refused while an ISO date alone
  // means midnight. Impossible days are refused and not rolled over. A week without a day gives
  // its Monday: 2020-W53 starts on 28 December, and 2025 has no week 53.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-06-01 10:15:22", "2026-06-01 10:15:22"},
      {"2026-06-01 10:15", "2026-06-01 10:15:00"},
      {"2026-06-01T10:15:22", "2026-06-01 10:15:22"},
      {"2026-06-01T10:15:22.25", "2026-06-01 10:15:22.250000"},
      {"2026-06-01 10:15:22.5", "2026-06-01 10:15:22.500000"},  // pattern 4 through the cleaned text
      {"1.6.2026 9:05:01", "2026-06-01 09:05:01"},
      {"01.06.2026   10:00", "2026-06-01 10:00:00"},
      {"01/06/2026 10:00", "2026-06-01 10:00:00"},  // day first
      {"06/13/2026 10:00", "2026-06-13 10:00:00"},  // no month 13: month first
      {"  2026-06-01T10:15:22Z ", "2026-06-01 10:15:22"},
      {"2026-06-01T10:15:22+03:00", "2026-06-01 10:15:22"},
      {"2026-06-01T10:15:22-03:00", "2026-06-01 10:15:22"},  // the offset is dropped, not applied
      {"2026-06-01T10:18:41.250+03:00", "2026-06-01 10:18:41.250000"},
      {"2026-06-01", "2026-06-01 00:00:00"},
      {"20260601", "2026-06-01 00:00:00"},
      {"20260601T101522", "2026-06-01 10:15:22"},
      {"2026-W23-1", "2026-06-01 00:00:00"},
      {"2026W231T10", "2026-06-01 10:00:00"},
      {"2020-W53", "2020-12-28 00:00:00"},
      {"2026-06-01 10", "2026-06-01 10:00:00"},
      {"01.06.2026", "none"},
      {"31.06.2026 12:30", "none"},
      {"2026-06-31T12:30:00+03:00", "none"},
      {"2025-W53", "none"},
      {"2026-06", "none"},
      {"2026-06-01 24:00", "none"},
      {"2026-06-01T10:15:22.1234567", "2026-06-01 10:15:22.123456"},  // ISO keeps six digits
      {"сегодня", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(dt_text(text_cell(c.in)), c.out) << c.in;
}

TEST(ImportVocabulary, ParseDatetimeValues) {
  MoscowClock clock;
  // Numbers in the spreadsheet range count days from 1899-12-30, so 45000 is 2023-03-15.
  EXPECT_EQ(dt_text(int_cell(45000)), "2023-03-15 00:00:00");
  // The fraction is the part of the day: 0.427337963 * 86400 is 36922.000003 seconds, or 10:15:22
  // and three microseconds.
  EXPECT_EQ(dt_text(real_cell(46174.427337963)), "2026-06-01 10:15:22.000003");
  // In UTC this is 20:26:40; the pinned zone adds three hours. The next value is the same instant
  // in milliseconds.
  EXPECT_EQ(dt_text(int_cell(1780000000)), "2026-05-28 23:26:40");
  EXPECT_EQ(dt_text(int_cell(1780000000000)), "2026-05-28 23:26:40");
  EXPECT_EQ(dt_text(real_cell(1780000000.25)), "2026-05-28 23:26:40.250000");
  EXPECT_EQ(dt_text(int_cell(20260601)), "2026-06-01 00:00:00");  // by its text, the ISO basic form
  EXPECT_EQ(dt_text(int_cell(20000)), "none");                    // the serial range is open
  // One second before the start of 2000 in UTC.
  EXPECT_EQ(dt_text(int_cell(946684799)), "none");
  EXPECT_EQ(dt_text(bool_cell(true)), "none");
  EXPECT_EQ(dt_text(null_cell()), "none");
  EXPECT_EQ(dt_text(datetime_cell(LocalDateTime{Date::from_ymd(2026, 6, 1), 10, 0, 0, 7})),
            "2026-06-01 10:00:00.000007");
  // A time cell carries the filler date 0001-01-01, which must not come out as a real day.
  EXPECT_EQ(dt_text(time_cell(LocalDateTime{Date::from_ymd(1, 1, 1), 11, 41, 55, 0})), "none");
}

TEST(ImportVocabulary, GenderAndEventType) {
  // The integer 1 means male, but the real 1.0, whose text form is "1.0", is unknown. Unrecognised
  // text, null and zero also give "unknown", so the result is a usable word in these cases.
  struct Case {
    Cell in;
    const char* gender;
  } genders[] = {
      {text_cell("Ж"), "female"},      {text_cell("  женщина "), "female"},
      {int_cell(2), "female"},         {text_cell("М"), "male"},
      {int_cell(1), "male"},           {text_cell("не определён"), "unknown"},
      {int_cell(0), "unknown"},        {text_cell("x"), "unknown"},
      {real_cell(1.0), "unknown"},     {null_cell(), "unknown"},
      {text_cell("FEMALE"), "female"},
  };
  // The result is a C string, so the contents have to be compared, not the pointers.
  for (const auto& c : genders) EXPECT_STREQ(normalize_gender(c.in), c.gender) << text_form(c.in);

  // Known words map to a fixed set, and an unknown word passes through in lower case. Blank text,
  // null and the integer zero give no event type, whereas 7 is kept as the text "7".
  struct EventCase {
    Cell in;
    std::optional<std::string> out;
  } events[] = {
      {text_cell("Вошёл"), "entry"},
      {text_cell("OUT"), "exit"},
      {text_cell("внутренняя зона"), "zone"},
      {text_cell("Проход"), "проход"},
      {text_cell("   "), std::nullopt},
      {null_cell(), std::nullopt},
      {int_cell(0), std::nullopt},
      {int_cell(7), "7"},
  };
  for (const auto& c : events) EXPECT_EQ(normalize_event_type(c.in), c.out) << text_form(c.in);
}

TEST(ImportVocabulary, Numbers) {
  // Whole numbers are cut towards zero, so "-3.7" gives -3. A single comma is read as the decimal
  // point, but comma and point together are refused. The two parsers part at 1e30, which fits a
  // double but not an int64, and 1e999 fits neither.
  struct Case {
    Cell in;
    std::optional<int64_t> i;
    std::optional<double> f;
  } cases[] = {
      {text_cell("34,9"), 34, 34.9},  {text_cell("-3.7"), -3, -3.7}, {text_cell("1e3"), 1000, 1000.0},
      {text_cell(" 42 "), 42, 42.0},  {text_cell(".5"), 0, 0.5},     {text_cell("+7."), 7, 7.0},
      {int_cell(0), 0, 0.0},          {real_cell(2.9), 2, 2.9},      {text_cell("abc"), {}, {}},
      {text_cell("1,234.5"), {}, {}}, {text_cell("95%"), {}, {}},    {text_cell("nan"), {}, {}},
      {text_cell("inf"), {}, {}},     {text_cell(""), {}, {}},       {null_cell(), {}, {}},
      {bool_cell(true), {}, {}},      {text_cell("1e30"), {}, 1e30}, {text_cell("1e999"), {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int(c.in), c.i) << text_form(c.in);
    EXPECT_EQ(parse_float(c.in), c.f) << text_form(c.in);
  }
  // The second argument is the fallback handed back when the cell holds no number.
  EXPECT_EQ(parse_int(text_cell("abc"), 5), 5);
  EXPECT_EQ(parse_float(null_cell(), 1.5), 1.5);
}
