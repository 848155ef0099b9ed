// Classification and statistics helpers shared by the reports.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {
using Nums = std::vector<std::optional<double>>;
// Checks the classification and arithmetic helpers against tables of inputs and expected outputs,
// and the person-counting helpers against rows that pass through a real SQLite store. In the
// store-backed tests rows are inserted first, then a connection is opened, select_rows builds a
// Selection, and the helpers run on the Selection itself, on a span over its rows or on a list of
// pointers to them. The spans and pointers refer to rows the Selection owns, so it must outlive
// them. Each test builds its own data, so no state passes from one test to another.
constexpr std::nullopt_t null = std::nullopt;

// Comparing the printed form pins every digit of a result and keeps a missing value ("null") apart
// from a zero ("0.0").
std::string text_of(std::optional<double> v) { return v ? float_text(*v) : "null"; }

// The inner call has one argument and finds the helper under test by argument-dependent lookup on
// the row's type, since ordinary lookup stops at this two-argument function. The title is copied
// into a std::string before sel, which owns the row, is destroyed at the return.
std::string zone_title_of(std::optional<std::string> zone, std::optional<std::string> camera) {
  Selection sel = rows_of({{.dt = "2026-06-01 10:00:00", .camera = camera, .zone = zone}});
  return std::string(zone_title_of(sel.rows[0]));
}
}  // namespace

TEST(Helpers, GenderKeysAndLabels) {
  struct Case {
    std::string in;
    std::string key;
  } cases[] = {
      {"male", "m"},    {" Male ", "m"}, {"MAN", "m"}, {"м", "m"},         {"Муж", "m"},     {"МУЖЧИНА", "m"},
      {"female", "f"},  {"Ж", "f"},      {"жен", "f"}, {"Женщина\n", "f"}, {"WOMAN", "f"},   {"F", "f"},
      {"unknown", "u"}, {"", "u"},       {"x", "u"},   {"males", "u"},     {"мужчины", "u"}, {"m f", "u"},
  };
  // The whole trimmed, case-folded text has to match a known word, Cyrillic included: " Male " and
  // "МУЖЧИНА" are "m", while "males", "мужчины" and "m f" fall to "u" because a word inside a
  // longer text does not count.
  for (const auto& c : cases) EXPECT_EQ(gender_key_of(c.in), c.key) << c.in;
  EXPECT_EQ(gender_label("m"), "Мужчины");
  EXPECT_EQ(gender_label("f"), "Женщины");
  EXPECT_EQ(gender_label("u"), "Не определено");
  EXPECT_EQ(gender_label("zzz"), "Не определено");
}

TEST(Helpers, AgeBins) {
  struct Case {
    std::optional<int64_t> age;
    std::string bin;
  } cases[] = {
      {0, "0-12"},   {12, "0-12"},  {13, "13-17"}, {17, "13-17"}, {18, "18-24"}, {24, "18-24"},
      {25, "25-34"}, {34, "25-34"}, {35, "35-44"}, {44, "35-44"}, {45, "45-54"}, {54, "45-54"},
      {55, "55-64"}, {64, "55-64"}, {65, "65+"},   {120, "65+"},  {-1, "—"},     {null, "—"},
  };
  // Both ends of a bin are inclusive, so each boundary is tried from both sides: 12 is "0-12" and
  // 13 is "13-17". The last bin has no upper end, and a negative or missing age gets the dash.
  for (const auto& c : cases) EXPECT_EQ(age_bin_of(c.age), c.bin) << (c.age ? std::to_string(*c.age) : "null");
  EXPECT_EQ(kAgeBins.size(), 8u);

  // Ages stored in other forms reach the bins through the row reading: 24.9 is 24.
  ReportStore store;
  store.exec("INSERT INTO detections(dt, age) VALUES ('2026-06-01 10:00:00', 24.9), ('2026-06-01 10:00:01', ' 7 ')");
  SQLite::Database c = store.conn();
  Selection sel = select_rows(c, kSiteAll, "", "");
  EXPECT_EQ(age_bin_of(sel.rows[0].age()), "18-24");
  EXPECT_EQ(age_bin_of(sel.rows[1].age()), "0-12");
}

TEST(Helpers, CameraRolesAndZoneTitles) {
  struct Case {
    std::string label, type, role;
  } cases[] = {
      {"Касса", "exit", "exit"},
      {"Вход 2", "", "entry"},
      {"Атриум", "zone", "zone"},
      {"ВЫХОД", "", "exit"},
      {"Вход/Выход", "", "exit"},
      {"Main Entrance", "", "entry"},
      {"EXIT B", "entry", "exit"},
      {"Зал", "ENTRY", "entry"},
      {"Входная группа", "zone", "entry"},
      {"", "", "zone"},
      {"Exi", "t", "zone"},
      {"Ёлка", "", "zone"},
  };
  // An exit word outranks an entry word, both inside one label ("Вход/Выход") and against the type
  // ("EXIT B" with type "entry"). A type of "zone" does not override an entry word in the label,
  // as "Входная группа" shows. The pair "Exi" and "t" guards against joining label and type
  // without a separator, which would spell "exit".
  for (const auto& c : cases) EXPECT_EQ(camera_role(c.label, c.type), c.role) << c.label << " / " << c.type;
  EXPECT_EQ(camera_role("Выход"), "exit");

  // The title is the trimmed zone, then the trimmed camera, then a fixed text. A zone of blanks
  // counts as missing, so "  " falls through to the camera just as an empty one does.
  EXPECT_EQ(zone_title_of(" Атриум ", "Вход 1"), "Атриум");
  EXPECT_EQ(zone_title_of("", "Вход 1"), "Вход 1");
  EXPECT_EQ(zone_title_of("  ", " Вход 1 "), "Вход 1");
  EXPECT_EQ(zone_title_of(std::nullopt, ""), "Зона без названия");
  EXPECT_EQ(zone_title_of(std::nullopt, std::nullopt), "Зона без названия");
}

TEST(Helpers, QualityBuckets) {
  struct Case {
    std::optional<double> c;
    std::string bin;
  } cases[] = {
      {null, "70-79"},   {1.0, "90-100"}, {0.5, "50-59"}, {0.72, "70-79"}, {0.995, "90-100"},
      {0.0, "0-9"},      {-0.3, "0-9"},   {1.5, "0-9"},   {45.0, "40-49"}, {100.0, "90-100"},
      {250.0, "90-100"}, {0.099, "0-9"},  {0.1, "10-19"},
  };
  // A value up to 1 is a fraction and is scaled by 100, while a larger one is already a
  // percentage: 0.72 becomes 72 and lands in "70-79", but 1.5 stays 1.5 and lands in "0-9". Values
  // outside the scale go to the end buckets (-0.3 low, 250 high), and a missing one is put in
  // "70-79".
  for (const auto& k : cases) EXPECT_EQ(quality_bucket(k.c), k.bin) << text_of(k.c);
  EXPECT_EQ(quality_pct(0.5), 50.0);
  // Exactly 1 still counts as a fraction, so it gives 100 and not 1.
  EXPECT_EQ(quality_pct(1.0), 100.0);
  EXPECT_EQ(quality_pct(87.0), 87.0);
}

TEST(Helpers, Statistics) {
  EXPECT_EQ(text_of(median(std::vector<double>{1, 3, 2})), "2.0");
  // An even count averages the two middle values in floating point even for ints: (1 + 2) / 2 is
  // 1.5, where integer division would give 1.
  EXPECT_EQ(text_of(median(std::vector<int>{1, 2})), "1.5");
  EXPECT_EQ(text_of(median(std::vector<double>{})), "null");
  EXPECT_EQ(text_of(median(Nums{null})), "null");
  // Missing values are dropped before the middle is sought: 1, 2, 3, 5 remain, and (2 + 3) / 2 is
  // 2.5.
  EXPECT_EQ(text_of(median(Nums{5, null, 1, 3, null, 2})), "2.5");
  EXPECT_EQ(text_of(median(std::vector<double>{9, 1, 8, 2, 7, 3, 6})), "6.0");

  struct Pct {
    std::vector<double> values;
    double pct;
    std::string out;
  } pcts[] = {
      {{10, 20, 30, 40}, 90, "37.0"},  // k = 2.7: 30 × 0.3 + 40 × 0.7
      {{40, 10, 30, 20}, 75, "32.5"},  // k = 2.25
      {{7}, 90, "7.0"},
      {{7}, 0, "7.0"},
      {{1, 2, 3, 4, 5}, 50, "3.0"},  // k exactly 2
      {{1, 2, 3, 4, 5}, 100, "5.0"},
      {{1, 2, 3, 4, 5}, 0, "1.0"},
      {{5, 1, 4, 2, 3, 9, 8, 7, 6, 10}, 90, "9.1"},
      {{}, 90, "null"},
  };
  // The values are sorted, the rank is k = (n - 1) × pct / 100, and the result is interpolated
  // between the neighbours of k. For the ten values at 90, k is 8.1, giving 9 × 0.9 + 10 × 0.1 =
  // 9.1. At 100, k is the last index, which has no neighbour above it.
  for (const auto& p : pcts) EXPECT_EQ(text_of(percentile(p.values, p.pct)), p.out) << p.pct;
  EXPECT_EQ(text_of(percentile(Nums{null, 10, null, 20}, 50)), "15.0");

  // The divisor is the number of values present, so this is 3 / 2 and not 3 / 3.
  EXPECT_EQ(text_of(average(Nums{1, null, 2})), "1.5");
  EXPECT_EQ(text_of(average(std::vector<int64_t>{1, 2, 4})), float_text(7.0 / 3));
  EXPECT_EQ(text_of(average(Nums{null})), "null");
  // left-to-right sum, then one division
  EXPECT_EQ(*average(std::vector<double>{0.1, 0.2, 0.3}), (0.1 + 0.2 + 0.3) / 3);

  // A zero or missing base has no meaningful change, so the answer is null rather than an
  // infinity.
  EXPECT_EQ(text_of(percent_change(5, 0)), "null");
  EXPECT_EQ(text_of(percent_change(5, null)), "null");
  EXPECT_EQ(text_of(percent_change(15, 10)), "50.0");
  EXPECT_EQ(text_of(percent_change(5, 10)), "-50.0");
  // The expected value multiplies before it divides, because the order of operations can alter the
  // last digit that the text comparison sees.
  EXPECT_EQ(text_of(percent_change(100, 75.0)), float_text((100 - 75.0) * 100 / 75.0));
  EXPECT_EQ(text_of(percent_change(0, 3)), "-100.0");
}

TEST(Helpers, PercentagesKeepTheirOrder) {
  // The two orders differ in the last digit, and the answers carry either: neither may drift.
  EXPECT_EQ(float_text(percent_of(2, 3)), "66.66666666666667");
  // The default order computes 2 × 100 / 3, while this one computes 2 / 3 first and then
  // multiplies its rounding error by 100.
  EXPECT_EQ(float_text(percent_of(2, 3, PercentOrder::divide_first)), "66.66666666666666");
  EXPECT_EQ(float_text(share_pct(1, 3)), "33.333333333333336");
  // an empty whole reads as one: no division by zero reaches an answer
  EXPECT_EQ(float_text(share_pct(0, 0)), "0.0");
}

TEST(Helpers, BucketPlans) {
  Date d = Date::from_ymd(2026, 6, 1);
  // A range of one or two days is split by hour. Two days still give 24 labels, not 48, since a
  // label holds the hour without a date.
  for (int span : {0, 1}) {
    BucketPlan p = bucket_plan(d, d + span);
    EXPECT_EQ(p.kind, "hour");
    ASSERT_EQ(p.labels.size(), 24u);
    EXPECT_EQ(p.labels.front(), "00:00");
    EXPECT_EQ(p.labels[9], "09:00");
    EXPECT_EQ(p.labels.back(), "23:00");
  }
  // A span of two, that is three days counted inclusively, is the first to switch to days. The
  // range crosses the end of February to check the calendar step from the 28th to the 1st.
  BucketPlan three = bucket_plan(Date::from_ymd(2026, 2, 27), Date::from_ymd(2026, 3, 1));
  EXPECT_EQ(three.kind, "day");
  EXPECT_EQ(three.labels, (std::vector<std::string>{"2026-02-27", "2026-02-28", "2026-03-01"}));
  EXPECT_EQ(bucket_plan(d, d + 365).labels.size(), 366u);
  // an absurd range is cut after kMaxBucketDays days from its first day
  BucketPlan all = bucket_plan(Date::from_ymd(1, 1, 1), Date::from_ymd(9999, 12, 31));
  EXPECT_EQ(all.kind, "day");
  ASSERT_EQ(all.labels.size(), static_cast<size_t>(kMaxBucketDays));
  EXPECT_EQ(all.labels.front(), "0001-01-01");
  EXPECT_EQ(all.labels.back(), (Date::from_ymd(1, 1, 1) + (kMaxBucketDays - 1)).text());
  // A range of exactly kMaxBucketDays days is kept whole: the last day is inclusive, hence the -
  // 1.
  EXPECT_EQ(bucket_plan(d, d + (kMaxBucketDays - 1)).labels.size(), static_cast<size_t>(kMaxBucketDays));
}

TEST(Helpers, PersonsDaysAndReturning) {
  ReportStore store;
  // The ids come back in the order of the list, so ids[3] belongs to the first row that has no
  // visitor.
  auto ids = store.add({
      {.dt = "2026-06-01 10:00:00", .visitor = "a"},
      {.dt = "2026-06-01 10:05:00", .visitor = " a "},  // same person, same day
      {.dt = "2026-06-01 11:00:00", .visitor = "b"},
      {.dt = "2026-06-01 12:00:00"},  // persons of their own
      {.dt = "2026-06-01 12:00:00"},
      {.dt = "2026-06-02 09:00:00", .visitor = "b"},  // b comes back
      {.dt = "2026-06-02 09:30:00", .visitor = "c"},
      {.dt = "2026-06-02 09:40:00", .visitor = "c"},  // c twice on one day
      {.dt = "2026-06-03 09:00:00", .visitor = "a"},  // a comes back
      {.dt = "2026-06-03 09:10:00", .visitor = ""},
  });
  SQLite::Database c = store.conn();
  Selection sel = select_rows(c, kSiteAll, "", "");
  std::span<const DetectionRow> rows(sel.rows);
  EXPECT_EQ(unique_persons(sel), 6);  // a, b, c and three rows without a visitor
  EXPECT_EQ(unique_persons(rows), 6);
  std::vector<const DetectionRow*> ptrs;
  for (const auto& r : sel.rows) ptrs.push_back(&r);
  EXPECT_EQ(unique_persons(std::span<const DetectionRow* const>(ptrs)), 6);
  // "a" and " a " are one person because the visitor text is trimmed.
  EXPECT_EQ(unique_persons(rows.subspan(0, 2)), 1);
  EXPECT_EQ(sel.rows[3].person(), "event_" + std::to_string(ids[3]));

  auto days = day_persons(rows);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].day, "2026-06-01");
  // Visitors a and b plus two rows without a visitor, each of which counts separately even at the
  // same time.
  EXPECT_EQ(days[0].persons.size(), 4u);
  EXPECT_EQ(days[1].day, "2026-06-02");
  EXPECT_EQ(days[1].persons, (std::unordered_set<std::string_view>{"b", "c"}));
  EXPECT_EQ(days[2].persons.size(), 2u);

  // Returning means seen on at least two different days, so c, with two rows on one day, is left
  // out.
  std::vector<std::string_view> returning = {"a", "b"};
  EXPECT_EQ(returning_people(sel), returning);
  EXPECT_EQ(returning_people(rows), returning);
  EXPECT_EQ(returning_people(std::span<const DetectionRow* const>(ptrs)), returning);
  EXPECT_TRUE(returning_people(rows.subspan(0, 5)).empty());  // one day only

  // Rows from two selections can be mixed in the list forms.
  Selection first_day = select_rows(c, kSiteAll, "2026-06-01", "2026-06-01");
  Selection third_day = select_rows(c, kSiteAll, "2026-06-03", "2026-06-03");
  std::vector<const DetectionRow*> mixed;
  for (const auto& r : first_day.rows) mixed.push_back(&r);
  for (const auto& r : third_day.rows) mixed.push_back(&r);
  // The first day gives a, b and two rows without a visitor, the third adds one more such row and
  // a again: five. Visitor b returns only on the second day, which is not in the mix, so a alone
  // is returning.
  EXPECT_EQ(unique_persons(std::span<const DetectionRow* const>(mixed)), 5);
  EXPECT_EQ(returning_people(std::span<const DetectionRow* const>(mixed)), (std::vector<std::string_view>{"a"}));
}

TEST(Helpers, FirstSeenOverTheWholeStore) {
  ReportStore store({
      {.dt = "2026-06-05 10:00:00", .visitor = "v1", .site = "Магазин 1"},
      {.dt = "2026-05-20 10:00:00", .visitor = "v1", .site = "Магазин 2"},  // earlier, elsewhere
      {.dt = "2026-06-01 10:00:00", .visitor = " v1"},                      // kept as stored
      {.dt = "2026-06-01 10:00:00", .visitor = ""},
      {.dt = "2026-06-01 10:00:00"},
      {.dt = "2026-06-03T01:00:00+05:00", .visitor = "tz"},  // SQLite's day of a zoned time
      {.dt = "2026-06-04 10:00:00", .visitor = "tz"},
      {.dt = "garbage", .visitor = "odd"},
      {.dt = "2026-02-31 10:00:00", .visitor = "feb"},  // SQLite keeps this day as written
      {.dt = "2026-03-05 10:00:00", .visitor = "feb"},
  });
  SQLite::Database c = store.conn();
  // Visitors are grouped by their stored text without trimming, so "v1" and " v1" stay separate.
  // Empty and missing visitors, and one whose only time is unreadable, get no entry. For "tz",
  // 01:00 at +05:00 is 20:00 UTC on the day before, hence 2026-06-02.
  FirstSeenMap first = first_seen_by_person(c);
  std::map<std::string, std::string> sorted;
  // The entry at i in visitors belongs to the day at i in days. Copying into a sorted map frees
  // the comparison from the order of the entries.
  for (uint32_t i = 0; i < first.size(); ++i) sorted[std::string(first.visitors.text(i))] = first.days[i];
  std::map<std::string, std::string> expected = {
      {"v1", "2026-05-20"}, {" v1", "2026-06-01"}, {"tz", "2026-06-02"}, {"feb", "2026-02-31"}};
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(first.find("v1"), "2026-05-20");
  EXPECT_EQ(first.find(" v1"), "2026-06-01");
  EXPECT_FALSE(first.find("v2").has_value());
  EXPECT_FALSE(first.find("").has_value());
}

TEST(Helpers, SubsetPersonsCountLikeUniqAndReturning) {
  ReportStore store;
  auto ids = store.add({{.dt = "2026-06-01 08:00:00"}});  // no visitor id: person "event_<id>"
  // This row goes in first because its id is needed to build a visitor text equal to its person
  // key.
  std::string twin = "event_" + std::to_string(ids[0]);
  store.add({
      {.dt = "2026-06-01 10:00:00", .visitor = "a", .site = "A"},
      {.dt = "2026-06-02 10:00:00", .visitor = " a", .site = "B"},
      {.dt = "2026-06-02 11:00:00", .visitor = "b", .site = "A"},
      {.dt = "2026-06-03 10:00:00", .visitor = "a", .site = "A"},
      {.dt = "2026-06-03 11:00:00", .visitor = "b", .site = "A"},
      {.dt = "2026-06-03 12:00:00", .visitor = "c", .site = "B"},
      {.dt = "2026-06-04 09:00:00", .visitor = twin, .site = "B"},  // shares the person key
      {.dt = "2026-06-05 09:00:00", .visitor = twin, .site = "B"},
      {.dt = "2026-06-05 10:00:00", .site = "B"},
  });
  SQLite::Database c = store.conn();
  Selection sel = select_rows(c, kSiteAll, "", "");
  SubsetPersons persons(sel);
  std::vector<std::vector<const DetectionRow*>> parts(3);  // site A, site B, every row
  for (const auto& r : sel.rows) {
    parts[r.site() == "A" ? 0 : 1].push_back(&r);
    parts[2].push_back(&r);
  }
  const int64_t uniq[] = {2, 4, 5}, returning[] = {2, 1, 3};
  for (size_t i = 0; i < parts.size(); ++i) {
    // next() must come before the rows of each subset: the object is reused, and a person already
    // counted in site A has to count afresh in the later parts.
    persons.next();
    for (const DetectionRow* r : parts[i]) persons.add(*r);
    std::span<const DetectionRow* const> part(parts[i]);
    EXPECT_EQ(persons.uniq(), unique_persons(part)) << i;
    EXPECT_EQ(persons.returning(), static_cast<int64_t>(returning_people(part).size())) << i;
    // Fixed numbers back up the comparison with the other helpers, so an error common to both
    // would still show. In part 1 the persons are " a", c, the shared key and the last row, making
    // four, and only the shared key is seen on more than one day.
    EXPECT_EQ(persons.uniq(), uniq[i]) << i;
    EXPECT_EQ(persons.returning(), returning[i]) << i;
  }
}
