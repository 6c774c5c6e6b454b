// The applet through the plug-in's entry points: its initialisation, the
// container events with their replies, and the profile refresh.
#include "applet/ne_applet_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "applet/applet_fixture.h"
#include "applet/ne_profile_refresher.h"
#include "state/ne_global_data.h"
#include "support/host_fixture.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;
using hostsim::ScriptedReply;
using wexa_test::AppletTest;
using wexa_test::PluginTest;

constexpr char16_t kProfile[] =
    u"<profileData><Name>Ada</Name><Email>ada@example.com</Email><UserID>u-1</UserID>"
    u"<AccessToken>tok-1</AccessToken><RVXGuid>{G-1}</RVXGuid></profileData>";
constexpr char16_t kProfileWithoutToken[] =
    u"<profileData><Name>Ada</Name><Email>ada@example.com</Email><UserID>u-1</UserID></profileData>";

hostsim::MessagePredicate profileRequest() { return hostsim::sentTo(u"K4Container_BL", u"GetUserProfileXml"); }

TEST_F(PluginTest, ContainerEventsAnswerWithConstantTexts) {
  host_.initialize(hostsim::argumentsXml(hostsim::checkedHostArguments()));
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::owned(kProfile));
  const struct {
    std::u16string name;
    std::u16string data;
    std::u16string reply;
  } kCases[] = {
      {u"StartUp", u"", u"Success"},
      {u"SignInComplete", u"", u"Success"},
      {u"TAVBrowserRestarted", u"", u"Success"},
      {u"SigningOut", u"", u"Success"},
      {u"canQuit", u"", u"<response><canQuit>1</canQuit></response>"},
      {u"canQuit", u"<anything/>", u"<response><canQuit>1</canQuit></response>"},
      {u"freezePanel", u"", u"Success"},
      {u"unFreezePanel", u"", u"Success"},
      {u"UpdateUserProfile", u"", u"Success"},
      {u"onInvalidateUserProfile", u"", u"Success"},
      {u"UserContextData", u"<feature-response/>", u"Success"},
      {u"UserContextData", u"<feature-response>", u"Failure"},
      {u"UserContextData", u"", u"Failure"},
      {u"NO_NETWORK_ERROR_RETRY", u"", u"Success"},
      {u"NO_NETWORK_ERROR_RETRYCancel", u"", u"Success"},
      {u"proxyCredentialsUpdated", u"<proxy><proxy-user>u</proxy-user></proxy>", u"Success"},
      {u"OnReceivingNotification", u"<notifications/>", u"Success"},
      {u"SignOutComplete", u"", u"Success"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    // Each from the host component that may send it.
    const std::u16string sender = c.name == u"OnReceivingNotification" ? u"UNCEngine" : hostsim::kHostSenderId;
    const hostsim::Reply first = host_.deliver({.sourceId = sender, .name = c.name, .data = c.data});
    const hostsim::Reply second = host_.deliver({.sourceId = sender, .name = c.name, .data = c.data});
    EXPECT_EQ(first.text, c.reply);
    EXPECT_FALSE(first.null);
    EXPECT_FALSE(first.owned) << "a constant reply comes with a null release slot";
    EXPECT_FALSE(first.slotNotCleared);
    // Constant text: the very same pointer every time.
    EXPECT_EQ(first.pointer, second.pointer);
  }
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"WARN: %s message is not defined")).empty());
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
  EXPECT_EQ(host_.releaseFaults(), 0u);
}

TEST_F(PluginTest, InitializationRegistersTheMessageTypeWithTheCommandCentre) {
  host_.initialize(hostsim::argumentsXml({.appletID = u"WexaClient", .appletVersion = u"2.5"}));
  const auto start = host_.waitForLog(hostsim::logFormat(u"NEManager::startNotificationEngine"), 0ms);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->level, 10);
  EXPECT_EQ(start->component, u"NEManager");

  const auto registrations = host_.messages(hostsim::named(u"ZAMP.CmdCntr.registerMsg"));
  ASSERT_EQ(registrations.size(), 1u);
  const hostsim::SentMessage& m = registrations[0];
  EXPECT_GT(m.sequence, start->sequence);
  EXPECT_EQ(m.targetType, u"CmdCtr");
  EXPECT_EQ(m.targetName, u"");
  EXPECT_EQ(m.targetVersion, u"");
  EXPECT_EQ(m.sourceId, u"WexaClient");
  EXPECT_EQ(m.sourceVersion, u"2.5");
  EXPECT_EQ(m.oneWay, 1);
  EXPECT_EQ(m.xml().count("/msgTypes/msgType"), 1u);
  EXPECT_EQ(m.xml().text("/msgTypes/msgType"), u"zamp.notifications");
}

TEST_F(PluginTest, TavBrowserRestartedWithoutObserversSendsNothing) {
  host_.initialize(hostsim::argumentsXml());
  const uint64_t from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"TAVBrowserRestarted"}).text, u"Success");
  EXPECT_TRUE(host_.messages(hostsim::anyMessage(), from).empty());
}

TEST_F(AppletTest, InitializationAppliesTheDefaultConfiguration) {
  initialize();
  const auto interval = NEGlobalData::instance().configurationManager.stringValue(u"NEPollingInterval");
  ASSERT_TRUE(interval.has_value());
  EXPECT_FALSE(interval->empty());
}

TEST_F(AppletTest, FreezeAndUnfreezeThePanel) {
  initialize();
  NEGlobalData& global = NEGlobalData::instance();
  EXPECT_EQ(deliver(u"freezePanel").text, u"Success");
  EXPECT_TRUE(global.panelFrozen.load());
  EXPECT_EQ(deliver(u"unFreezePanel").text, u"Success");
  EXPECT_FALSE(global.panelFrozen.load());
}

TEST_F(AppletTest, InvalidatedProfileDropsTheTokenAndGoesOffline) {
  initialize();
  NEGlobalData& global = NEGlobalData::instance();
  global.accessToken.set(u"tok");
  global.pendingErrorCode.store(NEGlobalData::kDbInitFailure);
  const uint64_t from = host_.mark();

  EXPECT_EQ(deliver(u"onInvalidateUserProfile").text, u"Success");
  EXPECT_TRUE(global.accessToken.empty());
  EXPECT_FALSE(global.online.load());
  const auto handling = host_.waitForLog(hostsim::logFormat(u"Handling Invalidate Access Token event"), 0ms, from);
  ASSERT_TRUE(handling);
  EXPECT_EQ(handling->level, 30);
  EXPECT_EQ(handling->component, u"NEManager");
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Mode is offline"), 0ms, from));
  // The pending error goes out with the switch to offline mode.
  const auto offline = host_.messages(hostsim::sentTo(u"Analytics_CoreExt", u"zamp.analytics.ets.sendEvent"), from);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].xml().text("//eventParam[@name='Reason']"), u"DB_INIT_FAILURE");
}

// The profile refresh is for a signed-in user; these tests need no store.
void markSignedIn() { NEGlobalData::instance().currentUser.setSignInState(NEUserInfo::kSignedIn); }

TEST_F(AppletTest, UpdateUserProfileWhileFrozenReturnsAtOnce) {
  initialize();
  markSignedIn();
  NEGlobalData& global = NEGlobalData::instance();
  global.accessToken.set(u"old");
  global.profileGuid.set(u"{OLD}");
  // A profile is there to be had, but a frozen panel asks for none.
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::owned(kProfile));
  ASSERT_EQ(deliver(u"freezePanel").text, u"Success");
  const uint64_t from = host_.mark();

  EXPECT_EQ(deliver(u"UpdateUserProfile").text, u"Success");
  EXPECT_TRUE(host_.messages(profileRequest(), from).empty());
  EXPECT_TRUE(global.profileObtained.load());
  EXPECT_FALSE(global.profileRefreshInProgress.load());
  EXPECT_TRUE(global.accessToken.empty());
  EXPECT_TRUE(global.profileGuid.empty());
  EXPECT_TRUE(global.online.load());
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Mode is online"), 0ms, from));
}

TEST_F(AppletTest, UpdateUserProfileRetriesUntilAProfileHasAnAccessToken) {
  ASSERT_EQ(::setenv(NEProfileRefresher::kRetryIntervalVariable, "5", 1), 0);
  initialize();
  markSignedIn();
  ASSERT_EQ(NEProfileRefresher::instance().retryInterval(), 5ms);
  NEGlobalData& global = NEGlobalData::instance();
  global.setOnlineMode(false);  // UpdateUserProfile goes online itself
  // Answers that give no profile: nothing, an empty text, a broken
  // document, no token, a token without the GUID element.
  host_.queueReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::null());
  host_.queueReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::owned(u""));
  host_.queueReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::owned(u"<profileData><AccessToken>"));
  host_.queueReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::constant(kProfileWithoutToken));
  host_.queueReply(u"K4Container_BL", u"GetUserProfileXml",
                   ScriptedReply::owned(u"<profileData><AccessToken>tok-0</AccessToken></profileData>"));
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::owned(kProfile));
  const uint64_t from = host_.mark();

  EXPECT_EQ(deliver(u"UpdateUserProfile").text, u"Success");
  EXPECT_EQ(host_.messages(profileRequest(), from).size(), 6u);
  EXPECT_EQ(global.accessToken.get(), u"tok-1");
  EXPECT_EQ(global.profileGuid.get(), u"{G-1}");
  EXPECT_TRUE(global.profileObtained.load());
  EXPECT_TRUE(global.online.load());
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
  // The token is never written to the log.
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"tok-1")).empty());
}

TEST_F(AppletTest, ProfileWithEmptyTokenAndGuidEndsTheRefresh) {
  initialize();
  markSignedIn();
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml",
                 ScriptedReply::owned(u"<profileData><AccessToken/><RVXGuid/></profileData>"));
  const uint64_t from = host_.mark();
  EXPECT_EQ(deliver(u"UpdateUserProfile").text, u"Success");
  EXPECT_EQ(host_.messages(profileRequest(), from).size(), 1u);
  EXPECT_TRUE(NEGlobalData::instance().profileObtained.load());
}

TEST(NEProfileRefresherTest, RetryIntervalSettingOnlyShortensTheInterval) {
  const struct {
    const char* text;
    std::chrono::milliseconds interval;
  } kCases[] = {
      {nullptr, 10000ms}, {"", 10000ms},     {"1", 1ms},         {"250", 250ms},   {"10000", 10000ms},
      {"0", 10000ms},     {"10001", 10000ms}, {"-5", 10000ms},   {"5ms", 10000ms}, {" 5", 10000ms},
      {"99999999999999999999", 10000ms},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NEProfileRefresher::retryIntervalFrom(c.text), c.interval) << (c.text ? c.text : "(null)");
  }
}

// What ends a refresh that is waiting out its (production) 10-second retry
// interval.
enum class Ender { kFreezePanel, kInvalidateProfile, kShuttingDown, kStopFlag, kOfflineElsewhere, kStopFlagOnly };

class ProfileRefreshEndTest : public AppletTest, public ::testing::WithParamInterface<Ender> {};

TEST_P(ProfileRefreshEndTest, EndsTheWaitPromptly) {
  initialize();
  markSignedIn();
  ASSERT_EQ(NEProfileRefresher::instance().retryInterval(), NEProfileRefresher::kRetryInterval);
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::owned(kProfileWithoutToken));
  const uint64_t from = host_.mark();
  std::future<hostsim::Reply> update = std::async(std::launch::async, [this] { return deliver(u"UpdateUserProfile"); });
  ASSERT_TRUE(host_.waitForMessage(profileRequest(), 5s, from));

  NEGlobalData& global = NEGlobalData::instance();
  switch (GetParam()) {
    case Ender::kFreezePanel:
      EXPECT_EQ(deliver(u"freezePanel").text, u"Success");
      break;
    case Ender::kInvalidateProfile:
      EXPECT_EQ(deliver(u"onInvalidateUserProfile").text, u"Success");
      break;
    case Ender::kShuttingDown:
      EXPECT_EQ(deliver(u"ShuttingDown").text, u"Success");
      break;
    case Ender::kStopFlag:
      NEProfileRefresher::instance().requestStop();
      break;
    case Ender::kOfflineElsewhere:
      // Offline mode entered by a component that does not wake the refresher.
      global.setOnlineMode(false);
      break;
    case Ender::kStopFlagOnly:
      global.profileRefreshStop.store(true);
      break;
  }
  // Far less than the 10 seconds the wait would otherwise take.
  ASSERT_EQ(update.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(update.get().text, u"Success");
  EXPECT_EQ(host_.messages(profileRequest(), from).size(), 1u);
  EXPECT_TRUE(global.profileObtained.load());
  EXPECT_FALSE(global.profileRefreshInProgress.load());
  EXPECT_TRUE(global.accessToken.empty());
}

INSTANTIATE_TEST_SUITE_P(Enders, ProfileRefreshEndTest,
                         ::testing::Values(Ender::kFreezePanel, Ender::kInvalidateProfile, Ender::kShuttingDown,
                                           Ender::kStopFlag, Ender::kOfflineElsewhere, Ender::kStopFlagOnly),
                         [](const ::testing::TestParamInfo<Ender>& info) -> std::string {
                           switch (info.param) {
                             case Ender::kFreezePanel: return "FreezePanel";
                             case Ender::kInvalidateProfile: return "InvalidateProfile";
                             case Ender::kShuttingDown: return "ShuttingDown";
                             case Ender::kStopFlag: return "StopFlag";
                             case Ender::kOfflineElsewhere: return "OfflineElsewhere";
                             case Ender::kStopFlagOnly: return "StopFlagWithoutWakeUp";
                           }
                           return "Unknown";
                         });

TEST_F(AppletTest, NoRefreshAfterShutdown) {
  initialize();
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", ScriptedReply::owned(kProfile));
  ASSERT_EQ(deliver(u"ShuttingDown").text, u"Success");
  const uint64_t from = host_.mark();
  EXPECT_EQ(deliver(u"UpdateUserProfile").text, u"Success");
  EXPECT_TRUE(host_.messages(profileRequest(), from).empty());
  EXPECT_TRUE(NEGlobalData::instance().profileObtained.load());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
