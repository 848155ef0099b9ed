// The XLS reader (FreeXL over a private temporary file).
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::run_reader(data, size, [&](std::string_view content, const RowHandlers& h) { read_xls_file(content, h); });
  return 0;
}
