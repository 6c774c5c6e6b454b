#include "applet/ne_core_message_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "applet/xml_shape.h"

namespace zendrel::NotificationEngine {
namespace {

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

}  // namespace
}  // namespace zendrel::NotificationEngine
