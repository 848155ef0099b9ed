// Two periods of one site side by side: the chosen one and its base. Each period is one
// selection walked once: its totals, its days and its sites.
#include "reports/compare.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "reports/answer_json.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

// Checks a comparison request, works out the base period, gathers the same figures for both
// periods and writes them as one JSON answer. compare_request_error has to accept the query before
// compare_periods runs, since the latter unwraps the custom dates without checking them.
// compare_periods makes two selections, figures_of turns each into ComparedFigures, and the JSON
// helpers below read only those figures and the store's site list. A base period without events
// turns differences into null, while its counts are still sent as zeros.
struct BaseKind {
  std::string_view key, title;
};
constexpr std::array<BaseKind, 3> kBaseKinds = {{
    {"previous", "предыдущий период"},
    {"year", "тот же период год назад"},
    {"custom", "выбранный период"},
}};

// Both public functions read the kind through here, so the check and the calculation agree on
// case, outer spaces and the default.
std::string base_key(const QueryParams& q) { return ascii_lower(trim(param_text(q, "base", "previous"))); }

// A missing parameter reads as empty text and fails the length test, so it gives no date, just
// like a malformed one.
std::optional<Date> exact_date(const QueryParams& q, const std::string& key) {
  const std::string text = trim(param_text(q, key));
  return text.size() == 10 ? Date::parse(text) : std::nullopt;
}

// What one period holds, by day and by site.
struct ComparedFigures {
  Date d1, d2;
  int64_t events = 0, unique = 0, returning = 0;
  std::optional<double> quality;
  // Both lists have the same length, and entry i belongs to the day d1 + i.
  std::vector<int64_t> day_events, day_unique;                            // by day of d1..d2
  std::vector<std::pair<std::string, int64_t>> site_unique, site_events;  // by site title, in order of first row

  int days() const { return d2 - d1 + 1; }
  // Days without rows count as zero: 4, 0 and 2 persons over three days give 2.0. A person seen on
  // two days is counted on both, so this is not unique divided by days.
  double daily_unique_mean() const {
    int64_t sum = 0;
    for (int64_t u : day_unique) sum += u;
    return static_cast<double>(sum) / std::max(1, days());
  }
};

// The day of a row as a position in d1..d2, or -1 when its day text is no calendar day.
int day_index(const DetectionRow& r, Date d1) {
  const int32_t n = r.table().day_date[r.day_no()];
  return n == RowTable::kNoDate ? -1 : n - d1.n;
}

ComparedFigures figures_of(const Selection& sel) {
  ComparedFigures f;
  f.d1 = sel.d1;
  f.d2 = sel.d2;
  // The clamp bounds the memory for the day lists. Rows of days past the limit still count in the
  // totals, the quality and the sites.
  const size_t days = static_cast<size_t>(std::clamp(f.days(), 1, kMaxBucketDays));
  f.day_events.assign(days, 0);
  f.day_unique.assign(days, 0);
  f.events = static_cast<int64_t>(sel.rows.size());
  f.unique = unique_persons(sel);
  f.returning = static_cast<int64_t>(returning_people(sel).size());
  std::vector<double> quality;

  // Days come one after another in a selection in time order: one part of persons per day.
  SubsetPersons by_day(sel);
  // Must differ from -1, which day_index gives for a row without a calendar day; otherwise such a
  // row coming first would not open a part.
  int current_day = -2;
  std::unordered_map<std::string_view, size_t> site_at;
  std::vector<std::vector<uint32_t>> site_rows;
  for (uint32_t i = 0; i < sel.rows.size(); ++i) {
    const DetectionRow& r = sel.rows[i];
    const int d = day_index(r, f.d1);
    if (d != current_day) {
      by_day.next();
      current_day = d;
    }
    // Rows without a calendar day are left out of the day series only.
    if (d >= 0 && static_cast<size_t>(d) < days) {
      ++f.day_events[static_cast<size_t>(d)];
      if (by_day.add(r)) ++f.day_unique[static_cast<size_t>(d)];
    }
    if (r.confidence()) quality.push_back(quality_pct(*r.confidence()));
    // Numbers the sites by first appearance: rows of sites A, B, A give A number 0 with rows 0 and
    // 2, and B number 1 with row 1. The keys are views, so the text behind site() must stay in
    // place until the titles are copied below.
    auto [it, fresh] = site_at.try_emplace(r.site(), site_rows.size());
    if (fresh) site_rows.emplace_back();
    site_rows[it->second].push_back(i);
  }
  f.quality = average(quality);

  // Sites may alternate from row to row, so their persons are counted in a second pass, one site's
  // rows at a time. A person seen at two sites counts at each, and the site figures may add up to
  // more than unique.
  SubsetPersons by_site(sel);
  std::vector<std::string_view> titles(site_rows.size());
  for (const auto& [title, k] : site_at) titles[k] = title;
  for (size_t k = 0; k < site_rows.size(); ++k) {
    by_site.next();
    for (uint32_t i : site_rows[k]) by_site.add(sel.rows[i]);
    f.site_unique.emplace_back(std::string(titles[k]), by_site.uniq());
    f.site_events.emplace_back(std::string(titles[k]), static_cast<int64_t>(site_rows[k].size()));
  }
  return f;
}

// A site without rows in the period has no entry and counts as 0.
int64_t figure_of(const std::vector<std::pair<std::string, int64_t>>& list, std::string_view title) {
  for (const auto& [t, v] : list)
    if (t == title) return v;
  return 0;
}

json::value delta_or_null(double current, double base, bool has_base) {
  return has_base ? json::value(current - base) : json::value(nullptr);
}
json::value pct_or_null(double current, double base, bool has_base) {
  return has_base ? number_or_null(percent_change(current, base)) : json::value(nullptr);
}

json::object count_card(int64_t current, int64_t base, bool has_base) {
  json::object o;
  o["current"] = current;
  o["base"] = base;
  // Subtracted as integers, so the delta stays an integer in the JSON; delta_or_null would make it
  // a double.
  o["delta"] = has_base ? json::value(current - base) : json::value(nullptr);
  o["delta_pct"] = pct_or_null(static_cast<double>(current), static_cast<double>(base), has_base);
  return o;
}

json::object cards_json(const ComparedFigures& c, const ComparedFigures& b) {
  const bool has_base = b.events > 0;
  json::object cards;
  cards["detections"] = count_card(c.events, b.events, has_base);
  cards["unique"] = count_card(c.unique, b.unique, has_base);
  json::object daily;
  daily["current"] = c.daily_unique_mean();
  daily["base"] = b.daily_unique_mean();
  daily["delta"] = delta_or_null(c.daily_unique_mean(), b.daily_unique_mean(), has_base);
  daily["delta_pct"] = pct_or_null(c.daily_unique_mean(), b.daily_unique_mean(), has_base);
  cards["daily_unique"] = std::move(daily);
  json::object share;
  share["current_pct"] = share_pct(c.returning, c.unique);
  share["base_pct"] = has_base ? json::value(share_pct(b.returning, b.unique)) : json::value(nullptr);
  // A difference in percentage points: 30 % against 25 % gives 5.
  share["delta_pp"] = delta_or_null(share_pct(c.returning, c.unique), share_pct(b.returning, b.unique), has_base);
  cards["returning_share"] = std::move(share);
  json::object quality;
  quality["current"] = number_or_null(c.quality);
  quality["base"] = number_or_null(b.quality);
  // Depends on the two averages and not on has_base, because a period can have events and yet no
  // row with a confidence.
  quality["delta"] = c.quality && b.quality ? json::value(*c.quality - *b.quality) : json::value(nullptr);
  cards["avg_quality"] = std::move(quality);
  return cards;
}

// Takes its length from day_events, so the labels always match the series, even where the day
// limit shortened them.
json::array day_list(const ComparedFigures& f) {
  json::array out;
  for (size_t i = 0; i < f.day_events.size(); ++i) out.emplace_back((f.d1 + static_cast<int>(i)).text());
  return out;
}

// The lists are paired by position, not by date, and may differ in length when the periods do.
json::object pair_of(const std::vector<int64_t>& current, const std::vector<int64_t>& base) {
  json::object o;
  o["current"] = json::array(current.begin(), current.end());
  o["base"] = json::array(base.begin(), base.end());
  return o;
}

// The sites of the store (or the chosen one), in the order of the site list.
json::array sites_json(const StoreView& store, const std::optional<std::string>& chosen, const ComparedFigures& c,
                       const ComparedFigures& b) {
  // Judged for the whole base period, so a site with no base rows still goes through
  // percent_change, with a base of 0.
  const bool has_base = b.events > 0;
  json::array out;
  for (const SiteItem& item : store.site_items()) {
    if (chosen && item.site_title != *chosen) continue;
    const int64_t cu = figure_of(c.site_unique, item.site_title), bu = figure_of(b.site_unique, item.site_title);
    const int64_t ce = figure_of(c.site_events, item.site_title), be = figure_of(b.site_events, item.site_title);
    json::object o;
    o["site_code"] = item.site_code;
    o["site_title"] = item.site_title;
    o["current_unique"] = cu;
    o["base_unique"] = bu;
    o["unique_delta_pct"] = pct_or_null(static_cast<double>(cu), static_cast<double>(bu), has_base);
    o["current_detections"] = ce;
    o["base_detections"] = be;
    o["detections_delta_pct"] = pct_or_null(static_cast<double>(ce), static_cast<double>(be), has_base);
    out.emplace_back(std::move(o));
  }
  return out;
}

json::object period_json(const ComparedFigures& f) {
  json::object o;
  o["date_from"] = f.d1.text();
  o["date_to"] = f.d2.text();
  o["days"] = f.days();
  return o;
}

}  // namespace

// An empty result means the request is accepted. The order of the two custom dates is not checked,
// as compare_periods swaps them when needed.
std::string compare_request_error(const QueryParams& q) {
  const std::string key = base_key(q);
  if (key == "previous" || key == "year") return "";
  if (key != "custom") return "Неизвестная база сравнения: допустимы previous, year и custom";
  const std::optional<Date> from = exact_date(q, "base_from"), to = exact_date(q, "base_to");
  if (!from || !to) return "Укажите базовый период: base_from и base_to в виде ГГГГ-ММ-ДД";
  return "";
}

Date year_before(Date d) {
  const int y = d.year() - 1, m = d.month();
  int day = d.day();
  // The distance between 1 February and 1 March is the length of that February: 2024-02-29 becomes
  // 2023-02-28.
  if (m == 2 && day == 29) day = Date::from_ymd(y, 3, 1).n - Date::from_ymd(y, 2, 1).n;
  return Date::from_ymd(y, m, day);
}

json::object compare_periods(const StoreView& store, const QueryParams& q) {
  const std::string site = param_text(q, "site", kSiteAll);
  const Selection current = store.select(q);
  const std::string key = base_key(q);
  Date b1 = current.d1, b2 = current.d2;
  if (key == "year") {
    // Each end moves on its own, so the lengths can differ: 2024-02-01 to 2024-02-29 has 29 days,
    // its base 28.
    b1 = year_before(current.d1);
    b2 = year_before(current.d2);
  } else if (key == "custom") {
    b1 = exact_date(q, "base_from").value();
    b2 = exact_date(q, "base_to").value();
    if (b2 < b1) std::swap(b1, b2);
  } else {
    // The base has the same length and ends the day before the current period: 2024-03-11 to
    // 2024-03-17 is 7 days, giving 2024-03-04 to 2024-03-10.
    const int days = current.d2 - current.d1 + 1;
    b2 = current.d1 - 1;
    b1 = b2 - (days - 1);
  }
  const Selection base = store.select(site, b1.text(), b2.text());
  const ComparedFigures c = figures_of(current), b = figures_of(base);

  json::object out;
  out["ok"] = true;
  out["site_title"] = current.site_title ? json::value(*current.site_title) : json::value(nullptr);
  out["period"] = period_json(c);
  // Starts from the title of the previous period, matching the final branch above, which takes any
  // key other than year and custom.
  std::string_view title = kBaseKinds[0].title;
  for (const BaseKind& k : kBaseKinds)
    if (k.key == key) title = k.title;
  json::object bj;
  bj["kind"] = key;
  bj["title"] = title;
  for (const json::key_value_pair& kv : period_json(b)) bj[kv.key()] = kv.value();
  bj["events"] = b.events;
  bj["has_data"] = b.events > 0;
  out["base"] = std::move(bj);
  const DateBounds bounds = store.date_bounds();
  json::object sj;
  sj["date_from"] = bounds.fallback ? json::value(nullptr) : json::value(bounds.date_from);
  sj["date_to"] = bounds.fallback ? json::value(nullptr) : json::value(bounds.date_to);
  out["store"] = std::move(sj);
  out["cards"] = cards_json(c, b);
  json::object series;
  series["current_days"] = day_list(c);
  series["base_days"] = day_list(b);
  series["detections"] = pair_of(c.day_events, b.day_events);
  series["unique"] = pair_of(c.day_unique, b.day_unique);
  out["series"] = std::move(series);
  out["sites"] = sites_json(store, current.site_title, c, b);
  return out;
}

}  // namespace vantelor
