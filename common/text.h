// Text helpers: UTF-8 checks and repair, trimming, Unicode lower case, random tokens.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vantelor {

// True when s is well-formed UTF-8 (no surrogates, no overlongs).
bool utf8_valid(std::string_view s);

// Decodes bytes as UTF-8, each maximal invalid subpart becoming U+FFFD.
std::string utf8_repair(std::string_view s);

// White space in the Unicode sense (ASCII controls 9-13 and 28-31, NEL, NBSP, Zs, Zl, Zp).
bool is_space_cp(long cp);

// Strips white space (ASCII and Unicode space characters) at both ends.
std::string trim(std::string_view s);
// The same, as a view into s.
std::string_view trim_view(std::string_view s);

// Lower case in the Unicode sense (Cyrillic as well as Latin).
std::string lower(std::string_view s);
// Appends the lower case of s to out (no allocation when out has room).
void lower_append(std::string& out, std::string_view s);

// ASCII-only lower case, for protocol tokens and file extensions.
std::string ascii_lower(std::string_view s);

// n random bytes from the secure source, as URL-safe Base64 without padding.
std::string random_token(size_t n_bytes);

std::vector<std::string> split(std::string_view s, char sep);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Decodes one code point at s[i]; returns its value and advances i, or -1 (and one byte) when invalid.
long utf8_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, unsigned long cp);

// The number of code points of s (an invalid byte counts as one).
size_t code_points(std::string_view s);

// The first n code points of s (all of s when shorter).
std::string utf8_head(std::string_view s, size_t n);

}  // namespace vantelor
