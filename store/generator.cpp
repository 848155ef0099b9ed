// Synthetic visit chains: visitors (alone or in groups) enter, walk a route of zones and mostly
// leave; every zone passed by every member is one detection row. All draws come from one
// seeded stream in a fixed order, so a scenario's rows are the same on every run.
#include "store/generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "common/timeutil.h"
#include "store/db.h"
#include "store/event_writer.h"

namespace vantelor {

// ---- draws ----

double rng_u(DemoRng& r) { return static_cast<double>(r.engine() >> 11) * 0x1.0p-53; }

// Both ends are included, and a must not exceed b. The count is taken in unsigned arithmetic,
// where a negative a wraps harmlessly: (-25, 25) gives 51.
int64_t rng_int(DemoRng& r, int64_t a, int64_t b) {
  uint64_t range = static_cast<uint64_t>(b) - static_cast<uint64_t>(a) + 1;
  // The count wraps to 0 only for the full 64-bit span, where each raw value is already a valid
  // answer and a modulo by 0 must be avoided.
  if (range == 0) return static_cast<int64_t>(r.engine());
  // Rejecting the lowest 2^64 mod range raw values leaves a multiple of range: no modulo bias.
  uint64_t reject_below = (0 - range) % range;
  for (;;) {
    uint64_t x = r.engine();
    if (x >= reject_below) return static_cast<int64_t>(static_cast<uint64_t>(a) + x % range);
  }
}

double rng_real(DemoRng& r, double a, double b) { return a + (b - a) * rng_u(r); }

// The point (x, y) is redrawn until it falls inside the unit circle, so one call takes a varying,
// even number of uniform draws. s must be above 0 because it goes into the logarithm and the
// division.
double rng_normal(DemoRng& r, double mean, double sd) {
  // Marsaglia's polar method; the second value of a pair is dropped so that every normal
  // draw consumes the stream on its own.
  for (;;) {
    double x = 2.0 * rng_u(r) - 1.0;
    double y = 2.0 * rng_u(r) - 1.0;
    double s = x * x + y * y;
    if (s > 0.0 && s < 1.0) return mean + sd * x * std::sqrt(-2.0 * std::log(s) / s);
  }
}

// mu and sigma belong to the logarithm, so the median is exp(mu): 6.02 gives about 412.
double rng_lognormal(DemoRng& r, double mu, double sigma) { return std::exp(rng_normal(r, mu, sigma)); }

// A time past the end of the day is redrawn within 23:59:00 to 23:59:58, so the row keeps its
// date. The stream gives up a draw only in that case.
int64_t fold_past_midnight(int64_t secs, DemoRng& r) {
  return secs < 86400 ? secs : 23 * 3600 + 59 * 60 + rng_int(r, 0, 58);
}

// Returns index i with probability weights[i] / total; n must be at least 1. With 62, 28, 10 and a
// uniform draw of 0.7, x is 70, the running sums are 62 and 90, and index 1 is chosen.
size_t rng_weighted(DemoRng& r, const int* weights, size_t n) {
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += weights[i];
  double x = rng_u(r) * total;
  double run = 0;
  for (size_t i = 0; i < n; ++i) {
    run += weights[i];
    // The strict comparison keeps an entry of weight 0 from being chosen when x is 0.
    if (run > x) return i;
  }
  return n - 1;
}

// Anything but "network", including an empty text, becomes "mall", so callers can rely on one of
// two keys.
std::string normalize_scenario_key(std::string_view scenario) {
  std::string key = lower(trim(scenario));
  return key == "network" ? key : std::string("mall");
}

namespace {

// ---- settings ----

struct SiteSettings {
  const char* name;
  // Scale of the visits per hour: hour() multiplies it by the hour, weekday and seasonal factors
  // and divides by 10.
  int base;
  double female_share;
  double duration_mu;
};

// Weights are relative within a scenario. A route needs at least two zones, because the offsets
// divide by steps - 1, and at most eight, the size of PlannedVisit::offsets.
struct RouteTemplate {
  std::vector<const char*> zones;
  int weight;
};

struct ScenarioSettings {
  const char* key;
  uint64_t seed;
  std::vector<SiteSettings> sites;
  int pool_size;
  const char* prefix;
  double group_chance;
  std::vector<RouteTemplate> routes;
  bool forced_route;  // network: a share of visits walks the forced route
};

// The settings are built once and live until the program ends, so Plan and Generation can hold
// references to them.
const ScenarioSettings& scenario_settings(const std::string& key) {
  static const ScenarioSettings mall{
      "mall",
      2026062302ULL,
      {{"Демо ТЦ", 190, 0.53, 6.02}},
      11600,
      "m",
      0.24,
      {
          {{"Входная группа", "Атриум", "Галерея", "Магазинная галерея", "Касса", "Выход"}, 26},
          {{"Входная группа", "Атриум", "Фудкорт", "Выход"}, 20},
          {{"Входная группа", "Галерея", "Развлечения", "Фудкорт", "Выход"}, 14},
          {{"Входная группа", "Галерея", "Магазинная галерея", "Касса", "Выход"}, 18},
          {{"Входная группа", "Атриум", "Сервисная зона", "Выход"}, 7},
          {{"Входная группа", "Галерея", "Выход"}, 9},
          {{"Атриум", "Галерея", "Фудкорт", "Выход"}, 6},
      },
      false};
  static const ScenarioSettings network{"network",
                                        2026062402ULL,
                                        {{"Магазин 1", 72, 0.58, 5.25},
                                         {"Магазин 2", 84, 0.55, 5.34},
                                         {"Магазин 3", 96, 0.61, 5.42},
                                         {"Магазин 4", 64, 0.52, 5.18},
                                         {"Магазин 5", 90, 0.57, 5.38}},
                                        16500,
                                        "n",
                                        0.16,
                                        {
                                            {{"Вход", "Торговый зал", "Касса", "Выход"}, 34},
                                            {{"Вход", "Промо зона", "Торговый зал", "Касса", "Выход"}, 22},
                                            {{"Вход", "Торговый зал", "Промо зона", "Касса", "Выход"}, 15},
                                            {{"Вход", "Торговый зал", "Выход"}, 12},
                                            {{"Вход", "Промо зона", "Выход"}, 8},
                                            {{"Вход", "Торговый зал", "Касса"}, 5},
                                            {{"Торговый зал", "Касса", "Выход"}, 4},
                                        },
                                        true};
  return key == "network" ? network : mall;
}

// Its weight is not used for the choice: kForcedRouteChance decides instead. The first network
// route has the same zones, so together they take 0.22 + 0.78 * 0.34, about 49% of the network
// visits.
const RouteTemplate kForcedRoute{{"Вход", "Торговый зал", "Касса", "Выход"}, 0};
constexpr double kForcedRouteChance = 0.22;

// The demo's days: 93 from 2026-03-23 to 2026-06-23.
const int64_t kFirstDay = days_from_civil(2026, 3, 23);
constexpr int kDays = 93;
constexpr int kFirstHour = 8, kLastHour = 22;
// The largest size must fit PlannedVisit::members, which holds four. The weights below pair with
// the sizes by position.
constexpr int kGroupSizes[] = {2, 3, 4};
constexpr int kGroupSizeWeights[] = {62, 28, 10};
// Centres and weights pair by position, and draw_visit() passes their length as a literal 7, which
// must change with them.
constexpr int kAgeCentres[] = {18, 23, 29, 36, 44, 53, 64};
constexpr int kAgeWeights[] = {6, 16, 24, 24, 16, 10, 4};
constexpr double kAgeSpread = 6.4;
constexpr double kDurationSigma = 0.42;
constexpr double kCutChance = 0.05;
constexpr double kRepeatChance = 0.76;
const char* const kEntranceCameras[] = {"Вход 1", "Вход 2", "Вход 3"};

// The tests run in ascending order, so each covers the hours left by the one before: 9-10, 11-13,
// 14-16, 17-20, then 21-22.
double hour_factor(int h) {
  if (h == 8) return 0.15;
  if (h <= 10) return 0.52;
  if (h <= 13) return 0.92;
  if (h <= 16) return 1.04;
  if (h <= 20) return 1.36;
  return 0.66;
}

// ---- calendar (proleptic Gregorian, no time zone: the stored times are wall-clock) ----

// Writes n digits of v, zero-padded, at p.
inline void put_digits(char* p, int64_t v, int n) {
  // Digits are filled from the right and no terminator is written; digits of v beyond n are
  // dropped.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// One zone of a route with what its rows need, worked out once per template.
struct RouteStep {
  const char* zone;
  const char* event_type;  // for steps after the first
  const char* camera;      // nullptr: drawn among the entrance cameras
};

std::vector<RouteStep> route_steps(const RouteTemplate& t, bool mall) {
  std::vector<RouteStep> steps;
  for (const char* z : t.zones) {
    // An inner zone is its own camera; the tests below change only entrances and exits.
    RouteStep s{z, "zone", z};
    if (std::strstr(z, "Вход"))
      s.event_type = "entry";
    else if (std::strstr(z, "Выход"))
      s.event_type = "exit";
    if (std::strstr(z, "Выход")) s.camera = "Выход";
    // The mall's entrance group has several cameras, so its camera is left to a draw for each row.
    // The network's entrance keeps its zone name and uses no draw.
    if (mall && std::strcmp(z, "Входная группа") == 0) s.camera = nullptr;
    steps.push_back(s);
  }
  return steps;
}

struct Member {
  const char* gender;
  int age;
};

// "YYYY-MM-DD" of a day counted from 1970-01-01, at p.
void put_date(char* p, int64_t days) {
  int y, mo, d;
  civil_from_days(days, y, mo, d);
  put_digits(p, y, 4);
  p[4] = '-';
  put_digits(p + 5, mo, 2);
  p[7] = '-';
  put_digits(p + 8, d, 2);
}

std::string date_text(int64_t days) {
  // One byte more than the ten that put_date() writes; the zero fill terminates the text.
  char buf[11] = {};
  put_date(buf, days);
  return buf;
}

// What the draws work from, made once a run: the pool of returning visitors and the routes.
struct Plan {
  // The settings are held by reference. Visits point into routes and forced, so these vectors must
  // not change while a Generation runs.
  const ScenarioSettings& settings;
  std::vector<std::string> pool;
  std::vector<int> route_weights;
  std::vector<std::vector<RouteStep>> routes;
  std::vector<RouteStep> forced;

  Plan(const ScenarioSettings& s, bool mall) : settings(s), pool(static_cast<size_t>(s.pool_size)) {
    for (int i = 0; i < s.pool_size; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s_%06d", s.prefix, i + 1);
      pool[static_cast<size_t>(i)] = buf;
    }
    // Both vectors grow together, so the index drawn from route_weights is also the index into
    // routes.
    for (const auto& t : s.routes) {
      route_weights.push_back(t.weight);
      routes.push_back(route_steps(t, mall));
    }
    forced = route_steps(kForcedRoute, mall);
  }
};

// One visit as drawn before its rows.
struct PlannedVisit {
  // One object is reused for all visits: entries of offsets beyond steps and of members beyond
  // size are leftovers and must not be read.
  const std::vector<RouteStep>* route = nullptr;
  size_t steps = 0;  // the route's first steps walked
  int size = 1;      // members
  bool grouped = false;
  int64_t base_time = 0, duration = 0;
  int64_t offsets[8] = {};
  Member members[4] = {};
};

// The scenario's rows, day by day, site by site, hour by hour, visit by visit: every draw comes
// from one stream in this fixed order.
class Generation {
 public:
  // rng_ is seeded through s_, so s_ has to stay declared before rng_: members are initialised in
  // declaration order.
  Generation(const Plan& plan, EventWriter& writer) : plan_(plan), s_(plan.settings), rng_(s_.seed), writer_(writer) {}

  void run() {
    for (int day = 0; day < kDays; ++day) {
      start_day(day);
      for (const SiteSettings& site : s_.sites)
        for (int h = kFirstHour; h <= kLastHour; ++h) hour(site, h);
    }
  }

 private:
  void start_day(int day) {
    day_ = day;
    const int64_t days = kFirstDay + day;
    // Only the first ten characters change here; write_member() fills in the time.
    put_date(dt_, days);
    int y;
    civil_from_days(days, y, month_, day_of_month_);
    // 1970-01-01 was a Thursday: weekday 0 = Monday.
    const int64_t weekday = (days % 7 + 7 + 3) % 7;
    // Values 5 and 6 are Saturday and Sunday. The first day, 20535 days after 1970-01-01, gives
    // 20535 % 7 = 4 and (4 + 7 + 3) % 7 = 0, a Monday, hence 0.9.
    weekday_factor_ = weekday >= 5 ? 1.38 : weekday == 0 ? 0.9 : 1.0;
    // Two slow waves keep the factor between 0.83 and 1.17; day 0 gives 1.05.
    seasonal_ = 1.0 + 0.12 * std::sin(day / 8.0) + 0.05 * std::cos(day / 17.0);
  }

  void hour(const SiteSettings& site, int h) {
    const int64_t base_visits =
        std::max<int64_t>(1, static_cast<int64_t>(site.base * hour_factor(h) * weekday_factor_ * seasonal_ / 10.0));
    // A spread of at least 1 keeps quiet hours varying. The mall at 17:00 on the first day has 190
    // * 1.36 * 0.9 * 1.05 / 10, so 24 base visits and a spread of 3.36.
    const double spread = std::max(1.0, static_cast<double>(base_visits) * 0.14);
    const int64_t visits =
        std::max<int64_t>(2, static_cast<int64_t>(rng_normal(rng_, static_cast<double>(base_visits), spread)));
    for (int64_t v = 0; v < visits; ++v) {
      // Counted over the whole run and raised before the draws, since the group and one-time
      // visitor ids contain it.
      ++visit_no_;
      draw_visit(site, h);
      for (int m = 0; m < visit_.size; ++m) write_member(site, h, m);
    }
  }

  void draw_visit(const SiteSettings& site, int h) {
    PlannedVisit& v = visit_;
    v.route = &plan_.routes[rng_weighted(rng_, plan_.route_weights.data(), plan_.route_weights.size())];
    // The weighted draw above is spent even when the forced route replaces its result. The mall
    // stops at the flag and spends no second draw.
    if (s_.forced_route && rng_u(rng_) < kForcedRouteChance) v.route = &plan_.forced;
    v.size = 1;
    v.grouped = rng_u(rng_) < s_.group_chance;
    if (v.grouped) {
      v.size = kGroupSizes[rng_weighted(rng_, kGroupSizeWeights, 3)];
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s_grp_%02d%02d_%07lld", s_.prefix, month_, day_of_month_,
                    static_cast<long long>(visit_no_));
      group_id_ = buf;
    }
    const int64_t minute = rng_int(rng_, 0, 50);
    const int64_t second = rng_int(rng_, 0, 59);
    v.base_time = int64_t{h} * 3600 + minute * 60 + second;
    // Whole seconds, held between 3 minutes and 4 hours.
    v.duration = static_cast<int64_t>(
        std::min(14400.0, std::max(180.0, std::trunc(rng_lognormal(rng_, site.duration_mu, kDurationSigma)))));
    v.steps = v.route->size();
    // The draw comes first so that short routes spend it too. A cut drops the closing exit and
    // leaves at least three steps, which keeps steps - 1 above 0 below.
    if (rng_u(rng_) < kCutChance && v.steps > 3) --v.steps;
    for (size_t k = 0; k < v.steps; ++k) {
      const int64_t j = rng_int(rng_, -25, 25);
      // Steps are spread evenly from 0 to the full duration: 400 seconds over five steps gives 0,
      // 100, 200, 300, 400, each then shifted by j.
      const double planned =
          static_cast<double>(v.duration * static_cast<int64_t>(k)) / static_cast<double>(v.steps - 1);
      // The first step is planned at 0, so a negative j would put it before the visit's start.
      v.offsets[k] = std::max<int64_t>(0, static_cast<int64_t>(planned + static_cast<double>(j)));
    }
    for (int m = 0; m < v.size; ++m) {
      v.members[m].gender = rng_u(rng_) < site.female_share ? "female" : "male";
      const int centre = kAgeCentres[rng_weighted(rng_, kAgeWeights, 7)];
      const double age = std::trunc(rng_normal(rng_, centre, kAgeSpread));
      v.members[m].age = static_cast<int>(std::max(12.0, std::min(82.0, age)));
    }
  }

  // The member's visitor, then one row a step of the route.
  void write_member(const SiteSettings& site, int h, int m) {
    const PlannedVisit& v = visit_;
    const std::string* visitor;
    if (rng_u(rng_) < kRepeatChance) {
      // Drawn for each member separately, so a returning visitor can appear in many visits.
      visitor = &plan_.pool[static_cast<size_t>(rng_int(rng_, 0, s_.pool_size - 1))];
    } else {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s_раз_%03d_%02d_%08lld_%d", s_.prefix, day_, h,
                    static_cast<long long>(visit_no_), m);
      // Kept in a member because buf ends with this block while the rows still view the text.
      once_id_ = buf;
      visitor = &once_id_;
    }
    EventRow row;
    // The view stays fixed while the digits under it are rewritten for each step; add() has stored
    // the row by the time it returns, so the next rewrite is harmless.
    row.dt = std::string_view(dt_, sizeof dt_ - 1);
    row.gender = v.members[m].gender;
    row.age = v.members[m].age;
    row.site = site.name;
    row.visitor_id = *visitor;
    // Without a group the field stays absent and is stored as NULL; group_id_ may still hold an
    // earlier group's id.
    if (v.grouped) row.group_id = group_id_;
    row.duration_sec = v.duration;
    for (size_t k = 0; k < v.steps; ++k) {
      const RouteStep& step = (*v.route)[k];
      // Drawn for the first member too, although m = 0 cancels it. For m = 2, a lag of 10 puts the
      // row 20 seconds later.
      const int64_t lag = rng_int(rng_, 3, 18);
      const int64_t t = fold_past_midnight(v.base_time + v.offsets[k] + m * lag, rng_);
      // For t = 45296 the three calls write 12, 34 and 56 around the colons already in dt_.
      put_digits(dt_ + 11, t / 3600, 2);
      put_digits(dt_ + 14, t / 60 % 60, 2);
      put_digits(dt_ + 17, t % 60, 2);
      row.camera_id = step.camera ? step.camera : kEntranceCameras[rng_int(rng_, 0, 2)];
      row.confidence = round_dp(rng_real(rng_, 0.72, 0.995), 3);
      row.zone = step.zone;
      // The first row is an entry whatever its zone, which covers routes that start inside, such
      // as at "Атриум".
      row.event_type = k == 0 ? "entry" : step.event_type;
      writer_.add(row);
    }
  }

  const Plan& plan_;
  const ScenarioSettings& s_;
  DemoRng rng_;
  EventWriter& writer_;
  int day_ = 0, month_ = 0, day_of_month_ = 0;
  double weekday_factor_ = 1, seasonal_ = 1;
  // The space and the colons are never written again, so this initial text must keep them in
  // place.
  char dt_[20] = "0000-00-00 00:00:00";
  int64_t visit_no_ = 0;
  PlannedVisit visit_;
  std::string group_id_, once_id_;
};

}  // namespace

json::object load_demo_data(const std::filesystem::path& db_file, bool clear, const std::string& scenario) {
  const std::string key = normalize_scenario_key(scenario);
  const Plan plan(scenario_settings(key), key == "mall");
  // The file is not the active store's until the run is complete: it commits in pieces.
  EventWriter writer(db_file, {.clear = clear, .commit_every = kDemoCommitEvery, .active_store = false});
  // Must come before the rows: it prepares the insert statement that add() uses.
  const int64_t batch_id = writer.begin_batch("demo_visit_chains_" + key, "synthetic anonymized visit-chain demo");
  // If this throws, the pieces already committed stay in the file, under a batch whose counts are
  // still 0.
  Generation(plan, writer).run();
  // Stores the counts and commits the last piece, which the writer's destructor would otherwise
  // roll back.
  writer.finish();

  json::object out;
  out["ok"] = true;
  out["rows_ok"] = writer.rows_ok();
  out["batch_id"] = batch_id;
  out["scenario"] = key;
  out["date_from"] = date_text(kFirstDay);
  // The last day is included, hence the - 1.
  out["date_to"] = date_text(kFirstDay + kDays - 1);
  return out;
}

}  // namespace vantelor
