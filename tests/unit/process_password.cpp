// The login rows carry a hash worked out once per process from VANTELOR_DEMO_PASSWORD, so every
// test of this program must see the same password, whichever of them opens a store first.
#include <cstdlib>

namespace {
const int kPasswordSet = (::setenv("VANTELOR_DEMO_PASSWORD", "pw", 1), 0);
}
