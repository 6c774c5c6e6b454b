// The offline report end to end: the real plug-in, loaded by hostsim, signs
// a user in while the data folder cannot hold a database. The store fails
// with DB_INIT_FAILURE, the engine goes offline and reports it to the
// analytics component once, in both of its forms.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "hostsim/host.h"
#include "hostsim/xml.h"
#include "support/host_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr char16_t kProfile[] =
    u"<profileData><Name>Ada</Name><Email>ada@example.org</Email><UserID>u-1</UserID>"
    u"<AccessToken>t-1</AccessToken><RVXGuid>{G}</RVXGuid></profileData>";

class OfflineReportTest : public wexa_test::PluginTest {};

TEST_F(OfflineReportTest, FailedSignInReportsTheStoreFailureOnceThroughAnalytics) {
  // A plain file where the data folder should be: no folder can be made
  // below it, so the database cannot be opened.
  wexa_test::TempDir dir;
  const std::string blocker = dir.path() + "/not-a-folder";
  std::ofstream(blocker) << "x";
  ASSERT_EQ(setenv("XDG_DATA_HOME", blocker.c_str(), 1), 0);

  host_.initialize(hostsim::argumentsXml());
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(kProfile));
  ASSERT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");

  const auto toAnalytics = [](const hostsim::SentMessage& m) { return m.targetName == u"Analytics_CoreExt"; };
  ASSERT_TRUE(host_.waitForMessageCount(toAnalytics, 2, 10s));
  const auto sent = host_.messages(toAnalytics);
  ASSERT_EQ(sent.size(), 2u);

  EXPECT_EQ(sent[0].name, u"zamp.analytics.ets.sendEvent");
  EXPECT_EQ(sent[1].name, u"zamp.analytics.ingest.sendEvent");
  for (const hostsim::SentMessage& m : sent) {
    EXPECT_EQ(m.targetType, u"Applet");
    EXPECT_EQ(m.targetVersion, u"1.0");
    EXPECT_EQ(m.oneWay, 1);
  }
  const hostsim::Xml ets = hostsim::Xml::parse(sent[0].data);
  EXPECT_EQ(ets.text("/event/eventCode"), u"ZAMP_NOTIFICATIONS_OFFLINE");
  EXPECT_EQ(ets.text("/event/eventParamData/eventParam[@name='Reason']"), u"DB_INIT_FAILURE");
  const hostsim::Xml ingest = hostsim::Xml::parse(sent[1].data);
  EXPECT_EQ(ingest.text("//eventParam[@name='hvd.Reason']"), u"DB_INIT_FAILURE");
  EXPECT_EQ(ingest.text("//eventParam[@name='hvd.event_code']"), u"ZAMP_NOTIFICATIONS_OFFLINE");

  // The code was cleared with the report: going offline again reports nothing.
  const uint64_t after = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"onInvalidateUserProfile"}).text, u"Success");
  ASSERT_TRUE(host_.waitForLog([](const hostsim::LogLine& l) { return l.format == u"Mode is offline"; }, 5s, after));
  host_.shutdown();
  EXPECT_TRUE(host_.messages(toAnalytics, after).empty());
}

}  // namespace
