// The local store's database file: creation, migration, sanity checks,
// deletion and re-creation, settings, counts and purging, on real files in
// a temporary local application data folder.
#include "store/ne_local_data_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/listener_query.h"
#include "store/notification_query.h"
#include "store/schema.h"
#include "store/store_file.h"
#include "support/db_damage.h"
#include "support/fault_vfs.h"
#include "support/log_capture.h"
#include "support/plugin_session.h"
#include "support/store_journal.h"
#include "support/temp_dir.h"
#include "utils/file_utils.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::kVersion0Layout;

using wexa_test::LogCapture;
using wexa_test::TempDir;

constexpr char16_t kComponent[] = u"NELocalDataManager";
constexpr char16_t kUserId[] = u"ann@example.org";
constexpr char kUser[] = "ann@example.org";
constexpr char kOtherUser[] = "bob@example.org";

constexpr char16_t kCreateLine[] = u"Going to create the DUV db at path ( %s ) and apply the latest schema - %s";
constexpr char16_t kRecreateLine[] = u"Not able to initialize the current db. Going to delete it and create a new one.";
constexpr char16_t kUnusableLine[] = u"Not able to initialize the local db at path ( %s ): %s";
constexpr char16_t kCorruptedLine[] = u"Not able to initialize the current db. DB is corrupted.";
constexpr char16_t kDirectoryLine[] =
    u"Same directory with the db name ( %s )is present in the target location. Going to delete it.";
constexpr char16_t kLoadingLine[] = u"Loading schema version %d";
constexpr char16_t kTypeCountsMadeLine[] =
    u"The counts per type and subtype are kept in the table %s of local db from now on, made from its rows. Counts - "
    u"%d";
constexpr char16_t kMigrationErrorLine[] = u"Error initializing the schema.Error code - %d, and Error msg - %s";
constexpr char16_t kTimestampSanityLine[] =
    u"Not able to pass the sanity check for timestamp values stored in db. Going to delete the notifications and "
    u"settings of the current user.";
constexpr char16_t kSettingMissingLine[] = u"Not able to get the settings from local db for key (%s). Error msg - %s";
constexpr char16_t kSettingCorruptedLine[] =
    u"Database entry in local db for key (%s) found corrupted. Removing respective entry from DB";
constexpr char16_t kPurgeLine[] = u"Going to purge the db for notification type:%s and SubType: %s.";
constexpr char16_t kKeptLine[] =
    u"The current db cannot be used now and is kept as it is. Error code - %d, and Error msg - %s";
constexpr char16_t kNotCopiedLine[] =
    u"Not able to copy the damaged db into a new one. It is kept and serves what still reads; the copy is tried "
    u"again later. Error code - %d, and Error msg - %s";
constexpr char16_t kNotMovedLine[] = u"Not able to put the rebuilt db in place of the damaged one ( %s ): %s";
constexpr char16_t kRebuiltLine[] =
    u"The damaged db is replaced by a new one. Notifications kept - %d, observer registrations kept - %d, "
    u"unreadable parts skipped - %d";

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Messages of the lines written with `format`, in order.
std::vector<std::u16string> messagesOf(const LogCapture& logs, const std::u16string& format) {
  std::vector<std::u16string> out;
  for (const wexa_test::LogLine& line : logs.lines()) {
    if (line.format == format) out.push_back(line.message);
  }
  return out;
}

class LocalDataManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    NEGlobalData::instance().currentUser.setIdentity(u"Ann", u"ann@example.org", kUserId);
    NEGlobalData::instance().pendingErrorCode = NEGlobalData::kNoError;
  }

  std::string folder() const { return dir_.file("Zendrel/VOSK"); }
  std::string dbFile() const { return dir_.file("Zendrel/VOSK/DUVData.db"); }
  NEUserInfo user() const { return NEUserInfo(u"Ann", u"ann@example.org", kUserId); }

  // A second connection to the file, for looking at it and for building
  // databases of older versions.
  ValueList query(const std::string& sql) {
    SqliteDBWrapper db;
    EXPECT_EQ(db.openConnection(vosk::toWide(dbFile())), 0);
    ValueList out;
    (void)db.queryValues(out, sql);
    return out;
  }
  void run(const std::vector<std::string>& statements) {
    std::filesystem::create_directories(folder());
    SqliteDBWrapper db;
    ASSERT_EQ(db.openConnection(vosk::toWide(dbFile())), 0);
    for (const std::string& s : statements) ASSERT_EQ(db.execute(s), 0) << s << ": " << db.lastError();
    (void)db.commit();
  }
  std::set<std::string> columnsOf(const std::string& table) {
    const ValueList names = query("SELECT name FROM pragma_table_info('" + table + "')");
    return {names.begin(), names.end()};
  }
  std::string schemaVersion() {
    const ValueList v = query("SELECT value FROM NotificationMeta WHERE key = 'schema_version'");
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " rows>";
  }

  // Builds a database at `version` from the version-0 layout and the
  // migration texts, with rows written at version 0 and, from version 6
  // on, a listener of the layout that version 6 brings.
  void buildDatabaseAtVersion(int32_t version) {
    std::vector<std::string> statements = kVersion0Layout;
    statements.insert(statements.end(),
                      {"INSERT INTO NotificationData VALUES ('{LOCAL-1}', 'Chat', 'Msg', 'ann@example.org', 'NEW', "
                       "100, 100, 1, 'payload', 'ctx')",
                       "INSERT INTO NotificationData VALUES ('server-2', 'Chat', 'Msg', 'ann@example.org', 'READ', "
                       "200, 250, 1, 'payload', 'ctx')",
                       "INSERT INTO NotificationData VALUES ('server-3', 'Mail', 'New', 'ann@example.org', 'NEW', "
                       "300, 300, 1, 'payload', 'ctx')",
                       "INSERT INTO NotificationListeners VALUES ('Chat', 'Msg', 'chat.observer', '')",
                       "INSERT INTO NotificationSettings VALUES ('ann@example.org', 'NEConfiguration', 'x')",
                       "COMMIT"});
    for (int32_t k = 1; k <= version; ++k) {
      statements.push_back("BEGIN");
      for (const std::string& s : schema::migration(k)) statements.push_back(s);
      statements.push_back("COMMIT");
      if (k == 6) {
        statements.push_back(
            "INSERT INTO NotificationListeners VALUES ('Mail', 'New', 'HalvaneDesktop4', 'mail.observer', 's', '1', "
            "0, '')");
        statements.push_back("COMMIT");
      }
    }
    run(statements);
  }

  // Writes through the open store's own connection and commits.
  void insertSetting(const std::string& userId, const std::string& appId, const std::string& key,
                     const std::string& value) {
    platform::CriticalSectionLock guard(store_.lock());
    EncryptedSqliteDbWrapper* db = store_.database();
    ASSERT_NE(db, nullptr);
    ColumnMap row{{"AppID", appId}, {"Key", key}, {"UserID", userId}, {"Value", value}};
    SqliteDBWrapper::quoteColumnValues(row);
    ASSERT_TRUE(db->insertOrReplaceRow(row, "NotificationSettings")) << db->lastError();
    (void)db->commit();
  }
  std::string cipherOf(const std::string& plain) {
    platform::CriticalSectionLock guard(store_.lock());
    std::string cipher;
    EXPECT_TRUE(store_.database()->encryptValue(plain, cipher));
    return cipher;
  }
  void insertNotification(const std::string& id, const std::string& type, const std::string& subtype,
                          int64_t modifiedTime, const std::string& userId = kUser) {
    platform::CriticalSectionLock guard(store_.lock());
    EncryptedSqliteDbWrapper* db = store_.database();
    ASSERT_NE(db, nullptr);
    ColumnMap row{{"AppID", NELocalDataManager::kAppId},
                  {"CreationTime", std::to_string(modifiedTime)},
                  {"ModifiedTime", std::to_string(modifiedTime)},
                  {"NotificationID", id},
                  {"SubType", subtype},
                  {"Type", type},
                  {"UserID", userId}};
    SqliteDBWrapper::quoteColumnValues(row);
    ASSERT_TRUE(db->insertOrReplaceRow(row, "NotificationData")) << db->lastError();
    (void)db->commit();
  }

  TempDir dir_;
  LogCapture logs_;
  NELocalDataManager store_;
};

TEST_F(LocalDataManagerTest, DatabasePathIsUnderTheLocalApplicationDataFolder) {
  EXPECT_EQ(store_.databasePath(), vosk::toWide(dbFile()));
}

TEST_F(LocalDataManagerTest, NewDatabaseHasTheLatestSchemaAndPrivateFiles) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_TRUE(store_.isReady());
  EXPECT_EQ(NEGlobalData::instance().pendingErrorCode.load(), NEGlobalData::kNoError);

  const std::vector<std::u16string> created = messagesOf(logs_, kCreateLine);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], u"Going to create the DUV db at path ( " + vosk::toWide(dbFile()) +
                            u" ) and apply the latest schema - 1.0");
  EXPECT_TRUE(logs_.contains(30, kComponent, kCreateLine));

  // The stored CREATE texts are those of the current layout, which is what
  // `sqlite3 DUVData.db .schema` prints. SQLite writes the keywords in
  // front of an index's name in its own case ("CREATE UNIQUE INDEX"); the
  // rest of every text is kept as it was given.
  const ValueList stored = query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  const std::vector<std::string>& latest = schema::latestSchema();
  ValueList expected(latest.begin(), latest.end() - 1);
  ASSERT_EQ(expected[1].rfind("CREATE unique index ", 0), 0u);
  expected[1].replace(0, std::string("CREATE unique index ").size(), "CREATE UNIQUE INDEX ");
  // Then the indexes that every open adds (SQLite keeps their texts
  // without the IF NOT EXISTS).
  for (const std::string index :
       {schema::kCreatePageIndex, schema::kCreateListenerIndex, schema::kCreateTypeCountIndex}) {
    expected.push_back("CREATE INDEX " + index.substr(std::string("CREATE INDEX IF NOT EXISTS ").size()));
  }
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (ValueList{"NotificationData", "NotificationListeners", "NotificationMeta", "NotificationSettings",
                       schema::kTypeCountTableName}));
  // The kept counts per type and subtype come with a new file, triggers
  // and all: no open has to make them from the rows.
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY rowid"),
            (ValueList{schema::kTypeCountInsertTriggerName, schema::kTypeCountReplaceTriggerName,
                       schema::kTypeCountRekeyTriggerName, schema::kTypeCountDeleteTriggerName,
                       schema::kTypeCountUpdateTriggerName}));
  EXPECT_EQ(logs_.count(kTypeCountsMadeLine), 0u);
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            (ValueList{"timeBasedIndex", schema::kPageIndexName, schema::kListenerIndexName,
                       schema::kTypeCountIndexName}));
  EXPECT_EQ(schemaVersion(), "8");
  EXPECT_TRUE(store_.typeCounts().empty());

  EXPECT_EQ(modeOf(dir_.file("Zendrel")), 0700u);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(dbFile()), 0600u);

  // Initialised already: only the user record changes.
  logs_.clear();
  EXPECT_TRUE(store_.initializeDatabase(NEUserInfo(u"B", u"b@example.org", u"other")));
  EXPECT_EQ(store_.userRecord().userId(), u"other");
  EXPECT_EQ(store_.userId(), "other");
  EXPECT_TRUE(logs_.lines().empty());
}

// Another process writing the file (a support tool, a backup): SQLITE_OK
// at once, or the code it met, without waiting for a lock.
int writeWithoutWaiting(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 0);
    rc = sqlite3_exec(db,
                      "BEGIN; INSERT OR REPLACE INTO NotificationMeta (key, value) VALUES ('probe', 1); "
                      "DELETE FROM NotificationMeta WHERE key = 'probe'; COMMIT;",
                      nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return rc;
}

TEST_F(LocalDataManagerTest, InitialisationLeavesNoTransactionOpen) {
  // A new file, then the same file opened again (the version check path).
  for (const char* pass : {"created", "opened"}) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(store_.initializeDatabase(user()));
    {
      platform::CriticalSectionLock guard(store_.lock());
      EXPECT_EQ(store_.database()->commit(), -1);  // nothing left to commit
    }
    EXPECT_EQ(writeWithoutWaiting(dbFile()), SQLITE_OK);
    EXPECT_EQ(query("SELECT key FROM NotificationMeta"), ValueList{"schema_version"});
    store_.closeDatabase();
  }
}

TEST_F(LocalDataManagerTest, CloseCommitsAndAllowsAnotherInitialisation) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  store_.closeDatabase();
  EXPECT_FALSE(store_.isReady());
  EXPECT_EQ(store_.database(), nullptr);
  EXPECT_EQ(query("SELECT key FROM NotificationMeta"), ValueList{"schema_version"});
  std::u16string value;
  EXPECT_FALSE(store_.getSetting(u"NEConfiguration", value, true));
  EXPECT_EQ(store_.refreshTypeCounts(), 0);

  // An existing database at the current version opens without a schema
  // statement.
  logs_.clear();
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(logs_.count(kCreateLine), 0u);
  EXPECT_EQ(logs_.count(kLoadingLine), 0u);
  EXPECT_EQ(logs_.count(kRecreateLine), 0u);
}

TEST_F(LocalDataManagerTest, CryptFailureLeavesNoFileOpenAndRaisesCryptInitFailure) {
  NEGlobalData::instance().currentUser.clearIdentity();  // no key without a user
  EXPECT_FALSE(store_.initializeDatabase(user()));
  EXPECT_EQ(NEGlobalData::instance().pendingErrorCode.load(), NEGlobalData::kCryptInitFailure);
  EXPECT_FALSE(store_.isReady());
  EXPECT_EQ(store_.database(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dbFile()));
  EXPECT_EQ(logs_.count(kCorruptedLine), 0u);
  EXPECT_FALSE(store_.applyLatestSchema());
}

TEST_F(LocalDataManagerTest, DirectoryInTheDatabasesPlaceIsRemovedWithoutFollowingLinks) {
  const std::string outside = dir_.file("outside");
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep.txt") << "keep";
  std::filesystem::create_directories(dbFile() + "/nested/deeper");
  std::ofstream(dbFile() + "/nested/deeper/file.txt") << "x";
  std::filesystem::create_directory_symlink(outside, dbFile() + "/link");

  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_TRUE(logs_.contains(20, kComponent, kDirectoryLine));
  // The empty file that takes its place has no schema version.
  EXPECT_TRUE(logs_.contains(40, kComponent, kRecreateLine));
  EXPECT_TRUE(std::filesystem::is_regular_file(dbFile()));
  EXPECT_EQ(schemaVersion(), "8");
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
}

TEST_F(LocalDataManagerTest, FilesThatAreNoDatabaseOfOursAreReplaced) {
  std::string randomBytes(8192, '\0');
  std::mt19937 gen(7);
  for (char& c : randomBytes) c = static_cast<char>(gen());
  const struct {
    const char* name;
    std::string content;  // empty: a foreign SQLite database
  } kCases[] = {
      {"random bytes", randomBytes},
      {"text", "this is not a database\n"},
      {"foreign database", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder());
    if (c.content.empty()) {
      run({"CREATE TABLE Other (x TEXT)", "INSERT INTO Other VALUES ('y')"});
    } else {
      std::ofstream(dbFile(), std::ios::binary | std::ios::trunc) << c.content;
    }
    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_TRUE(logs_.contains(40, kComponent, kRecreateLine));
    EXPECT_EQ(schemaVersion(), "8");
    EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name = 'Other'").empty());
    store_.closeDatabase();
    std::filesystem::remove(dbFile());
  }
}

TEST_F(LocalDataManagerTest, FileThatCannotBeOpenedIsDeletedAndCreated) {
  // A link to a place that cannot exist: SQLite cannot open it.
  std::filesystem::create_directories(folder());
  std::filesystem::create_symlink(dir_.file("missing/folder/DUVData.db"), dbFile());
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_TRUE(logs_.contains(40, kComponent, kRecreateLine));
  EXPECT_FALSE(std::filesystem::is_symlink(dbFile()));
  EXPECT_EQ(schemaVersion(), "8");
  EXPECT_EQ(modeOf(dbFile()), 0600u);
}

TEST_F(LocalDataManagerTest, SchemaVersionThatIsNotAVersionMakesANewDatabase) {
  const struct {
    const char* stored;
    bool kept;  // the database is kept (and the marker row with it)
  } kCases[] = {
      {"abc", false}, {"", false}, {"0", false}, {"-3", false}, {"8abc", true}, {"12", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(store_.initializeDatabase(user()));
    insertNotification("marker", "T", "S", 1);
    store_.closeDatabase();
    run({std::string("UPDATE NotificationMeta SET value='") + c.stored + "' WHERE key='schema_version'"});

    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(logs_.count(kRecreateLine), c.kept ? 0u : 1u);
    EXPECT_EQ(logs_.count(kLoadingLine), 0u);
    // A new file is given the rows of the old one, which is set aside.
    EXPECT_EQ(query("SELECT NotificationID FROM NotificationData"), ValueList{"marker"});
    EXPECT_EQ(StoreFile::setAsideFiles(vosk::toWide(dbFile())).size(), c.kept ? 0u : 1u);
    EXPECT_EQ(schemaVersion(), c.kept ? c.stored : "8");
    store_.closeDatabase();
    std::filesystem::remove_all(folder());
  }
}

class LocalDataManagerMigrationTest : public LocalDataManagerTest,
                                      public ::testing::WithParamInterface<int32_t> {};

TEST_P(LocalDataManagerMigrationTest, OlderDatabaseIsMigratedToTheCurrentVersion) {
  const int32_t version = GetParam();
  buildDatabaseAtVersion(version);
  ASSERT_EQ(schemaVersion(), std::to_string(version));

  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_TRUE(logs_.contains(20, kComponent, u"Going to apply the latest schema"));
  std::vector<std::u16string> expectedLoads;
  for (int32_t k = version + 1; k <= 8; ++k) expectedLoads.push_back(u"Loading schema version " + vosk::toWide(std::to_string(k)));
  EXPECT_EQ(messagesOf(logs_, kLoadingLine), expectedLoads);
  EXPECT_EQ(schemaVersion(), "8");

  const std::set<std::string> dataColumns = columnsOf("NotificationData");
  for (const char* column : {"AppID", "DeliveryType", "Origin", "CloudID", "Meta", "IsPinnned"}) {
    EXPECT_TRUE(dataColumns.count(column)) << column;
  }
  EXPECT_EQ(query("SELECT NotificationID, AppID, Origin FROM NotificationData ORDER BY NotificationID"),
            (ValueList{"server-2", "HalvaneDesktopUNC", "SERVER", "server-3", "HalvaneDesktopUNC", "SERVER",
                       "{LOCAL-1}", "HalvaneDesktopUNC", "LOCAL"}));
  EXPECT_EQ(query("SELECT AppID FROM NotificationSettings WHERE Key = 'NEConfiguration'"),
            ValueList{"HalvaneDesktop1"});

  const std::set<std::string> listenerColumns = columnsOf("NotificationListeners");
  for (const char* column : {"SourceID", "SourceVersion", "External"}) {
    EXPECT_TRUE(listenerColumns.count(column)) << column;
  }
  // Migration 6 drops every registration; those made after it stay.
  const ValueList listeners = query("SELECT Observer, AppID FROM NotificationListeners");
  if (version < 6) {
    EXPECT_TRUE(listeners.empty());
  } else {
    EXPECT_EQ(listeners, (ValueList{"mail.observer", "HalvaneDesktopUNC"}));
  }
  EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name = 'observerBasedIndex'").empty());

  const NELocalDataManager::TypeCounts expected = {{{u"Chat", u"Msg"}, 2u}, {{u"Mail", u"New"}, 1u}};
  EXPECT_EQ(store_.typeCounts(), expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, LocalDataManagerMigrationTest, ::testing::Values(5, 7));

TEST_F(LocalDataManagerTest, FailingMigrationIsRolledBackAndTriedAgainNextTime) {
  buildDatabaseAtVersion(5);
  // Migration 6 replaces the listener table and then fails on a column
  // that is there already.
  run({"ALTER TABLE NotificationData ADD CloudID varchar2(50) DEFAULT ''"});

  EXPECT_FALSE(store_.initializeDatabase(user()));
  EXPECT_EQ(NEGlobalData::instance().pendingErrorCode.load(), NEGlobalData::kDbInitFailure);
  EXPECT_FALSE(store_.isReady());
  EXPECT_EQ(store_.database(), nullptr);
  const std::vector<std::u16string> errors = messagesOf(logs_, kMigrationErrorLine);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(u"Error initializing the schema.Error code - 1, and Error msg - ", 0), 0u);
  EXPECT_TRUE(logs_.contains(50, kComponent, kCorruptedLine));

  EXPECT_EQ(schemaVersion(), "5");
  EXPECT_EQ(query("SELECT Observer FROM NotificationListeners"), ValueList{"chat.observer"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData"), ValueList{"3"});

  logs_.clear();
  EXPECT_FALSE(store_.initializeDatabase(user()));
  EXPECT_EQ(messagesOf(logs_, kLoadingLine), std::vector<std::u16string>{u"Loading schema version 6"});
}

TEST_F(LocalDataManagerTest, MigrationOnAMalformedFileMakesANewDatabase) {
  buildDatabaseAtVersion(7);
  const ValueList root = query("SELECT rootpage FROM sqlite_master WHERE name = 'NotificationData'");
  const ValueList pageSize = query("PRAGMA page_size");
  ASSERT_EQ(root.size(), 1u);
  ASSERT_EQ(pageSize.size(), 1u);
  {
    // Garbage over the notification table's page: migration 8 cannot read
    // it, while the schema version on its own page still can.
    std::fstream file(dbFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((std::stoll(root[0]) - 1) * std::stoll(pageSize[0]));
    const std::string garbage(64, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  ASSERT_TRUE(store_.initializeDatabase(user()));
  // The second look, on a new connection, meets the same damage.
  const std::vector<std::u16string> errors = messagesOf(logs_, kMigrationErrorLine);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind(u"Error initializing the schema.Error code - 11, ", 0), 0u);
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_TRUE(logs_.contains(40, kComponent, kRecreateLine));
  EXPECT_EQ(schemaVersion(), "8");
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData"), ValueList{"0"});
}

TEST_F(LocalDataManagerTest, LoadSchemaVersionRefusesWithoutDatabaseOrVersion) {
  int32_t code = 5;
  EXPECT_FALSE(store_.loadSchemaVersion(1, code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(store_.initializeDatabase(user()));
  {
    platform::CriticalSectionLock guard(store_.lock());
    (void)store_.database()->commit();
  }
  EXPECT_FALSE(store_.loadSchemaVersion(0, code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(logs_.count(kLoadingLine), 2u);
}

TEST_F(LocalDataManagerTest, NewerTimestampSanity) {
  const struct {
    const char* name;
    std::string value;  // stored as is (cipher text or not)
    bool encrypt;
    bool kept;
  } kCases[] = {
      {"13 digits", "1465798628000", true, true},
      {"21 digits", "123456789012345678901", true, true},
      {"22 digits", "1234567890123456789012", true, false},
      {"a letter", "14657986280a0", true, false},
      {"a sign", "-1465798628000", true, false},
      {"empty", "", false, true},
      {"not cipher text", "1465798628000", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.initializeDatabase(user()));
    insertNotification("marker", "T", "S", 1);
    insertNotification("bobs", "T", "S", 2, kOtherUser);
    insertSetting(kUser, "NA", "KLastNotificationResponseNewerTimestamp", c.encrypt ? cipherOf(c.value) : c.value);
    insertSetting(kUser, "NA", "KHistoryNotificationCount", cipherOf("3"));
    // Another user's value is not this user's concern.
    insertSetting(kOtherUser, "NA", "KLastNotificationResponseNewerTimestamp", cipherOf("garbage"));
    run({"INSERT INTO NotificationListeners VALUES ('T', 'S', 'HalvaneDesktopUNC', 'obs', 's', '1', 0, '')"});
    store_.closeDatabase();

    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(logs_.count(kTimestampSanityLine), c.kept ? 0u : 1u);
    // A bad value resets this user only: the other user's rows and every
    // registration stay, in the same file.
    EXPECT_EQ(logs_.count(kRecreateLine), 0u);
    EXPECT_EQ(query("SELECT NotificationID FROM NotificationData ORDER BY NotificationID"),
              c.kept ? (ValueList{"bobs", "marker"}) : ValueList{"bobs"});
    EXPECT_EQ(query("SELECT UserID, Key FROM NotificationSettings ORDER BY UserID, Key"),
              c.kept ? (ValueList{kUser, "KHistoryNotificationCount", kUser, "KLastNotificationResponseNewerTimestamp",
                                  kOtherUser, "KLastNotificationResponseNewerTimestamp"})
                     : (ValueList{kOtherUser, "KLastNotificationResponseNewerTimestamp"}));
    EXPECT_EQ(query("SELECT Observer FROM NotificationListeners"), ValueList{"obs"});
    // The purge trigger counts this user's rows only: bob's row is his.
    const NELocalDataManager::TypeCounts counts =
        c.kept ? NELocalDataManager::TypeCounts{{{u"T", u"S"}, 1u}} : NELocalDataManager::TypeCounts{};
    EXPECT_EQ(store_.typeCounts(), counts);
    if (!c.encrypt && !c.value.empty()) {
      EXPECT_TRUE(logs_.contains(40, kComponent,
                                 u"Not able to decrypt the data stored in the database for from timestamp value"));
    }
    store_.closeDatabase();
    std::filesystem::remove(dbFile());
  }
}

TEST_F(LocalDataManagerTest, SettingsAreReadForTheUserWithOrWithoutTheApplication) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  insertSetting(kUser, "HalvaneDesktopUNC", "NEConfiguration", cipherOf("<unc/>"));
  insertSetting(kUser, "HalvaneDesktop1", "NEOnlyOther", cipherOf("<old/>"));
  insertSetting(kUser, "NA", "KHistoryNotificationCount", cipherOf("42"));
  insertSetting(kOtherUser, "NA", "KOnlyBob", cipherOf("bob's"));

  const struct {
    std::u16string key;
    bool appScoped;
    bool found;
    std::u16string value;
  } kCases[] = {
      {u"NEConfiguration", true, true, u"<unc/>"},
      {u"NEConfiguration", false, true, u"<unc/>"},
      {u"NEOnlyOther", true, false, u""},
      {u"NEOnlyOther", false, true, u"<old/>"},
      {u"KHistoryNotificationCount", false, true, u"42"},
      {u"KHistoryNotificationCount", true, false, u""},
      {u"KOnlyBob", false, false, u""},
      {u"it's 100%", false, false, u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(vosk::toUtf8(c.key) + (c.appScoped ? " scoped" : ""));
    logs_.clear();
    std::u16string value = u"unchanged";
    EXPECT_EQ(store_.getSetting(c.key, value, c.appScoped), c.found);
    EXPECT_EQ(value, c.found ? c.value : u"unchanged");
    if (!c.found) {
      EXPECT_EQ(messagesOf(logs_, kSettingMissingLine),
                std::vector<std::u16string>{u"Not able to get the settings from local db for key (" + c.key +
                                            u"). Error msg - DB entry found empty"});
    }
  }
}

TEST_F(LocalDataManagerTest, CorruptedSettingDeletesOnlyTheRowsThatFailed) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  insertSetting(kUser, "HalvaneDesktopUNC", "NEConfiguration", "not cipher text");
  insertSetting(kUser, "NA", "NEConfiguration", cipherOf("<mine, other app/>"));
  insertSetting(kOtherUser, "HalvaneDesktopUNC", "NEConfiguration", cipherOf("<bob/>"));
  insertSetting(kUser, "NA", "KHistoryNotificationCount", "also not cipher text");
  insertSetting(kUser, "HalvaneDesktopUNC", "KHistoryNotificationCount", "neither");
  insertSetting(kOtherUser, "NA", "KHistoryNotificationCount", cipherOf("7"));

  std::u16string value;
  EXPECT_FALSE(store_.getSetting(u"NEConfiguration", value, true));
  EXPECT_TRUE(logs_.contains(40, kComponent, kSettingCorruptedLine));
  EXPECT_EQ(query("SELECT UserID, AppID FROM NotificationSettings WHERE Key = 'NEConfiguration' ORDER BY UserID, AppID"),
            (ValueList{kUser, "NA", kOtherUser, "HalvaneDesktopUNC"}));

  // Without the restriction the read covers all of this user's rows.
  EXPECT_FALSE(store_.getSetting(u"KHistoryNotificationCount", value, false));
  EXPECT_EQ(query("SELECT UserID FROM NotificationSettings WHERE Key = 'KHistoryNotificationCount'"),
            ValueList{kOtherUser});
  EXPECT_TRUE(value.empty());
  // Committed: another connection sees the rows gone.
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationSettings"), ValueList{"3"});
}

TEST_F(LocalDataManagerTest, CountsAreRebuiltFromTheTable) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(store_.refreshTypeCounts(), kSqlNoRows);
  EXPECT_TRUE(store_.typeCounts().empty());

  insertNotification("1", "it's", "a", 1);
  insertNotification("2", "it's", "a", 2);
  insertNotification("3", "it's", "b", 3);
  EXPECT_EQ(store_.countNotifications("it's", "a"), 2);
  EXPECT_EQ(store_.countNotifications("none", "a"), 0);
  EXPECT_EQ(store_.refreshTypeCounts(), 1);
  const NELocalDataManager::TypeCounts expected = {{{u"it's", u"a"}, 2u}, {{u"it's", u"b"}, 1u}};
  EXPECT_EQ(store_.typeCounts(), expected);

  store_.subtractFromTypeCount(u"it's", u"b");
  store_.subtractFromTypeCount(u"it's", u"a");
  store_.addToTypeCount(u"new", u"x");
  const NELocalDataManager::TypeCounts adjusted = {{{u"it's", u"a"}, 1u}, {{u"new", u"x"}, 1u}};
  EXPECT_EQ(store_.typeCounts(), adjusted);
}

// AppID is part of both primary keys, and migrations 4, 5 and 8 give every
// row one application id: rows that then collide merge into one instead of
// failing the migration at every sign-in.
TEST_F(LocalDataManagerTest, MigrationsMergeRowsThatCollideOnTheApplicationId) {
  const struct {
    int32_t version;
    std::vector<std::string> duplicates;
  } kCases[] = {
      {3,
       {"INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, AppID, State, CreationTime, "
        "ModifiedTime, Priority, Data, SourceContext) VALUES ('server-2', 'Chat', 'Msg', 'ann@example.org', "
        "'OtherApp', 'NEW', 200, 260, 1, 'payload', 'ctx')"}},
      {7,
       {"INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, AppID, State, CreationTime, "
        "ModifiedTime, Priority, Data, SourceContext) VALUES ('server-2', 'Chat', 'Msg', 'ann@example.org', "
        "'HalvaneDesktopUNC', 'NEW', 200, 260, 1, 'payload', 'ctx')",
        "INSERT INTO NotificationListeners VALUES ('Mail', 'New', 'HalvaneDesktopUNC', 'mail.observer', 's', '1', "
        "0, '')"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    buildDatabaseAtVersion(c.version);
    run(c.duplicates);
    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(logs_.count(kMigrationErrorLine), 0u);
    EXPECT_EQ(logs_.count(kRecreateLine), 0u);
    EXPECT_EQ(schemaVersion(), "8");
    EXPECT_EQ(query("SELECT NotificationID, AppID FROM NotificationData ORDER BY NotificationID"),
              (ValueList{"server-2", "HalvaneDesktopUNC", "server-3", "HalvaneDesktopUNC", "{LOCAL-1}",
                         "HalvaneDesktopUNC"}));
    if (c.version >= 6) {
      EXPECT_EQ(query("SELECT Observer, AppID FROM NotificationListeners"),
                (ValueList{"mail.observer", "HalvaneDesktopUNC"}));
    }
    store_.closeDatabase();
    std::filesystem::remove(dbFile());
  }
}

// A file that another connection holds is busy, not damaged: the sign-in
// fails and the file, with every row, stays for the next one.
TEST_F(LocalDataManagerTest, FileHeldByAnotherConnectionIsKeptAndOpensNextTime) {
  const struct {
    const char* name;
    int32_t version;
    const char* begin;
  } kCases[] = {
      {"exclusive: the version cannot be read", 8, "BEGIN EXCLUSIVE"},
      {"immediate: the sanity write cannot be made", 8, "BEGIN IMMEDIATE"},
      {"immediate: the migration cannot be written", 7, "BEGIN IMMEDIATE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    buildDatabaseAtVersion(c.version);
    if (c.version == 8) {
      ASSERT_TRUE(store_.initializeDatabase(user()));
      store_.closeDatabase();
    }
    const std::string before = schemaVersion();
    SqliteDBWrapper holder;
    ASSERT_EQ(holder.openConnection(vosk::toWide(dbFile())), 0);
    ASSERT_EQ(holder.execute(std::string(c.begin)), 0);

    logs_.clear();
    NEGlobalData::instance().pendingErrorCode = NEGlobalData::kNoError;
    EXPECT_FALSE(store_.initializeDatabase(user()));
    EXPECT_EQ(NEGlobalData::instance().pendingErrorCode.load(), NEGlobalData::kDbInitFailure);
    EXPECT_FALSE(store_.isReady());
    EXPECT_EQ(logs_.count(kRecreateLine), 0u);
    // The file is not damaged, and the line says what stops it.
    EXPECT_EQ(logs_.count(kCorruptedLine), 0u);
    EXPECT_EQ(messagesOf(logs_, kUnusableLine),
              std::vector<std::u16string>{u"Not able to initialize the local db at path ( " + vosk::toWide(dbFile()) +
                                          u" ): Sqlite Error: The database file is locked"});
    if (c.version == 8) {
      EXPECT_EQ(messagesOf(logs_, kKeptLine),
                std::vector<std::u16string>{u"The current db cannot be used now and is kept as it is. Error code - 5, "
                                            u"and Error msg - Sqlite Error: The database file is locked"});
    }
    ASSERT_EQ(holder.execute(std::string("ROLLBACK")), 0);
    holder.closeConnection();

    EXPECT_EQ(schemaVersion(), before);
    EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData"), ValueList{"3"});
    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(schemaVersion(), "8");
    EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData"), ValueList{"3"});
    store_.closeDatabase();
    std::filesystem::remove(dbFile());
  }
}

// The database path is opened without following a link: a link there is
// removed like a file that is no database, and its target is left alone.
TEST_F(LocalDataManagerTest, LinkInTheDatabasesPlaceIsRemovedAndItsTargetLeftAlone) {
  const std::string otherDb = dir_.file("other.db");
  {
    SqliteDBWrapper other;
    ASSERT_EQ(other.openConnection(vosk::toWide(otherDb)), 0);
    ASSERT_EQ(other.execute(std::string("CREATE TABLE Precious (x TEXT)")), 0);
    ASSERT_EQ(other.execute(std::string("INSERT INTO Precious VALUES ('mine')")), 0);
    ASSERT_EQ(other.commit(), 0);
  }
  std::ifstream in(otherDb, std::ios::binary);
  const std::string otherBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const struct {
    const char* name;
    std::string target;
  } kCases[] = {
      {"link to another SQLite file", otherDb},
      {"dangling link", dir_.file("elsewhere/never.db")},
      {"dangling link to an existing folder", dir_.file("never.db")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder());
    std::filesystem::create_symlink(c.target, dbFile());
    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_TRUE(logs_.contains(40, kComponent, kRecreateLine));
    EXPECT_FALSE(std::filesystem::is_symlink(dbFile()));
    EXPECT_TRUE(std::filesystem::is_regular_file(dbFile()));
    EXPECT_EQ(modeOf(dbFile()), 0600u);
    EXPECT_EQ(schemaVersion(), "8");
    store_.closeDatabase();
    std::filesystem::remove(dbFile());
  }
  std::ifstream after(otherDb, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), otherBytes);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("elsewhere")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("never.db")));
  // Nothing but the store's own folder, the other file and the links, set
  // aside as they were.
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) entries.insert(e.path().string());
  std::set<std::string> expected{dir_.file("Zendrel"), folder(), otherDb};
  std::set<std::string> targets;
  for (const std::u16string& aside : StoreFile::setAsideFiles(vosk::toWide(dbFile()))) {
    expected.insert(vosk::toUtf8(aside));
    ASSERT_TRUE(std::filesystem::is_symlink(vosk::toUtf8(aside)));
    targets.insert(std::filesystem::read_symlink(vosk::toUtf8(aside)).string());
  }
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(targets.size(), std::size(kCases));
}

// A link in the folders above the file is the user's own and is followed;
// only the file itself must not be a link. A link in the journal's place is
// removed: SQLite would refuse every write.
TEST_F(LocalDataManagerTest, LinkedDataFolderOpensAndAJournalLinkIsRemoved) {
  const std::string real = dir_.file("real-data");
  std::filesystem::create_directories(real);
  TempDir linked;
  std::filesystem::remove(linked.path());
  std::filesystem::create_directory_symlink(real, linked.path());
  linked.useAsLocalAppData();
  std::filesystem::create_directories(real + "/Zendrel/VOSK");
  std::filesystem::create_symlink(dir_.file("outside-journal"), real + "/Zendrel/VOSK/DUVData.db-journal");

  ASSERT_TRUE(store_.initializeDatabase(user()));
  insertNotification("n", "T", "S", 1);
  store_.closeDatabase();
  EXPECT_TRUE(std::filesystem::is_regular_file(real + "/Zendrel/VOSK/DUVData.db"));
  EXPECT_FALSE(std::filesystem::exists(real + "/Zendrel/VOSK/DUVData.db-journal"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("outside-journal")));
  std::filesystem::remove(linked.path());
  dir_.useAsLocalAppData();
}

// Every way a file used to be deleted and created anew, with a file that is
// sound SQLite and with a damaged one: the file (and its journal) is set
// aside with its bytes as they were, private to the user, named at level 50
// with the reason, and the new file holds every row the old one still gave.
TEST_F(LocalDataManagerTest, EveryFileThatCannotServeIsSetAsideNeverDeleted) {
  const auto storeWithMarker = [this](const std::vector<std::string>& after) {
    run(schema::latestSchema());
    std::vector<std::string> statements = {
        "INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, AppID) VALUES ('marker', 'T', 'S', "
        "'ann@example.org', 'HalvaneDesktopUNC')",
        "INSERT INTO NotificationListeners VALUES ('T', 'S', 'HalvaneDesktopUNC', 'obs', 's', '1', 0, '')"};
    statements.insert(statements.end(), after.begin(), after.end());
    run(statements);
  };
  const auto damageRootOf = [this](const std::string& table) {
    const ValueList root = query("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
    ASSERT_EQ(root.size(), 1u);
    wexa_test::fillPage(dbFile(), std::stoll(root[0]), '\xff', 0, 64);
  };
  const struct {
    const char* name;
    std::function<void()> make;
    std::u16string reason;
    bool regularFile;  // a file whose bytes are kept as they were
    bool markerKept;        // the notification reads in the old file
    bool registrationKept;  // the registration does
  } kCases[] = {
      {"sound: no schema version row", [&] { storeWithMarker({"DELETE FROM NotificationMeta"}); },
       u"it has no schema version", true, true, true},
      {"sound: a version that is no number",
       [&] { storeWithMarker({"UPDATE NotificationMeta SET value = 'abc'"}); },
       u"its schema version \"abc\" cannot be migrated", true, true, true},
      {"sound: the meta table missing", [&] { storeWithMarker({"DROP TABLE NotificationMeta"}); },
       u"a table or column of the schema is missing", true, true, true},
      {"sound: the notification table missing", [&] { storeWithMarker({"DROP TABLE NotificationData"}); },
       u"a table or column of the schema is missing", true, false, true},
      {"sound: a link in its place",
       [this] {
         std::filesystem::create_directories(folder());
         std::filesystem::create_symlink(dir_.file("elsewhere/DUVData.db"), dbFile());
       },
       u"a link stands in its place", false, false, false},
      {"damaged: text that is no database",
       [this] {
         std::filesystem::create_directories(folder());
         std::ofstream(dbFile()) << std::string(4096, 'x');
       },
       u"it is not a database", true, false, false},
      {"damaged: the schema's page", [&] {
         storeWithMarker({});
         wexa_test::fillPage(dbFile(), 1, '\x00', 100);
       },
       u"the database disk image is malformed", true, false, false},
      {"damaged: the meta table's page", [&] {
         storeWithMarker({});
         damageRootOf("NotificationMeta");
       },
       u"the database disk image is malformed", true, true, true},
      {"damaged: a migration meets a damaged page", [&] {
         storeWithMarker({"UPDATE NotificationMeta SET value = '7'"});
         damageRootOf("NotificationData");
       },
       u"the database disk image is malformed", true, false, true},
      {"damaged: a header that forbids writing", [&] {
         storeWithMarker({});
         wexa_test::overwrite(dbFile(), 18, std::string(1, '\x03'));
       },
       u"its header forbids writing it", true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    c.make();
    // A journal beside it goes with it.
    if (c.regularFile) std::ofstream(dbFile() + "-journal") << "";
    const std::string bytes = c.regularFile ? wexa_test::fileBytes(dbFile()) : std::string();
    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    const std::vector<std::u16string> asides = StoreFile::setAsideFiles(vosk::toWide(dbFile()));
    ASSERT_EQ(asides.size(), 1u);
    const std::string aside = vosk::toUtf8(asides.front());
    EXPECT_EQ(messagesOf(logs_, u"The current db ( %s ) is set aside as ( %s ) because %s. Nothing in it is deleted."),
              std::vector<std::u16string>{u"The current db ( " + vosk::toWide(dbFile()) + u" ) is set aside as ( " +
                                          asides.front() + u" ) because " + c.reason +
                                          u". Nothing in it is deleted."});
    EXPECT_TRUE(logs_.contains(50, kComponent,
                               u"The current db ( %s ) is set aside as ( %s ) because %s. Nothing in it is deleted."));
    if (c.regularFile) {
      EXPECT_TRUE(wexa_test::fileBytes(aside) == bytes);
      EXPECT_EQ(modeOf(aside), 0600u);
      EXPECT_TRUE(std::filesystem::exists(aside + "-journal"));
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(aside));
    }
    EXPECT_EQ(store_.notificationExists(u"marker", u"HalvaneDesktopUNC"), c.markerKept);
    if (c.markerKept) {
      EXPECT_EQ(store_.typeCounts(), (NELocalDataManager::TypeCounts{{{u"T", u"S"}, 1u}}));
    }
    store_.closeDatabase();
    EXPECT_EQ(schemaVersion(), "8");
    EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationListeners"), ValueList{c.registrationKept ? "1" : "0"});
    EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
  }
}

// A file of an older version whose meta table's page is damaged loses only
// that table: the version is told by the tables' shape, and the rows that
// join the new file are migrated from there as the file's own opening would
// have migrated them (application ids, origins, registrations dropped by
// version 6).
TEST_F(LocalDataManagerTest, AnOlderFileWhoseMetaPageIsDamagedIsMigratedFromItsTablesShape) {
  for (const int32_t version : {2, 5, 6}) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(folder());
    buildDatabaseAtVersion(version);
    const ValueList root = query("SELECT rootpage FROM sqlite_master WHERE name = 'NotificationMeta'");
    ASSERT_EQ(root.size(), 1u);
    wexa_test::fillPage(dbFile(), std::stoll(root[0]), '\xff', 0, 64);
    logs_.clear();

    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(StoreFile::setAsideFiles(vosk::toWide(dbFile())).size(), 1u);
    EXPECT_TRUE(logs_.contains(
        30, kComponent,
        u"The rows of the set-aside db are brought from schema version %d to %d before they join the new one."));
    const NELocalDataManager::TypeCounts expected = {{{u"Chat", u"Msg"}, 2u}, {{u"Mail", u"New"}, 1u}};
    EXPECT_EQ(store_.typeCounts(), expected);
    store_.closeDatabase();
    EXPECT_EQ(schemaVersion(), "8");
    EXPECT_EQ(query("SELECT NotificationID, AppID, Origin, DeliveryType FROM NotificationData ORDER BY "
                    "NotificationID"),
              (ValueList{"server-2", "HalvaneDesktopUNC", "SERVER", "UNICAST", "server-3", "HalvaneDesktopUNC",
                         "SERVER", "UNICAST", "{LOCAL-1}", "HalvaneDesktopUNC", "LOCAL", "UNICAST"}));
    EXPECT_EQ(query("SELECT AppID FROM NotificationSettings WHERE Key = 'NEConfiguration'"),
              ValueList{"HalvaneDesktop1"});
    EXPECT_EQ(query("SELECT Observer, AppID FROM NotificationListeners"),
              version < 6 ? ValueList{} : (ValueList{"mail.observer", "HalvaneDesktopUNC"}));
    EXPECT_FALSE(std::filesystem::exists(dbFile() + "-rebuild"));
    EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
  }
}

#if !defined(_WIN32)
// A file set aside at sign-in is locked first, as a heal locks it: another
// process writing to it finishes its commit before the rows are read, or
// the file is kept for the next sign-in. A commit never lands in the
// set-aside file alone.
TEST_F(LocalDataManagerTest, SettingAsideAtSignInWaitsForAnotherProcessesCommit) {
  run(schema::latestSchema());
  const ValueList root = query("SELECT rootpage FROM sqlite_master WHERE name = 'NotificationMeta'");
  ASSERT_EQ(root.size(), 1u);
  wexa_test::fillPage(dbFile(), std::stoll(root[0]), '\xff', 0, 64);

  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process on the store: a write open until the parent says.
    SqliteDBWrapper db;
    char go = 0;
    const bool ok = db.openConnection(vosk::toWide(dbFile())) == 0 && db.execute("BEGIN IMMEDIATE") == 0 &&
                    db.execute("INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, AppID) VALUES "
                               "('late', 'T', 'S', 'ann@example.org', 'HalvaneDesktopUNC')") == 0 &&
                    ::write(toParent[1], "w", 1) == 1 && ::read(toChild[0], &go, 1) == 1 &&
                    db.execute("COMMIT") == 0;
    db.closeConnection();
    ::_exit(ok ? 0 : 1);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  char ready = 0;
  ASSERT_EQ(::read(toParent[0], &ready, 1), 1);

  EXPECT_FALSE(store_.initializeDatabase(user()));
  EXPECT_TRUE(logs_.contains(
      40, kComponent,
      u"The current db ( %s ) is held by another process and cannot be set aside now; it is kept. Error code - %d"));
  EXPECT_TRUE(StoreFile::setAsideFiles(vosk::toWide(dbFile())).empty());

  ASSERT_EQ(::write(toChild[1], "c", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(toParent[0]);
  ::close(toChild[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(StoreFile::setAsideFiles(vosk::toWide(dbFile())).size(), 1u);
  EXPECT_TRUE(store_.notificationExists(u"late", u"HalvaneDesktopUNC"));
  store_.closeDatabase();
}
#endif

// Of the files set aside, the three newest stay; an older one goes only once
// a newer one is safely set aside.
TEST_F(LocalDataManagerTest, TheThreeNewestSetAsideFilesAreKept) {
  std::vector<std::string> contents;
  for (int i = 0; i < 5; ++i) {
    std::filesystem::create_directories(folder());
    contents.push_back("not a database " + std::to_string(i) + std::string(4096, 'x'));
    std::ofstream(dbFile()) << contents.back();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    store_.closeDatabase();
    const std::vector<std::u16string> asides = StoreFile::setAsideFiles(vosk::toWide(dbFile()));
    ASSERT_EQ(asides.size(), std::min<std::size_t>(i + 1, StoreFile::kSetAsideKept));
    // Oldest first: the newest is the file just set aside.
    EXPECT_EQ(wexa_test::fileBytes(vosk::toUtf8(asides.back())), contents.back());
    EXPECT_EQ(wexa_test::fileBytes(vosk::toUtf8(asides.front())),
              contents[static_cast<std::size_t>(std::max(0, i + 1 - static_cast<int>(StoreFile::kSetAsideKept)))]);
  }
}

class LocalDataManagerDamageTest : public LocalDataManagerTest {
 protected:
  static constexpr int kRows = 300;
  // A closed file of kRows notifications and three registrations.
  void buildStore() {
    ASSERT_TRUE(store_.initializeDatabase(user()));
    {
      platform::CriticalSectionLock guard(store_.lock());
      EncryptedSqliteDbWrapper* db = store_.database();
      for (int i = 0; i < kRows; ++i) {
        ColumnMap row{{"AppID", NELocalDataManager::kAppId}, {"CreationTime", std::to_string(i)},
                      {"Data", std::string(60, 'A')},      {"ModifiedTime", std::to_string(i)},
                      {"NotificationID", "n" + std::to_string(i)}, {"SubType", "S"},
                      {"Type", "T"},                        {"UserID", kUser}};
        ASSERT_TRUE(db->insertOrReplaceRow(row, "NotificationData")) << db->lastError();
      }
      ASSERT_EQ(db->commit(), 0);
    }
    run({"INSERT INTO NotificationSettings VALUES ('ann@example.org', 'HalvaneDesktopUNC', 'NEConfiguration', "
         "'cipher-of-ann')",
         "INSERT INTO NotificationSettings VALUES ('bob@example.org', 'NA', 'KHistoryNotificationCount', "
         "'cipher-of-bob')",
         "INSERT INTO NotificationListeners VALUES ('T', 'S', 'HalvaneDesktopUNC', 'a', 's', '1', 0, '')",
         "INSERT INTO NotificationListeners VALUES ('T', 'S', 'HalvaneDesktopUNC', 'b', 's', '1', 0, '')",
         "INSERT INTO NotificationListeners VALUES ('T', 'ALL_NOTIFICATION', 'HalvaneDesktopUNC', 'c', 's', '1', 1, "
         "'')"});
    store_.closeDatabase();
  }
  int64_t rowCount() { return std::stoll(query("SELECT COUNT(*) FROM NotificationData").front()); }
  // Garbage in the middle leaf page of the notification table, then a
  // statement that meets it: the open store is marked damaged.
  void damageAndNotice() {
    const std::vector<int64_t> leaves = wexa_test::pagesOf(dbFile(), "NotificationData", "leaf");
    ASSERT_GE(leaves.size(), 4u);
    wexa_test::fillPage(dbFile(), leaves[leaves.size() / 2], '\x5a');
    ASSERT_TRUE(store_.initializeDatabase(user()));
    // A page of every row reads each leaf of the table.
    NotificationQuery q;
    q.appId = vosk::toWide(NELocalDataManager::kAppId);
    q.limit = kRows;
    (void)store_.queryNotifications(q);
    platform::CriticalSectionLock guard(store_.lock());
    ASSERT_EQ(store_.database()->damageCode(), 11);
  }
  bool rebuildFilesLeft() {
    return std::filesystem::exists(dbFile() + "-rebuild") || std::filesystem::exists(dbFile() + "-rebuild-journal");
  }
};

// Garbage in one page of the notification table passes the start-up
// checks; the first statement that reads it marks the store damaged, and the
// rebuild keeps every row outside that page and every registration.
TEST_F(LocalDataManagerDamageTest, FileDamagedInUseIsRebuiltWithEveryRowThatStillReads) {
  for (const char* which : {"first", "middle", "last"}) {
    SCOPED_TRACE(which);
    buildStore();
    const std::vector<int64_t> leaves = wexa_test::pagesOf(dbFile(), "NotificationData", "leaf");
    ASSERT_GE(leaves.size(), 4u);
    const std::size_t index = which[0] == 'f' ? 0 : which[0] == 'm' ? leaves.size() / 2 : leaves.size() - 1;
    wexa_test::fillPage(dbFile(), leaves[index], '\x5a');

    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(logs_.count(kRecreateLine), 0u);
    NotificationQuery q;
    q.appId = vosk::toWide(NELocalDataManager::kAppId);
    q.limit = kRows;
    (void)store_.queryNotifications(q);
    {
      platform::CriticalSectionLock guard(store_.lock());
      EXPECT_EQ(store_.database()->damageCode(), 11);
    }
    logs_.clear();
    std::vector<std::string> statements;
    {
      platform::CriticalSectionLock guard(store_.lock());
      store_.database()->recordStatementsForTesting(&statements);
    }
    EXPECT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kRebuilt);
    {
      platform::CriticalSectionLock guard(store_.lock());
      store_.database()->recordStatementsForTesting(nullptr);
    }
    // The healed file's connection is set up as every other one.
    EXPECT_NE(std::find(statements.begin(), statements.end(), "PRAGMA secure_delete = ON"), statements.end());
    EXPECT_TRUE(logs_.contains(50, kComponent,
                               u"The current db is found damaged while in use. Error code - %d, and Error msg - %s. "
                               u"Going to copy what it still holds into a new one."));
    EXPECT_TRUE(logs_.contains(30, kComponent, kRebuiltLine));
    const NELocalDataManager::SalvageFigures figures = store_.lastSalvage();
    EXPECT_EQ(figures.registrations, 3);
    EXPECT_EQ(figures.skipped, 1);
    // One page holds a few dozen rows of this size.
    EXPECT_GE(figures.notifications, kRows - 60);
    EXPECT_LT(figures.notifications, kRows);
    EXPECT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kNothingToDo);

    // The new file serves at once and holds what was counted.
    const NELocalDataManager::TypeCounts counts = {{{u"T", u"S"}, static_cast<uint32_t>(figures.notifications)}};
    EXPECT_EQ(store_.typeCounts(), counts);
    EXPECT_TRUE(store_.isReady());
    insertNotification("after", "T", "S", 1000);
    EXPECT_EQ(rowCount(), figures.notifications + 1);
    EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationListeners"), ValueList{"3"});
    // Every user's settings, as stored (never decrypted), and the file's
    // indexes, as on any opened file.
    EXPECT_EQ(figures.settings, 2);
    EXPECT_EQ(query("SELECT UserID || '|' || AppID || '|' || Key || '|' || Value FROM NotificationSettings ORDER BY 1"),
              (ValueList{"ann@example.org|HalvaneDesktopUNC|NEConfiguration|cipher-of-ann",
                         "bob@example.org|NA|KHistoryNotificationCount|cipher-of-bob"}));
    EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              (ValueList{"listenerObserverIndex", "notificationPageIndex", "notificationTypeCountIndex",
                         "timeBasedIndex"}));
    store_.closeDatabase();
    EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
    EXPECT_EQ(schemaVersion(), "8");
    EXPECT_EQ(modeOf(dbFile()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dbFile() + "-rebuild"));
    std::filesystem::remove(dbFile());
  }
}

// Damage the start-up checks meet is handled there, as before: the file is
// created anew and empty.
TEST_F(LocalDataManagerDamageTest, DamageFoundAtStartUpMakesANewEmptyFile) {
  buildStore();
  wexa_test::fillPage(dbFile(), 1, '\x00', 100);  // the schema's page
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(logs_.count(kRecreateLine), 1u);
  EXPECT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kNothingToDo);
  EXPECT_EQ(rowCount(), 0);
}

// A heal whose copy fails for a reason other than damage keeps the damaged
// file untouched and serving, leaves no copy behind, and is tried again
// later: after the passes it waits, or at once after a sign-in.
TEST_F(LocalDataManagerDamageTest, AHealThatCannotCopyKeepsTheDamagedFileAndTriesAgainLater) {
  const struct {
    const char* name;
    wexa_test::FaultVfs::Op op;
    int code;
    const char* file;
    bool retryAtSignIn;
  } kCases[] = {
      {"full disk on the rebuild file", wexa_test::FaultVfs::Op::kWrite, 13, "DUVData.db-rebuild", false},
      {"full disk on the rebuild file's journal", wexa_test::FaultVfs::Op::kWrite, 13, "DUVData.db-rebuild-journal",
       true},
      {"I/O error syncing the rebuild file", wexa_test::FaultVfs::Op::kSync, 0, "DUVData.db-rebuild", false},
      {"I/O error reading the damaged file", wexa_test::FaultVfs::Op::kRead, 0, "DUVData.db", true},
      {"the move over the damaged file fails", wexa_test::FaultVfs::Op::kRename, 0, "DUVData.db", false},
  };
  for (const auto& c : kCases) {
    // The nth operation on from then on, for n = 1, 2, 4 ... until the heal
    // no longer reaches it.
    for (uint64_t n = 1;; n *= 2) {
      SCOPED_TRACE(std::string(c.name) + " from n=" + std::to_string(n));
      // Every connection of the store, the damaged file's too, goes through
      // the fault VFS.
      wexa_test::FaultVfs vfs;
      buildStore();
      damageAndNotice();
      const std::string before = wexa_test::fileBytes(dbFile());
      const NELocalDataManager::TypeCounts countsBefore = store_.typeCounts();
      logs_.clear();
      vfs.failAt(c.op, n, wexa_test::FaultVfs::Mode::kFromThenOn, c.code, c.file);
      // The times of the worker's passes, simulated.
      constexpr int64_t kStart = 1000;
      const NELocalDataManager::HealOutcome outcome = store_.healIfDamaged(kStart);
      const bool reached = vfs.faultsInjected() != 0;
      vfs.lift();
      if (!reached) {
        EXPECT_EQ(outcome, NELocalDataManager::HealOutcome::kRebuilt);
        EXPECT_GT(n, 1u);
        store_.closeDatabase();
        std::filesystem::remove(dbFile());
        break;
      }
      if (outcome == NELocalDataManager::HealOutcome::kRebuilt ||
          outcome == NELocalDataManager::HealOutcome::kFailed) {
        // The fault came after the copy had replaced the damaged file
        // (reads of the new file; when none reads, the store cannot open
        // it, and says so): what was read is there.
        EXPECT_EQ(c.op, wexa_test::FaultVfs::Op::kRead);
        EXPECT_FALSE(logs_.contains(50, kComponent, kCorruptedLine));
        if (outcome == NELocalDataManager::HealOutcome::kFailed) {
          EXPECT_FALSE(store_.isReady());
          ASSERT_TRUE(store_.initializeDatabase(user()));
        }
        EXPECT_GE(rowCount(), kRows - 60);
        store_.closeDatabase();
        EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationSettings"), ValueList{"2"});
        EXPECT_FALSE(rebuildFilesLeft());
        std::filesystem::remove(dbFile());
        continue;
      }
      EXPECT_EQ(outcome, NELocalDataManager::HealOutcome::kKept);
      // One line says why: the refused move's, or the copy's.
      const bool moveRefused = c.op == wexa_test::FaultVfs::Op::kRename;
      EXPECT_EQ(logs_.count(kNotMovedLine), moveRefused ? 1u : 0u);
      EXPECT_EQ(logs_.count(u"Not able to copy the damaged db into a new one. It is kept and serves what still "
                            u"reads; the copy is tried again later. Error code - %d, and Error msg - %s"),
                moveRefused ? 0u : 1u);
      EXPECT_FALSE(rebuildFilesLeft());
      EXPECT_TRUE(store_.isReady());
      // Untouched, and still serving what reads.
      EXPECT_TRUE(wexa_test::fileBytes(dbFile()) == before);
      EXPECT_EQ(store_.typeCounts(), countsBefore);
      EXPECT_TRUE(store_.notificationExists(u"n0", u"HalvaneDesktopUNC"));
      if (c.retryAtSignIn) {
        ASSERT_TRUE(store_.initializeDatabase(user()));
      } else {
        // Not before the first wait is over.
        ASSERT_EQ(store_.healIfDamaged(kStart + StoreFile::HealSchedule::kFirstWaitMs - 1),
                  NELocalDataManager::HealOutcome::kKept);
        EXPECT_TRUE(wexa_test::fileBytes(dbFile()) == before);
      }
      EXPECT_EQ(store_.healIfDamaged(kStart + StoreFile::HealSchedule::kFirstWaitMs),
                NELocalDataManager::HealOutcome::kRebuilt);
      EXPECT_EQ(store_.lastSalvage().registrations, 3);
      EXPECT_EQ(store_.lastSalvage().settings, 2);
      EXPECT_GE(store_.lastSalvage().notifications, kRows - 60);
      store_.closeDatabase();
      std::filesystem::remove(dbFile());
      ASSERT_LT(n, 1u << 20) << "the fault is reached at every n";
    }
  }
}

// A statement kept from before a heal never runs on the old file: an
// observer registered after the heal is found by the next lookup, which ran
// before the heal with the same text.
TEST_F(LocalDataManagerDamageTest, AnObserverRegisteredAfterAHealIsFound) {
  buildStore();
  damageAndNotice();
  const auto lookUp = [this] {
    ListenerQuery query{.observers = {}, .appId = u"HalvaneDesktopUNC", .type = u"T", .subtype = u"S"};
    (void)store_.getListeners(query);
    std::set<std::u16string> names;
    for (const NEObservers& o : query.observers) names.insert(o.target().observerNamespace);
    return names;
  };
  EXPECT_EQ(lookUp(), (std::set<std::u16string>{u"a", u"b"}));
  ASSERT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kRebuilt);
  ASSERT_TRUE(store_.registerObserver(
      NEObservers(u"T", u"S", {u"HalvaneDesktopUNC"}, ObserverTarget{u"after-heal", u"s", u"1", 0})));
  EXPECT_EQ(lookUp(), (std::set<std::u16string>{u"a", u"b", u"after-heal"}));
  store_.closeDatabase();
}

// A heal started while a write transaction is open copies only what was
// committed: the row of the open transaction was never reported stored.
TEST_F(LocalDataManagerDamageTest, AHealWithAWriteTransactionOpenCopiesNothingUncommitted) {
  buildStore();
  damageAndNotice();
  {
    platform::CriticalSectionLock guard(store_.lock());
    EncryptedSqliteDbWrapper* db = store_.database();
    ColumnMap row{{"AppID", NELocalDataManager::kAppId}, {"NotificationID", "uncommitted"}, {"Type", "T"},
                  {"SubType", "S"},                      {"UserID", kUser}};
    ASSERT_TRUE(db->insertOrReplaceRow(row, "NotificationData"));
    ColumnMap setting{{"AppID", "NA"}, {"Key", "uncommitted"}, {"UserID", kUser}, {"Value", "v"}};
    ASSERT_TRUE(db->insertOrReplaceRow(setting, "NotificationSettings"));
  }
  ASSERT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kRebuilt);
  store_.closeDatabase();
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData WHERE NotificationID = 'uncommitted'"), ValueList{"0"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationSettings WHERE Key = 'uncommitted'"), ValueList{"0"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationSettings"), ValueList{"2"});
}

// What a heal stopped half-way leaves beside the store (its copy of every
// notification, and that copy's journal) goes when the store is opened; the
// store itself is the damaged file, whole.
TEST_F(LocalDataManagerDamageTest, ARebuildFileLeftByAStoppedHealIsRemovedAtOpen) {
  buildStore();
  std::filesystem::copy_file(dbFile(), dbFile() + "-rebuild");
  std::ofstream(dbFile() + "-rebuild-journal") << "journal of the copy";
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_FALSE(rebuildFilesLeft());
  EXPECT_EQ(rowCount(), kRows);
  store_.closeDatabase();
}

// Damage no statement meets (a page of an index the reads do not use) is
// found by the quick check that follows an opening, and the heal that
// follows keeps every row: the table itself is whole.
TEST_F(LocalDataManagerDamageTest, TheCheckAfterOpeningFindsDamageNoStatementMetAndTheHealKeepsEveryRow) {
  // In the write-ahead log the check reads on a connection and a thread of
  // its own; in the rollback journal on the store's own connection.
  for (const JournalMode mode : {JournalMode::kWal, JournalMode::kRollback}) {
    SCOPED_TRACE(mode == JournalMode::kWal ? "wal" : "rollback");
    const wexa_test::ScopedStoreJournal journal(mode);
    std::atomic<int> onItsOwn{0};
    store_.setIntegrityCheckHookForTesting([&] { ++onItsOwn; });
    buildStore();
    const std::vector<int64_t> index = wexa_test::pagesOf(dbFile(), "timeBasedIndex", "leaf");
    ASSERT_FALSE(index.empty());
    wexa_test::fillPage(dbFile(), index.front(), '\x5a');
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_TRUE(store_.notificationExists(u"n7", u"HalvaneDesktopUNC"));
    EXPECT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kNothingToDo);

    logs_.clear();
    store_.runDueIntegrityCheck(/*idle=*/false, 1000);
    store_.waitForIntegrityCheck();
    EXPECT_EQ(onItsOwn.load(), mode == JournalMode::kWal ? 1 : 0);
    EXPECT_EQ(logs_.count(u"The integrity check of the current db found it damaged: %s"), 1u);
    EXPECT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kRebuilt);
    EXPECT_EQ(store_.lastSalvage().notifications, kRows);
    EXPECT_EQ(store_.lastSalvage().skipped, 0);
    store_.closeDatabase();
    store_.setIntegrityCheckHookForTesting(nullptr);
    EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
    EXPECT_EQ(rowCount(), kRows);
    std::filesystem::remove_all(folder());
  }
}

// In the write-ahead log a check holds up no request: while the quick check
// after opening is under way on its own connection, a write and reads of
// the store are answered, and the check ends afterwards.
TEST_F(LocalDataManagerDamageTest, RequestsAreAnsweredWhileACheckRuns) {
  constexpr char16_t kQuickLine[] = u"The quick integrity check of the current db found it whole.";
  buildStore();
  ASSERT_TRUE(store_.initializeDatabase(user()));
  {
    platform::CriticalSectionLock guard(store_.lock());
    ValueList mode;
    ASSERT_EQ(store_.database()->queryValues(mode, "PRAGMA journal_mode"), 0);
    ASSERT_EQ(mode, ValueList{"wal"});
  }
  platform::AutoResetEvent entered;
  platform::AutoResetEvent release;
  store_.setIntegrityCheckHookForTesting([&] {
    entered.signal();
    (void)release.wait(10000);
  });
  logs_.clear();
  store_.runDueIntegrityCheck(/*idle=*/false, 1000);
  ASSERT_EQ(entered.wait(10000), platform::WaitResult::kSignaled);
  insertNotification("during", "T", "S", 5000);
  EXPECT_TRUE(store_.notificationExists(u"during", u"HalvaneDesktopUNC"));
  EXPECT_EQ(store_.countNotifications("T", "S"), kRows + 1);
  // The check has not ended: it found nothing yet.
  EXPECT_EQ(logs_.count(kQuickLine), 0u);
  release.signal();
  store_.waitForIntegrityCheck();
  EXPECT_EQ(logs_.count(kQuickLine), 1u);
  store_.setIntegrityCheckHookForTesting(nullptr);
  store_.closeDatabase();
}

// The quick check runs once after each opening; the full one only on an
// idle pass, a day after the last one (or after the first opening).
TEST_F(LocalDataManagerDamageTest, TheFullCheckRunsAtMostOnceADayWhenIdle) {
  constexpr int64_t kDay = NELocalDataManager::kFullCheckIntervalMs;
  constexpr char16_t kQuickLine[] = u"The quick integrity check of the current db found it whole.";
  constexpr char16_t kFullLine[] = u"The full integrity check of the current db found it whole.";
  buildStore();
  ASSERT_TRUE(store_.initializeDatabase(user()));
  const struct {
    bool idle;
    int64_t now;
    std::size_t quick;
    std::size_t full;
  } kPasses[] = {
      {true, 5000, 1, 0},              // the check after opening comes first
      {true, 6000, 0, 0},              // nothing due
      {true, 5000 + kDay - 1, 0, 0},   // not yet a day
      {false, 5000 + kDay, 0, 0},      // a day, but busy
      {true, 5000 + kDay, 0, 1},       // a day, and idle
      {true, 5000 + kDay + 10, 0, 0},  // once
      {true, 5000 + 2 * kDay, 0, 1},
  };
  for (const auto& p : kPasses) {
    SCOPED_TRACE(p.now);
    logs_.clear();
    store_.runDueIntegrityCheck(p.idle, p.now);
    store_.waitForIntegrityCheck();
    EXPECT_EQ(logs_.count(kQuickLine), p.quick);
    EXPECT_EQ(logs_.count(kFullLine), p.full);
  }
  // A new opening makes the quick check due again.
  store_.closeDatabase();
  ASSERT_TRUE(store_.initializeDatabase(user()));
  logs_.clear();
  store_.runDueIntegrityCheck(false, 5000 + 2 * kDay + 1);
  store_.waitForIntegrityCheck();
  EXPECT_EQ(logs_.count(kQuickLine), 1u);
  store_.closeDatabase();
}

// One read of the store that fails (EIO) or returns 0 bytes, anywhere in a
// sign-in, in the check that follows it or in the first request: a fault,
// not damage. The file is never set aside or rebuilt, and every
// notification, registration and setting is there afterwards.
TEST_F(LocalDataManagerDamageTest, OneReadFaultAtSignInIsNoDamage) {
  buildStore();
  std::vector<std::string> settings;
  for (int i = 0; i < 18; ++i) {
    settings.push_back("INSERT INTO NotificationSettings VALUES ('ann@example.org', 'NA', 'k" + std::to_string(i) +
                       "', 'v')");
  }
  run(settings);
  const std::string sound = wexa_test::fileBytes(dbFile());
  const struct {
    const char* name;
    int code;
  } kFaults[] = {{"EIO", SQLITE_IOERR_READ}, {"0-byte read", SQLITE_IOERR_SHORT_READ}};
  for (const auto& f : kFaults) {
    uint64_t points = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.name) + " at read " + std::to_string(n));
      std::ofstream(dbFile(), std::ios::binary | std::ios::trunc) << sound;
      logs_.clear();
      bool reached = false;
      NELocalDataManager::HealOutcome outcome = NELocalDataManager::HealOutcome::kNothingToDo;
      {
        wexa_test::FaultVfs vfs;
        vfs.failAt(wexa_test::FaultVfs::Op::kRead, n, wexa_test::FaultVfs::Mode::kOnce, f.code, "DUVData.db");
        const bool opened = store_.initializeDatabase(user());
        store_.runDueIntegrityCheck(/*idle=*/false, 1000);
        store_.waitForIntegrityCheck();
        NotificationQuery q;
        (void)store_.queryNotifications(q);
        outcome = store_.healIfDamaged(2000);
        reached = vfs.faultsInjected() != 0;
        // A sign-in the fault made fail is tried again by the next one.
        if (!opened) {
          EXPECT_TRUE(store_.initializeDatabase(user()));
        }
        store_.closeDatabase();
      }
      EXPECT_NE(outcome, NELocalDataManager::HealOutcome::kRebuilt);
      EXPECT_NE(outcome, NELocalDataManager::HealOutcome::kFailed);
      EXPECT_TRUE(StoreFile::setAsideFiles(vosk::toWide(dbFile())).empty());
      EXPECT_EQ(rowCount(), kRows);
      EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationListeners"), ValueList{"3"});
      EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationSettings"), ValueList{"20"});
      if (!reached) break;
      ++points;
      ASSERT_LT(n, 5000u) << "the fault is reached at every n";
    }
    std::cout << "[ figures ] store.one_read_fault_at_sign_in." << (f.code == SQLITE_IOERR_READ ? "eio" : "zero")
              << ": fault_points=" << points << " set_aside=0 rebuilt=0 lost=0\n";
    EXPECT_GT(points, 10u);
  }
}

// One read that fails or returns 0 bytes anywhere in a heal (the second
// look, the copy, the check of the copy, the first reads of the new file):
// the heal keeps every row that reads, or keeps the damaged file and
// finishes on its next try; the store never reports "DB is corrupted".
TEST_F(LocalDataManagerDamageTest, OneReadFaultAnywhereInAHealLosesNothingThatReads) {
  const struct {
    const char* name;
    int code;
  } kFaults[] = {{"EIO", SQLITE_IOERR_READ}, {"0-byte read", SQLITE_IOERR_SHORT_READ}};
  buildStore();
  const std::string sound = wexa_test::fileBytes(dbFile());
  damageAndNotice();
  ASSERT_EQ(store_.healIfDamaged(0), NELocalDataManager::HealOutcome::kRebuilt);
  const int32_t readable = store_.lastSalvage().notifications;
  store_.closeDatabase();
  for (const auto& f : kFaults) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.name) + " at read " + std::to_string(n));
      std::filesystem::remove_all(folder());
      std::filesystem::create_directories(folder());
      std::ofstream(dbFile(), std::ios::binary | std::ios::trunc) << sound;
      bool reached = false;
      {
        wexa_test::FaultVfs vfs;
        damageAndNotice();
        logs_.clear();
        vfs.failAt(wexa_test::FaultVfs::Op::kRead, n, wexa_test::FaultVfs::Mode::kOnce, f.code, "DUVData.db");
        NELocalDataManager::HealOutcome outcome = store_.healIfDamaged(0);
        reached = vfs.faultsInjected() != 0;
        vfs.lift();
        if (outcome == NELocalDataManager::HealOutcome::kKept) {
          outcome = store_.healIfDamaged(StoreFile::HealSchedule::kFirstWaitMs);
        }
        EXPECT_EQ(outcome, NELocalDataManager::HealOutcome::kRebuilt);
        EXPECT_FALSE(logs_.contains(50, kComponent, kCorruptedLine));
        EXPECT_TRUE(store_.isReady());
        EXPECT_EQ(store_.lastSalvage().notifications, readable);
        store_.closeDatabase();
      }
      EXPECT_EQ(rowCount(), readable);
      EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationListeners"), ValueList{"3"});
      if (!reached) break;
      ASSERT_LT(n, 5000u) << "the fault is reached at every n";
    }
  }
}

// Damaged stretches of leaf pages with good leaves between them: the heal
// keeps every row that reads when asked for by its rowid alone.
TEST_F(LocalDataManagerDamageTest, EveryRowBetweenDamagedStretchesIsKept) {
  const std::vector<std::vector<std::size_t>> kLayouts = {{0, 2}, {1, 3}, {2, 4}, {1, 4}, {0, 3}, {0, 2, 4}, {1, 2, 4}};
  for (const std::vector<std::size_t>& damaged : kLayouts) {
    std::string name;
    for (const std::size_t leaf : damaged) name += std::to_string(leaf) + " ";
    SCOPED_TRACE("damaged leaves " + name);
    buildStore();
    const std::vector<int64_t> leaves = wexa_test::pagesOf(dbFile(), "NotificationData", "leaf");
    ASSERT_GE(leaves.size(), 6u);
    for (const std::size_t leaf : damaged) wexa_test::fillPage(dbFile(), leaves[leaf], '\x5a');
    // The rows that read one by one, on a connection of their own.
    int64_t readable = 0;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(dbFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Data FROM NotificationData WHERE rowid = ?", -1, &stmt, nullptr),
                SQLITE_OK);
      for (int64_t rowid = 1; rowid <= kRows; ++rowid) {
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, rowid);
        readable += sqlite3_step(stmt) == SQLITE_ROW ? 1 : 0;
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    }
    ASSERT_LT(readable, kRows);
    ASSERT_TRUE(store_.initializeDatabase(user()));
    store_.markDamagedForTesting();
    ASSERT_EQ(store_.healIfDamaged(0), NELocalDataManager::HealOutcome::kRebuilt);
    EXPECT_EQ(store_.lastSalvage().notifications, readable);
    EXPECT_EQ(store_.lastSalvage().registrations, 3);
    store_.closeDatabase();
    EXPECT_EQ(rowCount(), readable);
    std::filesystem::remove_all(folder());
  }
}

// A heal that keeps failing (the move over the damaged file is refused) is
// tried after 1, 2, 4 ... minutes and at most three times in ten minutes:
// over ten simulated minutes of passes a second apart it writes at most
// three times the store's size, and each try is logged once.
TEST_F(LocalDataManagerDamageTest, AHealThatKeepsFailingBacksOff) {
  wexa_test::FaultVfs vfs;
  buildStore();
  const int64_t size = wexa_test::fileSize(dbFile());
  damageAndNotice();
  logs_.clear();
  vfs.failAt(wexa_test::FaultVfs::Op::kRename, 1, wexa_test::FaultVfs::Mode::kFromThenOn, EBUSY, "DUVData.db");
  const uint64_t before = vfs.bytesWritten();
  std::vector<int64_t> tries;
  constexpr int64_t kTenMinutes = 10 * 60 * 1000;
  const auto warnings = [this] {
    const std::vector<wexa_test::LogLine> lines = logs_.lines();
    return std::count_if(lines.begin(), lines.end(), [](const wexa_test::LogLine& l) { return l.level == 40; });
  };
  for (int64_t now = 0; now < kTenMinutes; now += 1000) {
    const std::size_t lines = logs_.count(kNotMovedLine);
    const auto before40 = warnings();
    ASSERT_EQ(store_.healIfDamaged(now), NELocalDataManager::HealOutcome::kKept);
    if (logs_.count(kNotMovedLine) != lines) tries.push_back(now);
    // Each try is one level-40 line, the refused move's.
    EXPECT_EQ(warnings() - before40, logs_.count(kNotMovedLine) - lines) << now;
  }
  EXPECT_EQ(logs_.count(kNotCopiedLine), 0u);
  const uint64_t written = vfs.bytesWritten() - before;
  vfs.lift();
  EXPECT_EQ(tries, (std::vector<int64_t>{0, 60'000, 180'000}));
  EXPECT_LE(written, static_cast<uint64_t>(3 * size));
  // The damage is said once, at the first try.
  EXPECT_EQ(logs_.count(u"The current db is found damaged while in use. Error code - %d, and Error msg - %s. Going "
                        u"to copy what it still holds into a new one."),
            1u);
  std::cout << "[ figures ] store.heal_back_off: tries_in_10_min=" << tries.size() << " bytes_written=" << written
            << " store_size=" << size << "\n";
  // The try that waited for the first to leave the ten minutes runs then,
  // and with the move allowed again it finishes.
  EXPECT_EQ(store_.healIfDamaged(kTenMinutes), NELocalDataManager::HealOutcome::kRebuilt);
  store_.closeDatabase();
}

// A move that was made but whose folder could not be synced is a finished
// heal: the new file serves, and the log says the sync failed, not that the
// damaged file is kept.
// The damaged file's last connections close after the new file took its
// name: the log and index another connection keeps beside the new file by
// then, under the same names, are left alone.
TEST_F(LocalDataManagerDamageTest, ClosingTheDamagedFileAfterTheMoveLeavesTheNewFilesLogAlone) {
  // Where the VFS cannot tell that a file was moved, SQLite's last close of
  // the damaged file would remove the log and index by the store's names.
  wexa_test::FaultVfs vfs;
  vfs.hideMoves(true);
  buildStore();
  damageAndNotice();
  ASSERT_TRUE(std::filesystem::exists(dbFile() + "-wal"));
  struct Other {
    SqliteDBWrapper db;
    std::optional<StoreFile::Identity> wal;
    std::u16string walPath;
  } other;
  other.walPath = vosk::toWide(dbFile() + "-wal");
  vosk::setReplaceStepHookForTesting(
      [](vosk::ReplaceStep step, const std::string&, const std::string& to, void* context) {
        if (step != vosk::ReplaceStep::kFolderSync) return 0;
        // Another engine follows the new file at once and commits to it in
        // the write-ahead log.
        auto& o = *static_cast<Other*>(context);
        ValueList mode;
        if (o.db.openConnection(vosk::toWide(to)) != 0 || o.db.queryValues(mode, "PRAGMA journal_mode=WAL") != 0 ||
            o.db.execute("INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, AppID) VALUES "
                         "('other', 'T', 'S', 'ann@example.org', 'HalvaneDesktopUNC')") != 0 ||
            o.db.commit() != 0) {
          return EIO;
        }
        o.wal = StoreFile::identityOf(o.walPath);
        return 0;
      },
      &other);
  const NELocalDataManager::HealOutcome outcome = store_.healIfDamaged(0);
  vosk::setReplaceStepHookForTesting(nullptr, nullptr);
  ASSERT_EQ(outcome, NELocalDataManager::HealOutcome::kRebuilt);
  ASSERT_TRUE(other.wal.has_value());
  EXPECT_EQ(StoreFile::identityOf(other.walPath), other.wal);
  EXPECT_TRUE(store_.notificationExists(u"other", u"HalvaneDesktopUNC"));
  other.db.closeConnection();
  store_.closeDatabase();
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData WHERE NotificationID = 'other'"), ValueList{"1"});
  EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
}

TEST_F(LocalDataManagerDamageTest, AMoveWhoseFolderSyncFailedIsAFinishedHeal) {
  wexa_test::FaultVfs vfs;
  buildStore();
  damageAndNotice();
  logs_.clear();
  vfs.failAt(wexa_test::FaultVfs::Op::kFolderSync, 1, wexa_test::FaultVfs::Mode::kOnce, EIO, "DUVData.db");
  EXPECT_EQ(store_.healIfDamaged(0), NELocalDataManager::HealOutcome::kRebuilt);
  vfs.lift();
  EXPECT_EQ(vfs.faultsInjected(), 1u);
  EXPECT_TRUE(logs_.contains(
      40, kComponent, u"The rebuilt db is in place of the damaged one ( %s ), but the folder could not be synced: %s"));
  EXPECT_EQ(logs_.count(kNotCopiedLine), 0u);
  EXPECT_TRUE(logs_.contains(30, kComponent, kRebuiltLine));
  // The damaged file keeps a name of its own beside the new one.
  EXPECT_EQ(StoreFile::setAsideFiles(vosk::toWide(dbFile())).size(), 1u);
  insertNotification("after", "T", "S", 1000);
  EXPECT_EQ(store_.healIfDamaged(1000), NELocalDataManager::HealOutcome::kNothingToDo);
  store_.closeDatabase();
  EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
}

class LocalDataManagerPurgeTest : public LocalDataManagerTest {
 protected:
  static constexpr NELocalDataManager::PurgeLimits kLimits{/*trigger=*/5, /*keep=*/3};

  // Stores one notification as the notification operations do: insert,
  // count, then the purge trigger. True when it started a purge.
  bool store(const std::string& id, const std::string& type, int64_t modifiedTime) {
    insertNotification(id, type, "sub", modifiedTime);
    store_.addToTypeCount(vosk::toWide(type), u"sub");
    return store_.purgeIfOverTrigger(vosk::toWide(type), u"sub", kLimits);
  }
  ValueList idsOf(const std::string& type) {
    return query("SELECT NotificationID FROM NotificationData WHERE Type = '" + type + "' ORDER BY NotificationID");
  }
};

TEST_F(LocalDataManagerPurgeTest, PurgeKeepsTheNewestAndTheNextOne) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  store("other", "Mail", 1);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(store("n" + std::to_string(i), "Chat", i)) << i;
  EXPECT_EQ(logs_.count(kPurgeLine), 0u);

  // The sixth passes the trigger of 5: the 3 newest and the one after stay.
  EXPECT_TRUE(store("n6", "Chat", 6));
  EXPECT_EQ(messagesOf(logs_, kPurgeLine),
            std::vector<std::u16string>{u"Going to purge the db for notification type:Chat and SubType: sub."});
  EXPECT_EQ(idsOf("Chat"), (ValueList{"n3", "n4", "n5", "n6"}));
  EXPECT_EQ(idsOf("Mail"), ValueList{"other"});
  const NELocalDataManager::TypeCounts rebuilt = {{{u"Chat", u"sub"}, 4u}, {{u"Mail", u"sub"}, 1u}};
  EXPECT_EQ(store_.typeCounts(), rebuilt);
}

TEST_F(LocalDataManagerPurgeTest, RowsSharingTheCutOffTimeArePurgedByInsertionOrder) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  const int64_t kTimes[] = {1, 2, 2, 2, 5, 6};
  for (int i = 0; i < 6; ++i) (void)store("n" + std::to_string(i), "Chat", kTimes[i]);
  // Newest first: 6, 5, then the three rows of time 2 newest inserted first;
  // the limit of 3 + 1 holds although the fourth shares its time with n1.
  EXPECT_EQ(idsOf("Chat"), (ValueList{"n2", "n3", "n4", "n5"}));
  const NELocalDataManager::TypeCounts rebuilt = {{{u"Chat", u"sub"}, 4u}};
  EXPECT_EQ(store_.typeCounts(), rebuilt);
}

TEST_F(LocalDataManagerPurgeTest, PurgeOfTooFewDeletesNothing) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  for (int i = 1; i <= 3; ++i) insertNotification("n" + std::to_string(i), "it's", "sub", i);
  NEGlobalData::instance().configurationManager.setDefaultConfiguration();  // keeps 1200
  EXPECT_FALSE(store_.purgeType(u"it's", u"sub"));
  EXPECT_EQ(idsOf("it''s").size(), 3u);
  // A cut-off below every time deletes nothing either.
  EXPECT_EQ(store_.purgeOlderThan(-5, "it's", "sub"), 0);
  EXPECT_EQ(idsOf("it''s").size(), 3u);
  EXPECT_EQ(store_.purgeOlderThan(3, "it's", "sub"), 0);
  EXPECT_EQ(idsOf("it''s"), ValueList{"n3"});
}

// The counts of the purge trigger follow the rows that a purge or a delete
// by type removes, and only those: a row written behind the store's back
// (so missing from the counts) stays missing, as the table is not read
// again; a count that ran ahead of its rows is read again for that pair.
TEST_F(LocalDataManagerPurgeTest, CountsFollowPurgesAndDeletesWithoutReadingTheTableAgain) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  insertNotification("uncounted", "Mail", "sub", 1);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(store("n" + std::to_string(i), "Chat", 10 + i)) << i;
  ASSERT_TRUE(store("n6", "Chat", 16));
  EXPECT_EQ(idsOf("Chat"), (ValueList{"n3", "n4", "n5", "n6"}));
  EXPECT_EQ(store_.typeCounts(), (NELocalDataManager::TypeCounts{{{u"Chat", u"sub"}, 4u}}));
  insertNotification("other-user", "Chat", "sub", 30, "bob@example.org");
  store_.addToTypeCount(u"Chat", u"sub");

  // A delete by type takes off the signed-in user's rows it removed.
  insertNotification("c1", "Call", "missed", 20, "bob@example.org");
  insertNotification("c2", "Call", "missed", 21);
  store_.addToTypeCount(u"Call", u"missed");
  store_.addToTypeCount(u"Call", u"missed");
  ASSERT_TRUE(store_.deleteNotifications(NELocalDataManager::kAppId, "Call", ""));
  EXPECT_EQ(store_.typeCounts(),
            (NELocalDataManager::TypeCounts{{{u"Chat", u"sub"}, 5u}, {{u"Call", u"missed"}, 1u}}));
  ASSERT_TRUE(store_.deleteNotifications(NELocalDataManager::kAppId, "", ""));
  // Bob's rows stay, and so does the uncounted Mail row's absence.
  EXPECT_EQ(store_.typeCounts(),
            (NELocalDataManager::TypeCounts{{{u"Chat", u"sub"}, 1u}, {{u"Call", u"missed"}, 1u}}));
  EXPECT_EQ(idsOf("Chat"), ValueList{"other-user"});

  // Counts that ran ahead (a replaced row counts twice): the purge finds
  // too few rows and reads that one count again, the signed-in user's
  // (none left: Bob's row is his), leaving the other counts as they were.
  for (int i = 0; i < 5; ++i) store_.addToTypeCount(u"Chat", u"sub");
  EXPECT_FALSE(store_.purgeIfOverTrigger(u"Chat", u"sub", kLimits));
  EXPECT_EQ(store_.typeCounts(), (NELocalDataManager::TypeCounts{{{u"Call", u"missed"}, 1u}}));
}

// The host's thread reads settings while the worker thread stores and
// purges: the store's lock keeps both on one connection, one at a time.
TEST_F(LocalDataManagerPurgeTest, SettingsAndPurgesFromTwoThreads) {
  ASSERT_TRUE(store_.initializeDatabase(user()));
  insertSetting(kUser, "NA", "KHistoryNotificationCount", cipherOf("42"));
  constexpr int kRounds = 40;
  std::thread reader([this] {
    for (int i = 0; i < kRounds; ++i) {
      std::u16string value;
      EXPECT_TRUE(store_.getSetting(u"KHistoryNotificationCount", value, false));
      EXPECT_EQ(value, u"42");
    }
  });
  for (int i = 0; i < kRounds; ++i) (void)store("n" + std::to_string(100 + i), "Chat", i);
  reader.join();
  // Every purge left 4; the rounds after the last purge added to them.
  const uint32_t rows = static_cast<uint32_t>(idsOf("Chat").size());
  EXPECT_GE(rows, 4u);
  EXPECT_LE(rows, 6u);
  const NELocalDataManager::TypeCounts expected = {{{u"Chat", u"sub"}, rows}};
  EXPECT_EQ(store_.typeCounts(), expected);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
