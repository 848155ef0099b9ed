// Memory for building one large answer (tens of thousands of JSON objects): blocks of
// transparent huge pages, handed out in order and released together when the last value that
// uses them goes. On fresh memory the page faults, not the objects, cost most: huge pages take
// one fault per 2 MiB instead of one per 4 KiB, and a few released blocks (48 MiB at most) are
// kept for the next answer.
#pragma once
#include "common/json.h"

namespace vantelor {

// A new arena; give it to the containers of the answer (json::object out(arena), ...) and keep
// every nested value on the same storage, so that moving a value into its parent copies nothing.
json::storage_ptr json_arena();

}  // namespace vantelor
