// An auto-reset event: starts non-signalled; a wait that returns clears it.
// Any thread may signal; any thread may wait.
//
//   platform::AutoResetEvent ev;
//   worker: if (ev.wait(1000) == platform::WaitResult::kSignaled) ...
//   other:  ev.signal();
#ifndef WEXA_PLATFORM_EVENT_H_
#define WEXA_PLATFORM_EVENT_H_

#include <cstdint>
#if !defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

namespace platform {

enum class WaitResult { kSignaled, kTimedOut, kFailed };

class AutoResetEvent {
 public:
  static constexpr int64_t kInfinite = -1;

#if defined(_WIN32)
  // Throws std::system_error when the system refuses the event.
  AutoResetEvent();
  ~AutoResetEvent();
#else
  AutoResetEvent() = default;
#endif
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void signal();
  void reset();
  // Waits at most timeoutMs milliseconds (kInfinite or more than about 35
  // years: no bound; other negative values count as 0). The event is non-signalled afterwards, whatever the
  // outcome.
  [[nodiscard]] WaitResult wait(int64_t timeoutMs);

 private:
#if defined(_WIN32)
  void* handle_;  // an auto-reset event of the system
#else
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
#endif
};

}  // namespace platform

#endif  // WEXA_PLATFORM_EVENT_H_
