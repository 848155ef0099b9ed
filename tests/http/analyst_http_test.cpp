// The analyst's routes through the real server: notes on dates in a store of their own (kept
// across a scenario switch, a clear and an import), the comparison with a base period, the
// visits behind a zone, data health and the section workbook. Every write passes the usual
// checks; bad bodies and parameters are answered 400 with the reason in Russian, never 500.
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/timeutil.h"
#include "importing/readers.h"
#include "reports/core.h"
#include "support/import_files.h"
#include "support/report_fixture.h"
#include "support/scenario_data.h"
#include "support/server.h"

using namespace vantelor;

namespace {

json::object object_of(const HttpAnswer& a) { return json::parse(a.body).as_object(); }

// A refusal of the client: the status, ok false and a reason in Russian words (Cyrillic letters
// take two bytes starting 0xD0 or 0xD1).
void expect_refused(const HttpAnswer& a, int status, const std::string& what) {
  EXPECT_EQ(a.status, status) << what << " → " << a.body;
  // Past this point the body is parsed, so an answer that is not a JSON object is judged by its
  // status alone.
  if (a.body.empty() || a.body[0] != '{' || status == 401) return;  // 401 says "auth_required"
  json::object o = object_of(a);
  EXPECT_EQ(json_of(o.at("ok")), "false") << what;
  const std::string why(o.at("error").as_string());
  EXPECT_NE(why.find_first_of("\xd0\xd1"), std::string::npos) << what << " → " << why;
}

// Flattens the note list into one string, "from..to kind text;" for each note in the order of the
// answer, so that one comparison covers the number of notes, their order and their contents.
std::string note_texts(TestServer& s, const std::string& cookie) {
  std::string out;
  const json::object answer = object_of(s.get("/api/notes", cookie));
  for (const json::value& n : answer.at("items").as_array())
    out += std::string(n.at("date_from").as_string()) + ".." + std::string(n.at("date_to").as_string()) + " " +
           std::string(n.at("kind").as_string()) + " " + std::string(n.at("text").as_string()) + ";";
  return out;
}

// The file of an XLSX package, or "" when it has none.
std::string zip_entry(const std::string& bytes, const char* name) {
  zip_error_t err;
  // The 0 tells libzip not to free the buffer: the archive reads straight from bytes, which must
  // outlive it. Once the archive is open it owns the source, and zip_close releases both.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) return "";
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, name, 0);
    // st.size is the uncompressed size, so a single read into a string of that length takes the
    // whole entry.
    out.resize(st.size);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

}  // namespace

TEST(AnalystHttp, NotesLiveApartFromTheEventStore) {
  TestServer server;
  // Both files are in place before the first selection, because a selection generates a prepared
  // database that is missing or smaller than 4096 bytes.
  for (const char* key : {"mall", "network"})
    make_small_scenario_db(server.home.path / "data" / (std::string("vantelor_demo_") + key + ".sqlite"), {"ТЦ"});
  const std::string cookie = server.login();
  ASSERT_EQ(server.post("/api/demo/select", R"({"scenario": "mall"})", cookie).status, 200);
  EXPECT_EQ(note_texts(server, cookie), "");

  // The text carries outer spaces and markup on purpose: the list below must show it trimmed, with
  // "<b>" kept as plain characters.
  HttpAnswer added = server.post(
      "/api/notes/add",
      R"({"date_from": "2026-06-01", "date_to": "2026-06-03", "kind": "promo", "text": " Акция <b> "})", cookie);
  ASSERT_EQ(added.status, 200) << added.body;
  const json::object note = object_of(added).at("note").as_object();
  EXPECT_EQ(json_of(note.at("kind_title")), "\"Акция\"");
  EXPECT_EQ(json_of(note.at("site")), "\"\"");
  // The id is kept as JSON text, so it can be spliced unquoted into the request bodies further
  // down.
  const std::string id = json_of(note.at("id"));
  // a single day: date_to is the first day
  ASSERT_EQ(
      server
          .post("/api/notes/add",
                R"({"date_from": "2026-05-09", "kind": "holiday", "text": "Праздник", "site": "__all__"})", cookie)
          .status,
      200);
  // The May note was added second but is listed first, so the list goes by date and not by order
  // of entry. Its date_to was left out and comes back equal to date_from.
  const std::string both = "2026-05-09..2026-05-09 holiday Праздник;2026-06-01..2026-06-03 promo Акция <b>;";
  EXPECT_EQ(note_texts(server, cookie), both);

  // a switch of scenario, a clear and an import replace the event store, never the notes
  ASSERT_EQ(server.post("/api/demo/select", R"({"scenario": "network"})", cookie).status, 200);
  EXPECT_EQ(note_texts(server, cookie), both);
  ASSERT_EQ(server.post("/api/demo/clear", "{}", cookie).status, 200);
  EXPECT_EQ(note_texts(server, cookie), both);
  const std::string csv = "ДатаВремя;Пол;Возраст\n2026-06-01 10:00:00;Ж;30\n";
  HttpAnswer preview =
      server.post("/api/import/preview",
                  json_bytes(json::object{{"filename", "a.csv"}, {"content_b64", base64_encode(csv)}}), cookie);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The token ties the commit to the file staged by the preview, and clear makes the import
  // replace the events instead of adding to them. That is the harshest case for the notes, which
  // must still come through unchanged.
  json::object commit{{"token", object_of(preview).at("token")}, {"clear", true}};
  ASSERT_EQ(server.post("/api/import/commit", json_bytes(commit), cookie).status, 200);
  EXPECT_EQ(note_texts(server, cookie), both);
  EXPECT_TRUE(fs::exists(server.home.path / "data" / "vantelor_notes.sqlite"));

  // The update names no date_to, so the note shrinks to the single day 2026-06-02: the old end,
  // 2026-06-03, is not carried over from the stored note.
  HttpAnswer edited = server.post(
      "/api/notes/update",
      R"({"id": )" + id + R"(, "date_from": "2026-06-02", "kind": "closed", "text": "Закрыто", "site": "ТЦ"})", cookie);
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(json_of(object_of(edited).at("note").at("site")), "\"ТЦ\"");
  EXPECT_EQ(note_texts(server, cookie),
            "2026-05-09..2026-05-09 holiday Праздник;2026-06-02..2026-06-02 closed Закрыто;");
  // The body is compared as text, which fixes the key order and the spacing of the answer as well
  // as its values.
  EXPECT_EQ(server.post("/api/notes/delete", R"({"id": )" + id + "}", cookie).body,
            R"({"ok": true, "id": )" + id + "}");
  expect_refused(server.post("/api/notes/delete", R"({"id": )" + id + "}", cookie), 404, "deleted twice");
  // The id 999 is well formed but belongs to no note, hence 404; ids of a wrong type or range are
  // answered 400 in the next test.
  expect_refused(server.post("/api/notes/update", R"({"id": 999, "date_from": "2026-06-02", "text": "x"})", cookie),
                 404, "no such note");
  EXPECT_EQ(note_texts(server, cookie), "2026-05-09..2026-05-09 holiday Праздник;");
}

TEST(AnalystHttp, NoteWritesPassTheChecksAndRefuseBadBodies) {
  TestServer server;
  // This body is valid in itself, so wherever it is refused below the cause is the missing
  // session, the origin, the content type or the host, and not the note.
  const std::string good = R"({"date_from": "2026-06-01", "text": "Акция"})";
  expect_refused(server.post("/api/notes/add", good), 401, "no session");
  EXPECT_EQ(server.get("/api/notes").status, 401);
  const std::string cookie = server.login();
  const std::pair<std::string, std::string> json_type{"Content-Type", "application/json"}, session{"Cookie", cookie};
  expect_refused(
      server.request("POST", "/api/notes/add", good, {json_type, session, {"Origin", "http://evil.example"}}), 403,
      "another site's page");
  expect_refused(server.request("POST", "/api/notes/add", good, {{"Content-Type", "text/plain"}, session}), 415,
                 "a form's body");
  // The request is written out by hand in order to send a Host of its own. Content-Length counts
  // bytes, which is what size() gives for the Cyrillic text.
  HttpAnswer foreign_host = parse_answer(exchange_raw(
      server.port, "POST /api/notes/add HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\nCookie: " +
                       cookie + "\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good));
  expect_refused(foreign_host, 403, "a foreign Host");
  // The body also lacks date_from, so an answer of 413 instead of 400 shows that the size is
  // judged before the contents.
  expect_refused(server.post("/api/notes/add", R"({"text": ")" + std::string(5000, 'x') + "\"}", cookie), 413,
                 "over 4 KiB");
  EXPECT_EQ(server.get("/api/notes", cookie).body.find("\"items\": []") != std::string::npos, true);

  // Each letter takes two bytes, 1002 in all. That is far below the 4 KiB limit on the body, so
  // the answer is 400 for the length of the text and not 413.
  std::string five_hundred_one;
  for (int i = 0; i < 501; ++i) five_hundred_one += "я";
  // The cases run from the body as a whole to single fields: empty or not an object, a date that
  // has the right shape but is not in the calendar, a date in another notation or type, an end
  // before the start, an unknown kind, and a text that is blank, not a string or too long. The
  // last one ends in a lone lead byte, which is not valid UTF-8.
  for (const std::string& bad : {
           std::string(""),
           std::string("not json"),
           std::string("[1]"),
           std::string("{}"),
           std::string(R"({"date_from": "2026-02-30", "text": "x"})"),
           std::string(R"({"date_from": "01.06.2026", "text": "x"})"),
           std::string(R"({"date_from": 20260601, "text": "x"})"),
           std::string(R"({"date_from": "2026-06-05", "date_to": "2026-06-01", "text": "x"})"),
           std::string(R"({"date_from": "2026-06-01", "kind": "party", "text": "x"})"),
           std::string(R"({"date_from": "2026-06-01", "text": "   "})"),
           std::string(R"({"date_from": "2026-06-01", "text": 7})"),
           std::string(R"({"date_from": "2026-06-01", "text": ")") + five_hundred_one + "\"}",
           std::string(R"({"date_from": "2026-06-01", "text": "x", "site": ["ТЦ"]})"),
           std::string("{\"date_from\": \"2026-06-01\", \"text\": \"\xc3\"}"),
       })
    expect_refused(server.post("/api/notes/add", bad, cookie), 400, bad);
  // Date and text are valid in each of these, so only the id can be at fault: missing, a string,
  // zero, negative, or a fraction.
  for (const std::string& bad : {std::string(R"({"date_from": "2026-06-01", "text": "x"})"),
                                 std::string(R"({"id": "1", "date_from": "2026-06-01", "text": "x"})"),
                                 std::string(R"({"id": 0, "date_from": "2026-06-01", "text": "x"})"),
                                 std::string(R"({"id": -3, "date_from": "2026-06-01", "text": "x"})"),
                                 std::string(R"({"id": 1.5, "date_from": "2026-06-01", "text": "x"})")})
    expect_refused(server.post("/api/notes/update", bad, cookie), 400, bad);
  expect_refused(server.post("/api/notes/delete", "{}", cookie), 400, "delete without id");
  // The list is still empty, so none of the refused requests stored a note before it was turned
  // down.
  EXPECT_EQ(server.get("/api/notes", cookie).body.find("\"items\": []") != std::string::npos, true);
}

TEST(AnalystHttp, CompareNamesItsBaseAndSaysWhenTheStoreHasNone) {
  // The rows make three periods: 1 and 2 June 2026 as the current one with 4 events, 30 May just
  // before it with 1, and the same two June days of 2025 with 3. Visitor "a" comes on both days of
  // both June periods, so unique counts over a period differ from the sums of its days.
  ReportStore store({
      {.dt = "2025-06-01 10:00:00", .visitor = "a"},
      {.dt = "2025-06-01 11:00:00", .visitor = "b", .site = "Магазин 2"},
      {.dt = "2025-06-02 10:00:00", .visitor = "a", .confidence = 0.5},
      {.dt = "2026-05-30 10:00:00", .visitor = "c"},
      {.dt = "2026-06-01 10:00:00", .visitor = "a", .confidence = 0.9},
      {.dt = "2026-06-01 12:00:00", .visitor = "d", .site = "Магазин 2"},
      {.dt = "2026-06-02 09:00:00", .visitor = "a"},
      {.dt = "2026-06-02 09:30:00", .visitor = "e"},
  });
  // The server opens the same file that store.view() reads, so the HTTP answer can be held against
  // figures computed directly in this process.
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}});
  const std::string cookie = server.login();
  const std::string q = "/api/reports/compare?date_from=2026-06-01&date_to=2026-06-02";
  expect_refused(server.get(q), 401, "no session");

  // the previous period: the analytics summary's own cards
  json::object prev = object_of(server.get(q, cookie));
  json::object analytics =
      reports_analytics(store.view(), params({{"date_from", "2026-06-01"}, {"date_to", "2026-06-02"}}));
  const json::object& cards = prev.at("cards").as_object();
  // The previous period has the length of the current one and ends the day before it: two days, 30
  // and 31 May, of which only the first has an event.
  EXPECT_EQ(json_of(prev.at("base")),
            json_norm(R"({"kind": "previous", "title": "предыдущий период", "date_from": "2026-05-30",
                          "date_to": "2026-05-31", "days": 2, "events": 1, "has_data": true})"));
  // The same figures are reached by two routes and must agree; what the comparison calls "base" is
  // "previous" in the analytics summary.
  for (const char* k : {"detections", "unique"}) {
    EXPECT_EQ(json_of(cards.at(k).at("current")), json_of(analytics.at("cards").at(k).at("current"))) << k;
    EXPECT_EQ(json_of(cards.at(k).at("base")), json_of(analytics.at("cards").at(k).at("previous"))) << k;
    EXPECT_EQ(json_of(cards.at(k).at("delta_pct")), json_of(analytics.at("cards").at(k).at("delta_pct"))) << k;
  }
  EXPECT_EQ(json_of(cards.at("returning_share").at("current_pct")),
            json_of(analytics.at("cards").at("returning_share").at("current_pct")));

  // a year before: the same days of 2025
  json::object year = object_of(server.get(q + "&base=year", cookie));
  EXPECT_EQ(json_of(year.at("base").at("date_from")), "\"2025-06-01\"");
  // Four events against three: 1 / 3 * 100, written out to the last digit of the double because
  // the JSON texts are compared exactly.
  EXPECT_EQ(json_of(year.at("cards").at("detections")),
            json_norm(R"({"current": 4, "base": 3, "delta": 1, "delta_pct": 33.333333333333336})"));
  // Over the whole period the current visitors are a, d and e, and those of the base a and b,
  // which gives 3 against 2 and a rise of 50 percent.
  EXPECT_EQ(json_of(year.at("cards").at("unique")),
            json_norm(R"({"current": 3, "base": 2, "delta": 1, "delta_pct": 50.0})"));
  // By day the current visitors are a and d, then a and e. The series adds up to 4 while the card
  // says 3, because "a" is counted once on each day but only once in the period.
  EXPECT_EQ(json_of(year.at("series").at("unique")), json_norm(R"({"current": [2, 2], "base": [2, 1]})"));
  EXPECT_EQ(json_of(year.at("series").at("base_days")), json_norm(R"(["2025-06-01", "2025-06-02"])"));
  // One row in each period is given a confidence, 0.9 and 0.5, and the averages are exactly these
  // as percentages, so rows that name none must not weigh in. The delta is a plain difference,
  // with no delta_pct beside it.
  EXPECT_EQ(json_of(year.at("cards").at("avg_quality")),
            json_norm(R"({"current": 90.0, "base": 50.0, "delta": 40.0})"));
  // Магазин 1 has three current rows from a and e, against two base rows both from a: visitors
  // double while detections grow by half. Магазин 2 has one row from one visitor on each side,
  // which gives a change of 0.0 and not null.
  EXPECT_EQ(json_of(year.at("sites")),
            json_norm(R"([{"site_code": "Магазин_1", "site_title": "Магазин 1", "current_unique": 2, "base_unique": 1,
                           "unique_delta_pct": 100.0, "current_detections": 3, "base_detections": 2,
                           "detections_delta_pct": 50.0},
                          {"site_code": "Магазин_2", "site_title": "Магазин 2", "current_unique": 1, "base_unique": 1,
                           "unique_delta_pct": 0.0, "current_detections": 1, "base_detections": 1,
                           "detections_delta_pct": 0.0}])"));

  // a base the store has nothing for: said, and no change is worked out
  json::object none =
      object_of(server.get("/api/reports/compare?date_from=2025-06-01&date_to=2025-06-02&base=year", cookie));
  // A year before June 2025 the store holds nothing. The current figures are still given, but the
  // changes are null, so that an absent base is not read as a rise from zero.
  EXPECT_EQ(json_of(none.at("base").at("has_data")), "false");
  EXPECT_EQ(json_of(none.at("cards").at("detections")),
            json_norm(R"({"current": 3, "base": 0, "delta": null, "delta_pct": null})"));
  EXPECT_EQ(json_of(none.at("cards").at("returning_share").at("delta_pp")), "null");
  EXPECT_EQ(json_of(none.at("store")), json_norm(R"({"date_from": "2025-06-01", "date_to": "2026-06-02"})"));

  // a base of the user's choice, given in either order; its own length
  json::object custom = object_of(server.get(q + "&base=custom&base_from=2025-06-02&base_to=2025-05-31", cookie));
  // The two bounds were sent with the later one first and come back in order. They span three
  // days, 31 May to 2 June, against two in the current period.
  EXPECT_EQ(json_of(custom.at("base").at("date_from")), "\"2025-05-31\"");
  EXPECT_EQ(json_of(custom.at("base").at("days")), "3");
  // The base series keeps its own three days and is not cut to the two of the current period:
  // nothing on 31 May, two events on 1 June, one on 2 June.
  EXPECT_EQ(json_of(custom.at("series").at("detections").at("base")), "[0, 2, 1]");

  // An unknown base, a custom base without both bounds, a month 13 and a dotted date are refused;
  // none of them falls back to the previous period.
  for (const std::string& bad :
       {std::string("&base=week"), std::string("&base=custom"), std::string("&base=custom&base_from=2025-06-01"),
        std::string("&base=custom&base_from=2025-13-01&base_to=2025-06-01"),
        std::string("&base=custom&base_from=01.06.2025&base_to=02.06.2025")})
    expect_refused(server.get(q + bad, cookie), 400, bad);
}

TEST(AnalystHttp, ZoneVisitsListTheVisitsThroughAZoneOrATransition) {
  // A visitor's day makes one visit here: a and b on 1 June, a and c on 2 June. Three of these
  // four pass through Атриум, and c sees only Вход.
  ReportStore store({
      {.dt = "2026-06-01 09:00:00", .visitor = "a", .zone = "Вход"},
      {.dt = "2026-06-01 09:02:00", .visitor = "a", .zone = "Атриум"},
      {.dt = "2026-06-01 09:03:00", .visitor = "a", .zone = "Атриум"},
      {.dt = "2026-06-01 09:10:00", .visitor = "a", .zone = "Касса"},
      {.dt = "2026-06-01 10:00:00", .visitor = "b", .zone = "Вход"},
      {.dt = "2026-06-01 10:05:00", .visitor = "b", .zone = "Касса"},
      {.dt = "2026-06-01 10:06:00", .visitor = "b", .zone = "Атриум"},
      {.dt = "2026-06-02 11:00:00", .visitor = "a", .zone = "Атриум"},
      {.dt = "2026-06-02 12:00:00", .visitor = "c", .zone = "Вход"},
  });
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}});
  const std::string cookie = server.login();
  const std::string base = "/api/reports/zone_analytics/zone_visits?date_from=2026-06-01&date_to=2026-06-02";
  const std::string atrium = "&zone=%D0%90%D1%82%D1%80%D0%B8%D1%83%D0%BC",
                    cash = "&next=%D0%9A%D0%B0%D1%81%D1%81%D0%B0";

  json::object all = object_of(server.get(base + atrium, cookie));
  EXPECT_EQ(json_of(all.at("total")), "3");
  EXPECT_EQ(json_of(all.at("visits_total")), "4");
  // The visit is described whole, not just its part in the zone: four events from 09:00:00 to
  // 09:10:00 make 600 seconds. The two Атриум rows in succession count as two events but as one
  // step of the route.
  EXPECT_EQ(json_of(all.at("items").at(0)),
            json_norm(R"({"day": "2026-06-01", "person": "a", "site": "Магазин 1", "start": "09:00:00",
                          "end": "09:10:00", "span_sec": 600, "events": 4, "route": ["Вход", "Атриум", "Касса"],
                          "has_entry": true, "has_exit": false})"));
  // straight from Атриум to Касса: only a's first visit
  json::object step = object_of(server.get(base + atrium + cash, cookie));
  // Visitor b has both zones too, but goes from Касса to Атриум, and a's second visit has no other
  // zone, so direction and adjacency both matter.
  EXPECT_EQ(json_of(step.at("total")), "1");
  EXPECT_EQ(json_of(step.at("next")), "\"Касса\"");
  // pages
  json::object second = object_of(server.get(base + atrium + "&limit=1&offset=1", cookie));
  // Offset 1 skips a's visit of 1 June. The next in order is b's on the same day, ahead of a's on
  // 2 June.
  EXPECT_EQ(json_of(second.at("items").at(0).at("person")), "\"b\"");
  EXPECT_EQ(second.at("items").as_array().size(), 1u);
  // a zone the period has not: known false, nothing listed
  json::object moon = object_of(server.get(base + "&zone=%D0%9B%D1%83%D0%BD%D0%B0", cookie));
  // A zone that does not occur is an ordinary answer with an empty list, unlike a missing zone
  // parameter, which is refused below.
  EXPECT_EQ(json_of(moon.at("zone_known")), "false");
  EXPECT_EQ(json_of(moon.at("total")), "0");
  expect_refused(server.get(base, cookie), 400, "no zone");
  // In a query string "+" decodes to a space, so this zone is present but blank and is refused
  // like a missing one.
  expect_refused(server.get(base + "&zone=+", cookie), 400, "a blank zone");
}

TEST(AnalystHttp, DataHealthMarksGapsAndCamerasThatFellSilent) {
  std::vector<Ev> rows;
  // Вход reports on every day but the third, and Касса only on the first two. With the row of the
  // second site added on day 4, the period has one gap that all cameras share and one camera that
  // stops for good.
  for (int d = 1; d <= 5; ++d) {
    if (d != 3) rows.push_back({.dt = "2026-06-0" + std::to_string(d) + " 10:00:00", .camera = "Вход"});
    if (d <= 2) rows.push_back({.dt = "2026-06-0" + std::to_string(d) + " 11:00:00", .camera = "Касса"});
  }
  rows.push_back({.dt = "2026-06-04 12:00:00", .site = "Магазин 2"});
  ReportStore store;
  store.add(rows);
  TestServer server({{"VANTELOR_DEMO_DB", store.db.string()}});
  const std::string cookie = server.login();
  json::object h = object_of(server.get("/api/reports/data_health?date_from=2026-06-01&date_to=2026-06-06", cookie));
  // The period asked for ends on 6 June, a day after the last row. Day 4 has 2 events, one from
  // each site; days 3 and 6 have none and are the two empty days.
  EXPECT_EQ(json_of(h.at("day_totals")), "[2, 2, 0, 2, 1, 0]");
  EXPECT_EQ(json_of(h.at("empty_days")), R"(["2026-06-03", "2026-06-06"])");
  EXPECT_EQ(json_of(h.at("last_data_day")), "\"2026-06-05\"");
  // The window for silence is counted back from the last day with data, not from the end of the
  // period: 3, 4 and 5 June. Otherwise an empty tail of the period would shorten the days that can
  // show a camera alive.
  EXPECT_EQ(json_of(h.at("window_from")), "\"2026-06-03\"");
  std::string cams;
  for (const json::value& c : h.at("cameras").as_array())
    cams += std::string(c.at("label").as_string()) + json_of(c.at("counts")) + ";";
  // Each camera has a count for every day of the period, zeros included, so the arrays line up
  // with day_totals. With two sites in view the label begins with the site, and a row that gives
  // no camera appears under "Не указана".
  EXPECT_EQ(cams,
            "Магазин 1 · Вход[1, 1, 0, 1, 1, 0];Магазин 1 · Касса[1, 1, 0, 0, 0, 0];"
            "Магазин 2 · Не указана[0, 0, 0, 1, 0, 0];");
  // Касса was last seen on 2 June, three days before the last data day. The camera of Магазин 2
  // has only one event, but it falls on 4 June, inside the window, so it is not silent.
  EXPECT_EQ(json_of(h.at("silent")),
            json_norm(R"([{"site": "Магазин 1", "camera": "Касса", "label": "Магазин 1 · Касса", "events": 2,
                           "last_day": "2026-06-02", "days_silent": 3}])"));
  // one site: cameras by name alone; a window of one day
  json::object one = object_of(
      server.get("/api/reports/data_health?site=%D0%9C%D0%B0%D0%B3%D0%B0%D0%B7%D0%B8%D0%BD_1&date_from=2026-06-01"
                 "&date_to=2026-06-05&silent_days=1",
                 cookie));
  EXPECT_EQ(json_of(one.at("cameras").at(0).at("label")), "\"Вход\"");
  EXPECT_EQ(json_of(one.at("silent").at(0).at("days_silent")), "3");
  // With silent_days=1 the window is the last data day alone. Вход has a row on 5 June and Касса
  // has none, so Касса is still the first silent camera.
  EXPECT_EQ(json_of(one.at("window_from")), "\"2026-06-05\"");
}

TEST(AnalystHttp, SectionWorkbookWritesACoverAndASheetPerCard) {
  TestServer server;
  const std::string cookie = server.login();
  // The figures travel in the body, so the test needs no prepared rows. The cards mix texts,
  // numbers, a null cell, an empty column name and two date notations; two share a title, and the
  // last has a note instead of a table.
  const std::string body = R"({"section": "Обзор", "site": "Все объекты", "date_from": "2026-06-01",
    "date_to": "2026-06-07", "cards": [
      {"title": "Сводка", "columns": ["Показатель", "Значение", "Пояснение"],
       "rows": [["Детекции", 61722, ""], ["Доля", 57.6, null]]},
      {"title": "Трафик: детекции/визиты", "columns": ["", "Детекции"], "rows": [["01.06.2026", 2380], ["2026-06-02", 2519]]},
      {"title": "Сводка", "note": "Нет данных за период"}]})";
  expect_refused(server.post("/api/export/section.xlsx", body), 401, "no session");
  HttpAnswer a = server.post("/api/export/section.xlsx", body, cookie);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_EQ(a.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=vantelor_section.xlsx");

  // the sheets: the cover, then each card, names made valid and unique
  const std::string workbook = zip_entry(a.body, "xl/workbook.xml");
  std::vector<std::string> names;
  for (size_t at = workbook.find("<sheet name=\""); at != std::string::npos;
       at = workbook.find("<sheet name=\"", at + 1)) {
    // The search text is 13 characters long, so this is where the name starts; it runs to the next
    // quote.
    const size_t from = at + 13;
    names.push_back(workbook.substr(from, workbook.find('"', from) - from));
  }
  // A sheet name may not contain ":" or "/", and each becomes a space; the colon was already
  // followed by one, hence the two spaces after "Трафик". Names must also be unique within a
  // workbook, so the second "Сводка" gets a number.
  EXPECT_EQ(names, (std::vector<std::string>{"Отчёт", "Сводка", "Трафик  детекции визиты", "Сводка (2)"}));
  // numbers as numbers, both date forms as the same date (serial 46175 is 2026-06-02 in the
  // 1900 system; 46174 the day before), the header a text
  const std::string chart = zip_entry(a.body, "xl/worksheets/sheet3.xml");
  EXPECT_NE(chart.find("<v>46174</v>"), std::string::npos) << chart;
  EXPECT_NE(chart.find("<v>46175</v>"), std::string::npos);
  EXPECT_NE(chart.find("<v>2519</v>"), std::string::npos);
  EXPECT_NE(zip_entry(a.body, "xl/worksheets/sheet2.xml").find("<v>57.6</v>"), std::string::npos);
  // the cover is the sheet that opens first: the import reader reads it
  ParsedFile cover = parse_xlsx_file(a.body, "book.xlsx");
  ASSERT_GE(cover.rows.size(), 4u);
  // The reader takes the first row of the sheet as headers, which is why the section's name is
  // looked for there and not among the rows.
  EXPECT_EQ(cover.headers.at(1), "Обзор");
  // The start of the period must come back as a real date cell, read as midnight of that day, and
  // not as the text that was posted.
  EXPECT_EQ(cover.rows.at(1).cells[1].kind, CellKind::datetime);
  EXPECT_EQ(cover.rows.at(1).cells[1].dt.text(), "2026-06-01 00:00:00");

  // Each case breaks the shape at one level, going inwards: the body, the list of cards, the
  // section, a card, its columns, its rows. In the last one a cell is an object, whereas the
  // accepted body has strings, numbers and null as cells.
  for (const std::string& bad : {
           std::string("[]"),
           std::string("{}"),
           std::string(R"({"section": "Обзор"})"),
           std::string(R"({"section": "Обзор", "cards": []})"),
           std::string(R"({"section": "Обзор", "cards": "Сводка"})"),
           std::string(R"({"section": 5, "cards": [{"title": "x"}]})"),
           std::string(R"({"section": "Обзор", "cards": [7]})"),
           std::string(R"({"section": "Обзор", "cards": [{"title": "x", "columns": "a"}]})"),
           std::string(R"({"section": "Обзор", "cards": [{"title": "x", "columns": [1]}]})"),
           std::string(R"({"section": "Обзор", "cards": [{"title": "x", "rows": [1, 2]}]})"),
           std::string(R"({"section": "Обзор", "cards": [{"title": "x", "rows": [[{"a": 1}]]}]})"),
       })
    expect_refused(server.post("/api/export/section.xlsx", bad, cookie), 400, bad);
  // This is the body and session that were answered 200 above, so the foreign Origin alone causes
  // the refusal.
  expect_refused(
      server.request("POST", "/api/export/section.xlsx", body,
                     {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}),
      403, "another site's page");
}
