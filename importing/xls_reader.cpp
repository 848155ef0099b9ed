// XLS reader over FreeXL. FreeXL opens a path, so the upload goes to a private temporary file
// (mode 0600, unique name) that is removed whatever happens; FreeXL itself runs in a child
// process (below).
#include <fcntl.h>
#include <freexl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/errors.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "importing/readers.h"

namespace vantelor {

namespace {

struct TempUpload {
  std::string path;
  explicit TempUpload(std::string_view bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantelor_xls_XXXXXX").string();
    UniqueFd fd(mkstemp(pattern.data()));
    if (!fd) throw ReadEnvironmentError("Не удалось создать временный файл для чтения XLS");
    path = pattern;
    ScopeGuard remove_on_failure([this] { ::unlink(path.c_str()); });  // no destructor runs for a throw here
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
      if (n <= 0) throw ReadEnvironmentError("Не удалось записать временный файл для чтения XLS");
      off += static_cast<size_t>(n);
    }
    remove_on_failure.dismiss();
  }
  ~TempUpload() { ::unlink(path.c_str()); }
};

[[noreturn]] void damaged(int code) {
  throw ClientError(Fault::bad_input,
                    "Файл XLS повреждён или не является книгой XLS (код FreeXL " + std::to_string(code) + ")");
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
  return datetime_cell(LocalDateTime{Date::from_ymd(y, mo, d), h, mi, s, 0});
}

}  // namespace

// FreeXL runs in a child process of its own. It trusts lengths inside the file (damaged
// workbooks made it read tens of kilobytes past buffers on its stack and heap), so whatever it
// does with a hostile upload must stay out of the server's memory. The child is a fresh image
// of this same program (an exec of /proc/self/exe with nothing in its environment but the
// upload's path), so an over-read sees only the upload, never a copy of the server's heap,
// sessions or settings. It opens the file and writes the first sheet's cells, one record each,
// to its standard output, a pipe; the parent reads them as they come, row by row.
namespace {

constexpr const char* kChildEnv = "VANTELOR_XLS_CHILD";

constexpr int kChildQuietMs = 60 * 1000;  // a child that sends nothing for this long is ended
constexpr int kStopPollMs = 250;          // how often a waiting parent asks the stop check

// The child's processor time: a few seconds, and more in proportion to the file, so that no
// workbook, however its records are made, keeps a core for longer than its size warrants.
constexpr rlim_t kChildBaseCpuSeconds = 10;
constexpr rlim_t kChildBytesPerCpuSecond = rlim_t{1} << 20;

// Buffered writes of the child; a parent that went away ends the child.
struct ChildWriter {
  int fd;
  std::string buf;
  void raw(const void* p, size_t n) {
    buf.append(static_cast<const char*>(p), n);
    if (buf.size() >= (1 << 16)) flush();
  }
  template <class T>
  void put(T v) {
    raw(&v, sizeof v);
  }
  void text(const char* t) {
    uint32_t n = t ? static_cast<uint32_t>(std::strlen(t)) : 0;
    put(n);
    raw(t, n);
  }
  void flush() {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n <= 0) _exit(3);
      off += static_cast<size_t>(n);
    }
    buf.clear();
  }
};

// In the child: status, date system, rows and columns, then for each cell its status, its type
// and its value (a double, or a text with its length). Any failure is the last status written.
[[noreturn]] void xls_child(const char* path, int fd) {
  struct stat st {};
  rlim_t cpu = kChildBaseCpuSeconds;
  if (::stat(path, &st) == 0) cpu += static_cast<rlim_t>(st.st_size) / kChildBytesPerCpuSecond;
  rlimit limit{cpu, cpu};
  ::setrlimit(RLIMIT_CPU, &limit);  // past it the kernel ends the child, and the parent sees a damaged file
  ChildWriter w{fd, {}};
  const void* x = nullptr;
  int rc = freexl_open(path, &x);
  unsigned int mode = 0, sheets = 0, rows = 0;
  unsigned short cols = 0;
  if (rc == FREEXL_OK) {
    freexl_get_info(x, FREEXL_BIFF_DATEMODE, &mode);
    freexl_get_info(x, FREEXL_BIFF_SHEET_COUNT, &sheets);
    if (sheets > 0) rc = freexl_select_active_worksheet(x, 0);
    if (sheets > 0 && rc == FREEXL_OK) rc = freexl_worksheet_dimensions(x, &rows, &cols);
  }
  w.put<int32_t>(rc);
  if (rc == FREEXL_OK) {
    w.put<uint8_t>(mode == FREEXL_BIFF_DATEMODE_1904);
    w.put<uint32_t>(rows);
    w.put<uint16_t>(cols);
    for (unsigned int r = 0; r < rows && cols > 0; ++r)
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v;
        int cell_rc = freexl_get_cell_value(x, r, c, &v);
        w.put<int32_t>(cell_rc);
        if (cell_rc != FREEXL_OK) {
          r = rows;
          break;
        }
        w.put<uint8_t>(v.type);
        switch (v.type) {
          case FREEXL_CELL_INT: w.put<double>(v.value.int_value); break;
          case FREEXL_CELL_DOUBLE: w.put<double>(v.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: w.text(v.value.text_value); break;
          default: break;
        }
      }
  }
  w.flush();
  _exit(0);
}

// Every program that can read XLS holds this object: started as the XLS child, it does that
// job before main and ends.
struct ChildEntry {
  ChildEntry() {
    if (const char* path = std::getenv(kChildEnv)) xls_child(path, STDOUT_FILENO);
  }
} child_entry;

// The parent's side of the pipe.
class ChildReader {
 public:
  ChildReader(UniqueFd fd, pid_t pid, const RowHandlers& h) : fd_(std::move(fd)), pid_(pid), h_(h) {}
  ~ChildReader() {
    fd_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  template <class T>
  T get() {
    T v;
    read(&v, sizeof v);
    return v;
  }
  void text(std::string& out) {
    uint32_t n = get<uint32_t>();
    out.resize(n);
    read(out.data(), n);
  }
  void read(void* out, size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == end_) fill();
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(p, buf_ + pos_, k);
      pos_ += k, p += k, n -= k;
    }
  }

 private:
  void fill() {
    int quiet_ms = 0;
    for (;;) {
      // waits in short steps, so that a reading nobody wants any more ends soon
      pollfd pf{fd_.get(), POLLIN, 0};
      int r = ::poll(&pf, 1, kStopPollMs);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        check_stop(h_);
        if ((quiet_ms += kStopPollMs) < kChildQuietMs) continue;
      }
      if (r <= 0)
        throw ClientError(Fault::bad_input, "Файл XLS не удалось прочитать: чтение не закончилось за отведённое время");
      ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return;
      }
      // the child ended before its last record: it failed on the file
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      throw ClientError(Fault::bad_input, "Файл XLS повреждён или не является книгой XLS");
    }
  }

  UniqueFd fd_;
  pid_t pid_;
  const RowHandlers& h_;
  char buf_[1 << 16];
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

void read_xls_file(std::string_view content, const RowHandlers& h) {
  TempUpload tmp(content);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ReadEnvironmentError("Не удалось начать чтение XLS");
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string env_entry = std::string(kChildEnv) + "=" + tmp.path;
  char arg0[] = "vantelor-xls-child";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {env_entry.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc_spawn = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc_spawn != 0) throw ReadEnvironmentError("Не удалось начать чтение XLS");
  ChildReader in(std::move(read_end), pid, h);

  int rc = in.get<int32_t>();
  if (rc != FREEXL_OK) damaged(rc);
  bool date1904 = in.get<uint8_t>() != 0;
  unsigned int rows = in.get<uint32_t>();
  unsigned short cols = in.get<uint16_t>();
  if (rows == 0 || cols == 0) return h.headers({});

  // Texts of one row live here while the row is handed over.
  std::vector<std::string> texts(cols);
  auto read_row = [&](std::vector<Cell>& out) {
    for (unsigned short c = 0; c < cols; ++c) {
      if ((rc = in.get<int32_t>()) != FREEXL_OK) damaged(rc);
      int type = in.get<uint8_t>();
      switch (type) {
        case FREEXL_CELL_INT:
        case FREEXL_CELL_DOUBLE: {
          double d = in.get<double>();
          // a damaged file can hold NaN or infinity, which no number form shows: an empty cell
          out[c] = std::isfinite(d) ? real_cell(d) : text_cell("");
          break;
        }
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
          in.text(texts[c]);
          out[c] = text_cell(texts[c]);
          break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          in.text(texts[c]);
          out[c] = date_cell(type, texts[c].c_str(), date1904);
          break;
        default: out[c] = text_cell(""); break;  // an empty cell is an empty text
      }
    }
  };

  std::vector<Cell> cells(cols);
  read_row(cells);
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
    if ((r & 4095) == 0) check_stop(h);
    read_row(cells);
    for (size_t k = 0; k < names.size(); ++k) out[k] = cells[source[k]];
    h.row(RowView{names.data(), out.data(), names.size(), true});
  }
}

}  // namespace vantelor
