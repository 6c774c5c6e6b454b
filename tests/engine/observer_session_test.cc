// Sign-in, observer registration and the notices to "UNCEngine", end to
// end: the real plug-in loaded through its exports by hostsim, its worker
// thread, and a real database in a temporary local application data folder.
// The registry's content is seen the way the host sees it: through the
// external types that "TAVBrowserRestarted" re-sends to "UNCEngine".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin_session.h"
#include "support/wait_until.h"
#include "support/real_applet_host.h"
#include "support/xml_shape.h"
#include "engine/ne_manager.h"
#include "hostsim/host.h"
#include "state/ne_global_data.h"
#include "support/host_fixture.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;
using wexa_test::profileXml;

using namespace std::chrono_literals;
using testing::xmlShape;

constexpr auto kBound = 10s;
constexpr char16_t kHandler[] = u"NEObserverRequestHandler";
constexpr char16_t kRegistry[] = u"NELocalDataManager";
constexpr char16_t kNoObserverList[] = u"data{namespace\"OnReceivingNotification\"}";

std::u16string registerXml(const std::u16string& ns, const std::u16string& type, const std::u16string& subtype,
                           const std::u16string& appIds = u"") {
  return u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + ns + u"</observer-namespace><type>" +
         type + u"</type><sub-type>" + subtype + u"</sub-type>" + appIds + u"</NEMessage>";
}

std::u16string unregisterXml(const std::u16string& ns, const std::u16string& type, const std::u16string& subtype,
                             const std::u16string& appIds = u"") {
  return u"<NEMessage action=\"UnregisterObserver\"><observer-namespace>" + ns + u"</observer-namespace><type>" +
         type + u"</type><sub-type>" + subtype + u"</sub-type>" + appIds + u"</NEMessage>";
}

using wexa_test::waitUntil;

class ObserverSessionTest : public wexa_test::PluginTest {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    PluginTest::SetUp();
    host_.initialize(hostsim::argumentsXml());
    ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), kBound));
  }
  void TearDown() override { host_.shutdown(); }

  // The container reports a signed-in user; returns once the worker has
  // completed the sign-in.
  void signIn(const std::u16string& userId, const std::u16string& token) {
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(profileXml(userId, token)));
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignIn Request Completed"), kBound, from));
  }

  // An engine request from ChatApplet 2.1; returns once the worker has
  // written the line that ends it.
  void request(const std::u16string& xml, const hostsim::LogPredicate& done, uint8_t requestorFlag = 1) {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.sourceId = u"ChatApplet",
                             .sourceVersion = u"2.1",
                             .name = u"zamp.notifications",
                             .data = xml,
                             .requestorFlag = requestorFlag})
                  .text,
              u"");
    ASSERT_TRUE(host_.waitForLog(done, kBound, from)) << "request did not end: " << vosk::toUtf8(xml);
  }

  // A single registration that succeeds: returns once its notice to
  // "UNCEngine" has been sent, which comes after the handler's last line.
  void registered(const std::u16string& xml, uint8_t requestorFlag = 1) {
    const uint64_t from = host_.mark();
    request(xml, logLine(kHandler, u"Observer Registered Successfully"), requestorFlag);
    ASSERT_TRUE(host_.waitForMessage(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), kBound, from));
  }

  // The shapes of the notices to "UNCEngine" since `from`.
  std::vector<std::string> notices(uint64_t from) const {
    std::vector<std::string> out;
    for (const hostsim::SentMessage& m : host_.messages(hostsim::sentTo(u"UNCEngine", u"*"), from)) {
      EXPECT_EQ(m.name, u"RegisterObservers");
      EXPECT_EQ(m.targetVersion, u"1.0");
      EXPECT_EQ(m.oneWay, 1);
      out.push_back(xmlShape(m.data));
    }
    return out;
  }

  // The external (type, subtype) pairs the host is told after a browser
  // restart, sorted; "-" when nothing was sent.
  std::vector<std::string> externalTypes() {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = u"TAVBrowserRestarted"}).text, u"Success");
    const std::vector<hostsim::SentMessage> sent = host_.messages(hostsim::sentTo(u"UNCEngine", u"*"), from);
    if (sent.empty()) return {"-"};
    EXPECT_EQ(sent.size(), 1u);
    const hostsim::Xml xml = sent[0].xml();
    std::vector<std::string> pairs;
    const std::vector<std::u16string> types = xml.texts("/data/observersList/type");
    const std::vector<std::u16string> subtypes = xml.texts("/data/observersList/subtype");
    EXPECT_EQ(types.size(), subtypes.size());
    for (std::size_t i = 0; i < types.size() && i < subtypes.size(); ++i) {
      pairs.push_back(vosk::toUtf8(types[i]) + "/" + vosk::toUtf8(subtypes[i]));
    }
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(xml.text("/data/namespace"), u"OnReceivingNotification");
    return pairs;
  }

  wexa_test::TempDir dir_;
};

TEST_F(ObserverSessionTest, SignInAndRegistrationsSendTheirNotices) {
  const uint64_t start = host_.mark();
  signIn(u"u-17", u"secret-17");
  EXPECT_EQ(notices(start), std::vector<std::string>{vosk::toUtf8(kNoObserverList)});

  // A single registration: one notice with its type and subtype.
  uint64_t from = host_.mark();
  registered(registerXml(u"Chat.Observer", u"chat", u"mention"));
  EXPECT_EQ(notices(from), std::vector<std::string>{"data{observersList{type\"chat\" subtype\"mention\"} "
                                                    "namespace\"OnReceivingNotification\"}"});

  // A list: registered, no notice; its NULL_TYPE entry is skipped.
  from = host_.mark();
  request(u"<NEMessage action=\"RegisterObservers\"><observer-namespace>Mail.Observer</observer-namespace>"
          u"<Observers><Observer><type>mail</type><sub-type>new</sub-type></Observer>"
          u"<Observer><type>NULL_TYPE</type><sub-type>x</sub-type></Observer>"
          u"<Observer><type>mail</type><sub-type>flagged</sub-type></Observer></Observers></NEMessage>",
          logLine(kHandler, u"Observers Registered Successfully"));
  EXPECT_TRUE(notices(from).empty());
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"NULL_TYPE."), from).empty());

  // A single NULL_TYPE registration is refused: nothing stored, no notice.
  from = host_.mark();
  request(registerXml(u"Chat.Observer", u"NULL_TYPE", u"mention"),
          logLine(kHandler, u"Cannot register Observer with Notification Type or SubType field as NULL_TYPE."));
  EXPECT_TRUE(notices(from).empty());

  EXPECT_EQ(externalTypes(), (std::vector<std::string>{"chat/mention", "mail/flagged", "mail/new"}));

  // An unregistration: removed, no notice.
  from = host_.mark();
  request(unregisterXml(u"Mail.Observer", u"mail", u"new"), logLine(kHandler, u"Observer UnRegistered Successfully"));
  EXPECT_TRUE(notices(from).empty());
  EXPECT_EQ(externalTypes(), (std::vector<std::string>{"chat/mention", "mail/flagged"}));

  // The access token never reaches the log.
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"secret-17")).empty());
}

TEST_F(ObserverSessionTest, OnlyExternalRegistrationsAreReSentAndTheWildcardIsAStar) {
  signIn(u"u-17", u"t");
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"-"});  // an empty registry sends nothing
  registered(registerXml(u"Internal.Observer", u"chat", u"mention"), 0);
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"-"});
  registered(registerXml(u"Ext.Observer", u"", u"mention"));
  registered(registerXml(u"Ext.Observer", u"chat", u""));
  EXPECT_EQ(externalTypes(), (std::vector<std::string>{"*/mention", "chat/*"}));
}

TEST_F(ObserverSessionTest, TheWildcardRulesOfRegistration) {
  signIn(u"u-17", u"t");
  const std::u16string inA = u"<app-ids><app-id>A</app-id></app-ids>";

  // (T, S), then T with an empty subtype: the subtype wildcard replaces it.
  registered(registerXml(u"O", u"T", u"S", inA));
  registered(registerXml(u"O", u"T", u"", inA));
  EXPECT_TRUE(host_.waitForLog(
      logLine(kRegistry, u"Notification SubType field is empty for observer:%s. Registering observer for receiving all "
                      u"the notifications Subtypes"),
      kBound));
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"T/*"});

  // A narrower one is then refused by the registry, which does not count
  // that as a failure: the handler still reports success and sends its
  // notice (the type is delivered already, under the wildcard).
  uint64_t from = host_.mark();
  registered(registerXml(u"O", u"T", u"S2", inA));
  EXPECT_EQ(host_.logLines(logLine(kRegistry, u"Observer: %s is already registered for ALL_NOTIFICATION subType. Cannot "
                                           u"register Observer for another subtype"),
                           from)
                .size(),
            1u);
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"T/*"});

  // The full wildcard replaces everything of O in A and refuses all later ones.
  registered(registerXml(u"O", u"ALL_NOTIFICATION", u"ALL_NOTIFICATION", inA));
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"*/*"});
  from = host_.mark();
  registered(registerXml(u"O", u"U", u"V", inA));
  EXPECT_EQ(host_.logLines(logLine(kRegistry, u"Observer: %s is already registered for ALL_NOTIFICATION type/subtype. "
                                           u"Observer registration ignored"),
                           from)
                .size(),
            1u);
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"*/*"});

  // Unregistering a narrower registration against it deletes nothing ...
  from = host_.mark();
  request(unregisterXml(u"O", u"T", u"S", inA), logLine(kHandler, u"Observer UnRegistered Successfully"));
  EXPECT_EQ(host_.logLines(logLine(kRegistry, u"Observer %s: is registered for type = \"ALL_NOTIFICATION\" and subtype = "
                                           u"\"ALL_NOTIFICATION\" .It can be unregistered with \"ALL_NOTIFICATION\" "
                                           u"type and subtype parameters values only"),
                           from)
                .size(),
            1u);
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"*/*"});
  // ... the full wildcard removes it.
  request(unregisterXml(u"O", u"ALL_NOTIFICATION", u"ALL_NOTIFICATION", inA),
          logLine(kHandler, u"Observer UnRegistered Successfully"));
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"-"});
}

// An observer is its namespace together with the sender that registered it:
// another application using the same namespace registers, replaces and
// removes only its own rows, in whichever order the two come.
TEST_F(ObserverSessionTest, TwoSendersUsingOneNamespaceAreTwoObservers) {
  signIn(u"u-17", u"t");
  const auto from = [this](const std::u16string& sender, const std::u16string& xml, const hostsim::LogPredicate& done) {
    const uint64_t mark = host_.mark();
    EXPECT_EQ(host_.deliver({.sourceId = sender, .sourceVersion = u"1.0", .name = u"zamp.notifications", .data = xml})
                  .text,
              u"");
    ASSERT_TRUE(host_.waitForLog(done, kBound, mark)) << "request did not end: " << vosk::toUtf8(xml);
  };
  const hostsim::LogPredicate registeredLine = logLine(kHandler, u"Observer Registered Successfully");
  const hostsim::LogPredicate unregisteredLine = logLine(kHandler, u"Observer UnRegistered Successfully");
  // Posts a T/S notification; the applets that received a signal for `ns`.
  const auto signalled = [&](const std::u16string& ns) {
    const uint64_t mark = host_.mark();
    from(u"PosterApplet",
         u"<NEMessage action=\"PostNotification\"><notification><type>T</type><sub-type>S</sub-type>"
         u"<payload>p</payload></notification></NEMessage>",
         logLine(u"NELocalNotificationsRequestHandler", u"Observers are notified for the newly posted notifications"));
    std::vector<std::u16string> applets;
    for (const hostsim::SentMessage& m : host_.messages(hostsim::named(ns), mark)) applets.push_back(m.targetName);
    std::sort(applets.begin(), applets.end());
    return applets;
  };
  const std::vector<std::u16string> both = {u"AttackerApplet", u"VictimApplet"};
  const std::vector<std::u16string> attackerOnly = {u"AttackerApplet"};
  const std::vector<std::u16string> victimOnly = {u"VictimApplet"};

  // The owner first: the other sender's full wildcard leaves its row alone.
  from(u"VictimApplet", registerXml(u"victim.ns", u"T", u"S"), registeredLine);
  from(u"AttackerApplet", registerXml(u"victim.ns", u"ALL_NOTIFICATION", u"ALL_NOTIFICATION"), registeredLine);
  EXPECT_EQ(signalled(u"victim.ns"), both);
  // The other sender's unregistration, of any form, removes only its own.
  from(u"AttackerApplet", unregisterXml(u"victim.ns", u"T", u"S"), unregisteredLine);
  from(u"AttackerApplet", unregisterXml(u"victim.ns", u"ALL_NOTIFICATION", u"ALL_NOTIFICATION"), unregisteredLine);
  EXPECT_EQ(signalled(u"victim.ns"), victimOnly);

  // The other sender first: its full wildcard neither refuses the owner's
  // registration nor its unregistration.
  from(u"AttackerApplet", registerXml(u"victim2.ns", u"ALL_NOTIFICATION", u"ALL_NOTIFICATION"), registeredLine);
  const uint64_t refused = host_.mark();
  from(u"VictimApplet", registerXml(u"victim2.ns", u"T", u"S"), registeredLine);
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"already registered for ALL_NOTIFICATION"), refused).empty());
  EXPECT_EQ(signalled(u"victim2.ns"), both);
  from(u"VictimApplet", unregisterXml(u"victim2.ns", u"T", u"S"), unregisteredLine);
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"It can be unregistered with"), refused).empty());
  EXPECT_EQ(signalled(u"victim2.ns"), attackerOnly);
}

TEST_F(ObserverSessionTest, ThreeApplicationIdsWriteThreeRows) {
  signIn(u"u-17", u"t");
  registered(
      registerXml(u"O", u"T", u"S", u"<app-ids><app-id>A</app-id><app-id>B</app-id><app-id>C</app-id></app-ids>"));
  // Each application's row goes on its own.
  for (const char16_t* appId : {u"A", u"B"}) {
    request(unregisterXml(u"O", u"T", u"S", u"<app-ids><app-id>" + std::u16string(appId) + u"</app-id></app-ids>"),
            logLine(kHandler, u"Observer UnRegistered Successfully"));
    EXPECT_EQ(externalTypes(), std::vector<std::string>{"T/S"});
  }
  request(unregisterXml(u"O", u"T", u"S", u"<app-ids><app-id>C</app-id></app-ids>"),
          logLine(kHandler, u"Observer UnRegistered Successfully"));
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"-"});
}

TEST_F(ObserverSessionTest, SigningInAgainResendsTheExternalTypes) {
  signIn(u"u-17", u"t1");
  registered(registerXml(u"Ext.Observer", u"chat", u"mention"));

  // The same user again: the store stays open (its opening does not run
  // again) and the notice is sent again.
  const char16_t kOpening[] = u"Unable to get last Notification Response Timestamp. Fetching notifications from server "
                              u"epoch";
  const std::size_t openings = host_.logLines(hostsim::logFormat(kOpening)).size();
  EXPECT_GT(openings, 0u);
  uint64_t from = host_.mark();
  signIn(u"u-17", u"t2");
  EXPECT_EQ(host_.logLines(hostsim::logFormat(kOpening)).size(), openings);
  const std::string kChatNotice =
      "data{observersList{type\"chat\" subtype\"mention\"} namespace\"OnReceivingNotification\"}";
  EXPECT_EQ(notices(from), std::vector<std::string>{kChatNotice});

  // Another user: the store is opened for them; the registrations, which
  // belong to the desktop, are still there.
  from = host_.mark();
  signIn(u"u-42", u"t3");
  EXPECT_GT(host_.logLines(hostsim::logFormat(kOpening), from).size(), 0u);
  EXPECT_EQ(notices(from), std::vector<std::string>{kChatNotice});

  // After sign-out nothing is listed; a request waits for the next sign-in.
  from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  ASSERT_TRUE(host_.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignOut Request Completed"), kBound, from));
  EXPECT_EQ(externalTypes(), std::vector<std::string>{"-"});
}

// In the plug-in's entry-point code on the engine's real applet, in this
// process: the engine's state can be looked at directly.
class InProcessSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    host_ = std::make_unique<testing::RealAppletHost>();
    ASSERT_TRUE(host_->host.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), kBound));
  }
  void TearDown() override { host_->host.shutdown(); }

  wexa_test::TempDir dir_;
  std::unique_ptr<testing::RealAppletHost> host_;
};

TEST_F(InProcessSessionTest, SignOutWhileNobodyIsSignedInDoesNothingAndAnotherUsersSignInResetsTheState) {
  NEGlobalData& global = NEGlobalData::instance();
  global.serverHistoryAvailable = true;
  const uint64_t from = host_->host.mark();
  EXPECT_EQ(host_->host.deliver({.name = u"SignOutComplete"}).text, u"Success");
  // Once the worker has taken the sign-out, a sign-in queued now runs after it.
  ASSERT_TRUE(waitUntil([&global] { return global.requestQueueLength() == 0; }));

  host_->host.setReply(u"K4Container_BL", u"GetUserProfileXml",
                       hostsim::ScriptedReply::owned(profileXml(u"u-17", u"t1")));
  EXPECT_EQ(host_->host.deliver({.name = u"SignInComplete"}).text, u"Success");
  ASSERT_TRUE(host_->host.waitForLog(hostsim::logFormat(u"SignIn Request Completed"), kBound));
  // The sign-out before it found nobody signed in and did nothing.
  EXPECT_TRUE(host_->host.logLines(hostsim::logFormat(u"Processing Sign-Out Request"), from).empty());
  EXPECT_EQ(global.currentUser.userId(), u"u-17");
  EXPECT_EQ(global.accessToken.get(), u"t1");
  global.serverHistoryAvailable = false;
  global.historyNotificationCount = 3;

  host_->host.setReply(u"K4Container_BL", u"GetUserProfileXml",
                       hostsim::ScriptedReply::owned(profileXml(u"u-42", u"t2")));
  const uint64_t second = host_->host.mark();
  EXPECT_EQ(host_->host.deliver({.name = u"SignInComplete"}).text, u"Success");
  ASSERT_TRUE(host_->host.waitForLog(hostsim::logFormat(u"SignIn Request Completed"), kBound, second));
  EXPECT_TRUE(global.serverHistoryAvailable);
  EXPECT_EQ(global.historyNotificationCount, 0);
  EXPECT_EQ(global.currentUser.userId(), u"u-42");
  EXPECT_EQ(global.localDataManager.userRecord().userId(), u"u-42");
}

}  // namespace
}  // namespace zendrel::NotificationEngine
