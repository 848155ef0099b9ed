// XLS reader over FreeXL. FreeXL opens a path, so the upload goes to a private temporary file
// (mode 0600, unique name) that is removed whatever happens.
#include <fcntl.h>
#include <freexl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/text.h"
#include "importing/readers.h"

namespace {

struct TempUpload {
  std::string path;
  explicit TempUpload(std::string_view bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantelor_xls_XXXXXX").string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("Не удалось создать временный файл для чтения XLS");
    path = pattern;
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("Не удалось записать временный файл для чтения XLS");
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~TempUpload() { ::unlink(path.c_str()); }
};

struct XlsHandle {
  const void* h = nullptr;
  ~XlsHandle() {
    if (h) freexl_close(h);
  }
};

[[noreturn]] void damaged(int code) {
  throw std::runtime_error("Файл XLS повреждён или не является книгой XLS (код FreeXL " + std::to_string(code) + ")");
}

double clock_fraction(int h, int m, int s) { return (h * 3600 + m * 60 + s) / 86400.0; }

// FreeXL gives date cells as text in the workbook's date system. Serials before March 1900
// are ambiguous in the 1900 system and stay numbers, as does a time of day alone.
Cell date_cell(int type, const char* text, bool date1904) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (type == FREEXL_CELL_TIME) {
    std::sscanf(text, "%d:%d:%d", &h, &mi, &s);
    return real_cell(clock_fraction(h, mi, s));
  }
  int n = std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  if (n < 3) return text_cell(text);
  if (!date1904 && (y < 1900 || (y == 1900 && mo < 3))) {
    namespace chr = std::chrono;
    auto days = (chr::sys_days{chr::year{y} / mo / d} - chr::sys_days{chr::year{1899} / 12 / 31}).count();
    return real_cell(static_cast<double>(days) + clock_fraction(h, mi, s));
  }
  DateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return datetime_cell(t);
}

}  // namespace

void read_xls_file(std::string_view content, const RowHandlers& h) {
  TempUpload tmp(content);
  XlsHandle x;
  int rc = freexl_open(tmp.path.c_str(), &x.h);
  if (rc != FREEXL_OK) damaged(rc);
  unsigned int mode = 0;
  freexl_get_info(x.h, FREEXL_BIFF_DATEMODE, &mode);
  bool date1904 = mode == FREEXL_BIFF_DATEMODE_1904;
  unsigned int sheets = 0;
  freexl_get_info(x.h, FREEXL_BIFF_SHEET_COUNT, &sheets);
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (sheets > 0) {
    if ((rc = freexl_select_active_worksheet(x.h, 0)) != FREEXL_OK) damaged(rc);
    if ((rc = freexl_worksheet_dimensions(x.h, &rows, &cols)) != FREEXL_OK) damaged(rc);
  }
  if (rows == 0 || cols == 0) return h.headers({});

  // Texts of one row live here while the row is handed over.
  std::vector<std::string> texts(cols);
  auto read_row = [&](unsigned int r, std::vector<Cell>& out) {
    for (unsigned short c = 0; c < cols; ++c) {
      FreeXL_CellValue v;
      if ((rc = freexl_get_cell_value(x.h, r, c, &v)) != FREEXL_OK) damaged(rc);
      switch (v.type) {
        case FREEXL_CELL_INT: out[c] = real_cell(static_cast<double>(v.value.int_value)); break;
        case FREEXL_CELL_DOUBLE: out[c] = real_cell(v.value.double_value); break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
          texts[c] = v.value.text_value ? v.value.text_value : "";
          out[c] = text_cell(texts[c]);
          break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME: {
          texts[c] = v.value.text_value ? v.value.text_value : "";
          out[c] = date_cell(v.type, texts[c].c_str(), date1904);
          break;
        }
        default: out[c] = text_cell(""); break;  // an empty cell is an empty text
      }
    }
  };

  std::vector<Cell> cells(cols);
  read_row(0, cells);
  std::vector<std::string> headers;
  for (unsigned short c = 0; c < cols; ++c) {
    std::string name = trim(text_form(cells[c]));
    headers.push_back(name.empty() ? "col_" + std::to_string(c + 1) : name);
  }
  std::vector<std::string_view> names;
  std::vector<size_t> source;
  unique_columns(headers, names, source);
  h.headers(headers);
  std::vector<Cell> out(names.size());
  for (unsigned int r = 1; r < rows; ++r) {
    read_row(r, cells);
    for (size_t k = 0; k < names.size(); ++k) out[k] = cells[source[k]];
    h.row(RowView{names.data(), out.data(), names.size(), true});
  }
}
