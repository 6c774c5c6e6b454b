// One store file, two users: every operation that changes or deletes rows
// acts on the signed-in user's rows only, and each user is purged against
// the limits by themselves. Real SQLite files in a temporary folder; the
// other user's rows are compared, every column, before and after.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "notifications/notification_object.h"
#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/sqlite_db_wrapper.h"
#include "store/user_store_fixture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::kTestUserId;
using testing::manager;

constexpr char16_t kApp[] = u"HalvaneDesktopUNC";
constexpr char16_t kOther[] = u"u-99";
constexpr char kSettingKey[] = "KHistoryNotificationCount";

std::string cipherOf(const std::string& plain) {
  platform::CriticalSectionLock guard(manager().lock());
  std::string cipher;
  EXPECT_TRUE(manager().isReady() && manager().database()->encryptValue(plain, cipher));
  return cipher;
}

NotificationObject record(const std::u16string& id, const std::u16string& type, const std::u16string& subType,
                          int64_t time, const std::u16string& userId = kTestUserId) {
  NotificationObject n;
  n.notificationId = id;
  n.type = type;
  n.subType = subType;
  n.userId = userId;
  n.appId = kApp;
  n.state = u"NEW";
  n.creationTime = time;
  n.modificationTime = time;
  n.storedPayload = vosk::toWide(cipherOf("payload of " + vosk::toUtf8(id)));
  return n;
}

class TwoUsersStoreTest : public testing::UserStoreFixture {
 protected:
  void SetUp() override {
    UserStoreFixture::SetUp();
    seed();
  }
  void TearDown() override {
    NEGlobalData::instance().configurationManager.setDefaultConfiguration();
    UserStoreFixture::TearDown();
  }

  // A new file with the rows of SetUp.
  void startAgain() {
    manager().closeDatabase();
    NEGlobalData::instance().configurationManager.setDefaultConfiguration();
    std::filesystem::remove_all(dir_.file("Zendrel"));
    ASSERT_TRUE(manager().initializeDatabase(NEGlobalData::instance().currentUser));
    seed();
  }

  void seed() {
    // The user's rows and the other user's, of the same types, in one file.
    for (const NotificationObject& n :
         {record(u"o1", u"chat", u"mention", 1000), record(u"o2", u"chat", u"mention", 2000),
          record(u"o3", u"mail", u"new", 3000), record(u"x1", u"chat", u"mention", 500, kOther),
          record(u"x2", u"chat", u"mention", 2500, kOther), record(u"x3", u"mail", u"new", 100, kOther)}) {
      ASSERT_TRUE(manager().createNotification(n));
    }
    for (const char16_t* user : {kTestUserId, kOther}) {
      platform::CriticalSectionLock guard(manager().lock());
      ColumnMap row{{"UserID", vosk::toUtf8(user)}, {"AppID", "NA"}, {"Key", kSettingKey}, {"Value", cipherOf("3")}};
      SqliteDBWrapper::quoteColumnValues(row);
      ASSERT_TRUE(manager().database()->insertOrReplaceRow(row, "NotificationSettings"));
      ASSERT_EQ(manager().database()->commit(), 0);
    }
    otherBefore_ = rowsOf(kOther);
    ASSERT_EQ(otherBefore_.size(), 4u);
  }

  // Every column of a user's notifications and settings, read over a
  // connection of the test's own.
  static ValueList rowsOf(const std::u16string& user) {
    SqliteDBWrapper reader;
    EXPECT_EQ(reader.openConnection(manager().databasePath()), 0);
    ValueList values;
    (void)reader.queryValues(values,
                             "SELECT NotificationID || '|' || Type || '|' || SubType || '|' || State || '|' || "
                             "ModifiedTime || '|' || Data FROM NotificationData WHERE UserID = '%q' UNION ALL "
                             "SELECT Key || '|' || Value FROM NotificationSettings WHERE UserID = '%q' ORDER BY 1",
                             vosk::toUtf8(user), vosk::toUtf8(user));
    return values;
  }
  // The ids of the user's notifications and its setting keys.
  static std::vector<std::string> ownIds() {
    std::vector<std::string> ids;
    for (const std::string& row : rowsOf(kTestUserId)) ids.push_back(row.substr(0, row.find('|')));
    return ids;
  }
  static ValueList ownState(const std::string& id) {
    SqliteDBWrapper reader;
    EXPECT_EQ(reader.openConnection(manager().databasePath()), 0);
    ValueList values;
    (void)reader.queryValues(values, "SELECT State FROM NotificationData WHERE NotificationID = '%q'", id);
    return values;
  }

  ValueList otherBefore_;
};

// Each form acts on the user's own rows (so that it is seen to run) and is
// aimed at the other user's rows too; the other user's rows never change.
TEST_F(TwoUsersStoreTest, EveryFormThatChangesOrDeletesLeavesTheOtherUsersRows) {
  const std::string app = vosk::toUtf8(kApp);
  const struct {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> ownAfter;
  } kCases[] = {
      {"delete by id",
       [&] {
         EXPECT_TRUE(manager().deleteNotification("x1", app));
         EXPECT_TRUE(manager().deleteNotification("o1", app));
       },
       {kSettingKey, "o2", "o3"}},
      {"delete by id list",
       [&] {
         std::vector<bool> deleted;
         EXPECT_TRUE(manager().deleteNotificationsById({"x1", "x2", "o2"}, app, deleted));
         EXPECT_EQ(deleted, (std::vector<bool>{false, false, true}));
         EXPECT_FALSE(manager().deleteNotificationsById({"x3"}, app, deleted));
       },
       {kSettingKey, "o1", "o3"}},
      {"delete by type and subtype",
       [&] { EXPECT_TRUE(manager().deleteNotifications(app, "chat", "mention")); },
       {kSettingKey, "o3"}},
      {"delete by type", [&] { EXPECT_TRUE(manager().deleteNotifications(app, "mail", "")); },
       {kSettingKey, "o1", "o2"}},
      {"delete all of the application", [&] { EXPECT_TRUE(manager().deleteNotifications(app, "", "")); },
       {kSettingKey}},
      {"update the meta of a row",
       [&] {
         NotificationObject n = record(u"x1", u"chat", u"mention", 9000);
         n.state = u"READ";
         (void)manager().updateNotificationMeta(n);
         n.notificationId = u"o1";
         EXPECT_TRUE(manager().updateNotificationMeta(n));
         EXPECT_EQ(ownState("o1"), ValueList{"READ"});
       },
       {kSettingKey, "o1", "o2", "o3"}},
      {"update the data of a row",
       [&] {
         (void)manager().updateNotificationData(u"x2", kApp, u"new data");
         EXPECT_TRUE(manager().updateNotificationData(u"o2", kApp, u"new data"));
         EXPECT_NE(rowsOf(kTestUserId)[2].find("|new data"), std::string::npos);
       },
       {kSettingKey, "o1", "o2", "o3"}},
      {"create under another user's id",
       [&] {
         EXPECT_FALSE(manager().createNotification(record(u"x2", u"chat", u"mention", 9000)));
         EXPECT_FALSE(manager().notificationExists(u"x2", kApp));
         {
           // The refused create leaves no transaction open behind it.
           platform::CriticalSectionLock guard(manager().lock());
           EXPECT_FALSE(manager().database()->inTransaction());
         }
         EXPECT_TRUE(manager().createNotification(record(u"o4", u"chat", u"mention", 9000)));
       },
       {kSettingKey, "o1", "o2", "o3", "o4"}},
      {"purge of a type",
       [&] {
         ASSERT_TRUE(NEGlobalData::instance().configurationManager.applyConfigurationXml(
             u"<notification-configuration version=\"1\"><config-params>"
             u"<config-param key=\"NEPersistLimit\">0</config-param></config-params></notification-configuration>"));
         EXPECT_TRUE(manager().purgeType(u"chat", u"mention"));
       },
       {kSettingKey, "o2", "o3"}},
      {"purge of old notifications", [&] { EXPECT_EQ(manager().purgeOlderThan(10000, "chat", "mention"), 0); },
       {kSettingKey, "o3"}},
      {"delete of a setting",
       [&] { EXPECT_TRUE(manager().deleteSetting(vosk::toWide(kSettingKey), /*appScoped=*/false)); },
       {"o1", "o2", "o3"}},
      {"count", [&] { EXPECT_EQ(manager().countNotifications("chat", "mention"), 2); },
       {kSettingKey, "o1", "o2", "o3"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    startAgain();
    c.act();
    EXPECT_EQ(ownIds(), c.ownAfter);
    EXPECT_EQ(rowsOf(kOther), otherBefore_);
  }
}

// The purge trigger counts the user's rows only: the other user's rows of
// the same type neither start a purge nor are purged.
TEST_F(TwoUsersStoreTest, EachUserIsPurgedAgainstTheLimitsByThemselves) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(manager().createNotification(record(u"y" + vosk::toWide(std::to_string(i)), u"chat", u"mention",
                                                    100 + i, kOther)));
  }
  otherBefore_ = rowsOf(kOther);
  ASSERT_TRUE(NEGlobalData::instance().configurationManager.applyConfigurationXml(
      u"<notification-configuration version=\"1\"><config-params>"
      u"<config-param key=\"NEDBPurgingTriggerLimit\">5</config-param>"
      u"<config-param key=\"NEPersistLimit\">3</config-param></config-params></notification-configuration>"));
  // Re-opened: the counts are read from the file again.
  manager().closeDatabase();
  ASSERT_TRUE(manager().initializeDatabase(NEGlobalData::instance().currentUser));
  EXPECT_EQ(manager().typeCounts(), (NELocalDataManager::TypeCounts{{{u"chat", u"mention"}, 2u}, {{u"mail", u"new"}, 1u}}));

  // Up to the trigger: 5 of the user's, 14 in the file, no purge.
  for (const char16_t* id : {u"o4", u"o5", u"o6"}) ASSERT_TRUE(manager().createNotification(record(id, u"chat", u"mention", 4000)));
  EXPECT_EQ(ownIds().size(), 7u);
  // Above it: the user's keep + 1 newest stay.
  ASSERT_TRUE(manager().createNotification(record(u"o7", u"chat", u"mention", 5000)));
  EXPECT_EQ(ownIds(), (std::vector<std::string>{kSettingKey, "o3", "o4", "o5", "o6", "o7"}));
  EXPECT_EQ(manager().typeCounts().at({u"chat", u"mention"}), 4u);
  EXPECT_EQ(rowsOf(kOther), otherBefore_);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
