/*
 * Exercises the process-wide NEGlobalData object: its request queue, the switch between online and
 * offline, its session values and its events. Requests go in through enqueueRequest at the head or
 * the tail and come out through takeFrontRequest, and the tests judge the queue by the order in
 * which actions or senders come out and by what lands in the list of dropped requests. The offline
 * tests raise an error code, switch the mode and read the messages that reach a host. Since the
 * tests share one instance and several leave it changed, the test of the initial values expects an
 * instance nobody has touched yet.
 */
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
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;

// Upper limit for waits on another thread, in milliseconds: a lost wake-up then fails a check
// instead of hanging the run.
constexpr int64_t kBoundMs = 5000;

NEGlobalData& global() { return NEGlobalData::instance(); }

// A request without requestor info of its own, for tests in which the sender makes no difference.
std::unique_ptr<NErequest> request(const std::u16string& action) { return std::make_unique<NErequest>(action); }

// A request of its own sender: "<action>" from <sender> 1.0.
std::unique_ptr<NErequest> from(const std::u16string& sender, const std::u16string& action) {
  auto r = std::make_unique<NErequest>(action);
  r->setRequestorInfo(RequestorInfo{sender, u"1.0", 0});
  return r;
}

// Takes until the queue is empty, so it also leaves a clean queue for the next case.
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
    // A wait of 0 only polls: it returns at once and reports a timeout when the event is not
    // signalled.
    EXPECT_EQ(e->wait(0), platform::WaitResult::kTimedOut);
  }
}

TEST(NEGlobalDataTest, ErrorCodeNames) {
  const std::map<int32_t, std::u16string> expected = {
      {1, u"CRYPT_INIT_FAILURE"}, {2, u"DB_INIT_FAILURE"}, {3, u"DB_ENCRYPTION_FAILURE"}, {4, u"DB_WRITE_FAILURE"}};
  EXPECT_EQ(global().errorCodeNames, expected);
  EXPECT_EQ(global().errorCodeName(NEGlobalData::kDbInitFailure), u"DB_INIT_FAILURE");
  // 0, the value for no error, and codes beyond the table give an empty name rather than a
  // failure.
  EXPECT_EQ(global().errorCodeName(0), u"");
  EXPECT_EQ(global().errorCodeName(5), u"");
}

TEST(NEGlobalDataTest, FrontQueueingPutsTheLatestFirstAndBackKeepsArrivalOrder) {
  // Each action doubles as its sender, so no request is held back by an earlier one of its own
  // sender. The last case goes A; B, A; B, A, C; and finally D, B, A, C.
  const struct {
    std::vector<std::pair<std::u16string, bool>> pushes;  // action, atFront; each of its own sender
    std::vector<std::u16string> order;
  } kCases[] = {
      {{{u"A", true}, {u"B", true}}, {u"B", u"A"}},
      {{{u"A", false}, {u"B", false}, {u"C", false}}, {u"A", u"B", u"C"}},
      {{{u"A", false}, {u"B", true}, {u"C", false}, {u"D", true}}, {u"D", u"B", u"A", u"C"}},
  };
  for (const auto& c : kCases) {
    for (const auto& [action, atFront] : c.pushes) {
      auto r = from(action, action);
      ASSERT_TRUE(global().enqueueRequest(r, atFront));
      EXPECT_EQ(r, nullptr);  // the queue owns it now
    }
    EXPECT_EQ(global().requestQueueLength(), c.pushes.size());
    EXPECT_EQ(drainActions(), c.order);
  }
  // An empty queue answers with null instead of waiting, which is what ends the draining loops.
  EXPECT_EQ(global().takeFrontRequest(), nullptr);
}

// Head requests pass what waits, but never a session change, never an
// earlier request of their own sender (id and version), and a waiting
// request at most kMaxHeadOvertakes times. Session requests queued at the
// head keep their order and stay ahead of everything else.
TEST(NEGlobalDataTest, HeadQueueingRespectsSessionChangesSendersAndTheOvertakeBound) {
  struct Push {
    std::u16string sender;
    std::u16string action;
    bool atFront;
  };
  // In the fourth case the queue holds Post, Update, Post2 when s asks for Get at the head: Get
  // passes Post2 but stops right behind s's own Update, giving Post, Update, Get, Post2. In the
  // last case t has nothing waiting, so its Get2 goes past everything. In the third, the sign-in
  // queued at the tail is a barrier, and G cannot pass it.
  const struct {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::u16string> order;
  } kCases[] = {
      {"sessions keep their order at the head",
       {{u"x", u"P", false}, {u"", u"SignOutOperation", true}, {u"", u"SignInOperation", true}},
       {u"SignOutOperation", u"SignInOperation", u"P"}},
      {"a head request stays behind the last session request",
       {{u"x", u"P", false}, {u"", u"SignInOperation", true}, {u"y", u"G", true}},
       {u"SignInOperation", u"G", u"P"}},
      {"and behind a session request queued at the tail",
       {{u"x", u"P", false}, {u"o", u"SignInOperation", false}, {u"y", u"G", true}},
       {u"P", u"SignInOperation", u"G"}},
      {"a sender's fetch stays behind its own update, passes another's post",
       {{u"x", u"Post", false}, {u"s", u"Update", false}, {u"t", u"Post2", false}, {u"s", u"Get", true}},
       {u"Post", u"Update", u"Get", u"Post2"}},
      {"another sender's fetch passes them all",
       {{u"x", u"Post", false}, {u"s", u"Update", false}, {u"s", u"Get", true}, {u"t", u"Get2", true}},
       {u"Get2", u"Post", u"Update", u"Get"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const Push& p : c.pushes) {
      auto r = from(p.sender, p.action);
      ASSERT_TRUE(global().enqueueRequest(r, p.atFront));
    }
    EXPECT_EQ(drainActions(), c.order);
  }

  // The same sender id in another version is another sender.
  auto update = from(u"s", u"Update");
  // Same id as the waiting update but version 2.0 instead of 1.0, so Get may pass it.
  auto get = std::make_unique<NErequest>(u"Get");
  get->setRequestorInfo(RequestorInfo{u"s", u"2.0", 0});
  ASSERT_TRUE(global().enqueueRequest(update, false));
  ASSERT_TRUE(global().enqueueRequest(get, true));
  EXPECT_EQ(drainActions(), (std::vector<std::u16string>{u"Get", u"Update"}));

  // A waiting post is passed by kMaxHeadOvertakes fetches, not one more.
  auto post = from(u"poster", u"Post");
  ASSERT_TRUE(global().enqueueRequest(post, false));
  // Two more fetches than may pass, each from a sender of its own, so that only the bound can hold
  // one back. Were the bound 3, five fetches would leave three ahead of Post and two behind it.
  const uint32_t fetches = NEGlobalData::kMaxHeadOvertakes + 2;
  for (uint32_t i = 0; i < fetches; ++i) {
    auto fetch = from(u"f" + vosk::toWide(std::to_string(i)), u"Get");
    ASSERT_TRUE(global().enqueueRequest(fetch, true));
  }
  const std::vector<std::u16string> order = drainActions();
  ASSERT_EQ(order.size(), fetches + 1);
  // As many fetches as the bound allows stand before Post, which puts it at exactly this index.
  EXPECT_EQ(order[NEGlobalData::kMaxHeadOvertakes], u"Post");
}

// A request of `chars` code units from `sender`.
std::unique_ptr<NErequest> sized(const std::u16string& sender, std::size_t chars) {
  auto r = std::make_unique<NErequest>();
  // The elements around the text add 56 code units, so the whole request is a little longer than
  // `chars`. Four requests of kQuarter therefore exceed the byte bound, while four of kQuarter -
  // 64 stay below it.
  r->initFromXml(u"<NEMessage action=\"PostNotification\"><p>" + std::u16string(chars, u'x') + u"</p></NEMessage>");
  r->setRequestorInfo(RequestorInfo{sender, u"1.0", 0});
  return r;
}

// The senders in queue order, front first. It empties the queue on the way, so a test can call it
// only once for a given content.
std::vector<std::u16string> queuedSenders() {
  std::vector<std::u16string> senders;
  std::vector<std::unique_ptr<NErequest>> taken;
  while (auto r = global().takeFrontRequest()) {
    senders.push_back(r->getRequestorInfo().sourceId);
    taken.push_back(std::move(r));
  }
  return senders;
}

// A quarter of the byte bound, in code units.
constexpr std::size_t kQuarter = NEGlobalData::kMaxQueuedRequestBytes / sizeof(char16_t) / 4;

// Beyond its count the queue drops the newest waiting request of the sender
// with the most requests waiting (never a session change), hands it to the
// caller and says so at level 40: a sender that floods the queue loses its
// own requests, never another's.
TEST(NEGlobalDataTest, BeyondItsCountTheQueueDropsTheNewestRequestOfTheBusiestSender) {
  LogCapture log;
  // The session request has an empty sender and is never a candidate for dropping, whatever the
  // flood does.
  auto signIn = from(u"", u"SignInOperation");
  ASSERT_TRUE(global().enqueueRequest(signIn, true));
  for (const char16_t* sender : {u"early0", u"early1"}) {
    auto r = from(sender, u"PostNotification");
    ASSERT_TRUE(global().enqueueRequest(r, false));
  }
  NEGlobalData::DroppedRequests dropped;
  // With the sign-in and the two early requests already waiting, this makes three more than the
  // queue may hold, so the last three rounds each drop one.
  for (std::size_t i = 0; i < NEGlobalData::kMaxQueuedRequests; ++i) {
    // The final request has an action of its own, so the test can tell that the request dropped
    // last is the one that was just queued.
    auto r = from(u"flood", i + 1 == NEGlobalData::kMaxQueuedRequests ? u"Last" : u"PostNotification");
    // Queueing succeeds even when the new request is itself the one dropped: true means that the
    // queue accepted ownership, not that the request is still waiting.
    ASSERT_TRUE(global().enqueueRequest(r, false, &dropped));
  }
  EXPECT_EQ(global().requestQueueLength(), NEGlobalData::kMaxQueuedRequests);
  ASSERT_EQ(dropped.size(), 3u);
  for (const auto& r : dropped) EXPECT_EQ(r->getRequestorInfo().sourceId, u"flood");
  // The one just queued was the flood's newest.
  EXPECT_EQ(dropped.back()->getAction(), u"Last");
  EXPECT_EQ(log.count(u"Request queue full: dropped the newest waiting request with action: %s from: %s"), 3u);
  const std::vector<std::u16string> senders = queuedSenders();
  // Has to hold before the first three elements are copied below.
  ASSERT_GE(senders.size(), 3u);
  EXPECT_EQ(std::vector<std::u16string>(senders.begin(), senders.begin() + 3),
            (std::vector<std::u16string>{u"", u"early0", u"early1"}));

  // A request the worker put back counts as before; the flood that filled
  // the queue meanwhile pays for it.
  for (const char16_t* sender : {u"a", u"b"}) {
    auto r = from(sender, u"GetDataByTime");
    ASSERT_TRUE(global().enqueueRequest(r, false));
  }
  // Takes a's request out, as the worker does. The flood then fills the queue behind b up to its
  // limit, so putting the request back is one too many.
  auto taken = global().takeFrontRequest();
  for (std::size_t i = 0; i < NEGlobalData::kMaxQueuedRequests; ++i) {
    auto r = from(u"flood", u"PostNotification");
    ASSERT_TRUE(global().enqueueRequest(r, false));
  }
  // The request goes back to the front, and the place it needs comes from the flood: a and b still
  // come out first and in their old order.
  ASSERT_TRUE(global().putBackRequest(taken, &dropped));
  EXPECT_EQ(dropped.back()->getRequestorInfo().sourceId, u"flood");
  const std::vector<std::u16string> after = queuedSenders();
  EXPECT_EQ(std::vector<std::u16string>(after.begin(), after.begin() + 2), (std::vector<std::u16string>{u"a", u"b"}));
  global().clearRequestQueue();
}

// At exactly its count the queue holds every request, text and all; one
// more drops a request of the sender with the most requests waiting, even
// when another sender has more bytes waiting.
TEST(NEGlobalDataTest, AtExactlyItsCountTheQueueHoldsEveryRequestWithItsText) {
  NEGlobalData::DroppedRequests dropped;
  // Ten requests of 200000 characters, about 4 MB together, which has to stay within the byte
  // bound; otherwise requests would be dropped before the count is reached.
  constexpr std::size_t kHeavy = 10;
  for (std::size_t i = 0; i < kHeavy; ++i) {
    auto r = sized(u"heavy", 200000);
    ASSERT_TRUE(global().enqueueRequest(r, false, &dropped));
  }
  for (std::size_t i = kHeavy; i < NEGlobalData::kMaxQueuedRequests; ++i) {
    auto r = sized(u"many", 16);
    ASSERT_TRUE(global().enqueueRequest(r, false, &dropped));
  }
  // The limit is inclusive: a queue filled to exactly kMaxQueuedRequests has dropped nothing.
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(global().requestQueueLength(), NEGlobalData::kMaxQueuedRequests);

  auto one = sized(u"heavy", 16);
  ASSERT_TRUE(global().enqueueRequest(one, false, &dropped));
  ASSERT_EQ(dropped.size(), 1u);
  // The new request came from heavy, which also has far more bytes waiting, but over the count it
  // is the number of requests that decides, and there many leads.
  EXPECT_EQ(dropped[0]->getRequestorInfo().sourceId, u"many");
  EXPECT_EQ(global().requestQueueLength(), NEGlobalData::kMaxQueuedRequests);
  global().clearRequestQueue();
}

// Beyond its byte bound the sender with the most bytes waiting loses its
// newest request.
TEST(NEGlobalDataTest, BeyondItsBytesTheQueueDropsTheNewestRequestOfTheHeaviestSender) {
  NEGlobalData::DroppedRequests dropped;
  auto small = sized(u"small", 10);
  ASSERT_TRUE(global().enqueueRequest(small, false, &dropped));
  // Three of these fit beside the small one. The fourth and the fifth each take the queue over its
  // byte bound, and each time big loses its newest request, which leaves three.
  for (int i = 0; i < 5; ++i) {
    auto r = sized(u"big", kQuarter);
    ASSERT_TRUE(global().enqueueRequest(r, false, &dropped));
  }
  ASSERT_EQ(dropped.size(), 2u);
  for (const auto& r : dropped) EXPECT_EQ(r->getRequestorInfo().sourceId, u"big");
  EXPECT_EQ(queuedSenders(), (std::vector<std::u16string>{u"small", u"big", u"big", u"big"}));
}

// Taking a request releases its bytes: after the worker has taken the
// queue's requests, as many bytes again fit without a drop.
TEST(NEGlobalDataTest, TakenRequestsGiveTheirBytesBack) {
  NEGlobalData::DroppedRequests dropped;
  // Each round almost fills the byte bound. If taking a request did not give its bytes back, the
  // second round would already drop some.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto r = sized(u"s" + vosk::toWide(std::to_string(i)), kQuarter - 64);
      ASSERT_TRUE(global().enqueueRequest(r, false, &dropped));
    }
    EXPECT_TRUE(dropped.empty()) << "round " << round;
    EXPECT_EQ(queuedSenders().size(), 4u);
  }
  // Put back and taken again, a request still counts once.
  auto r = sized(u"again", kQuarter - 64);
  ASSERT_TRUE(global().enqueueRequest(r, false, &dropped));
  // Eight trips out and back in. Were the bytes added again each time, or not released on the way
  // out, the three requests queued afterwards would no longer fit.
  for (int i = 0; i < 8; ++i) {
    auto taken = global().takeFrontRequest();
    ASSERT_TRUE(global().putBackRequest(taken, &dropped));
  }
  // Together with the one put back these make four, just under the byte bound.
  for (int i = 0; i < 3; ++i) {
    auto more = sized(u"m" + vosk::toWide(std::to_string(i)), kQuarter - 64);
    ASSERT_TRUE(global().enqueueRequest(more, false, &dropped));
  }
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(queuedSenders().size(), 4u);
}

// One request larger than the whole byte bound is dropped by itself; what
// others had waiting stays.
TEST(NEGlobalDataTest, ARequestLargerThanTheBoundDisplacesNobody) {
  NEGlobalData::DroppedRequests dropped;
  for (const char16_t* sender : {u"a", u"b", u"a"}) {
    auto r = sized(sender, 100);
    ASSERT_TRUE(global().enqueueRequest(r, false, &dropped));
  }
  // Its text alone is larger than the bound. Its sender is thereby the heaviest, and its newest
  // request is this very one, so it goes and the three small ones stay. Queueing it still returns
  // true.
  auto huge = sized(u"huge", NEGlobalData::kMaxQueuedRequestBytes / sizeof(char16_t) + 1);
  ASSERT_TRUE(global().enqueueRequest(huge, false, &dropped));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]->getRequestorInfo().sourceId, u"huge");
  EXPECT_EQ(queuedSenders(), (std::vector<std::u16string>{u"a", u"b", u"a"}));
}

TEST(NEGlobalDataTest, QueueingWakesTheWorker) {
  auto r = request(u"GetDataByID");
  ASSERT_TRUE(global().enqueueRequest(r, false));
  // The wait takes the signal with it, as the event resets itself.
  EXPECT_EQ(global().engineEvent.wait(0), platform::WaitResult::kSignaled);
}

TEST(NEGlobalDataTest, RefusedOnceTheEngineStops) {
  auto kept = request(u"A");
  ASSERT_TRUE(global().enqueueRequest(kept, false));
  // Queueing A signalled the event. Without this reset the last wait on it would see A's signal
  // and not show that the refused request woke nobody.
  global().engineEvent.reset();
  global().engineStopping = true;

  auto r = request(u"B");
  // Kept to show that a refusal leaves the pointer untouched: the caller still owns the request
  // and has to deal with it.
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
  // Created after the requests are queued, so it records only what the clearing logs.
  LogCapture log;
  global().clearRequestQueue();
  EXPECT_EQ(global().requestQueueLength(), 0u);
  const auto lines = log.lines();
  // One line for the whole queue, not one for each of the three requests.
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
  // The code is cleared by the switch even though no host is set up here to receive a report.
  EXPECT_EQ(global().pendingErrorCode, 0);
  global().setOnlineMode(true);
  EXPECT_TRUE(global().online);

  const auto lines = log.lines();
  // Exactly one line for each switch; the pending error adds none of its own.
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
  // Set after the host exists, because the switch uses up the code: a report that finds no host is
  // not sent again later.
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
  // The host numbers log lines and messages in one sequence, so the two can be compared.
  EXPECT_LT(offline[0].sequence, sent[0].sequence);

  // The first switch cleared the code, so going offline again has nothing to report and the count
  // stays at two.
  global().setOnlineMode(false);
  global().setOnlineMode(true);
  global().setOnlineMode(false);
  EXPECT_EQ(host.all().size(), 2u);
}

TEST(NEGlobalDataOfflineReportTest, EveryCodeIsReportedByItsNameAndAnUnknownOneWithAnEmptyReason) {
  testing::RealAppletHost host;
  // Code 9 has no name in the table. It is still reported, and its parameter shows up without any
  // text.
  const struct {
    int32_t code;
    std::string reason;
  } kCases[] = {
      {1, "\"CRYPT_INIT_FAILURE\""}, {2, "\"DB_INIT_FAILURE\""}, {3, "\"DB_ENCRYPTION_FAILURE\""},
      {4, "\"DB_WRITE_FAILURE\""},   {9, ""},
  };
  for (const auto& c : kCases) {
    // All cases share one host; the mark limits the search to messages sent from here on, so each
    // case counts only its own.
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
  // Repeated because the two calls overlap only by chance.
  for (int round = 0; round < 20; ++round) {
    const uint64_t from = host.host.mark();
    // Raised once for both threads. Reading the code and clearing it have to be one atomic step,
    // or both could see it and each send a report.
    global().pendingErrorCode = NEGlobalData::kCryptInitFailure;
    std::thread other([] { global().setOnlineMode(false); });
    global().setOnlineMode(false);
    other.join();
    EXPECT_EQ(host.host.messages(hostsim::named(u"zamp.analytics.ets.sendEvent"), from).size(), 1u);
  }
}

TEST(NEGlobalDataTest, AccessTokenGoesOnlineAndIsNeverLogged) {
  // Starts offline, so that both the flag and the single "Mode is online" line come from setting
  // the token.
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
  // Ends the session values only: the proxy user stays, and losing the token does not take the
  // engine offline again.
  global().resetSessionFlags();
  EXPECT_TRUE(global().accessToken.empty());
  EXPECT_TRUE(global().profileGuid.empty());
  EXPECT_EQ(global().proxyUser.get(), u"proxy");
  EXPECT_TRUE(global().online);
}

TEST(NEGlobalDataTest, CurrentTimeIsMilliseconds) {
  using std::chrono::milliseconds;
  const auto millisNow = [] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The clock is read before and after the call, so the value must lie between the two readings,
  // which also proves its unit and epoch.
  const auto before = millisNow();
  const uint64_t first = NEGlobalData::currentTimeMillis();
  EXPECT_GE(first, static_cast<uint64_t>(before));
  EXPECT_LE(first, static_cast<uint64_t>(millisNow()));
  // The next value the clock gives: a clock of whole seconds steps by 1000
  // onto a multiple of 1000, a millisecond clock by about one.
  uint64_t next = first;
  // Bounds the loop: if the value never changed, the check after it would fail instead of the test
  // spinning forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (next == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    next = NEGlobalData::currentTimeMillis();
  }
  ASSERT_GT(next, first);
  // From 5000, a clock of whole seconds steps to 6000 and fails both conditions. A millisecond
  // clock steps to 5001 and passes the first; if the thread was held up for long, a value such as
  // 6203 still passes the second.
  EXPECT_TRUE(next - first < 1000 || next % 1000 != 0) << first << " then " << next;
}

TEST(NEGlobalDataTest, SignalAllEventsWakesEveryWaiter) {
  NEGlobalData& g = global();
  g.signalAllEvents();
  for (platform::AutoResetEvent* e :
       {&g.engineEvent, &g.shutdownEvent1, &g.userStateEvent, &g.shutdownEvent2, &g.shutdownEvent3}) {
    // Each event is polled once, since a successful wait resets it.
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

  // Assignment carries the sign-in state along with the names, so replacing the current user can
  // also sign somebody in.
  global().currentUser = user;
  EXPECT_EQ(global().currentUser.name(), u"Ann");
  EXPECT_TRUE(global().currentUser.isSignedIn());
  // Empties the user id but leaves the sign-in state alone; signing out is a separate step.
  global().currentUser.clearIdentity();
  EXPECT_TRUE(global().currentUser.userId().empty());
  EXPECT_TRUE(global().currentUser.isSignedIn());
}

TEST(NEUserInfoTest, SignInStateWakesAThreadWaitingForTheUser) {
  // A signal left from before would wake the waiter at once, possibly before the state is set.
  global().userStateEvent.reset();
  // Both start with values the test does not expect, so a waiter that never got to write them
  // cannot pass.
  platform::WaitResult result = platform::WaitResult::kFailed;
  int32_t seen = -1;
  std::thread waiter([&] {
    result = global().userStateEvent.wait(kBoundMs);
    seen = global().currentUser.signInState();
  });
  // The state has to be stored before the event is signalled, because the waiter reads it as soon
  // as it wakes. If this runs before the waiter waits, nothing is lost: the event stays signalled
  // until one wait takes it.
  global().currentUser.setSignInState(NEUserInfo::kSignedIn);
  // The join comes before the checks, since result and seen are plain variables written by the
  // other thread.
  waiter.join();
  EXPECT_EQ(result, platform::WaitResult::kSignaled);
  EXPECT_EQ(seen, 1);
}

// The host's thread queues while the worker takes; every request arrives
// once, in order, and the worker never misses a wake-up.
TEST(NEGlobalDataTest, HostQueuesWhileTheWorkerTakes) {
  // Has to stay within kMaxQueuedRequests: a slow worker could leave them all waiting, and the
  // queue would then drop some.
  constexpr int kCount = 500;
  std::vector<std::u16string> taken;
  std::thread worker([&] {
    while (static_cast<int>(taken.size()) < kCount) {
      if (auto r = global().takeFrontRequest()) {
        taken.push_back(r->getAction());
        EXPECT_NE(global().accessToken.get(), u"torn");
        // Goes straight back to the queue. Several requests may have been queued under a single
        // signal, so the worker waits only once the queue is empty.
        continue;
      }
      // After a timeout the worker gives up with too few requests, which the size check after the
      // join reports.
      if (global().engineEvent.wait(kBoundMs) == platform::WaitResult::kTimedOut) return;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    // The last character is different for each request: for i = 12 the action is "2#" followed by
    // U+4E0C. It alone identifies the request in the check of the order.
    auto r = request(std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u"#" +
                     std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
    ASSERT_TRUE(global().enqueueRequest(r, false));
    // Written here while the worker reads it, so get() and set() run at the same time on two
    // threads.
    global().accessToken.set(u"t");  // strings shared with the worker
  }
  worker.join();
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(taken[i].back(), static_cast<char16_t>(0x4E00 + i));
}

}  // namespace
}  // namespace zendrel::NotificationEngine
