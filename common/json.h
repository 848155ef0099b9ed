// The JSON text of every answer, and the number forms shared with import and export.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantelor {

namespace json = boost::json;

// JSON text: ", " and ": " separators, raw UTF-8, shortest round-trip doubles with a decimal point.
std::string json_bytes(const json::value& v);
void json_append(std::string& out, const json::value& v);
// Appends s as a JSON string literal, escaped as json_bytes does.
void json_append_string(std::string& out, std::string_view s);

// Writes JSON text exactly as json_bytes writes it, item by item, without building a tree: for
// answers of megabytes. Containers nest; key() comes before each member's value, and a tree may
// stand for any value.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  // Room for about this many bytes of text, on 2 MiB pages when it is large.
  void reserve(size_t bytes);
  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(double v);
  JsonWriter& value(bool v);
  JsonWriter& value(std::nullptr_t);
  JsonWriter& value(const json::value& v);

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  void item();  // the separator before a value that is not its container's first
  std::string& out_;
  std::vector<bool> has_items_;  // by open container
  bool after_key_ = false;
};

// Text form of a double: shortest digits that read back the same, "1.0", "0.94", "1e-05", "1.5e+16".
std::string float_text(double x);

// Rounds to n decimal places on the exact binary value, ties to even.
double round_dp(double x, int n);

// Truthiness in the sense the API uses for "present and not empty":
// null, false, 0, "", [] and {} are empty.
bool json_truthy(const json::value& v);

// The text a JSON value turns into where text is wanted (strings unchanged, others as JSON text).
std::string json_text(const json::value& v);

// The text of a member that is present and truthy (json_truthy), as json_text gives it; else "".
std::string json_member_text(const json::object& o, std::string_view key);

// An answer object with its HTTP status, for handlers that may refuse.
struct JsonReply {
  int status = 200;
  json::object body;
};

}  // namespace vantelor
