// GuardedString: a wide string that the host's thread and the worker thread
// may both read and write. Every access copies under a small lock of its
// own, so a reader never sees a half-written value; nothing else is locked
// while the lock is held, so it never takes part in the engine's lock order.
//
//   GuardedString token;
//   host thread:   token.set(u"abc");
//   worker thread: const std::u16string t = token.get();
#ifndef WEXA_STATE_GUARDED_STRING_H_
#define WEXA_STATE_GUARDED_STRING_H_

#include <string>
#include <utility>

#include "platform/mutex.h"

namespace zendrel::NotificationEngine {

class GuardedString {
 public:
  GuardedString() = default;
  GuardedString(const GuardedString&) = delete;
  GuardedString& operator=(const GuardedString&) = delete;

  [[nodiscard]] std::u16string get() const {
    platform::MutexLock guard(mu_);
    return value_;
  }
  void set(std::u16string value) {
    platform::MutexLock guard(mu_);
    value_ = std::move(value);
  }
  void clear() { set(std::u16string()); }
  [[nodiscard]] bool empty() const {
    platform::MutexLock guard(mu_);
    return value_.empty();
  }

 private:
  mutable platform::Mutex mu_;
  std::u16string value_ GUARDED_BY(mu_);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STATE_GUARDED_STRING_H_
