// The delimited-text reader with its dialect sniffer and text decoding.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::run_reader(data, size, [&](std::string_view content, const RowHandlers& h) { read_csv_or_txt(content, h); });
  return 0;
}
