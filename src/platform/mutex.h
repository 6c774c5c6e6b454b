// Locks of the operating-system layer.
//
// Mutex is a plain lock; CriticalSection is re-entrant, as the store's lock
// and the request lock must be (the same thread may take them again).
// Take both only through MutexLock / CriticalSectionLock.
//
//   platform::CriticalSection lock_;
//   void f() { platform::CriticalSectionLock guard(lock_); ... }
#ifndef WEXA_PLATFORM_MUTEX_H_
#define WEXA_PLATFORM_MUTEX_H_

#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ScopedLock() RELEASE() { mu_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& mu_;
};

using MutexLock = ScopedLock<Mutex>;
using CriticalSectionLock = ScopedLock<CriticalSection>;

}  // namespace platform

#endif  // WEXA_PLATFORM_MUTEX_H_
