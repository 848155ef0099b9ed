// Shared pieces of the fuzz harnesses: a private home directory for the ones that touch the data
// directory, and a consumer that does to every row what an import does to it.
#pragma once
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "importing/readers.h"
#include "importing/staging.h"

namespace fuzz {

// A fresh VANTELOR_DEMO_HOME under the temporary directory, removed when the harness exits.
inline const std::filesystem::path& home() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantelor_fuzz_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    setenv("VANTELOR_DEMO_HOME", tmpl.c_str(), 1);
    unsetenv("VANTELOR_DEMO_DB");
    unsetenv("VANTELOR_DEMO_PASSWORD");
    unsetenv("VANTELOR_DEMO_VERBOSE");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// Every cell in its text and JSON forms, every row normalised and written as row JSON text, with
// the mapping guessed from the headers: the work a preview and a commit do per row.
inline RowHandlers import_like_consumer(FieldColumns& columns, size_t& sink) {
  RowHandlers h;
  h.headers = [&columns](const std::vector<std::string>& headers) {
    columns = mapping_columns(mapping_object(guess_mapping(headers)));
  };
  h.row = [&columns, &sink](const RowView& row) {
    for (size_t k = 0; k < row.size; ++k) {
      if (row.cells[k].kind == CellKind::real && !std::isfinite(row.cells[k].d)) std::abort();
      sink += row.names[k].size();
      sink += text_form(row.cells[k]).size();
      sink += json_bytes(cell_json(row.cells[k])).size();
    }
    if (auto rec = normalize_row(row, columns)) sink += rec->dt.size() + rec->raw_json.size();
    sink += row_json_text(row).size();
  };
  return h;
}

// Runs one reader over the input; a reader's refusal (a runtime error with a message for the
// user) is an expected outcome. A logic error (a non-finite number reaching a text form, a
// failed conversion) or anything else is a finding.
template <class Read>
void run_reader(const uint8_t* data, size_t size, Read&& read) {
  FieldColumns columns;
  size_t sink = 0;
  RowHandlers h = import_like_consumer(columns, sink);
  try {
    read(std::string_view(reinterpret_cast<const char*>(data), size), h);
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
  }
}

}  // namespace fuzz
