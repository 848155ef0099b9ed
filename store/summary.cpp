// The store's date bounds, site list and demo state.
#include "store/summary.h"

#include <utf8proc.h>

#include <mutex>

#include "common/local_time.h"
#include "common/text.h"
#include "store/db.h"

namespace vantelor {

namespace {

// Combining marks are in none of these categories, so a letter stored as a base plus a separate
// accent keeps only its base in a site code.
bool is_letter_or_digit(long cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// A text column as it is stored; null reads as "".
std::string_view column_text(SQLite::Statement& s, int col) {
  // The text belongs to the statement: the view is good only until the next step, reset or
  // destruction, so callers that go on stepping must copy it first.
  const char* p = s.getColumn(col).getText();
  return std::string_view(p, static_cast<size_t>(s.getColumn(col).getBytes()));
}

std::mutex g_reader_mutex;

StoreSummaryReader& summary_reader() {
  static StoreSummaryReader reader;
  return reader;
}

StoreSummary read_store_summary(CopyUse use) {
  StoreSummaryReader reader;
  {
    // The reader is copied under the lock and called after it is released. A slow build of the
    // in-memory store therefore does not hold up set_store_summary_reader, and a reader replaced
    // meanwhile stays alive for this call.
    std::lock_guard lock(g_reader_mutex);
    reader = summary_reader();
  }
  if (reader)
    if (std::optional<StoreSummary> s = reader(use)) return std::move(*s);
  // Reached when no reader is registered or the reader gave nothing; the three parts are then read
  // with separate queries on one connection.
  SQLite::Database conn = connect();
  StoreSummary s;
  s.summary = get_filters(conn);
  s.site_items = site_items_of(conn);
  s.bounds = read_date_bounds(conn);
  return s;
}

}  // namespace

DateBounds date_bounds_of(std::string_view min_dt, std::string_view max_dt, int64_t count) {
  DateBounds b;
  b.count = count;
  // With no rows the two texts are never looked at, and min_ts and max_ts stay unset, which
  // date_bounds_json writes as null.
  if (count == 0) {
    b.date_from = b.date_to = Date::today().text();
    b.fallback = true;
    return b;
  }
  b.date_from = std::string(first_ten_chars(min_dt));
  b.date_to = std::string(first_ten_chars(max_dt));
  // The bounds are widened to whole days: a smallest dt of "2026-06-01 10:00:00" gives date_from
  // "2026-06-01" and a min_ts at that day's midnight, while max_ts is the last second of its day.
  b.min_ts = timestamp_of(b.date_from + " 00:00:00");
  b.max_ts = timestamp_of(b.date_to + " 23:59:59");
  b.fallback = false;
  return b;
}

DateBounds read_date_bounds(SQLite::Database& conn) {
  // Three scalar subqueries: MIN and MAX each take one step of the dt index.
  SQLite::Statement s(conn,
                      "SELECT (SELECT MIN(dt) FROM detections), (SELECT MAX(dt) FROM detections), "
                      "(SELECT COUNT(*) FROM detections)");
  // A SELECT without FROM gives exactly one row, even over an empty table, where both texts read
  // as "" and the count is 0.
  s.executeStep();
  return date_bounds_of(column_text(s, 0), column_text(s, 1), s.getColumn(2).getInt64());
}

json::object date_bounds_json(const DateBounds& b) {
  json::object o;
  o["ok"] = true;
  o["min_ts"] = b.min_ts ? json::value(*b.min_ts) : json::value(nullptr);
  o["max_ts"] = b.max_ts ? json::value(*b.max_ts) : json::value(nullptr);
  o["date_from"] = b.date_from;
  o["date_to"] = b.date_to;
  o["fallback"] = b.fallback;
  o["count"] = b.count;
  return o;
}

std::string site_code(std::string_view title, int64_t position) {
  std::string_view t = trim_view(title);
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    size_t start = i;
    long cp = utf8_next(t, i);
    if (cp == ' ' || cp == '-' || cp == '.' || cp == '/' || cp == '\\' || cp == '_')
      out.push_back('_');
    else if (cp > 0 && is_letter_or_digit(cp))
      out.append(t.substr(start, i - start));
  }
  // Separators are replaced one for one and not merged, and other signs vanish: "ТЦ «Мир» - 2"
  // becomes "ТЦ_Мир___2". Only the ends are stripped, so a title such as "---" leaves nothing and
  // takes the numbered name.
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "demo_site_" + std::to_string(position);
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

SiteItems site_items_of(const std::vector<std::pair<std::string_view, int64_t>>& groups) {
  SiteItems items;
  items.reserve(groups.size());
  for (const auto& [site, count] : groups) {
    int64_t position = static_cast<int64_t>(items.size()) + 1;
    std::string title(trim_view(site));
    // The replacement title is set before the code is made, so a blank site in second place gets
    // the code "Демо_объект_2", not "demo_site_2".
    if (title.empty()) title = "Демо объект " + std::to_string(position);
    SiteItem item;
    item.site_code = site_code(title, position);
    item.site_title = std::move(title);
    item.events_count = count;
    items.push_back(std::move(item));
  }
  return items;
}

SiteItems site_items_of(SQLite::Database& conn) {
  SQLite::Statement s(conn, "SELECT site, COUNT(*) AS n FROM detections GROUP BY site ORDER BY n DESC, site ASC");
  std::vector<std::string> sites;
  std::vector<std::pair<std::string_view, int64_t>> groups;
  std::vector<int64_t> counts;
  while (s.executeStep()) {
    sites.emplace_back(column_text(s, 0));
    counts.push_back(s.getColumn(1).getInt64());
  }
  // The views are taken only once sites has stopped growing; a reallocation during the loop would
  // move the strings and leave earlier views dangling.
  for (size_t i = 0; i < sites.size(); ++i) groups.emplace_back(sites[i], counts[i]);
  return site_items_of(groups);
}

json::object site_item_json(const SiteItem& item) {
  json::object o;
  o["site_code"] = item.site_code;
  o["site_title"] = item.site_title;
  o["title"] = item.site_title;
  o["label"] = item.site_title;
  o["events_count"] = item.events_count;
  o["tz_add"] = 3;
  o["permission"] = "reports.view";
  return o;
}

json::array site_items_json(const SiteItems& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& item : items) a.emplace_back(site_item_json(item));
  return a;
}

void set_store_summary_reader(StoreSummaryReader reader) {
  std::lock_guard lock(g_reader_mutex);
  summary_reader() = std::move(reader);
}

json::object demo_state(CopyUse use) {
  StoreSummary store = read_store_summary(use);
  json::object out;
  out["ok"] = true;
  for (auto& kv : store.summary) out[kv.key()] = std::move(kv.value());
  out["site_items"] = site_items_json(store.site_items);
  out["date_bounds"] = date_bounds_json(store.bounds);
  return out;
}

}  // namespace vantelor
