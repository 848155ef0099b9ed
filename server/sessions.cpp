// g_sessions lives for the process only; a restart logs every browser out.
#include "server/sessions.h"

#include <mutex>
#include <unordered_map>

#include <sodium.h>
#include <thread>
#include "common/text.h"
#include "store/db.h"

namespace vantelor {

namespace {
// Keeps signed-in browsers in a map from a random id to a Session, and decides whether a login
// attempt is accepted. check_login reserves a slot and a start time, sleeps until then and lets
// validate_user compare the password with the stored hash. create_session does no check of its
// own, so a caller has to have accepted the login first; session_from_cookie finds the id it
// returned again. g_sessions_mutex guards the map and g_login_mutex the throttle's counters, and
// no function here holds both at once.
std::mutex g_sessions_mutex;
std::unordered_map<std::string, Session> g_sessions;
}  // namespace

std::optional<std::string> session_from_cookie(std::string_view header, SessionClock::time_point now) {
  for (const auto& raw : split(header, ';')) {
    if (raw.find('=') == std::string::npos) continue;
    std::string piece = trim(raw);
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    if (piece.compare(0, eq, kSessionCookie) != 0 || eq != std::char_traits<char>::length(kSessionCookie)) continue;
    std::string value = piece.substr(eq + 1);
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    auto it = g_sessions.find(value);
    // An unknown or idle id does not end the search: a header may carry the cookie name twice, and
    // the later value may still be live.
    if (it == g_sessions.end()) continue;
    if (now - it->second.last_seen > kSessionIdle) {
      g_sessions.erase(it);
      continue;
    }
    // The caller took now before the lock, so another thread may have stored a later time already;
    // max keeps last_seen from moving back.
    it->second.last_seen = std::max(it->second.last_seen, now);
    return value;
  }
  return std::nullopt;
}

std::string create_session(const std::string& login) {
  std::string id = random_token(32);
  auto now = SessionClock::now();
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  // sessions idle past their time go here too, so that the table never keeps them
  std::erase_if(g_sessions, [&](const auto& s) { return now - s.second.last_seen > kSessionIdle; });
  g_sessions[id] = Session{login, false, std::nullopt, now};
  return id;
}

void remove_session(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  g_sessions.erase(id);
}

bool mark_session_scenario(const std::string& id, const std::string& scenario) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end()) return false;
  it->second.scenario_selected = true;
  it->second.scenario = scenario;
  return true;
}

// Hands out a copy, which the caller reads without the lock and whose changes do not reach the
// table. The idle time is neither tested nor renewed here; session_from_cookie does that.
std::optional<Session> get_session(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end()) return std::nullopt;
  return it->second;
}

size_t session_count() {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  return g_sessions.size();
}

namespace {

// A hash made with the same parameters as the stored ones, of a password nobody knows.
const std::string& dummy_hash() {
  static const std::string hash = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
    std::string secret = random_token(32);
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, secret.data(), secret.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      throw std::runtime_error("password hashing failed: out of memory");
    return std::string(out);
  }();
  return hash;
}

std::mutex g_login_mutex;
int g_login_failures = 0;
int g_logins_running = 0;
SessionClock::time_point g_next_login{};

// With five free failures, the fifth gives 1 s, the sixth 2 s, the ninth 16 s, and the tenth 32 s
// cut to 30 s. The limit of 5 doublings also keeps the shift small however long the run of
// failures gets.
SessionClock::duration login_delay(int failures) {
  if (failures < kFreeFailures) return SessionClock::duration::zero();
  int doublings = std::min(failures - kFreeFailures, 5);
  return std::min<SessionClock::duration>(std::chrono::seconds(1) * (1 << doublings), kMaxLoginDelay);
}

}  // namespace

bool validate_user(const std::string& login, const std::string& password) {
  const std::string stored = stored_password_hash(login);
  if (stored.empty()) {
    verify_password(dummy_hash(), password);  // the same work as a known login, then refused
    return false;
  }
  return verify_password(stored, password);
}

void prepare_login_check() { dummy_hash(); }

LoginOutcome check_login(const std::string& login, const std::string& password) {
  SessionClock::time_point start;
  {
    std::lock_guard<std::mutex> lock(g_login_mutex);
    if (g_logins_running >= kLoginSlots) return LoginOutcome::busy;
    ++g_logins_running;
    // attempts take turns: the next one may not start before this one's delay has passed
    start = std::max(SessionClock::now(), g_next_login);
    g_next_login = start + login_delay(g_login_failures);
  }
  // Gives the slot back on a throw from validate_user as well. It must be declared before the
  // second lock below: locals are destroyed in reverse order, so that lock is let go before this
  // destructor takes the same mutex.
  struct Release {
    ~Release() {
      std::lock_guard<std::mutex> lock(g_login_mutex);
      --g_logins_running;
    }
  } release;
  std::this_thread::sleep_until(start);
  bool ok = validate_user(login, password);
  std::lock_guard<std::mutex> lock(g_login_mutex);
  if (ok) {
    g_login_failures = 0;
    g_next_login = SessionClock::now();
  } else {
    ++g_login_failures;
    // Another attempt may have reserved a later turn meanwhile, and max keeps this failure from
    // shortening that wait.
    g_next_login = std::max(g_next_login, SessionClock::now() + login_delay(g_login_failures));
  }
  return ok ? LoginOutcome::accepted : LoginOutcome::refused;
}

}  // namespace vantelor
