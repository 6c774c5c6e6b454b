// Waits for a condition that no event announces (a counter of the worker, a
// flag of the global data): checks it every 2 ms until it holds or the bound
// passes. Prefer waiting on a recorded message or log line where there is one.
#ifndef WEXA_TESTS_SUPPORT_WAIT_UNTIL_H_
#define WEXA_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace wexa_test {

template <class Predicate>
[[nodiscard]] bool waitUntil(Predicate done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_WAIT_UNTIL_H_
