// The Cookie header: the session id is found only as the exact value of a vr_demo_session
// pair. The marker "@SID@" in an input stands for the id of a live session, so that the
// fuzzer reaches the accepting path too; any answer must be that id or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/sessions.h"

using namespace vantelor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string sid = create_session("demo");
  std::string header(reinterpret_cast<const char*>(data), size);
  for (size_t p = header.find("@SID@"); p != std::string::npos; p = header.find("@SID@", p + sid.size()))
    header.replace(p, 5, sid);
  auto found = session_from_cookie(header);
  if (found && *found != sid) std::abort();
  if (found && header.find(std::string(kSessionCookie) + "=" + sid) == std::string::npos) std::abort();
  return 0;
}
