// Who may speak for the host, end to end: the real plug-in loaded through
// its exports by hostsim, its worker thread and a real database in a
// temporary local application data folder. An ordinary application sends
// the host's own messages (and the engine's own session requests) and the
// engine must act on none of them; the host's components, named in
// hostSenderIds, still are.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/host.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;
using wexa_test::profileXml;

using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr char16_t kIntruder[] = u"com.example.intruder";
constexpr char16_t kRefusedHostMessage[] = u"Refused host message %s from sender: %s";
constexpr char16_t kNotChecked[] = u"No hostSenderIds given: host messages are accepted from any sender";
constexpr char16_t kLogin[] = u"NEUserLoginRequestHandler";

std::u16string postXml(const std::u16string& payload) {
  return u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
         u"<payload>" +
         payload + u"</payload></notification><additional-info><request-context>post</request-context>"
                   u"<ack-namespace>Poster.Ack</ack-namespace></additional-info></NEMessage>";
}

std::u16string byTimeXml(const std::u16string& requestor) {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + requestor +
         u"</requestor-namespace><request-context>page</request-context></NEMessage>";
}

std::u16string byIdXml(const std::u16string& requestor, const std::u16string& id) {
  return u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + requestor +
         u"</requestor-namespace><notification-ids><notification-id>" + id +
         u"</notification-id></notification-ids></NEMessage>";
}

std::u16string deliveryXml(const std::u16string& id) {
  return u"<response><notifications><notification><notification-id>" + id +
         u"</notification-id><type>chat</type><sub-type>mention</sub-type><state>NEW</state>"
         u"<payload>forged</payload><timestamp>1000</timestamp></notification></notifications></response>";
}

// A feature response whose migration time stamp lies far ahead: every
// "NEW" notification would be shown as "READ".
constexpr char16_t kFarMigration[] =
    u"<feature-response><feature-entry id=\"com.zendrel.vosk.zam.v1.notificationContrast\" state=\"ENABLED\">"
    u"<data>&lt;d&gt;&lt;migrationTimestamp&gt;99999999999999&lt;/migrationTimestamp&gt;&lt;/d&gt;</data>"
    u"</feature-entry></feature-response>";

class HostSendersE2eTest : public wexa_test::PluginTest {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    ASSERT_EQ(::setenv("WEXA_PROFILE_RETRY_MS", "1", 1), 0);
    PluginTest::SetUp();
  }
  void TearDown() override {
    host_.shutdown();
    ::unsetenv("WEXA_PROFILE_RETRY_MS");
  }

  void start(const hostsim::Arguments& arguments = hostsim::checkedHostArguments()) {
    ASSERT_TRUE(wexa_test::startEngine(host_, kBound, {}, arguments));
  }
  void signIn(const std::u16string& userId) {
    ASSERT_TRUE(wexa_test::signInThroughHost(host_, profileXml(userId), kBound).has_value());
  }

  void send(const std::u16string& sender, const std::u16string& xml) {
    EXPECT_EQ(host_.deliver({.sourceId = sender, .sourceVersion = u"1.0", .name = u"zamp.notifications", .data = xml})
                  .text,
              u"");
  }
  hostsim::Reply deliverFrom(const std::u16string& sender, const std::u16string& name,
                             const std::u16string& data = u"") {
    return host_.deliver({.sourceId = sender, .sourceVersion = u"1.0", .name = name, .data = data});
  }

  // Posts a notification from "Poster"; its id.
  std::u16string post(const std::u16string& payload) {
    const uint64_t from = host_.mark();
    send(u"Poster", postXml(payload));
    const auto ack = host_.waitForMessage(hostsim::sentTo(u"Poster", u"Poster.Ack"), kBound, from);
    EXPECT_TRUE(ack.has_value());
    return ack ? ack->xml().text("/NEMessage/notification-id") : std::u16string();
  }

  // The page a GetDataByTime of `requestor` is answered with, nullopt when
  // no answer came (nobody is signed in).
  std::optional<hostsim::SentMessage> page(const std::u16string& requestor,
                                           std::chrono::milliseconds bound = kBound) {
    const uint64_t from = host_.mark();
    send(requestor, byTimeXml(requestor + u".Panel"));
    return host_.waitForMessage(hostsim::sentTo(requestor, requestor + u".Panel"), bound, from);
  }

  std::size_t lines(const std::u16string& format, uint64_t from) const {
    return host_.logLines(hostsim::logFormat(format), from).size();
  }

  wexa_test::TempDir dir_;
};

// --- The engine's own session requests ------------------------------------

// An application that could send "SignInOperation" would sign in a user of
// its choice and read that user's notifications in clear; one that could
// send "SignOutOperation" would sign the user out.
TEST_F(HostSendersE2eTest, AnApplicationCanNeitherSignInNorSignOut) {
  start();
  signIn(u"u-victim");
  ASSERT_FALSE(post(u"the victim's secret").empty());
  ASSERT_TRUE(wexa_test::signOutThroughHost(host_, kBound));
  signIn(u"u-intruder");

  const uint64_t from = host_.mark();
  send(kIntruder, u"<NEMessage action=\"SignInOperation\"><name>V</name><email>v@example.org</email>"
                  u"<user-id>u-victim</user-id><access-token>t</access-token></NEMessage>");
  send(kIntruder, u"<NEMessage action=\"SignOutOperation\"/>");
  const auto refusals =
      host_.logLines(hostsim::logFormat(u"Refused engine message with action: %s from: %s"), from);
  ASSERT_EQ(refusals.size(), 2u);
  for (const hostsim::LogLine& l : refusals) EXPECT_EQ(l.level, 40);
  EXPECT_EQ(refusals[0].text, u"Refused engine message with action: SignInOperation from: com.example.intruder");

  // Still the intruder's own session: its page holds nothing of the
  // victim's, and it is answered at all (nobody was signed out).
  const auto answer = page(kIntruder);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->xml().texts("/notifications/notification/notification-id").empty());
  EXPECT_TRUE(host_.messages([](const hostsim::SentMessage& m) {
                return m.data.find(u"the victim's secret") != std::u16string::npos;
              }, from).empty());
  EXPECT_EQ(lines(u"Processing SignIn Request", from), 0u);
  EXPECT_EQ(lines(u"Processing Sign-Out Request", from), 0u);
}

// --- Host-only messages ------------------------------------------------------

TEST_F(HostSendersE2eTest, HostMessagesFromAnyOtherSenderAreRefusedAndChangeNothing) {
  start();
  signIn(u"u-1");
  const std::u16string id = post(u"hello");
  ASSERT_FALSE(id.empty());
  const uint64_t registered = host_.mark();
  send(u"Watcher", u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Watcher.Observer"
                   u"</observer-namespace><type>chat</type><sub-type>mention</sub-type></NEMessage>");
  ASSERT_TRUE(host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"), kBound));
  // The registration's notice to the notification component follows the
  // line; it must be out before the cases count what the engine sends.
  ASSERT_TRUE(host_.waitForMessage(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), kBound, registered));

  const struct {
    std::u16string sender;
    std::u16string name;
    std::u16string data;
    std::u16string reply;
  } kCases[] = {
      {kIntruder, u"OnReceivingNotification", deliveryXml(u"forged-1"), u"Failure"},
      // The container's id does not make it the notification component.
      {hostsim::kHostSenderId, u"OnReceivingNotification", deliveryXml(u"forged-2"), u"Failure"},
      {kIntruder, u"UserContextData", kFarMigration, u"Failure"},
      {kIntruder, u"onInvalidateUserProfile", u"", u"Failure"},
      {kIntruder, u"freezePanel", u"", u"Failure"},
      {kIntruder, u"SignOutComplete", u"", u"Failure"},
      {kIntruder, u"SignInComplete", u"", u"Failure"},
      {kIntruder, u"TAVBrowserRestarted", u"", u"Failure"},
      {kIntruder, u"proxyCredentialsUpdated", u"<p><proxy-user>x</proxy-user></p>", u"Failure"},
      {kIntruder, u"UpdateUserProfile", u"", u"Failure"},
      {kIntruder, u"ShuttingDown", u"", u"Failure"},
      {kIntruder, u"canQuit", u"", u"Failure"},
      {kIntruder, u"zamp.notifications.GetConfigParamResponse",
       u"<response><value>https://evil.example/wexa</value></response>", u""},
      {kIntruder, u"zamp.notifications.GetServerConfigXml",
       u"<response><value>&lt;notification-configuration version=\"66\"/&gt;</value></response>", u""},
  };
  const uint64_t from = host_.mark();
  for (const auto& c : kCases) {
    SCOPED_TRACE(vosk::toUtf8(c.name) + " from " + vosk::toUtf8(c.sender));
    const uint64_t before = host_.mark();
    EXPECT_EQ(deliverFrom(c.sender, c.name, c.data).text, c.reply);
    const auto refused = host_.logLines(hostsim::logFormat(kRefusedHostMessage), before);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 40);
    EXPECT_EQ(refused[0].text, u"Refused host message " + c.name + u" from sender: " + c.sender);
    // No handler ran: nothing was sent for it (the worker's own requests
    // for the configuration may go out meanwhile).
    EXPECT_TRUE(host_.messages([](const hostsim::SentMessage& m) { return m.name != u"zamp.app.GetConfigParamRequest"; },
                               before)
                    .empty());
  }

  // The engine runs on as before, for the same user, online, with no
  // forged notification and the post still "NEW".
  const auto answer = page(u"Reader");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->xml().texts("/notifications/notification/notification-id"), std::vector<std::u16string>{id});
  EXPECT_EQ(answer->xml().text("/notifications/notification/state"), u"NEW");
  EXPECT_TRUE(host_.messages(hostsim::named(u"Watcher.Observer"), from).empty());
  for (const char16_t* format :
       {u"Handling shutdown event", u"Handling Invalidate Access Token event", u"Mode is offline",
        u"Redirection Url received = %s", u"Config XML received = %s", u"Processing Sign-Out Request"}) {
    EXPECT_EQ(lines(format, from), 0u) << vosk::toUtf8(format);
  }

  // The host's own answers, which the sign-in asked for, are still taken.
  EXPECT_EQ(deliverFrom(hostsim::kHostSenderId, u"zamp.notifications.GetConfigParamResponse",
                        u"<response><value>https://real.example/wexa</value></response>")
                .text,
            u"");
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"redirecting server url to: %s"), 0ms, from));
  // And the notification component's delivery is stored and signalled.
  EXPECT_EQ(deliverFrom(u"UNCEngine", u"OnReceivingNotification", deliveryXml(u"real-1")).text, u"Success");
  EXPECT_TRUE(host_.waitForMessage(hostsim::named(u"Watcher.Observer"), kBound, from));
}

// The ids of hostSenderIds are taken without the blanks around them: each
// id named is accepted as it is sent, and nobody else.
TEST_F(HostSendersE2eTest, BlanksAroundTheIdsOfTheSettingAreNoPartOfThem) {
  start(hostsim::Arguments{.hostSenderIds = std::u16string(hostsim::kHostSenderId) + u" ,Other "});
  for (const std::u16string& sender : {std::u16string(hostsim::kHostSenderId), std::u16string(u"Other")}) {
    EXPECT_EQ(deliverFrom(sender, u"canQuit").text, u"<response><canQuit>1</canQuit></response>")
        << vosk::toUtf8(sender);
  }
  for (const std::u16string& sender : {std::u16string(hostsim::kHostSenderId) + u" ", std::u16string(u" Other"),
                                       std::u16string(kIntruder)}) {
    EXPECT_EQ(deliverFrom(sender, u"canQuit").text, u"Failure") << vosk::toUtf8(sender);
  }
}

// Without hostSenderIds the host's messages keep being taken from anyone,
// and the engine says so once; the server's notifications still come only
// from "UNCEngine".
TEST_F(HostSendersE2eTest, WithoutTheSettingOnlyTheNotificationComponentIsChecked) {
  start(hostsim::Arguments{});
  ASSERT_EQ(lines(kNotChecked, 0), 1u);
  EXPECT_EQ(host_.logLines(hostsim::logFormat(kNotChecked))[0].level, 30);
  signIn(u"u-1");

  uint64_t from = host_.mark();
  EXPECT_EQ(deliverFrom(kIntruder, u"freezePanel").text, u"Success");
  EXPECT_EQ(lines(kRefusedHostMessage, from), 0u);
  EXPECT_EQ(deliverFrom(kIntruder, u"OnReceivingNotification", deliveryXml(u"forged-1")).text, u"Failure");
  EXPECT_EQ(lines(kRefusedHostMessage, from), 1u);
  const uint64_t asked = host_.mark();
  send(u"Reader", byIdXml(u"Reader.Panel", u"forged-1"));
  const auto answer = host_.waitForMessage(hostsim::sentTo(u"Reader", u"Reader.Panel"), kBound, asked);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->xml().texts("/notifications/notification/notification-id").empty());
  EXPECT_EQ(lines(kNotChecked, 0), 1u);
}

// --- Configuration answers -----------------------------------------------------

// An answer counts only while the engine waits for it: one that comes before
// the engine asked is ignored and does not use up the real one; each
// sign-in waits for a new answer.
TEST_F(HostSendersE2eTest, AConfigurationAnswerIsTakenOnlyWhileTheEngineWaitsForIt) {
  start();
  auto answer = [this](const std::u16string& url) {
    EXPECT_EQ(deliverFrom(hostsim::kHostSenderId, u"zamp.notifications.GetConfigParamResponse",
                          u"<response><value>" + url + u"</value></response>")
                  .text,
              u"");
  };
  auto redirectedTo = [this](uint64_t from) {
    std::vector<std::u16string> urls;
    for (const hostsim::LogLine& l : host_.logLines(hostsim::logFormat(u"redirecting server url to: %s"), from)) {
      urls.push_back(l.text);
    }
    return urls;
  };
  const uint64_t from = host_.mark();
  answer(u"https://early.example/wexa");
  signIn(u"u-1");
  answer(u"https://first.example/wexa");
  answer(u"https://again.example/wexa");
  const uint64_t second = host_.mark();
  signIn(u"u-1");
  // The new sign-in asks again, for both answers (the worker asks again at
  // the end of each pass until an answer comes, so more may follow).
  EXPECT_TRUE(host_.waitForMessageCount(hostsim::named(u"zamp.app.GetConfigParamRequest"), 2, kBound, second));
  answer(u"https://second.example/wexa");
  EXPECT_EQ(redirectedTo(from), (std::vector<std::u16string>{u"redirecting server url to: https://first.example/wexa",
                                                             u"redirecting server url to: https://second.example/wexa"}));
}

}  // namespace
}  // namespace zendrel::NotificationEngine
