// The import preview as a client posts it: the input is the Base64 text of content_b64, decoded
// (characters outside the alphabet skipped), parsed by the reader that the first byte chooses,
// and staged. Staged files are removed after each run.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path& home = fuzz::home();
  static const char* names[] = {"upload.csv", "upload.json", "upload.xlsx", "upload.xls"};
  const char* filename = size ? names[data[0] % 4] : names[0];
  std::string b64(reinterpret_cast<const char*>(data), size);
  if (size) b64.erase(0, 1);
  json::object body{{"filename", filename}, {"content_b64", b64}};
  try {
    JsonReply r = import_preview(body);
    if (r.status != 200) std::abort();
  } catch (const std::exception&) {
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(home / "data" / "tmp", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    std::filesystem::remove(it->path(), ec);
  return 0;
}
