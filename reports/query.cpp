// The report query layer. Rows are read with the plain SQLite interface (one prepared
// statement, columns read in place) and their text is copied into one arena per selection,
// so that reading a few hundred thousand rows costs little more than SQLite's own scan.
#include "reports/query.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <stdexcept>

#include "common/text.h"
#include "common/timeutil.h"
#include "reports/text_index.h"
#include "store/db.h"

// ---- Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ------------------------

namespace {

int days_in_month(int y, int m) {
  static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return dm[m - 1];
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of s, as a valid date with a year from 1 to 9999.
std::optional<Date> date_prefix(std::string_view s) {
  int y, m, d;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return Date::from_ymd(y, m, d);
}

std::tm to_tm(const LocalDateTime& t) {
  std::tm tm{};
  tm.tm_year = t.date.year() - 1900;
  tm.tm_mon = t.date.month() - 1;
  tm.tm_mday = t.date.day();
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  return tm;
}

int64_t mktime_seconds(const LocalDateTime& t) {
  std::tm tm = to_tm(t);
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

Date Date::from_ymd(int y, int m, int d) { return Date{static_cast<int32_t>(days_from_civil(y, m, d))}; }

std::optional<Date> Date::parse(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return date_prefix(text);
}

Date Date::today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int Date::year() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  return y;
}
int Date::month() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  return m;
}
int Date::day() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  return d;
}

std::string Date::text() const {
  int y, m, d;
  civil_from_days(n, y, m, d);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

double LocalDateTime::epoch_seconds() const {
  return static_cast<double>(mktime_seconds(*this)) + microsecond / 1e6;
}

int64_t LocalDateTime::epoch_ms() const {
  // mktime costs about a microsecond; the offset from the zone-free clock is constant over a
  // day without a clock change, so it is worked out once per day and thread.
  struct DayOffset {
    int32_t day = INT32_MIN;
    bool steady = false;
    int64_t offset = 0;
    std::string tz;
  };
  thread_local DayOffset cache;
  const char* tz_env = std::getenv("TZ");
  std::string_view tz = tz_env ? tz_env : "\x01";  // distinguishes "unset" from ""
  if (cache.day != date.n || cache.tz != tz) {
    LocalDateTime first{date, 0, 0, 0, 0}, last{date, 23, 59, 59, 0};
    int64_t o1 = mktime_seconds(first) - first.naive_seconds();
    int64_t o2 = mktime_seconds(last) - last.naive_seconds();
    cache.day = date.n;
    cache.tz = tz;
    cache.steady = o1 == o2;
    cache.offset = o1;
  }
  int64_t secs = cache.steady ? naive_seconds() + cache.offset : mktime_seconds(*this);
  return secs * 1000 + microsecond / 1000;
}

std::string LocalDateTime::text() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", date.text().c_str(), hour, minute, second);
  return buf;
}

std::optional<LocalDateTime> parse_local_datetime(std::string_view s) {
  auto date = date_prefix(s);
  if (!date) return std::nullopt;
  LocalDateTime t;
  t.date = *date;
  if (s.size() == 10) return t;
  // one separator character of any kind (a blank, "T"), then the time
  size_t p = 10;
  if (utf8_next(s, p) < 0) return std::nullopt;
  if (!digits(s, p, 2, t.hour) || t.hour > 23) return std::nullopt;
  p += 2;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, t.minute) || t.minute > 59) return std::nullopt;
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, t.second) || t.second > 59) return std::nullopt;
      p += 3;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        size_t q = p + 1, n = 0;
        int us = 0;
        while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
          if (n < 6) us = us * 10 + (s[q] - '0');
          ++n;
          ++q;
        }
        if (n == 0) return std::nullopt;
        for (size_t k = n; k < 6; ++k) us *= 10;
        t.microsecond = us;
        p = q;
      }
    }
  }
  if (p == s.size()) return t;
  // a zone suffix: Z, or +HH, +HH:MM, +HHMM, optionally with seconds
  std::string_view z = s.substr(p);
  if (z == "Z") return t;
  if (z[0] != '+' && z[0] != '-') return std::nullopt;
  int v;
  if (z.size() == 3 && digits(z, 1, 2, v)) return t;
  if (z.size() == 5 && digits(z, 1, 4, v)) return t;
  if (z.size() >= 6 && z[3] == ':' && digits(z, 1, 2, v) && digits(z, 4, 2, v)) {
    if (z.size() == 6) return t;
    if (z.size() == 9 && z[6] == ':' && digits(z, 7, 2, v)) return t;
  }
  return std::nullopt;
}

// ---- The text arena of a selection -----------------------------------------------------------

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Asks for transparent huge pages over the 2 MiB blocks inside [p, p + n): a selection of a
// few hundred thousand rows otherwise spends much of its time in page faults.
void advise_huge_pages(void* p, size_t n) {
  auto begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

struct Selection::Arena {
  struct FreeBlock {
    void operator()(char* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<char, FreeBlock>> blocks;
  size_t next_block = size_t{64} << 10;  // blocks grow to huge pages for big selections
  char* cur = nullptr;
  size_t left = 0;

  char* block(size_t n) {
    bool huge = n >= kHugePage;
    if (huge) n = (n + kHugePage - 1) & ~(kHugePage - 1);  // aligned_alloc wants whole multiples
    char* p = static_cast<char*>(huge ? std::aligned_alloc(kHugePage, n) : std::malloc(n));
    if (!p) throw std::bad_alloc();
    std::unique_ptr<char, FreeBlock> owned(p);
    if (huge) advise_huge_pages(p, n);
    blocks.push_back(std::move(owned));
    return p;
  }

  std::string_view copy(const char* p, size_t n) {
    if (n == 0) return std::string_view("", 0);
    if (n > left) {
      if (n > next_block / 4) {  // a long text gets a block of its own
        char* own = block(n);
        std::memcpy(own, p, n);
        return std::string_view(own, n);
      }
      cur = block(next_block);
      left = next_block;
      next_block = std::min(next_block * 2, kHugePage * 2);
    }
    std::memcpy(cur, p, n);
    std::string_view out(cur, n);
    cur += n;
    left -= n;
    return out;
  }
};

Selection::Selection() : arena(std::make_unique<Arena>()) {}
Selection::Selection(Selection&&) noexcept = default;
Selection& Selection::operator=(Selection&&) noexcept = default;
Selection::~Selection() = default;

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

// An integer column read as reports expect it (see DetectionRow).
std::optional<int64_t> read_int(const Stmt& s, int col) {
  switch (sqlite3_column_type(s.st, col)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(s.st, col);
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(s.st, col);
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    case SQLITE_TEXT: {
      std::string_view t = trim_view(s.text(col));
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      int64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
      return v;
    }
    default: return std::nullopt;
  }
}

std::optional<double> read_real(const Stmt& s, int col) {
  int type = sqlite3_column_type(s.st, col);
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return sqlite3_column_double(s.st, col);
  return std::nullopt;  // null, or text that the column's affinity could not read as a number
}

// The first ten characters of dt (characters, not bytes).
std::string_view first_ten_chars(std::string_view s) {
  if (s.size() <= 10) {
    bool ascii = true;
    for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return s;
  } else {
    bool ascii = true;
    for (size_t i = 0; i < 10; ++i) ascii &= static_cast<unsigned char>(s[i]) < 0x80;
    if (ascii) return s.substr(0, 10);
  }
  size_t i = 0;
  for (int n = 0; n < 10 && i < s.size(); ++n) utf8_next(s, i);
  return s.substr(0, i);
}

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

}  // namespace

LocalDateTime _row_dt(const DetectionRow& row) {
  // "T" as the separator reads like a blank; nowhere else can it stand in a valid value.
  if (auto t = parse_local_datetime(row.dt)) return *t;
  throw std::runtime_error("Некорректное время события: '" + std::string(row.dt) + "'");
}

// ---- Parameters ------------------------------------------------------------------------------

std::string _q(const QueryParams& q, const std::string& key, std::string_view def) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::string(def);
  return it->second.front();
}

std::optional<Date> _parse_date(std::string_view value) {
  std::string_view t = trim_view(value);
  if (t.empty()) return std::nullopt;
  return Date::parse(first_ten_chars(t));
}

std::optional<double> _ts(std::string_view text) {
  auto t = parse_local_datetime(text);  // "T" as the separator reads like a blank
  if (!t) return std::nullopt;
  return t->epoch_seconds();
}

// ---- Store descriptions ---------------------------------------------------------------------

DateBounds _date_bounds(SQLite::Database& conn) {
  // Three scalar subqueries: MIN and MAX each take one step of the dt index.
  Stmt s(conn,
         "SELECT (SELECT MIN(dt) FROM detections), (SELECT MAX(dt) FROM detections), "
         "(SELECT COUNT(*) FROM detections)");
  DateBounds b;
  s.step();
  b.count = s.int64(2);
  if (b.count == 0) {
    b.date_from = b.date_to = Date::today().text();
    b.fallback = true;
    return b;
  }
  b.date_from = std::string(first_ten_chars(s.text(0)));
  b.date_to = std::string(first_ten_chars(s.text(1)));
  b.min_ts = _ts(b.date_from + " 00:00:00");
  b.max_ts = _ts(b.date_to + " 23:59:59");
  b.fallback = false;
  return b;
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

std::string _code(std::string_view title, int64_t position) {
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
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "demo_site_" + std::to_string(position);
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

SiteItems _site_items(SQLite::Database& conn) {
  Stmt s(conn, "SELECT site, COUNT(*) AS n FROM detections GROUP BY site ORDER BY n DESC, site ASC");
  SiteItems items;
  while (s.step()) {
    int64_t position = static_cast<int64_t>(items.size()) + 1;
    std::string title(trim_view(s.text(0)));
    if (title.empty()) title = "Демо объект " + std::to_string(position);
    SiteItem item;
    item.site_code = _code(title, position);
    item.site_title = std::move(title);
    item.events_count = s.int64(1);
    items.push_back(std::move(item));
  }
  return items;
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

std::vector<std::pair<std::string, std::string>> _site_code_map(const SiteItems& items) {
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

std::vector<std::pair<std::string, std::string>> _site_code_map(SQLite::Database& conn) {
  return _site_code_map(_site_items(conn));
}

std::optional<std::string> _normalize_site(SQLite::Database& conn, std::string_view site, const SiteItems* items) {
  std::string_view s = trim_view(site);
  if (s.empty() || s == SITE_ALL) return std::nullopt;
  SiteItems own;
  if (!items) {
    own = _site_items(conn);
    items = &own;
  }
  // The last item that names the text (by code or title) wins, as in the site map.
  for (auto it = items->rbegin(); it != items->rend(); ++it)
    if (it->site_title == s || it->site_code == s) return it->site_title;
  return std::string(s);
}

// ---- Selection -------------------------------------------------------------------------------

RowFilter _filters_where(SQLite::Database& conn, std::string_view site, std::string_view date_from,
                         std::string_view date_to, const SiteItems* items) {
  RowFilter f;
  std::optional<DateBounds> bounds;  // read only when a date falls back to it
  auto store_bounds = [&]() -> const DateBounds& {
    if (!bounds) bounds = _date_bounds(conn);
    return *bounds;
  };
  Date d1, d2;
  if (auto d = _parse_date(date_from))
    d1 = *d;
  else if (auto b = _parse_date(store_bounds().date_from))
    d1 = *b;
  else
    d1 = Date::today();
  if (auto d = _parse_date(date_to))
    d2 = *d;
  else if (auto b = _parse_date(store_bounds().date_to))
    d2 = *b;
  else
    d2 = d1;
  if (d2 < d1) std::swap(d1, d2);
  f.d1 = d1;
  f.d2 = d2;
  f.site_title = _normalize_site(conn, site, items);

  // The exact condition is on date(dt); the dt range in front of it lets SQLite walk the index.
  // SQLite reads a dt whose text begins with "YYYY-MM-DD" as a day at most 4 days after the
  // last valid day of that month (a day past the month's end, then hour 24 or a zone west of
  // UTC) and at most 1 day before the text's day (a zone east of UTC), so a range widened by
  // those margins (and one spare day) still holds every such row.
  Date lo = f.d1 - 5, hi = f.d2 + 2;
  f.where = "dt >= ? AND dt < ? AND date(dt) >= ? AND date(dt) <= ?";
  f.params = {lo.text(), hi.year() > 9999 ? std::string(":") : hi.text(), f.d1.text(), f.d2.text()};
  if (f.site_title) {
    f.where += " AND site = ?";
    f.params.push_back(*f.site_title);
  }
  return f;
}

Selection _rows(SQLite::Database& conn, std::string_view site, std::string_view date_from, std::string_view date_to,
                const RowsOptions& opts) {
  RowFilter f = _filters_where(conn, site, date_from, date_to, opts.site_items);
  Selection sel;
  sel.d1 = f.d1;
  sel.d2 = f.d2;
  sel.site_title = f.site_title;

  // An upper bound of the row count from the index alone, so that the rows are stored once.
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
    sel.rows.reserve(static_cast<size_t>(c.int64(0)));
    advise_huge_pages(sel.rows.data(), sel.rows.capacity() * sizeof(DetectionRow));
  }

  Stmt s(conn, std::string("SELECT id, source_batch_id, dt, gender, age, site, camera_id, zone, event_type, "
                           "visitor_id, group_id, duration_sec, confidence, ") +
                   (opts.raw_json ? "raw_json" : "NULL") + " FROM detections WHERE " + f.where +
                   " ORDER BY dt, id");
  s.bind_all(f.params);
  Selection::Arena& arena = *sel.arena;
  auto text = [&](int col) {
    std::string_view v = s.text(col);
    return arena.copy(v.data(), v.size());
  };
  auto opt_text = [&](int col) -> std::optional<std::string_view> {
    if (s.is_null(col)) return std::nullopt;
    return text(col);
  };
  TextIndex persons(sel.rows.capacity() / 8);
  char key_buf[32];
  while (s.step()) {
    DetectionRow r;  // built here and copied once: the fresh memory of rows is written only once
    r.id = s.int64(0);
    r.source_batch_id = read_int(s, 1);
    r.dt = text(2);
    r.gender = text(3);
    r.age = read_int(s, 4);
    r.site = text(5);
    r.camera_id = opt_text(6);
    r.zone = opt_text(7);
    r.event_type = opt_text(8);
    r.visitor_id = opt_text(9);
    r.group_id = opt_text(10);
    r.duration_sec = read_int(s, 11);
    r.confidence = read_real(s, 12);
    r.raw_json = opt_text(13);

    r.day = first_ten_chars(r.dt);
    std::string_view visitor = r.visitor_id ? trim_view(*r.visitor_id) : std::string_view();
    r.has_visitor = !visitor.empty();
    if (r.has_visitor) {
      r.person = visitor;
    } else {
      int n = std::snprintf(key_buf, sizeof key_buf, "event_%lld", static_cast<long long>(r.id));
      r.person = arena.copy(key_buf, static_cast<size_t>(n));
    }
    r.person_no = persons.add(r.person);
    sel.rows.push_back(r);
  }
  sel.person_count = static_cast<uint32_t>(persons.size());
  return sel;
}

Selection _query_rows(const QueryParams& q) {
  SQLite::Database conn = connect();
  return _rows(conn, _q(q, "site", SITE_ALL), _q(q, "date_from"), _q(q, "date_to"));
}
