// Group analytics and the group detail: whole answers on a small store, the cases that the
// group key, the size floor, the route cut and the fixed cycles make tricky, and the fixed
// answers of the features the demo does not carry.
#include <gtest/gtest.h>

#include <algorithm>

#include "reports/engine/row_selection.h"
#include "reports/groups.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// Times in these answers are local: the tests read them in UTC.
struct UtcStore {
  // Members are built in declaration order, so the zone is set before store takes its rows;
  // swapping the two fields would let the rows be added under the machine's own zone. It is also
  // destroyed after the store.
  ScopedTz tz{"UTC"};
  ReportStore store;
  explicit UtcStore(std::initializer_list<Ev> rows = {}) : store(rows) {}
  // Tests that build their rows in a loop pass a vector and come through here; the literal lists
  // take the constructor above.
  explicit UtcStore(const std::vector<Ev>& rows) { store.add(rows); }
};

// Three groups: g1 on 1 June (v2 and v1 through three zones), the same id g1 (with blanks) on
// 2 June (v2 alone, one zone, no duration), and g7 on 2 June (d through seven zones). Beside
// them a solo visitor c and an event without visitor id.
UtcStore group_store() {
  // v2 stands before v1 at the same second. That tells two orders apart: the group list gives the
  // members as v2, v1, the group detail as v1, v2. Only v2's rows carry a gender and an age, so v1
  // shows as "u" and null.
  std::vector<Ev> rows = {
      {.dt = "2026-06-01 10:00:00",
       .visitor = "v2",
       .zone = "Вход",
       .gender = "female",
       .age = 34,
       .group = "g1",
       .duration = 600},
      {.dt = "2026-06-01 10:00:00", .visitor = "v1", .zone = "Вход", .group = "g1"},
      {.dt = "2026-06-01 10:05:00", .visitor = "v2", .zone = "Атриум", .gender = "female", .age = 34, .group = "g1"},
      {.dt = "2026-06-01 10:06:00", .visitor = "v1", .zone = "Атриум", .group = "g1"},
      {.dt = "2026-06-01 10:20:00",
       .visitor = "v2",
       .zone = "Выход",
       .gender = "female",
       .age = 34,
       .group = "g1",
       .duration = 900},
      {.dt = "2026-06-01 12:00:00", .visitor = "c", .zone = "Вход"},
      {.dt = "2026-06-01 12:30:00", .zone = "Касса"},
      {.dt = "2026-06-02 11:00:00", .visitor = "v2", .zone = "Атриум", .gender = "female", .age = 34, .group = " g1 "},
      {.dt = "2026-06-02 11:01:00", .visitor = "v2", .zone = "Атриум", .gender = "female", .age = 34, .group = "g1"},
      {.dt = "2026-06-02 11:02:00", .visitor = "v2", .zone = "Атриум", .gender = "female", .age = 34, .group = "g1"},
  };
  // The minute is one digit behind a fixed "0", giving 12:00 to 12:06; more than ten rounds would
  // make a malformed time. Only the first row has a duration, so the 300 seconds of g7 rest on a
  // single event.
  for (int k = 1; k <= 7; ++k)
    rows.push_back({.dt = "2026-06-02 12:0" + std::to_string(k - 1) + ":00",
                    .visitor = "d",
                    .zone = "Z" + std::to_string(k),
                    .gender = "male",
                    .age = 40,
                    .group = "g7",
                    .duration = k == 1 ? std::optional<int64_t>(300) : std::nullopt});
  // The value is built directly in the caller's variable, so the zone guard inside it is neither
  // copied nor moved on return.
  return UtcStore(rows);
}

// The route of g7 as the answers show it: the first five of its seven zones, with Z6 and Z7
// dropped.
const char* kLongRoute = "Z1 → Z2 → Z3 → Z4 → Z5";

}  // namespace

TEST(Groups, TableKeysMembersAndDurations) {
  UtcStore s = group_store();
  // An empty query sets no filter, so both days are in the selection.
  Selection sel = s.store.view().select({});
  GroupTable t = group_table(sel);
  // ASSERT stops the test here on a wrong count, because the lines below index the first three
  // groups.
  ASSERT_EQ(t.groups.size(), 3u);
  // the same id on two days is two groups; blanks around the id do not count
  EXPECT_EQ(t.groups[0].key, "2026-06-01:g1");
  EXPECT_EQ(t.groups[1].key, "2026-06-02:g1");
  EXPECT_EQ(t.groups[2].key, "2026-06-02:g7");
  // The day is the front part of the key, the local date of the events, not the group id.
  EXPECT_EQ(t.groups[1].day(), "2026-06-02");
  EXPECT_EQ(t.groups[0].rows.size(), 5u);
  EXPECT_EQ(t.groups[0].members.size(), 2u);
  EXPECT_EQ(t.groups[1].members.size(), 1u);  // three events of one visitor
  // The events carry 600 and 900. The group takes 900, not the sum of 1500 and not the first value
  // seen.
  EXPECT_EQ(t.groups[0].duration, 900);
  // A group whose events have no duration gets 0 here, not an absent value. The summary leaves
  // such a group out of its averages.
  EXPECT_EQ(t.groups[1].duration, 0);
  // The addresses are compared: find returns a pointer to the element inside groups. It wants the
  // whole key with the day, so the bare id on the next line finds nothing.
  EXPECT_EQ(t.find("2026-06-02:g7"), &t.groups[2]);
  EXPECT_EQ(t.find("g7"), nullptr);
  // the persons flagged in one pass are the table's members
  std::vector<uint8_t> members(sel.person_count, 0);
  // Members are person indexes within this selection, which is why the flag vector has
  // person_count entries. v2 sits in two groups but sets one flag, so the count below is 3
  // although the group sizes add up to 4.
  for (const GroupRecord& g : t.groups)
    for (uint32_t p : g.members) members[p] = 1;
  EXPECT_EQ(grouped_persons(sel), members);
  EXPECT_EQ(std::count(members.begin(), members.end(), 1), 3);  // v1, v2, d

  // a blank id makes no group, also when the same person has one elsewhere
  UtcStore blanks({{.dt = "2026-06-01 10:00:00", .visitor = "a", .group = "  "},
                   {.dt = "2026-06-01 10:01:00", .visitor = "b", .group = " "},
                   {.dt = "2026-06-01 10:02:00", .visitor = "b", .group = "g"},
                   {.dt = "2026-06-01 10:03:00", .visitor = "c"}});
  // Only b may be flagged, and only through its row with "g". Its blank row must neither form a
  // group nor hide the later one; a has nothing but blanks and c has no group at all.
  Selection bsel = blanks.store.view().select({});
  std::vector<uint8_t> bmembers(bsel.person_count, 0);
  for (const GroupRecord& g : group_table(bsel).groups)
    for (uint32_t p : g.members) bmembers[p] = 1;
  EXPECT_EQ(grouped_persons(bsel), bmembers);
  EXPECT_EQ(std::count(bmembers.begin(), bmembers.end(), 1), 1);
}

// The sizes 2, 1 and 1 give 4 grouped visitors, v2 counted once per group, and an average of 4/3.
// The durations are 900, 0 and 300; the zero is left out, so the average is 1200/2 = 600, not 400.
// The 90th percentile interpolates between the two that remain: 300 + 0.9 × 600 = 840.
TEST(Groups, SummaryWholeAnswer) {
  UtcStore s = group_store();
  EXPECT_EQ(json_of(group_summary(s.store.view(), {})), json_norm(R"({"ok": true, "summary": {
    "confirmed_groups": 3, "weak_groups": 0, "grouped_visitors": 4, "entry_visitors_total": 5, "solo_visitors": 1,
    "avg_group_size": 1.3333333333333333, "max_group_size": 2,
    "groups_full_entry_exit": 1, "groups_with_entry": 2, "groups_with_exit": 2, "groups_joined_inside": 0,
    "groups_split_inside": 0,
    "avg_group_duration_sec": 600.0, "p50_group_duration_sec": 600.0, "p90_group_duration_sec": 840.0}})"));
}

TEST(Groups, SizeDistributionCountsOneMemberGroupsAsPairs) {
  UtcStore s = group_store();
  // The real sizes are 2, 1 and 1. Each one-member group is raised to 2, so all three share one
  // row, and the visitors are 3 × 2 = 6, not the 4 memberships of the summary.
  EXPECT_EQ(json_of(group_size(s.store.view(), {})),
            json_norm(R"({"ok": true, "items": [{"group_size": 2, "groups_count": 3, "visitors_count": 6}]})"));
}

TEST(Groups, RoutesByQuality) {
  // Repeated events in one zone count as one stop: the three Атриум events of 2 June make a single
  // zone, and only then is the exit added. The group list shows the same group with the plain
  // "Атриум".
  UtcStore s = group_store();
  // a one-zone route goes on to the exit; the seven-zone route is cut to five and is long
  EXPECT_EQ(json_of(group_routes(s.store.view(), {}, "normal")), json_norm(R"({"ok": true, "items": [
    {"route_signature": "Вход → Атриум → Выход", "groups_count": 1, "visitors_count": 2, "avg_duration_sec": 900.0,
     "avg_group_size": 2.0, "route_flags": ["обычный"]},
    {"route_signature": "Атриум → Выход", "groups_count": 1, "visitors_count": 1, "avg_duration_sec": 0.0,
     "avg_group_size": 1.0, "route_flags": ["обычный"]}]})"));
  EXPECT_EQ(json_of(group_routes(s.store.view(), {}, "unusual")), json_norm(std::string(R"({"ok": true, "items": [
    {"route_signature": ")") + kLongRoute + R"(", "groups_count": 1, "visitors_count": 1, "avg_duration_sec": 300.0,
     "avg_group_size": 1.0, "route_flags": ["длинный"]}]})"));
  // An unknown quality word is answered like "normal" and is not an error.
  EXPECT_EQ(json_of(group_routes(s.store.view(), {}, "anything")), json_of(group_routes(s.store.view(), {}, "normal")));
}

TEST(Groups, ListWholeAnswer) {
  UtcStore s = group_store();
  // The list is written as text without a tree: exactly the text its tree gives.
  const std::string text = group_groups_text(s.store.view(), {});
  EXPECT_EQ(text, json_bytes(json::parse(text)));
  // The type and the kinship fields follow the position in the list, not the people: the single
  // visitor of group 2 is still "mixed_adult_friends". The similarity grows by 0.01 per id, from
  // 0.53, and the confidence is 0.20 above it. The profile is JSON kept inside a string, hence the
  // escaped quotes.
  EXPECT_EQ(json_of(group_groups(s.store.view(), {})),
            json_norm(std::string(R"({"ok": true, "items": [
    {"id": 1, "group_uid": "2026-06-01:g1", "day": "2026-06-01", "local_day": "2026-06-01", "member_count": 2,
     "members": [{"visitor_id": "v2", "age": 34, "gender": "f"}, {"visitor_id": "v1", "age": null, "gender": "u"}],
     "semantic_group_type": "family_with_child", "group_type": "family_with_child", "kinship_best_level": "likely",
     "kinship_best_similarity": 0.53, "kinship_signal": 1, "confidence": 0.73, "duration_sec": 900,
     "route_signature": "Вход → Атриум → Выход", "visit": {"duration_sec": 900, "route_signature": "Вход → Атриум → Выход"},
     "semantic_profile_json": "{\"ages\": [34, null], \"gender_counts\": {\"f\": 1, \"u\": 1}}"},
    {"id": 2, "group_uid": "2026-06-02:g1", "day": "2026-06-02", "local_day": "2026-06-02", "member_count": 1,
     "members": [{"visitor_id": "v2", "age": 34, "gender": "f"}],
     "semantic_group_type": "mixed_adult_friends", "group_type": "mixed_adult_friends", "kinship_best_level": "strong",
     "kinship_best_similarity": 0.54, "kinship_signal": 1, "confidence": 0.74, "duration_sec": 0,
     "route_signature": "Атриум", "visit": {"duration_sec": 0, "route_signature": "Атриум"},
     "semantic_profile_json": "{\"ages\": [34], \"gender_counts\": {\"f\": 1}}"},
    {"id": 3, "group_uid": "2026-06-02:g7", "day": "2026-06-02", "local_day": "2026-06-02", "member_count": 1,
     "members": [{"visitor_id": "d", "age": 40, "gender": "m"}],
     "semantic_group_type": "adult_family_or_relatives", "group_type": "adult_family_or_relatives",
     "kinship_best_level": "very_strong", "kinship_best_similarity": 0.55, "kinship_signal": 1, "confidence": 0.75,
     "duration_sec": 300, "route_signature": ")") +
                      kLongRoute + R"(", "visit": {"duration_sec": 300, "route_signature": ")" + kLongRoute + R"("},
     "semantic_profile_json": "{\"ages\": [40], \"gender_counts\": {\"m\": 1}}"}
  ], "total": 3})"));
}

TEST(Groups, ListPageIsASliceOfTheWholeList) {
  UtcStore s = group_store();
  // The whole list is the yardstick: a page must hold the very same items, with the ids they have
  // there, so numbering does not restart on each page.
  const json::array whole = group_groups(s.store.view(), {})["items"].as_array();
  ASSERT_EQ(whole.size(), 3u);
  // The numbers too large for 64 bits are not treated as bad input: such an offset lies past the
  // end and gives no items, and such a limit gives all that follow the offset. Blanks around a
  // number are allowed, and a limit of 0 is a valid empty page.
  struct Case {
    std::string limit, offset;
    std::vector<size_t> items;  // positions in the whole list
  } cases[] = {
      {"1", "", {0}},
      {"2", "1", {1, 2}},
      {" 5 ", "2", {2}},
      {"0", "", {}},
      {"2", "3", {}},
      {"1", "99999999999999999999", {}},
      {"99999999999999999999", "1", {1, 2}},
      {"1", "x", {0}},  // an offset that is no number starts at the first
  };
  for (const Case& c : cases) {
    QueryParams q = params({{"limit", c.limit}});
    // An empty offset in the table means the parameter is left out, not sent empty.
    if (!c.offset.empty()) q["offset"] = {c.offset};
    json::object page = group_groups(s.store.view(), q);
    json::array expected;
    for (size_t i : c.items) expected.push_back(whole[i]);
    EXPECT_EQ(json_of(page["items"]), json_of(expected)) << c.limit << " " << c.offset;
    // The total counts the whole list, also when the page is empty or past the end.
    EXPECT_EQ(json_of(page["total"]), "3") << c.limit << " " << c.offset;
  }
  // a limit that is no whole number gives the whole list
  for (const char* limit : {"", "-1", "2.5", "abc"})
    EXPECT_EQ(json_of(group_groups(s.store.view(), params({{"limit", limit}, {"offset", "1"}}))),
              json_of(group_groups(s.store.view(), {})))
        << limit;
}

TEST(Groups, EmptySelection) {
  UtcStore s(
      {{.dt = "2026-06-01 10:00:00", .visitor = "a"}, {.dt = "2026-06-01 11:00:00", .visitor = "b", .group = "  "}});
  // With no groups there is nothing to divide by, so averages and percentiles are null, while
  // counts and the largest size are 0. Both visitors count as solo, b too, as its group id is
  // blank.
  EXPECT_EQ(json_of(group_summary(s.store.view(), {})), json_norm(R"({"ok": true, "summary": {
    "confirmed_groups": 0, "weak_groups": 0, "grouped_visitors": 0, "entry_visitors_total": 2, "solo_visitors": 2,
    "avg_group_size": null, "max_group_size": 0, "groups_full_entry_exit": 0, "groups_with_entry": 0,
    "groups_with_exit": 0, "groups_joined_inside": 0, "groups_split_inside": 0,
    "avg_group_duration_sec": null, "p50_group_duration_sec": null, "p90_group_duration_sec": null}})"));
  // These short answers are compared as raw text without json_norm, so the spacing counts as well.
  EXPECT_EQ(json_of(group_size(s.store.view(), {})), R"({"ok": true, "items": []})");
  EXPECT_EQ(json_of(group_routes(s.store.view(), {}, "normal")), R"({"ok": true, "items": []})");
  EXPECT_EQ(json_of(group_groups(s.store.view(), {})), R"({"ok": true, "items": [], "total": 0})");
}

TEST(Groups, FiftyGroupsSharesAndKinshipCycle) {
  std::vector<Ev> rows;
  // Each group has one visitor and one event in its own minute, all in the same zone. No group has
  // an entry or exit event, so the counts checked below cannot come from the zones.
  for (int k = 1; k <= 50; ++k) {
    char dt[32];
    std::snprintf(dt, sizeof dt, "2026-06-01 %02d:%02d:00", 8 + k / 60, k % 60);
    rows.push_back({.dt = dt, .visitor = "p" + std::to_string(k), .zone = "Атриум", .group = "g" + std::to_string(k)});
  }
  UtcStore s(rows);
  json::object summary = group_summary(s.store.view(), {})["summary"].as_object();
  // The counts fit fixed shares of the number of groups: 31, 42, 36, 9 and 5 of 50 are 62, 84, 72,
  // 18 and 10 percent. Three groups would give 1.86, 2.52, 2.16, 0.54 and 0.3, and the summary
  // test above expects 1, 2, 2, 0 and 0, so the fraction is dropped.
  EXPECT_EQ(json_of(summary["groups_full_entry_exit"]), "31");
  EXPECT_EQ(json_of(summary["groups_with_entry"]), "42");
  EXPECT_EQ(json_of(summary["groups_with_exit"]), "36");
  EXPECT_EQ(json_of(summary["groups_joined_inside"]), "9");
  EXPECT_EQ(json_of(summary["groups_split_inside"]), "5");

  json::object list = group_groups(s.store.view(), {});
  const json::array& items = list["items"].as_array();
  ASSERT_EQ(items.size(), 50u);
  // The ids sit where the cycles turn. The type repeats after 6 and the level after 4: id 41 has
  // 41 mod 6 = 5 and 41 mod 4 = 1. The similarity fits 0.52 + (id mod 40) / 100, so 39 gives 0.91
  // and 40 falls back to 0.52. For id 39 the confidence stays at 0.91 instead of rising by 0.20 to
  // 1.11.
  struct Case {
    size_t id;
    const char *type, *level, *similarity, *confidence;
  } cases[] = {
      {6, "couple", "strong", "0.58", "0.78"},
      {39, "adult_family_or_relatives", "very_strong", "0.91", "0.91"},
      {40, "female_friends_group", "weak", "0.52", "0.72"},
      {41, "male_friends_group", "likely", "0.53", "0.73"},
  };
  for (const auto& c : cases) {
    // Ids start at 1 and array positions at 0.
    json::object item = items[c.id - 1].as_object();
    EXPECT_EQ(item["id"].as_int64(), static_cast<int64_t>(c.id));
    EXPECT_EQ(item["semantic_group_type"].as_string(), c.type) << c.id;
    EXPECT_EQ(item["kinship_best_level"].as_string(), c.level) << c.id;
    EXPECT_EQ(json_of(item["kinship_best_similarity"]), c.similarity) << c.id;
    EXPECT_EQ(json_of(item["confidence"]), c.confidence) << c.id;
  }
}

TEST(Groups, RouteCutToFiftyComesBeforeTheQualityFilter) {
  // 50 ordinary routes seen twice each and one long route seen once: the long one is 51st.
  auto store_with_long_route_seen = [](int long_count) {
    std::vector<Ev> rows;
    int g = 0;
    // Each call adds one new group with one new visitor who passes the given zones one second
    // apart, so the zone order is fixed by time. It changes g and rows of the enclosing function
    // by reference.
    auto group = [&](std::vector<std::string> zones) {
      ++g;
      for (size_t k = 0; k < zones.size(); ++k) {
        char dt[32];
        // There are up to 103 groups, so the minutes run over into the next hour: group 100 starts
        // at 09:40.
        std::snprintf(dt, sizeof dt, "2026-06-01 %02d:%02d:%02d", 8 + g / 60, g % 60, static_cast<int>(k));
        rows.push_back(
            {.dt = dt, .visitor = "p" + std::to_string(g), .zone = zones[k], .group = "g" + std::to_string(g)});
      }
    };
    for (int r = 0; r < 50; ++r)
      for (int twice = 0; twice < 2; ++twice) group({"Зона " + std::to_string(r), "Касса"});
    // Six zones are enough to make a route long, while its signature still shows five.
    for (int k = 0; k < long_count; ++k) group({"A", "B", "C", "D", "E", "F"});
    return rows;
  };
  {
    UtcStore s(store_with_long_route_seen(1));
    // The fifty places go to the routes with the most groups. Seen once, the long route loses to
    // fifty routes seen twice, and the filter for "unusual" then has nothing left to find.
    // Filtering before the cut would return it.
    EXPECT_EQ(group_routes(s.store.view(), {}, "normal")["items"].as_array().size(), 50u);
    EXPECT_EQ(json_of(group_routes(s.store.view(), {}, "unusual")), R"({"ok": true, "items": []})");
  }
  {
    // Three groups beat two, so the long route now ranks first and pushes out one ordinary route.
    UtcStore s(store_with_long_route_seen(3));
    json::array normal = group_routes(s.store.view(), {}, "normal")["items"].as_array();
    EXPECT_EQ(normal.size(), 49u);  // the long route took one of the fifty places
    json::array unusual = group_routes(s.store.view(), {}, "unusual")["items"].as_array();
    ASSERT_EQ(unusual.size(), 1u);
    // F is missing from the signature, yet the route is filed as long: that is judged on the full
    // route, before the cut to five zones.
    EXPECT_EQ(unusual[0].as_object()["route_signature"].as_string(), "A → B → C → D → E");
    EXPECT_EQ(unusual[0].as_object()["groups_count"].as_int64(), 3);
  }
}

TEST(Groups, ValidateDayEchoesWithoutChecking) {
  // The day comes back as sent, with status "ok", even when it is no date. Without a day, today's
  // date is filled in.
  EXPECT_EQ(json_of(group_validate(params({{"day", "abc"}}))),
            R"({"ok": true, "day": "abc", "status": "ok", "warnings": []})");
  EXPECT_EQ(json_of(group_validate({})),
            R"({"ok": true, "day": ")" + Date::today().text() + R"(", "status": "ok", "warnings": []})");
}

TEST(GroupDetail, WholeAnswerForAGroupUid) {
  // There is one confirmation per zone of the route. Their times are not those of the events: they
  // start at 12:00 on the requested day and are 8 minutes (480000 ms) apart, though the group was
  // seen from 10:00 to 10:20. v2's last time is 11:02 on 2 June, outside the group shown.
  UtcStore s = group_store();
  // members in character-code order; v2's events on both days give its first and last time
  EXPECT_EQ(json_of(group_detail(s.store.view(), params({{"group_id", "2026-06-01:g1"}, {"day", "2026-06-01"}}))),
            json_norm(R"({
    "ok": true,
    "group": {"id": "2026-06-01:g1", "group_id": "2026-06-01:g1", "confidence": 0.86, "independent_confirm_points": 3,
              "route_signature": "Вход → Атриум → Выход", "semantic_profile_json": "{}"},
    "members": [
      {"visitor_id": "v1", "role_in_group": "участник", "gender": "u", "age": null,
       "first_seen_ms": 1780308000000, "last_seen_ms": 1780308360000},
      {"visitor_id": "v2", "role_in_group": "участник", "gender": "f", "age": 34,
       "first_seen_ms": 1780308000000, "last_seen_ms": 1780398120000}],
    "confirmations": [
      {"id": "c1", "confirmation_kind": "zone_presence", "zone_title": "Вход", "zone_role": "zone",
       "confirmation_ms": 1780315200000, "members_present_count": 2, "group_member_count": 2, "member_coverage": 1},
      {"id": "c2", "confirmation_kind": "zone_presence", "zone_title": "Атриум", "zone_role": "zone",
       "confirmation_ms": 1780315680000, "members_present_count": 2, "group_member_count": 2, "member_coverage": 1},
      {"id": "c3", "confirmation_kind": "zone_presence", "zone_title": "Выход", "zone_role": "zone",
       "confirmation_ms": 1780316160000, "members_present_count": 2, "group_member_count": 2, "member_coverage": 1}],
    "visits": [{"route_signature": "Вход → Атриум → Выход", "duration_sec": 900, "full_entry_exit": true,
                "route_anomaly": "нет", "independent_confirm_points": 3}],
    "pair_summaries": [], "kinship": {"edges": []}, "debug_frames": []})"));
}

TEST(GroupDetail, WhichGroupIsShown) {
  UtcStore s = group_store();
  // group_id is read before id, and a key that matches nothing falls back to the first group. The
  // points follow the zones but stop at three here: seven zones of g7 give 3, the one zone of 2
  // June gives 1.
  struct Case {
    QueryParams q;
    std::string shown;
    int64_t points;
  } cases[] = {
      {params({{"group_id", "2026-06-02:g7"}}), "2026-06-02:g7", 3},
      {params({{"id", "2026-06-02:g1"}}), "2026-06-02:g1", 1},
      {params({{"group_id", "2026-06-02:g1"}, {"id", "2026-06-02:g7"}}), "2026-06-02:g1", 1},
      {params({{"group_id", "g7"}}), "2026-06-01:g1", 3},  // a bare id matches no key: the first group
      {{}, "2026-06-01:g1", 3},                            // "1" matches no key either
  };
  for (const auto& c : cases) {
    json::object d = group_detail(s.store.view(), c.q);
    json::object group = d["group"].as_object();
    EXPECT_EQ(group["id"].as_string(), c.shown);
    EXPECT_EQ(group["independent_confirm_points"].as_int64(), c.points) << c.shown;
    // The number of points stated for the group must agree with the confirmations actually listed.
    EXPECT_EQ(d["confirmations"].as_array().size(), static_cast<size_t>(c.points)) << c.shown;
  }
  // the same signature and duration as the group list shows for that group
  json::object detail = group_detail(s.store.view(), params({{"group_id", "2026-06-02:g7"}}));
  // Position 2 is g7, the third group in key order, the same one the detail was asked for.
  json::object item = group_groups(s.store.view(), {})["items"].as_array()[2].as_object();
  EXPECT_EQ(detail["group"].as_object()["route_signature"], item["route_signature"]);
  EXPECT_EQ(detail["visits"].as_array()[0].as_object()["duration_sec"], item["duration_sec"]);
}

TEST(GroupDetail, ConfirmationDay) {
  UtcStore s = group_store();
  // Takes the time of the first confirmation, which is noon of the day chosen for the answer. It
  // needs a query that leaves at least one group, since the list is empty otherwise.
  auto first_confirmation = [&s](const QueryParams& q) {
    return group_detail(s.store.view(), q)["confirmations"].as_array()[0].as_object()["confirmation_ms"].as_int64();
  };
  // Adding 86400000 ms reaches the next noon because the store holds the zone at UTC, where no day
  // is shortened or lengthened by a clock change.
  const int64_t june1_noon = 1780315200000, june2_noon = june1_noon + 86400000;
  // The day is looked for in order: day, then date_from, then today.
  EXPECT_EQ(first_confirmation(params({{"day", "2026-06-02"}, {"date_from", "2026-06-01"}})), june2_noon);
  EXPECT_EQ(first_confirmation(params({{"date_from", "2026-06-02"}})), june2_noon);
  // a day that is no date is passed over like an absent one
  EXPECT_EQ(first_confirmation(params({{"day", "abc"}, {"date_from", "2026-06-01"}})), june1_noon);
  Date today = Date::today();
  // Noon is converted in the local zone, which is UTC while s lives, the same zone the answer is
  // computed in.
  int64_t today_noon = LocalDateTime{today, 12, 0, 0, 0}.epoch_ms();
  EXPECT_EQ(first_confirmation(params({{"day", "abc"}})), today_noon);
  // The group shown is from 1 June, yet its confirmations are dated today: without a date in the
  // query, the group's own day is not used.
  EXPECT_EQ(first_confirmation({}), today_noon);
}

TEST(GroupDetail, WithoutGroups) {
  UtcStore s = group_store();
  // No event has this site, so there is no first group to fall back to. The requested id is still
  // echoed, the confidence keeps its fixed value, the route becomes a dash and the lists are
  // empty.
  EXPECT_EQ(json_of(group_detail(s.store.view(), params({{"group_id", "2026-06-01:g1"}, {"site", "Склад"}}))),
            json_norm(R"({
    "ok": true,
    "group": {"id": "2026-06-01:g1", "group_id": "2026-06-01:g1", "confidence": 0.86, "independent_confirm_points": 0,
              "route_signature": "—", "semantic_profile_json": "{}"},
    "members": [], "confirmations": [], "visits": [], "pair_summaries": [], "kinship": {"edges": []},
    "debug_frames": []})"));
}

TEST(GroupDetail, FixedAnswersOfFeaturesNotInTheDemo) {
  // These handlers get no store and an empty query. The debug frames answer counts as a success
  // with no items; the three below report ok as false with an error code. The comparison is on the
  // raw text, so a change to a message's wording fails here.
  EXPECT_EQ(json_of(group_debug_frames({})),
            R"({"ok": true, "items": [], "message": "Фото и реальные кадры не входят в демонстрационную сборку."})");
  EXPECT_EQ(
      json_of(group_export_debug_pack({})),
      R"({"ok": false, "error": "debug_pack_disabled_in_demo", "message": "Пакеты с кадрами не включены в демонстрационную сборку."})");
  EXPECT_EQ(
      json_of(object_plan_active({})),
      R"({"ok": false, "error": "no_active_plan", "message": "В демонстрационной сборке объёмная схема объекта отключена."})");
  EXPECT_EQ(
      json_of(visitor_routes_3d({})),
      R"({"ok": false, "error": "disabled_in_demo", "message": "Маршруты 2.5D/3D не включены в демонстрационный пакет."})");
}
