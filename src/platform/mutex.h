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

#if !defined(_WIN32)
#include <mutex>
#endif

#include "platform/thread_annotations.h"

namespace platform {

#if defined(_WIN32)
// A critical section of the system, in storage of the size of the system's
// structure (checked where it is made), so that this header needs no
// system headers.
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();

 private:
  alignas(void*) unsigned char storage_[sizeof(void*) == 8 ? 40 : 24];
};

// The plain lock is a critical section there too: the system has no cheaper
// lock that the engine's uses would tell apart.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { section_.lock(); }
  void unlock() RELEASE() { section_.unlock(); }

 private:
  CriticalSection section_;
};
#else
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
#endif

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
