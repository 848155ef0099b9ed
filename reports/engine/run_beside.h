// Two pieces of work at once, one on each core.
#pragma once
#include <exception>
#include <thread>

namespace vantelor {

// Runs `here` on this thread and `there` on another at once; rethrows the first failure once
// both have ended.
template <class Here, class There>
void run_beside(Here&& here, There&& there) {
  std::exception_ptr failed_there;
  std::thread other([&] {
    try {
      there();
    } catch (...) {
      failed_there = std::current_exception();
    }
  });
  try {
    here();
  } catch (...) {
    other.join();
    throw;
  }
  other.join();
  if (failed_there) std::rethrow_exception(failed_there);
}

// As above when `both`, else `here` and then `there` on this thread: a small piece of work is
// done sooner than a thread starts.
template <class Here, class There>
void run_beside(bool both, Here&& here, There&& there) {
  if (both) {
    run_beside(here, there);
  } else {
    here();
    there();
  }
}

}  // namespace vantelor
