// Field vocabulary and value rules of the import. Everything here is pure; the tables are
// built once and only read afterwards.
#include "importing/vocabulary.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "common/text.h"
#include "common/timeutil.h"

namespace vantelor {

namespace chr = std::chrono;

// ---- cells ----

Cell null_cell() { return Cell{}; }
// A text cell is the one kind whose payload can be empty, so kind text alone does not mean there
// is a value; is_empty tells the two apart.
Cell text_cell(std::string_view s) {
  Cell c;
  c.kind = CellKind::text;
  c.s = s;
  return c;
}
Cell int_cell(int64_t i) {
  Cell c;
  c.kind = CellKind::integer;
  c.i = i;
  return c;
}
Cell real_cell(double d) {
  Cell c;
  c.kind = CellKind::real;
  c.d = d;
  return c;
}
Cell bool_cell(bool b) {
  Cell c;
  c.kind = CellKind::boolean;
  c.b = b;
  return c;
}
// The date-time is stored as it stands, without a range check, and parse_datetime later hands it
// back unchanged.
Cell datetime_cell(const LocalDateTime& dt) {
  Cell c;
  c.kind = CellKind::datetime;
  c.dt = dt;
  return c;
}
// A clock time shares the dt member with date-times, so kind must be tested before dt.date is
// used: the text form of a time writes the clock part only.
Cell time_cell(const LocalDateTime& t) {
  Cell c;
  c.kind = CellKind::time;
  c.dt = t;
  return c;
}

// Scalars become typed cells. Arrays and objects leave the switch and become nested cells, and so
// does an unsigned number above INT64_MAX, such as 9223372036854775808, which would turn negative
// if cast to int64_t.
Cell json_cell(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return null_cell();
    case json::kind::bool_: return bool_cell(v.get_bool());
    case json::kind::int64: return int_cell(v.get_int64());
    case json::kind::uint64:
      if (v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return int_cell(static_cast<int64_t>(v.get_uint64()));
      break;
    case json::kind::double_: return real_cell(v.get_double());
    case json::kind::string: return text_cell(std::string_view(v.get_string()));
    default: break;
  }
  Cell c;
  c.kind = CellKind::nested;
  // Only the address is kept, so the JSON value must outlive the cell and must not move while the
  // cell is in use.
  c.j = &v;
  return c;
}

// Empty here means "false as a value", not just missing: integer 0, real 0 and false count as
// empty, while the text "0" does not. A date-time or time never does, so midnight is a value.
bool is_empty(const Cell& c) {
  switch (c.kind) {
    case CellKind::null: return true;
    case CellKind::text: return c.s.empty();
    case CellKind::integer: return c.i == 0;
    case CellKind::real: return c.d == 0;
    case CellKind::boolean: return !c.b;
    case CellKind::datetime:
    case CellKind::time: return false;
    case CellKind::nested: return !json_truthy(*c.j);
  }
  return true;
}

namespace {

// Writes exactly two digits, 7 as "07". Higher digits are dropped, so the caller must pass 0 to
// 99.
void append_2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_clock(std::string& out, const LocalDateTime& t) {
  append_2(out, t.hour);
  out.push_back(':');
  append_2(out, t.minute);
  out.push_back(':');
  append_2(out, t.second);
  // The fraction appears only when it is not zero: 500 microseconds give ".000500". The buffer
  // fits the dot, six digits and the closing null exactly, so microsecond must stay below 1000000.
  if (t.microsecond != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out += buf;
  }
}

void append_datetime(std::string& out, const LocalDateTime& dt) {
  int year, month, day;
  // The date is held as a day number, so year, month and day are worked out here before they are
  // written.
  civil_from_days(dt.date.n, year, month, day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-", year);
  out += buf;
  append_2(out, month);
  out.push_back('-');
  append_2(out, day);
  out.push_back(' ');
  append_clock(out, dt);
}

void append_int(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Appends to whatever out already holds, and a null cell adds nothing. Booleans are capitalised
// here, unlike in append_cell_json, so the two forms are not interchangeable.
void append_text_form(std::string& out, const Cell& c) {
  switch (c.kind) {
    case CellKind::null: break;
    case CellKind::text: out.append(c.s); break;
    case CellKind::integer: append_int(out, c.i); break;
    case CellKind::real: out += float_text(c.d); break;
    case CellKind::boolean: out += c.b ? "True" : "False"; break;
    case CellKind::datetime: append_datetime(out, c.dt); break;
    case CellKind::time: append_clock(out, c.dt); break;
    case CellKind::nested: json_append(out, *c.j); break;
  }
}

std::string text_form(const Cell& c) {
  if (c.kind == CellKind::text) return std::string(c.s);
  std::string out;
  append_text_form(out, c);
  return out;
}

// Because is_empty decides, integer 0 and false come out as "" and not as "0" or "False". The
// gender and event type lookups and the header rule for cells all start from this form.
std::string text_or_empty(const Cell& c) { return is_empty(c) ? std::string() : text_form(c); }

std::string datetime_text(const LocalDateTime& dt) {
  std::string out;
  append_datetime(out, dt);
  return out;
}

// JSON has no date type, so date-times and times turn into strings of their text form; numbers and
// booleans keep their type.
json::value cell_json(const Cell& c) {
  switch (c.kind) {
    case CellKind::null: return nullptr;
    case CellKind::text: return json::string(c.s);
    case CellKind::integer: return c.i;
    case CellKind::real: return c.d;
    case CellKind::boolean: return c.b;
    case CellKind::datetime:
    case CellKind::time: return json::string(text_form(c));
    case CellKind::nested:
      return json::value(*c.j, json::storage_ptr());  // a copy of its own, not in the reader's arena
  }
  return nullptr;
}

// Writes straight into the output text without building a JSON value first. Text, dates and times
// go through json_append_string, since they need quotes and escaping; numbers are written bare.
void append_cell_json(std::string& out, const Cell& c) {
  switch (c.kind) {
    case CellKind::null: out += "null"; break;
    case CellKind::text: json_append_string(out, c.s); break;
    case CellKind::integer: append_int(out, c.i); break;
    case CellKind::real: out += float_text(c.d); break;
    case CellKind::boolean: out += c.b ? "true" : "false"; break;
    case CellKind::datetime:
    case CellKind::time: json_append_string(out, text_form(c)); break;
    case CellKind::nested: json_append(out, *c.j); break;
  }
}

// ---- fields and aliases ----

const std::array<const char*, kFieldCount> kCanonicalFields = {"datetime",  "gender",       "age",        "site",
                                                               "camera_id", "zone",         "event_type", "visitor_id",
                                                               "group_id",  "duration_sec", "confidence"};

// The position of each list is the field number and must match kCanonicalFields: the list at index
// 2 feeds "age". Entries pass through normalize_header before use, so "дата-время" and
// "дата/время" both end as "дата время", while "дата_время" keeps its underscore and stays a key
// of its own.
const std::array<std::vector<const char*>, kFieldCount> kAliases = {{
    {"dt", "date", "time", "datetime", "date_time", "timestamp", "created_at", "event_time", "detected_at", "дата",
     "время", "датавремя", "дата время", "дата-время", "дата/время", "дата_время", "дата события", "время события"},
    {"g", "sex", "gender", "person_gender", "visitor_gender", "пол"},
    {"age", "years", "age_years", "person_age", "visitor_age", "возраст"},
    {"site", "object", "site_id", "object_id", "site_name", "тц", "объект", "локация", "магазин", "площадка"},
    {"cam", "camera", "source", "camera_id", "source_id", "camera_name", "вход", "камера", "источник"},
    {"area", "zone", "zone_id", "zone_name", "зона", "участок", "локация внутри"},
    {"kind", "type", "event", "event_type", "тип", "событие", "тип события", "роль источника"},
    {"uid", "guid", "visitor", "track_id", "person_id", "visitor_id", "person_guid", "код", "посетитель",
     "ид посетителя", "идентификатор", "код посетителя"},
    {"group", "group_id", "group_guid", "группа", "ид группы", "код группы"},
    {"dwell", "duration", "dwell_sec", "duration_sec", "duration_seconds", "секунды", "время визита", "длительность",
     "длительность сек"},
    {"score", "quality", "confidence", "probability", "качество", "уверенность", "достоверность", "качество данных"},
}};

// Every canonical field gets a key, with null for one that has no column, so a reader of the
// object can tell "not mapped" from "unknown field".
json::object mapping_object(const Mapping& m) {
  json::object out;
  for (size_t f = 0; f < kFieldCount; ++f) {
    if (m[f])
      out[kCanonicalFields[f]] = *m[f];
    else
      out[kCanonicalFields[f]] = nullptr;
  }
  return out;
}

namespace {

// Expects folded text: capitals are not in the ranges and would be dropped. The Cyrillic range is
// а to я, which leaves out "ё"; fold has already turned that into "е".
bool keeps_in_header(long cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 0x430 && cp <= 0x44F) || cp == '_' || cp == ' ';
}

// Trimmed, lower case, "ё" as "е".
std::string fold(std::string_view text) {
  // Most cells are short ASCII words without blanks around them: no Unicode work needed.
  bool plain =
      !text.empty() && static_cast<unsigned char>(text.front()) > ' ' && static_cast<unsigned char>(text.back()) > ' ';
  // One byte above 0x7F rules out the short way, since ascii_lower is meant for ASCII letters and
  // Cyrillic needs the full lower-casing below.
  for (char c : text) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) return ascii_lower(text);
  std::string out = lower(trim(text));
  // Both letters take two bytes in UTF-8, so the replacement keeps the length and the search can
  // go on from the same position.
  for (size_t p = out.find("\xD1\x91"); p != std::string::npos; p = out.find("\xD1\x91", p))
    out.replace(p, 2, "\xD0\xB5");
  return out;
}

// Built on the first call and shared from then on. emplace keeps an existing key, so if two fields
// listed the same normalised alias, the field with the lower number would own it.
const std::unordered_map<std::string, int>& alias_table() {
  static const std::unordered_map<std::string, int> table = [] {
    std::unordered_map<std::string, int> t;
    for (size_t f = 0; f < kFieldCount; ++f)
      for (const char* a : kAliases[f]) t.emplace(normalize_header(std::string_view(a)), static_cast<int>(f));
    return t;
  }();
  return table;
}

}  // namespace

// Brings headers and aliases to one spelling, so that they can be compared as plain strings: "
// Дата / Время " becomes "дата время", the blank, slash and blank forming a single run.
std::string normalize_header(std::string_view text) {
  std::string folded = fold(text);
  // Runs of white space, hyphens and slashes become one blank; then only digits, Latin and
  // Cyrillic letters, underscores and blanks stay.
  std::string out;
  out.reserve(folded.size());
  size_t i = 0;
  bool in_run = false;
  while (i < folded.size()) {
    size_t start = i;
    // utf8_next moves i past the character it reads, so start to i spans its bytes and a kept
    // character is copied whole.
    long cp = utf8_next(folded, i);
    if (cp == '-' || cp == '/' || is_space_cp(cp)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
      continue;
    }
    in_run = false;
    if (keeps_in_header(cp)) out.append(folded, start, i - start);
  }
  // A hyphen or slash at either end has become a blank by now, so a second trim is needed: "-age"
  // gives " age" and then "age".
  return trim(out);
}

std::string normalize_header(const Cell& value) { return normalize_header(std::string_view(text_or_empty(value))); }

// The argument must already have gone through normalize_header, as nothing is folded here; "Age"
// as such would not be found. The result is a field index, or -1 when no alias fits.
int alias_field(std::string_view normalized_header) {
  const auto& t = alias_table();
  auto it = t.find(std::string(normalized_header));
  return it == t.end() ? -1 : it->second;
}

// The mapping keeps the header as the file spells it, not its normalised form. With headers "Date"
// and "Time", both aliases of datetime, "Date" is taken because it comes first. Headers without an
// alias are passed over.
Mapping guess_mapping(const std::vector<std::string>& headers) {
  Mapping m;
  for (const auto& h : headers) {
    int f = alias_field(normalize_header(std::string_view(h)));
    // the first header of a field wins; later copies of the same text never change it
    if (f >= 0 && !m[static_cast<size_t>(f)]) m[static_cast<size_t>(f)] = h;
  }
  return m;
}

// ---- date-times ----

namespace {

// The order settles ambiguous dates: day-first patterns stand before month-first ones, so
// "03/04/2024 10:00" is 3 April. "04/25/2024 10:00" fails as day-first, there being no month 25,
// and then matches month-first as 25 April.
const char* const kDateFormats[] = {
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M",    "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f", "%d.%m.%Y %H:%M:%S",
    "%d.%m.%Y %H:%M",    "%d/%m/%Y %H:%M:%S", "%d/%m/%Y %H:%M",    "%m/%d/%Y %H:%M:%S",    "%m/%d/%Y %H:%M",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Date and clock fields as a text spells them, before they are known to make a date-time.
struct Fields {
  // The defaults stand for parts the text leaves out: a pattern without seconds gives second 0,
  // and an ISO date without a clock gives midnight.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
};

LocalDateTime to_local(const Fields& f) {
  return LocalDateTime{Date::from_ymd(f.year, f.month, f.day), f.hour, f.minute, f.second, f.micro};
}

// The month is checked before days_in_month is asked, so that function only sees 1 to 12. Second
// 60 and hour 24 are refused.
bool valid(const Fields& t) {
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= days_in_month(t.year, t.month) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
         t.second >= 0 && t.second < 60;
}

// One blank of a pattern matches a run of white space (ASCII or no-break space).
size_t skip_blanks(std::string_view s, size_t i) {
  // Returns i unchanged when there is no blank, which is how match_format notices a missing one.
  // The no-break space is two bytes in UTF-8, C2 A0, so both are tested and skipped together.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
      ++i;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0)
      i += 2;
    else
      break;
  }
  return i;
}

// The whole of s against one pattern; t_as_blank reads the pattern's "T" as a blank.
bool match_format(std::string_view pat, std::string_view s, bool t_as_blank, LocalDateTime& out) {
  Fields t;
  size_t i = 0;
  for (size_t p = 0; p < pat.size();) {
    char c = pat[p];
    if (c == '%') {
      // Reads the character after "%" without a bounds check, so no pattern may end in a lone "%".
      char f = pat[p + 1];
      p += 2;
      // The year needs exactly four digits, the fraction one to six and the rest one or two, so
      // "5.3.2024 9:05" is accepted.
      int min_digits = f == 'Y' ? 4 : 1, max_digits = f == 'Y' ? 4 : f == 'f' ? 6 : 2;
      int n = 0, v = 0;
      while (n < max_digits && i < s.size() && is_digit(s[i])) v = v * 10 + (s[i++] - '0'), ++n;
      if (n < min_digits) return false;
      switch (f) {
        case 'Y': t.year = v; break;
        case 'm': t.month = v; break;
        case 'd': t.day = v; break;
        case 'H': t.hour = v; break;
        case 'M': t.minute = v; break;
        case 'S': t.second = v; break;
        case 'f':
          // The digits are a decimal fraction, not a count: ".5" is read as 5 and scaled to 500000
          // microseconds.
          for (int k = n; k < 6; ++k) v *= 10;
          t.micro = v;
          break;
      }
    } else if (c == ' ' || (c == 'T' && t_as_blank)) {
      size_t j = skip_blanks(s, i);
      if (j == i) return false;
      i = j;
      ++p;
    } else {
      if (i >= s.size() || s[i] != c) return false;
      ++i;
      ++p;
    }
  }
  // Leftover text fails the match, which keeps a pattern without seconds from accepting a text
  // that has them. out is written only on success, so a failed pattern leaves nothing behind for
  // the next one.
  if (i != s.size() || !valid(t)) return false;
  out = to_local(t);
  return true;
}

// Reads exactly n digits at pos and refuses when the text is too short. v may hold a partial
// number after a failure, so use it only when the result is true.
bool digits_at(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!is_digit(s[pos + k])) return false;
    v = v * 10 + (s[pos + k] - '0');
  }
  return true;
}

// The year may fall outside 1 to 9999 after day arithmetic, so callers check the result before
// they use it.
Fields from_sys_days(chr::sys_days d) {
  chr::year_month_day ymd{d};
  Fields t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return t;
}

// Where the date part of an ISO text ends (calendar or week date, extended or basic form).
size_t iso_date_length(std::string_view s) {
  // Needs at least seven characters, which parse_iso makes sure of, because positions 4 and 5 are
  // read unchecked. The result is only a guess at the length, and 0 means no date form fits;
  // parse_iso_date does the real checking.
  size_t n = s.size();
  if (n == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    if (n > 8 && s[8] == '-') {
      if (n == 9) return 0;
      // The hyphen after the week may lead to a weekday or be the separator before the time. In
      // "2024-W05-3 10:30" a single digit follows it, so the date is 10 long; in "2024-W05-10:30"
      // two digits follow, so the date ends at 8.
      return n > 10 && is_digit(s[10]) ? 8 : 10;
    }
    return 8;
  }
  if (s[4] == 'W') {
    size_t idx = 7;
    while (idx < n && is_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    // Here the digits run on into the time. A clock without colons has an even number of digits
    // and the separator takes one place, so parity tells whether a weekday is present: an even end
    // means the date stops after the week, an odd one that it includes the weekday.
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

bool parse_iso_date(std::string_view s, Fields& out) {
  int year;
  if (!digits_at(s, 0, 4, year) || year < 1) return false;
  // The first separator sets the style for the whole date, so mixed forms such as "2024-0131" are
  // refused further down.
  bool sep = s.size() > 4 && s[4] == '-';
  size_t pos = 4 + (sep ? 1 : 0);
  if (pos < s.size() && s[pos] == 'W') {
    int week, dayno = 1;
    if (!digits_at(s, pos + 1, 2, week)) return false;
    pos += 3;
    if (pos < s.size()) {
      if ((s[pos] == '-') != sep) return false;
      pos += sep ? 1 : 0;
      if (!digits_at(s, pos, 1, dayno)) return false;
      ++pos;
    }
    if (pos != s.size() || dayno < 1 || dayno > 7) return false;
    // ISO week 1 is the week that holds 4 January, so stepping back from that day to its Monday
    // gives the start of week 1. In 2024, 4 January is a Thursday, encoded 4, and three days back
    // is 1 January.
    chr::sys_days jan4 = chr::sys_days{chr::year{year} / 1 / 4};
    chr::sys_days week1 = jan4 - chr::days{(chr::weekday{jan4}.iso_encoding() - 1)};
    if (week < 1 || week > 53) return false;
    if (week == 53) {
      // only years that begin on a Thursday, or leap years that begin on a Wednesday, have week 53
      unsigned first = chr::weekday{chr::sys_days{chr::year{year} / 1 / 1}}.iso_encoding();
      if (!(first == 4 || (first == 3 && chr::year{year}.is_leap()))) return false;
    }
    // For 2024-W05-3 this adds 4 * 7 + 3 - 1 = 30 days to 1 January and gives 31 January. A week
    // date can land in a neighbouring calendar year, hence the year check on the result.
    out = from_sys_days(week1 + chr::days{(week - 1) * 7 + dayno - 1});
    return out.year >= 1 && out.year <= 9999;
  }
  int month, day;
  if (!digits_at(s, pos, 2, month)) return false;
  pos += 2;
  if (pos >= s.size() || (s[pos] == '-') != sep) return false;
  pos += sep ? 1 : 0;
  if (!digits_at(s, pos, 2, day) || pos + 2 != s.size()) return false;
  Fields t;
  t.year = year;
  t.month = month;
  t.day = day;
  if (!valid(t)) return false;
  out = t;
  return true;
}

// hh[:mm[:ss[.f]]] or hh[mm[ss[.f]]]; the fraction keeps its first six digits.
bool parse_iso_clock(std::string_view s, int comps[4]) {
  // The four slots are hour, minute, second and microsecond, and missing ones stay 0. Only the
  // shape is checked, so callers must test the ranges.
  comps[0] = comps[1] = comps[2] = comps[3] = 0;
  size_t pos = 0;
  bool sep = false;
  for (int k = 0; k < 3; ++k) {
    if (s.size() - pos < 2 || !digits_at(s, pos, 2, comps[k])) return false;
    pos += 2;
    if (pos >= s.size()) return true;
    // The character after the hour decides between the colon form and the plain one. "10:3045"
    // then fails for want of the second colon.
    if (k == 0) sep = s[pos] == ':';
    if (k == 2) break;
    if (sep && s[pos] != ':') return false;
    pos += sep ? 1 : 0;
  }
  if (pos >= s.size()) return true;
  if (s[pos] != '.' && s[pos] != ',') return false;
  ++pos;
  size_t n = s.size() - pos;
  if (n == 0) return false;
  int micro = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!is_digit(s[pos + k])) return false;
    // Digits past the sixth must still be digits but are cut off, not rounded: ".1234567" gives
    // 123456.
    if (k < 6) micro = micro * 10 + (s[pos + k] - '0');
  }
  for (size_t k = n; k < 6; ++k) micro *= 10;
  comps[3] = micro;
  return true;
}

// ISO 8601 date, optionally followed by one separator character and a time with an optional
// UTC offset; the offset is checked and dropped.
bool parse_iso(std::string_view s, LocalDateTime& out) {
  if (s.size() < 7) return false;
  size_t date_len = iso_date_length(s);
  // The guessed length can exceed the text: "2024-1-5" has 8 characters but is taken for a
  // 10-character date. It is refused here, before the separator is read at that position.
  if (date_len == 0 || date_len > s.size()) return false;
  Fields t;
  if (!parse_iso_date(s.substr(0, date_len), t)) return false;
  if (date_len == s.size()) {
    out = to_local(t);
    return true;
  }
  size_t i = date_len;
  if (utf8_next(s, i) < 0) return false;  // the separator: any one character
  std::string_view rest = s.substr(i);
  if (rest.empty()) return false;
  // The clock itself contains neither sign, so the first one found starts the offset.
  size_t tz = rest.find('-');
  if (tz == std::string_view::npos) tz = rest.find('+');
  std::string_view clock = rest.substr(0, tz);
  int c[4];
  if (!parse_iso_clock(clock, c)) return false;
  if (tz != std::string_view::npos) {
    std::string_view off = rest.substr(tz + 1);
    if (off.empty() || off.size() == 1 || off.size() == 3) return false;
    int o[4];
    // The offset has to be a possible one but does not shift the clock:
    // "2024-01-02T03:04:05-05:00" stays 03:04:05.
    if (!parse_iso_clock(off, o) || o[0] >= 24 || o[1] >= 60 || o[2] >= 60) return false;
  }
  t.hour = c[0];
  t.minute = c[1];
  t.second = c[2];
  t.micro = c[3];
  if (!valid(t)) return false;
  out = to_local(t);
  return true;
}

std::optional<LocalDateTime> from_total_micros(chr::sys_days epoch, long long us) {
  long long day_us = 86400LL * 1000000LL;
  long long days = us / day_us, rem = us % day_us;
  // Division rounds toward zero, so a negative count is moved to the day before: -1 becomes day -1
  // with 86399999999 microseconds, and the clock fields stay non-negative.
  if (rem < 0) rem += day_us, --days;
  Fields t = from_sys_days(epoch + chr::days{days});
  t.hour = static_cast<int>(rem / 3600000000LL);
  t.minute = static_cast<int>(rem / 60000000LL % 60);
  t.second = static_cast<int>(rem / 1000000 % 60);
  t.micro = static_cast<int>(rem % 1000000);
  if (!valid(t)) return std::nullopt;
  return to_local(t);
}

std::optional<LocalDateTime> from_unix_local(double secs) {
  double whole = std::floor(secs);
  long long us = std::llrint((secs - whole) * 1e6);  // ties to even, as the clock rounds
  std::time_t t = static_cast<std::time_t>(whole);
  // Rounding can lift the fraction to a full second: 0.9999999 gives 1000000 microseconds, which
  // is carried into the seconds to keep the field in range.
  if (us >= 1000000) ++t, us -= 1000000;
  std::tm tm{};
  // The result is wall-clock time in the time zone of the process, so the same stamp reads
  // differently under another zone setting.
  if (!localtime_r(&t, &tm)) return std::nullopt;
  Fields out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  // Some systems report a leap second as 60, which valid would refuse elsewhere; it is held at 59.
  out.second = std::min(tm.tm_sec, 59);
  out.micro = static_cast<int>(us);
  return to_local(out);
}

std::optional<LocalDateTime> parse_datetime_text(std::string_view raw) {
  std::string text = trim(raw);
  if (text.empty()) return std::nullopt;
  std::string cleaned;
  cleaned.reserve(text.size());
  // The cleaned copy gives the fixed patterns a chance at texts with zone marks:
  // "2024-01-02T03:04+03:00" becomes "2024-01-02 03:04". As in the ISO path, the offset is dropped
  // and not applied.
  for (char ch : text) {
    if (ch == 'Z') continue;
    cleaned.push_back(ch == 'T' ? ' ' : ch);
  }
  if (size_t plus = cleaned.find('+'); plus != std::string::npos)
    cleaned = trim(std::string_view(cleaned).substr(0, plus));
  LocalDateTime t;
  for (const char* pat : kDateFormats) {
    if (match_format(pat, text, false, t)) return t;
    if (match_format(pat, cleaned, true, t)) return t;
  }
  std::string iso;
  iso.reserve(text.size() + 8);
  // parse_iso knows only signed offsets, so "Z" is spelled out as one. This path catches what the
  // patterns refuse, such as dates without a clock, week dates and fractions longer than six
  // digits.
  for (char ch : text) {
    if (ch == 'Z')
      iso += "+00:00";
    else
      iso.push_back(ch);
  }
  if (parse_iso(iso, t)) return t;
  return std::nullopt;
}

std::optional<LocalDateTime> parse_datetime_number(double x) {
  // A serial such as 45292.5 is day 45292, which is 2024-01-01, plus half a day, so 12:00. This
  // range lies far below the Unix seconds accepted further down, so the two readings cannot
  // collide.
  if (x > 20000 && x < 80000) {
    // spreadsheet serial day, counted from 1899-12-30, to the microsecond
    // whole days apart from the fraction, so that the microseconds keep their precision
    double days = std::floor(x);
    long long us = std::llrint((x - days) * 86400.0 * 1e6);
    return from_total_micros(chr::sys_days{chr::year{1899} / 12 / 30},
                             static_cast<long long>(days) * 86400LL * 1000000LL + us);
  }
  // Values above 1e12 are taken as milliseconds: 1700000000000 becomes 1700000000 seconds. The
  // window that follows runs from the start of 2000 to the start of 2100 in UTC, and numbers
  // outside it are not read as stamps.
  double secs = x > 1e12 ? x / 1000 : x;
  if (secs >= 946684800.0 && secs <= 4102444800.0) return from_unix_local(secs);
  return std::nullopt;
}

}  // namespace

std::optional<LocalDateTime> parse_datetime(const Cell& value) {
  switch (value.kind) {
    case CellKind::null:
    case CellKind::boolean: return std::nullopt;
    case CellKind::datetime: return value.dt;
    case CellKind::integer:
    case CellKind::real: {
      double x = value.kind == CellKind::integer ? static_cast<double>(value.i) : value.d;
      if (auto t = parse_datetime_number(x)) return t;
      // A number that is neither a serial nor a stamp may still spell a date: integer 20240131
      // fails both tests, and its text is then read as the basic ISO date 31 January 2024.
      return parse_datetime_text(text_form(value));
    }
    // Text is never tried as a number, so the text "45292" gives no date although the number 45292
    // does.
    case CellKind::text: return parse_datetime_text(value.s);
    // A bare clock time ends here and yields nothing, because its text form carries no year.
    default: return parse_datetime_text(text_form(value));
  }
}

// ---- genders, event types, numbers ----

const char* normalize_gender(const Cell& value) {
  // Keys must be written as fold leaves them, in lower case and with "е" for "ё", or they will
  // never match. The values are string literals, so the returned pointer stays valid for the whole
  // run.
  static const std::unordered_map<std::string, const char*> gender_map = [] {
    std::unordered_map<std::string, const char*> m;
    for (const char* k : {"m", "male", "man", "м", "муж", "мужчина", "мужской", "1"}) m[k] = "male";
    for (const char* k : {"f", "female", "woman", "ж", "жен", "женщина", "женский", "2"}) m[k] = "female";
    for (const char* k : {"u", "unknown", "неизвестно", "не определен", "0", ""}) m[k] = "unknown";
    return m;
  }();
  // Integer 1 and text "1" both reach the key "1". Integer 0 turns into "" and text "0" stays "0",
  // and both are listed as unknown.
  auto it = gender_map.find(fold(text_or_empty(value)));
  return it == gender_map.end() ? "unknown" : it->second;
}

std::optional<std::string> normalize_event_type(const Cell& value) {
  static const std::unordered_map<std::string, const char*> event_types = [] {
    std::unordered_map<std::string, const char*> m;
    for (const char* k : {"entry", "enter", "in", "вход", "вошел", "вошла"}) m[k] = "entry";
    for (const char* k : {"exit", "out", "выход", "вышел", "вышла"}) m[k] = "exit";
    for (const char* k : {"zone", "area", "зона", "участок", "внутренняя зона"}) m[k] = "zone";
    return m;
  }();
  std::string folded = fold(text_or_empty(value));
  if (folded.empty()) return std::nullopt;
  auto it = event_types.find(folded);
  if (it != event_types.end()) return std::string(it->second);
  // A type outside the table is kept in folded form instead of being rejected, so "Queue" is
  // returned as "queue". Only empty values give nothing.
  return folded;
}

namespace {

// Optional sign, digits with an optional fraction (or a fraction alone), optional exponent.
// "nan" and "inf" are not numbers here: a stored confidence or age must be a real value.
std::optional<double> read_decimal(std::string_view s) {
  // The shape is checked by hand first because from_chars stops quietly at trailing text and also
  // accepts "inf" and "nan"; "12abc" would otherwise pass as 12.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars does not take a leading plus, so it is cut off; a minus stays. s is not empty here,
  // since at least one digit was found.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // A well-formed number can still be too large for a double: "1e999" ends here as unreadable.
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> number_of(const Cell& value) {
  switch (value.kind) {
    case CellKind::null: return std::nullopt;
    case CellKind::integer: return static_cast<double>(value.i);
    case CellKind::real: return value.d;
    case CellKind::text:
      if (value.s.empty()) return std::nullopt;
      // the common case, a plain number without comma or surrounding blanks, is read in place
      if (value.s.find(',') == std::string_view::npos && static_cast<unsigned char>(value.s.front()) > ' ' &&
          static_cast<unsigned char>(value.s.back()) > ' ' && static_cast<unsigned char>(value.s.front()) < 0x80 &&
          static_cast<unsigned char>(value.s.back()) < 0x80)
        return read_decimal(value.s);
      break;
    default: break;
  }
  // A comma counts as the decimal mark, so "36,6" is 36.6, and "1,234" is 1.234, not a thousand.
  // "1,234.5" ends up with two points and is refused.
  std::string text = text_form(value);
  for (auto& ch : text)
    if (ch == ',') ch = '.';
  return read_decimal(trim(text));
}

}  // namespace

// The default covers null, empty and unreadable cells alike. A real 0 is returned as 0, since
// is_empty plays no part here.
std::optional<double> parse_float(const Cell& value, std::optional<double> def) {
  auto v = number_of(value);
  return v ? v : def;
}

std::optional<int64_t> parse_int(const Cell& value, std::optional<int64_t> def) {
  // Returned directly, because a detour through double would lose exact digits above 2^53.
  if (value.kind == CellKind::integer) return value.i;
  auto v = number_of(value);
  if (!v) return def;
  // Cuts toward zero and does not round: 25.9 gives 25 and -25.9 gives -25.
  double t = std::trunc(*v);
  // beyond the 64-bit range a whole number cannot be stored: treated as unreadable
  if (t < -9.2e18 || t > 9.2e18) return def;
  return static_cast<int64_t>(t);
}

}  // namespace vantelor
