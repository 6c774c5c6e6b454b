// The applet's side of the engine: which messages become engine requests,
// with which sender fields, and what sign-in and shutdown hand to the
// engine manager. The worker thread is real; a test handler factory records
// each request the worker runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "applet/applet_fixture.h"
#include "engine/ne_manager.h"
#include "hostsim/xml.h"
#include "requests/ne_base_request_handler.h"
#include "requests/ne_request_handler_factory.h"
#include "state/ne_global_data.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;
using hostsim::ScriptedReply;

constexpr char16_t kArrived[] = u"The message with type: %s has arrived to NE with requestAction = %s";

struct Executed {
  std::u16string action;
  std::u16string xml;
  RequestorInfo requestor;
};

// What the worker ran, in order. Any thread.
class Recorder {
 public:
  void add(Executed e) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      executed_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  [[nodiscard]] std::vector<Executed> executed() const {
    std::lock_guard<std::mutex> guard(mu_);
    return executed_;
  }
  [[nodiscard]] bool waitForCount(std::size_t count, std::chrono::milliseconds bound = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return executed_.size() >= count; });
  }

  // A handler tagged "block" holds the worker until it is cancelled.
  void cancel() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  void waitForCancel() {
    std::unique_lock<std::mutex> lock(mu_);
    blocking_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return cancelled_; });
  }
  [[nodiscard]] bool waitUntilBlocking() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return blocking_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Executed> executed_;
  bool blocking_ = false;
  bool cancelled_ = false;
};

// Lives until the process ends, beyond the worker thread.
Recorder& recorder() {
  static Recorder* r = new Recorder;
  return *r;
}

class RecordingHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;

  bool executeRequest() override {
    const std::u16string xml = request().getRequestXml();
    if (xml.find(u"<tag>block</tag>") != std::u16string::npos) recorder().waitForCancel();
    recorder().add({request().getAction(), xml, request().getRequestorInfo()});
    return true;
  }
  bool cancelCurrentRequest() override {
    recorder().cancel();
    return true;
  }
};

class AppletEngineTest : public wexa_test::AppletTest {
 protected:
  void SetUp() override {
    setRequestHandlerFactoryForTesting([](std::unique_ptr<NErequest>& request, NEGlobalData& global) {
      return std::unique_ptr<IRequestHandler>(std::make_unique<RecordingHandler>(std::move(request), global));
    });
    initialize();
    // The recording handlers sign nobody in: the worker runs every request
    // at once as for a signed-in user.
    NEGlobalData::instance().currentUser.setSignInState(NEUserInfo::kSignedIn);
  }
};

std::u16string taggedRequest(const std::u16string& tag) {
  return u"<NEMessage action=\"GetDataByTime\"><tag>" + tag + u"</tag></NEMessage>";
}

TEST_F(AppletEngineTest, EngineMessagesCarryTheSenderFields) {
  const struct {
    int32_t version;
    uint8_t requestorFlag;
    int32_t expectedFlag;  // a version-1 record carries no flag
  } kCases[] = {{3, 1, 1}, {3, 0, 0}, {2, 1, 1}, {1, 1, 0}};
  std::size_t count = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    const uint64_t from = host_.mark();
    const hostsim::Reply reply = host_.deliver({.version = c.version,
                                                .sourceId = u"com.example.chat",
                                                .sourceVersion = u"2.0",
                                                .name = u"zamp.notifications",
                                                .data = taggedRequest(u"t"),
                                                .requestorFlag = c.requestorFlag});
    EXPECT_EQ(reply.text, u"");
    EXPECT_FALSE(reply.owned);
    ASSERT_TRUE(recorder().waitForCount(++count));
    const Executed e = recorder().executed().back();
    EXPECT_EQ(e.action, u"GetDataByTime");
    EXPECT_EQ(e.requestor.sourceId, u"com.example.chat");
    EXPECT_EQ(e.requestor.sourceVersion, u"2.0");
    EXPECT_EQ(e.requestor.requestorFlag, c.expectedFlag);
    const auto arrived = host_.waitForLog(hostsim::logFormat(kArrived), 0ms, from);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->text, u"The message with type: zamp.notifications has arrived to NE with requestAction = "
                             u"GetDataByTime");
  }
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"WARN: %s message is not defined")).empty());
}

TEST_F(AppletEngineTest, AnyNameThatIsNoContainerEventIsAnEngineMessage) {
  // Names close to container events are still engine messages.
  for (const std::u16string name : {u"startup", u"ShuttingDown ", u"com.example.any"}) {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = name, .data = taggedRequest(name)}).text, u"");
    const auto arrived = host_.waitForLog(hostsim::logFormat(kArrived), 0ms, from);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->text, u"The message with type: " + name + u" has arrived to NE with requestAction = GetDataByTime");
  }
  ASSERT_TRUE(recorder().waitForCount(3));
  EXPECT_EQ(NEManager::instance().state(), NEManager::kStateRunning);
}

TEST_F(AppletEngineTest, ConfigurationAnswersNeverReachTheQueue) {
  NEManager& manager = NEManager::instance();
  NEGlobalData& global = NEGlobalData::instance();
  // The answers come to the engine's requests.
  manager.requestConfigParams();
  const uint64_t from = host_.mark();
  EXPECT_EQ(deliver(u"zamp.notifications.GetConfigParamResponse",
                    u"<response><value>https://redirected.example/wexa</value></response>")
                .text,
            u"");
  EXPECT_EQ(deliver(u"zamp.notifications.GetServerConfigXml", u"<response><value>not a document</value></response>")
                .text,
            u"");
  EXPECT_TRUE(manager.serverUrlReceived());
  EXPECT_TRUE(manager.serverConfigReceived());
  EXPECT_EQ(global.configurationManager.serverUrl(), u"https://redirected.example/wexa");
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Redirection Url received = %s"), 0ms, from));
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Config XML received = %s"), 0ms, from));
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(kArrived), from).empty());
  EXPECT_EQ(global.requestQueueLength(), 0u);

  // A request that follows is the only one the worker runs.
  deliver(u"zamp.notifications", taggedRequest(u"after"));
  ASSERT_TRUE(recorder().waitForCount(1));
  const auto executed = recorder().executed();
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_NE(executed[0].xml.find(u"<tag>after</tag>"), std::u16string::npos);
}

TEST_F(AppletEngineTest, SignInCompleteQueuesASignInEvenWithoutAProfile) {
  const struct {
    const char* label;
    ScriptedReply profile;
    std::u16string name, email, userId, token;
  } kCases[] = {
      {"no answer", ScriptedReply::null(), u"", u"", u"", u""},
      {"empty answer", ScriptedReply::owned(u""), u"", u"", u"", u""},
      {"unparsable", ScriptedReply::owned(u"<profileData><Name>Ada</Name>"), u"", u"", u"", u""},
      {"other document", ScriptedReply::constant(u"<profile><Name>Ada</Name></profile>"), u"", u"", u"", u""},
      {"partial", ScriptedReply::owned(u"<x><profileData><Email>a@b</Email></profileData></x>"), u"", u"a@b", u"",
       u""},
      {"complete",
       ScriptedReply::owned(u"<profileData><Name>Ada</Name><Email>ada@example.com</Email><UserID>u-1</UserID>"
                            u"<AccessToken>tok-1</AccessToken></profileData>"),
       u"Ada", u"ada@example.com", u"u-1", u"tok-1"},
  };
  std::size_t count = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    host_.queueReply(u"K4Container_BL", u"GetUserProfileXml", c.profile);
    const uint64_t from = host_.mark();
    EXPECT_EQ(deliver(u"SignInComplete").text, u"Success");

    // Configuration first (neither answer has come), then the profile.
    const auto sends = host_.messages(hostsim::anyMessage(), from);
    ASSERT_GE(sends.size(), 3u);
    EXPECT_EQ(sends[0].name, u"zamp.app.GetConfigParamRequest");
    EXPECT_EQ(sends[1].name, u"zamp.app.GetConfigParamRequest");
    EXPECT_EQ(sends[2].name, u"GetUserProfileXml");
    EXPECT_EQ(sends[2].targetName, u"K4Container_BL");

    ASSERT_TRUE(recorder().waitForCount(++count));
    const Executed e = recorder().executed().back();
    EXPECT_EQ(e.action, u"SignInOperation");
    const hostsim::Xml doc = hostsim::Xml::parse(e.xml);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc.count("/NEMessage/*"), 4u);
    EXPECT_EQ(doc.text("/NEMessage/name"), c.name);
    EXPECT_EQ(doc.text("/NEMessage/email"), c.email);
    EXPECT_EQ(doc.text("/NEMessage/user-id"), c.userId);
    EXPECT_EQ(doc.text("/NEMessage/access-token"), c.token);
  }
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"tok-1")).empty());
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
}

TEST_F(AppletEngineTest, SignOutCompleteQueuesASignOut) {
  EXPECT_EQ(deliver(u"SignOutComplete").text, u"Success");
  ASSERT_TRUE(recorder().waitForCount(1));
  EXPECT_EQ(recorder().executed()[0].action, u"SignOutOperation");
}

TEST_F(AppletEngineTest, ShuttingDownReturnsAfterTheWorkerEnded) {
  // The worker is held in a handler that only a cancel releases.
  deliver(u"zamp.notifications", taggedRequest(u"block"));
  ASSERT_TRUE(recorder().waitUntilBlocking());
  const uint64_t from = host_.mark();

  const hostsim::Reply reply = deliver(u"ShuttingDown");
  EXPECT_EQ(reply.text, u"Success");
  EXPECT_FALSE(reply.owned);
  // Everything of the shutdown happened before the reply came back: the
  // handler was cancelled and finished, the worker thread ended.
  ASSERT_EQ(recorder().executed().size(), 1u);
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Handling shutdown event:NEMgrThread closed"), 0ms, from));
  const auto finished = host_.waitForLog(hostsim::logFormat(u"Handling shutdown event finished"), 0ms, from);
  ASSERT_TRUE(finished);
  EXPECT_EQ(NEManager::instance().state(), NEManager::kStateStopping);
  const uint64_t passes = NEManager::instance().completedPassesForTesting();

  // Later engine messages arrive but are not queued, and nothing runs them.
  const uint64_t after = host_.mark();
  EXPECT_EQ(deliver(u"zamp.notifications", taggedRequest(u"late")).text, u"");
  EXPECT_EQ(deliver(u"SignOutComplete").text, u"Success");
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(kArrived), 0ms, after));
  EXPECT_EQ(NEGlobalData::instance().requestQueueLength(), 0u);
  EXPECT_EQ(recorder().executed().size(), 1u);
  EXPECT_EQ(NEManager::instance().completedPassesForTesting(), passes);
  // A second shutdown only repeats the resets.
  EXPECT_EQ(deliver(u"ShuttingDown").text, u"Success");
}

}  // namespace
}  // namespace zendrel::NotificationEngine
