#include "applet/ne_core_message_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "support/real_applet_host.h"
#include "support/xml_shape.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::RealAppletHost;
using testing::xmlShape;

TEST(NECoreMessageBridgeTest, Name) { EXPECT_EQ(NECoreMessageBridge().getName(), u"NECoreMessageBridge"); }

TEST(NECoreMessageBridgeTest, RegistrationNamesOneMessageType) {
  std::u16string xml;
  ASSERT_TRUE(NECoreMessageBridge::buildRegistration(u"zamp.notifications", xml));
  EXPECT_EQ(xmlShape(xml), "msgTypes{msgType\"zamp.notifications\"}");
}

TEST(NECoreMessageBridgeTest, ObserverListHoldsThePairsInOrderThenTheNamespace) {
  const struct {
    NECoreMessageBridge::TypePairs pairs;
    std::string shape;
  } kCases[] = {
      {{}, "data{namespace\"OnReceivingNotification\"}"},
      {{{u"T1", u"S1"}},
       "data{observersList{type\"T1\" subtype\"S1\"} namespace\"OnReceivingNotification\"}"},
      {{{u"T2", u"S2"}, {u"T1", u""}},
       "data{observersList{type\"T2\" subtype\"S2\"} observersList{type\"T1\" subtype} "
       "namespace\"OnReceivingNotification\"}"},
  };
  for (const auto& c : kCases) {
    std::u16string xml;
    ASSERT_TRUE(NECoreMessageBridge::buildObserverList(c.pairs, u"OnReceivingNotification", xml));
    EXPECT_EQ(xmlShape(xml), c.shape);
  }
}

TEST(NECoreMessageBridgeTest, ObserverListNeedsANamespace) {
  std::u16string xml = u"untouched";
  EXPECT_FALSE(NECoreMessageBridge::buildObserverList({{u"T", u"S"}}, u"", xml));
  EXPECT_EQ(xml, u"untouched");
}

TEST(NECoreMessageBridgeTest, UpdateEnvelopeAddsAdditionalInfoOnlyWithANamespace) {
  const std::u16string kContent = u"{\"state\":\"READ\",\"note\":\"<a&b>\"}";
  const struct {
    std::u16string replyNamespace;
    std::u16string requestContext;
    std::string shape;
  } kCases[] = {
      {u"", u"", "data{target\"server\" content\"{\"state\":\"READ\",\"note\":\"<a&b>\"}\"}"},
      {u"", u"ctx", "data{target\"server\" content\"{\"state\":\"READ\",\"note\":\"<a&b>\"}\"}"},
      {u"ns", u"",
       "data{target\"server\" content\"{\"state\":\"READ\",\"note\":\"<a&b>\"}\" additionalInfo{namespace\"ns\"}}"},
      {u"ns", u"ctx",
       "data{target\"server\" content\"{\"state\":\"READ\",\"note\":\"<a&b>\"}\" "
       "additionalInfo{requestContext\"ctx\" namespace\"ns\"}}"},
  };
  for (const auto& c : kCases) {
    std::u16string xml;
    ASSERT_TRUE(NECoreMessageBridge::buildUpdateEnvelope(xml, kContent, u"server", c.replyNamespace, c.requestContext));
    EXPECT_EQ(xmlShape(xml), c.shape);
  }
}

TEST(NECoreMessageBridgeTest, UpdateEnvelopeNeedsContent) {
  std::u16string xml = u"untouched";
  EXPECT_FALSE(NECoreMessageBridge::buildUpdateEnvelope(xml, u"", u"server", u"ns", u"ctx"));
  EXPECT_EQ(xml, u"untouched");
}

void expectFromTheApplet(const hostsim::SentMessage& m) {
  const hostsim::Arguments identity;
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(m.sourceId, identity.appletID);
  EXPECT_EQ(m.sourceVersion, identity.appletVersion);
  EXPECT_EQ(m.sourceInstanceId, identity.appletInstanceID);
  EXPECT_EQ(m.targetInstanceId, u"");
  EXPECT_EQ(m.oneWay, 1);
  EXPECT_EQ(m.flagB, 1);
}

TEST(NECoreMessageBridgeSendTest, RegisterMsgGoesToTheCommandCentre) {
  RealAppletHost host;
  NECoreMessageBridge().registerMsg(u"zamp.notifications");
  const auto sent = host.all();
  ASSERT_EQ(sent.size(), 1u);
  expectFromTheApplet(sent[0]);
  EXPECT_EQ(sent[0].targetType, u"CmdCtr");
  EXPECT_EQ(sent[0].name, u"ZAMP.CmdCntr.registerMsg");
  EXPECT_EQ(sent[0].targetName, u"");
  EXPECT_EQ(sent[0].targetVersion, u"");
  EXPECT_EQ(xmlShape(sent[0].data), "msgTypes{msgType\"zamp.notifications\"}");
}

TEST(NECoreMessageBridgeSendTest, PathFollowsTheFlagAndTheTargetName) {
  const struct {
    bool viaCommandCentre;
    std::u16string targetName;
    std::u16string targetVersion;
    std::u16string sentType;
    std::u16string sentName;
    std::u16string sentVersion;
  } kCases[] = {
      {false, u"UNCEngine", u"1.0", u"Applet", u"UNCEngine", u"1.0"},
      {false, u"", u"1.0", u"CmdCtr", u"", u""},  // no applet to address
      {true, u"UNCEngine", u"1.0", u"CmdCtr", u"UNCEngine", u"1.0"},
      {true, u"", u"2.0", u"CmdCtr", u"", u""},
  };
  RealAppletHost host;
  for (const auto& c : kCases) {
    const uint64_t from = host.host.mark();
    EXPECT_TRUE(NECoreMessageBridge().sendToTarget(u"Msg", u"<d/>", c.targetName, c.targetVersion, c.viaCommandCentre));
    const auto sent = host.host.messages(hostsim::anyMessage(), from);
    ASSERT_EQ(sent.size(), 1u);
    expectFromTheApplet(sent[0]);
    EXPECT_EQ(sent[0].targetType, c.sentType);
    EXPECT_EQ(sent[0].targetName, c.sentName);
    EXPECT_EQ(sent[0].targetVersion, c.sentVersion);
    EXPECT_EQ(sent[0].name, u"Msg");
    EXPECT_EQ(sent[0].data, u"<d/>");
  }
}

TEST(NECoreMessageBridgeSendTest, CommandCentreSendsNothingWithoutAName) {
  RealAppletHost host;
  EXPECT_FALSE(NECoreMessageBridge().sendToTarget(u"", u"<d/>", u"UNCEngine", u"1.0", true));
  EXPECT_TRUE(host.all().empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
