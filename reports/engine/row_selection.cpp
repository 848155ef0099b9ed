// The report query layer: parameters, the store's descriptions and the SQL reading of a
// selection. Rows are read with the plain SQLite interface (one prepared statement, columns
// read in place) into the columns of a RowTable.
#include "reports/engine/row_selection.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>

#include "common/text.h"
#include "common/timeutil.h"
#include "reports/engine/text_index.h"
#include "store/db.h"

namespace vantelor {

// ---- Plain SQLite statements -----------------------------------------------------------------

namespace {

struct Stmt {
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
  Stmt(SQLite::Database& conn, const std::string& sql) : db(conn.getHandle()) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      throw SQLite::Exception(db, sqlite3_errcode(db));
  }
  ~Stmt() { sqlite3_finalize(st); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind_all(const std::vector<std::string>& params) {
    for (size_t i = 0; i < params.size(); ++i)
      if (sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                            SQLITE_TRANSIENT) != SQLITE_OK)
        throw SQLite::Exception(db, sqlite3_errcode(db));
  }
  bool step() {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(db, rc);
  }
  bool is_null(int col) const { return sqlite3_column_type(st, col) == SQLITE_NULL; }
  std::string_view text(int col) const {
    const unsigned char* p = sqlite3_column_text(st, col);
    if (!p) return {};
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
  }
  int64_t int64(int col) const { return sqlite3_column_int64(st, col); }
};

}  // namespace

LocalDateTime row_datetime(const DetectionRow& row) {
  if (auto t = row.time()) return *t;
  throw std::runtime_error("Некорректное время события: '" + std::string(row.dt()) + "'");
}

// ---- Parameters ------------------------------------------------------------------------------

std::string param_text(const QueryParams& q, const std::string& key, std::string_view def) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::string(def);
  return it->second.front();
}

std::optional<uint64_t> whole_number(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t n = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return UINT64_MAX;
  return n;
}

std::optional<uint64_t> param_count(const QueryParams& q, const std::string& key) {
  return whole_number(trim_view(param_text(q, key)));
}

std::optional<Date> parse_date(std::string_view value) {
  std::string_view t = trim_view(value);
  if (t.empty()) return std::nullopt;
  return Date::parse(first_ten_chars(t));
}

// ---- Store descriptions ---------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> site_code_map(const SiteItems& items) {
  std::vector<std::pair<std::string, std::string>> map;
  auto put = [&](const std::string& key, const std::string& title) {
    for (auto& kv : map)
      if (kv.first == key) {
        kv.second = title;
        return;
      }
    map.emplace_back(key, title);
  };
  for (const auto& item : items) {
    put(item.site_code, item.site_title);
    put(item.site_title, item.site_title);
  }
  return map;
}

std::vector<std::pair<std::string, std::string>> site_code_map(SQLite::Database& conn) {
  return site_code_map(site_items_of(conn));
}

std::optional<std::string> normalize_site(std::string_view site, const SiteItems& items) {
  std::string_view s = trim_view(site);
  if (s.empty() || s == kSiteAll) return std::nullopt;
  // The last item that names the text (by code or title) wins, as in the site map.
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->site_title == s || it->site_code == s) return it->site_title;
  return std::string(s);
}

std::optional<std::string> normalize_site(SQLite::Database& conn, std::string_view site, const SiteItems* items) {
  std::string_view s = trim_view(site);
  if (s.empty() || s == kSiteAll) return std::nullopt;
  if (items) return normalize_site(site, *items);
  return normalize_site(site, site_items_of(conn));
}

// ---- Selection -------------------------------------------------------------------------------

DayRange resolve_days(std::string_view date_from, std::string_view date_to,
                      const std::function<const DateBounds&()>& bounds) {
  Date d1, d2;
  if (auto d = parse_date(date_from))
    d1 = *d;
  else if (auto b = parse_date(bounds().date_from))
    d1 = *b;
  else
    d1 = Date::today();
  if (auto d = parse_date(date_to))
    d2 = *d;
  else if (auto b = parse_date(bounds().date_to))
    d2 = *b;
  else
    d2 = d1;
  if (d2 < d1) std::swap(d1, d2);
  return {d1, d2};
}

DtWindow dt_window(Date d1, Date d2) {
  // SQLite reads a dt whose text begins with "YYYY-MM-DD" as a day at most 4 days after the
  // last valid day of that month (a day past the month's end, then hour 24 or a zone west of
  // UTC) and at most 1 day before the text's day (a zone east of UTC), so a range widened by
  // those margins (and one spare day) still holds every such row.
  Date lo = d1 - 5, hi = d2 + 2;
  return {lo.text(), hi.year() > 9999 ? std::string(":") : hi.text()};
}

RowFilter filters_where(SQLite::Database& conn, std::string_view site, std::string_view date_from,
                        std::string_view date_to, const SiteItems* items) {
  RowFilter f;
  std::optional<DateBounds> bounds;  // read only when a date falls back to it
  DayRange days = resolve_days(date_from, date_to, [&]() -> const DateBounds& {
    if (!bounds) bounds = read_date_bounds(conn);
    return *bounds;
  });
  f.d1 = days.d1;
  f.d2 = days.d2;
  f.site_title = normalize_site(conn, site, items);

  // The exact condition is on date(dt); the dt range in front of it lets SQLite walk the index.
  DtWindow w = dt_window(f.d1, f.d2);
  f.where = "dt >= ? AND dt < ? AND date(dt) >= ? AND date(dt) <= ?";
  f.params = {w.lo, w.hi, f.d1.text(), f.d2.text()};
  if (f.site_title) {
    f.where += " AND site = ?";
    f.params.push_back(*f.site_title);
  }
  return f;
}

Selection select_rows(SQLite::Database& conn, std::string_view site, std::string_view date_from,
                      std::string_view date_to, const RowsOptions& opts) {
  RowFilter f = filters_where(conn, site, date_from, date_to, opts.site_items);
  Selection sel;
  sel.d1 = f.d1;
  sel.d2 = f.d2;
  sel.site_title = f.site_title;

  // An upper bound of the row count from the index alone, so that the columns are sized once.
  size_t expected = 0;
  {
    std::string where = "dt >= ? AND dt < ?";
    std::vector<std::string> params = {f.params[0], f.params[1]};
    if (f.site_title) {
      where += " AND site = ?";
      params.push_back(*f.site_title);
    }
    Stmt c(conn, "SELECT COUNT(*) FROM detections WHERE " + where);
    c.bind_all(params);
    c.step();
    expected = static_cast<size_t>(c.int64(0));
  }

  Stmt s(conn, std::string(kRowColumns) + " WHERE " + f.where + " ORDER BY dt, id");
  s.bind_all(f.params);
  RowTableBuilder builder(expected);
  while (s.step()) builder.add(s.st);
  auto table = std::make_shared<const RowTable>(builder.finish());
  // The table holds exactly the selection: its person numbers are the selection's.
  sel.rows.reserve(table->size());
  for (uint32_t i = 0; i < table->size(); ++i) sel.rows.emplace_back(*table, i, table->person[i]);
  sel.person_count = static_cast<uint32_t>(table->persons.size());
  sel.table = std::move(table);
  return sel;
}

}  // namespace vantelor
