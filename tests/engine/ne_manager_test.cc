/*
 * Drives the process-wide engine manager directly and checks its intake, queue order,
 * configuration requests, worker and shutdown. Requests enter through post() or the session
 * events, wait in the queue of NEGlobalData and are run by the worker with a RecordingHandler,
 * which notes them in the journal and can hold the worker at the gate. Tests follow the worker
 * through journal entries and its count of completed passes. Manager, global data, journal and
 * gate live as long as the process, and a shut-down manager queues nothing more, so the tests
 * count on a process of their own.
 */
#include "engine/ne_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "support/real_applet_host.h"
#include "support/xml_shape.h"
#include "requests/ne_request_handler_factory.h"
#include "state/ne_global_data.h"
#include "hostsim/host.h"
#include "support/log_capture.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::xmlShape;
using namespace std::chrono_literals;

// Every wait of these tests is bounded by this, which stays well below the
// default polling interval (60 s): a request that waits for the interval
// instead of running at once makes the test fail.
constexpr auto kBound = 10s;

// Must equal the format the manager logs, character for character, since countLines compares it as
// a whole. A changed log text would turn the checks that expect 0 lines into checks of nothing.
constexpr char16_t kSendingConfigRequest[] = u"Sending request to get WEXA Config param = %s";

// Both are singletons: what a test sets here stays set for the rest of the process.
NEManager& manager() { return NEManager::instance(); }
NEGlobalData& global() { return NEGlobalData::instance(); }

using wexa_test::waitUntil;

// Waits until the worker has completed `count` more passes.
[[nodiscard]] bool waitForPasses(uint64_t count) {
  // The target is fixed at the call, and a pass already under way counts. With 4 passes completed
  // and `count` 2 the target is 6, but pass 5 may have begun before the call; a test that needs
  // one whole pass after an event asks for 2.
  const uint64_t target = manager().completedPassesForTesting() + count;
  return waitUntil([target] { return manager().completedPassesForTesting() >= target; });
}

// Waits until the worker pass that ran the request recorded last has ended;
// the worker is then on its way into its next wait.
[[nodiscard]] bool waitForLastRecordedPassToEnd();

// An engine message with an action and a tag that the test handlers record.
std::u16string message(const std::u16string& action, const std::u16string& tag) {
  // The texts are inserted unescaped, so actions and tags must not contain markup characters.
  return u"<NEMessage action=\"" + action + u"\"><tag>" + tag + u"</tag></NEMessage>";
}

// Runs the intake on the calling thread, so the request is queued, or refused, when this returns.
// The sender matters for the order: a request never overtakes one of the same sender, so tests
// about overtaking name different senders.
void post(const std::u16string& action, const std::u16string& tag,
          const std::u16string& sender = u"ObserverApplet") {
  manager().processEngineMessage(u"zamp.notifications", message(action, tag), sender, u"1.0", 0);
}

std::vector<std::u16string> queuedActions() { return global().queuedActionsForTesting(); }

// Number of captured lines with this format whose message contains `text`.
std::size_t countLines(const wexa_test::LogCapture& logs, const std::u16string& format, const std::u16string& text) {
  // The format must match exactly, while `text` may stand anywhere in the finished message; that
  // way lines of one format are told apart by the value filled in.
  std::size_t n = 0;
  for (const auto& line : logs.lines()) {
    if (line.format == format && line.message.find(text) != std::u16string::npos) ++n;
  }
  return n;
}

// What the test handlers did, in order; any thread.
class Journal {
 public:
  void add(const std::u16string& entry) {
    // Handlers add entries on the worker thread while the test thread reads them.
    std::lock_guard<std::mutex> guard(mu_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so the caller can go through it while the worker keeps
  // adding.
  [[nodiscard]] std::vector<std::u16string> entries() const {
    std::lock_guard<std::mutex> guard(mu_);
    return entries_;
  }
  // Waits for at least `size` entries and takes the lock anew for each look, so the worker is not
  // kept from adding. More entries may already be there on return, which is why tests then compare
  // the whole list.
  [[nodiscard]] bool waitForSize(std::size_t size) const {
    return waitUntil([this, size] { return entries().size() >= size; });
  }
  // Looks once and does not wait; a "not contained" result is final only when the worker has
  // ended.
  [[nodiscard]] bool contains(const std::u16string& entry) const {
    const auto all = entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::u16string> entries_;
};

// Lets a handler tagged "block" hold the worker until the test opens the
// gate or the handler is cancelled.
class Gate {
 public:
  // Opening is permanent: no method closes the gate again, so a later "block" request in the same
  // process would pass straight through.
  void open() {
    {
      // The flag changes under the mutex that pass() holds between testing it and going to sleep;
      // otherwise the wake-up could fall into that gap and be lost.
      std::lock_guard<std::mutex> guard(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Lets the waiting handler go just as open() does, but leaves a flag of its own, by which a test
  // can tell that the engine cancelled the request.
  void cancel() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  // True when opened or cancelled within the bound.
  bool pass() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    // Wakes a test in waitEntered(). The two kinds of waiters share one condition variable, so
    // notify_all is needed: notify_one could wake the wrong one.
    cv_.notify_all();
    // Twice the tests' own bound, 20 s against 10 s, so a test gives up before the handler does.
    // On a time-out the result is false and the worker goes on instead of hanging for good.
    return cv_.wait_for(lock, 2 * kBound, [this] { return open_ || cancelled_; });
  }
  // Returns at once if the handler has already arrived, since `entered_` is never reset.
  [[nodiscard]] bool waitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [this] { return entered_; });
  }
  [[nodiscard]] bool cancelled() {
    std::lock_guard<std::mutex> guard(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  bool cancelled_ = false;
};

// Created on first use and kept until the process ends, so the test thread and the worker can both
// reach it at whatever time.
Journal& journal() {
  static Journal j;
  return j;
}
// The number of worker passes completed before the pass that ran the
// request recorded last.
std::atomic<uint64_t>& lastRecordedPass() {
  // Atomic because the worker writes it in a handler while the test thread reads it.
  static std::atomic<uint64_t> pass{0};
  return pass;
}
Gate& gate() {
  static Gate g;
  return g;
}

// Serves every action that has a handler class. Records "<action>:<tag>";
// sign-in and sign-out change the sign-in state as the login handler does;
// "block" waits at the gate, "fail" records a requestor and fails.
class RecordingHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;

  bool executeRequest() override {
    // Stored before the journal entry is added. A test that has seen the entry then reads the
    // number of this pass; in the opposite order it could read an older number and take an earlier
    // pass for the finished one.
    lastRecordedPass().store(manager().completedPassesForTesting());
    const std::u16string action = request().getAction();
    vosk::XMLParser parser;
    std::u16string tag;
    // A document without a tag, such as that of a real sign-in event, leaves the tag empty and is
    // recorded as "SignInOperation:". The result can be ignored for that reason.
    if (parser.initWithXMLString(request().getRequestXml())) (void)parser.stringValueForXQuery(u"/NEMessage/tag", tag);
    journal().add(action + u":" + tag);
    // Changes after the journal entry was made, so a test that has seen the entry must still wait
    // for the state itself.
    if (action == action_name::kSignInOperation) global().currentUser.setSignInState(NEUserInfo::kSignedIn);
    if (action == action_name::kSignOutOperation) global().currentUser.setSignInState(NEUserInfo::kSignedOut);
    // The worker stays inside this pass while the handler waits, so whatever is posted meanwhile
    // piles up in the queue, and its order can be checked afterwards.
    if (tag == u"block") {
      const bool passed = gate().pass();
      // The shutdown test reads this line from the log to show that the handler ended before the
      // worker was reported closed.
      vosk::logEngine(30, u"RecordingHandler", u"blocking request finished");
      journal().add(passed ? u"block passed" : u"block timed out");
    }
    if (tag == u"fail") {
      // The name recorded here is the one the manager puts into its failure line once false is
      // returned.
      recordRequestor(u"failing.observer");
      return false;
    }
    return true;
  }
  // Comes from another thread while executeRequest() waits in pass(), since the worker itself is
  // held there. It only sets the gate's flag; the handler then finishes by itself.
  bool cancelCurrentRequest() override {
    gate().cancel();
    return true;
  }
};

std::unique_ptr<IRequestHandler> makeRecordingHandler(std::unique_ptr<NErequest>& request, NEGlobalData& data) {
  // An action without a handler class gets no handler, as with the real factory. The request has
  // not been moved at this point and stays with the caller, which still needs its action for the
  // log line.
  if (requestHandlerKind(request->getActionId(request->getAction())) == RequestHandlerKind::kNone) return nullptr;
  return std::make_unique<RecordingHandler>(std::move(request), data);
}

bool waitForLastRecordedPassToEnd() {
  // The stored number counts the passes completed before the recording one. If it is 4, the
  // recording pass becomes the fifth, so the wait ends when the counter exceeds 4.
  const uint64_t pass = lastRecordedPass().load();
  return waitUntil([pass] { return manager().completedPassesForTesting() > pass; });
}

class NEManagerTest : public ::testing::Test {
 protected:
  // Replaces the handlers before a test queues its first request, so no request of a test reaches
  // a real handler.
  void SetUp() override { setRequestHandlerFactoryForTesting(&makeRecordingHandler); }
  void TearDown() override {
    // A test that failed while a handler was held would otherwise leave the worker waiting at the
    // gate.
    gate().open();
    // Returns after the worker has ended. Only then may the factory be reset, or a request still
    // in the queue could be run by a real handler.
    manager().handleShutdownEvent();
    setRequestHandlerFactoryForTesting({});
  }

  // Under a host, the applet's initialisation may have started the engine
  // already; a second start leaves the running worker alone.
  static void start() {
    (void)manager().startNotificationEngine();
    // The start does not promise that the worker is already running when it returns, so the state
    // is polled.
    ASSERT_TRUE(waitUntil([] { return manager().state() == NEManager::kStateRunning; }));
  }
  // Signs in through the worker and waits until the sign-in has run.
  static void signIn() {
    // Counting from the present size lets the helper work when the journal already holds entries.
    const std::size_t before = journal().entries().size();
    manager().handleSignInEvent(u"Ann", u"ann@example.org", u"u-17", u"token");
    ASSERT_TRUE(journal().waitForSize(before + 1));
    // The handler records the request first and changes the state second, so the journal entry
    // alone does not prove the sign-in.
    ASSERT_TRUE(waitUntil([] { return global().currentUser.isSignedIn(); }));
    // Lets the pass that ran the sign-in end. What a test posts next then meets a worker on its
    // way into its wait, not one in the middle of that pass.
    ASSERT_TRUE(waitForLastRecordedPassToEnd());
  }
  // Takes the same route as a configuration from the server, a small document, and reads the value
  // back, because a test with a wrong interval could pass or fail for the wrong reason.
  static void setPollingIntervalSeconds(int32_t seconds) {
    ASSERT_TRUE(global().configurationManager.applyConfigurationXml(
        u"<notification-configuration version=\"2\"><config-params><config-param key=\"NEPollingInterval\">" +
        vosk::toWide(std::to_string(seconds)) + u"</config-param></config-params></notification-configuration>"));
    ASSERT_EQ(global().configurationManager.getIntValue(u"NEPollingInterval"), seconds);
  }
};

// --- Intake --------------------------------------------------------------

TEST_F(NEManagerTest, IntakeQueuesAtTheHeadOnlyForFetchByIdAndRegistrationsWhileSignedIn) {
  // The worker is not started in this test, so the queue keeps exactly what the intake put there.
  const struct {
    const char16_t* action;
    bool signedIn;
    bool atHead;
  } kCases[] = {
      {u"GetDataByID", true, true},        {u"RegisterObserver", true, true},
      {u"RegisterObservers", true, true},  {u"GetDataByID", false, false},
      {u"RegisterObserver", false, false}, {u"GetDataByTime", true, false},
      {u"PostNotification", true, false},  {u"FetchNotifications", true, false},
      {u"UnregisterObserver", true, false},
  };
  for (const auto& c : kCases) {
    global().clearRequestQueue();
    global().currentUser.setSignInState(c.signedIn ? NEUserInfo::kSignedIn : NEUserInfo::kSignedOut);
    // Comes from another sender on purpose. Behind a waiting request of its own sender the new one
    // could not go to the head, and the table would show the sender rule instead of the action
    // rule.
    post(u"PostNotification", u"waiting", u"PostingApplet");
    post(c.action, u"new");
    // The queue is read head first: an overtaking action stands before the waiting post, all
    // others behind it.
    const std::vector<std::u16string> expected =
        c.atHead ? std::vector<std::u16string>{c.action, u"PostNotification"}
                 : std::vector<std::u16string>{u"PostNotification", c.action};
    EXPECT_EQ(queuedActions(), expected) << vosk::toUtf8(c.action) << " signed in " << c.signedIn;
  }
}

// Only the host's session events make sign-in and sign-out requests: one
// sent as an engine message would sign in a user of the sender's choosing.
TEST_F(NEManagerTest, SignInAndSignOutSentAsEngineMessagesAreRefused) {
  for (const char16_t* action : {u"SignInOperation", u"SignOutOperation"}) {
    // The refusal must not depend on the session: a signed-out engine is not to be signed in this
    // way, nor a signed-in one switched to another user.
    for (const bool signedIn : {false, true}) {
      SCOPED_TRACE(vosk::toUtf8(action) + (signedIn ? " signed in" : " signed out"));
      global().clearRequestQueue();
      global().currentUser.setSignInState(signedIn ? NEUserInfo::kSignedIn : NEUserInfo::kSignedOut);
      post(u"PostNotification", u"waiting", u"PostingApplet");
      // Created after the waiting post, so the capture holds nothing but the lines of the refused
      // message.
      wexa_test::LogCapture logs;
      manager().processEngineMessage(u"zamp.notifications",
                                     u"<NEMessage action=\"" + std::u16string(action) +
                                         u"\"><user-id>victim</user-id></NEMessage>",
                                     u"Intruder", u"1.0", 0);
      EXPECT_EQ(queuedActions(), std::vector<std::u16string>{u"PostNotification"});
      std::vector<wexa_test::LogLine> refusals;
      for (const wexa_test::LogLine& line : logs.lines()) {
        // Collects by level instead of by the known format, so an unexpected second complaint
        // would break the count too.
        if (line.level >= 40) refusals.push_back(line);
      }
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0].format, u"Refused engine message with action: %s from: %s");
      EXPECT_EQ(refusals[0].message,
                u"Refused engine message with action: " + std::u16string(action) + u" from: Intruder");
    }
  }
}

TEST_F(NEManagerTest, IntakeKeepsTheSendersRoutingValuesAndTheText) {
  const std::u16string text = message(u"GetDataByTime", u"t");
  // The flag is 1 here, while post() passes 0, so a value lost on the way would be noticed. The
  // same goes for the version "4.5".
  manager().processEngineMessage(u"zamp.notifications", text, u"SenderApplet", u"4.5", 1);
  auto request = global().takeFrontRequest();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->getRequestXml(), text);
  const RequestorInfo info = request->getRequestorInfo();
  EXPECT_EQ(info.sourceId, u"SenderApplet");
  EXPECT_EQ(info.sourceVersion, u"4.5");
  EXPECT_EQ(info.requestorFlag, 1);
}

TEST_F(NEManagerTest, IntakeDropsEmptyDataSilentlyAndMessagesWithoutActionAfterLoggingThem) {
  wexa_test::LogCapture logs;
  manager().processEngineMessage(u"zamp.notifications", u"", u"A", u"1.0", 0);
  // Empty data leaves no trace at all, unlike the unusable messages below, which are at least
  // logged.
  EXPECT_TRUE(logs.lines().empty());

  const char16_t kArrived[] = u"The message with type: %s has arrived to NE with requestAction = %s";
  // Three ways of having no action: the attribute is missing, it is empty, or the text is no XML.
  // All end in the same line with nothing after the equals sign.
  for (const char16_t* data : {u"<NEMessage><type>x</type></NEMessage>", u"<NEMessage action=\"\"/>", u"garbage"}) {
    logs.clear();
    manager().processEngineMessage(u"my.type", data, u"A", u"1.0", 0);
    EXPECT_TRUE(logs.contains(10, u"NEManager", kArrived));
    EXPECT_TRUE(logs.anyMessageContains(u"The message with type: my.type has arrived to NE with requestAction = "));
  }
  EXPECT_EQ(global().requestQueueLength(), 0u);
}

TEST_F(NEManagerTest, AfterShutdownAMessageIsLoggedButNotQueued) {
  // No worker was started here; the shutdown still has to move the manager to its stopping state,
  // in which nothing more is queued.
  manager().handleShutdownEvent();
  wexa_test::LogCapture logs;
  post(u"GetDataByID", u"late");
  // The engine's own session events are held to the same rule as messages from applets.
  manager().handleSignInEvent(u"", u"", u"", u"");
  EXPECT_TRUE(logs.anyMessageContains(u"has arrived to NE with requestAction = GetDataByID"));
  EXPECT_EQ(global().requestQueueLength(), 0u);
  EXPECT_EQ(manager().state(), NEManager::kStateStopping);
}

// --- Session events ------------------------------------------------------

TEST_F(NEManagerTest, SignInQueuesItsDocumentAtTheHeadAndNeverLogsTheToken) {
  const struct {
    std::u16string name, email, userId, token;
    std::string shape;
  } kCases[] = {
      {u"Ann", u"ann@example.org", u"u-17", u"secret-token-1",
       "NEMessage[action=SignInOperation]{name\"Ann\" email\"ann@example.org\" user-id\"u-17\" "
       "access-token\"secret-token-1\"}"},
      {u"", u"", u"", u"", "NEMessage[action=SignInOperation]{name email user-id access-token}"},
  };
  for (const auto& c : kCases) {
    wexa_test::LogCapture logs;
    global().clearRequestQueue();
    // Something has to be waiting already, or the sign-in would be at the head wherever it was put
    // in.
    post(u"PostNotification", u"waiting");
    // Set to another name first, so that the change to "UNCEngine" can be seen.
    global().currentRequestor.set(u"someone.else");
    manager().handleSignInEvent(c.name, c.email, c.userId, c.token);

    EXPECT_EQ(global().currentRequestor.get(), u"UNCEngine");
    auto request = global().takeFrontRequest();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getAction(), u"SignInOperation");
    EXPECT_EQ(xmlShape(request->getRequestXml()), c.shape);
    // The request was made by the engine itself, so there is no applet to send an answer to.
    EXPECT_EQ(request->getRequestorInfo().sourceId, u"");
    EXPECT_TRUE(logs.contains(10, u"NEManager", u"NEManager::handleSignInEvent"));
    // An empty search text is found in every line, so the check makes sense only where there is a
    // token.
    if (!c.token.empty()) {
      EXPECT_FALSE(logs.anyMessageContains(c.token));
    }
  }
}

TEST_F(NEManagerTest, SignOutLeavesOnlyTheSignOutRequest) {
  // Five posts and five fetches, so the sign-out is shown to drop requests of different kinds. Of
  // the ten none may remain.
  for (int i = 0; i < 10; ++i) post(i % 2 == 0 ? u"PostNotification" : u"GetDataByTime", u"waiting");
  ASSERT_EQ(global().requestQueueLength(), 10u);
  // Token and profile id are given values first; otherwise finding them empty afterwards would
  // prove nothing.
  global().accessToken.set(u"token");
  global().profileGuid.set(u"guid");

  wexa_test::LogCapture logs;
  manager().handleSignOutEvent();

  ASSERT_EQ(global().requestQueueLength(), 1u);
  auto request = global().takeFrontRequest();
  EXPECT_EQ(request->getAction(), u"SignOutOperation");
  EXPECT_EQ(xmlShape(request->getRequestXml()), "NEMessage[action=SignOutOperation]");
  EXPECT_TRUE(global().accessToken.empty());
  EXPECT_TRUE(global().profileGuid.empty());
  EXPECT_EQ(global().currentRequestor.get(), u"UNCEngine");
  EXPECT_TRUE(logs.contains(10, u"NEManager", u"NEManager::handleSignOutEvent"));
  EXPECT_TRUE(logs.contains(30, u"NEGlobalData", u"Clearing Request Queue"));
}

// --- Configuration requests and answers ----------------------------------

TEST_F(NEManagerTest, ServerUrlAnswerIsTakenOnce) {
  // Needed before the answer: one that was not asked for is ignored.
  manager().requestConfigParams();
  wexa_test::LogCapture logs;
  const std::u16string before = global().configurationManager.serverUrl();
  manager().handleConfigParamResponse(u"<response><value>https://redirect.example/wexa</value></response>");
  EXPECT_TRUE(manager().serverUrlReceived());
  EXPECT_EQ(global().configurationManager.serverUrl(), u"https://redirect.example/wexa");
  EXPECT_EQ(global().configurationManager.stringValue(u"NEServerURL"), u"https://redirect.example/wexa");
  // Makes sure the address was not the configured one from the start, in which case the
  // comparisons above would hold without the answer having done anything.
  EXPECT_NE(before, u"https://redirect.example/wexa");
  EXPECT_TRUE(logs.contains(10, u"NEManager", u"Redirection Url received = %s"));

  logs.clear();
  // The first answer ended the waiting, so the second neither changes the address nor writes a log
  // line.
  manager().handleConfigParamResponse(u"<response><value>https://second.example</value></response>");
  EXPECT_EQ(global().configurationManager.serverUrl(), u"https://redirect.example/wexa");
  EXPECT_TRUE(logs.lines().empty());
}

// The flags live in the process-wide manager: each answer is the first one
// of a test process of its own.
class UnusableServerUrlAnswerTest : public NEManagerTest, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(UnusableServerUrlAnswerTest, StillCountsAndChangesNothing) {
  manager().requestConfigParams();
  const std::u16string before = global().configurationManager.serverUrl();
  manager().handleConfigParamResponse(GetParam());
  // Even an answer without a usable address counts as received. If it did not, the engine would go
  // on asking a host that has nothing better to say.
  EXPECT_TRUE(manager().serverUrlReceived());
  EXPECT_EQ(global().configurationManager.serverUrl(), before);
  wexa_test::LogCapture logs;
  manager().requestConfigParams();
  EXPECT_EQ(countLines(logs, kSendingConfigRequest, u"= NEServerURL"), 0u);
}

// The cases are empty text, text that is no XML, a missing value, an empty value, and a value
// under the wrong root element. The last one holds a proper address, so it shows that the place in
// the document counts as well.
INSTANTIATE_TEST_SUITE_P(Answers, UnusableServerUrlAnswerTest,
                         ::testing::Values(u"", u"not xml", u"<response/>", u"<response><value/></response>",
                                           u"<other><value>https://x.example</value></other>"),
                         [](const ::testing::TestParamInfo<const char16_t*>& info) {
                           // Names come from the index because the answers contain characters that
                           // GoogleTest does not allow in test names.
                           return "Answer" + std::to_string(info.index);
                         });

// An answer is taken only while the engine waits for it: one that comes
// before the engine asked (another sender's, or a stale one) changes
// nothing, and the real answer that follows the request is still taken. A
// new sign-in asks again and takes the next answer.
TEST_F(NEManagerTest, AnAnswerIsTakenOnlyWhileItIsAwaited) {
  const std::u16string before = global().configurationManager.serverUrl();
  manager().handleConfigParamResponse(u"<response><value>https://early.example/wexa</value></response>");
  manager().handleServerConfigXml(u"<response><value><notification-configuration version=\"9\"/></value></response>");
  // Neither flag may be set by the early answers, or the engine would stop asking before it had
  // got the real ones.
  EXPECT_FALSE(manager().serverUrlReceived());
  EXPECT_FALSE(manager().serverConfigReceived());
  EXPECT_EQ(global().configurationManager.serverUrl(), before);
  EXPECT_NE(global().configurationManager.stringValue(u"version"), u"9");

  manager().requestConfigParams();
  manager().handleConfigParamResponse(u"<response><value>https://first.example/wexa</value></response>");
  EXPECT_EQ(global().configurationManager.serverUrl(), u"https://first.example/wexa");

  wexa_test::LogCapture logs;
  // Asks for both values again, though the address had already been answered, and makes the
  // manager ready to take one new answer. The second address is therefore taken and the third,
  // which follows it, is not.
  manager().restartConfigParams();
  EXPECT_EQ(countLines(logs, kSendingConfigRequest, u"= NEServerURL"), 1u);
  EXPECT_EQ(countLines(logs, kSendingConfigRequest, u"= NEServerConfigXML"), 1u);
  manager().handleConfigParamResponse(u"<response><value>https://second.example/wexa</value></response>");
  EXPECT_EQ(global().configurationManager.serverUrl(), u"https://second.example/wexa");
  manager().handleConfigParamResponse(u"<response><value>https://third.example/wexa</value></response>");
  EXPECT_EQ(global().configurationManager.serverUrl(), u"https://second.example/wexa");
}

TEST_F(NEManagerTest, ServerConfigurationWithoutValueStopsTheRequestsAndLeavesItPending) {
  manager().requestConfigParams();
  // Two states are kept apart here: an answer has come, so the engine stops asking, but no
  // configuration was applied, so configurationPending stays true.
  manager().handleServerConfigXml(u"<response><other>1</other></response>");
  EXPECT_TRUE(manager().serverConfigReceived());
  EXPECT_TRUE(global().configurationPending);
  wexa_test::LogCapture logs;
  manager().requestConfigParams();
  EXPECT_EQ(countLines(logs, kSendingConfigRequest, u"= NEServerConfigXML"), 0u);
}

TEST_F(NEManagerTest, ServerConfigurationAnswerIsAppliedOnce) {
  // Starts from the defaults, so that the interval of 120 and the version 7 can only come from the
  // answer.
  global().configurationManager.setDefaultConfiguration();
  // The document travels as the text of //response/value.
  vosk::XMLParser answer;
  vosk::XmlNode root;
  ASSERT_TRUE(answer.initWithXMLString(u"<response/>") && answer.getRootNode(root));
  // The configuration is added as text, not as child elements, so its markup is escaped in the
  // finished answer and has to be parsed a second time by the receiver.
  ASSERT_TRUE(answer.addChildToNode(
      u"value",
      u"<notification-configuration version=\"7\"><config-params>"
      u"<config-param key=\"NEPollingInterval\">120</config-param></config-params></notification-configuration>",
      root));
  std::u16string data;
  ASSERT_TRUE(answer.getXMLString(data));

  manager().requestConfigParams();
  wexa_test::LogCapture logs;
  manager().handleServerConfigXml(data);
  EXPECT_FALSE(global().configurationPending);
  EXPECT_EQ(global().configurationManager.getIntValue(u"NEPollingInterval"), 120);
  EXPECT_EQ(global().configurationManager.stringValue(u"version"), u"7");
  EXPECT_TRUE(logs.contains(10, u"NEManager", u"Config XML received = %s"));

  logs.clear();
  // The same document again: without a log line and without being applied, since the first answer
  // ended the waiting.
  manager().handleServerConfigXml(data);
  EXPECT_TRUE(logs.lines().empty());
}

// --- The worker ----------------------------------------------------------

TEST_F(NEManagerTest, PollingWaitSaturatesAndNeverSpins) {
  // Seconds times 1000, held between 1000 and 2147483647. 2147483 s gives 2147483000 ms and still
  // fits; 2147484 s would give 2147484000 and is capped. In 32 bits 4294968 s would come out as
  // 4294968000 - 4294967296 = 704 ms, a worker that hardly waits. Zero and negative values become
  // one second.
  const struct {
    int32_t seconds;
    int64_t ms;
  } kCases[] = {
      {60, 60000},
      {1, 1000},
      {2147483, 2147483000},
      {2147484, 2147483647},                                  // would wrap to a negative 32-bit value
      {4294968, 2147483647},                                  // would wrap to a tiny positive one
      {std::numeric_limits<int32_t>::max(), 2147483647},     // "INF"
      {0, 1000},
      {-5, 1000},
      {std::numeric_limits<int32_t>::min(), 1000},
  };
  for (const auto& c : kCases) EXPECT_EQ(NEManager::pollingWaitMs(c.seconds), c.ms) << c.seconds;
}

TEST_F(NEManagerTest, WorkerStartsRunningAndLogsItsStart) {
  wexa_test::LogCapture logs;
  // Holds only in a process in which the manager has not been started before.
  EXPECT_EQ(manager().state(), NEManager::kStateCreated);
  start();
  ASSERT_TRUE(waitUntil([] { return manager().state() == NEManager::kStateRunning; }));
  EXPECT_TRUE(logs.contains(10, u"NEManager", u"NEManager::startNotificationEngine"));
  // Written by the worker thread itself, so it may come later than the running state and has to be
  // waited for.
  ASSERT_TRUE(waitUntil([&logs] { return logs.contains(30, u"NEManager", u"NEManager::ThreadProc"); }));
  EXPECT_EQ(global().configurationManager.getIntValue(u"NEPollingInterval"), 60);
}

TEST_F(NEManagerTest, FetchByIdAfterSignInOvertakesTenWaitingPosts) {
  start();
  signIn();
  // Holds the worker, so that the twelve requests posted next are all in the queue before one of
  // them is taken.
  post(u"PostNotification", u"block");
  ASSERT_TRUE(gate().waitEntered());
  // Posts of other senders: a request never passes its own sender's.
  for (int i = 0; i < 10; ++i) post(u"PostNotification", u"p" + vosk::toWide(std::to_string(i)), u"PostingApplet");
  post(u"GetDataByID", u"g", u"ReadingApplet");
  post(u"RegisterObserver", u"r", u"WatchingApplet");  // arrives last, runs first
  gate().open();

  // One entry for the sign-in, two for the blocking post and twelve for the queued requests make
  // 15.
  ASSERT_TRUE(journal().waitForSize(15));
  std::vector<std::u16string> expected = {u"SignInOperation:", u"PostNotification:block", u"block passed",
                                          u"RegisterObserver:r", u"GetDataByID:g"};
  // The ten posts follow in the order they arrived; overtaking them does not change their order
  // among themselves.
  for (int i = 0; i < 10; ++i) expected.push_back(u"PostNotification:p" + vosk::toWide(std::to_string(i)));
  EXPECT_EQ(journal().entries(), expected);
}

TEST_F(NEManagerTest, RequestsBeforeSignInWaitInOrderAndRunRightAfterIt) {
  start();
  post(u"GetDataByTime", u"t");
  post(u"GetDataByID", u"g");
  post(u"PostNotification", u"p");
  // Let the worker take the head request and put it back at least once.
  ASSERT_TRUE(waitForPasses(2));
  // The worker took the first request, found nobody signed in and put it back without running it.
  EXPECT_TRUE(journal().entries().empty());

  manager().handleSignInEvent(u"Ann", u"ann@example.org", u"u-17", u"token");
  ASSERT_TRUE(journal().waitForSize(4));
  // GetDataByID does not overtake GetDataByTime here: it arrived while nobody was signed in, and
  // the sign-in does not reorder what is already waiting.
  EXPECT_EQ(journal().entries(), (std::vector<std::u16string>{u"SignInOperation:", u"GetDataByTime:t",
                                                              u"GetDataByID:g", u"PostNotification:p"}));
}

TEST_F(NEManagerTest, ASignInSentAsAnEngineMessageNeverRuns) {
  start();
  post(u"GetDataByTime", u"t");
  ASSERT_TRUE(waitForPasses(1));
  // Refused by the intake. Had it been queued and run, its tag would appear in the journal as
  // "SignInOperation:observer".
  post(u"SignInOperation", u"observer");
  manager().handleSignInEvent(u"Ann", u"ann@example.org", u"u-17", u"token");
  ASSERT_TRUE(journal().waitForSize(2));
  EXPECT_EQ(journal().entries(), (std::vector<std::u16string>{u"SignInOperation:", u"GetDataByTime:t"}));
}

TEST_F(NEManagerTest, PutBackKeepsSignInAndSignOutRequestsAhead) {
  // The last row shows that putting back does more than insert: session requests from anywhere in
  // the queue come to the front in their own order, then the returned request, then the rest. From
  // A, SignIn, B, SignOut it makes SignIn, SignOut, X, A, B.
  const struct {
    std::vector<std::u16string> queue;  // head first
    std::vector<std::u16string> after;  // after putting back "X"
  } kCases[] = {
      {{}, {u"X"}},
      {{u"A", u"B"}, {u"X", u"A", u"B"}},
      {{u"SignInOperation", u"A"}, {u"SignInOperation", u"X", u"A"}},
      {{u"SignOutOperation", u"SignInOperation", u"A"}, {u"SignOutOperation", u"SignInOperation", u"X", u"A"}},
      {{u"A", u"SignInOperation", u"B", u"SignOutOperation"},
       {u"SignInOperation", u"SignOutOperation", u"X", u"A", u"B"}},
  };
  for (const auto& c : kCases) {
    global().clearRequestQueue();
    for (const auto& action : c.queue) {
      auto r = std::make_unique<NErequest>(action);
      // False appends at the tail, so the queue ends up in the order in which the table lists it.
      ASSERT_TRUE(global().enqueueRequest(r, false));
    }
    auto x = std::make_unique<NErequest>(u"X");
    ASSERT_TRUE(global().putBackRequest(x));
    EXPECT_EQ(queuedActions(), c.after);
  }
}

TEST_F(NEManagerTest, ARequestQueuedWhileTheWorkerWaitsRunsAtOnce) {
  start();
  signIn();  // the worker is now back in its polling wait
  post(u"GetDataByTime", u"t");
  // The sign-in and this request. The interval is still the default, so a request left until the
  // next poll would not arrive within the bound.
  ASSERT_TRUE(journal().waitForSize(2));
  EXPECT_EQ(journal().entries().back(), u"GetDataByTime:t");
}

TEST_F(NEManagerTest, ADroppedRequestLeavesTheWorkerAwakeForTheRest) {
  wexa_test::LogCapture logs;
  start();
  signIn();
  post(u"PostNotification", u"block");
  ASSERT_TRUE(gate().waitEntered());
  // Neither action gets a handler from the factory, so the worker has to drop two requests in a
  // row and still go on to the third without waiting for the interval.
  post(u"FetchNotifications", u"dropped");
  post(u"UnknownAction", u"dropped too");
  post(u"GetDataByTime", u"t");
  gate().open();

  // The sign-in, two entries for the blocking post, and the fetch; the dropped requests leave
  // none.
  ASSERT_TRUE(journal().waitForSize(4));
  EXPECT_EQ(journal().entries().back(), u"GetDataByTime:t");
  EXPECT_TRUE(logs.contains(40, u"NEManager", u"Invalid request with action: %s"));
  EXPECT_TRUE(logs.anyMessageContains(u"Invalid request with action: FetchNotifications"));
  EXPECT_TRUE(logs.anyMessageContains(u"Invalid request with action: UnknownAction"));
}

TEST_F(NEManagerTest, ASignInAfterSignOutRunsAtOnce) {
  start();
  signIn();
  manager().handleSignOutEvent();
  ASSERT_TRUE(journal().waitForSize(2));
  // The journal entry comes before the state changes, so the state is waited for separately before
  // the next sign-in.
  ASSERT_TRUE(waitUntil([] { return !global().currentUser.isSignedIn(); }));
  // The worker now waits for the next request, with no time-out.
  manager().handleSignInEvent(u"Bob", u"bob@example.org", u"u-18", u"token");
  ASSERT_TRUE(journal().waitForSize(3));
  EXPECT_EQ(journal().entries(),
            (std::vector<std::u16string>{u"SignInOperation:", u"SignOutOperation:", u"SignInOperation:"}));
}

TEST_F(NEManagerTest, AFailedRequestIsLoggedWithTheLastRequestor) {
  wexa_test::LogCapture logs;
  start();
  signIn();
  post(u"DeleteNotificationsByID", u"fail");
  // The worker writes this line after the handler has returned false, so the journal entry would
  // be too early a signal.
  ASSERT_TRUE(waitUntil([&logs] {
    return logs.contains(40, u"NEManager", u"Not able to execute the request for action: %s by requestor: %s");
  }));
  EXPECT_TRUE(logs.anyMessageContains(
      u"Not able to execute the request for action: DeleteNotificationsByID by requestor: failing.observer"));
}

TEST_F(NEManagerTest, ShutdownWhileAHandlerRunsCancelsItWaitsForTheWorkerAndRefusesLaterRequests) {
  wexa_test::LogCapture logs;
  start();
  signIn();
  global().accessToken.set(u"token");
  post(u"PostNotification", u"block");
  ASSERT_TRUE(gate().waitEntered());
  // Queued while the handler holds the worker. The shutdown has to discard it, not run it after
  // the cancelled one.
  post(u"PostNotification", u"behind");

  // Called while the worker sits in the handler. It cancels the handler and returns only after the
  // worker has ended, so the checks below need no waiting.
  manager().handleShutdownEvent();

  EXPECT_TRUE(gate().cancelled());
  // A cancelled wait counts as passed; "block timed out" would mean that the shutdown had not
  // reached the handler.
  EXPECT_TRUE(journal().contains(u"block passed"));
  EXPECT_FALSE(journal().contains(u"PostNotification:behind"));
  EXPECT_EQ(manager().state(), NEManager::kStateStopping);
  EXPECT_TRUE(global().engineStopping);
  EXPECT_TRUE(global().accessToken.empty());
  EXPECT_FALSE(global().online);
  EXPECT_EQ(global().requestQueueLength(), 0u);

  // The handler finished before the worker was reported closed.
  std::vector<std::u16string> order;
  for (const auto& line : logs.lines()) {
    // Keeps six formats and leaves out other lines, so the test does not depend on what else is
    // logged meanwhile.
    if (line.format == u"Handling shutdown event" || line.format == u"blocking request finished" ||
        line.format == u"Handling shutdown event:NEMgrThread closed" ||
        line.format == u"Handling shutdown event finished" || line.format == u"Clearing Request Queue" ||
        line.format == u"Mode is offline") {
      order.push_back(line.format);
    }
  }
  // The handler may finish any time after it was cancelled, so it is
  // compared only with the closing lines.
  auto position = [&order](const std::u16string& f) { return std::find(order.begin(), order.end(), f) - order.begin(); };
  EXPECT_LT(position(u"Handling shutdown event"), position(u"Mode is offline"));
  EXPECT_LT(position(u"Mode is offline"), position(u"Clearing Request Queue"));
  EXPECT_LT(position(u"blocking request finished"), position(u"Handling shutdown event:NEMgrThread closed"));
  EXPECT_LT(position(u"Handling shutdown event:NEMgrThread closed"), position(u"Handling shutdown event finished"));
  // A line that never came gets the end position and could still pass as the later one of a
  // comparison, so the number of lines is checked as well.
  EXPECT_EQ(order.size(), 6u);

  post(u"GetDataByID", u"late");
  EXPECT_EQ(global().requestQueueLength(), 0u);
  EXPECT_FALSE(journal().contains(u"GetDataByID:late"));

  // A second shutdown only repeats the resets and the log lines.
  logs.clear();
  // TearDown relies on this: it shuts the manager down again after tests that have already done so
  // themselves.
  manager().handleShutdownEvent();
  EXPECT_TRUE(logs.contains(30, u"NEManager", u"Handling shutdown event finished"));
}

// --- Messages that leave the engine, seen by hostsim ----------------------

// The engine's messages leave through the applet's message layer, which
// hostsim initialises as the host does. The engine is shut down (TearDown)
// before the host goes away.
class NEManagerHostTest : public NEManagerTest {
 protected:
  static hostsim::MessagePredicate configRequestFor(std::u16string key) {
    // The key is captured by value because the returned predicate outlives this call. The name is
    // tested first, so only configuration requests are parsed for their key.
    return [key](const hostsim::SentMessage& m) {
      return m.name == u"zamp.app.GetConfigParamRequest" && m.xml().text("/request/key") == key;
    };
  }
  [[nodiscard]] std::size_t configRequests(const std::u16string& key) const {
    return host_.sent(configRequestFor(key)).size();
  }

  // Built with the fixture, so the host exists before SetUp, and destroyed with it, after TearDown
  // has stopped the engine that sends through it.
  testing::RealAppletHost host_;
};

TEST_F(NEManagerHostTest, StartRegistersTheMessageTypeWithTheCommandCentre) {
  start();
  const auto sent = host_.sent(hostsim::named(u"ZAMP.CmdCntr.registerMsg"));
  ASSERT_FALSE(sent.empty());
  for (const hostsim::SentMessage& m : sent) {
    EXPECT_EQ(m.targetType, u"CmdCtr");
    EXPECT_EQ(xmlShape(m.data), "msgTypes{msgType\"zamp.notifications\"}");
  }
}

TEST_F(NEManagerHostTest, ConfigurationRequestsGoToTheCommandCentreWithAFreshIdEach) {
  // Each call sends a request for the address and one for the configuration. No answer comes in
  // between, so the second call repeats both and four messages result.
  manager().requestConfigParams();
  manager().requestConfigParams();
  const auto sent = host_.sent(hostsim::named(u"zamp.app.GetConfigParamRequest"));
  ASSERT_EQ(sent.size(), 4u);

  const struct {
    const char16_t* key;
    const char16_t* response;
  } kExpected[] = {
      {u"NEServerURL", u"zamp.notifications.GetConfigParamResponse"},
      {u"NEServerConfigXML", u"zamp.notifications.GetServerConfigXml"},
  };
  std::vector<std::u16string> ids;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const hostsim::SentMessage& m = sent[i];
    EXPECT_EQ(m.targetType, u"CmdCtr");
    EXPECT_EQ(m.targetName, u"");
    EXPECT_EQ(m.targetVersion, u"");
    EXPECT_EQ(m.targetInstanceId, u"");
    EXPECT_EQ(m.oneWay, 1);

    const std::u16string id = m.xml().text("/request/requestid");
    // A GUID in braces: 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters. The
    // opening brace moves the hyphens one place on, to 9, 14, 19 and 24, and the letters must be
    // capitals.
    ASSERT_EQ(id.size(), 38u) << vosk::toUtf8(m.data);
    for (std::size_t k = 0; k < id.size(); ++k) {
      const char16_t ch = id[k];
      if (k == 0) {
        EXPECT_EQ(ch, u'{');
      } else if (k == 37) {
        EXPECT_EQ(ch, u'}');
      } else if (k == 9 || k == 14 || k == 19 || k == 24) {
        EXPECT_EQ(ch, u'-');
      } else {
        EXPECT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F')) << vosk::toUtf8(id);
      }
    }
    ids.push_back(id);

    std::string shape = xmlShape(m.data);
    const std::string idText = vosk::toUtf8(id);
    // The id differs from run to run, so it is replaced by a fixed word before the document is
    // compared.
    shape.replace(shape.find(idText), idText.size(), "ID");
    // The messages alternate, address first: 0 and 2 ask for the address, 1 and 3 for the
    // configuration.
    const auto& e = kExpected[i % 2];
    EXPECT_EQ(shape, "request{type\"zamp.app.GetConfigParamRequest\" requestid\"ID\" namespace\"zamp.notifications\" "
                     "key\"" + vosk::toUtf8(e.key) + "\" responseMessageName\"" + vosk::toUtf8(e.response) + "\"}");
  }
  // std::unique finds only neighbouring duplicates, so the ids are sorted first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(host_.host.logLines(hostsim::logFormat(kSendingConfigRequest), host_.from).size(), 4u);
}

TEST_F(NEManagerHostTest, ConfigurationRequestsAskOnlyForWhatIsMissing) {
  manager().requestConfigParams();
  manager().handleConfigParamResponse(u"<response><value></value></response>");
  manager().requestConfigParams();
  // The first call asked for both values. The empty address ended that question, so the second
  // call asked for the configuration alone: 1 and 2.
  EXPECT_EQ(configRequests(u"NEServerURL"), 1u);
  EXPECT_EQ(configRequests(u"NEServerConfigXML"), 2u);

  manager().handleServerConfigXml(u"not xml");
  manager().requestConfigParams();
  // The unreadable configuration counts as an answer too, so the third call sends nothing and the
  // total stays at 1 + 2 = 3.
  EXPECT_EQ(host_.sent(hostsim::named(u"zamp.app.GetConfigParamRequest")).size(), 3u);
}

TEST_F(NEManagerHostTest, ConfigurationRequestsRepeatWhileAnAnswerIsMissingAndStopOnceBothWereHandled) {
  start();
  // With the default of 60 seconds the repeated requests would not come within the bound.
  setPollingIntervalSeconds(1);
  signIn();
  ASSERT_TRUE(waitUntil([this] { return configRequests(u"NEServerURL") >= 2 && configRequests(u"NEServerConfigXML") >= 2; }));

  manager().handleConfigParamResponse(u"<response><value>https://redirect.example</value></response>");
  ASSERT_TRUE(waitForPasses(1));  // a pass that was already sending may finish
  const std::size_t urlsAfterAnswer = configRequests(u"NEServerURL");
  const std::size_t configsBefore = configRequests(u"NEServerConfigXML");
  // The first of the two passes may already have begun when the counts were taken; the second lies
  // wholly after them.
  ASSERT_TRUE(waitForPasses(2));
  EXPECT_EQ(configRequests(u"NEServerURL"), urlsAfterAnswer);
  // Shows that the worker did go on asking, so the unchanged address count is not just a worker
  // standing still.
  EXPECT_GT(configRequests(u"NEServerConfigXML"), configsBefore);

  // An empty value ends the requests as well, though there is nothing in it to apply.
  manager().handleServerConfigXml(u"<response><value/></response>");
  ASSERT_TRUE(waitForPasses(1));
  const std::size_t configsAfterAnswer = configRequests(u"NEServerConfigXML");
  ASSERT_TRUE(waitForPasses(2));
  EXPECT_EQ(configRequests(u"NEServerURL"), urlsAfterAnswer);
  EXPECT_EQ(configRequests(u"NEServerConfigXML"), configsAfterAnswer);
}

}  // namespace
}  // namespace zendrel::NotificationEngine

namespace zendrel::NotificationEngine {
namespace {

// Shutdown wakes the worker; the pass it wakes for must not ask the host for
// the configuration parameters that are still missing.
TEST_F(NEManagerHostTest, ShutdownSendsNoFurtherConfigurationRequests) {
  // With a short interval a pass of its own may be asking the host at the
  // moment of the shutdown; an interval of an hour leaves the worker in its
  // wait once the sign-in's pass has ended, so the only pass that follows
  // is the one shutdown wakes.
  const int32_t interval = global().configurationManager.getIntValue(u"NEPollingInterval");
  // Set ahead of the sign-in, so that the wait following the sign-in's pass is already the long
  // one.
  setPollingIntervalSeconds(3600);
  start();
  signIn();  // neither configuration answer has come
  // Taken after the pass of the sign-in has ended, so the requests that pass sent are not counted.
  const uint64_t from = host_.host.mark();
  manager().handleShutdownEvent();
  // The list is complete at this point, because the shutdown returned only after the worker had
  // ended.
  EXPECT_TRUE(host_.host.messages(hostsim::named(u"zamp.app.GetConfigParamRequest"), from).empty());
  // The configuration belongs to the whole process, so the earlier interval is put back.
  setPollingIntervalSeconds(interval);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
