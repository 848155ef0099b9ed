// UTF-8 handling follows the Unicode "maximal subpart" rule, as common decoders do.
#include "common/text.h"

#include <sodium.h>
#include <utf8proc.h>

#include <stdexcept>

namespace vantelor {

namespace {

// Length of the valid prefix of a sequence starting at s[i], following the well-formed table.
// Returns the code point via cp when the whole sequence is valid, and its length; else the
// length of the maximal subpart (at least 1) and cp = -1.
size_t utf8_scan(std::string_view s, size_t i, long& cp) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b0 = p[i];
  // Set first, so that every early return below reports an invalid sequence.
  cp = -1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int len;
  // lo and hi bound the second byte only. The narrower ranges after E0 and F0 shut out overlong
  // forms, after ED the surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  long value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence, so each is an invalid unit of one byte.
    return 1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= n) return k;
    unsigned char b = p[i + k];
    unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    // The offending byte is not consumed, as it may start a character itself: E2 82 41 gives 2,
    // and the next scan reads "A".
    if (b < l || b > h) return k;
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

}  // namespace

bool is_space_cp(long cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0xA0) return true;
  // The ASCII spaces are already handled; this also keeps the -1 of an invalid sequence away from
  // the table lookup.
  if (cp < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// i must be below s.size(), since utf8_scan reads the first byte unchecked. On invalid input i
// passes the whole maximal subpart, one to three bytes, so loops over it always move on.
long utf8_next(std::string_view s, size_t& i) {
  long cp;
  size_t len = utf8_scan(s, i, cp);
  i += len;
  return cp;
}

// Picks the shortest form by size: U+0410 becomes D0 90. cp is not checked, so surrogates and
// values above U+10FFFF must be kept out by the caller.
void utf8_append(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (utf8_next(s, i) < 0) return false;
  }
  return true;
}

std::string utf8_repair(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  // U+FFFD takes three bytes and may replace a single one, so the result can outgrow s and this
  // room is only a start.
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = utf8_next(s, i);
    if (cp < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::string_view trim_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t j = b;
    long cp = utf8_next(s, j);
    if (!is_space_cp(cp)) break;
    b = j;
  }
  while (e > b) {
    // step back to the start of the last code point
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    long cp = utf8_next(s, j);
    // The character found from k must end exactly at e; otherwise the tail is broken UTF-8 and
    // stays. An invalid sequence is never a space.
    if (j != e || !is_space_cp(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

void lower_append(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    // Basic Cyrillic (U+0400..U+045F), the common case, without a table lookup
    if ((c == 0xD0 || c == 0xD1) && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      if (cp < 0x460) {
        // U+0400 to U+040F lie 0x50 below their small letters (U+0401 to U+0451), U+0410 to U+042F
        // lie 0x20 below (U+0410 to U+0430). From U+0430 on the letters are small already.
        if (cp < 0x410)
          cp += 0x50;
        else if (cp < 0x430)
          cp += 0x20;
        utf8_append(out, cp);
        i += 2;
        continue;
      }
    }
    size_t start = i;
    long cp = utf8_next(s, i);
    if (cp < 0) {
      // Invalid bytes are copied as they are, not replaced as utf8_repair does.
      out.append(s.substr(start, i - start));
      continue;
    }
    // U+0130 lowers to "i" + combining dot, as full case mapping does
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    utf8_append(out, static_cast<unsigned long>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  lower_append(out, s);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string random_token(size_t n_bytes) {
  // sodium_init gives 1 when it has run before, so calling it each time is fine and only a
  // negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  std::vector<unsigned char> buf(n_bytes);
  randombytes_buf(buf.data(), buf.size());
  // The length includes the closing NUL that sodium_bin2base64 writes; the resize below drops it.
  // 16 random bytes give 22 characters.
  std::string out(sodium_base64_ENCODED_LEN(n_bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), buf.data(), buf.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest after the last separator is always added, even when empty: "" gives one empty
      // piece and "a&&b" gives three.
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

// substr shortens itself to what s holds, so a shorter s simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check comes first because the unsigned subtraction would wrap for a short s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) utf8_next(s, i);
  return n;
}

std::string utf8_head(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  // Stops only between code points, so a character is never cut in half.
  while (i < s.size() && count < n) {
    utf8_next(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace vantelor
