#include "notifications/notification_object.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state/ne_global_data.h"
#include "store/user_store_fixture.h"
#include "support/log_capture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::UserStoreFixture;
using wexa_test::LogCapture;

constexpr char16_t kComponent[] = u"NotificationObject";
constexpr char16_t kAbsent[] = u" \"%s\" field absent";

std::string narrow(const std::u16string& text) { return vosk::toUtf8(text); }

std::u16string xmlOf(NotificationObject& n) {
  std::u16string out;
  n.toXml(out);
  return out;
}

TEST(NotificationObjectTest, StartsWithEveryDefault) {
  const NotificationObject n;
  EXPECT_EQ(n.changeKind, 0);
  EXPECT_EQ(n.notificationId, u"");
  EXPECT_EQ(n.type, u"NULL_TYPE");
  EXPECT_EQ(n.subType, u"NULL_TYPE");
  EXPECT_EQ(n.state, u"NULL_STATE");
  EXPECT_EQ(n.userId, u"");
  EXPECT_EQ(n.appId, u"HalvaneDesktopUNC");
  EXPECT_EQ(n.sourceContext, u"");
  EXPECT_EQ(n.priority, 0);
  EXPECT_EQ(n.creationTime, 0);
  EXPECT_EQ(n.modificationTime, 0);
  EXPECT_EQ(n.payload, u"");
  EXPECT_EQ(n.cloudId, u"");
  EXPECT_EQ(n.pinned, u"");
  EXPECT_EQ(n.storedPayload, u"");
  EXPECT_EQ(n.metadata, u"");
  EXPECT_EQ(n.deliveryType, u"UNICAST");
  EXPECT_EQ(n.origin, u"SERVER");
}

TEST(NotificationObjectTest, TimestampAndCreatedTimestampCrossBetweenInputAndOutput) {
  NotificationObject n;
  // created-timestamp in hexadecimal: 0x1F = 31.
  ASSERT_TRUE(n.fromXml(
      u"<notification><notification-id>n1</notification-id><timestamp>1700000000123</timestamp>"
      u"<created-timestamp>0x1F</created-timestamp></notification>"));
  EXPECT_EQ(n.modificationTime, 1700000000123);
  EXPECT_EQ(n.creationTime, 31);

  NotificationFieldMap fields;
  n.toFieldMap(fields);
  EXPECT_EQ(fields[u"modifiedTimeStamp"], u"1700000000123");
  EXPECT_EQ(fields[u"timestamp"], u"31");
  const std::string xml = narrow(xmlOf(n));
  EXPECT_NE(xml.find("<modifiedTimeStamp>1700000000123</modifiedTimeStamp>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<timestamp>31</timestamp>"), std::string::npos) << xml;
}

TEST(NotificationObjectTest, AbsentElementsKeepDefaultsAndAreNotWritten) {
  LogCapture logs;
  NotificationObject n;
  ASSERT_TRUE(n.fromXml(u"<notification><notification-id>n1</notification-id></notification>"));
  // Every field read by path but the id is absent: nine texts, priority and
  // the two times.
  EXPECT_EQ(logs.count(kAbsent), 12u);
  EXPECT_TRUE(logs.contains(20, kComponent, kAbsent));
  EXPECT_TRUE(logs.anyMessageContains(u" \"/notification/type\" field absent"));
  EXPECT_TRUE(logs.anyMessageContains(u" \"/notification/created-timestamp\" field absent"));
  EXPECT_EQ(n.type, u"NULL_TYPE");
  EXPECT_EQ(n.state, u"NULL_STATE");
  EXPECT_EQ(n.creationTime, 0);

  // No type, sub-type or state element (NULL_TYPE / NULL_STATE), no timestamp
  // for a creation time of 0 (the modification time of 0 is still written),
  // no empty element, no cloud-id.
  EXPECT_EQ(narrow(xmlOf(n)),
            "<notification><app-id>HalvaneDesktopUNC</app-id><delivery-type>UNICAST</delivery-type>"
            "<modifiedTimeStamp>0</modifiedTimeStamp><notification-id>n1</notification-id><origin>SERVER</origin>"
            "<priority>0</priority></notification>");
}

TEST(NotificationObjectTest, EmptyElementEmptiesItsField) {
  NotificationObject n;
  n.cloudId = u"before";
  ASSERT_TRUE(n.fromXml(u"<notification><type/><app-id/><cloud-id></cloud-id></notification>"));
  EXPECT_EQ(n.type, u"");
  EXPECT_EQ(n.appId, u"");
  EXPECT_EQ(n.cloudId, u"");
  const std::string xml = narrow(xmlOf(n));
  EXPECT_EQ(xml.find("<type>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<app-id>"), std::string::npos) << xml;
}

TEST(NotificationObjectTest, WritesEveryOutputKeyInKeyOrder) {
  NotificationObject n;
  n.notificationId = u"{A}";
  n.type = u"chat";
  n.subType = u"mention";
  n.state = u"READ";
  n.userId = u"u-17";
  n.appId = u"app";
  n.sourceContext = u"ctx";
  n.priority = -2;
  n.creationTime = 1700000000000;
  n.modificationTime = 1700000000500;
  n.payload = u"plain, never written";
  n.cloudId = u"c9";
  n.pinned = u"true";
  n.storedPayload = u"stored";
  n.metadata = u"meta";
  EXPECT_EQ(narrow(xmlOf(n)),
            "<notification><app-id>app</app-id><cloud-id>c9</cloud-id><delivery-type>UNICAST</delivery-type>"
            "<isPinned>true</isPinned><metaData>meta</metaData><modifiedTimeStamp>1700000000500</modifiedTimeStamp>"
            "<notification-id>{A}</notification-id><origin>SERVER</origin><payload>stored</payload>"
            "<priority>-2</priority><source-context>ctx</source-context><state>READ</state>"
            "<sub-type>mention</sub-type><timestamp>1700000000000</timestamp><type>chat</type>"
            "<user-id>u-17</user-id></notification>");

  // delivery-type goes only with the origin SERVER.
  n.origin = u"LOCAL";
  NotificationFieldMap fields{{u"delivery-type", u"left over"}};
  n.toFieldMap(fields);
  EXPECT_EQ(fields[u"origin"], u"LOCAL");
  EXPECT_EQ(fields[u"delivery-type"], u"left over");
  EXPECT_EQ(narrow(xmlOf(n)).find("delivery-type"), std::string::npos);
}

TEST(NotificationObjectTest, MarksOldNewNotificationsRead) {
  const int64_t kMigration = NEGlobalData::kDefaultMigrationTimestamp;
  const struct {
    const char* name;
    int64_t migration;
    const char16_t* state;
    int64_t created;
    const char16_t* sent;
  } kCases[] = {
      {"created before the migration", kMigration, u"NEW", kMigration - 1, u"READ"},
      {"created at the migration", kMigration, u"NEW", kMigration, u"NEW"},
      {"created after the migration", kMigration, u"NEW", kMigration + 1000, u"NEW"},
      {"never created", kMigration, u"NEW", 0, u"READ"},
      {"negative time compares unsigned", kMigration, u"NEW", -5, u"NEW"},
      {"other state text", kMigration, u"new", 1, u"new"},
      {"no migration time", 0, u"NEW", 1, u"NEW"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NEGlobalData::instance().migrationTimestamp = c.migration;
    NotificationObject n;
    n.notificationId = u"n";
    n.state = c.state;
    n.creationTime = c.created;
    const std::string xml = narrow(xmlOf(n));
    EXPECT_NE(xml.find("<state>" + narrow(c.sent) + "</state>"), std::string::npos) << xml;
    // The object itself carries the state that was sent.
    EXPECT_EQ(n.state, c.sent);
  }
  NEGlobalData::instance().migrationTimestamp = kMigration;
}

TEST(NotificationObjectTest, MetadataPinnedEntrySetsPinnedInLowerCase) {
  NotificationObject n;
  ASSERT_TRUE(n.fromXml(
      u"<notification><notification-id>n1</notification-id><metadata><entry key-name=\"color\" key-value=\"red\"/>"
      u"<entry key-name=\"pinned\" key-value=\"TRUE\"/></metadata></notification>"));
  EXPECT_EQ(n.pinned, u"true");
  EXPECT_NE(narrow(n.metadata).find("key-value=\"TRUE\""), std::string::npos) << narrow(n.metadata);
  NotificationFieldMap fields;
  n.toFieldMap(fields);
  EXPECT_EQ(fields[u"isPinned"], u"true");
  EXPECT_EQ(fields[u"metaData"], n.metadata);

  NotificationObject unpinned;
  ASSERT_TRUE(unpinned.fromXml(u"<notification><metadata><entry key-name=\"x\" key-value=\"1\"/></metadata></notification>"));
  EXPECT_EQ(unpinned.pinned, u"");
  EXPECT_EQ(narrow(xmlOf(unpinned)).find("isPinned"), std::string::npos);
}

TEST(NotificationObjectTest, ParseMetadataEntriesLaterEntryWinsAndMissingAttributeIsEmpty) {
  NotificationFieldMap out{{u"kept", u"1"}};
  NotificationObject::parseMetadataEntries(
      u"<metadata><entry key-name=\"a\" key-value=\"1\"/><entry key-name=\"a\" key-value=\"2\"/>"
      u"<entry key-name=\"b\"/><entry key-value=\"v\"/></metadata>",
      out);
  EXPECT_EQ(out, (NotificationFieldMap{{u"kept", u"1"}, {u"a", u"2"}, {u"b", u""}, {u"", u"v"}}));

  NotificationFieldMap untouched;
  NotificationObject::parseMetadataEntries(u"", untouched);
  NotificationObject::parseMetadataEntries(u"<metadata", untouched);
  EXPECT_TRUE(untouched.empty());
}

TEST(NotificationObjectTest, PriorityIsReadAsDecimal) {
  const struct {
    const char16_t* element;
    int32_t priority;
  } kCases[] = {
      {u"<priority>12abc</priority>", 12},
      {u"", 0},
      {u"<priority/>", 0},
      {u"<priority> -3</priority>", -3},
      {u"<priority>4294967297</priority>", 1},  // 2^32 + 1: the low 32 bits
      {u"<priority>0x10</priority>", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(narrow(c.element));
    NotificationObject n;
    ASSERT_TRUE(n.fromXml(std::u16string(u"<notification>") + c.element + u"</notification>"));
    EXPECT_EQ(n.priority, c.priority);
  }
}

TEST(NotificationObjectTest, UnparsableTextFails) {
  LogCapture logs;
  NotificationObject n;
  EXPECT_FALSE(n.fromXml(u"<notification><type>x</notification>"));
  EXPECT_TRUE(logs.contains(50, kComponent, u"Could not create the xml from the arguments xml data"));
  NotificationsByAppId byApp;
  EXPECT_FALSE(NotificationObject::expandByAppId(u"", byApp));
  EXPECT_TRUE(byApp.empty());
  EXPECT_EQ(logs.count(u"Could not create the xml from the arguments xml data"), 2u);
}

TEST(NotificationObjectTest, PayloadWithoutAnOpenStoreFails) {
  NotificationObject n;
  EXPECT_FALSE(n.fromXml(
      u"<notification><type>chat</type><payload>hello</payload><priority>7</priority>"
      u"<created-timestamp>5</created-timestamp></notification>"));
  EXPECT_EQ(n.storedPayload, u"");
  // The fields after the payload are left unread.
  EXPECT_EQ(n.priority, 0);
  EXPECT_EQ(n.creationTime, 0);

  // Without a payload nothing needs the store.
  NotificationObject plain;
  EXPECT_TRUE(plain.fromXml(u"<notification><type>chat</type><payload/></notification>"));
}

TEST(NotificationObjectTest, ExpandByAppIdMakesOneObjectPerAppId) {
  // A repeated application id gives no second object.
  const std::u16string xml =
      u"<notification><notification-id>n1</notification-id><type>chat</type><app-id>A</app-id>"
      u"<app-id>B</app-id><app-id>A</app-id><app-id/><priority>3</priority><created-timestamp>99</created-timestamp>"
      u"<app-id/></notification>";
  NotificationsByAppId byApp;
  ASSERT_TRUE(NotificationObject::expandByAppId(xml, byApp));
  ASSERT_EQ(byApp.size(), 3u);
  ASSERT_EQ(byApp[u"A"].size(), 1u);
  ASSERT_EQ(byApp[u"B"].size(), 1u);
  ASSERT_EQ(byApp[u""].size(), 1u);
  NotificationObject& a = *byApp[u"A"][0];
  NotificationObject& b = *byApp[u"B"][0];
  EXPECT_EQ(a.appId, u"A");
  EXPECT_EQ(b.appId, u"B");
  b.appId = a.appId;
  NotificationFieldMap fa;
  NotificationFieldMap fb;
  a.toFieldMap(fa);
  b.toFieldMap(fb);
  EXPECT_EQ(fa, fb);
  EXPECT_EQ(fa[u"type"], u"chat");
  EXPECT_EQ(fa[u"priority"], u"3");
  EXPECT_EQ(fa[u"timestamp"], u"99");

  // Without app-id: one object under the default id, appended to what the
  // map already holds.
  ASSERT_TRUE(NotificationObject::expandByAppId(u"<notification><type>t</type></notification>", byApp));
  ASSERT_TRUE(NotificationObject::expandByAppId(u"<notification><type>u</type></notification>", byApp));
  ASSERT_EQ(byApp[u"HalvaneDesktopUNC"].size(), 2u);
  EXPECT_EQ(byApp[u"HalvaneDesktopUNC"][1]->type, u"u");
}

TEST(NotificationObjectTest, ExpandByAppIdDropsWhatCannotBeLoaded) {
  ASSERT_FALSE(testing::manager().isReady());  // a payload cannot be encrypted
  LogCapture logs;
  NotificationsByAppId byApp;
  std::size_t dropped = 0;
  ASSERT_TRUE(NotificationObject::expandByAppId(
      u"<notification><notification-id>n1</notification-id><app-id>A</app-id><app-id>B</app-id>"
      u"<payload>secret</payload></notification>",
      byApp, &dropped));
  ASSERT_TRUE(NotificationObject::expandByAppId(
      u"<notification><notification-id>n2</notification-id><payload>secret</payload></notification>", byApp,
      &dropped));
  EXPECT_TRUE(byApp.empty());
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(logs.count(u"Not able to load the notification (ID: %s). Notification dropped"), 3u);
  EXPECT_TRUE(logs.contains(40, kComponent, u"Not able to load the notification (ID: %s). Notification dropped"));
  EXPECT_TRUE(logs.anyMessageContains(u"(ID: n1)"));

  // What can be loaded is kept beside it.
  ASSERT_TRUE(NotificationObject::expandByAppId(
      u"<notification><notification-id>n3</notification-id><app-id>A</app-id></notification>", byApp, &dropped));
  EXPECT_EQ(dropped, 3u);
  ASSERT_EQ(byApp[u"A"].size(), 1u);
  EXPECT_EQ(byApp[u"A"][0]->notificationId, u"n3");
}

TEST(NotificationObjectTest, TheOlderApplicationIdIsReadAsTheEnginesId) {
  NotificationsByAppId byApp;
  ASSERT_TRUE(NotificationObject::expandByAppId(
      u"<notification><notification-id>n1</notification-id><app-id>HalvaneDesktop4</app-id><app-id>A</app-id>"
      u"</notification>",
      byApp));
  ASSERT_EQ(byApp.size(), 2u);
  ASSERT_EQ(byApp[u"HalvaneDesktopUNC"].size(), 1u);
  EXPECT_EQ(byApp[u"HalvaneDesktopUNC"][0]->appId, u"HalvaneDesktopUNC");
  NotificationObject n;
  ASSERT_TRUE(n.fromXml(u"<notification><app-id>HalvaneDesktop4</app-id></notification>"));
  EXPECT_EQ(n.appId, u"HalvaneDesktopUNC");
  ASSERT_TRUE(n.fromXml(u"<notification><app-id>HalvaneDesktop5</app-id></notification>"));
  EXPECT_EQ(n.appId, u"HalvaneDesktop5");
}

class NotificationObjectStoreTest : public UserStoreFixture {};

TEST_F(NotificationObjectStoreTest, PayloadIsEncryptedForTheStore) {
  NotificationObject n;
  ASSERT_TRUE(n.fromXml(
      u"<notification><notification-id>n1</notification-id><user-id>u-17</user-id><payload>hello &amp; bye</payload>"
      u"<priority>7</priority></notification>"));
  EXPECT_EQ(n.payload, u"hello & bye");
  EXPECT_FALSE(n.storedPayload.empty());
  EXPECT_NE(n.storedPayload, n.payload);
  EXPECT_EQ(n.priority, 7);
  NotificationFieldMap fields;
  n.toFieldMap(fields);
  EXPECT_EQ(fields[u"payload"], n.storedPayload);

  // The cipher text is what the store reads back as the payload.
  ASSERT_TRUE(testing::manager().createNotification(n));
  std::vector<std::unique_ptr<NotificationObject>> found;
  ASSERT_TRUE(testing::manager().getNotificationsByIds({u"n1"}, u"HalvaneDesktopUNC", found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->storedPayload, u"hello & bye");
}

// A post's element read where it stands in the request gives what its own
// document gives, lines included; the first element of the request counts,
// whatever follows it, and only a child of the root.
TEST_F(NotificationObjectStoreTest, AnElementReadInItsRequestReadsAsItsOwnDocument) {
  const std::u16string full =
      u"<notification><notification-id>n1</notification-id><type>chat</type><sub-type>dm</sub-type>"
      u"<source-context>ctx</source-context><state>READ</state><user-id>u-17</user-id>"
      u"<app-id>HalvaneDesktop4</app-id><delivery-type>MULTICAST</delivery-type><cloud-id>c9</cloud-id>"
      u"<payload><![CDATA[a <b> & c]]> d &amp; e</payload><metadata><entry key-name=\"pinned\" key-value=\"TRUE\"/>"
      u"</metadata><priority>0x7</priority><timestamp>1700000000123</timestamp>"
      u"<created-timestamp>1700000000001</created-timestamp></notification>";
  const std::u16string sparse = u"<notification><type>chat</type><payload/></notification>";
  struct Case {
    std::u16string request;
    std::u16string element;  // what the request's element is as a document
  };
  const Case cases[] = {
      {u"<NEMessage action=\"PostNotification\">" + full + u"</NEMessage>", full},
      {u"<NEMessage>" + sparse + u"<notification><sub-type>s</sub-type><state>NEW</state></notification></NEMessage>",
       sparse},
      {u"<NEMessage><notifications>" + full + u"</notifications>" + sparse + full + u"</NEMessage>", sparse},
      {u"<NEMessage><additional-info/><notification/></NEMessage>", u"<notification/>"},
  };
  const auto fields = [](const NotificationObject& n) {
    return std::vector<std::u16string>{n.notificationId, n.type, n.subType, n.state, n.userId, n.appId,
                                       n.sourceContext, vosk::toWide(std::to_string(n.priority)),
                                       vosk::toWide(std::to_string(n.creationTime)),
                                       vosk::toWide(std::to_string(n.modificationTime)), n.payload, n.cloudId,
                                       n.pinned, n.metadata, n.deliveryType, n.storedPayload.empty() ? u"-" : u"+"};
  };
  const auto texts = [](const LogCapture& logs) {
    std::vector<std::u16string> out;
    for (const wexa_test::LogLine& l : logs.lines()) out.push_back(vosk::toWide(std::to_string(l.level)) + l.message);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.request));
    NotificationObject own;
    std::vector<std::u16string> ownLines;
    {
      LogCapture logs;
      ASSERT_TRUE(own.fromXml(c.element));
      ownLines = texts(logs);
    }
    NotificationObject inRequest;
    vosk::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(c.request));
    LogCapture logs;
    ASSERT_TRUE(inRequest.fromRequestElement(parser));
    EXPECT_EQ(fields(inRequest), fields(own));
    EXPECT_EQ(texts(logs), ownLines);
  }
  // A request without the element reads nothing.
  NotificationObject none;
  vosk::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(u"<NEMessage><notifications><notification><type>x</type></notification>"
                                       u"</notifications></NEMessage>"));
  EXPECT_FALSE(none.fromRequestElement(parser));
  EXPECT_EQ(none.type, NotificationObject::kNullType);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
