// The analytics summary: the chosen range against the period of equal length just before it,
// as cards for the chosen site (or all sites) and as rows for every site of the store, with a
// weekday heat map of events per site.
//
// Each period is read once for all sites and counted by site in one pass; the cards and every
// site row are computed from those two selections, which hold exactly the rows that a
// selection per site and period would give.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "reports/answer_json.h"
#include "reports/core.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

// What the answer needs of one part of a period's rows.
struct Figures {
  int64_t rows = 0, uniq = 0, returning = 0;
  int64_t cameras = 0;     // distinct non-empty camera_id values (site rows, current period)
  double quality_sum = 0;  // quality percents summed in row order, as average sums them
  int64_t quality_count = 0;
  std::array<int64_t, 7> weekdays{};  // rows by weekday, Monday first (site rows, current period)

  std::optional<double> quality() const {
    if (quality_count == 0) return std::nullopt;
    return quality_sum / static_cast<double>(quality_count);
  }
};

constexpr uint32_t kNoTitle = UINT32_MAX;

// A person's marks in one part of a period (all rows, or a site's), as SubsetPersons keeps them:
// seen, the day of its first visitor row, and whether a visitor row of another day followed.
struct PartMark {
  uint32_t first_day = 0;
  bool seen = false, visitor_seen = false, returned = false;

  void add(bool has_visitor, uint32_t day, int64_t& uniq, int64_t& returning) {
    if (!seen) {
      seen = true;
      ++uniq;
    }
    if (!has_visitor) return;
    if (!visitor_seen) {
      visitor_seen = true;
      first_day = day;
    } else if (!returned && first_day != day) {
      returned = true;
      ++returning;
    }
  }
};

// What a pass over a period's rows keeps of each person: its marks in all rows and in the first
// two sites it is met in (a person is seen in one or two sites mostly); more sites in a map.
// 32 bytes on a 32-byte boundary: a row touches one cache line.
struct alignas(32) PersonMarks {
  PartMark all;
  std::array<uint32_t, 2> titles{kNoTitle, kNoTitle};
  std::array<PartMark, 2> parts;
};
static_assert(sizeof(PersonMarks) == 32);

// The site title number of each site of the table; kNoTitle for a site the list does not name.
std::vector<uint32_t> titles_of_sites(const Selection& sel, const TextIndex& titles) {
  std::vector<uint32_t> out;
  if (!sel.table) return out;
  out.reserve(sel.table->sites.size());
  for (uint32_t s = 0; s < sel.table->sites.size(); ++s)
    out.push_back(titles.find(sel.table->sites.text(s)).value_or(kNoTitle));
  return out;
}

// The figures of each site's part and (when all is set) of all rows of one period, by two
// passes in row order that share nothing: one counts rows, quality, cameras and weekdays, the
// other persons. A large period has them on both cores.
struct PeriodFigures {
  Figures all;
  std::vector<Figures> by_title;
};

void count_rows(const Selection& sel, const std::vector<uint32_t>& title_of_site, bool current, bool all,
                PeriodFigures& out) {
  std::vector<std::vector<uint8_t>> seen_cameras(out.by_title.size());  // by the table's camera number
  for (const DetectionRow& r : sel.rows) {
    const std::optional<double> confidence = r.confidence();
    if (all) {
      ++out.all.rows;
      if (confidence) {
        out.all.quality_sum += quality_pct(*confidence);
        ++out.all.quality_count;
      }
    }
    const uint32_t no = title_of_site[r.site_no()];
    if (no == kNoTitle) continue;
    Figures& f = out.by_title[no];
    ++f.rows;
    if (confidence) {
      f.quality_sum += quality_pct(*confidence);
      ++f.quality_count;
    }
    if (!current) continue;
    const uint32_t camera = r.camera_no();
    if (camera != RowTable::kNull) {
      std::vector<uint8_t>& seen = seen_cameras[no];
      if (seen.empty()) seen.assign(r.table().cameras.size(), 0);  // distinct numbers, distinct texts
      if (!seen[camera]) {
        seen[camera] = 1;
        f.cameras += !r.camera_id()->empty();  // an empty text is no camera
      }
    }
    ++f.weekdays[date_of(r).weekday()];
  }
}

struct PersonCounts {
  int64_t uniq = 0, returning = 0;
};

void count_persons(const Selection& sel, const std::vector<uint32_t>& title_of_site, bool all, PersonCounts& of_all,
                   std::vector<PersonCounts>& by_title) {
  std::vector<PersonMarks> marks(sel.person_count);
  std::unordered_map<uint64_t, PartMark> more;  // (title, person) past a person's few sites
  for (const DetectionRow& r : sel.rows) {
    PersonMarks& m = marks[r.person_no()];
    const bool visitor = r.has_visitor();
    const uint32_t day = visitor ? r.day_no() : 0;
    if (all) m.all.add(visitor, day, of_all.uniq, of_all.returning);
    const uint32_t no = title_of_site[r.site_no()];
    if (no == kNoTitle) continue;
    PartMark* part = nullptr;
    for (size_t i = 0; i < m.titles.size() && !part; ++i) {
      if (m.titles[i] == kNoTitle) m.titles[i] = no;
      if (m.titles[i] == no) part = &m.parts[i];
    }
    if (!part) part = &more[(uint64_t{no} << 32) | r.person_no()];
    part->add(visitor, day, by_title[no].uniq, by_title[no].returning);
  }
}

PeriodFigures figures_of(const Selection& sel, const TextIndex& titles, bool current, bool all) {
  PeriodFigures out;
  out.by_title.resize(titles.size());
  const std::vector<uint32_t> title_of_site = titles_of_sites(sel, titles);
  PersonCounts of_all;
  std::vector<PersonCounts> by_title(titles.size());
  auto rows = [&] { count_rows(sel, title_of_site, current, all, out); };
  auto persons = [&] { count_persons(sel, title_of_site, all, of_all, by_title); };
  run_beside(sel.rows.size() >= kParallelRows, rows, persons);
  out.all.uniq = of_all.uniq;
  out.all.returning = of_all.returning;
  for (size_t i = 0; i < by_title.size(); ++i) {
    out.by_title[i].uniq = by_title[i].uniq;
    out.by_title[i].returning = by_title[i].returning;
  }
  return out;
}

// The rows of all sites in p1..p2; none when the period lies before the first day a date can
// name (only a range reaching back near the year 1 has such a previous period).
Selection period_rows(const StoreView& store, Date p1, Date p2) {
  const Date first_day = Date::from_ymd(1, 1, 1);
  if (p2 < first_day) {
    Selection none;
    none.d1 = p1;
    none.d2 = p2;
    return none;
  }
  return store.select(kSiteAll, std::max(p1, first_day).text(), p2.text());
}

json::value pct_delta(int64_t current, int64_t previous) {
  return number_or_null(percent_change(static_cast<double>(current), static_cast<double>(previous)));
}

// current − previous, an integer when both are integers.
json::value difference(const json::value& current, const json::value& previous) {
  if (current.is_int64() && previous.is_int64()) return current.get_int64() - previous.get_int64();
  return current.to_number<double>() - previous.to_number<double>();
}

// The returning share of a site row: 0 when the site has no persons.
json::value site_share(const Figures& f) {
  if (f.uniq == 0) return 0;
  return percent_of(static_cast<double>(f.returning), static_cast<double>(f.uniq));
}

json::object change_card(int64_t current, int64_t previous) {
  return json::object{{"current", current},
                      {"previous", previous},
                      {"delta", current - previous},
                      {"delta_pct", pct_delta(current, previous)}};
}

// A site row with the keys that its rankings sort by.
struct SiteRow {
  json::object json;
  double unique_delta, unique_per_camera, returning_share, quality;
};

SiteRow site_row(const SiteItem& item, const Figures& cur, const Figures& prev) {
  SiteRow row;
  json::object& o = row.json;
  const int64_t cameras = cur.cameras > 0 ? cur.cameras : 1;
  const json::value share_now = site_share(cur), share_before = site_share(prev);
  const std::optional<double> quality = cur.quality();
  o["site_code"] = item.site_code;
  o["site_title"] = item.site_title;
  o["label"] = item.site_title;
  o["current_unique"] = cur.uniq;
  o["previous_unique"] = prev.uniq;
  o["unique_delta"] = cur.uniq - prev.uniq;
  o["unique_delta_pct"] = pct_delta(cur.uniq, prev.uniq);
  o["current_detections"] = cur.rows;
  o["previous_detections"] = prev.rows;
  o["detections_delta"] = cur.rows - prev.rows;
  o["detections_delta_pct"] = pct_delta(cur.rows, prev.rows);
  o["current_returning_share_pct"] = share_now;
  o["previous_returning_share_pct"] = share_before;
  o["returning_share_delta_pp"] = difference(share_now, share_before);
  o["active_cameras"] = cameras;
  o["unique_per_camera"] = static_cast<double>(cur.uniq) / static_cast<double>(cameras);
  o["detections_per_camera"] = static_cast<double>(cur.rows) / static_cast<double>(cameras);
  o["avg_face_quality"] = number_or_null(quality);
  o["low_quality_pct"] = nullptr;
  row.unique_delta = static_cast<double>(cur.uniq - prev.uniq);
  row.unique_per_camera = static_cast<double>(cur.uniq) / static_cast<double>(cameras);
  row.returning_share = share_now.to_number<double>();
  row.quality = quality.value_or(0.0);
  return row;
}

// The site rows stably sorted by one key.
json::array ranking(const std::vector<SiteRow>& rows, double SiteRow::*key, bool descending) {
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return descending ? rows[a].*key > rows[b].*key : rows[a].*key < rows[b].*key;
  });
  json::array out;
  out.reserve(order.size());
  for (size_t i : order) out.emplace_back(rows[i].json);
  return out;
}

}  // namespace

json::object reports_analytics(const StoreView& store, const QueryParams& q) {
  const std::string site = param_text(q, "site", kSiteAll);
  const SiteItems& items = store.site_items();

  // The days resolve as in every selection (store bounds, then today; reversed days swap).
  Selection current = store.select(kSiteAll, param_text(q, "date_from"), param_text(q, "date_to"));
  const Date d1 = current.d1, d2 = current.d2;
  const int days = (d2 - d1) + 1;
  const Date p2 = d1 - 1, p1 = p2 - (days - 1);
  Selection previous = period_rows(store, p1, p2);
  const std::optional<std::string> title = normalize_site(site, items);

  // Cards: all rows, or the chosen site's part (a title that names no site has no rows).
  TextIndex titles(items.size());
  for (const auto& item : items) titles.add(item.site_title);
  const PeriodFigures current_figures = figures_of(current, titles, true, !title);
  const PeriodFigures previous_figures = figures_of(previous, titles, false, !title);
  Figures cur = current_figures.all, prev = previous_figures.all;
  const std::vector<Figures>& current_by_title = current_figures.by_title;
  const std::vector<Figures>& previous_by_title = previous_figures.by_title;
  if (title)
    if (auto no = titles.find(*title)) {
      cur = current_by_title[*no];
      prev = previous_by_title[*no];
    }
  json::object cards;
  cards["detections"] = change_card(cur.rows, prev.rows);
  cards["unique"] = change_card(cur.uniq, prev.uniq);
  {
    const double now = share_pct(cur.returning, cur.uniq), before = share_pct(prev.returning, prev.uniq);
    cards["returning_share"] = json::object{{"current_pct", now}, {"previous_pct", before}, {"delta_pp", now - before}};
  }
  {
    const json::value now = number_or_null(cur.quality()), before = number_or_null(prev.quality());
    cards["avg_quality"] = json::object{
        {"current", now},
        {"previous", before},
        {"delta", difference(now.is_null() ? json::value(0) : now, before.is_null() ? json::value(0) : before)}};
  }

  std::vector<SiteRow> site_rows;
  json::array y_labels, heat;
  for (size_t y = 0; y < items.size(); ++y) {
    const uint32_t no = *titles.find(items[y].site_title);
    const Figures& cur = current_by_title[no];
    site_rows.push_back(site_row(items[y], cur, previous_by_title[no]));
    y_labels.emplace_back(items[y].site_title);
    for (int x = 0; x < 7; ++x) heat.emplace_back(json::array{x, static_cast<int64_t>(y), cur.weekdays[x]});
  }

  json::object out;
  out["ok"] = true;
  out["period"] = json::object{
      {"date_from", d1.text()}, {"date_to", d2.text()}, {"previous_from", p1.text()}, {"previous_to", p2.text()}};
  out["cards"] = std::move(cards);
  json::array in_list_order;
  for (const auto& row : site_rows) in_list_order.emplace_back(row.json);
  out["object_changes"] = std::move(in_list_order);
  out["top_growth"] = ranking(site_rows, &SiteRow::unique_delta, true);
  out["top_decline"] = ranking(site_rows, &SiteRow::unique_delta, false);
  out["normalized"] = ranking(site_rows, &SiteRow::unique_per_camera, true);
  out["returning_share"] = ranking(site_rows, &SiteRow::returning_share, true);
  out["quality_objects"] = ranking(site_rows, &SiteRow::quality, false);
  json::array x_labels;
  for (auto d : kDaysRu) x_labels.emplace_back(d);
  out["heatmap"] =
      json::object{{"x_labels", std::move(x_labels)}, {"y_labels", std::move(y_labels)}, {"values", std::move(heat)}};
  out["unsupported_filters"] = json::array();
  out["perf"] = json::object{{"source", kLocalSource}};
  return out;
}

}  // namespace vantelor
