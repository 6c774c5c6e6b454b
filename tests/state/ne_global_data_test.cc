#include "state/ne_global_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string>
#include <thread>
#include <vector>

#include "support/real_applet_host.h"
#include "support/xml_shape.h"
#include "support/log_capture.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;

constexpr int64_t kBoundMs = 5000;

NEGlobalData& global() { return NEGlobalData::instance(); }

std::unique_ptr<NErequest> request(const std::u16string& action) { return std::make_unique<NErequest>(action); }

std::vector<std::u16string> drainActions() {
  std::vector<std::u16string> actions;
  while (auto r = global().takeFrontRequest()) actions.push_back(r->getAction());
  return actions;
}

TEST(NEGlobalDataTest, StartsWithTheInitialValues) {
  NEGlobalData& g = global();
  EXPECT_EQ(&g, &NEGlobalData::instance());
  EXPECT_TRUE(g.proxyUser.empty());
  EXPECT_TRUE(g.proxyPassword.empty());
  EXPECT_TRUE(g.currentUser.userId().empty());
  EXPECT_TRUE(g.currentUser.name().empty());
  EXPECT_TRUE(g.currentUser.email().empty());
  EXPECT_EQ(g.currentUser.signInState(), 0);
  EXPECT_TRUE(g.configurationManager.parameters().empty());
  EXPECT_EQ(g.configurationManager.serverUrl(), defaultServerUrl());
  EXPECT_EQ(g.requestQueueLength(), 0u);
  EXPECT_TRUE(g.currentRequestor.empty());
  EXPECT_TRUE(g.online);
  EXPECT_TRUE(g.serverHistoryAvailable);
  EXPECT_TRUE(g.accessToken.empty());
  EXPECT_EQ(g.historyNotificationCount, 0);
  EXPECT_TRUE(g.configurationPending);
  EXPECT_TRUE(g.profileGuid.empty());
  EXPECT_TRUE(g.longPollEnabled);
  EXPECT_EQ(g.pendingErrorCode, 0);
  EXPECT_EQ(g.migrationTimestamp, 1465798628000);
  EXPECT_FALSE(g.panelFrozen);
  EXPECT_FALSE(g.engineStopping);
  // No event starts signalled.
  for (platform::AutoResetEvent* e :
       {&g.engineEvent, &g.shutdownEvent1, &g.userStateEvent, &g.shutdownEvent2, &g.shutdownEvent3}) {
    EXPECT_EQ(e->wait(0), platform::WaitResult::kTimedOut);
  }
}

TEST(NEGlobalDataTest, ErrorCodeNames) {
  const std::map<int32_t, std::u16string> expected = {
      {1, u"CRYPT_INIT_FAILURE"}, {2, u"DB_INIT_FAILURE"}, {3, u"DB_ENCRYPTION_FAILURE"}, {4, u"DB_WRITE_FAILURE"}};
  EXPECT_EQ(global().errorCodeNames, expected);
  EXPECT_EQ(global().errorCodeName(NEGlobalData::kDbInitFailure), u"DB_INIT_FAILURE");
  EXPECT_EQ(global().errorCodeName(0), u"");
  EXPECT_EQ(global().errorCodeName(5), u"");
}

TEST(NEGlobalDataTest, FrontQueueingPutsTheLatestFirstAndBackKeepsArrivalOrder) {
  const struct {
    std::vector<std::pair<std::u16string, bool>> pushes;  // action, atFront
    std::vector<std::u16string> order;
  } kCases[] = {
      {{{u"A", true}, {u"B", true}}, {u"B", u"A"}},
      {{{u"A", false}, {u"B", false}, {u"C", false}}, {u"A", u"B", u"C"}},
      {{{u"A", false}, {u"B", true}, {u"C", false}, {u"D", true}}, {u"D", u"B", u"A", u"C"}},
  };
  for (const auto& c : kCases) {
    for (const auto& [action, atFront] : c.pushes) {
      auto r = request(action);
      ASSERT_TRUE(global().enqueueRequest(r, atFront));
      EXPECT_EQ(r, nullptr);  // the queue owns it now
    }
    EXPECT_EQ(global().requestQueueLength(), c.pushes.size());
    EXPECT_EQ(drainActions(), c.order);
  }
  EXPECT_EQ(global().takeFrontRequest(), nullptr);
}

TEST(NEGlobalDataTest, QueueingWakesTheWorker) {
  auto r = request(u"GetDataByID");
  ASSERT_TRUE(global().enqueueRequest(r, false));
  EXPECT_EQ(global().engineEvent.wait(0), platform::WaitResult::kSignaled);
}

TEST(NEGlobalDataTest, RefusedOnceTheEngineStops) {
  auto kept = request(u"A");
  ASSERT_TRUE(global().enqueueRequest(kept, false));
  global().engineEvent.reset();
  global().engineStopping = true;

  auto r = request(u"B");
  NErequest* const raw = r.get();
  EXPECT_FALSE(global().enqueueRequest(r, true));
  EXPECT_EQ(r.get(), raw);  // still the caller's
  EXPECT_EQ(global().requestQueueLength(), 1u);
  EXPECT_EQ(global().engineEvent.wait(0), platform::WaitResult::kTimedOut);

  std::unique_ptr<NErequest> none;
  EXPECT_FALSE(global().enqueueRequest(none, false));
}

TEST(NEGlobalDataTest, ClearRequestQueueLogsAndDropsEverything) {
  for (const char16_t* action : {u"A", u"B", u"C"}) {
    auto r = request(action);
    ASSERT_TRUE(global().enqueueRequest(r, false));
  }
  LogCapture log;
  global().clearRequestQueue();
  EXPECT_EQ(global().requestQueueLength(), 0u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 30);
  EXPECT_EQ(lines[0].component, u"NEGlobalData");
  EXPECT_EQ(lines[0].format, u"Clearing Request Queue");
}

TEST(NEGlobalDataTest, OnlineSwitchLogsAndClearsThePendingError) {
  LogCapture log;
  global().pendingErrorCode = NEGlobalData::kDbInitFailure;
  global().setOnlineMode(false);
  EXPECT_FALSE(global().online);
  EXPECT_EQ(global().pendingErrorCode, 0);
  global().setOnlineMode(true);
  EXPECT_TRUE(global().online);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].format, u"Mode is offline");
  EXPECT_EQ(lines[1].format, u"Mode is online");
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, 30);
    EXPECT_EQ(line.component, u"NEGlobalData");
  }
}

// The offline report reaches the host as two one-way messages to the
// analytics component, once per raised error code.
TEST(NEGlobalDataOfflineReportTest, SentOnceWithTheReasonThenCleared) {
  testing::RealAppletHost host;
  global().pendingErrorCode = NEGlobalData::kDbInitFailure;
  global().setOnlineMode(false);
  EXPECT_EQ(global().pendingErrorCode, 0);
  EXPECT_FALSE(global().online);

  const auto sent = host.all();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) {
    EXPECT_EQ(m.targetType, u"Applet");
    EXPECT_EQ(m.targetName, u"Analytics_CoreExt");
    EXPECT_EQ(m.targetVersion, u"1.0");
    EXPECT_EQ(m.oneWay, 1);
  }
  EXPECT_EQ(sent[0].name, u"zamp.analytics.ets.sendEvent");
  EXPECT_EQ(testing::xmlShape(sent[0].data),
            "event{eventCode\"ZAMP_NOTIFICATIONS_OFFLINE\" eventParamData{eventParam[name=Reason]\"DB_INIT_FAILURE\"}}");
  EXPECT_EQ(sent[1].name, u"zamp.analytics.ingest.sendEvent");
  EXPECT_EQ(testing::xmlShape(sent[1].data),
            "event{eventParamData{eventParam[name=hvd.Reason]\"DB_INIT_FAILURE\" "
            "eventParam[name=hvd.event_code]\"ZAMP_NOTIFICATIONS_OFFLINE\" eventParam[name=event.workflow]\"Debug\" "
            "eventParam[name=event.subtype]\"log\" eventParam[name=event.subcategory]\"HVD\" "
            "eventParam[name=event.type]\"debug\"}}");
  // The report went out after "Mode is offline".
  const auto offline = host.host.logLines(hostsim::logFormat(u"Mode is offline"), host.from);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_LT(offline[0].sequence, sent[0].sequence);

  global().setOnlineMode(false);
  global().setOnlineMode(true);
  global().setOnlineMode(false);
  EXPECT_EQ(host.all().size(), 2u);
}

TEST(NEGlobalDataOfflineReportTest, EveryCodeIsReportedByItsNameAndAnUnknownOneWithAnEmptyReason) {
  testing::RealAppletHost host;
  const struct {
    int32_t code;
    std::string reason;
  } kCases[] = {
      {1, "\"CRYPT_INIT_FAILURE\""}, {2, "\"DB_INIT_FAILURE\""}, {3, "\"DB_ENCRYPTION_FAILURE\""},
      {4, "\"DB_WRITE_FAILURE\""},   {9, ""},
  };
  for (const auto& c : kCases) {
    const uint64_t from = host.host.mark();
    global().pendingErrorCode = c.code;
    global().setOnlineMode(false);
    const auto ets = host.host.messages(hostsim::named(u"zamp.analytics.ets.sendEvent"), from);
    ASSERT_EQ(ets.size(), 1u) << c.code;
    EXPECT_EQ(testing::xmlShape(ets[0].data),
              "event{eventCode\"ZAMP_NOTIFICATIONS_OFFLINE\" eventParamData{eventParam[name=Reason]" + c.reason + "}}");
  }
}

// Two threads going offline at once report a raised code exactly once.
TEST(NEGlobalDataOfflineReportTest, ConcurrentSwitchesReportOnce) {
  testing::RealAppletHost host;
  for (int round = 0; round < 20; ++round) {
    const uint64_t from = host.host.mark();
    global().pendingErrorCode = NEGlobalData::kCryptInitFailure;
    std::thread other([] { global().setOnlineMode(false); });
    global().setOnlineMode(false);
    other.join();
    EXPECT_EQ(host.host.messages(hostsim::named(u"zamp.analytics.ets.sendEvent"), from).size(), 1u);
  }
}

TEST(NEGlobalDataTest, AccessTokenGoesOnlineAndIsNeverLogged) {
  global().online = false;
  LogCapture log;
  global().setAccessToken(u"secret-token");
  EXPECT_EQ(global().accessToken.get(), u"secret-token");
  EXPECT_TRUE(global().online);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].format, u"Mode is online");
  EXPECT_FALSE(log.anyMessageContains(u"secret-token"));
}

TEST(NEGlobalDataTest, ResetSessionFlagsEmptiesTokenAndProfileGuidOnly) {
  global().setAccessToken(u"t");
  global().profileGuid.set(u"{GUID}");
  global().proxyUser.set(u"proxy");
  global().resetSessionFlags();
  EXPECT_TRUE(global().accessToken.empty());
  EXPECT_TRUE(global().profileGuid.empty());
  EXPECT_EQ(global().proxyUser.get(), u"proxy");
  EXPECT_TRUE(global().online);
}

TEST(NEGlobalDataTest, CurrentTimeIsWholeSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t now = NEGlobalData::currentTimeMillis();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(now % 1000, 0u);
  EXPECT_GE(now, static_cast<uint64_t>(before) * 1000);
  EXPECT_LE(now, static_cast<uint64_t>(after) * 1000);
}

TEST(NEGlobalDataTest, SignalAllEventsWakesEveryWaiter) {
  NEGlobalData& g = global();
  g.signalAllEvents();
  for (platform::AutoResetEvent* e :
       {&g.engineEvent, &g.shutdownEvent1, &g.userStateEvent, &g.shutdownEvent2, &g.shutdownEvent3}) {
    EXPECT_EQ(e->wait(0), platform::WaitResult::kSignaled);
  }
}

TEST(NEUserInfoTest, NewUserIsSignedOutAndCopiesCarryEveryField) {
  NEUserInfo user(u"Ann", u"ann@example.org", u"u-17");
  EXPECT_EQ(user.name(), u"Ann");
  EXPECT_EQ(user.email(), u"ann@example.org");
  EXPECT_EQ(user.userId(), u"u-17");
  EXPECT_EQ(user.signInState(), 0);

  user.setSignInState(NEUserInfo::kSignedIn);
  const NEUserInfo copy(user);
  EXPECT_EQ(copy.userId(), u"u-17");
  EXPECT_TRUE(copy.isSignedIn());

  global().currentUser = user;
  EXPECT_EQ(global().currentUser.name(), u"Ann");
  EXPECT_TRUE(global().currentUser.isSignedIn());
  global().currentUser.clearIdentity();
  EXPECT_TRUE(global().currentUser.userId().empty());
  EXPECT_TRUE(global().currentUser.isSignedIn());
}

TEST(NEUserInfoTest, SignInStateWakesAThreadWaitingForTheUser) {
  global().userStateEvent.reset();
  platform::WaitResult result = platform::WaitResult::kFailed;
  int32_t seen = -1;
  std::thread waiter([&] {
    result = global().userStateEvent.wait(kBoundMs);
    seen = global().currentUser.signInState();
  });
  global().currentUser.setSignInState(NEUserInfo::kSignedIn);
  waiter.join();
  EXPECT_EQ(result, platform::WaitResult::kSignaled);
  EXPECT_EQ(seen, 1);
}

// The host's thread queues while the worker takes; every request arrives
// once, in order, and the worker never misses a wake-up.
TEST(NEGlobalDataTest, HostQueuesWhileTheWorkerTakes) {
  constexpr int kCount = 500;
  std::vector<std::u16string> taken;
  std::thread worker([&] {
    while (static_cast<int>(taken.size()) < kCount) {
      if (auto r = global().takeFrontRequest()) {
        taken.push_back(r->getAction());
        EXPECT_NE(global().accessToken.get(), u"torn");
        continue;
      }
      if (global().engineEvent.wait(kBoundMs) == platform::WaitResult::kTimedOut) return;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto r = request(std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u"#" +
                     std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
    ASSERT_TRUE(global().enqueueRequest(r, false));
    global().accessToken.set(u"t");  // strings shared with the worker
  }
  worker.join();
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(taken[i].back(), static_cast<char16_t>(0x4E00 + i));
}

}  // namespace
}  // namespace zendrel::NotificationEngine
