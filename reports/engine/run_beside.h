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

}  // namespace vantelor
