// Secrets: a whole session with a distinctive access token, proxy user and
// password, e-mail address and payload text (proxy credentials, sign-in,
// registration, a post, a server delivery, fetches, updates,
// a delete, sign-out, shut-down). None of them may appear in any log line,
// whatever its level, and neither the token nor the password in any message
// the engine sends: no component the engine talks to needs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability/engine_session.h"

namespace wexa_reliability {
namespace {

// Each value is told apart by plain substring search: none contains another, and none holds a
// character that XML must escape, so it looks the same inside a document as in a log line.
constexpr char16_t kToken[] = u"TOKEN-7f3a9c1e-QX";
constexpr char16_t kProxyUser[] = u"proxyuser-q8z4w";
constexpr char16_t kProxyPassword[] = u"PASSWORD-k2m9v7";
constexpr char16_t kEmail[] = u"mail-x4v7b@example.org";
constexpr char16_t kPayload[] = u"PAYLOAD-r5t1-TEXT";

// Every text of a sent message, one after the other.
std::u16string allTexts(const hostsim::SentMessage& m) {
  // The "|" between fields keeps the end of one and the start of the next from forming a match by
  // accident, since no secret contains that character.
  return m.targetType + u"|" + m.targetName + u"|" + m.targetVersion + u"|" + m.targetInstanceId + u"|" + m.sourceId +
         u"|" + m.sourceVersion + u"|" + m.sourceInstanceId + u"|" + m.name + u"|" + m.data + u"|" + m.extra;
}

class SecretsTest : public EngineSession {};

// Each step makes the engine handle a secret and waits for a visible result before the next one
// starts. The searches come last, over everything the host recorded from start to shut-down.
TEST_F(SecretsTest, NoSecretReachesTheLogAndTheTokenAndPasswordNoMessage) {
  if (delegated_) return;
  start();
  // The answer is checked because a refused message would leave the proxy user and password
  // unused, and the searches below would then pass without testing them.
  EXPECT_EQ(host_
                .deliver({.name = u"proxyCredentialsUpdated",
                          .data = u"<proxy><proxy-user>" + std::u16string(kProxyUser) +
                                  u"</proxy-user><proxy-password>" + kProxyPassword + u"</proxy-password></proxy>"})
                .text,
            u"Success");
  signIn(u"u-17", kToken, kEmail);
  registerObserver(kObserver);

  // The steps below name this notification by posted.id, so the test stops here if the post was
  // not acknowledged.
  const PostOutcome posted = post(u"ctx-1", kPayload);
  ASSERT_TRUE(posted.acked);
  // The server's payload only adds words after kPayload, so one search finds the text from either
  // source.
  EXPECT_EQ(host_
                .deliver({.sourceId = u"UNCEngine",
                          .sourceVersion = u"1.0",
                          .name = u"OnReceivingNotification",
                          .data = u"<response><notifications><notification><notification-id>srv-1</notification-id>"
                                  u"<type>chat</type><sub-type>mention</sub-type><state>NEW</state><payload>" +
                                  std::u16string(kPayload) +
                                  u" from the server</payload></notification>"
                                  u"</notifications></response>"})
                .text,
            u"Success");
  // Finding both ids shows that the posted and the delivered notification are both there for the
  // updates that follow.
  const std::optional<std::set<std::u16string>> found = fetch({posted.id, u"srv-1"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 2u);

  // The mark is taken before the request is sent: an earlier message to the same reader cannot end
  // the wait, and a quick answer is not missed.
  uint64_t from = host_.mark();
  send(byTimeXml(u"page"));
  ASSERT_TRUE(host_.waitForMessage(hostsim::named(kReader), kBound, from).has_value());

  // The new payload still contains kPayload, so the update path is covered by the same search. The
  // step is awaited through a log line, matched by its unfilled format.
  from = host_.mark();
  send(u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>" + std::u16string(kReader) +
       u"</requestor-namespace><notification><notification-id>" + posted.id +
       u"</notification-id><state>READ</state><payload>" + kPayload + u" updated</payload></notification></NEMessage>");
  ASSERT_TRUE(
      host_.waitForLog(logLine(kLocal, u"Processing Notification Update Request for Notification id: %s"), kBound, from));
  // This update concerns srv-1, and its effect is awaited as a message to UNCEngine, not as a log
  // line.
  from = host_.mark();
  send(u"<NEMessage action=\"UpdateServerNotification\"><requestor-namespace>" + std::u16string(kReader) +
       u"</requestor-namespace><notification><notification-id>srv-1</notification-id><state>READ</state><payload>" +
       kPayload + u" for the server</payload></notification></NEMessage>");
  ASSERT_TRUE(host_.waitForMessage(hostsim::sentTo(u"UNCEngine", u"UpdateNotifications"), kBound, from).has_value());

  // The delete follows the updates because the local one needs the notification to exist.
  from = host_.mark();
  send(deleteByIdXml(posted.id));
  ASSERT_TRUE(host_.waitForLog(logLine(kDelete, kDeleted), kBound, from));
  signOut();
  shutDown();

  // Sign-out and shut-down are already done, so their lines are searched too. Lines are not
  // filtered by level, and a line showing two secrets adds two to the count.
  const std::vector<std::u16string> secrets = {kToken, kProxyUser, kProxyPassword, kEmail, kPayload};
  int64_t leakingLines = 0;
  for (const hostsim::LogLine& l : host_.logLines()) {
    for (const std::u16string& secret : secrets) {
      if (l.text.find(secret) != std::u16string::npos) {
        ++leakingLines;
        ADD_FAILURE() << "level " << l.level << " line of " << vosk::toUtf8(l.component) << " shows "
                      << vosk::toUtf8(secret) << ": " << vosk::toUtf8(l.text);
      }
    }
  }
  // Only the token and the password are searched for here. The payload has to travel in messages,
  // as the check further down requires.
  int64_t leakingMessages = 0;
  const std::vector<hostsim::SentMessage> sent = host_.messages();
  for (const hostsim::SentMessage& m : sent) {
    const std::u16string texts = allTexts(m);
    for (const std::u16string& secret : {std::u16string(kToken), std::u16string(kProxyPassword)}) {
      if (texts.find(secret) != std::u16string::npos) {
        ++leakingMessages;
        ADD_FAILURE() << "message " << vosk::toUtf8(m.name) << " to " << vosk::toUtf8(m.targetName) << " carries "
                      << vosk::toUtf8(secret);
      }
    }
  }
  // The payload does reach those who must have it.
  bool payloadDelivered = false;
  // One message with the payload is enough. Without this check, an engine that sent nothing at all
  // would pass the search above.
  for (const hostsim::SentMessage& m : sent) payloadDelivered |= m.data.find(kPayload) != std::u16string::npos;
  EXPECT_TRUE(payloadDelivered);
  reportFigures("secrets", {{"log_lines", static_cast<int64_t>(host_.logLines().size())},
                            {"messages", static_cast<int64_t>(sent.size())},
                            {"leaking_log_lines", leakingLines},
                            {"leaking_messages", leakingMessages}});
}

// A payload element whose attribute holds "/>" is still a payload to the
// trace lines' mask; a payload with a reference to U+0000 makes the
// request no document: it is dropped, never stored cut short.
TEST_F(SecretsTest, ThePayloadMaskReadsTheDocumentAndANulReferenceIsNoRequest) {
  if (delegated_) return;
  start();
  signIn(u"u-17", kToken, kEmail);
  uint64_t from = host_.mark();
  // XML allows "/>" inside a quoted attribute value. A mask that looked for the first "/>" would
  // take the element to end within its attribute and leave the payload text after it readable.
  send(u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
       u"<payload a=\"/>\">" +
       std::u16string(kPayload) +
       u"</payload></notification><additional-info><ack-namespace>" + kPoster +
       u"</ack-namespace></additional-info></NEMessage>");
  // The acknowledgement shows that the request was handled before its log lines are read, and its
  // notification-id is the only one the page at the end may hold.
  const std::optional<hostsim::SentMessage> ack = host_.waitForMessage(hostsim::named(kPoster), kBound, from);
  ASSERT_TRUE(ack.has_value());
  // The predicate accepts every line, so all levels and components logged since the mark are
  // searched.
  for (const hostsim::LogLine& l : host_.logLines(hostsim::LogPredicate([](const hostsim::LogLine&) { return true; }),
                                                  from)) {
    EXPECT_EQ(l.text.find(kPayload), std::u16string::npos) << vosk::toUtf8(l.text);
  }

  from = host_.mark();
  // XML 1.0 forbids a reference to U+0000. If it were accepted and the text then ended at the NUL,
  // only "ab" would be kept.
  send(postXml(kPoster, u"nul", u"ab&#0;" + std::u16string(kPayload)));
  // The message is taken apart on the host's thread: no action, no request.
  EXPECT_TRUE(host_
                  .logLines(
                      [](const hostsim::LogLine& l) {
                        // With an empty action the line ends in "requestAction = ", which is 16
                        // characters long. The size test must come first: for a shorter text,
                        // size() - 16 would wrap around and compare would throw.
                        return l.format == u"The message with type: %s has arrived to NE with requestAction = %s" &&
                               l.text.size() >= 16 && l.text.compare(l.text.size() - 16, 16, u"requestAction = ") == 0;
                      },
                      from)
                  .size() == 1);
  from = host_.mark();
  send(byTimeXml(u"page"));
  const std::optional<hostsim::SentMessage> page = host_.waitForMessage(hostsim::named(kReader), kBound, from);
  ASSERT_TRUE(page.has_value());
  // The list must equal the one acknowledged id, so a notification stored from the refused request
  // would show up as a second entry.
  EXPECT_EQ(page->xml().texts("/notifications/notification/notification-id"),
            std::vector<std::u16string>{ack->xml().text("/NEMessage/notification-id")});
  EXPECT_TRUE(host_.messages(hostsim::named(kPoster), from).empty());
  signOut();
  shutDown();
}

}  // namespace
}  // namespace wexa_reliability
