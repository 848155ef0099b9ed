// The report query layer: parameters, dates, site codes and normalisation, date bounds, the
// site list and the selection of rows.
#include <gtest/gtest.h>

#include <ctime>

#include "reports/engine/row_selection.h"
#include "reports/engine/text_index.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// Keeps the order of the rows, so a comparison checks sorting as well as membership.
std::vector<int64_t> ids_of(const Selection& sel) {
  std::vector<int64_t> out;
  for (const auto& r : sel.rows) out.push_back(r.id());
  return out;
}

}  // namespace

TEST(Query, CodeOfTitles) {
  // A space or one of the listed punctuation marks becomes one underscore each, without folding: "
  // / " gives three. Other symbols vanish, and underscores at the ends are trimmed while inner
  // ones stay. If nothing is left, as with "«!!!»" at position 3, the code is built from the
  // position.
  struct Case {
    std::string title;
    int64_t position;
    std::string code;
  } cases[] = {
      {"Демо ТЦ", 1, "Демо_ТЦ"},
      {"ТЦ «Север» / 2", 1, "ТЦ_Север___2"},
      {"«!!!»", 3, "demo_site_3"},
      {"   ", 7, "demo_site_7"},
      {"  Магазин 1 ", 1, "Магазин_1"},
      {"a-b.c/d\\e", 1, "a_b_c_d_e"},
      {"__x__y__", 1, "x__y"},
      {"- Склад -", 1, "Склад"},
      {"A\tB", 1, "AB"},            // other white space is dropped, not replaced
      {"Зона²", 1, "Зона²"},        // numeric characters count as digits
      {"Корпус Ⅻ", 1, "Корпус_Ⅻ"},  // so do letter numbers
      {"Кафе 😀", 1, "Кафе"},        // symbols go
      {"Й", 1, "Й"},                // precomposed letter stays
      {"И\xCC\x86", 1, "И"},        // a combining mark is not a letter
      {std::string("ab\xFF"
                   "c"),
       1, "abc"},  // invalid bytes go
      {"MiXeD Case", 1, "MiXeD_Case"},
  };
  for (const auto& c : cases) EXPECT_EQ(site_code(c.title, c.position), c.code) << c.title;
  // Without a position the fallback code counts from 1.
  EXPECT_EQ(site_code("!!!"), "demo_site_1");
}

TEST(Query, ParamsAndDates) {
  // The key "site" is repeated on purpose: parameters keep duplicates, and param_text reads the
  // first.
  QueryParams q = params({{"site", "A"}, {"site", "B"}, {"x", "1"}});
  EXPECT_EQ(param_text(q, "site"), "A");
  EXPECT_EQ(param_text(q, "missing"), "");
  // The third argument is returned when the key is absent; without it the result is empty text.
  EXPECT_EQ(param_text(q, "missing", kSiteAll), "__all__");

  // After trimming, the first ten characters must form a real date and whatever follows is
  // ignored, so "2026-06-01xyz" passes. Month and day need two digits, and year 0000 is refused.
  struct Case {
    std::string in;
    std::string out;  // "" for absent
  } cases[] = {
      {"2026-06-01", "2026-06-01"},
      {"  2026-06-01\n", "2026-06-01"},
      {"2026-06-01T10:00", "2026-06-01"},
      {"2026-06-01xyz", "2026-06-01"},
      {"2024-02-29", "2024-02-29"},
      {"2026-02-29", ""},
      {"2026-13-01", ""},
      {"2026-6-1", ""},
      {"0000-01-01", ""},
      {"9999-12-31", "9999-12-31"},
      {"abc", ""},
      {"", ""},
      {"   ", ""},
      {"Ж2026-06-01", ""},
  };
  for (const auto& c : cases) {
    auto d = parse_date(c.in);
    EXPECT_EQ(d ? d->text() : "", c.out) << c.in;
  }
  // The number inside a date counts days from 1 January 1970, so that day is zero and earlier days
  // are negative.
  EXPECT_EQ(Date::from_ymd(1970, 1, 1).n, 0);
  EXPECT_EQ(Date::from_ymd(2026, 6, 1).weekday(), 0);  // a Monday
  EXPECT_EQ(Date::from_ymd(2026, 6, 7).weekday(), 6);
  // Day -1 must still give a weekday from 0 to 6; a plain remainder of a negative number could
  // fall below zero.
  EXPECT_EQ(Date::from_ymd(1969, 12, 31).weekday(), 2);
  EXPECT_EQ((Date::from_ymd(2026, 3, 1) - 1).text(), "2026-02-28");
}

TEST(Query, LocalTimesAndEpoch) {
  // With UTC pinned, the expected numbers are plain sums from midnight on 1 June 2026.
  ScopedTz tz("UTC");
  EXPECT_EQ(timestamp_of("2026-06-01 00:00:00"), 1780272000.0);
  EXPECT_EQ(timestamp_of("2026-06-01T10:15:30"), 1780272000.0 + 10 * 3600 + 15 * 60 + 30);
  EXPECT_EQ(timestamp_of("2026-06-01"), 1780272000.0);
  EXPECT_EQ(timestamp_of("2026-06-01 00:00:00.5"), 1780272000.5);
  // Unlike parse_date, timestamp_of refuses trailing characters, even a single space.
  for (const char* bad : {"", "abc", "2026-06-01 25:00:00", "2026-06-01 10:61", "2026-06-01 ", "2026-06-01 10:00:00 x"})
    EXPECT_FALSE(timestamp_of(bad).has_value()) << bad;

  // Epoch milliseconds across a clock change agree with mktime, hour by hour.
  ScopedTz berlin("Europe/Berlin");
  // Berlin moves its clocks forward on 29 March 2026, from 02:00 to 03:00. The loop therefore
  // covers a day on each side and also 02:30:15 on the 29th, a local time that does not exist;
  // there too epoch_ms has to give what mktime gives.
  for (int day : {28, 29, 30})
    for (int h = 0; h < 24; ++h) {
      LocalDateTime t{Date::from_ymd(2026, 3, day), h, 30, 15, 250000};
      // Built afresh for each hour because mktime rewrites the structure it is given.
      std::tm tm{};
      // Years count from 1900 and months from zero, so 126 and 2 mean March 2026.
      tm.tm_year = 126;
      tm.tm_mon = 2;
      tm.tm_mday = day;
      tm.tm_hour = h;
      tm.tm_min = 30;
      tm.tm_sec = 15;
      // A negative value asks mktime to work out for itself whether summer time applies.
      tm.tm_isdst = -1;
      // mktime returns whole seconds; the 250000 microseconds of the row add 250 milliseconds.
      EXPECT_EQ(t.epoch_ms(), static_cast<int64_t>(std::mktime(&tm)) * 1000 + 250) << day << " " << h;
    }
  LocalDateTime summer{Date::from_ymd(2026, 6, 1), 10, 0, 0, 0};
  EXPECT_EQ(summer.epoch_ms(), (1780272000LL + 8 * 3600) * 1000);  // UTC+2
}

TEST(Query, RowTimes) {
  // Missing parts of the time read as zero. The text form has no fraction, and a zone suffix does
  // not shift the hour.
  struct Case {
    const char* dt;
    const char* text;
    int weekday;
  } cases[] = {
      {"2026-06-01 10:15:22", "2026-06-01 10:15:22", 0},
      {"2026-06-01T10:15:22", "2026-06-01 10:15:22", 0},
      {"2026-06-07 23:59", "2026-06-07 23:59:00", 6},
      {"2026-06-03", "2026-06-03 00:00:00", 2},
      {"2026-06-03 07", "2026-06-03 07:00:00", 2},
      {"2026-06-03 07:08:09.123456", "2026-06-03 07:08:09", 2},
      {"2026-06-03T07:08:09+03:00", "2026-06-03 07:08:09", 2},  // the written wall-clock time
      {"2026-06-03T07:08:09Z", "2026-06-03 07:08:09", 2},
  };
  for (const auto& c : cases) {
    Selection sel = rows_of({{.dt = c.dt}});
    LocalDateTime t = row_datetime(sel.rows[0]);
    EXPECT_EQ(t.text(), c.text) << c.dt;
    EXPECT_EQ(t.weekday(), c.weekday) << c.dt;
  }
  // The second row is earlier than the first, and the checks below rely on rows_of keeping the
  // order given.
  Selection fraction = rows_of({{.dt = "2026-06-03 07:08:09.5"}, {.dt = "1969-12-31 23:59:59.25"}});
  EXPECT_EQ(row_datetime(fraction.rows[0]).microsecond, 500000);
  // This moment is 0.75 seconds before the epoch. It has to round down to second -1 plus 250000
  // microseconds; cutting towards zero would give midnight of 1 January 1970 and a negative
  // fraction.
  EXPECT_EQ(row_datetime(fraction.rows[1]).text(), "1969-12-31 23:59:59");  // before the epoch
  EXPECT_EQ(row_datetime(fraction.rows[1]).microsecond, 250000);
  // A row with unreadable time text can still be built; the error comes when row_datetime reads
  // it.
  for (const char* bad : {"03.06.2026 07:08", "2026-06-31 10:00:00", "now", "", "2026-06-03 07:08:09 junk"}) {
    Selection sel = rows_of({{.dt = bad}});
    EXPECT_THROW(row_datetime(sel.rows[0]), std::runtime_error) << bad;
  }
}

TEST(Query, EmptyStore) {
  ReportStore store;
  SQLite::Database c = store.conn();
  std::string today = Date::today().text();
  DateBounds b = read_date_bounds(c);
  EXPECT_EQ(json_of(date_bounds_json(b)), "{\"ok\": true, \"min_ts\": null, \"max_ts\": null, \"date_from\": \"" +
                                              today + "\", \"date_to\": \"" + today +
                                              "\", \"fallback\": true, \"count\": 0}");
  EXPECT_TRUE(site_items_of(c).empty());
  // Empty date texts take the store's own bounds, which for an empty store are both today. The
  // result is a valid one-day range without rows, not an error.
  Selection sel = select_rows(c, kSiteAll, "", "");
  EXPECT_TRUE(sel.rows.empty());
  EXPECT_EQ(sel.d1.text(), today);
  EXPECT_EQ(sel.d2.text(), today);
  EXPECT_FALSE(sel.site_title.has_value());
  EXPECT_EQ(sel.person_count, 0u);
}

TEST(Query, DateBoundsAndSiteList) {
  ScopedTz tz("UTC");
  // Three sites have two rows each, so the count alone cannot order them. The blank site has one
  // row and comes last.
  ReportStore store({
      {.dt = "2026-03-23 08:00:05", .site = "Магазин 2"},
      {.dt = "2026-06-23 21:59:59", .site = "Магазин 1"},
      {.dt = "2026-04-01 10:00:00", .site = "Магазин 1"},
      {.dt = "2026-04-01 10:00:00", .site = "Shop"},
      {.dt = "2026-04-01 10:00:00", .site = "Shop"},
      {.dt = "2026-04-02 10:00:00", .site = "  "},
      {.dt = "2026-04-02 10:00:00", .site = "Магазин 2"},
  });
  SQLite::Database c = store.conn();
  DateBounds b = read_date_bounds(c);
  // The bounds widen to whole days: min_ts is midnight, not 08:00:05, and max_ts is 23:59:59, not
  // 21:59:59. The blank site's row is included in the count.
  EXPECT_EQ(json_of(date_bounds_json(b)),
            "{\"ok\": true, \"min_ts\": 1774224000.0, \"max_ts\": 1782259199.0, \"date_from\": \"2026-03-23\", "
            "\"date_to\": \"2026-06-23\", \"fallback\": false, \"count\": 7}");

  // By count, then by site text in binary order (Latin before Cyrillic); a blank site gets
  // the placeholder title with its position.
  SiteItems items = site_items_of(c);
  EXPECT_EQ(json_of(site_items_json(items)), json_norm(R"([
    {"site_code": "Shop", "site_title": "Shop", "title": "Shop", "label": "Shop", "events_count": 2, "tz_add": 3, "permission": "reports.view"},
    {"site_code": "Магазин_1", "site_title": "Магазин 1", "title": "Магазин 1", "label": "Магазин 1", "events_count": 2, "tz_add": 3, "permission": "reports.view"},
    {"site_code": "Магазин_2", "site_title": "Магазин 2", "title": "Магазин 2", "label": "Магазин 2", "events_count": 2, "tz_add": 3, "permission": "reports.view"},
    {"site_code": "Демо_объект_4", "site_title": "Демо объект 4", "title": "Демо объект 4", "label": "Демо объект 4", "events_count": 1, "tz_add": 3, "permission": "reports.view"}
  ])"));
}

TEST(Query, SiteNormalisation) {
  ReportStore store({
      {.dt = "2026-06-01 10:00:00", .site = "Магазин 1"},
      {.dt = "2026-06-01 11:00:00", .site = "Магазин 1"},
      {.dt = "2026-06-01 12:00:00", .site = "Магазин 2"},
  });
  SQLite::Database c = store.conn();
  // A site may be given as code or title, with spaces around it. Blank text and the word for all
  // sites give no title and therefore no site condition. Matching is case-sensitive, and a name
  // that matches nothing is kept as it is, so it selects zero rows instead of falling back to all
  // of them.
  struct Case {
    std::string site;
    std::optional<std::string> title;
    size_t rows;
  } cases[] = {
      {"", std::nullopt, 3},           {"__all__", std::nullopt, 3},  {" ", std::nullopt, 3},
      {" __all__ ", std::nullopt, 3},  {"Магазин_2", "Магазин 2", 1}, {"Магазин 2", "Магазин 2", 1},
      {" Магазин_1 ", "Магазин 1", 2}, {"Склад", "Склад", 0},         {"магазин 2", "магазин 2", 0},
  };
  for (const auto& c2 : cases) {
    EXPECT_EQ(normalize_site(c, c2.site), c2.title) << c2.site;
    // Empty dates span the store's whole range, so the row count depends on the site alone.
    Selection sel = select_rows(c, c2.site, "", "");
    EXPECT_EQ(sel.rows.size(), c2.rows) << c2.site;
    EXPECT_EQ(sel.site_title, c2.title) << c2.site;
  }
  // The request's first site value is the one read.
  EXPECT_EQ(store.view().select(params({{"site", "Магазин_2"}, {"site", "Магазин_1"}})).rows.size(), 1u);
}

TEST(Query, SiteMapLaterItemsWin) {
  // "A B" (more rows) and "A_B" share the code A_B; the map keeps one entry per key and the
  // later item's title, so the code names the second site.
  ReportStore store({
      {.dt = "2026-06-01 10:00:00", .site = "A B"},
      {.dt = "2026-06-01 10:00:00", .site = "A B"},
      {.dt = "2026-06-01 10:00:00", .site = "A_B"},
  });
  SQLite::Database c = store.conn();
  auto map = site_code_map(c);
  // The first site enters the keys "A_B" and "A B", both with the title "A B". The second site
  // then replaces the title under "A_B" but leaves that entry in its place, so the order of the
  // keys does not change.
  std::vector<std::pair<std::string, std::string>> expected = {{"A_B", "A_B"}, {"A B", "A B"}};
  EXPECT_EQ(map, expected);
  EXPECT_EQ(normalize_site(c, "A_B"), "A_B");
  // The first site can still be reached by its exact title, though no longer by its code.
  EXPECT_EQ(normalize_site(c, "A B"), "A B");
}

TEST(Query, DateRangeResolution) {
  ReportStore store;
  // The rows sit on the last second before a day and the first second after one, so a bound that
  // is off by a second changes the result.
  auto ids = store.add({
      {.dt = "2026-05-31 23:59:59"},
      {.dt = "2026-06-01 00:00:00"},
      {.dt = "2026-06-05 12:00:00"},
      {.dt = "2026-06-10 23:59:59"},
      {.dt = "2026-06-11 00:00:00"},
  });
  SQLite::Database c = store.conn();
  // Both end days are included. An empty or unreadable date is replaced by the store's first or
  // last day, and the two are put in order afterwards. That is why an end before the first row,
  // with no start given, leaves the range from that end to the store's first day.
  struct Case {
    std::string from, to;
    std::string d1, d2;
    std::vector<int64_t> rows;
  } cases[] = {
      {"2026-06-01", "2026-06-10", "2026-06-01", "2026-06-10", {ids[1], ids[2], ids[3]}},
      {"2026-06-10", "2026-06-01", "2026-06-01", "2026-06-10", {ids[1], ids[2], ids[3]}},  // swapped
      {"", "", "2026-05-31", "2026-06-11", ids},                                           // the store's days
      {"", "2026-06-05", "2026-05-31", "2026-06-05", {ids[0], ids[1], ids[2]}},
      {"", "2026-05-01", "2026-05-01", "2026-05-31", {ids[0]}},  // before the first day: swapped
      {"2026-06-05", "", "2026-06-05", "2026-06-11", {ids[2], ids[3], ids[4]}},
      {"abc", "2026-06-01", "2026-05-31", "2026-06-01", {ids[0], ids[1]}},
      {"2026-06-11", "2026-06-11", "2026-06-11", "2026-06-11", {ids[4]}},
      {"2026-07-01", "2026-07-30", "2026-07-01", "2026-07-30", {}},
  };
  for (const auto& k : cases) {
    Selection sel = select_rows(c, kSiteAll, k.from, k.to);
    EXPECT_EQ(sel.d1.text(), k.d1) << k.from << ".." << k.to;
    EXPECT_EQ(sel.d2.text(), k.d2) << k.from << ".." << k.to;
    EXPECT_EQ(ids_of(sel), k.rows) << k.from << ".." << k.to;
  }
  // Parameters go in as values: a quote in a site or date changes nothing in the statement.
  RowFilter f = filters_where(c, "x' OR '1'='1", "2026-06-01'; DROP TABLE detections; --", "");
  // The two conditions on dt can be answered from an index, while those on date(dt) decide
  // exactly. The range has to be wide enough to hold each row the exact test would accept, since
  // it can only narrow the result.
  EXPECT_EQ(f.where, "dt >= ? AND dt < ? AND date(dt) >= ? AND date(dt) <= ? AND site = ?");
  // The site condition comes last, so its value is the last parameter. Order matters here because
  // the placeholders carry no names.
  EXPECT_EQ(f.params.back(), "x' OR '1'='1");
  EXPECT_TRUE(select_rows(c, "x' OR '1'='1", "", "").rows.empty());
}

TEST(Query, SelectionMatchesSqliteDateExactly) {
  // Times that SQLite reads as another day than their text shows (zone suffixes, days past
  // the month's end, hour 24) and texts it cannot read: the selection must equal the plain
  // date(dt) condition for every range.
  ReportStore store;
  std::vector<Ev> evs;
  // SQLite converts a zone suffix to UTC, so 23:30 at -05:00 on 1 June falls on 2 June. Days past
  // the end of the month roll over: 31 February 2026 is 3 March. Hour 24 moves the row on by a
  // day. Two rows share one time to check that ids break the tie.
  for (const char* dt :
       {"2026-06-01 10:00:00", "2026-06-01T23:30:00-05:00", "2026-06-02T01:00:00+14:00", "2026-06-02T00:30:00+01:00",
        "2026-02-31 10:00:00", "2026-02-31T24:00:00-14:59", "2026-04-31 12:00:00", "2026-06-01 24:00:00", "2026-06-03",
        "2026-06-03T10:00", "2026-06-03 10:00:00.250", "garbage", "", "2026-06-04 10:00:00 ", "2026-06-02 09:00:00",
        "2026-06-02 09:00:00", "2026-03-04 00:00:00", "2026-03-05 00:00:00"})
    evs.push_back({.dt = dt});
  store.add(evs);
  SQLite::Database c = store.conn();
  std::vector<std::pair<std::string, std::string>> ranges = {
      {"2026-06-01", "2026-06-01"}, {"2026-06-02", "2026-06-02"}, {"2026-06-01", "2026-06-03"},
      {"2026-03-03", "2026-03-03"}, {"2026-03-04", "2026-03-04"}, {"2026-03-05", "2026-03-05"},
      {"2026-05-01", "2026-05-01"}, {"2026-03-01", "2026-06-30"}, {"2026-05-31", "2026-05-31"},
      {"2026-06-04", "2026-06-04"}};
  for (const auto& [from, to] : ranges) {
    // The reference query has no range on dt that could lose rows. Where date(dt) is null because
    // the text is unreadable, the comparison is not true and the row stays out.
    SQLite::Statement plain(c, "SELECT id FROM detections WHERE date(dt) >= ? AND date(dt) <= ? ORDER BY dt, id");
    plain.bind(1, from);
    plain.bind(2, to);
    std::vector<int64_t> expected;
    while (plain.executeStep()) expected.push_back(plain.getColumn(0).getInt64());
    EXPECT_EQ(ids_of(select_rows(c, kSiteAll, from, to)), expected) << from << ".." << to;
  }
  // A range at the end of the calendar still selects by date.
  store.add({{.dt = "9999-12-31 23:00:00"}});
  // Times are compared as text, and a following day in year 10000 would sort before 9999, so an
  // upper bound made that way would exclude this row.
  EXPECT_EQ(select_rows(c, kSiteAll, "9999-12-31", "9999-12-31").rows.size(), 1u);
}

TEST(Query, RowsCarryEveryColumnAndDerivedKeys) {
  ReportStore store;
  // The rows are added out of time order, and two of them lack a usable visitor id. This separates
  // the order of insertion, the order of selection and the numbering of persons.
  auto ids = store.add({
      {.dt = "2026-06-01 10:00:00",
       .visitor = " v1 ",
       .site = "S",
       .camera = "Вход 1",
       .zone = "Атриум",
       .event_type = "entry",
       .gender = "female",
       .age = 34,
       .group = "g1",
       .duration = 600,
       .confidence = 0.875},
      {.dt = "2026-06-01 09:00:00", .visitor = "v1"},
      {.dt = "2026-06-01 10:00:00"},
      {.dt = "2026-06-01 10:00:00", .visitor = "   "},
  });
  // a visitor id that spells another row's own key is the same person
  store.add({{.dt = "2026-06-02 08:00:00", .visitor = "event_" + std::to_string(ids[2])}});
  SQLite::Database c = store.conn();
  Selection sel = select_rows(c, kSiteAll, "", "");
  // Stops the test here if a row is missing, since the lines below index the rows directly.
  ASSERT_EQ(sel.rows.size(), 5u);
  // dt order, equal times by id
  EXPECT_EQ(ids_of(sel), (std::vector<int64_t>{ids[1], ids[0], ids[2], ids[3], ids[3] + 1}));
  // The full row was added first but comes second, because the row at 09:00 precedes it.
  const DetectionRow& full = sel.rows[1];
  EXPECT_EQ(full.dt(), "2026-06-01 10:00:00");
  EXPECT_EQ(full.day(), "2026-06-01");
  EXPECT_EQ(full.gender(), "female");
  EXPECT_EQ(full.age(), 34);
  EXPECT_EQ(full.site(), "S");
  EXPECT_EQ(full.camera_id(), "Вход 1");
  EXPECT_EQ(full.zone(), "Атриум");
  EXPECT_EQ(full.event_type(), "entry");
  EXPECT_EQ(full.visitor_id(), " v1 ");  // as stored
  EXPECT_EQ(full.group_id(), "g1");
  EXPECT_EQ(full.duration_sec(), 600);
  EXPECT_EQ(full.confidence(), 0.875);

  const DetectionRow& bare = sel.rows[2];
  EXPECT_EQ(bare.gender(), "unknown");  // the column default
  EXPECT_EQ(bare.site(), "Магазин 1");
  for (auto col : {bare.camera_id(), bare.zone(), bare.event_type(), bare.visitor_id(), bare.group_id()})
    EXPECT_FALSE(col.has_value());
  // This tests presence and not value: a stored zero would count as present.
  EXPECT_FALSE(bare.age() || bare.duration_sec() || bare.confidence());

  // person keys: trimmed visitor id, else event_<id>
  std::vector<std::string> persons;
  // Person numbers follow the first appearance in the selection. "v1" is 0, the row without a
  // visitor is 1 and the blank one is 2. The last row's visitor id spells the key of the row
  // numbered 1, so it gets 1 again and three persons remain.
  std::vector<uint32_t> numbers;
  for (const auto& r : sel.rows) {
    persons.emplace_back(r.person());
    numbers.push_back(r.person_no());
  }
  std::string e2 = "event_" + std::to_string(ids[2]), e3 = "event_" + std::to_string(ids[3]);
  EXPECT_EQ(persons, (std::vector<std::string>{"v1", "v1", e2, e3, e2}));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 0, 1, 2, 1}));
  EXPECT_EQ(sel.person_count, 3u);
  EXPECT_TRUE(sel.rows[0].has_visitor());
  EXPECT_FALSE(sel.rows[3].has_visitor());  // blank visitor id
  // This row shares its person with a row that has no visitor id, but has_visitor goes by the
  // row's own column.
  EXPECT_TRUE(sel.rows[4].has_visitor());

  // Rows stay valid when the selection moves.
  Selection moved = std::move(sel);
  // Read through the new owner, because sel has handed over its contents.
  EXPECT_EQ(moved.rows[1].zone(), "Атриум");
}

TEST(Query, ValuesOfUnexpectedTypes) {
  ReportStore store;
  // Written as plain SQL because SQLite lets a column hold values of another type, such as a word
  // in a numeric column.
  store.exec(
      "INSERT INTO detections(dt, age, duration_sec, confidence, visitor_id) VALUES "
      "('2026-06-01 10:00:00', 24.9, 90.7, 'high', 42), "
      "('2026-06-01 10:00:01', 'abc', ' 12 ', '0.5', NULL), "
      "('2026-06-01 10:00:02', -3, NULL, 1, NULL)");
  SQLite::Database c = store.conn();
  Selection sel = select_rows(c, kSiteAll, "", "");
  ASSERT_EQ(sel.rows.size(), 3u);
  // Fractions are cut, not rounded: 24.9 gives 24, and 90.7 below gives 90.
  EXPECT_EQ(sel.rows[0].age(), 24);
  EXPECT_EQ(sel.rows[0].duration_sec(), 90);
  // A word without a numeric reading counts as missing, not as zero, so it cannot pass for a real
  // measurement.
  EXPECT_FALSE(sel.rows[0].confidence().has_value());
  // A visitor id stored as a number is read as text.
  EXPECT_EQ(sel.rows[0].visitor_id(), "42");
  EXPECT_FALSE(sel.rows[1].age().has_value());
  EXPECT_EQ(sel.rows[1].duration_sec(), 12);
  EXPECT_EQ(sel.rows[1].confidence(), 0.5);
  // Negative ages are passed on as stored; the selection does not check ranges.
  EXPECT_EQ(sel.rows[2].age(), -3);
  EXPECT_EQ(sel.rows[2].confidence(), 1.0);
}

TEST(Query, SelectionWalksAnIndexInOrder) {
  ReportStore store({{.dt = "2026-06-01 10:00:00"}});
  SQLite::Database c = store.conn();
  for (const char* site : {"__all__", "Магазин 1"}) {
    RowFilter f = filters_where(c, site, "2026-06-01", "2026-06-02");
    // EXPLAIN QUERY PLAN describes how SQLite would run the statement without running it. The
    // WHERE text comes from filters_where, so a change there that stops an index being used shows
    // up here.
    SQLite::Statement plan(c, "EXPLAIN QUERY PLAN SELECT * FROM detections WHERE " + f.where + " ORDER BY dt, id");
    // SQLite numbers its placeholders from 1.
    for (size_t i = 0; i < f.params.size(); ++i) plan.bind(static_cast<int>(i + 1), f.params[i]);
    std::string text;
    while (plan.executeStep()) text += plan.getColumn(3).getString() + "\n";
    EXPECT_NE(
        text.find(std::string(site) == "__all__" ? "USING INDEX ix_detections_dt (dt>? AND dt<?)"
                                                 : "USING INDEX ix_detections_site_dt (site=? AND dt>? AND dt<?)"),
        std::string::npos)
        << text;
    // SQLite names a temporary b-tree when it has to sort. Its absence shows that rows leave the
    // index already in order of dt and id.
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
  }
}

TEST(Query, TextIndexNumbersKeysInOrderOfFirstSight) {
  TextIndex index;
  std::vector<std::string> keys;
  // 5003 is prime and does not divide 7919, so the 5000 remainders are all different but come
  // scrambled: 0, 2916, 829 and so on.
  for (int i = 0; i < 5000; ++i) keys.push_back("visitor_" + std::to_string(i * 7919 % 5003));
  // Empty text is a key like the others and gets the last number, 5000.
  keys.push_back("");
  for (size_t i = 0; i < keys.size(); ++i) {
    // Preset to the opposite of what is expected, so a flag that add leaves untouched fails the
    // check.
    bool added = false;
    EXPECT_EQ(index.add(keys[i], &added), i);
    EXPECT_TRUE(added);
  }
  ASSERT_EQ(index.size(), keys.size());
  for (size_t i = 0; i < keys.size(); i += 97) {  // after many rehashes
    bool added = true;
    // Adding a known key returns its old number and does not grow the index.
    EXPECT_EQ(index.add(keys[i], &added), i);
    EXPECT_FALSE(added);
    EXPECT_EQ(index.find(keys[i]), i);
    EXPECT_EQ(index.text(static_cast<uint32_t>(i)), keys[i]);
  }
  EXPECT_EQ(index.find(""), keys.size() - 1);
  // Remainders stay below 5003, so this key was not added. The next one is a prefix of stored keys
  // and must not match them.
  EXPECT_FALSE(index.find("visitor_5003").has_value());
  EXPECT_FALSE(index.find("visitor_").has_value());
}
