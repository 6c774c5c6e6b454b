/*
 * Checks the auto-reset event, the re-entrant lock, the thread wrapper and the per-user folder
 * lookup with real threads and the real process environment. In the event and thread tests a
 * worker signals a second event as its last step, and the test waits on it for a bounded time
 * before joining. The folder tests overwrite HOME and XDG_DATA_HOME and do not restore them. The
 * last one also fixes the data folder for the rest of the process, so a folder test run after it
 * in that process would no longer see its own variables take effect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/event.h"
#include "platform/folders.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// In milliseconds. It limits waits that should be released by a signal much sooner, so a passing
// run does not spend it.
constexpr int64_t kBound = 10000;

TEST(AutoResetEventTest, WaitConsumesTheSignal) {
  AutoResetEvent event;
  EXPECT_EQ(event.wait(0), WaitResult::kTimedOut);
  event.signal();
  EXPECT_EQ(event.wait(0), WaitResult::kSignaled);
  EXPECT_EQ(event.wait(0), WaitResult::kTimedOut);
  event.signal();
  event.reset();
  EXPECT_EQ(event.wait(0), WaitResult::kTimedOut);
  // Nothing is signalled here and no other thread exists, so taking a negative bound as endless
  // would hang the test.
  EXPECT_EQ(event.wait(-7), WaitResult::kTimedOut);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.wait(20), WaitResult::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(AutoResetEventTest, InfiniteWaitReleasedFromAnotherThread) {
  AutoResetEvent event;
  AutoResetEvent done;
  std::atomic<bool> woke{false};
  Thread waiter;
  ASSERT_TRUE(waiter.start([&] {
    woke = event.wait(AutoResetEvent::kInfinite) == WaitResult::kSignaled;
    done.signal();
  }));
  // The waiter may not have reached its wait yet. The signal then stays pending until that wait
  // consumes it, so both orders pass.
  event.signal();
  EXPECT_EQ(done.wait(kBound), WaitResult::kSignaled);
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(AutoResetEventTest, HugeBoundWaitsForTheSignal) {
  // Each bound overflows 64 bits somewhere in a conversion to a deadline: INT64_MAX / 1000 ms
  // still fits as microseconds, but not as nanoseconds.
  for (const int64_t bound : {int64_t{1} << 62, INT64_MAX / 1000, INT64_MAX}) {
    AutoResetEvent event;
    AutoResetEvent done;
    std::atomic<bool> woke{false};
    Thread waiter;
    ASSERT_TRUE(waiter.start([&] {
      woke = event.wait(bound) == WaitResult::kSignaled;
      done.signal();
    }));
    // The waiter must still be waiting: an overflowing bound would have
    // ended its wait at once.
    EXPECT_EQ(done.wait(50), WaitResult::kTimedOut) << bound;
    event.signal();
    EXPECT_EQ(done.wait(kBound), WaitResult::kSignaled);
    waiter.join();
    EXPECT_TRUE(woke) << bound;
  }
}

// Clang's analysis has no notion of re-entrant locks; entering twice is
// the point here.
void incrementReentered(CriticalSection& section, int& counter) NO_THREAD_SAFETY_ANALYSIS {
  CriticalSectionLock outer(section);
  CriticalSectionLock inner(section);
  // A plain int, so only the section keeps the two threads' increments from being lost: 2 x 10000
  // must give exactly 20000.
  ++counter;
}

TEST(CriticalSectionTest, ReentrantAndExclusive) {
  CriticalSection section;
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) incrementReentered(section, counter);
  };
  Thread a;
  Thread b;
  ASSERT_TRUE(a.start(work));
  ASSERT_TRUE(b.start(work));
  a.join();
  b.join();
  EXPECT_EQ(counter, 20000);
}

TEST(ThreadTest, StartsOnceAndJoinFromItselfReturns) {
  Thread thread;
  thread.join();  // never started: nothing to wait for
  // Holds the worker inside its function, so that the second start below surely meets a running
  // thread.
  AutoResetEvent release;
  AutoResetEvent finished;
  ASSERT_TRUE(thread.start([&] {
    (void)release.wait(kBound);
    thread.join();  // joining itself must not deadlock
    finished.signal();
  }));
  EXPECT_FALSE(thread.start([] {}));  // already running
  release.signal();
  EXPECT_EQ(finished.wait(kBound), WaitResult::kSignaled);
  thread.join();
  EXPECT_FALSE(thread.joinable());
}

TEST(FoldersTest, LocalAppDataFolder) {
  ASSERT_EQ(::setenv("HOME", "/home/u//", 1), 0);
  ASSERT_EQ(::unsetenv("XDG_DATA_HOME"), 0);
  EXPECT_EQ(userHomeFolder(), "/home/u");
  EXPECT_EQ(localAppDataFolder(), "/home/u/.local/share");
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "/data/", 1), 0);
  EXPECT_EQ(localAppDataFolder(), "/data");
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "data", 1), 0);  // relative: ignored
  EXPECT_EQ(localAppDataFolder(), "/home/u/.local/share");
  // The root keeps its only slash, yet the joined path must not begin with two.
  ASSERT_EQ(::setenv("HOME", "/", 1), 0);
  ASSERT_EQ(::unsetenv("XDG_DATA_HOME"), 0);
  EXPECT_EQ(localAppDataFolder(), "/.local/share");
  ASSERT_EQ(::setenv("HOME", "relative", 1), 0);  // falls back to the password database
  EXPECT_FALSE(userHomeFolder().empty());
  EXPECT_EQ(userHomeFolder().front(), '/');
}

// WEXA_DATA_DIR comes before XDG_DATA_HOME, and the value read at the
// plug-in's initialisation stays for the process. A value that names no
// folder gives no folder at all, never the user's real one.
TEST(FoldersTest, DataFolderVariableComesFirstAndIsKeptOnceRead) {
  const wexa_test::TempDir dir;
  const std::string moved = dir.path() + "/moved";
  const std::string file = dir.file("plain-file");
  ASSERT_TRUE(std::filesystem::create_directory(moved));
  { std::ofstream(file) << "x"; }
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "/xdg", 1), 0);
  const struct {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<std::string> folder;
    const char* refusal;  // nullptr: not refused
  } kCases[] = {
      {std::nullopt, "/xdg", nullptr},
      {moved + "//", moved, nullptr},
      {"/", "/", nullptr},
      {"", std::nullopt, "it is empty"},
      {"relative", std::nullopt, "it is not an absolute path"},
      {moved + "/missing", std::nullopt, "it does not exist"},
      {file, std::nullopt, "it is not a folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ASSERT_EQ(c.value ? ::setenv(kDataFolderVariable, c.value->c_str(), 1) : ::unsetenv(kDataFolderVariable), 0);
    EXPECT_EQ(localAppDataFolder(), c.folder);
    const std::optional<RefusedDataFolder> refused = refusedDataFolderOverride();
    ASSERT_EQ(refused.has_value(), c.refusal != nullptr);
    if (refused) {
      // Reading c.value is valid here because every row with a refusal also has a value.
      EXPECT_EQ(refused->value, *c.value);
      EXPECT_STREQ(refused->reason, c.refusal);
    }
  }
  ASSERT_EQ(::setenv(kDataFolderVariable, moved.c_str(), 1), 0);
  readDataFolderOverride();
  ASSERT_EQ(::setenv(kDataFolderVariable, "/second", 1), 0);
  // A fresh read would give "/second" or a refusal, and after the unsetenv below "/xdg". Getting
  // the first folder both times shows that the value was kept.
  EXPECT_EQ(localAppDataFolder(), moved);
  ASSERT_EQ(::unsetenv(kDataFolderVariable), 0);
  EXPECT_EQ(localAppDataFolder(), moved);
}

}  // namespace
}  // namespace platform
