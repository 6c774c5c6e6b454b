// The server notifications handler with hostsim playing the host behind the
// engine's real applet: the acknowledgement and the "UpdateNotifications"
// document as they reach the host, the requests that do nothing or are
// refused. The notifications processor on a real store in a temporary
// folder.
#include "requests/ne_server_notifications_request_handler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/real_applet_host.h"
#include "support/xml_shape.h"
#include "notifications/notification_object.h"
#include "requests/ne_request.h"
#include "requests/ne_request_handler_factory.h"
#include "requests/ne_user_login_request_handler.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "store/user_store_fixture.h"
#include "support/log_capture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::RealAppletHost;
using testing::xmlShape;
using wexa_test::LogCapture;

constexpr char16_t kComponent[] = u"NEServerNotificationsRequestHandler";
constexpr char16_t kProcessor[] = u"NENotificationsProcessor";
// delivered() writes the same text into its app-id element and stored() reads with this constant,
// so the two must be changed together.
constexpr char16_t kApp[] = u"HalvaneDesktopUNC";

NEGlobalData& global() { return NEGlobalData::instance(); }

// The arguments are pasted in as raw XML without escaping. That lets a case leave out single
// elements, but a text with & or < must be escaped by the test itself.
std::u16string updateXml(const std::u16string& notification, const std::u16string& additionalInfo,
                         const std::u16string& requestor = u"Chat.Observer") {
  return u"<NEMessage action=\"UpdateServerNotification\"><requestor-namespace>" + requestor +
         u"</requestor-namespace><notification>" + notification + u"</notification><additional-info>" +
         additionalInfo + u"</additional-info></NEMessage>";
}

// Runs the real builder, so a test that compares with this result checks only how the content is
// embedded and sent. The exact JSON is fixed by the literals in the first test below.
std::string content(const std::u16string& id, const std::u16string& payload, const std::u16string& state) {
  std::u16string out;
  EXPECT_TRUE(NENotificationsUpdater::buildUpdateContent(id, payload, state, out));
  return vosk::toUtf8(out);
}

// The id is written in all four cases, while an empty payload or state leaves its member out
// instead of writing an empty string. The closing newline belongs to the content.
TEST(NENotificationsUpdaterTest, ContentIsOneCompactLineWithTheGivenMembersInKeyOrder) {
  const struct {
    std::u16string payload;
    std::u16string state;
    std::string json;
  } kCases[] = {
      {u"p-1", u"READ",
       "{\"notifications\":{\"notification\":[{\"notification-id\":\"n-1\",\"payload\":\"p-1\",\"state\":\"READ\"}]}}"
       "\n"},
      {u"", u"", "{\"notifications\":{\"notification\":[{\"notification-id\":\"n-1\"}]}}\n"},
      {u"", u"READ", "{\"notifications\":{\"notification\":[{\"notification-id\":\"n-1\",\"state\":\"READ\"}]}}\n"},
      {u"p-1", u"", "{\"notifications\":{\"notification\":[{\"notification-id\":\"n-1\",\"payload\":\"p-1\"}]}}\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(content(u"n-1", c.payload, c.state), c.json);
}

TEST(NENotificationsUpdaterTest, TextsThatNeedEscapingComeBackUnchangedFromTheJson) {
  const std::u16string id = u"{\"id\"}\\";
  // Mixes what an encoder can get wrong: quotes and markup, characters of two, three and four
  // bytes in UTF-8 (the last a surrogate pair in UTF-16), a newline, a tab and a control
  // character. The \x01 escape ends at the '<', which is not a hex digit.
  const std::u16string payload = u"<p a=\"1\">\u00e9\u4e2d\U0001F600\n\t\x01</p>";
  const std::string json = content(id, payload, u"READ");
  ASSERT_FALSE(json.empty());
  // The first newline found is the last character, so the one inside the payload must have been
  // escaped.
  EXPECT_EQ(json.find('\n'), json.size() - 1);  // one line
  Json::Value root;
  std::string errors;
  // newCharReader hands over ownership, hence the unique_ptr; the builder itself is a temporary
  // and is gone after this statement.
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &root, &errors)) << errors;
  const Json::Value& list = root["notifications"]["notification"];
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["notification-id"].asString(), vosk::toUtf8(id));
  EXPECT_EQ(list[0]["payload"].asString(), vosk::toUtf8(payload));
  EXPECT_EQ(list[0]["state"].asString(), "READ");
  // Three members and no more, so nothing else slips into an entry unnoticed.
  EXPECT_EQ(list[0].size(), 3u);
}

TEST(NENotificationsUpdaterTest, TheDocumentHoldsExactlyTargetAndContent) {
  std::u16string document;
  ASSERT_TRUE(NENotificationsUpdater::buildUpdateDocument(u"n-1", u"p & <q>", u"READ", document));
  const std::string json = content(u"n-1", u"p & <q>", u"READ");
  // The quotes, & and < of the content must survive being placed in XML: the shape has to show the
  // same text that content() returns.
  EXPECT_EQ(xmlShape(document), "data{target\"server\" content\"" + json + "\"}");
}

// The handler made by the factory, with the routing values of ChatApplet 2.1.
class ServerNotificationsRequestTest : public ::testing::Test {
 protected:
  // A new host for each test lets the message counts start at zero. The global data is a single
  // instance and carries values over from one test to the next.
  void SetUp() override { host_ = std::make_unique<RealAppletHost>(); }

  // Takes the path of a real request: parse the text, add the routing values, let the factory
  // choose, execute. A false result means either a refused request or no handler at all, but the
  // second has already been reported as a failure. A requestorFlag of 1 stands for an external
  // requestor and changes the route of the acknowledgement.
  bool run(const std::u16string& xml, uint8_t requestorFlag = 0) {
    auto request = std::make_unique<NErequest>();
    request->initFromXml(xml);
    request->setRequestorInfo({u"ChatApplet", u"2.1", requestorFlag});
    std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, global());
    EXPECT_NE(dynamic_cast<NEServerNotificationsRequestHandler*>(handler.get()), nullptr) << vosk::toUtf8(xml);
    if (handler == nullptr) return false;
    const bool result = handler->executeRequest();
    // Cancelling after the request has finished must still report success.
    EXPECT_TRUE(handler->cancelCurrentRequest());
    return result;
  }

  // Selects by receiver only, with any message name, so an unexpected second message to UNCEngine
  // would be counted as well.
  std::vector<hostsim::SentMessage> updates() const { return host_->sent(hostsim::sentTo(u"UNCEngine", u"*")); }

  std::unique_ptr<RealAppletHost> host_;
};

TEST_F(ServerNotificationsRequestTest, AnUpdateIsAcknowledgedAndForwardedToUncEngine) {
  LogCapture logs;
  ASSERT_TRUE(run(updateXml(u"<notification-id>n-1</notification-id><app-id>HalvaneDesktop4</app-id>"
                            u"<state>READ</state><payload>seen</payload>",
                            u"<request-context>c-9</request-context><ack-namespace>Chat.Ack</ack-namespace>")));
  // The default requestor of updateXml, recorded in the global data while the request runs.
  EXPECT_EQ(global().currentRequestor.get(), u"Chat.Observer");

  const std::vector<hostsim::SentMessage> all = host_->all();
  // Exactly two messages, and their order matters: the acknowledgement goes out before the update
  // is forwarded.
  ASSERT_EQ(all.size(), 2u);
  // First the acknowledgement, one-way to the requesting component.
  const hostsim::SentMessage& ack = all[0];
  EXPECT_EQ(ack.targetType, u"Applet");
  // Name and version come from the requestor info that run() sets, while the message name is the
  // ack-namespace of the request.
  EXPECT_EQ(ack.targetName, u"ChatApplet");
  EXPECT_EQ(ack.targetVersion, u"2.1");
  EXPECT_EQ(ack.name, u"Chat.Ack");
  EXPECT_EQ(xmlShape(ack.data),
            "NEMessage{NEAction\"UpdateServerNotificationAck\" request-context\"c-9\" notification-id\"n-1\"}");
  // Then the update.
  const hostsim::SentMessage& update = all[1];
  EXPECT_EQ(update.targetType, u"Applet");
  EXPECT_EQ(update.targetName, u"UNCEngine");
  EXPECT_EQ(update.targetVersion, u"1.0");
  EXPECT_EQ(update.name, u"UpdateNotifications");
  EXPECT_EQ(update.oneWay, 1);
  // Only id, payload and state travel on. The request's app-id appears nowhere in the forwarded
  // document.
  EXPECT_EQ(xmlShape(update.data), "data{target\"server\" content\"" + content(u"n-1", u"seen", u"READ") + "\"}");

  EXPECT_TRUE(logs.contains(30, kComponent, u"Processing Notification Update Request"));
  // contains() compares the format text with its %s unfilled, while anyMessageContains() searches
  // the filled-in message. A line can therefore be required here and its value be ruled out
  // further down.
  EXPECT_TRUE(logs.contains(20, kComponent, u"Processing Notification Update Request for Notification id: %s"));
  EXPECT_TRUE(logs.contains(10, kComponent, u"Received payload data to update in the notification = %s"));
  // The payload goes to the server, never into the log.
  EXPECT_FALSE(logs.anyMessageContains(u"seen"));
  EXPECT_TRUE(logs.contains(
      20, kComponent, u"Send acknowledgment to the source observer for the successful notification update request"));
  // The request carries the state READ, so the warning about a missing state must not appear.
  EXPECT_EQ(logs.count(u"There is no state change required by the requestor for the notification."), 0u);
}

TEST_F(ServerNotificationsRequestTest, AnExternalRequestorsAckGoesThroughTheCommandCentreWithoutAContext) {
  LogCapture logs;
  ASSERT_TRUE(run(updateXml(u"<notification-id>n-2</notification-id>", u"<ack-namespace>Ext.Ack</ack-namespace>"),
                  1));
  const std::vector<hostsim::SentMessage> all = host_->all();
  ASSERT_EQ(all.size(), 2u);
  // The flag 1 passed to run() turns the target type from Applet into CmdCtr; the target name is
  // still the requesting component.
  EXPECT_EQ(all[0].targetType, u"CmdCtr");
  EXPECT_EQ(all[0].targetName, u"ChatApplet");
  EXPECT_EQ(all[0].name, u"Ext.Ack");
  EXPECT_EQ(xmlShape(all[0].data), "NEMessage{NEAction\"UpdateServerNotificationAck\" notification-id\"n-2\"}");
  // A missing request-context is only a warning: the acknowledgement is still sent, just without
  // that element.
  EXPECT_TRUE(logs.contains(
      40, kComponent, u"Request Context found missing. Request Context field should exist in Notification Request"));
  // Neither state nor payload: the update names only the id.
  EXPECT_TRUE(logs.contains(40, kComponent, u"There is no state change required by the requestor for the notification."));
  EXPECT_EQ(logs.count(u"Received payload data to update in the notification = %s"), 0u);
  // With neither state nor payload the update is not dropped; it goes out with the notification id
  // as its only member.
  EXPECT_EQ(xmlShape(all[1].data), "data{target\"server\" content\"" + content(u"n-2", u"", u"") + "\"}");
}

TEST_F(ServerNotificationsRequestTest, WithoutAnAckNamespaceOnlyTheUpdateIsSent) {
  ASSERT_TRUE(run(updateXml(u"<notification-id>n-3</notification-id><state>READ</state>", u"")));
  // One message in total and one to UNCEngine: the single message is the update, and no
  // acknowledgement was tried with an empty name.
  EXPECT_EQ(host_->all().size(), 1u);
  EXPECT_EQ(updates().size(), 1u);
}

// The first two actions belong to this handler but have no effect, and they still report success.
// The last two are refused, one for an empty notification id and one for a missing notification
// element. The empty id comes with an ack-namespace, which shows that a refused request is not
// acknowledged either.
TEST_F(ServerNotificationsRequestTest, RequestsThatDoNothingAndRequestsThatAreRefusedSendNothing) {
  const struct {
    std::u16string xml;
    bool result;
    const char16_t* line;  // a line that must be written, or null
  } kCases[] = {
      {u"<NEMessage action=\"PostServerNotification\"><notification><notification-id>n</notification-id>"
       u"</notification></NEMessage>",
       true, nullptr},
      {u"<NEMessage action=\"UpdateServerNotifications\"><notifications><notification><notification-id>n"
       u"</notification-id></notification></notifications></NEMessage>",
       true, nullptr},
      {updateXml(u"<notification-id></notification-id><state>READ</state>", u"<ack-namespace>Chat.Ack</ack-namespace>"),
       false,
       u"Recieved Invalid request from Requestor (Namespace: %s). Notification Update operation failed"},
      {u"<NEMessage action=\"UpdateServerNotification\"><requestor-namespace>Chat.Observer</requestor-namespace>"
       u"</NEMessage>",
       false,
       u"Recieved Invalid request from Requestor (Namespace: %s). Notification Update operation failed"},
  };
  for (const auto& c : kCases) {
    // The host lives through all four cases, so the mark limits the check to messages sent by this
    // one. The log capture is made anew in each round for the same reason.
    const uint64_t from = host_->host.mark();
    LogCapture logs;
    EXPECT_EQ(run(c.xml), c.result) << vosk::toUtf8(c.xml);
    EXPECT_TRUE(host_->host.messages(hostsim::anyMessage(), from).empty()) << vosk::toUtf8(c.xml);
    // The cases that succeed without doing anything have no required line, so the checks on log
    // and requestor apply to the refused ones only.
    if (c.line != nullptr) {
      EXPECT_TRUE(logs.contains(50, kComponent, c.line)) << vosk::toUtf8(c.xml);
      // The line names the sending component.
      EXPECT_TRUE(logs.anyMessageContains(u"(Namespace: ChatApplet)"));
      // The requestor is recorded before the request is refused.
      EXPECT_EQ(global().currentRequestor.get(), u"Chat.Observer");
    }
  }
}

TEST_F(ServerNotificationsRequestTest, ARequestTextThatDoesNotParseIsRefused) {
  LogCapture logs;
  auto request = std::make_unique<NErequest>(u"UpdateServerNotification");  // the text itself is left empty
  // Built directly and not through run(): parsing an empty text there would clear the action, and
  // the factory would then find no handler for it.
  NEServerNotificationsRequestHandler handler(std::move(request), global());
  EXPECT_FALSE(handler.executeRequest());
  EXPECT_TRUE(logs.contains(50, kComponent, u"Could not create the xml from the arguments xml data"));
  EXPECT_TRUE(host_->all().empty());
}

TEST(ServerNotificationsFactoryTest, ServerActionsGetThisHandlerAndNoOtherActionGetsTheLoginHandler) {
  for (const auto& [name, id] : NErequest::actionTable()) {
    auto request = std::make_unique<NErequest>(name);
    const std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, global());
    // Expected from the ids alone: 7, 9 and 11 in the action table.
    const bool server = id == action::kPostServerNotification || id == action::kUpdateServerNotification ||
                        id == action::kUpdateServerNotifications;
    // dynamic_cast on a null pointer gives null, so actions without any handler simply count as
    // not having this class.
    EXPECT_EQ(dynamic_cast<NEServerNotificationsRequestHandler*>(handler.get()) != nullptr, server)
        << vosk::toUtf8(name);
    EXPECT_EQ(dynamic_cast<NEUserLoginRequestHandler*>(handler.get()) != nullptr, NErequest::isSessionAction(name))
        << vosk::toUtf8(name);
  }
}

// --- NENotificationsProcessor on an open store --------------------------------

class NotificationsProcessorTest : public testing::UserStoreFixture {
 protected:
  // A delivered notification, made as the applet makes it: its payload
  // encrypted through the open store.
  static std::unique_ptr<NotificationObject> delivered(const std::u16string& id, const std::u16string& state,
                                                       const std::u16string& payload, const std::u16string& times) {
    auto n = std::make_unique<NotificationObject>();
    // The values go in as raw XML. The last argument is a whole fragment, so a test can leave out
    // the creation time by passing only a timestamp.
    EXPECT_TRUE(n->fromXml(u"<notification><notification-id>" + id + u"</notification-id><type>chat</type>"
                           u"<sub-type>mention</sub-type><state>" + state + u"</state><app-id>HalvaneDesktopUNC"
                           u"</app-id><payload>" + payload + u"</payload>" + times + u"</notification>"));
    return n;
  }

  // Null stands for a failed read as well as for an id that is not there, so a null result alone
  // doesn't tell the two apart.
  static std::unique_ptr<NotificationObject> stored(const std::u16string& id) {
    std::vector<std::unique_ptr<NotificationObject>> out;
    if (!testing::manager().getNotificationsByIds({id}, kApp, out) || out.empty()) return nullptr;
    return std::move(out.front());
  }
};

TEST_F(NotificationsProcessorTest, CreatesTheNewOnesAndUpdatesTheStoredOne) {
  {
    // Puts n-1 into the store first, so that the second list meets one known notification between
    // two new ones.
    std::vector<std::unique_ptr<NotificationObject>> first;
    first.push_back(delivered(u"n-1", u"NEW", u"old text", u"<created-timestamp>1000</created-timestamp>"
                                                           u"<timestamp>1000</timestamp>"));
    int32_t created = 0;
    ASSERT_TRUE(NENotificationsProcessor(global()).storeNotifications(first, created));
    ASSERT_EQ(created, 1);
  }

  std::vector<std::unique_ptr<NotificationObject>> list;
  list.push_back(delivered(u"n-2", u"NEW", u"two", u"<timestamp>2000</timestamp>"));  // no creation time
  list.push_back(delivered(u"n-1", u"READ", u"new text", u"<timestamp>3000</timestamp>"));
  list.push_back(delivered(u"n-3", u"NEW", u"three", u"<created-timestamp>500</created-timestamp>"
                                                     u"<timestamp>4000</timestamp>"));
  // Begins after n-1 was created, so the creation lines counted at the end belong to the second
  // list alone.
  LogCapture logs;
  int32_t created = 0;
  std::size_t storedCount = 0;
  ASSERT_TRUE(NENotificationsProcessor(global()).storeNotifications(list, created, &storedCount));
  // The first number counts new notifications only (n-2 and n-3), the second all that were stored,
  // including the updated n-1.
  EXPECT_EQ(created, 2);
  EXPECT_EQ(storedCount, 3u);
  // The outcome is written back into the caller's own objects, which keep their place in the list.
  EXPECT_EQ(list[0]->changeKind, NotificationObject::kChangeNew);
  EXPECT_EQ(list[1]->changeKind, NotificationObject::kChangeDataChanged);
  EXPECT_EQ(list[2]->changeKind, NotificationObject::kChangeNew);

  // The store's rows belong to the signed-in user (the read filters by it).
  const std::unique_ptr<NotificationObject> two = stored(u"n-2");
  ASSERT_NE(two, nullptr);
  // n-2 came without a creation time, so its timestamp 2000 serves as both times. n-3 brought its
  // own creation time of 500 and keeps it.
  EXPECT_EQ(two->creationTime, 2000);
  EXPECT_EQ(two->modificationTime, 2000);
  EXPECT_EQ(two->userId, testing::kTestUserId);
  const std::unique_ptr<NotificationObject> three = stored(u"n-3");
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->creationTime, 500);
  // The stored one: new payload, new state and time, one row.
  const std::unique_ptr<NotificationObject> one = stored(u"n-1");
  ASSERT_NE(one, nullptr);
  // The payload reads back as plain text, although it was encrypted for the store.
  EXPECT_EQ(one->storedPayload, u"new text");
  EXPECT_EQ(one->state, u"READ");
  EXPECT_EQ(one->modificationTime, 3000);
  // Four deliveries have left three rows, so n-1 was changed in place and not added a second time.
  EXPECT_EQ(testing::manager().countNotifications("chat", "mention"), 3);

  EXPECT_TRUE(logs.contains(20, kProcessor, u"Successfully updated notification Data for notification ID: %s"));
  EXPECT_TRUE(logs.contains(40, kProcessor, u"Successfully updated notification Meta Data for notification ID: %s"));
  EXPECT_EQ(logs.count(u"Successfully created notification with notification ID: %s"), 2u);
}

TEST_F(NotificationsProcessorTest, TheFirstFailureEndsTheWalk) {
  std::vector<std::unique_ptr<NotificationObject>> list;
  list.push_back(delivered(u"n-1", u"NEW", u"one", u"<timestamp>1000</timestamp>"));
  list.push_back(delivered(u"", u"NEW", u"no id", u"<timestamp>1000</timestamp>"));  // cannot be stored
  list.push_back(delivered(u"n-3", u"NEW", u"three", u"<timestamp>1000</timestamp>"));
  LogCapture logs;
  int32_t created = 0;
  // Starts at a wrong value on purpose: the 1 expected below shows that the count is set even when
  // the call fails.
  std::size_t storedCount = 9;
  EXPECT_FALSE(NENotificationsProcessor(global()).storeNotifications(list, created, &storedCount));
  EXPECT_EQ(created, 1);
  EXPECT_EQ(storedCount, 1u);
  // There is no rollback. What was stored before the failure stays, and n-3 behind it is never
  // reached, so a caller can use the count to tell how far the walk got.
  EXPECT_NE(stored(u"n-1"), nullptr);
  EXPECT_EQ(stored(u"n-3"), nullptr);
  EXPECT_TRUE(logs.contains(40, kProcessor, u"Unable to  create notification for notification ID: %s"));
}

TEST_F(NotificationsProcessorTest, ARedeliveryUnderAnotherTypeMovesItsCount) {
  const auto count = [](const std::u16string& type, const std::u16string& subtype) {
    // Held in a local copy, so that the iterator found in it stays valid until its value is read.
    const NELocalDataManager::TypeCounts counts = testing::manager().typeCounts();
    const auto found = counts.find({type, subtype});
    // A pair without an entry reads as 0, so these checks accept both a removed entry and one that
    // has dropped to zero.
    return found == counts.end() ? 0u : found->second;
  };
  // Stores a list of one with a fixed timestamp and no state or payload. Repeated deliveries of an
  // id therefore differ only in type and subtype, and a changed count can come from nothing else.
  const auto deliver = [](const std::u16string& id, const std::u16string& type, const std::u16string& subtype) {
    std::vector<std::unique_ptr<NotificationObject>> list;
    list.push_back(std::make_unique<NotificationObject>());
    EXPECT_TRUE(list.back()->fromXml(u"<notification><notification-id>" + id + u"</notification-id><type>" + type +
                                     u"</type><sub-type>" + subtype + u"</sub-type><timestamp>1000</timestamp>"
                                     u"</notification>"));
    int32_t created = 0;
    EXPECT_TRUE(NENotificationsProcessor(global()).storeNotifications(list, created));
  };
  deliver(u"n-1", u"chat", u"mention");
  deliver(u"n-2", u"chat", u"mention");
  ASSERT_EQ(count(u"chat", u"mention"), 2u);

  // n-1 leaves chat / mention, which goes from 2 to 1, and opens mail / mention with 1. If only
  // the new pair were raised, the old one would still show 2.
  deliver(u"n-1", u"mail", u"mention");  // another type
  EXPECT_EQ(count(u"chat", u"mention"), 1u);
  EXPECT_EQ(count(u"mail", u"mention"), 1u);
  deliver(u"n-2", u"chat", u"reply");  // another subtype; the last of chat / mention
  EXPECT_EQ(count(u"chat", u"mention"), 0u);
  EXPECT_EQ(count(u"chat", u"reply"), 1u);
  // Delivering n-2 unchanged must neither add to its pair nor take from it.
  deliver(u"n-2", u"chat", u"reply");  // the same type again: no change
  EXPECT_EQ(count(u"chat", u"reply"), 1u);
  // What a rebuild from the table gives.
  const NELocalDataManager::TypeCounts moved = testing::manager().typeCounts();
  // The counts kept up to date by the deliveries have to be copied before this call, because it
  // replaces them with a fresh count.
  ASSERT_EQ(testing::manager().refreshTypeCounts(), 1);
  NELocalDataManager::TypeCounts rebuilt = testing::manager().typeCounts();
  // Compares the keys as well as the numbers, so the emptied chat / mention pair must look the
  // same in both maps, which the lookup above would not notice.
  EXPECT_EQ(moved, rebuilt);
}

TEST_F(NotificationsProcessorTest, NothingIsStoredWithoutAnOpenStore) {
  std::vector<std::unique_ptr<NotificationObject>> list;
  list.push_back(delivered(u"n-1", u"NEW", u"", u"<timestamp>1000</timestamp>"));
  // Closed only after the notification was built, because delivered() works with the open store.
  testing::manager().closeDatabase();
  int32_t created = 0;
  std::size_t storedCount = 9;
  EXPECT_FALSE(NENotificationsProcessor(global()).storeNotifications(list, created, &storedCount));
  EXPECT_EQ(created, 0);
  // The preset 9 must be overwritten here too, so that a caller never takes an old count for
  // stored notifications.
  EXPECT_EQ(storedCount, 0u);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
