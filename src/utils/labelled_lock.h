// A labelled lock: a process-local re-entrant critical section with a name
// that tells log readers and debuggers which lock it is. The label plays no
// part in locking. Any thread; take it only through LabelledLockGuard.
//
//   LabelledLock lock_{u"ZAMP.CRYPT.ENGINE.LOCK.ID"};
//   std::string encrypt(...) { LabelledLockGuard guard(lock_); ... }
#ifndef WEXA_UTILS_LABELLED_LOCK_H_
#define WEXA_UTILS_LABELLED_LOCK_H_

#include <string>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace vosk {

class CAPABILITY("mutex") LabelledLock {
 public:
  explicit LabelledLock(std::u16string label) : label_(std::move(label)) {}
  LabelledLock(const LabelledLock&) = delete;
  LabelledLock& operator=(const LabelledLock&) = delete;

  [[nodiscard]] const std::u16string& label() const { return label_; }

  void lock() ACQUIRE() { section_.lock(); }
  void unlock() RELEASE() { section_.unlock(); }

 private:
  const std::u16string label_;
  platform::CriticalSection section_;
};

// Enters the lock on creation and leaves it on destruction.
class SCOPED_CAPABILITY LabelledLockGuard {
 public:
  explicit LabelledLockGuard(LabelledLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~LabelledLockGuard() RELEASE() { lock_.unlock(); }
  LabelledLockGuard(const LabelledLockGuard&) = delete;
  LabelledLockGuard& operator=(const LabelledLockGuard&) = delete;

 private:
  LabelledLock& lock_;
};

}  // namespace vosk

#endif  // WEXA_UTILS_LABELLED_LOCK_H_
