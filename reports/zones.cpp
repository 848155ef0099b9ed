// Zone analytics: visit chains and the zone summary, transitions between zones, the hourly
// roles, duration bands, completeness, coverage and the demonstration route funnel; and the
// scenarios report, which shares the chains and the summary.
//
// Each report reads its selection once and works over arrays indexed by row or by person
// number; rows are never copied.
#include "reports/zones.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "common/text.h"
#include "reports/answer_json.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

// {"ok": true, "items": [...]}, the form of most zone reports.
json::object items_answer(json::array items) {
  json::object out;
  out["ok"] = true;
  out["items"] = std::move(items);
  return out;
}

// ---- Zones, roles and chains -------------------------------------------------------------------

// The chains of a selection in one pass over its rows. role(i, row) gives the role of row i;
// every row is also handed to also(row), so that a caller counts what else it needs in the same
// pass. Without with_rows the chains' rows are not laid out (members stays empty).
template <class RoleOf, class Also>
VisitChains build_chains(const Selection& sel, bool with_rows, RoleOf&& role, Also&& also) {
  VisitChains v;
  const size_t n = sel.rows.size();
  Column<uint32_t> chain_of(with_rows ? n : 0);
  // Rows come in dt order, so days do too, and each person's days: a row belongs to its
  // person's latest chain when that chain is of the row's day, else it opens a new one. Days
  // are compared as ordinals, so that the text of a chain's day is never read again.
  struct Latest {
    uint32_t chain = kNone;
    uint32_t day = 0;
  };
  Column<Latest> latest(sel.person_count);
  v.chains.reserve(n);  // at most one chain a row; only the pages written are ever touched
  for (size_t i = 0; i < n; ++i) {
    const DetectionRow& r = sel.rows[i];
    const uint32_t day = r.day_no();  // equal day texts, equal numbers
    Latest& p = latest[r.person_no()];
    if (p.chain == kNone || p.day != day) {
      p = Latest{static_cast<uint32_t>(v.chains.size()), day};
      v.chains.push_back(VisitChain{&r});
    }
    VisitChain& chain = v.chains[p.chain];
    ++chain.size;
    if (r.duration_sec() && *r.duration_sec() > chain.duration) chain.duration = *r.duration_sec();
    const Role rr = role(i, r);
    chain.has_entry |= rr == Role::entry;
    chain.has_exit |= rr == Role::exit;
    if (with_rows) chain_of[i] = p.chain;
    also(r);
  }
  if (!with_rows) return v;
  // lay the chains out one after another, each chain's rows in input order
  std::vector<uint32_t> cursor(v.chains.size());
  uint32_t at = 0;
  for (size_t c = 0; c < v.chains.size(); ++c) {
    v.chains[c].begin = cursor[c] = at;
    at += v.chains[c].size;
  }
  v.members.resize(n);
  for (size_t i = 0; i < n; ++i) v.members[cursor[chain_of[i]]++] = &sel.rows[i];
  return v;
}

// The chains alone, for reports that need no rows of them.
template <class Also = void (*)(const DetectionRow&)>
VisitChains chains_of(
    const Selection& sel, Also&& also = [](const DetectionRow&) {}) {
  return build_chains(
      sel, false, [](size_t, const DetectionRow& r) { return r.role(); }, also);
}

// ---- Duration bands ----------------------------------------------------------------------------

struct Band {
  std::string_view label;
  int64_t from, to;  // seconds, to excluded
};
constexpr std::array<Band, 5> kDurationBands = {{
    {"до 5 мин", 0, 300},
    {"5–15 мин", 300, 900},
    {"15–30 мин", 900, 1800},
    {"30–60 мин", 1800, 3600},
    {"60+ мин", 3600, 1000000000},
}};

// ---- The zone summary ------------------------------------------------------------------------

struct Summary {
  int64_t total = 0, full = 0, entry = 0, exit = 0, returning = 0;
  std::optional<double> avg, p50, p90;                 // of the chain durations above 0
  std::array<int64_t, kDurationBands.size()> bands{};  // chains by duration band

  int64_t no_exit() const { return entry - full; }
  int64_t zone_only() const { return total - entry - exit + full; }
};

// The zone summary of a selection: chains, roles and returning visitors in one pass over the
// rows, which also(row) sees as well.
template <class Also = void (*)(const DetectionRow&)>
Summary summarize(
    const Selection& sel, Also&& also = [](const DetectionRow&) {}) {
  SubsetPersons persons(sel);
  VisitChains v = chains_of(sel, [&](const DetectionRow& r) {
    persons.add(r);
    also(r);
  });
  Summary s;
  s.total = static_cast<int64_t>(v.chains.size());
  std::vector<double> durations;
  durations.reserve(v.chains.size());
  for (const VisitChain& c : v.chains) {
    if (c.duration > 0) durations.push_back(static_cast<double>(c.duration));
    s.entry += c.has_entry;
    s.exit += c.has_exit;
    s.full += c.has_entry && c.has_exit;
    for (size_t b = 0; b < kDurationBands.size(); ++b)
      if (c.duration >= kDurationBands[b].from && c.duration < kDurationBands[b].to) {
        ++s.bands[b];
        break;
      }
  }
  s.returning = persons.returning();
  s.avg = average(durations);
  std::tie(s.p50, s.p90) = median_and_p90(std::move(durations));
  return s;
}

json::object summary_json(const Summary& s) {
  json::object o;
  o["visits_total"] = s.total;
  o["visits_full_entry_exit"] = s.full;
  o["avg_duration_sec"] = number_or_null(s.avg);
  o["p50_duration_sec"] = number_or_null(s.p50);
  o["p90_duration_sec"] = number_or_null(s.p90);
  o["returning_percent"] = share_pct(s.returning, s.total);
  o["visitors_returning"] = s.returning;
  o["visitors_total"] = s.total;  // the number of chains, as the front end labels it
  o["full_visit_percent"] = share_pct(s.full, s.total);
  o["incomplete_no_exit"] = s.no_exit();
  o["visits_with_entry"] = s.entry;
  o["incomplete_no_entry"] = s.total - s.entry;
  o["visits_with_exit"] = s.exit;
  o["zone_only_visits"] = s.zone_only();
  return o;
}

// What the zone summary, completeness, duration bands and scenarios report of one selection, in
// one pass over its rows: a page asks for those four at once, and they share it.
struct VisitDigest {
  struct DayCount {
    std::string day;
    int64_t persons = 0;
  };
  Summary summary;
  std::array<int64_t, 24> per_hour{};  // events
  std::vector<DayCount> days;          // in ascending order, as the rows come
  int64_t persons = 0;                 // distinct persons
  // What reading the hour of the first row with an unreadable time threw: only the scenarios
  // read hours, so only they fail on such a row.
  std::exception_ptr hours_failed;
};

VisitDigest digest_of(const Selection& sel) {
  VisitDigest c;
  std::vector<uint32_t> last_day(sel.person_count, kNone);
  uint32_t last_day_no = kNone;
  c.summary = summarize(sel, [&](const DetectionRow& r) {
    if (!c.hours_failed) {
      try {
        ++c.per_hour[static_cast<size_t>(hour_of(r))];
      } catch (...) {
        c.hours_failed = std::current_exception();
      }
    }
    if (r.day_no() != last_day_no) {
      last_day_no = r.day_no();
      c.days.push_back(VisitDigest::DayCount{std::string(r.day())});
    }
    auto d = static_cast<uint32_t>(c.days.size() - 1);
    if (last_day[r.person_no()] != d) {
      last_day[r.person_no()] = d;
      ++c.days.back().persons;
    }
  });
  c.persons = unique_persons(sel);
  return c;
}

std::shared_ptr<const VisitDigest> visit_digest(const StoreView& store, const QueryParams& q) {
  return store.shared<VisitDigest>("visit digest", q, [&] { return digest_of(store.select(q)); });
}

// ---- Transitions between zones ---------------------------------------------------------------

struct Transition {
  uint32_t from = 0, to = 0;  // zone numbers
  int64_t chains = 0;         // distinct chains that made it
  uint32_t last_chain = kNone;
  std::vector<double> times;  // seconds, every time it was made
};

// Every transition A → B between consecutive zones of the chains, most chains first (equal
// counts in order of first occurrence), cut to the first limit.
// The transitions of the chains first .. last − 1, in order of first occurrence.
struct Transitions {
  std::vector<Transition> all;
  NumberIndex index;

  Transition& of(uint32_t from, uint32_t to) {
    bool fresh = false;
    const uint32_t no = index.add(uint64_t{from} << 32 | to, &fresh);
    if (fresh) all.push_back(Transition{from, to, 0, kNone, {}});
    return all[no];
  }
};

void add_transitions(const Selection& sel, const RowZones& z, const VisitChains& v, uint32_t first, uint32_t last,
                     Transitions& out) {
  for (uint32_t c = first; c < last; ++c) {
    // A chain's rows are already in dt text order (equal texts by id), the order the
    // transitions are read in. Consecutive rows in one zone are one stay, timed by its first row.
    uint32_t prev_zone = kNone;
    int64_t prev_us = 0;
    for (const DetectionRow* r : v.rows(v.chains[c])) {
      const auto i = static_cast<size_t>(r - sel.rows.data());
      uint32_t zone = z.zone[i];
      if (zone == prev_zone) continue;
      const int64_t us = r->time_us();
      if (us == RowTable::kNoTime) row_datetime(*r);  // throws with the row's time in its message
      if (prev_zone != kNone) {
        Transition& tr = out.of(prev_zone, zone);
        if (tr.last_chain != c) {
          tr.last_chain = c;
          ++tr.chains;
        }
        tr.times.push_back(std::max(0.0, static_cast<double>(us - prev_us) / 1e6));
      }
      prev_zone = zone;
      prev_us = us;
    }
  }
}

std::vector<Transition> ranked_transitions(const Selection& sel, const RowZones& z, const VisitChains& v,
                                           size_t limit) {
  // A time that does not parse fails the report only where a stay in a zone begins with it:
  // merged rows are never timed. A large selection has each half of the chains on a core of
  // its own; the second half's transitions then follow the first's, as one pass would meet them.
  Transitions out;
  const auto chains = static_cast<uint32_t>(v.chains.size());
  if (sel.rows.size() >= kParallelRows && chains > 1) {
    const auto half = static_cast<uint32_t>(
        std::partition_point(v.chains.begin(), v.chains.end(),
                             [&](const VisitChain& c) { return c.begin < v.members.size() / 2; }) -
        v.chains.begin());
    Transitions later;
    run_beside([&] { add_transitions(sel, z, v, 0, half, out); },
               [&] { add_transitions(sel, z, v, half, chains, later); });
    for (Transition& tr : later.all) {
      Transition& to = out.of(tr.from, tr.to);
      to.chains += tr.chains;
      to.times.insert(to.times.end(), tr.times.begin(), tr.times.end());
    }
  } else {
    add_transitions(sel, z, v, 0, chains, out);
  }
  std::vector<Transition> all = std::move(out.all);
  std::stable_sort(all.begin(), all.end(),
                   [](const Transition& a, const Transition& b) { return a.chains > b.chains; });
  if (all.size() > limit) all.resize(limit);
  return all;
}

// The number of transitions to answer: 100 when limit is absent or not a whole number, 0 for
// a negative one, and all of them for one too large to hold.
size_t pairs_limit(const QueryParams& q) {
  const std::string text = param_text(q, "limit");
  std::string_view t = trim_view(text);
  const bool negative = t.starts_with('-');
  if (negative || t.starts_with('+')) t.remove_prefix(1);
  const std::optional<uint64_t> n = whole_number(t);
  if (!n) return 100;
  if (negative) return 0;
  return static_cast<size_t>(std::min<uint64_t>(*n, std::numeric_limits<size_t>::max()));
}

// ---- Hours ---------------------------------------------------------------------------------------

struct HourCounts {
  int64_t unique = 0, entry = 0, exit = 0, zone = 0;
};

}  // namespace

// ---- Rows, zones and chains ----------------------------------------------------------------------

RowZones row_zones(const Selection& sel) {
  RowZones z;
  const size_t n = sel.rows.size();
  z.zone.resize(n);
  std::vector<uint32_t> number(sel.table ? sel.table->zone_titles.size() : 0, kNone);  // by the table's title
  for (size_t i = 0; i < n; ++i) {
    const DetectionRow& r = sel.rows[i];
    uint32_t& no = number[r.zone_title_no()];
    if (no == kNone) no = z.titles.add(r.zone_title());
    z.zone[i] = no;
  }
  return z;
}

VisitChains visit_chains(const Selection& sel) {
  return build_chains(
      sel, true, [](size_t, const DetectionRow& r) { return r.role(); }, [](const DetectionRow&) {});
}

ZonedChains zoned_chains(const Selection& sel) {
  ZonedChains out;
  auto zones = [&] { out.zones = row_zones(sel); };
  auto chains = [&] { out.chains = visit_chains(sel); };
  run_beside(sel.rows.size() >= kParallelRows, zones, chains);
  return out;
}

// ---- Reports ---------------------------------------------------------------------------------------

json::object zone_summary(const StoreView& store, const QueryParams& q) {
  json::object out;
  out["ok"] = true;
  out["summary"] = summary_json(visit_digest(store, q)->summary);
  return out;
}

json::object zone_pairs(const StoreView& store, const QueryParams& q) {
  Selection sel = store.select(q);
  const ZonedChains zc = zoned_chains(sel);
  const RowZones& z = zc.zones;
  std::vector<Transition> pairs = ranked_transitions(sel, z, zc.chains, pairs_limit(q));
  json::array items;
  items.reserve(pairs.size());
  for (const Transition& t : pairs) {
    std::string_view a = z.titles.text(t.from), b = z.titles.text(t.to);
    json::object o;
    o["from_zone_id"] = a;
    o["from_zone_title"] = a;
    o["to_zone_id"] = b;
    o["to_zone_title"] = b;
    o["visitors_count"] = t.chains;
    o["avg_time_sec"] = number_or_null(average(t.times));
    const auto [p50, p90] = median_and_p90(t.times);
    o["p50_time_sec"] = number_or_null(p50);
    o["p90_time_sec"] = number_or_null(p90);
    items.emplace_back(std::move(o));
  }
  return items_answer(std::move(items));
}

json::object zone_hourly(const StoreView& store, const QueryParams& q) {
  Selection sel = store.select(q);
  // One pass for all 24 hours; bit h of a person's mask: already counted in hour h.
  std::array<HourCounts, 24> hours{};
  std::vector<uint32_t> seen(sel.person_count, 0);
  for (const DetectionRow& r : sel.rows) {
    int h = hour_of(r);
    HourCounts& c = hours[static_cast<size_t>(h)];
    uint32_t bit = uint32_t{1} << h;
    if (!(seen[r.person_no()] & bit)) {
      seen[r.person_no()] |= bit;
      ++c.unique;
    }
    switch (r.role()) {
      case Role::entry: ++c.entry; break;
      case Role::exit: ++c.exit; break;
      case Role::zone: ++c.zone; break;
    }
  }
  json::array items;
  items.reserve(24);
  for (size_t h = 0; h < 24; ++h) {
    json::object o;
    o["hour"] = static_cast<int64_t>(h);
    o["label"] = kHourLabels[h];
    o["unique"] = hours[h].unique;
    o["entry"] = hours[h].entry;
    o["exit"] = hours[h].exit;
    o["zone"] = hours[h].zone;
    items.emplace_back(std::move(o));
  }
  return items_answer(std::move(items));
}

json::object zone_duration(const StoreView& store, const QueryParams& q) {
  const auto digest = visit_digest(store, q);
  json::array items;
  for (size_t b = 0; b < kDurationBands.size(); ++b)
    items.emplace_back(json::object{{"label", kDurationBands[b].label}, {"count", digest->summary.bands[b]}});
  return items_answer(std::move(items));
}

json::object zone_quality(const StoreView& store, const QueryParams& q) {
  const auto digest = visit_digest(store, q);
  const Summary& s = digest->summary;
  json::array items;
  auto item = [&](std::string_view title, int64_t count) {
    items.emplace_back(json::object{{"title", title}, {"count", count}});
  };
  item("С входом", s.entry);
  item("С выходом", s.exit);
  item("Полный вход → выход", s.full);
  item("Только зоны", s.zone_only());
  return items_answer(std::move(items));
}

json::object zone_coverage(const StoreView& store, const QueryParams& q) {
  // Only the number of events is needed.
  const int64_t events =
      store.count(param_text(q, "site", kSiteAll), param_text(q, "date_from"), param_text(q, "date_to"));
  json::object out;
  out["ok"] = true;
  out["events"] = events;
  out["warning"] = events > 0 ? "" : "Нет загруженных событий за выбранный период.";
  return out;
}

json::object zone_meta() {
  json::object out;
  out["ok"] = true;
  out["roles"] = json::array{"entry", "zone", "exit"};
  out["mode"] = "demo";
  return out;
}

json::object zone_custom_route(const StoreView& store, const QueryParams& q, const json::object& body) {
  // A fixed demonstration funnel, scaled by the period's transitions; the steps are only named.
  int64_t total = 0;
  {
    Selection sel = store.select(q);
    const ZonedChains zc = zoned_chains(sel);
    for (const Transition& t : ranked_transitions(sel, zc.zones, zc.chains, pairs_limit(q))) total += t.chains;
  }
  const double base = static_cast<double>(std::max<int64_t>(total, 1));

  const json::array* steps = nullptr;
  if (auto it = body.find("steps"); it != body.end() && it->value().is_array() && !it->value().as_array().empty())
    steps = &it->value().as_array();

  json::array items;
  const size_t n = steps ? steps->size() : 2;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string title;
    if (!steps) {
      title = i == 0 ? "Вход" : "Выход";
    } else if (const json::object* step = (*steps)[i].if_object()) {  // other kinds of step are untitled
      title = json_member_text(*step, "title");
      if (title.empty()) title = json_member_text(*step, "role");
    }
    if (title.empty()) title = "Шаг " + std::to_string(i + 1);
    const auto k = static_cast<int64_t>(i);
    json::object o;
    o["title"] = title;
    o["count"] = std::max<int64_t>(0, static_cast<int64_t>(base * std::pow(0.78, static_cast<double>(i))));
    o["conversion_from_prev"] = i == 0 ? json::value(nullptr) : json::value(78.0);
    o["avg_time_from_prev_sec"] = 420 + 180 * k;
    o["p90_time_from_prev_sec"] = 1200 + 240 * k;
    items.emplace_back(std::move(o));
  }
  std::string title = json_member_text(body, "title");
  json::object out;
  out["ok"] = true;
  out["items"] = std::move(items);
  out["title"] = title.empty() ? std::string("Маршрут") : std::move(title);
  return out;
}

// ---- Scenarios -------------------------------------------------------------------------------------

namespace {

// The demonstration's fixed share of a count.
int64_t part(int64_t n, double f) { return static_cast<int64_t>(static_cast<double>(n) * f); }

// The fixed shares of the series: the rows do not tell these scenarios apart hour by hour, so the
// series shows them as the demonstration's fixed parts of each count, not as measurements.
constexpr double kFixedShareReturningVisit = 0.18, kFixedShareFullEntryExit = 0.42, kFixedShareEntryNoExit = 0.11,
                 kFixedShareZoneOnly = 0.08, kFixedShareRepeatPeriod = 0.07;

json::array scenario_items(const Summary& s, int64_t persons) {
  json::array items;
  auto item = [&](std::string_view key, std::string_view title, int64_t value, std::string_view basis, double pct,
                  std::string_view note, bool spans) {
    json::object o;
    o["key"] = key;
    o["title"] = title;
    o["value"] = value;
    o["basis_label"] = basis;
    o["share_pct"] = pct;
    if (spans) {
      o["avg_span_sec"] = number_or_null(s.avg);
      o["p50_span_sec"] = number_or_null(s.p50);
      o["p90_span_sec"] = number_or_null(s.p90);
    }
    o["note"] = note;
    items.emplace_back(std::move(o));
  };
  item("full_entry_exit", "Полный вход → выход", s.full, "визиты", share_pct(s.full, s.total),
       "Маршруты с входом и выходом", true);
  item("entry_no_exit", "Вход без выхода", s.no_exit(), "визиты", share_pct(s.no_exit(), persons),
       "Есть вход, но нет выхода", false);
  item("zone_only", "Только внутренние зоны", s.zone_only(), "визиты", share_pct(s.zone_only(), persons),
       "Вход/выход не зафиксированы", false);
  item("repeat_period", "Повтор внутри периода", s.returning, "посетители", share_pct(s.returning, persons),
       "Посетители с повторными днями", false);
  return items;
}

json::object scenario_series(const VisitDigest& c) {
  json::array hours;
  hours.reserve(24);
  for (size_t h = 0; h < 24; ++h) {
    int64_t n = c.per_hour[h];
    json::object o;
    o["hour"] = static_cast<int64_t>(h);
    o["new_visit"] = n;
    o["returning_visit"] = part(n, kFixedShareReturningVisit);
    o["full_entry_exit"] = part(n, kFixedShareFullEntryExit);
    o["entry_no_exit"] = part(n, kFixedShareEntryNoExit);
    o["zone_only"] = part(n, kFixedShareZoneOnly);
    o["repeat_period"] = part(n, kFixedShareRepeatPeriod);
    hours.emplace_back(std::move(o));
  }
  json::array daily;
  daily.reserve(c.days.size());
  for (const VisitDigest::DayCount& d : c.days) {
    json::object o;
    o["date"] = d.day;
    o["full_entry_exit"] = part(d.persons, kFixedShareFullEntryExit);
    o["entry_no_exit"] = part(d.persons, kFixedShareEntryNoExit);
    o["zone_only"] = part(d.persons, kFixedShareZoneOnly);
    o["repeat_period"] = part(d.persons, kFixedShareRepeatPeriod);
    o["new_visit"] = d.persons;
    daily.emplace_back(std::move(o));
  }
  json::object series;
  series["hours"] = std::move(hours);
  series["daily"] = std::move(daily);
  return series;
}

}  // namespace

json::object scenarios(const StoreView& store, const QueryParams& q) {
  const auto digest = visit_digest(store, q);
  const VisitDigest& c = *digest;
  if (c.hours_failed) std::rethrow_exception(c.hours_failed);
  const int64_t persons = std::max<int64_t>(1, c.persons);
  json::array items = scenario_items(c.summary, persons);

  json::object summary;
  summary["entry_visit_days"] = persons;
  summary["route_visits"] = c.summary.total;
  summary["scenario_count"] = static_cast<int64_t>(items.size());
  json::object out;
  out["ok"] = true;
  out["summary"] = std::move(summary);
  out["scenarios"] = std::move(items);
  out["series"] = scenario_series(c);
  return out;
}

}  // namespace vantelor
