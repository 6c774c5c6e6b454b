#include "utils/labelled_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace vosk {
namespace {

// Clang's analysis has no notion of re-entrant locks; entering twice is
// the point here.
bool enterAgain(LabelledLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  LabelledLockGuard inner(lock);
  return true;
}

TEST(LabelledLockTest, KeepsItsLabelAndIsReentrant) {
  LabelledLock lock(u"ZAMP.CRYPT.ENGINE.LOCK.ID");
  EXPECT_EQ(lock.label(), u"ZAMP.CRYPT.ENGINE.LOCK.ID");
  LabelledLockGuard outer(lock);
  EXPECT_TRUE(enterAgain(lock));  // the same thread enters again
}

TEST(LabelledLockTest, SerialisesThreads) {
  LabelledLock lock(u"test");
  long counter = 0;  // guarded by lock; ThreadSanitizer checks the claim
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      LabelledLockGuard guard(lock);
      const long seen = counter;
      counter = seen + 1;
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace vosk
