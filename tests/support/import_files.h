// Files and uploads for the import tests and benchmark: bytes of a file, the committed import
// fixtures, and standard Base64 as a client sends it.
#pragma once
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vantelor {

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef FIXTURES_DIR
inline std::string import_fixture(const std::string& name) {
  return file_bytes(std::string(FIXTURES_DIR) + "/import/" + name);
}
#endif

inline std::string base64_encode(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace vantelor
