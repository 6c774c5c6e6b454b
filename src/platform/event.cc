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

WaitResult AutoResetEvent::wait(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  bool signaled;
  if (timeoutMs == kInfinite) {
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
