#include "platform/event.h"

#include <chrono>

namespace platform {

void AutoResetEvent::signal() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    signaled_ = true;
  }
  cv_.notify_one();
}

void AutoResetEvent::reset() {
  std::lock_guard<std::mutex> guard(mu_);
  signaled_ = false;
}

namespace {

// Longer than any real wait (about 35 years). Far larger bounds overflow the
// clock arithmetic of the standard library and would end the wait at once.
constexpr int64_t kLongestBoundMs = int64_t{1} << 40;

}  // namespace

WaitResult AutoResetEvent::wait(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  bool signaled;
  if (timeoutMs == kInfinite || timeoutMs > kLongestBoundMs) {
    cv_.wait(lock, [this] { return signaled_; });
    signaled = true;
  } else {
    const auto bound = std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    signaled = cv_.wait_for(lock, bound, [this] { return signaled_; });
  }
  signaled_ = false;
  return signaled ? WaitResult::kSignaled : WaitResult::kTimedOut;
}

}  // namespace platform
