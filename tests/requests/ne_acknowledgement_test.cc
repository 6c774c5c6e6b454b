/*
 * Checks the XML of an acknowledgement and the choice of its kind without a running engine.
 * Documents are compared as shape strings that show element order and text, while a log capture
 * shows whether a missing context was reported.
 */
#include "requests/ne_acknowledgement.h"

#include <gtest/gtest.h>

#include <string>

#include "support/xml_shape.h"
#include "support/log_capture.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::xmlShape;

constexpr char16_t kComponent[] = u"NELocalNotificationsRequestHandler";
constexpr char16_t kMissingContext[] =
    u"Request Context found missing. Request Context field should exist in Post Notification Request";

TEST(NEAcknowledgementTest, BuildsTheChildrenInOrderAndLeavesOutAnEmptyContext) {
  // An empty kind or context drops its element, but only the empty context is logged, and the
  // build succeeds in each case.
  const struct {
    std::u16string kind;
    std::u16string context;
    std::string shape;
    bool missingLogged;
  } kCases[] = {
      {kPostNotificationAck, u"ctx-1", "NEMessage{NEAction\"PostNotificationAck\" request-context\"ctx-1\" "
                                       "notification-id\"{ID}\"}",
       false},
      {kPostNotificationAck, u"", "NEMessage{NEAction\"PostNotificationAck\" notification-id\"{ID}\"}", true},
      {u"", u"ctx", "NEMessage{request-context\"ctx\" notification-id\"{ID}\"}", false},
  };
  for (const auto& c : kCases) {
    // A new capture for each case keeps the line logged by the second case from counting in the
    // third.
    wexa_test::LogCapture logs;
    std::u16string xml;
    ASSERT_TRUE(buildAcknowledgementXml(kComponent, kMissingContext, c.kind, c.context, u"{ID}", xml));
    EXPECT_EQ(xmlShape(xml), c.shape);
    EXPECT_EQ(logs.contains(40, kComponent, kMissingContext), c.missingLogged);
    EXPECT_EQ(logs.count(u"Not able to generate xml"), 0u);
  }
}

TEST(NEAcknowledgementTest, ServerMethodsChooseTheKind) {
  EXPECT_EQ(serverAcknowledgementKind(u"UPDATE"), u"UpdateServerNotificationAck");
  EXPECT_EQ(serverAcknowledgementKind(u"POST"), u"PostServerNotificationAck");
  // Matching is case-sensitive: "update" gives an empty kind, like an empty method.
  EXPECT_EQ(serverAcknowledgementKind(u"update"), u"");
  EXPECT_EQ(serverAcknowledgementKind(u""), u"");
}

}  // namespace
}  // namespace zendrel::NotificationEngine
