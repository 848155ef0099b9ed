// The JSON text of every answer, and the number forms shared with import and export.
#pragma once
#include <boost/json.hpp>
#include <string>

namespace json = boost::json;

// JSON text: ", " and ": " separators, raw UTF-8, shortest round-trip doubles with a decimal point.
std::string json_bytes(const json::value& v);
void json_append(std::string& out, const json::value& v);
// Appends s as a JSON string literal, escaped as json_bytes does.
void json_append_string(std::string& out, std::string_view s);

// Text form of a double: shortest digits that read back the same, "1.0", "0.94", "1e-05", "1.5e+16".
std::string float_text(double x);

// Rounds to n decimal places on the exact binary value, ties to even.
double round_dp(double x, int n);

// Truthiness in the sense the API uses for "present and not empty":
// null, false, 0, "", [] and {} are empty.
bool json_truthy(const json::value& v);

// The text a JSON value turns into where text is wanted (strings unchanged, others as JSON text).
std::string json_text(const json::value& v);

// An answer object with its HTTP status, for handlers that may refuse.
struct JsonReply {
  int status = 200;
  json::object body;
};

// The error raised by handlers whose feature has not been built yet.
[[noreturn]] void not_built(const char* what);
