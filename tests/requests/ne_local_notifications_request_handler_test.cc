// Post and update requests on a real store, with hostsim playing the host
// behind the engine's real applet: what is stored, who is signalled, who is
// acknowledged, and what is refused.
#include "requests/ne_local_notifications_request_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/xml_shape.h"
#include "requests/notification_request_fixture.h"
#include "support/log_capture.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::NotificationRequestTest;
using testing::engine;
using testing::store;
using testing::xmlShape;
using wexa_test::LogCapture;

// Log checks pair this component name with a level and the unexpanded format string, so
// placeholders such as %s stay literal in the expected text.
constexpr char16_t kComponent[] = u"NELocalNotificationsRequestHandler";
// The two outcomes of the signalling step: these tests expect this line at level 20, and the one
// below at level 40.
constexpr char16_t kNotified[] = u"Observers are notified for the newly posted notifications";
constexpr char16_t kNotNotified[] = u"Unable to notify observers for the newly posted notifications";

// Joins raw XML without escaping, so callers must pass well-formed fragments. The additional info
// lands beside the notification element, not inside it, and an empty notification gives a request
// with no such element at all.
std::u16string postXml(const std::u16string& notification, const std::u16string& additionalInfo = u"") {
  return u"<NEMessage action=\"PostNotification\">" + notification + additionalInfo + u"</NEMessage>";
}

// An empty context leaves the request-context element out entirely instead of writing an empty
// one, which is how a test produces the missing-context case. The ack-namespace element is written
// either way.
std::u16string ackInfo(const std::u16string& ackNamespace, const std::u16string& context = u"ctx-42") {
  std::u16string info = u"<additional-info>";
  if (!context.empty()) info += u"<request-context>" + context + u"</request-context>";
  return info + u"<ack-namespace>" + ackNamespace + u"</ack-namespace></additional-info>";
}

// The signal one observer gets for new notifications of one group.
std::string signalShape(const std::string& type, const std::string& subtype, const std::vector<std::u16string>& ids,
                        const std::string& appId = "HalvaneDesktopUNC") {
  // Joins the ids with single spaces in the order given, so {N1} and {N2} would give
  // notification-id"{N1}" notification-id"{N2}". The expected count comes from the same vector, so
  // count and list cannot disagree in the expectation.
  std::string idList;
  for (const std::u16string& id : ids) idList += (idList.empty() ? "" : " ") + ("notification-id\"" + vosk::toUtf8(id) + "\"");
  return "notifications-signal{notification-signal[type=" + type + ",sub-type=" + subtype +
         "]{notification-info[reason=NEW_NOTIFICATION]{notifications-count\"" + std::to_string(ids.size()) +
         "\" notification-ids{" + idList + "} app-id\"" + appId + "\"}}}";
}

// Adds a lookup for posted notifications, whose ids the engine makes up and a test therefore
// cannot know beforehand.
class LocalNotificationsTest : public NotificationRequestTest {
 protected:
  // The id of the only stored notification.
  static std::u16string onlyId() {
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. With
    // no rows the result is an empty string, and the caller's own checks then fail without reading
    // past the end of the list.
    const std::vector<std::string> ids = rows();
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::u16string() : vosk::toWide(ids.front());
  }
};

// The poster observes the very type it posts, so it would be signalled like Mail.Observer if its
// acknowledgement namespace did not take it out of the recipients.
TEST_F(LocalNotificationsTest, PostStoresALocalNotificationSignalsTheOthersAndAcknowledgesThePoster) {
  observe(u"Chat.Poster", u"chat", u"mention");
  observe(u"Mail.Observer", u"chat", u"mention");
  observe(u"Other.Observer", u"mail", u"new");
  LogCapture logs;

  // The request brings an id of its own to show that it is not kept: {POSTER-CHOSEN} cannot match
  // the pattern checked below.
  ASSERT_TRUE(run(postXml(u"<notification><notification-id>{POSTER-CHOSEN}</notification-id><type>chat</type>"
                          u"<sub-type>mention</sub-type><payload>secret words</payload>"
                          u"<source-context>Chat.Source</source-context><priority>3</priority></notification>",
                          ackInfo(u"Chat.Poster"))));

  const std::u16string id = onlyId();
  // The pattern is a braced, upper-case, version 4 GUID: the third group starts with 4 and the
  // fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(vosk::toUtf8(id),
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << vosk::toUtf8(id);
  // The pointer must be checked with ASSERT before the field checks, since EXPECT would go on and
  // dereference null.
  const std::unique_ptr<NotificationObject> n = stored(id);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->state, u"NEW");
  EXPECT_EQ(n->origin, u"LOCAL");
  EXPECT_EQ(n->userId, u"u-17");
  EXPECT_EQ(n->appId, u"HalvaneDesktopUNC");
  EXPECT_EQ(n->type, u"chat");
  EXPECT_EQ(n->priority, 3);
  EXPECT_EQ(n->sourceContext, u"Chat.Source");
  EXPECT_EQ(n->storedPayload, u"secret words");  // decrypted on reading
  // The bound tells milliseconds from seconds: the present time since 1970 has thirteen digits in
  // milliseconds but ten in seconds, so a value in seconds would fail here.
  EXPECT_GT(n->creationTime, 1'000'000'000'000);
  EXPECT_EQ(n->modificationTime, n->creationTime);
  // SQLite's instr gives 0 when the text is not found, so the comparison yields 1 for the one row.
  // This looks at the raw column, whereas the payload check above goes through the reading path.
  EXPECT_EQ(rows("instr(Data, 'secret') = 0"), std::vector<std::string>{"1"});  // encrypted in the file
  // The requestor is taken from the notification's source-context, not from the ack-namespace,
  // which is why the two names differ in this request.
  EXPECT_EQ(engine().currentRequestor.get(), u"Chat.Source");

  // The other observer of the type is signalled; the poster only acknowledged.
  const std::vector<hostsim::SentMessage> others = sentTo(u"Mail.Observer");
  // The size is asserted first because the next lines index element 0. It also shows that one post
  // gives one signal per observer.
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(xmlShape(others[0].data), signalShape("chat", "mention", {id}));
  EXPECT_EQ(others[0].targetName, u"ChatApplet");
  const std::vector<hostsim::SentMessage> poster = sentTo(u"Chat.Poster");
  ASSERT_EQ(poster.size(), 1u);
  // A single message to the poster whose shape is the acknowledgement proves two things at once:
  // it was acknowledged and it was not signalled. The request context comes back unchanged, so the
  // poster can match the reply to its request.
  EXPECT_EQ(xmlShape(poster[0].data), "NEMessage{NEAction\"PostNotificationAck\" request-context\"ctx-42\" "
                                      "notification-id\"" + vosk::toUtf8(id) + "\"}");
  EXPECT_TRUE(sentTo(u"Other.Observer").empty());

  EXPECT_TRUE(logs.contains(30, kComponent, u"Processing Notification Posting Request"));
  EXPECT_TRUE(logs.contains(20, kComponent, kNotified));
  EXPECT_TRUE(logs.contains(
      20, kComponent, u"Send acknowledgment to the source observer for the successful notification posting request"));
  // The payload never reaches the log in the clear.
  EXPECT_TRUE(logs.contains(10, kComponent, u"Request XML: %s"));
  // The absence check means something only together with the lines around it, which show that the
  // request was indeed logged and that its payload element was kept with its text replaced.
  EXPECT_FALSE(logs.anyMessageContains(u"secret words"));
  EXPECT_TRUE(logs.anyMessageContains(u"<payload>...</payload>"));
}

// The two seeded notifications are the targets of the list update in the last case; without them
// that request would have nothing to store.
TEST_F(LocalNotificationsTest, PayloadsStayOutOfTheLogInEveryForm) {
  seed(u"{N1}", u"chat", u"mention", "");
  seed(u"{N2}", u"chat", u"mention", "");
  // Each case defeats a simpler way of masking. Stopping at the first closing tag would leave
  // secret-1 behind, because the CDATA text holds such a tag itself. Matching the bare opening tag
  // would miss the one with an attribute, and matching by prefix would also mask payloads. In the
  // list, masking up to the last closing tag would swallow the id of {N2}.
  const std::u16string kCases[] = {
      postXml(u"<notification><type>chat</type><payload><![CDATA[x </payload> secret-1]]></payload></notification>"),
      postXml(u"<notification><payload kind=\"text\">secret-2</payload><payloads>kept</payloads></notification>"),
      u"<NEMessage action=\"UpdateNotifications\"><notifications>"
      u"<notification><notification-id>{N1}</notification-id><payload>secret-3</payload></notification>"
      u"<notification><notification-id>{N2}</notification-id><payload>secret-4</payload></notification>"
      u"</notifications></NEMessage>",
  };
  LogCapture logs;
  for (const std::u16string& xml : kCases) EXPECT_TRUE(run(xml));
  // The common prefix covers the secrets of all the cases with one check, which is why the capture
  // spans the whole loop.
  EXPECT_FALSE(logs.anyMessageContains(u"secret-"));
  EXPECT_TRUE(logs.anyMessageContains(u"<payloads>kept</payloads>"));
  EXPECT_TRUE(logs.anyMessageContains(u"<notification-id>{N2}</notification-id><payload>...</payload>"));
  // The second payload arrives in the store in full, so the masking affects the logged text and
  // not the request being processed.
  const std::unique_ptr<NotificationObject> second = stored(u"{N2}");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->storedPayload, u"secret-4");
}

// A state that is absent, NULL_STATE or an empty element counts as not given and is stored as NEW,
// while a real value such as READ is kept.
TEST_F(LocalNotificationsTest, PostedStatesWithoutAValueBecomeNew) {
  const struct {
    std::u16string state;
    std::u16string stored;
  } kCases[] = {
      {u"", u"NEW"}, {u"<state>NULL_STATE</state>", u"NEW"}, {u"<state/>", u"NEW"}, {u"<state>READ</state>", u"READ"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(run(postXml(u"<notification><type>t</type><sub-type>s</sub-type>" + c.state + u"</notification>")));
    const std::unique_ptr<NotificationObject> n = stored(onlyId());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, c.stored) << vosk::toUtf8(c.state);
    // The row has to go before the next round, because onlyId() expects exactly one stored
    // notification.
    EXPECT_TRUE(store().deleteNotifications("HalvaneDesktopUNC", "", ""));
  }
}

// Leaving the poster out of the signals depends on the ack-namespace. Without it the engine has no
// name to leave out, so the poster is signalled like anyone else, even though a request context
// was sent.
TEST_F(LocalNotificationsTest, PostWithoutAckNamespaceSendsNoAcknowledgementAndLeavesNobodyOut) {
  observe(u"Chat.Poster", u"chat", u"");  // every subtype of chat
  ASSERT_TRUE(run(postXml(u"<notification><type>chat</type><sub-type>mention</sub-type></notification>",
                          u"<additional-info><request-context>ctx</request-context></additional-info>")));
  const std::vector<hostsim::SentMessage> poster = sentTo(u"Chat.Poster");
  ASSERT_EQ(poster.size(), 1u);
  EXPECT_EQ(xmlShape(poster[0].data), signalShape("chat", "mention", {onlyId()}));
  // Searches the messages to every target, not just to the poster, so an acknowledgement sent to a
  // wrong or empty name would be found too.
  EXPECT_TRUE(host_->sent([](const hostsim::SentMessage& m) {
                return m.data.find(u"PostNotificationAck") != std::u16string::npos;
              }).empty());
}

// A missing context is logged at level 40 but does not stop the request: the notification is
// stored and the acknowledgement goes out without that element.
TEST_F(LocalNotificationsTest, AcknowledgementWithoutRequestContextHoldsOnlyTheActionAndTheId) {
  LogCapture logs;
  ASSERT_TRUE(run(postXml(u"<notification><type>chat</type></notification>", ackInfo(u"Chat.Poster", u""))));
  const std::vector<hostsim::SentMessage> poster = sentTo(u"Chat.Poster");
  ASSERT_EQ(poster.size(), 1u);
  EXPECT_EQ(xmlShape(poster[0].data),
            "NEMessage{NEAction\"PostNotificationAck\" notification-id\"" + vosk::toUtf8(onlyId()) + "\"}");
  EXPECT_TRUE(logs.contains(
      40, kComponent, u"Request Context found missing. Request Context field should exist in Post Notification Request"));
}

// The missing element is not an error. Type and subtype fall back to NULL_TYPE, and the id, state,
// origin, user and application id are filled in as for any post, so the poster still gets its
// acknowledgement.
TEST_F(LocalNotificationsTest, PostWithoutNotificationElementStoresAnEmptyLocalNotification) {
  ASSERT_TRUE(run(postXml(u"", ackInfo(u"Chat.Poster"))));
  const std::u16string id = onlyId();
  // A braced GUID has 32 hex digits, 4 hyphens and 2 braces, which makes 38 characters.
  EXPECT_EQ(id.size(), 38u);
  // Concatenation in SQL gives NULL as soon as one operand is NULL, so this one string also shows
  // that none of the six columns was left NULL.
  EXPECT_EQ(rows("Type || '|' || SubType || '|' || AppID || '|' || State || '|' || Origin || '|' || UserID"),
            std::vector<std::string>{"NULL_TYPE|NULL_TYPE|HalvaneDesktopUNC|NEW|LOCAL|u-17"});
  EXPECT_EQ(sentTo(u"Chat.Poster").size(), 1u);
}

// The older id is translated before the row is written, so a notification posted under
// HalvaneDesktop4 is found again under the engine's own id.
TEST_F(LocalNotificationsTest, PostWithTheOlderApplicationIdIsStoredUnderTheEnginesId) {
  ASSERT_TRUE(run(postXml(u"<notification><type>chat</type><app-id>HalvaneDesktop4</app-id></notification>")));
  EXPECT_EQ(rows("AppID"), std::vector<std::string>{"HalvaneDesktopUNC"});
  EXPECT_NE(stored(onlyId()), nullptr);
}

// The store is closed before the first request, so saving fails and nothing after it may happen:
// the request returns false and the poster hears nothing.
TEST_F(LocalNotificationsTest, PostThatCannotBeStoredIsRefusedWithoutAcknowledgement) {
  store().closeDatabase();
  // Runs once without and once with a payload, since a failure to save must end in the same
  // refusal and the same log line whether or not there is payload data to write.
  for (const std::u16string payload : {u"", u"<payload>p</payload>"}) {
    // A fresh capture per round keeps the line logged in the first round from satisfying the check
    // in the second.
    LogCapture logs;
    EXPECT_FALSE(run(postXml(u"<notification><type>chat</type>" + payload + u"</notification>",
                             ackInfo(u"Chat.Poster"))));
    EXPECT_TRUE(
        logs.contains(40, kComponent, u"Unable to save Notification in DB. Notification Posting request not completed."));
  }
  EXPECT_TRUE(sentTo(u"Chat.Poster").empty());
}

// For an update it is the requestor-namespace that names the observer to leave out, the part that
// ack-namespace plays for a post.
TEST_F(LocalNotificationsTest, UpdateLaysTheRequestOverTheStoredNotificationAndLeavesTheRequestorOut) {
  seed(u"{N1}", u"chat", u"mention", "old payload");
  observe(u"Chat.Requestor", u"chat", u"mention");
  observe(u"Mail.Observer", u"chat", u"mention");
  LogCapture logs;

  ASSERT_TRUE(run(u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>Chat.Requestor</requestor-namespace>"
                  u"<notification><notification-id>{N1}</notification-id><state>READ</state>"
                  u"<payload>new payload</payload></notification></NEMessage>"));
  // State and payload come from the request. Type and creation time were not in it and keep their
  // seeded values, while the modification time moves on from the seeded 1000.
  const std::unique_ptr<NotificationObject> n = stored(u"{N1}");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->state, u"READ");
  EXPECT_EQ(n->storedPayload, u"new payload");
  EXPECT_EQ(n->type, u"chat");
  EXPECT_EQ(n->creationTime, 1000);
  EXPECT_GT(n->modificationTime, 1000);
  EXPECT_EQ(engine().currentRequestor.get(), u"Chat.Requestor");

  EXPECT_TRUE(sentTo(u"Chat.Requestor").empty());
  const std::vector<hostsim::SentMessage> others = sentTo(u"Mail.Observer");
  ASSERT_EQ(others.size(), 1u);
  // An update is announced with the same signal as a post, down to the reason NEW_NOTIFICATION, so
  // observers cannot tell the two apart by its shape.
  EXPECT_EQ(xmlShape(others[0].data), signalShape("chat", "mention", {u"{N1}"}));
  EXPECT_TRUE(logs.contains(10, kComponent, u"Successfully updated notification data in DB"));
  EXPECT_TRUE(logs.contains(10, kComponent, u"Notification MetaData information updated successfully in DB"));
  EXPECT_FALSE(logs.anyMessageContains(u"new payload"));
  // The log gets the length in place of the text: "new payload" has 3 + 1 + 7 = 11 characters.
  EXPECT_TRUE(logs.anyMessageContains(u"Received payload data = (11 characters)"));
}

// Values that look like "none", such as priority 0 and subtype NULL_TYPE, are real values when the
// request carries them. Only an element that is absent leaves the stored field alone.
TEST_F(LocalNotificationsTest, UpdateSetsEveryFieldItCarriesTheNoneValuesIncluded) {
  seed(u"{N1}", u"chat", u"mention", "p");
  // Applied one after the other to the same notification.
  const struct {
    const char16_t* fields;
    int32_t priority;
    const char16_t* subtype;
  } kCases[] = {
      {u"<priority>2</priority>", 2, u"mention"},
      {u"<state>READ</state>", 2, u"mention"},  // what it does not carry stays
      {u"<priority>0</priority>", 0, u"mention"},
      {u"<priority>1</priority><sub-type>NULL_TYPE</sub-type>", 1, u"NULL_TYPE"},
      {u"<sub-type>reply</sub-type><priority>0</priority>", 0, u"reply"},
  };
  for (const auto& k : kCases) {
    // The explicit std::u16string is needed because k.fields is a plain pointer, and two character
    // pointers cannot be joined with +.
    ASSERT_TRUE(run(std::u16string(u"<NEMessage action=\"UpdateNotification\"><notification>"
                                   u"<notification-id>{N1}</notification-id>") +
                    k.fields + u"</notification></NEMessage>"));
    const std::unique_ptr<NotificationObject> n = stored(u"{N1}");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->priority, k.priority) << vosk::toUtf8(k.fields);
    EXPECT_EQ(n->subType, k.subtype) << vosk::toUtf8(k.fields);
    EXPECT_EQ(n->type, u"chat");
  }
}

// An empty payload element is treated as no payload and does not erase the stored one, unlike the
// priority and subtype values that overwrite. The rest of the update goes on as usual.
TEST_F(LocalNotificationsTest, UpdateWithAnEmptyPayloadKeepsThePayloadAndStillWritesTheMetadata) {
  seed(u"{N1}", u"chat", u"mention", "kept");
  LogCapture logs;
  ASSERT_TRUE(run(u"<NEMessage action=\"UpdateNotification\"><notification><notification-id>{N1}</notification-id>"
                  u"<state>READ</state><payload/></notification></NEMessage>"));
  const std::unique_ptr<NotificationObject> n = stored(u"{N1}");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->storedPayload, u"kept");
  EXPECT_EQ(n->state, u"READ");
  EXPECT_GT(n->modificationTime, 1000);
  // A count of zero for the payload line shows that the payload step was passed over, rather than
  // run with an empty text.
  EXPECT_EQ(logs.count(u"Received payload data = %s"), 0u);
  EXPECT_TRUE(logs.contains(10, kComponent, u"Notification MetaData information updated successfully in DB"));
}

// The lookup includes the application id, so the older id must be translated before it; otherwise
// the update would be refused as not existing, as happens with an unknown application id.
TEST_F(LocalNotificationsTest, UpdateWithTheOlderApplicationIdChangesTheNotificationStoredUnderTheEnginesId) {
  seed(u"{N1}", u"chat", u"mention", "");
  ASSERT_TRUE(run(u"<NEMessage action=\"UpdateNotification\"><notification><notification-id>{N1}</notification-id>"
                  u"<app-id>HalvaneDesktop4</app-id><state>READ</state></notification></NEMessage>"));
  EXPECT_EQ(rows("NotificationID || '|' || AppID || '|' || State"),
            std::vector<std::string>{"{N1}|HalvaneDesktopUNC|READ"});
}

// The counts per type and subtype start at 2 for chat and mention. Moving {N1} must take one off
// there and add one under mail and new, leaving 1 and 1.
TEST_F(LocalNotificationsTest, UpdateThatMovesANotificationToAnotherTypeMovesItsCount) {
  seed(u"{N1}", u"chat", u"mention", "");
  seed(u"{N2}", u"chat", u"mention", "");
  ASSERT_TRUE(run(u"<NEMessage action=\"UpdateNotification\"><notification><notification-id>{N1}</notification-id>"
                  u"<type>mail</type><sub-type>new</sub-type></notification></NEMessage>"));
  const NELocalDataManager::TypeCounts counts = store().typeCounts();
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(counts, (NELocalDataManager::TypeCounts{{{u"chat", u"mention"}, 1}, {{u"mail", u"new"}, 1}}));
}

// Each refusal is checked by its own log line at level 50. Store and observer are checked once
// after the loop, so any case that slipped through would show there.
TEST_F(LocalNotificationsTest, RefusedUpdatesChangeAndSendNothing) {
  seed(u"{N1}", u"chat", u"mention", "p");
  // Same application id, type and subtype as {N1} but another user than the engine's u-17, so only
  // the user can make the lookup fail.
  seed(u"{THEIRS}", u"chat", u"mention", "p", u"HalvaneDesktopUNC", u"u-99");
  observe(u"Mail.Observer", u"chat", u"mention");
  // The cases fall into two groups. An empty or absent id is refused as an invalid request without
  // naming a notification. The others carry an id that does not lead to a row: unknown, owned by
  // another user, or stored under a different application id than the one given.
  const struct {
    std::u16string notification;
    std::u16string line;
  } kCases[] = {
      {u"<notification><notification-id/><state>READ</state></notification>",
       u"Recieved Invalid request from Observer (Namespace: %s). Notification Update operation failed"},
      {u"<notification><state>READ</state></notification>",
       u"Recieved Invalid request from Observer (Namespace: %s). Notification Update operation failed"},
      {u"<notification><notification-id>{MISSING}</notification-id><state>READ</state></notification>",
       u"Notification for ID: %s does not exist in Database. Notification update failed"},
      {u"<notification><notification-id>{THEIRS}</notification-id><state>READ</state></notification>",
       u"Notification for ID: %s does not exist in Database. Notification update failed"},
      {u"<notification><notification-id>{N1}</notification-id><app-id>Other</app-id><state>READ</state>"
       u"</notification>",
       u"Notification for ID: %s does not exist in Database. Notification update failed"},
  };
  for (const auto& c : kCases) {
    LogCapture logs;
    EXPECT_FALSE(run(u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>Chat.Requestor"
                     u"</requestor-namespace>" + c.notification + u"</NEMessage>"));
    EXPECT_TRUE(logs.contains(50, kComponent, c.line)) << vosk::toUtf8(c.notification);
  }
  // The query lists the rows of both users, so it would also reveal a change made to {THEIRS}.
  EXPECT_EQ(rows("NotificationID || '|' || State"), (std::vector<std::string>{"{N1}|NEW", "{THEIRS}|NEW"}));
  EXPECT_TRUE(sentTo(u"Mail.Observer").empty());
}

// A bad element in a list is logged and passed over: the elements after it are still updated and
// the request as a whole succeeds.
TEST_F(LocalNotificationsTest, UpdateListUpdatesEveryGoodElementAndSignalsThemByApplication) {
  seed(u"{N1}", u"chat", u"mention", "one");
  seed(u"{N3}", u"chat", u"mention", "three", u"AppA");
  observe(u"Unc.Observer", u"chat", u"mention");
  observe(u"A.Observer", u"chat", u"mention", u"AppA");
  observe(u"Chat.Requestor", u"chat", u"mention");
  LogCapture logs;

  // The missing id stands in the middle on purpose, so that {N3} shows that processing went on
  // after the failure.
  ASSERT_TRUE(run(u"<NEMessage action=\"UpdateNotifications\"><requestor-namespace>Chat.Requestor"
                  u"</requestor-namespace><notifications>"
                  u"<notification><notification-id>{N1}</notification-id><state>READ</state></notification>"
                  u"<notification><notification-id>{MISSING}</notification-id><state>READ</state></notification>"
                  u"<notification><notification-id>{N3}</notification-id><app-id>AppA</app-id>"
                  u"<payload>three, again</payload></notification>"
                  u"</notifications></NEMessage>"));
  // {N3} stays NEW because its element carried a payload but no state.
  EXPECT_EQ(rows("NotificationID || '|' || AppID || '|' || State"),
            (std::vector<std::string>{"{N1}|HalvaneDesktopUNC|READ", "{N3}|AppA|NEW"}));
  const std::unique_ptr<NotificationObject> third = stored(u"{N3}", u"AppA");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->storedPayload, u"three, again");
  EXPECT_GT(third->modificationTime, 1000);
  EXPECT_TRUE(logs.contains(50, kComponent, u"Notification for ID: %s does not exist in Database. Notification update failed"));
  EXPECT_TRUE(logs.contains(20, kComponent, kNotified));

  // Signals are grouped by application: each observer gets one message that lists the id from its
  // own application and not the one from the other.
  const std::vector<hostsim::SentMessage> unc = sentTo(u"Unc.Observer");
  ASSERT_EQ(unc.size(), 1u);
  EXPECT_EQ(xmlShape(unc[0].data), signalShape("chat", "mention", {u"{N1}"}));
  const std::vector<hostsim::SentMessage> a = sentTo(u"A.Observer");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(xmlShape(a[0].data), signalShape("chat", "mention", {u"{N3}"}, "AppA"));
  // The requestor observes the type and subtype of {N1} under the same application as
  // Unc.Observer, so its silence comes from the requestor-namespace and not from a subscription
  // that does not match.
  EXPECT_TRUE(sentTo(u"Chat.Requestor").empty());
}

// Reading {N1} works while writing it does not, which separates this failure from the case of a
// notification that does not exist.
TEST_F(LocalNotificationsTest, AnUpdateWhoseMetadataCannotBeWrittenIsNeitherSignalledNorDone) {
  seed(u"{N1}", u"chat", u"mention", "one");
  seed(u"{N2}", u"chat", u"mention", "two");
  observe(u"Unc.Observer", u"chat", u"mention");
  {
    // The file refuses every change of {N1}, as a damaged or foreign file may.
    platform::CriticalSectionLock guard(store().lock());
    // The trigger aborts every UPDATE on a row whose id was {N1} and leaves other rows writable.
    // The store's lock is held for this direct use of the database and released at the end of the
    // block, before the requests run.
    ASSERT_EQ(store().database()->execute(std::string(
                  "CREATE TRIGGER refuse BEFORE UPDATE ON NotificationData WHEN OLD.NotificationID = '{N1}' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END")),
              0);
  }
  constexpr char16_t kMetaFailed[] =
      u"Not able to save Notification MetaData information in DB. Notification update failed for ID: %s";

  LogCapture logs;
  // In the single form the failed write decides the result, so the request returns false.
  EXPECT_FALSE(run(u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>Chat.Requestor"
                   u"</requestor-namespace><notification><notification-id>{N1}</notification-id><state>READ</state>"
                   u"</notification></NEMessage>"));
  EXPECT_TRUE(logs.contains(40, kComponent, kMetaFailed));
  EXPECT_TRUE(sentTo(u"Unc.Observer").empty());

  // The list form goes on with the next element and signals only that one.
  logs.clear();
  // The same failure inside a list does not decide the result. The captured lines were cleared
  // just before, so the count below covers this request alone.
  EXPECT_TRUE(run(u"<NEMessage action=\"UpdateNotifications\"><requestor-namespace>Chat.Requestor"
                  u"</requestor-namespace><notifications>"
                  u"<notification><notification-id>{N1}</notification-id><state>READ</state></notification>"
                  u"<notification><notification-id>{N2}</notification-id><state>READ</state></notification>"
                  u"</notifications></NEMessage>"));
  EXPECT_EQ(logs.count(kMetaFailed), 1u);
  // One failure for {N1} and one success for {N2}: the row that was refused keeps its old state,
  // and its id is missing from the signal checked below.
  EXPECT_EQ(rows("NotificationID || '|' || State"), (std::vector<std::string>{"{N1}|NEW", "{N2}|READ"}));
  const std::vector<hostsim::SentMessage> unc = sentTo(u"Unc.Observer");
  ASSERT_EQ(unc.size(), 1u);
  EXPECT_EQ(xmlShape(unc[0].data), signalShape("chat", "mention", {u"{N2}"}));
}

// The result of a list request does not depend on how many elements were good. With nothing
// updated there is nothing to signal, which is logged at level 40, and a request without a
// notifications element is served as well.
TEST_F(LocalNotificationsTest, UpdateListWithoutAnyGoodElementIsStillServed) {
  LogCapture logs;
  EXPECT_TRUE(run(u"<NEMessage action=\"UpdateNotifications\"><notifications>"
                  u"<notification><state>READ</state></notification></notifications></NEMessage>"));
  EXPECT_TRUE(logs.contains(40, kComponent, kNotNotified));
  EXPECT_TRUE(run(u"<NEMessage action=\"UpdateNotifications\"/>"));
}

TEST_F(LocalNotificationsTest, UnparsableTextAndForeignActionsAreRefused) {
  LogCapture logs;
  // The handler is built directly on a prepared request. The action is set again after the broken
  // text is loaded, so that the request carries a known action and the refusal comes from the XML.
  auto unparsable = std::make_unique<NErequest>(u"PostNotification");
  unparsable->initFromXml(u"<NEMessage");
  unparsable->setAction(u"PostNotification");
  NELocalNotificationsRequestHandler broken(std::move(unparsable), engine());
  EXPECT_FALSE(broken.executeRequest());
  EXPECT_TRUE(logs.contains(50, kComponent, u"Could not create the xml from the arguments xml data"));

  logs.clear();
  // Here the text is well formed and the action comes from its attribute, but it is one this
  // handler does not serve.
  auto foreign = std::make_unique<NErequest>();
  foreign->initFromXml(u"<NEMessage action=\"DeleteNotificationsByID\"/>");
  NELocalNotificationsRequestHandler handler(std::move(foreign), engine());
  EXPECT_FALSE(handler.executeRequest());
  // Only the trace of the request text, written before the action is looked at.
  for (const auto& line : logs.lines()) {
    // Lines of other components are ignored. Any further line from this handler, such as an error
    // about the action, would fail the comparison, so a foreign action must be refused silently.
    if (line.component == kComponent) {
      EXPECT_EQ(line.format, u"Request XML: %s");
    }
  }
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
