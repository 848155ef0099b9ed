// The XLSX reader (zip, XML parts, shared strings, styles, the active sheet), with limits small
// enough that a run stays quick; the limits themselves are what stops a zip bomb.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XlsxLimits limits;
  limits.sheet_bytes = 8u << 20;
  limits.shared_string_bytes = 4u << 20;
  limits.cells = 1u << 20;
  fuzz::run_reader(data, size,
                   [&](std::string_view content, const RowHandlers& h) { read_xlsx_file(content, h, limits); });
  return 0;
}
