// SESSIONS lives for the process only; a restart logs every browser out.
#include "server/sessions.h"

#include <mutex>
#include <unordered_map>

#include "common/text.h"

namespace {
std::mutex g_sessions_mutex;
std::unordered_map<std::string, Session> SESSIONS;
}  // namespace

std::optional<std::string> session_from_cookie(std::string_view header) {
  for (const auto& raw : split(header, ';')) {
    if (raw.find('=') == std::string::npos) continue;
    std::string piece = trim(raw);
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    if (piece.compare(0, eq, kSessionCookie) != 0 || eq != std::char_traits<char>::length(kSessionCookie)) continue;
    std::string value = piece.substr(eq + 1);
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    if (SESSIONS.count(value)) return value;
  }
  return std::nullopt;
}

std::string create_session(const std::string& login) {
  std::string id = random_token(32);
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  SESSIONS[id] = Session{login, false, std::nullopt};
  return id;
}

void remove_session(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  SESSIONS.erase(id);
}

bool mark_session_scenario(const std::string& id, const std::string& scenario) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  auto it = SESSIONS.find(id);
  if (it == SESSIONS.end()) return false;
  it->second.scenario_selected = true;
  it->second.scenario = scenario;
  return true;
}

std::optional<Session> get_session(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  auto it = SESSIONS.find(id);
  if (it == SESSIONS.end()) return std::nullopt;
  return it->second;
}

size_t session_count() {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  return SESSIONS.size();
}

#include "store/db.h"

bool validate_user(const std::string& login, const std::string& password) {
  SQLite::Database db = connect();
  SQLite::Statement q(db, "SELECT password FROM users WHERE login = ?");
  q.bind(1, login);
  if (!q.executeStep()) return false;
  std::string stored = q.getColumn(0).getString();
  return !stored.empty() && verify_password(stored, password);
}
