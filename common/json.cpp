// The one JSON writer: exact text, so that clients may compare answers byte for byte.
#include "common/json.h"

#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vantelor {

namespace {

// Bytes that need an escape in a JSON string: '"', '\\' and control characters.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The text form of a finite double written into buf (at least 64 bytes); returns its length.
size_t float_chars(double x, char* buf) {
  // JSON has no text for NaN or infinity, so the answer fails here instead of carrying text a
  // parser would refuse.
  if (std::isnan(x) || std::isinf(x)) throw std::logic_error("non-finite number in JSON answer");
  // Zero lies below the 1e-4 limit of the fixed form and would otherwise come out in exponent
  // form; the sign of -0.0 is kept.
  if (x == 0) {
    const std::string_view z = std::signbit(x) ? "-0.0" : "0.0";
    std::copy(z.begin(), z.end(), buf);
    return z.size();
  }
  double ax = std::fabs(x);
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  // 0.0001 stays "0.0001", while 0.00001 becomes "1e-05" and 1e16 becomes "1e+16".
  if (ax >= 1e-4 && ax < 1e16) {
    char* end = std::to_chars(buf, buf + 60, x, std::chars_format::fixed).ptr;
    // A whole number gets ".0", so 5.0 is written "5.0" and stays distinct from the integer 5.
    if (!std::memchr(buf, '.', static_cast<size_t>(end - buf))) {
      *end++ = '.';
      *end++ = '0';
    }
    return static_cast<size_t>(end - buf);
  }
  // Exponent form: shortest digits, sign and at least two exponent digits.
  char tmp[64];
  char* tend = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::scientific).ptr;
  char* e = static_cast<char*>(std::memchr(tmp, 'e', static_cast<size_t>(tend - tmp)));
  size_t n = static_cast<size_t>(e - tmp);
  std::memcpy(buf, tmp, n);
  buf[n++] = 'e';
  const char* exp = e + 1;
  char sign = '+';
  if (*exp == '+' || *exp == '-') sign = *exp++;
  buf[n++] = sign;
  if (tend - exp < 2) buf[n++] = '0';
  std::memcpy(buf + n, exp, static_cast<size_t>(tend - exp));
  return n + static_cast<size_t>(tend - exp);
}

// Asks for transparent huge pages over the 2 MiB blocks of a big text buffer: each page fault
// costs tens of microseconds on a virtual machine, and megabytes of 4 KiB pages add up.
void advise_huge_pages(char* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // The start is rounded up and the end down, so only whole blocks inside the buffer are advised:
  // 5 MiB starting at address 3 MiB gives 4 to 8 MiB. The result of madvise is ignored because a
  // refusal only leaves ordinary pages.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) madvise(p + (begin - reinterpret_cast<uintptr_t>(p)), end - begin, MADV_HUGEPAGE);
}

template <class Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters; to_chars writes no
  // terminator, so the end pointer bounds the append.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

// Bytes that need no escape are copied in runs, and bytes from 0x80 up pass unchanged, so UTF-8
// text stays as it is.
void json_append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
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
  char buf[64];
  return std::string(buf, float_chars(x, buf));
}

// Rounds through decimal text, from the exact value of the double and not from a scaled product:
// 2.675 to 2 places gives 2.67, since the stored value lies just below 2.675. A small negative
// keeps its sign, so -0.001 gives -0.0. The largest doubles have 309 integer digits, which leaves
// room for 89 decimals in the buffer.
double round_dp(double x, int n) {
  if (!std::isfinite(x)) return x;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, n);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

// Recurses once per nesting level. A non-finite double throws from float_chars and leaves the text
// written so far in out.
void json_append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: append_int(out, v.get_int64()); break;
    case json::kind::uint64: append_int(out, v.get_uint64()); break;
    case json::kind::double_: {
      char buf[64];
      out.append(buf, float_chars(v.get_double(), buf));
      break;
    }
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

// Writes the separator due before the next key, value or container. has_items_ holds one flag per
// open container; a value right after its key takes no comma, because key() has already passed
// through here.
void JsonWriter::item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ", ";
    has_items_.back() = true;
  }
}

void JsonWriter::reserve(size_t bytes) {
  out_.reserve(bytes);
  // Advised before any text is written, since pages already touched have had their faults. A range
  // of 4 MiB holds at least one whole aligned 2 MiB block wherever it starts.
  if (bytes >= (size_t{4} << 20)) advise_huge_pages(out_.data(), out_.capacity());
}

JsonWriter& JsonWriter::open(char c) {
  // The separator belongs to the enclosing container, so item() must run before the new flag is
  // pushed.
  item();
  out_.push_back(c);
  has_items_.push_back(false);
  return *this;
}

// Each call must pair with an earlier open(), as the pop needs a flag on the stack. The enclosing
// container's flag was set when this one opened, so the next sibling gets its comma.
JsonWriter& JsonWriter::close(char c) {
  out_.push_back(c);
  has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  item();
  json_append_string(out_, k);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  item();
  json_append_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  item();
  append_int(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  item();
  char buf[64];
  out_.append(buf, float_chars(v, buf));
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  item();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
  item();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const json::value& v) {
  item();
  json_append(out_, v);
  return *this;
}

namespace {

// An upper bound of the text's length (strings without escapes), so that a big answer is
// written into one allocation instead of a chain of doublings.
size_t text_size_bound(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return v.get_string().size() + 2;
    case json::kind::array: {
      size_t n = 2;
      for (const auto& item : v.get_array()) n += text_size_bound(item) + 2;
      return n;
    }
    case json::kind::object: {
      size_t n = 2;
      // The 6 covers two quotes, ": " and ", ".
      for (const auto& kv : v.get_object()) n += kv.key().size() + 6 + text_size_bound(kv.value());
      return n;
    }
    // The longest double, such as -2.2250738585072014e-308, takes 24 characters.
    default: return 24;  // numbers, true, false, null
  }
}

}  // namespace

std::string json_bytes(const json::value& v) {
  std::string out;
  size_t bound = text_size_bound(v);
  out.reserve(bound);
  if (bound >= (size_t{4} << 20)) advise_huge_pages(out.data(), out.capacity());
  json_append(out, v);
  return out;
}

// Zero of either sign, empty strings and empty containers count as false, but the string "0" is
// true.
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

// A missing key and a false value give the same empty text: {"n": 0} yields "", {"n": 5} yields
// "5".
std::string json_member_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !json_truthy(it->value())) return std::string();
  return json_text(it->value());
}

}  // namespace vantelor
