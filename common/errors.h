// The refusal of a request for what its client sent or asked: a parameter, a body, an upload, a
// mapping that cannot be used, or a state that the user can change (a session that is not signed
// in, an import already running, a staging folder or a disk that is full). It is answered with
// the status of its fault (the server's table beside the dispatch) and its Russian message, and
// no trace. Every other exception is the server's own failure: status 500 with its trace.
#pragma once
#include <stdexcept>
#include <string>

namespace vantelor {

// Why a request is refused; the server's table gives each its status.
enum class Fault {
  bad_input,          // a parameter, body, Base64 text, file or mapping that cannot be used
  invalid_json_body,  // a body that is no JSON object, where callers rely on the error answer
  not_signed_in,      // no session
  forbidden,          // a host or an origin not ours, a wrong password
  not_found,          // a token, batch or note that is not there
  conflict,           // not now: an import already running, no own data to open
  unsupported_type,   // a body not declared as JSON
  too_many_logins,    // the logins' pool is full
  busy,               // uploads parsed at once are at their limit
  no_room,            // the staging quota or the disk space would be passed
};

class ClientError : public std::runtime_error {
 public:
  ClientError(Fault f, const std::string& message) : std::runtime_error(message), fault(f) {}
  Fault fault;
};

}  // namespace vantelor
