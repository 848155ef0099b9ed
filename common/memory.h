// How the process takes memory from the system.
#pragma once

namespace vantelor {

// Fixed malloc thresholds for a server whose requests each work through a few megabytes of
// arrays: they come from the thread arenas (at most four) and stay there while requests keep
// coming, instead of being mapped and faulted in afresh by every request; only blocks of 32 MiB
// or more are mapped on their own. The arenas are trimmed when the server goes idle
// (serve_forever). With glibc's sliding thresholds a crowd of request threads left each arena's
// top in the process long after the crowd had gone.
void set_malloc_policy();

}  // namespace vantelor
