/*
 * Turns raw query text into decoded names and values, and pairs back into form text. parse_query
 * cuts and splits the raw text before unquote_plus decodes each part, so an escaped %26 or %3D
 * lands inside a value instead of dividing it. urlencode goes the other way through quote_plus.
 */
#include "common/query.h"

#include "common/text.h"

namespace vantelor {

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string unquote_plus(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". A "%" without two hex digits behind it is kept as it
      // stands.
      bytes.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repair waits for all bytes, since one character may span several escapes, as in "%D0%90".
  return utf8_repair(bytes);
}

QueryParams parse_query(std::string_view raw) {
  QueryParams out;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) raw = raw.substr(0, hash);
  for (const auto& piece : split(raw, '&')) {
    // Only the first "=" divides: "a=b=c" has the value "b=c".
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(piece.data(), eq);
    std::string_view value(piece.data() + eq + 1, piece.size() - eq - 1);
    if (value.empty()) continue;
    out[unquote_plus(name)].push_back(unquote_plus(value));
  }
  return out;
}

std::string quote_plus(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += quote_plus(k);
    out.push_back('=');
    out += quote_plus(v);
  }
  return out;
}

}  // namespace vantelor
