// The in-memory session table and the session cookie.
#pragma once
#include <optional>
#include <string>
#include <string_view>

struct Session {
  std::string login;
  bool scenario_selected = false;
  std::optional<std::string> scenario;
};

constexpr const char* kSessionCookie = "vr_demo_session";

// The first vr_demo_session value in a Cookie header that names a live session.
std::optional<std::string> session_from_cookie(std::string_view cookie_header);

// Every function below takes the table's mutex for its one access only.
std::string create_session(const std::string& login);
void remove_session(const std::string& id);
// Marks a selection; false when the session has gone meanwhile.
bool mark_session_scenario(const std::string& id, const std::string& scenario);
std::optional<Session> get_session(const std::string& id);
size_t session_count();

// True when the pair is accepted by the users table of the active database.
bool validate_user(const std::string& login, const std::string& password);
