#include "store/schema.h"

#include <array>

namespace zendrel::NotificationEngine::schema {
namespace {

// Shared by the current layout and migration 6, which replaces the listener
// table with it. Two blanks stand before SourceID and before SourceVersion.
constexpr char kCreateListeners[] =
    "CREATE TABLE NotificationListeners (Type varchar2(50), SubType varchar2(50), AppID TEXT DEFAULT "
    "'HalvaneDesktopUNC', Observer varchar2(255),  SourceID varchar2(50),  SourceVersion varchar2(50), External "
    "INT, Conditions TEXT, PRIMARY KEY (Type, SubType, Observer, AppID, SourceID, SourceVersion))";

std::vector<std::string> makeLatestSchema() {
  std::vector<std::string> statements = {
      "CREATE TABLE NotificationData (NotificationID varchar2(50), Type varchar2(50), SubType varchar2(50), "
      "UserID TEXT, AppID TEXT DEFAULT 'HalvaneDesktopUNC', State varchar2(50), CreationTime UNSIGNED BIG INT, "
      "ModifiedTime UNSIGNED BIG INT, Priority INT, Data TEXT, SourceContext varchar2(50), DeliveryType "
      "varchar2(50), Origin varchar2(50), CloudID varchar2(50) DEFAULT '', Meta TEXT DEFAULT '', IsPinnned "
      "varchar2(50) DEFAULT '', PRIMARY KEY (NotificationID, AppID))",
      "CREATE unique index timeBasedIndex on NotificationData (NotificationID, UserID, AppID, ModifiedTime)",
      kCreateListeners,
      "CREATE TABLE NotificationSettings (UserID TEXT, AppID TEXT DEFAULT 'NA', Key varchar2(255), Value TEXT, "
      "PRIMARY KEY (UserID, AppID, Key))",
      "CREATE TABLE NotificationMeta (Key varchar2(255), Value TEXT, PRIMARY KEY (Key))",
  };
  // The kept counts per type and subtype, before the version row.
  const std::vector<std::string>& counts = typeCountSchema();
  statements.insert(statements.end(), counts.begin(), counts.end());
  statements.emplace_back("INSERT INTO NotificationMeta (key, value) VALUES ('schema_version', 8)");
  return statements;
}

// Entry k-1 brings a database from version k-1 to version k. The _Old and
// _old spellings name the same table: SQLite table names ignore case.
std::array<std::vector<std::string>, kCurrentVersion> makeMigrations() {
  return {{
      // 1: application ids on notifications and listeners.
      {
          "ALTER TABLE NotificationData RENAME TO NotificationData_Old",
          "CREATE TABLE NotificationData (NotificationID varchar2(50), Type varchar2(50), SubType varchar2(50), "
          "UserID TEXT, AppID TEXT DEFAULT 'HalvaneDesktop2', State varchar2(50), CreationTime UNSIGNED BIG INT, "
          "ModifiedTime UNSIGNED BIG INT, Priority INT, Data TEXT, SourceContext varchar2(50), PRIMARY KEY "
          "(NotificationID, AppID))",
          "INSERT INTO NotificationData  ('NotificationID', 'Type', 'SubType', 'UserID', 'State', 'CreationTime', "
          "'ModifiedTime', 'Priority', 'Data', 'SourceContext') SELECT NotificationID, Type, SubType, UserID, "
          "State, CreationTime, ModifiedTime, Priority, Data, SourceContext FROM NotificationData_old",
          "DROP TABLE NotificationData_old",
          "CREATE unique index timeBasedIndex on NotificationData (NotificationID, UserID, AppID, ModifiedTime)",
          "ALTER TABLE NotificationListeners RENAME TO NotificationListeners_Old",
          "CREATE TABLE NotificationListeners (Type varchar2(50), SubType varchar2(50), AppID TEXT DEFAULT "
          "'HalvaneDesktop2', Observer varchar2(255), Conditions TEXT, PRIMARY KEY (Type, SubType, Observer, "
          "AppID))",
          "INSERT INTO NotificationListeners  ('Type', 'SubType', 'Observer', 'Conditions') SELECT Type, SubType, "
          "Observer, Conditions FROM NotificationListeners_Old",
          "DROP TABLE NotificationListeners_old",
          "CREATE unique index observerBasedIndex on NotificationListeners (Type, SubType, Observer, AppID)",
          "INSERT INTO NotificationMeta (key, value) VALUES ('schema_version', 1)",
      },
      // 2: application ids on settings.
      {
          "ALTER TABLE NotificationSettings RENAME TO NotificationSettings_Old",
          "CREATE TABLE NotificationSettings (UserID TEXT, AppID TEXT DEFAULT 'NA', Key varchar2(255), Value "
          "TEXT, PRIMARY KEY (UserID, AppID, Key))",
          "INSERT INTO NotificationSettings  ('UserID', 'Key', 'Value') SELECT UserID, Key, Value FROM "
          "NotificationSettings_old",
          "DROP TABLE NotificationSettings_old",
          "UPDATE NotificationSettings SET AppID='HalvaneDesktop1' WHERE Key='NEConfiguration'",
          "UPDATE NotificationMeta SET value='2'",
      },
      // 3: delivery type and origin; ids in braces were created locally.
      {
          "ALTER TABLE NotificationData ADD DeliveryType varchar2(50) DEFAULT 'UNICAST'",
          "ALTER TABLE NotificationData ADD Origin varchar2(50) DEFAULT 'SERVER'",
          "UPDATE NotificationData SET Origin='LOCAL' WHERE NotificationID LIKE '{%%}'",
          "UPDATE NotificationMeta SET value='3'",
      },
      // 4 and 5: application ids of the releases in between. AppID is part
      // of the primary key, so one id stored under two application ids
      // collides once both get the same one: the rows merge into one (the
      // one updated last stays) instead of failing the step for good.
      {
          "UPDATE OR REPLACE NotificationData SET AppID='HalvaneDesktop3'",
          "UPDATE NotificationMeta SET value='4'",
      },
      {
          "UPDATE OR REPLACE NotificationData SET AppID='HalvaneDesktop4'",
          "UPDATE NotificationMeta SET value='5'",
      },
      // 6: the listener table is replaced without its rows (observers
      // register again), and notifications get a cloud id.
      {
          "ALTER TABLE NotificationListeners RENAME TO NotificationListeners_Old",
          kCreateListeners,
          "DROP TABLE NotificationListeners_Old",
          "ALTER TABLE NotificationData ADD CloudID varchar2(50) DEFAULT ''",
          "UPDATE NotificationMeta SET value='6'",
      },
      // 7: metadata and the pinned flag.
      {
          "ALTER TABLE NotificationData ADD Meta TEXT DEFAULT ''",
          "ALTER TABLE NotificationData ADD IsPinnned varchar2(50) DEFAULT ''",
          "UPDATE NotificationMeta SET value='7'",
      },
      // 8: one application id for everything stored; rows that collide
      // merge, as in 4 and 5.
      {
          "UPDATE OR REPLACE NotificationData SET AppID='HalvaneDesktopUNC'",
          "UPDATE OR REPLACE NotificationListeners SET AppID='HalvaneDesktopUNC'",
          "UPDATE NotificationMeta SET value='8'",
      },
  }};
}

}  // namespace

const std::vector<std::string>& latestSchema() {
  static const std::vector<std::string> statements = makeLatestSchema();
  return statements;
}

const std::vector<std::string>& typeCountSchema() {
  static const std::vector<std::string> statements = {
      kCreateTypeCountTable,         kCreateTypeCountInsertTrigger, kCreateTypeCountReplaceTrigger,
      kCreateTypeCountRekeyTrigger,  kCreateTypeCountDeleteTrigger, kCreateTypeCountUpdateTrigger,
  };
  return statements;
}

const std::vector<std::string>& typeCountObjectNames() {
  static const std::vector<std::string> names = {
      kTypeCountTableName,          kTypeCountInsertTriggerName, kTypeCountReplaceTriggerName,
      kTypeCountRekeyTriggerName,   kTypeCountDeleteTriggerName, kTypeCountUpdateTriggerName,
  };
  return names;
}

const std::vector<std::string>& migration(int32_t k) {
  static const std::array<std::vector<std::string>, kCurrentVersion> lists = makeMigrations();
  static const std::vector<std::string> none;
  if (k < 1 || k > kCurrentVersion) return none;
  return lists[static_cast<std::size_t>(k - 1)];
}

}  // namespace zendrel::NotificationEngine::schema
