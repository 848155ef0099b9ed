// Pages the program serves itself. The two built-in pages are embedded at build time.
#include "server/pages.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "common/text.h"
#include "server/pages_embedded.h"

namespace vantelor {

namespace fs = std::filesystem;

namespace {

// insert_bridge_script looks for the file name in this tag to tell whether a page already has it,
// so a new script name has to be changed in that check too.
const char* const kBridgeTag = "<script src=\"/static/demo/demo_bridge.js?v=20260623_analytics\"></script>";

// The built-in pairs go in first and the system's list is laid over them, so an extension named in
// both takes the system's type. If the list can't be opened, the first getline fails and the
// built-in pairs stand alone.
std::unordered_map<std::string, std::string> load_mime_table() {
  std::unordered_map<std::string, std::string> table = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"txt", "text/plain"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"csv", "text/csv"},
      {"map", "application/json"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"xml", "text/xml"}};
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string type, ext;
    // The first word is the type and the rest are its extensions: "image/jpeg jpeg jpg" sets two
    // entries, while a type with no extension sets none.
    if (!(ls >> type)) continue;
    while (ls >> ext) table[ascii_lower(ext)] = type;
  }
  return table;
}

const std::unordered_map<std::string, std::string>& mime_table() {
  // Built on the first call, under the language's guard for local statics, and only read
  // afterwards, so concurrent lookups need no lock. A change in the system's list shows after a
  // restart.
  static const auto table = load_mime_table();
  return table;
}

// True when root's components are the leading components of p.
bool inside(const fs::path& root, const fs::path& p) {
  // Comparing whole components keeps "/srv/static2/a" out of "/srv/static", which a plain string
  // prefix would let in. Both paths must already be canonical, since ".." would count as an
  // ordinary component here.
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

const std::string& login_page_html() {
  static const std::string page(kLoginPageHtml);
  return page;
}

const std::string& select_page_html() {
  static const std::string page(kSelectPageHtml);
  return page;
}

std::string insert_bridge_script(std::string page) {
  // The search is case-sensitive. A page without a closing body tag, or one that already names the
  // script, comes back unchanged, so a second pass adds nothing.
  if (page.find("</body>") == std::string::npos || page.find("demo_bridge.js") != std::string::npos) return page;
  std::string insert = std::string("\n") + kBridgeTag + "\n";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t p = page.find("</body>", pos);
    if (p == std::string::npos) break;
    out.append(page, pos, p - pos);
    out += insert;
    out += "</body>";
    // 7 is the length of "</body>". The loop puts the script before every such tag in the text,
    // not just the last.
    pos = p + 7;
  }
  out.append(page, pos, std::string::npos);
  return out;
}

// The file is read again on each call, so an edited page is served without a restart. A missing
// file or bad UTF-8 throws.
std::string reports_page_html(const fs::path& static_root) {
  fs::path file = static_root / "v2" / "pages" / "reports_v2" / "index.html";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Не удалось прочитать страницу отчётов: " + file.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (!utf8_valid(raw)) throw std::runtime_error("Страница отчётов не в кодировке UTF-8");
  std::string text;
  text.reserve(raw.size());
  // Folds both "\r\n" and a lone "\r": "a\r\nb\rc" becomes "a\nb\nc".
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  return insert_bridge_script(std::move(text));
}

std::optional<fs::path> static_file_for(const fs::path& static_root, std::string rest) {
  // The query goes first, so "app.js?v=1" looks up "app.js" and a slash inside the query can't add
  // path components.
  size_t q = rest.find('?');
  if (q != std::string::npos) rest.resize(q);
  size_t start = rest.find_first_not_of('/');
  rest = start == std::string::npos ? std::string() : rest.substr(start);
  fs::path joined = static_root;
  for (const auto& piece : split(rest, '/'))
    if (!piece.empty()) joined /= piece;
  // Resolving symlinks and ".." before the comparison means that a link leading out of the tree is
  // refused. The root is resolved the same way, or a root that is itself a link would match
  // nothing.
  fs::path root = fs::weakly_canonical(fs::absolute(static_root));
  fs::path file = fs::weakly_canonical(fs::absolute(joined));
  if (!inside(root, file)) return std::nullopt;
  // With an error code, a failed status query counts as no file instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string media_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = ascii_lower(ext);
  // These three cases come before the table, so the system's list can't change the type or charset
  // of scripts, styles and SVG.
  if (ext == "js" || ext == "mjs") return "application/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  auto it = mime_table().find(ext);
  if (it == mime_table().end() || ext.empty()) return "application/octet-stream";
  return it->second;
}

}  // namespace vantelor
