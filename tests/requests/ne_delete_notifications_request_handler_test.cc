// Delete requests on a real store: which rows go, which stay, what is
// logged, and the counts behind the purge trigger.
#include "requests/ne_delete_notifications_request_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "requests/notification_request_fixture.h"
#include "support/log_capture.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::engine;
using testing::NotificationRequestTest;
using testing::store;
using wexa_test::LogCapture;

constexpr char16_t kComponent[] = u"NEDeleteNotificationsRequestHandler";
constexpr char16_t kDeletedOne[] = u"Successfully delete notification of notificationId = %s";
constexpr char16_t kNotDeletedOne[] = u"Unable to delete notification for notificationId = %s";

std::u16string byIds(const std::vector<std::u16string>& ids, const std::u16string& appId = u"") {
  std::u16string xml = u"<NEMessage action=\"DeleteNotificationsByID\"><requestor-namespace>Chat.Observer"
                       u"</requestor-namespace>";
  if (!appId.empty()) xml += u"<app-id>" + appId + u"</app-id>";
  xml += u"<notification-ids>";
  for (const std::u16string& id : ids) xml += u"<notification-id>" + id + u"</notification-id>";
  return xml + u"</notification-ids></NEMessage>";
}

class DeleteNotificationsTest : public NotificationRequestTest {
 protected:
  // The id, type, subtype, user and app of every row.
  static std::vector<std::string> table() {
    return rows("NotificationID || '|' || Type || '|' || SubType || '|' || UserID || '|' || AppID");
  }
  // Four of the signed-in user's notifications in the engine's application,
  // one in another application and one of another user.
  static void seedAll() {
    seed(u"{A}", u"chat", u"mention", "a");
    seed(u"{B}", u"chat", u"reply", "b");
    seed(u"{C}", u"mail", u"mention", "c");
    seed(u"{D}", u"mail", u"new", "");
    seed(u"{E}", u"chat", u"mention", "e", u"AppA");
    seed(u"{F}", u"chat", u"mention", "f", u"HalvaneDesktopUNC", u"u-99");
  }
  // What the purge trigger counts must be the signed-in user's rows in the
  // table.
  static void expectCountsMatchTheTable() {
    NELocalDataManager::TypeCounts fromTable;
    for (const std::string& row : rows("CASE WHEN UserID = 'u-17' THEN Type || '|' || SubType END")) {
      if (row.empty()) continue;  // another user's
      const std::size_t bar = row.find('|');
      ++fromTable[{vosk::toWide(row.substr(0, bar)), vosk::toWide(row.substr(bar + 1))}];
    }
    EXPECT_EQ(store().typeCounts(), fromTable);
  }
};

TEST_F(DeleteNotificationsTest, ByIdDeletesTheListedIdsOfTheApplicationAndReportsTheOthers) {
  seedAll();
  LogCapture logs;
  EXPECT_TRUE(run(byIds({u"{A}", u"{MISSING}", u"{C}", u"{E}", u""})));
  EXPECT_EQ(table(), (std::vector<std::string>{"{B}|chat|reply|u-17|HalvaneDesktopUNC",
                                               "{D}|mail|new|u-17|HalvaneDesktopUNC",
                                               "{E}|chat|mention|u-17|AppA",
                                               "{F}|chat|mention|u-99|HalvaneDesktopUNC"}));
  EXPECT_TRUE(logs.contains(30, kComponent, u"Processing Delete Notification By ID Request"));
  EXPECT_TRUE(logs.anyMessageContains(u"Successfully delete notification of notificationId = {A}"));
  EXPECT_TRUE(logs.anyMessageContains(u"Successfully delete notification of notificationId = {C}"));
  EXPECT_TRUE(logs.anyMessageContains(u"Unable to delete notification for notificationId = {MISSING}"));
  EXPECT_TRUE(logs.anyMessageContains(u"Unable to delete notification for notificationId = {E}"));
  EXPECT_EQ(logs.count(kDeletedOne), 2u);
  EXPECT_EQ(logs.count(kNotDeletedOne), 3u);  // with the empty id
  EXPECT_EQ(engine().currentRequestor.get(), u"Chat.Observer");
  expectCountsMatchTheTable();

  // Named with its application, the other one goes too.
  EXPECT_TRUE(run(byIds({u"{E}"}, u"AppA")));
  EXPECT_EQ(table().size(), 3u);
  expectCountsMatchTheTable();
}

TEST_F(DeleteNotificationsTest, ByIdWithoutIdsDeletesNothingAndLogsNothingMore) {
  seedAll();
  LogCapture logs;
  EXPECT_TRUE(run(u"<NEMessage action=\"DeleteNotificationsByID\"><requestor-namespace>Chat.Observer"
                  u"</requestor-namespace></NEMessage>"));
  EXPECT_EQ(table().size(), 6u);
  std::vector<std::u16string> formats;
  for (const auto& line : logs.lines()) {
    if (line.component == kComponent) formats.push_back(line.format);
  }
  EXPECT_EQ(formats, std::vector<std::u16string>{u"Processing Delete Notification By ID Request"});
}

TEST_F(DeleteNotificationsTest, ByTypeSubtypeDeletesWhatTheGivenValuesSelect) {
  const struct {
    std::u16string fields;
    std::vector<std::string> left;  // ids of the rows that stay
    std::u16string line;
    std::u16string text;
  } kCases[] = {
      {u"<type>chat</type><sub-type>mention</sub-type>", {"{B}", "{C}", "{D}", "{E}", "{F}"},
       u"Successfully delete all the notifications of type = %s, subtype = %s and appId = %s",
       u"type = chat, subtype = mention and appId = HalvaneDesktopUNC"},
      {u"<type>chat</type>", {"{C}", "{D}", "{E}", "{F}"},
       u"Successfully delete all the notifications of type = %s and appId = %s", u"type = chat and appId"},
      {u"<type>mail</type><sub-type/>", {"{A}", "{B}", "{E}", "{F}"},
       u"Successfully delete all the notifications of type = %s and appId = %s", u"type = mail and appId"},
      {u"<sub-type>mention</sub-type>", {"{B}", "{D}", "{E}", "{F}"},
       u"Successfully delete all the notifications of subtype = %s and appId = %s", u"subtype = mention and appId"},
      {u"", {"{E}", "{F}"}, u"Successfully deleted all the notifications for appId = %s",
       u"for appId = HalvaneDesktopUNC"},
      {u"<app-id>AppA</app-id>", {"{A}", "{B}", "{C}", "{D}", "{F}"},
       u"Successfully deleted all the notifications for appId = %s", u"for appId = AppA"},
      {u"<app-id>HalvaneDesktop4</app-id><type>mail</type>", {"{A}", "{B}", "{E}", "{F}"},
       u"Successfully delete all the notifications of type = %s and appId = %s", u"appId = HalvaneDesktopUNC"},
  };
  for (const auto& c : kCases) {
    seedAll();
    LogCapture logs;
    EXPECT_TRUE(run(u"<NEMessage action=\"DeleteNotificationsByTypeSubtype\">" + c.fields + u"</NEMessage>"));
    EXPECT_EQ(rows(), c.left) << vosk::toUtf8(c.fields);
    EXPECT_TRUE(logs.contains(30, kComponent, u"Processing Delete Notification By Type Request"));
    EXPECT_TRUE(logs.contains(20, kComponent, c.line)) << vosk::toUtf8(c.fields);
    EXPECT_TRUE(logs.anyMessageContains(c.text)) << vosk::toUtf8(c.fields);
    expectCountsMatchTheTable();
    {
      platform::CriticalSectionLock guard(store().lock());
      ASSERT_EQ(store().database()->execute(std::string("DELETE FROM NotificationData")), 0);
    }
    (void)store().refreshTypeCounts();
  }
}

TEST_F(DeleteNotificationsTest, DeletedNotificationsNoLongerCountTowardsThePurgeTrigger) {
  // Above 3 of a type and subtype, a new one purges all but the newest 1 (and the next).
  ASSERT_TRUE(engine().configurationManager.applyConfigurationXml(
      u"<notification-configuration version=\"1\"><config-params>"
      u"<config-param key=\"NEDBPurgingTriggerLimit\">3</config-param>"
      u"<config-param key=\"NEPersistLimit\">1</config-param></config-params></notification-configuration>"));
  seed(u"{P1}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 1000);
  seed(u"{P2}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 2000);
  seed(u"{P3}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 3000);
  ASSERT_TRUE(run(byIds({u"{P1}", u"{P2}"})));

  // Three stored again: not above the trigger, nothing is purged.
  LogCapture logs;
  seed(u"{P4}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 4000);
  seed(u"{P5}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 5000);
  EXPECT_EQ(logs.count(u"Going to purge the db for notification type:%s and SubType: %s."), 0u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"{P3}", "{P4}", "{P5}"}));

  ASSERT_TRUE(run(u"<NEMessage action=\"DeleteNotificationsByTypeSubtype\"><type>chat</type></NEMessage>"));
  EXPECT_TRUE(store().typeCounts().empty());
  seed(u"{P6}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 6000);
  seed(u"{P7}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 7000);
  seed(u"{P8}", u"chat", u"mention", "", u"HalvaneDesktopUNC", u"u-17", 8000);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(DeleteNotificationsTest, AClosedStoreFailsTheDeletionByTypeAndEveryIdOfTheList) {
  seedAll();
  store().closeDatabase();
  LogCapture logs;
  EXPECT_FALSE(run(u"<NEMessage action=\"DeleteNotificationsByTypeSubtype\"><type>chat</type></NEMessage>"));
  EXPECT_TRUE(logs.contains(20, kComponent, u"Unable to complete delete notifications operation"));
  EXPECT_TRUE(run(byIds({u"{A}", u"{B}"})));
  EXPECT_EQ(logs.count(kNotDeletedOne), 2u);
}

TEST_F(DeleteNotificationsTest, UnparsableTextAndForeignActionsAreRefused) {
  seedAll();
  LogCapture logs;
  auto unparsable = std::make_unique<NErequest>(u"DeleteNotificationsByID");
  unparsable->initFromXml(u"<NEMessage");
  unparsable->setAction(u"DeleteNotificationsByID");
  NEDeleteNotificationsRequestHandler broken(std::move(unparsable), engine());
  EXPECT_FALSE(broken.executeRequest());
  EXPECT_TRUE(logs.contains(50, kComponent, u"Could not create the xml from the arguments xml data"));

  auto foreign = std::make_unique<NErequest>();
  foreign->initFromXml(u"<NEMessage action=\"PostNotification\"><type>chat</type></NEMessage>");
  NEDeleteNotificationsRequestHandler handler(std::move(foreign), engine());
  EXPECT_FALSE(handler.executeRequest());
  EXPECT_TRUE(logs.contains(40, kComponent, u"Requested Incorrect Action. Not able to handle request"));
  EXPECT_EQ(table().size(), 6u);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
