// The in-memory session table and the session cookie.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantelor {

using SessionClock = std::chrono::steady_clock;

struct Session {
  std::string login;
  bool scenario_selected = false;
  std::optional<std::string> scenario;
  SessionClock::time_point last_seen{};
};

constexpr const char* kSessionCookie = "vr_demo_session";
// A session not used for this long is gone: a forgotten browser tab does not stay signed in.
constexpr auto kSessionIdle = std::chrono::hours(12);

// The first vr_demo_session value in a Cookie header that names a live session; finding a
// session counts as using it.
std::optional<std::string> session_from_cookie(std::string_view cookie_header,
                                               SessionClock::time_point now = SessionClock::now());

// Every function below takes the table's mutex for its one access only.
std::string create_session(const std::string& login);
void remove_session(const std::string& id);
// Marks a selection; false when the session has gone meanwhile.
bool mark_session_scenario(const std::string& id, const std::string& scenario);
std::optional<Session> get_session(const std::string& id);
size_t session_count();

// True when the pair is accepted by the users table of the active database. An unknown login
// costs the same time as a known one (its password is checked against a fixed dummy hash).
bool validate_user(const std::string& login, const std::string& password);
// Makes the dummy hash, so that the first unknown login is not told apart by its time.
void prepare_login_check();

// Login attempts go through a small pool of their own and a throttle that all clients share
// (a local server has one user): after kFreeFailures failures in a row each attempt waits
// its turn, the waits doubling from a second up to kMaxLoginDelay, until a login succeeds.
constexpr int kFreeFailures = 5;
constexpr auto kMaxLoginDelay = std::chrono::seconds(30);
constexpr int kLoginSlots = 2;
enum class LoginOutcome { accepted, refused, busy };
LoginOutcome check_login(const std::string& login, const std::string& password);

}  // namespace vantelor
