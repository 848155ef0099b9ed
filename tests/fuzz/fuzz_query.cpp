// Query strings and request targets: QueryParams decoding and the split of a target into path
// and query. What must hold for any input: every name and value is valid UTF-8, no value is
// empty, and the form encoding of a decoded value decodes back to it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/query.h"
#include "common/text.h"
#include "server/handler.h"

using namespace vantelor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  QueryParams q = parse_query(raw);
  for (const auto& [name, values] : q) {
    if (!utf8_valid(name)) std::abort();
    for (const auto& v : values) {
      if (v.empty() || !utf8_valid(v)) std::abort();
      if (unquote_plus(quote_plus(v)) != v) std::abort();
    }
  }
  TargetParts t = split_target(std::string(raw));
  if (t.path.size() + t.raw_query.size() > size + 1) std::abort();
  if (t.path.find('?') != std::string::npos) std::abort();
  parse_query(t.raw_query);
  return 0;
}
