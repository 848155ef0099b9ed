// The one JSON writer: exact text, so that clients may compare answers byte for byte.
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

void json_append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of characters written as they are
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string float_text(double x) {
  if (std::isnan(x) || std::isinf(x)) throw std::logic_error("non-finite number in JSON answer");
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  double ax = std::fabs(x);
  char buf[64];
  if (ax >= 1e-4 && ax < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Exponent form: shortest digits, sign and at least two exponent digits.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  char sign = '+';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    sign = exp[0];
    exp.erase(0, 1);
  }
  while (exp.size() < 2) exp.insert(exp.begin(), '0');
  return mant + "e" + sign + exp;
}

double round_dp(double x, int n) {
  if (!std::isfinite(x)) return x;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, n);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

void json_append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: out += float_text(v.get_double()); break;
    case json::kind::string: json_append_string(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        json_append(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        json_append_string(out, kv.key());
        out += ": ";
        json_append(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string json_bytes(const json::value& v) {
  std::string out;
  out.reserve(256);
  json_append(out, v);
  return out;
}

bool json_truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
  }
  return false;
}

std::string json_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json_bytes(v);
}

void not_built(const char* what) { throw std::runtime_error(std::string("Функция ещё не реализована: ") + what); }
