// The demo generator: its draws, determinism, and the facts of the data it writes, checked on
// the generated databases of both scenarios.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "store/generator.h"
#include "support/scenario_data.h"

using namespace vantelor;

namespace {

// One row of detections as the checks see it. The group is optional so that a NULL stays apart
// from an empty text; a NULL in another text or number column reads as an empty text or 0.
struct GenRow {
  int64_t id = 0, batch = 0, age = 0, duration = 0;
  std::string dt, gender, site, camera, zone, event, visitor;
  std::optional<std::string> group;
  double confidence = 0;
  bool raw_null = true;
};

// Reads the rows in id order, which is the order of insertion that split_chains and the group
// checks depend on. Batch 0 stands for no filter: the first placeholder then makes the condition
// true for all rows. The two question marks are separate parameters, so the same number is bound
// twice.
std::vector<GenRow> load_rows(const fs::path& file, int64_t batch = 0) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT id, source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, "
                      "group_id, duration_sec, confidence, raw_json FROM detections WHERE ? = 0 OR source_batch_id = ? "
                      "ORDER BY id");
  q.bind(1, batch);
  q.bind(2, batch);
  std::vector<GenRow> rows;
  while (q.executeStep()) {
    GenRow r;
    r.id = q.getColumn(0).getInt64();
    r.batch = q.getColumn(1).getInt64();
    r.dt = q.getColumn(2).getString();
    r.gender = q.getColumn(3).getString();
    r.age = q.getColumn(4).getInt64();
    r.site = q.getColumn(5).getString();
    r.camera = q.getColumn(6).getString();
    r.zone = q.getColumn(7).getString();
    r.event = q.getColumn(8).getString();
    r.visitor = q.getColumn(9).getString();
    if (!q.getColumn(10).isNull()) r.group = q.getColumn(10).getString();
    r.duration = q.getColumn(11).getInt64();
    r.confidence = q.getColumn(12).getDouble();
    r.raw_null = q.getColumn(13).isNull();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Seconds since midnight, cut from fixed positions of a "YYYY-MM-DD HH:MM:SS" text: "2026-03-23
// 08:15:30" gives 8 × 3600 + 15 × 60 + 30 = 29730.
int secs_of(const std::string& dt) {
  return std::stoi(dt.substr(11, 2)) * 3600 + std::stoi(dt.substr(14, 2)) * 60 + std::stoi(dt.substr(17, 2));
}

// Day index of a "YYYY-MM-DD..." text, 0 for 2026-03-23 (the range lies within one year).
int day_index(const std::string& dt) {
  // Days before each month in a year without a leap day, indexed by the month number from 1, so
  // entry 0 is a filler. 2026-06-23 gives 151 + 23 = 174, and less the 82 of 2026-03-23 that is
  // day 92, the last of 93.
  static const int month_start[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int doy = month_start[std::stoi(dt.substr(5, 2))] + std::stoi(dt.substr(8, 2));
  return doy - (59 + 23);
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Tiny parsers of the id forms (std::regex is too slow for a quarter million rows).
bool take(std::string_view& s, std::string_view lit) {
  // substr cuts the length to what is left, so a text shorter than the literal compares unequal
  // instead of throwing. On a mismatch s stays as it was.
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}
// n digits exactly, or (n == 0) one or more up to the end.
bool take_digits(std::string_view& s, size_t n, int64_t& out) {
  // With n == 0 the whole rest must be digits, so a success leaves s empty. An empty rest is
  // refused, because it would otherwise pass as the number 0. After a failure out may hold a
  // partial value, so callers use it only on true.
  size_t len = n ? n : s.size();
  if (len == 0 || s.size() < len) return false;
  out = 0;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(len);
  return true;
}
// prefix_NNNNNN
bool parse_pool_id(std::string_view s, const std::string& prefix, int64_t& n) {
  // The && chain consumes the text from left to right, and the final empty() refuses a longer
  // tail. "m_000123" gives 123, while a one-time id fails at the six digits, so the two visitor
  // forms can't be confused.
  return take(s, prefix) && take(s, "_") && take_digits(s, 6, n) && s.empty();
}
// prefix_раз_DDD_HH_VVVVVVVV_m
struct OnceId {
  int64_t day, hour, visit, member;
};
// "m_раз_005_14_00000123_0" gives day 5, hour 14, visit 123, member 0. No empty() test is needed
// at the end, since the last take_digits runs to the end of the text or fails.
bool parse_once_id(std::string_view s, const std::string& prefix, OnceId& id) {
  return take(s, prefix) && take(s, "_раз_") && take_digits(s, 3, id.day) && take(s, "_") &&
         take_digits(s, 2, id.hour) && take(s, "_") && take_digits(s, 8, id.visit) && take(s, "_") &&
         take_digits(s, 0, id.member);
}
// prefix_grp_MMDD_VVVVVVV
struct GroupId {
  int64_t month, day, visit;
};
// Month and day stand together without a separator, so their fixed widths split them:
// "m_grp_0405_0000123" gives month 4, day 5, visit 123.
bool parse_group_id(std::string_view s, const std::string& prefix, GroupId& id) {
  return take(s, prefix) && take(s, "_grp_") && take_digits(s, 2, id.month) && take_digits(s, 2, id.day) &&
         take(s, "_") && take_digits(s, 7, id.visit) && s.empty();
}

// One member's walk through one visit: consecutive rows of one visitor, one group, one site
// and one duration that never repeat a zone.
struct Chain {
  // Indexes into the vector of rows, with end one past the last row, so end - begin is the number
  // of zones walked.
  size_t begin = 0, end = 0;
};

// Rebuilds the walks from neighbouring rows alone, as no column numbers them. A repeated zone also
// starts a new chain: this parts two visits of one visitor that follow each other on one day with
// equal site, group and duration. The rows must be in insertion order; no rows give no chains.
std::vector<Chain> split_chains(const std::vector<GenRow>& rows) {
  std::vector<Chain> chains;
  std::set<std::string> zones;
  for (size_t i = 0; i < rows.size(); ++i) {
    const GenRow& r = rows[i];
    bool fresh = chains.empty();
    if (!fresh) {
      const GenRow& p = rows[i - 1];
      fresh = r.visitor != p.visitor || r.group != p.group || r.site != p.site || r.duration != p.duration ||
              r.dt.compare(0, 10, p.dt, 0, 10) != 0 || zones.count(r.zone);
    }
    if (fresh) {
      // The new chain starts out empty, and the common step below moves its end past the current
      // row, so a finished chain has at least one row.
      chains.push_back({i, i});
      zones.clear();
    }
    zones.insert(r.zone);
    chains.back().end = i + 1;
  }
  return chains;
}

// What the checks expect of one scenario: the id prefix, the highest number of a pool visitor, the
// share of visits made by groups, and per site the share of rows with a female visitor.
struct Expect {
  std::string prefix;
  int pool;
  double group_chance;
  std::vector<std::string> sites;
  std::map<std::string, double> female_share;
  std::vector<std::vector<std::string>> routes;  // forced route included for network
};

Expect expect_of(const std::string& key) {
  if (key == "mall")
    return {"m",
            11600,
            0.24,
            {"Демо ТЦ"},
            {{"Демо ТЦ", 0.53}},
            {{"Входная группа", "Атриум", "Галерея", "Магазинная галерея", "Касса", "Выход"},
             {"Входная группа", "Атриум", "Фудкорт", "Выход"},
             {"Входная группа", "Галерея", "Развлечения", "Фудкорт", "Выход"},
             {"Входная группа", "Галерея", "Магазинная галерея", "Касса", "Выход"},
             {"Входная группа", "Атриум", "Сервисная зона", "Выход"},
             {"Входная группа", "Галерея", "Выход"},
             {"Атриум", "Галерея", "Фудкорт", "Выход"}}};
  return {"n",
          16500,
          0.16,
          {"Магазин 1", "Магазин 2", "Магазин 3", "Магазин 4", "Магазин 5"},
          {{"Магазин 1", 0.58}, {"Магазин 2", 0.55}, {"Магазин 3", 0.61}, {"Магазин 4", 0.52}, {"Магазин 5", 0.57}},
          {{"Вход", "Торговый зал", "Касса", "Выход"},
           {"Вход", "Промо зона", "Торговый зал", "Касса", "Выход"},
           {"Вход", "Торговый зал", "Промо зона", "Касса", "Выход"},
           {"Вход", "Торговый зал", "Выход"},
           {"Вход", "Промо зона", "Выход"},
           {"Вход", "Торговый зал", "Касса"},
           {"Торговый зал", "Касса", "Выход"}}};
}

// A route is a template, or a template of more than 3 zones without its last one.
bool valid_route(const Expect& e, const std::vector<std::string>& zones) {
  // A template of four zones such as Вход, Торговый зал, Касса, Выход may also end at Касса, but
  // Вход, Торговый зал, Выход must be walked whole. The size is compared before std::equal, which
  // takes its length from the first range and would accept any shorter beginning.
  for (const auto& t : e.routes) {
    if (zones == t) return true;
    if (t.size() > 3 && zones.size() == t.size() - 1 && std::equal(zones.begin(), zones.end(), t.begin())) return true;
  }
  return false;
}

// Checks every fact of the generated data that does not depend on the particular stream.
void check_generated(const std::string& key, const std::vector<GenRow>& rows) {
  const Expect e = expect_of(key);
  const std::set<std::string> sites(e.sites.begin(), e.sites.end());
  // A fatal assertion leaves this function at once, so the calls of front() and back() below can
  // count on rows being there.
  ASSERT_GT(rows.size(), 100000u);

  std::set<std::string> seen_sites, entrance_cameras;
  std::map<std::string, std::pair<int64_t, int64_t>> female_by_site;  // female rows, all rows
  int bad_rows = 0;
  // Each row gathers its checks in one flag, and only the first five bad rows are printed, so a
  // broken generator doesn't flood the output; the total is still asserted after the loop. Dates
  // and times can be compared as text because the format is zero-padded, from year to second.
  for (const GenRow& r : rows) {
    bool ok = r.batch == rows.front().batch && r.raw_null && r.dt.size() == 19 && r.dt >= "2026-03-23 08:00:00" &&
              r.dt <= "2026-06-23 23:59:58" && r.dt.substr(11) <= "23:59:58" && sites.count(r.site) &&
              (r.gender == "male" || r.gender == "female") && r.age >= 12 && r.age <= 82 && r.duration >= 180 &&
              r.duration <= 14400 && r.confidence >= 0.72 && r.confidence <= 0.995 &&
              round_dp(r.confidence, 3) == r.confidence;
    // event type and camera follow the zone name
    if (contains(r.zone, "Вход"))
      ok = ok && r.event == "entry";
    else if (contains(r.zone, "Выход"))
      ok = ok && r.event == "exit" && r.camera == "Выход";
    else
      ok = ok && (r.event == "zone" || r.event == "entry");
    // The mall's entrance is the one zone served by several cameras, so the names seen are
    // collected and all three must turn up by the end. In the other zones the camera bears the
    // zone's name; for exits that was checked above.
    if (key == "mall" && r.zone == "Входная группа") {
      ok = ok && (r.camera == "Вход 1" || r.camera == "Вход 2" || r.camera == "Вход 3");
      entrance_cameras.insert(r.camera);
    } else if (!contains(r.zone, "Выход")) {
      ok = ok && r.camera == r.zone;
    }
    int64_t pool_no;
    OnceId once;
    GroupId group;
    // A visitor is either from the pool, with a number from 1 to the pool's size, or a one-time
    // one whose id carries the day counted from 2026-03-23. This holds for late steps too, since
    // folding keeps them on the day of the visit.
    if (parse_pool_id(r.visitor, e.prefix, pool_no))
      ok = ok && pool_no >= 1 && pool_no <= e.pool;
    else
      ok = ok && parse_once_id(r.visitor, e.prefix, once) && once.day == day_index(r.dt);
    if (r.group)
      ok = ok && parse_group_id(*r.group, e.prefix, group) && group.month == std::stoi(r.dt.substr(5, 2)) &&
           group.day == std::stoi(r.dt.substr(8, 2));
    if (!ok && ++bad_rows <= 5)
      ADD_FAILURE() << "row " << r.id << ": " << r.dt << " " << r.site << " " << r.zone << " " << r.event << " "
                    << r.camera << " " << r.visitor;
    seen_sites.insert(r.site);
    // The share is counted over rows, not visitors, so a longer route weighs more.
    auto& f = female_by_site[r.site];
    f.first += r.gender == "female";
    f.second += 1;
  }
  EXPECT_EQ(bad_rows, 0);
  EXPECT_EQ(seen_sites, sites);
  EXPECT_EQ(rows.front().dt.substr(0, 10), "2026-03-23");
  EXPECT_EQ(rows.back().dt.substr(0, 10), "2026-06-23");
  if (key == "mall") {
    EXPECT_EQ(entrance_cameras.size(), 3u);
  }

  const std::vector<Chain> chains = split_chains(rows);
  int bad_chains = 0, solo_visits = 0, pool_members = 0;
  std::map<std::vector<std::string>, int> routes_seen;
  for (const Chain& c : chains) {
    const GenRow& first = rows[c.begin];
    const GenRow& last = rows[c.end - 1];
    std::vector<std::string> zones;
    for (size_t i = c.begin; i < c.end; ++i) zones.push_back(rows[i].zone);
    ++routes_seen[zones];
    // The row loop had to let a plain zone be an entry, because some routes start in Атриум or
    // Торговый зал. Here the order is known: the first step must be the entry, and later plain
    // zones must be of type zone.
    bool ok = first.event == "entry" && valid_route(e, zones);
    for (size_t i = c.begin + 1; i < c.end; ++i) {
      const GenRow& r = rows[i];
      ok = ok && r.gender == first.gender && r.age == first.age &&
           (contains(r.zone, "Вход") || contains(r.zone, "Выход") || r.event == "zone");
    }
    // A one-time id names the visit's day and hour; step 0 lies within the start hour.
    OnceId once;
    // An id that isn't one-time belongs to the pool, as the row loop has already held each visitor
    // to one of the two forms.
    if (parse_once_id(first.visitor, e.prefix, once))
      ok = ok && once.hour == secs_of(first.dt) / 3600;
    else
      ++pool_members;
    // Steps spread over the visit's duration; steps planned past midnight fold to 23:59 of the day.
    const int planned_end = secs_of(first.dt) + static_cast<int>(first.duration);
    if (planned_end > 86400 + 110) {
      ok = ok && last.dt.substr(11, 6) == "23:59:";
    } else if (planned_end < 86400 - 200) {
      const int span = secs_of(last.dt) - secs_of(first.dt);
      ok = ok && std::abs(span - static_cast<int>(first.duration)) <= 25 + 25 + 3 * 15;
    }
    if (!first.group) ++solo_visits;
    if (!ok && ++bad_chains <= 5) ADD_FAILURE() << "chain from row " << first.id << " (" << zones.size() << " zones)";
  }
  EXPECT_EQ(bad_chains, 0);
  // The index operator adds a missing route with count 0, so an unused template fails the
  // expectation instead of throwing. Cut walks are counted under their own zone list.
  for (const auto& t : e.routes) EXPECT_GT(routes_seen[t], 0) << t.front() << " … " << t.back();

  // Groups: 2 to 4 members on the same route with the same duration; member m trails the
  // first by m × (3..18) seconds on every step.
  std::map<std::string, std::vector<size_t>> group_chains;
  // The map sorts groups by id, so the order of first appearance is kept apart; the test that
  // visit numbers grow needs it.
  std::vector<std::string> group_order;
  for (size_t i = 0; i < chains.size(); ++i) {
    const GenRow& r = rows[chains[i].begin];
    if (!r.group) continue;
    if (!group_chains.count(*r.group)) group_order.push_back(*r.group);
    group_chains[*r.group].push_back(i);
  }
  int bad_groups = 0;
  int64_t last_visit_no = 0;
  for (const std::string& g : group_order) {
    const auto& members = group_chains[g];
    const Chain& lead = chains[members.front()];
    const int64_t visit_no = std::stoll(g.substr(g.size() - 7));
    // The rows of a group must form one unbroken block: three members on a route of five zones
    // take exactly 15 rows. Starting from 0, the growing visit number must also be at least 1 and
    // can't repeat.
    bool ok = members.size() >= 2 && members.size() <= 4 && visit_no > last_visit_no &&
              chains[members.back()].end - lead.begin == members.size() * (lead.end - lead.begin);
    last_visit_no = visit_no;
    // The ok in both loop conditions stops at the first fault. It also keeps the step loop from
    // pairing rows of chains whose lengths differ.
    for (size_t m = 1; ok && m < members.size(); ++m) {
      const Chain& c = chains[members[m]];
      ok = c.begin == chains[members[m - 1]].end && c.end - c.begin == lead.end - lead.begin;
      for (size_t k = 0; ok && k < lead.end - lead.begin; ++k) {
        const GenRow& a = rows[lead.begin + k];
        const GenRow& b = rows[c.begin + k];
        ok = a.zone == b.zone && a.duration == b.duration;
        // Folding replaces the seconds with a random draw, so the lag between two members is lost
        // in the last minute of the day and only zone and duration are compared.
        if (a.dt.substr(11, 5) == "23:59" || b.dt.substr(11, 5) == "23:59") continue;
        const int lag = secs_of(b.dt) - secs_of(a.dt);
        ok = ok && lag >= 3 * static_cast<int>(m) && lag <= 18 * static_cast<int>(m);
      }
      OnceId once;
      // A one-time id repeats the visit number of the group id and adds the member's index,
      // counted from 0 for the lead.
      if (parse_once_id(rows[c.begin].visitor, e.prefix, once))
        ok = ok && once.visit == visit_no && once.member == static_cast<int64_t>(m);
    }
    if (!ok && ++bad_groups <= 5) ADD_FAILURE() << "group " << g;
  }
  EXPECT_EQ(bad_groups, 0);

  // The shares the settings fix, within what chance allows at this size.
  const double visits = static_cast<double>(solo_visits + group_order.size());
  EXPECT_NEAR(static_cast<double>(group_order.size()) / visits, e.group_chance, 0.015);
  EXPECT_NEAR(static_cast<double>(pool_members) / static_cast<double>(chains.size()), 0.76, 0.015);
  for (const auto& [site, share] : e.female_share)
    EXPECT_NEAR(static_cast<double>(female_by_site[site].first) / static_cast<double>(female_by_site[site].second),
                share, 0.03)
        << site;

  // Weekday factors: Saturday and Sunday 1.38, Monday 0.9, other days 1.0 (2026-03-23 is a Monday).
  // Truncating small hourly means bends the ratios, so the bounds are loose; a factor put on the
  // wrong weekday still falls outside them.
  double rows_by_kind[3] = {0, 0, 0}, days_by_kind[3] = {0, 0, 0};
  std::map<int, int64_t> per_day;
  for (const GenRow& r : rows) ++per_day[day_index(r.dt)];
  for (const auto& [day, n] : per_day) {
    int wd = day % 7;  // 0 Monday
    // Day 0 is a Monday, so day 5 is a Saturday and gives kind 2, and day 7 is a Monday again with
    // kind 0. Rows are averaged per day of a kind, since the kinds have different numbers of days.
    int kind = wd == 0 ? 0 : wd >= 5 ? 2 : 1;
    rows_by_kind[kind] += static_cast<double>(n);
    days_by_kind[kind] += 1;
  }
  EXPECT_EQ(per_day.size(), 93u);
  const double monday = rows_by_kind[0] / days_by_kind[0];
  // Dividing by Monday cancels the overall volume. The bare factors would give 1 / 0.9 ≈ 1.11 here
  // and 1.38 / 0.9 ≈ 1.53 for the weekend.
  const double midweek = rows_by_kind[1] / days_by_kind[1] / monday;
  const double weekend = rows_by_kind[2] / days_by_kind[2] / monday;
  EXPECT_TRUE(midweek > 1.03 && midweek < 1.25) << midweek;
  EXPECT_TRUE(weekend > 1.38 && weekend < 1.75) << weekend;
}

}  // namespace

TEST(DemoRng, DrawsKeepTheirRangesAndShapes) {
  DemoRng r(7);
  std::map<int64_t, int> ints;
  double sum = 0, sq = 0, lsum = 0;
  int weighted[3] = {0, 0, 0};
  const int weights[] = {62, 28, 10};
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    // Both ends belong to the range, so -25 to 25 has 51 values. With 200000 draws each is due
    // about 3922 times, and the check below allows 6 percent, about 235, either way.
    ++ints[rng_int(r, -25, 25)];
    double u = rng_u(r);
    ASSERT_TRUE(u >= 0.0 && u < 1.0);
    double x = rng_real(r, 0.72, 0.995);
    ASSERT_TRUE(x >= 0.72 && x <= 0.995);
    double g = rng_normal(r, 10.0, 2.0);
    sum += g;
    sq += g * g;
    // The logarithm of a log-normal draw is normal again, so its mean must come back to the first
    // parameter, 5.25.
    lsum += std::log(rng_lognormal(r, 5.25, 0.42));
    ++weighted[rng_weighted(r, weights, 3)];
  }
  EXPECT_EQ(ints.size(), 51u);
  EXPECT_EQ(ints.begin()->first, -25);
  EXPECT_EQ(ints.rbegin()->first, 25);
  for (const auto& [v, c] : ints) EXPECT_NEAR(c, n / 51.0, 0.06 * n / 51.0) << v;
  const double mean = sum / n;
  EXPECT_NEAR(mean, 10.0, 0.02);
  // The spread is the root of the mean square less the squared mean, which needs two running sums
  // and no stored draws.
  EXPECT_NEAR(std::sqrt(sq / n - mean * mean), 2.0, 0.02);
  EXPECT_NEAR(lsum / n, 5.25, 0.005);
  EXPECT_NEAR(weighted[0] / double(n), 0.62, 0.005);
  EXPECT_NEAR(weighted[1] / double(n), 0.28, 0.005);
  EXPECT_NEAR(weighted[2] / double(n), 0.10, 0.005);
  // a one-value range, and the seed fixes the stream
  EXPECT_EQ(rng_int(r, 4, 4), 4);
  DemoRng a(2026062302), b(2026062302);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng_int(a, 0, 1000000), rng_int(b, 0, 1000000));
}

TEST(Generator, ScenarioKeyNormalisation) {
  // Case and surrounding white space don't matter, and a key that still isn't network falls back
  // to mall, the empty one included. In the last case the two escaped bytes are the UTF-8 form of
  // the no-break space; the letter n is no hex digit, so the escape ends before it.
  const std::pair<const char*, const char*> cases[] = {
      {"mall", "mall"},       {"network", "network"}, {" Network\t\n", "network"},
      {"NETWORK", "network"}, {"shop", "mall"},       {"", "mall"},
      {"   ", "mall"},        {"net work", "mall"},   {"\xC2\xA0network", "network"},  // no-break space trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_scenario_key(in), out) << "[" << in << "]";
}

TEST(Generator, MallDataFacts) { check_generated("mall", load_rows(cached_generated_db("mall"))); }

TEST(Generator, NetworkDataFacts) {
  const fs::path file = cached_generated_db("network");
  std::vector<GenRow> rows = load_rows(file);
  check_generated("network", rows);
  // template 6 and cut routes end without an exit
  std::set<std::string> last_zones;
  for (const Chain& c : split_chains(rows)) last_zones.insert(rows[c.end - 1].zone);
  EXPECT_TRUE(last_zones.count("Касса"));
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT filename || '|' || rows_total || '|' || rows_ok || '|' || rows_error || '|' || note "
                          "FROM import_batches")
                .getString(),
            "demo_visit_chains_network|" + std::to_string(rows.size()) + "|" + std::to_string(rows.size()) +
                "|0|synthetic anonymized visit-chain demo");
}

// A second run, into a file that already holds an earlier batch, without clearing and with an
// unknown key: the earlier rows stay, and the new batch's rows equal the first run's exactly.
TEST(Generator, RerunWithoutClearingAddsAnIdenticalBatch) {
  const fs::path cached = cached_generated_db("mall");
  TempDir dir;
  // This test doesn't create the folder sub itself, and SQLite alone would not create it either.
  const fs::path file = dir.path / "sub" / "again.sqlite";
  {
    SQLite::Database db = connect(file);
    // In the new file this batch gets number 1, which the detection below refers to, so the
    // generated batch must come out as number 2. The block closes this connection before the
    // generator opens the file.
    db.exec("INSERT INTO import_batches(filename, imported_at) VALUES ('earlier.csv', '2026-01-01 00:00:00')");
    db.exec("INSERT INTO detections(source_batch_id, dt, site) VALUES (1, '2025-12-31 10:00:00', 'Старый')");
  }
  json::object result = load_demo_data(file, false, " Shop ");
  const std::vector<GenRow> first = load_rows(cached);
  // The result is compared as text, so the order of the keys and the spacing count as well as the
  // values.
  EXPECT_EQ(json_bytes(result), "{\"ok\": true, \"rows_ok\": " + std::to_string(first.size()) +
                                    ", \"batch_id\": 2, \"scenario\": \"mall\", \"date_from\": \"2026-03-23\", "
                                    "\"date_to\": \"2026-06-23\"}");

  const std::vector<GenRow> second = load_rows(file, 2);
  ASSERT_EQ(second.size(), first.size());
  size_t differing = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    const GenRow &a = first[i], &b = second[i];
    // The earlier detection took id 1, so the new ids are shifted by one. The batch number is left
    // out of the comparison because it differs by design. Confidence is compared exactly: equal
    // draws give equal doubles.
    bool same = b.id == a.id + 1 && a.dt == b.dt && a.gender == b.gender && a.age == b.age && a.site == b.site &&
                a.camera == b.camera && a.zone == b.zone && a.event == b.event && a.visitor == b.visitor &&
                a.group == b.group && a.duration == b.duration && a.confidence == b.confidence;
    if (!same && ++differing <= 3) ADD_FAILURE() << "row " << i << " differs";
  }
  EXPECT_EQ(differing, 0u);

  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM detections WHERE source_batch_id = 1").getInt(), 1);
  SQLite::Statement b(db, "SELECT id, filename, rows_total, rows_ok, rows_error, note FROM import_batches ORDER BY id");
  std::vector<std::string> batches;
  while (b.executeStep())
    batches.push_back(b.getColumn(0).getString() + "|" + b.getColumn(1).getString() + "|" + b.getColumn(2).getString() +
                      "|" + b.getColumn(3).getString() + "|" + b.getColumn(4).getString() + "|" +
                      b.getColumn(5).getString());
  const std::string n = std::to_string(first.size());
  EXPECT_EQ(batches,
            (std::vector<std::string>{"1|earlier.csv|0|0|0|", "2|demo_visit_chains_mall|" + n + "|" + n +
                                                                  "|0|synthetic anonymized visit-chain demo"}));
}

TEST(Generator, StepsPastMidnightFoldTo2359OfTheirDay) {
  // Two generators with one seed: a goes through the function, b foretells its draws. If the two
  // calls within the day drew anything, a would run ahead of b and the comparisons in the loop
  // would fail.
  DemoRng a(1), b(1);
  // within the day: unchanged, and no draw
  EXPECT_EQ(fold_past_midnight(0, a), 0);
  EXPECT_EQ(fold_past_midnight(86399, a), 86399);
  // past midnight: 23:59 with a fresh second for each step, one draw each
  std::set<int64_t> seconds;
  for (int i = 0; i < 2000; ++i) {
    // The times reach from midnight to 13993 seconds beyond it, and how far past they are must not
    // matter: 86407 becomes 86340 plus a draw from 0 to 58. In 2000 draws all 59 seconds are
    // expected to appear.
    int64_t s = fold_past_midnight(86400 + i * 7, a);
    ASSERT_EQ(s, 23 * 3600 + 59 * 60 + rng_int(b, 0, 58));
    seconds.insert(s - (23 * 3600 + 59 * 60));
  }
  EXPECT_EQ(seconds.size(), 59u);
  EXPECT_EQ(*seconds.rbegin(), 58);
}
