#include "utils/vosk_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"

namespace vosk {
namespace {

using wexa_test::LogCapture;

// Long enough never to expire on a loaded machine; reaching it means a
// signal was lost.
constexpr int64_t kBound = 10000;

TEST(VOSKEventsTest, SignalBeforeWaitReturnsAtOnceAndClearsTheEvent) {
  LogCapture log;
  VOSKEventPtr event = CreateEvnt();
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitforEvent(event.get(), 0), kEventTimedOut);  // starts non-signalled
  SetEvnt(event.get());
  SetEvnt(event.get());  // auto-reset: two signals release one wait
  EXPECT_EQ(WaitforEvent(event.get(), 0), kEventSignaled);
  EXPECT_EQ(WaitforEvent(event.get(), 0), kEventTimedOut);
  EXPECT_EQ(DestroyEvent(std::move(event)), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(VOSKEventsTest, WaitTimesOut) {
  VOSKEventPtr event = CreateEvnt();
  ASSERT_TRUE(event);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitforEvent(event.get(), 30), kEventTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(WaitforEvent(event.get(), -5), kEventTimedOut);  // other negative values do not wait
}

TEST(VOSKEventsTest, InfiniteWaitEndsWhenAnotherThreadSignals) {
  VOSKEventPtr event = CreateEvnt();
  VOSKEventPtr done = CreateEvnt();
  ASSERT_TRUE(event && done);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    result = WaitforEvent(event.get(), kEventInfinite);
    SetEvnt(done.get());
  });
  SetEvnt(event.get());
  EXPECT_EQ(WaitforEvent(done.get(), kBound), kEventSignaled);
  waiter.join();
  EXPECT_EQ(result, kEventSignaled);
}

TEST(VOSKEventsTest, PingPongAcrossThreadsLosesNoSignal) {
  VOSKEventPtr ping = CreateEvnt();
  VOSKEventPtr pong = CreateEvnt();
  ASSERT_TRUE(ping && pong);
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitforEvent(ping.get(), kBound) != kEventSignaled) ++failures;
      SetEvnt(pong.get());
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEvnt(ping.get());
    if (WaitforEvent(pong.get(), kBound) != kEventSignaled) ++failures;
  }
  partner.join();
  EXPECT_EQ(failures, 0);
}

TEST(VOSKEventsTest, OneSignalReleasesExactlyOneOfTwoWaiters) {
  VOSKEventPtr event = CreateEvnt();
  ASSERT_TRUE(event);
  std::atomic<int> signalled{0};
  std::atomic<int> timedOut{0};
  auto wait = [&] { (WaitforEvent(event.get(), 100) == kEventSignaled ? signalled : timedOut)++; };
  std::thread a(wait);
  std::thread b(wait);
  SetEvnt(event.get());
  a.join();
  b.join();
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(timedOut, 1);
}

TEST(VOSKEventsTest, NullEventsAreLoggedAndIgnored) {
  LogCapture log;
  SetEvnt(nullptr);
  EXPECT_EQ(WaitforEvent(nullptr, kEventInfinite), kEventWaitFailed);
  EXPECT_EQ(DestroyEvent(nullptr), -1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].format, u"NULL VOSK_Event_t object passed in SetEvnt ");
  EXPECT_EQ(lines[1].format, u"NULL VOSK_Event_t object passed in WaitforEvent ");
  EXPECT_EQ(lines[2].format, u"NULL VOSK_Event_t object passed in DestroyEvent ");
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, 50);
    EXPECT_EQ(l.module, u"VOSKUtils");
    EXPECT_EQ(l.component, u"VOSKEvents");
    EXPECT_EQ(l.reserved1, u"");
    EXPECT_EQ(l.reserved2, u"");
  }
}

}  // namespace
}  // namespace vosk
