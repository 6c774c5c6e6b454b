// Concurrency: several host threads call processMessage at once (posts with
// acknowledgements, server deliveries, fetches, registrations, freezing and
// unfreezing the panel) while the worker runs, and "ShuttingDown" comes at a
// random moment in the middle of it. A watchdog ends the process if anything
// hangs. Every acknowledged post must be in the file afterwards. The TSan
// pass runs this test under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/store_journal.h"
#include "reliability/engine_session.h"

namespace wexa_reliability {
namespace {

// Ends the process when it is not disarmed within its bound: a deadlock
// would otherwise hold the test until the runner's own timeout.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound)
      : thread_([this, bound] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: no progress within %lld s, the engine is stuck\n",
                         static_cast<long long>(bound.count()));
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::u16string deliveryXml(int64_t n) {
  return u"<response><notifications><notification><notification-id>srv-" + number(n) +
         u"</notification-id><type>chat</type><sub-type>mention</sub-type><state>NEW</state>"
         u"<payload>server payload</payload></notification></notifications></response>";
}

class ConcurrencyTest : public wexa_test::InBothJournals<EngineSession> {};

TEST_P(ConcurrencyTest, HostThreadsAndAShutDownAtARandomMomentNeitherHangNorLoseAnAcknowledgedPost) {
  if (delegated_) return;
  const int rounds = soak() ? 20 : 1;
  const int postsPerThread = soak() ? 400 : 120;
  constexpr int kPosters = 3;
  Watchdog watchdog(std::chrono::seconds(soak() ? 1800 : 120));

  start();
  signIn(u"u-17");
  registerObserver(kObserver);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> stopAfterMs(0, 300);

  // Each of the other threads makes this many calls, so that the posts are
  // not buried under them.
  const int64_t others = 100 * rounds;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  const auto deliverEngine = [&](const std::u16string& xml) {
    (void)host_.deliver({.sourceId = kApplet, .sourceVersion = u"2.1", .name = u"zamp.notifications", .data = xml});
    calls.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kPosters; ++t) {
    threads.emplace_back([&, t] {
      const std::u16string ns = u"Conc.Poster." + number(t);
      for (int i = 0; i < postsPerThread * rounds && !stop.load(); ++i) {
        deliverEngine(postXml(ns, u"c" + number(t) + u"-" + number(i), u"payload " + number(i)));
      }
    });
  }
  threads.emplace_back([&] {
    for (int64_t n = 0; n < others && !stop.load(); ++n) {
      (void)host_.deliver({.sourceId = u"UNCEngine",
                           .sourceVersion = u"1.0",
                           .name = u"OnReceivingNotification",
                           .data = deliveryXml(n % 50)});
      calls.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    for (int64_t n = 0; n < others && !stop.load(); ++n) {
      deliverEngine(n % 2 == 0 ? byTimeXml(u"t" + number(n)) : byIdXml(u"i" + number(n), {u"srv-1", u"srv-2"}));
    }
  });
  threads.emplace_back([&] {
    for (int64_t n = 0; n < others && !stop.load(); ++n) {
      const std::u16string ns = u"Conc.Observer." + number(n % 4);
      deliverEngine(n % 3 == 2 ? u"<NEMessage action=\"UnregisterObserver\"><observer-namespace>" + ns +
                                     u"</observer-namespace><type>chat</type><sub-type></sub-type></NEMessage>"
                               : registerXml(ns));
    }
  });
  threads.emplace_back([&] {
    for (int64_t n = 0; n < 2 * others && !stop.load(); ++n) {
      (void)host_.deliver({.name = n % 2 == 0 ? u"freezePanel" : u"unFreezePanel"});
      calls.fetch_add(1);
    }
  });

  // Some posts through first, then the shut-down at a random moment (a
  // moment chosen, not a wait for the worker).
  (void)host_.waitForMessageCount([](const hostsim::SentMessage& m) { return m.name.starts_with(u"Conc.Poster."); }, 20,
                                  kBound);
  std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs(random)));
  const uint64_t stopMark = host_.mark();
  // "ShuttingDown" returns once the worker has ended; finalize waits for
  // the host's threads, since no other export may run beside it.
  EXPECT_EQ(host_.deliver({.name = u"ShuttingDown"}).text, u"Success");
  stop.store(true);
  for (std::thread& t : threads) t.join();
  shutDown();
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Handling shutdown event finished"), 0ms, stopMark).has_value());

  std::set<std::u16string> acked;
  for (const hostsim::SentMessage& m :
       host_.messages([](const hostsim::SentMessage& m) { return m.name.starts_with(u"Conc.Poster."); })) {
    acked.insert(m.xml().text("/NEMessage/notification-id"));
  }
  const std::set<std::string> rows = storedIds(databasePath());
  int64_t lost = 0;
  for (const std::u16string& id : acked) {
    if (rows.count(vosk::toUtf8(id)) == 0) {
      ++lost;
      ADD_FAILURE() << "acknowledged post not stored: " << vosk::toUtf8(id);
    }
  }
  EXPECT_EQ(integrityCheck(databasePath()), "ok");
  reportFigures("concurrency", {{"threads", static_cast<int64_t>(threads.size())},
                                {"calls", calls.load()},
                                {"acknowledged", static_cast<int64_t>(acked.size())},
                                {"lost", lost},
                                {"deadlocks", 0}});
}

INSTANTIATE_TEST_SUITE_P(Journals, ConcurrencyTest, wexa_test::kStoreJournals, wexa_test::journalName);

}  // namespace
}  // namespace wexa_reliability
