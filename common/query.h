// Query strings: decoding into QueryParams and form encoding of redirects.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantelor {

// Parameter name to its values in order of appearance.
using QueryParams = std::map<std::string, std::vector<std::string>>;

// Splits at "&" only, drops pieces without "=" or with an empty value, decodes "+" and
// percent escapes as UTF-8 (invalid sequences become U+FFFD).
QueryParams parse_query(std::string_view raw_query);

// "+" to blank, then percent escapes; the bytes are repaired as UTF-8.
std::string unquote_plus(std::string_view s);

// Form encoding: unreserved characters as they are, blank as "+", the rest as %XX.
std::string quote_plus(std::string_view s);
std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vantelor
