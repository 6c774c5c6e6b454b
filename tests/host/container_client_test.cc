// ContainerClient and CmdCtrSender, sending through a simulated host.
#include "host/container_client.h"

#include <gtest/gtest.h>

#include "host/cmd_ctr_sender.h"
#include "host/host_components.h"
#include "hostsim/host.h"

namespace zendrel::NotificationEngine {
namespace {

using hostsim::ScriptedReply;

// Takes the send and log callbacks straight from the host's init record, without initializing a
// plug-in. The tests hand out a pointer to callbacks_, which as a member outlives their local
// clients and senders.
class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    const HostInitRecord init = host_.initRecord();
    callbacks_.sendMessage = init.sendMessage;
    callbacks_.log = init.log;
  }

  hostsim::Host host_;
  HostCallbacks callbacks_;
};

TEST_F(SenderTest, RequestIsAddressedByTheIdentityAlone) {
  // The alternative name is used only when it is both asked for and not empty; otherwise the
  // message goes to the default target. For example, "Alt" with the flag false still goes to
  // K4Container_BL. An empty target type becomes "Applet", while a given one is kept.
  const struct {
    const char* what;
    std::u16string alternative, targetType;
    bool useAlternative;
    std::u16string wantTarget, wantType;
  } kCases[] = {
      {"default target", u"", u"", false, u"K4Container_BL", u"Applet"},
      {"alternative asked for but unknown", u"", u"", true, u"K4Container_BL", u"Applet"},
      {"alternative not asked for", u"Alt", u"", false, u"K4Container_BL", u"Applet"},
      {"alternative", u"Alt", u"", true, u"Alt", u"Applet"},
      {"own target type", u"", u"Container", false, u"K4Container_BL", u"Container"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Empty sender version and instance: sent as they are, not filled in.
    const ContainerClient client(u"WexaClient", u"", u"", host_components::container::kBusinessLogicObserver,
                                 c.alternative, u"1.0", c.targetType, &callbacks_);
    // The host keeps the messages of earlier rounds, so each round counts from its own mark;
    // without it the second case would find two.
    const uint64_t from = host_.mark();
    std::u16string reply;
    client.sendRequest(reply, u"Req", u"<d/>", 1, 1, c.useAlternative);
    const auto sent = host_.messages(hostsim::anyMessage(), from);
    ASSERT_EQ(sent.size(), 1u);
    const hostsim::SentMessage& m = sent[0];
    EXPECT_EQ(m.version, 3);
    EXPECT_EQ(m.nullTexts, 0);
    EXPECT_EQ(m.targetType, c.wantType);
    EXPECT_EQ(m.targetName, c.wantTarget);
    EXPECT_EQ(m.targetVersion, u"1.0");
    EXPECT_EQ(m.sourceId, u"WexaClient");
    EXPECT_EQ(m.sourceVersion, u"");
    EXPECT_EQ(m.sourceInstanceId, u"");
    EXPECT_EQ(m.name, u"Req");
    EXPECT_EQ(m.data, u"<d/>");
    EXPECT_EQ(m.oneWay, 1);
    EXPECT_EQ(m.flagB, 1);
    EXPECT_EQ(m.flagC, 1);
  }
}

TEST_F(SenderTest, UserProfileNeedsANonEmptyAnswer) {
  const ContainerClient client(u"WexaClient", u"1.0", u"{I}", u"K4Container_BL", u"", u"1.0", u"", &callbacks_);
  // The result depends on the text alone, not on who owns it: null and both empty answers fail,
  // and both non-empty ones succeed.
  const struct {
    const char* what;
    ScriptedReply answer;
    bool ok;
  } kCases[] = {
      {"null", ScriptedReply::null(), false},
      {"empty constant", ScriptedReply::constant(u""), false},
      {"empty owned", ScriptedReply::owned(u""), false},
      {"constant", ScriptedReply::constant(u"<profileData/>"), true},
      {"owned", ScriptedReply::owned(u"<profileData><Name>N</Name></profileData>"), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml", c.answer);
    const uint64_t from = host_.mark();
    // Starts with old text to show that the output is replaced even when the call fails. After an
    // empty answer the caller must find an empty profile, not "stale".
    std::u16string profile = u"stale";
    EXPECT_EQ(client.getUserProfileXml(profile), c.ok);
    EXPECT_EQ(profile, c.answer.text);
    const auto sent = host_.messages(hostsim::named(u"GetUserProfileXml"), from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, u"");
    EXPECT_EQ(sent[0].oneWay, 0);
    EXPECT_EQ(sent[0].flagC, 0);
    EXPECT_EQ(sent[0].targetName, u"K4Container_BL");
  }
  // Covers both owned answers of the loop. The empty one has to be given back to the host too,
  // although the call reports failure for it.
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
}

TEST_F(SenderTest, WithoutCallbacksNothingIsSent) {
  const HostCallbacks none;
  const ContainerClient client(u"W", u"1", u"I", u"K4Container_BL", u"", u"1.0", u"", &none);
  std::u16string profile = u"stale";
  // Without a send function the request fails like one with an empty answer, and the old text is
  // cleared as well.
  EXPECT_FALSE(client.getUserProfileXml(profile));
  EXPECT_EQ(profile, u"");
  const CmdCtrSender sender(nullptr, u"W", u"1", u"I");
  // With no callbacks at all, send still returns true, so true does not mean that a message
  // reached the host.
  EXPECT_TRUE(sender.send(u"N", u"", u"", u"", u""));
  EXPECT_TRUE(host_.messages().empty());
}

TEST_F(SenderTest, CmdCtrSenderWithEmptyNameSendsNothing) {
  const CmdCtrSender sender(&callbacks_, u"WexaClient", u"1.0", u"{I}");
  // The callbacks work here, so the empty name alone makes send return false. The other arguments
  // are all filled in.
  EXPECT_FALSE(sender.send(u"", u"<msgTypes/>", u"T", u"1", u"i"));
  EXPECT_TRUE(host_.messages().empty());
}

TEST_F(SenderTest, CmdCtrSenderSendsOneWayThroughTheCommandCentre) {
  // Scripts an owned answer although the message is one-way and send returns only a bool. Without
  // it the last check would hold trivially, as there would be nothing to give back. The target "*"
  // lets the answer apply to the component "T" addressed below.
  host_.setReply(u"*", host_components::cmd_ctr::kRegisterMsg, ScriptedReply::owned(u"<ignored/>"));
  const CmdCtrSender sender(&callbacks_, u"WexaClient", u"1.0", u"{I}");
  EXPECT_TRUE(sender.send(host_components::cmd_ctr::kRegisterMsg, u"<msgTypes/>", u"T", u"1", u"i"));
  const auto sent = host_.messages();
  ASSERT_EQ(sent.size(), 1u);
  const hostsim::SentMessage& m = sent[0];
  // The target type is set by the sender itself; the caller passes only the target's name, version
  // and instance.
  EXPECT_EQ(m.targetType, u"CmdCtr");
  EXPECT_EQ(m.targetName, u"T");
  EXPECT_EQ(m.targetVersion, u"1");
  EXPECT_EQ(m.targetInstanceId, u"i");
  // The source fields come from the constructor, so one sender can address different targets under
  // the same identity.
  EXPECT_EQ(m.sourceId, u"WexaClient");
  EXPECT_EQ(m.sourceVersion, u"1.0");
  EXPECT_EQ(m.sourceInstanceId, u"{I}");
  EXPECT_EQ(m.name, u"ZAMP.CmdCntr.registerMsg");
  EXPECT_EQ(m.data, u"<msgTypes/>");
  EXPECT_EQ(m.oneWay, 1);
  EXPECT_EQ(m.version, 3);
  // The discarded answer was still given back.
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
