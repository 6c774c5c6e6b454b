// The counts per user, type and subtype that the store file keeps in table
// NotificationTypeCount: exact after every kind of write by any connection
// (one without any of the engine's settings among them), made at the open
// of a file that lacks them, made anew after migrations, and derived from
// the rows again by a heal.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "notifications/notification_object.h"
#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/notification_query.h"
#include "store/schema.h"
#include "support/db_damage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kUserId[] = u"ann@example.org";
constexpr char16_t kComponent[] = u"NELocalDataManager";
constexpr char16_t kMadeLine[] =
    u"The counts per type and subtype are kept in the table %s of local db from now on, made from its rows. Counts - "
    u"%d";

// What the table keeps, and what a count of the rows gives, in one form (a
// count may stay at 0; one below would show).
constexpr char kKept[] =
    "SELECT UserID, Type, SubType, Count FROM NotificationTypeCount WHERE Count <> 0 ORDER BY 1, 2, 3";
constexpr char kCounted[] =
    "SELECT UserID, Type, SubType, COUNT(*) FROM NotificationData WHERE UserID IS NOT NULL AND Type IS NOT NULL AND "
    "SubType IS NOT NULL GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";

// A connection of its own on the file, as another program (or an engine
// that knows nothing of the counts) opens it: no pragma, no setting.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 2000);
  }
  ~RawConnection() { sqlite3_close(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::string error() const { return sqlite3_errmsg(db_); }
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"error: " + error()};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row += (i == 0 ? "" : "|") + std::string(text != nullptr ? text : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class TypeCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    NEGlobalData& global = NEGlobalData::instance();
    global.currentUser.setIdentity(u"Ann", u"ann@example.org", kUserId);
    global.configurationManager.setDefaultConfiguration();
    ASSERT_TRUE(store_.initializeDatabase(user()));
  }
  void TearDown() override { store_.closeDatabase(); }

  static NEUserInfo user() { return NEUserInfo(u"Ann", u"ann@example.org", kUserId); }
  std::string dbFile() const { return dir_.file("Zendrel/VOSK/DUVData.db"); }

  // Kept and counted, read on a connection of its own.
  std::vector<std::string> kept() { return RawConnection(dbFile()).rows(kKept); }
  std::vector<std::string> counted() { return RawConnection(dbFile()).rows(kCounted); }

  static NotificationObject notification(const std::string& id, const std::string& type) {
    NotificationObject n;
    n.notificationId = vosk::toWide(id);
    n.type = vosk::toWide(type);
    n.subType = u"sub";
    n.userId = kUserId;
    n.appId = vosk::toWide(NELocalDataManager::kAppId);
    n.state = u"NEW";
    return n;
  }

  // Rows of two users, in three pairs.
  void insertRows(int perType) {
    RawConnection raw(dbFile());
    for (int i = 0; i < perType; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(raw.exec("INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, ModifiedTime) VALUES ('c" +
                         n + "', 'Chat', 'sub', 'ann@example.org', " + n + "), ('m" + n +
                         "', 'Mail', 'sub', 'ann@example.org', " + n + "), ('b" + n +
                         "', 'Chat', 'sub', 'bob@example.org', " + n + ")"),
                SQLITE_OK)
          << raw.error();
    }
  }

  wexa_test::TempDir dir_;
  wexa_test::LogCapture logs_;
  NELocalDataManager store_;
};

// Every kind of write, by a connection without any of the engine's
// settings: after each one the kept counts are those of the rows.
TEST_F(TypeCountTest, KeptCountsFollowEveryWriteOfAnotherConnection) {
  struct Step {
    const char* what;
    const char* sql;
    bool fails;
  };
  const Step steps[] = {
      {"inserts", "INSERT INTO NotificationData (NotificationID, Type, SubType, UserID) VALUES ('a', 'T', 'x', 'u1'), "
                  "('b', 'T', 'x', 'u1'), ('c', 'T', 'y', 'u1'), ('d', 'T', 'x', 'u2')",
       false},
      {"rows with a NULL part count for no pair",
       "INSERT INTO NotificationData (NotificationID, Type, SubType, UserID) VALUES ('n1', NULL, 'x', 'u1'), "
       "('n2', 'T', NULL, 'u1'), ('n3', 'T', 'x', NULL)",
       false},
      {"a replace of the same type", "INSERT OR REPLACE INTO NotificationData (NotificationID, Type, SubType, UserID) "
                                     "VALUES ('a', 'T', 'x', 'u1')",
       false},
      {"a replace that changes the type", "REPLACE INTO NotificationData (NotificationID, Type, SubType, UserID) "
                                          "VALUES ('b', 'T', 'z', 'u1')",
       false},
      {"a replace that changes the user", "INSERT OR REPLACE INTO NotificationData (NotificationID, Type, SubType, "
                                          "UserID) VALUES ('d', 'T', 'x', 'u1')",
       false},
      {"a replace of a row with a NULL type", "INSERT OR REPLACE INTO NotificationData (NotificationID, Type, SubType, "
                                              "UserID) VALUES ('n1', 'T', 'x', 'u1')",
       false},
      {"a replace with a NULL type", "INSERT OR REPLACE INTO NotificationData (NotificationID, Type, SubType, UserID) "
                                     "VALUES ('c', NULL, 'y', 'u1')",
       false},
      {"a replace under another application id is another row",
       "INSERT OR REPLACE INTO NotificationData (NotificationID, AppID, Type, SubType, UserID) VALUES ('a', 'Other', "
       "'T', 'x', 'u1')",
       false},
      {"a replace of many rows at once", "INSERT OR REPLACE INTO NotificationData (NotificationID, Type, SubType, "
                                         "UserID) SELECT NotificationID, 'M', 'x', 'u1' FROM NotificationData WHERE "
                                         "AppID = 'HalvaneDesktopUNC' AND NotificationID IN ('a', 'b', 'e')",
       false},
      {"an insert that meets the key fails and changes nothing",
       "INSERT INTO NotificationData (NotificationID, Type, SubType, UserID) VALUES ('a', 'Q', 'q', 'u1')", true},
      {"an update of the type", "UPDATE NotificationData SET Type = 'U' WHERE NotificationID = 'n1'", false},
      {"an update of the user and subtype", "UPDATE NotificationData SET UserID = 'u3', SubType = 'w' WHERE "
                                            "NotificationID = 'd'",
       false},
      {"an update to a NULL subtype", "UPDATE NotificationData SET SubType = NULL WHERE NotificationID = 'n1'", false},
      {"an update from a NULL type", "UPDATE NotificationData SET Type = 'T' WHERE NotificationID = 'c'", false},
      {"an update that changes nothing", "UPDATE NotificationData SET Type = Type, SubType = SubType, UserID = UserID",
       false},
      {"an update onto another row's key fails", "UPDATE NotificationData SET NotificationID = 'b' WHERE "
                                                 "NotificationID = 'c'",
       true},
      {"an update that replaces another row by its key",
       "UPDATE OR REPLACE NotificationData SET NotificationID = 'b' WHERE NotificationID = 'c' AND AppID = "
       "'HalvaneDesktopUNC'",
       false},
      {"a transaction rolled back", "BEGIN; INSERT INTO NotificationData (NotificationID, Type, SubType, UserID) "
                                    "VALUES ('r', 'T', 'x', 'u1'); DELETE FROM NotificationData WHERE "
                                    "NotificationID = 'a'; ROLLBACK",
       false},
      {"a savepoint rolled back", "BEGIN; SAVEPOINT s; DELETE FROM NotificationData; ROLLBACK TO s; RELEASE s; "
                                  "INSERT INTO NotificationData (NotificationID, Type, SubType, UserID) VALUES ('s', "
                                  "'T', 'x', 'u1'); COMMIT",
       false},
      {"a delete", "DELETE FROM NotificationData WHERE NotificationID = 'a' AND AppID = 'Other'", false},
      {"a delete of a user's pair", "DELETE FROM NotificationData WHERE UserID = 'u1' AND Type = 'M'", false},
      {"a delete of every row", "DELETE FROM NotificationData", false},
  };
  RawConnection raw(dbFile());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int rc = raw.exec(step.sql);
    if (step.fails) {
      EXPECT_EQ(rc & 0xFF, SQLITE_CONSTRAINT);
    } else {
      EXPECT_EQ(rc, SQLITE_OK) << raw.error();
    }
    EXPECT_EQ(raw.rows(kKept), raw.rows(kCounted));
  }
  EXPECT_TRUE(raw.rows(kKept).empty());
}

// The engine's own writes: creates (a create of an id twice raises the
// count in memory twice, the kept count once), deletes by id, a purge and
// the reset of the user's data; a sign-in reads what is kept.
TEST_F(TypeCountTest, KeptCountsFollowTheEnginesOwnWrites) {
  insertRows(4);
  for (const char* id : {"p1", "p2", "p3", "p1"}) ASSERT_TRUE(store_.createNotification(notification(id, "Post")));
  EXPECT_EQ(store_.typeCounts().at({u"Post", u"sub"}), 4u);
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(RawConnection(dbFile()).rows("SELECT Count FROM NotificationTypeCount WHERE Type = 'Post'"),
            std::vector<std::string>{"3"});

  std::vector<bool> deleted;
  EXPECT_TRUE(store_.deleteNotificationsById({"c0", "m1", "b2"}, NELocalDataManager::kAppId, deleted));
  EXPECT_EQ(deleted, (std::vector<bool>{true, true, false}));  // b2 is another user's
  EXPECT_EQ(kept(), counted());

  ASSERT_EQ(store_.refreshTypeCounts(), 1);
  EXPECT_TRUE(store_.purgeIfOverTrigger(u"Chat", u"sub", NELocalDataManager::PurgeLimits{/*trigger=*/0, /*keep=*/0}));
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(store_.refreshTypeCounts(), 1);
  const NELocalDataManager::TypeCounts afterPurge = {
      {{u"Chat", u"sub"}, 1u}, {{u"Mail", u"sub"}, 3u}, {{u"Post", u"sub"}, 3u}};
  EXPECT_EQ(store_.typeCounts(), afterPurge);

  EXPECT_EQ(store_.resetCurrentUserData(), 0);
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(kept(), (std::vector<std::string>{"bob@example.org|Chat|sub|4"}));
  EXPECT_TRUE(store_.typeCounts().empty());
}

// A file of the current version without the kept counts, or with only part
// of them (an older engine made it; a trigger was lost), gets them at its
// open, made from its rows, with one line; the next open finds them.
TEST_F(TypeCountTest, FileWithoutThemGetsThemAtItsOpen) {
  struct Case {
    const char* what;
    std::vector<std::string> dropped;
    bool writesAfter;  // rows written without the counts' triggers
  };
  const std::vector<std::string>& names = schema::typeCountObjectNames();
  const Case cases[] = {
      {"none of them", names, true},
      {"a trigger lost", {schema::kTypeCountDeleteTriggerName}, true},
      {"the table lost, its triggers left", {schema::kTypeCountTableName}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    insertRows(3);
    store_.closeDatabase();
    {
      RawConnection raw(dbFile());
      for (const std::string& name : c.dropped) {
        const std::string kind = name == schema::kTypeCountTableName ? "TABLE" : "TRIGGER";
        ASSERT_EQ(raw.exec("DROP " + kind + " " + name), SQLITE_OK) << raw.error();
      }
      if (c.writesAfter) {
        ASSERT_EQ(raw.exec("DELETE FROM NotificationData WHERE NotificationID = 'c0'; INSERT INTO NotificationData "
                           "(NotificationID, Type, SubType, UserID) VALUES ('x', 'Extra', 'sub', 'ann@example.org')"),
                  SQLITE_OK);
      }
    }
    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(logs_.count(kMadeLine), 1u);
    EXPECT_TRUE(logs_.contains(30, kComponent, kMadeLine));
    EXPECT_EQ(RawConnection(dbFile()).rows("SELECT name FROM sqlite_master WHERE name IN ('NotificationTypeCount', "
                                           "'notificationTypeCountInsert', 'notificationTypeCountReplace', "
                                           "'notificationTypeCountRekey', 'notificationTypeCountDelete', "
                                           "'notificationTypeCountUpdate') ORDER BY name")
                  .size(),
              names.size());
    EXPECT_EQ(RawConnection(dbFile()).rows("SELECT value FROM NotificationMeta WHERE key = 'schema_version'"),
              std::vector<std::string>{"8"});
    EXPECT_EQ(kept(), counted());
    NELocalDataManager::TypeCounts expected;
    for (const std::string& row :
         RawConnection(dbFile()).rows("SELECT Type, COUNT(*) FROM NotificationData WHERE UserID = 'ann@example.org' "
                                      "GROUP BY Type")) {
      const std::size_t bar = row.find('|');
      expected[{vosk::toWide(row.substr(0, bar)), u"sub"}] = static_cast<uint32_t>(std::stoul(row.substr(bar + 1)));
    }
    EXPECT_EQ(store_.typeCounts(), expected);

    store_.closeDatabase();
    logs_.clear();
    ASSERT_TRUE(store_.initializeDatabase(user()));
    EXPECT_EQ(logs_.count(kMadeLine), 0u);
    ASSERT_EQ(RawConnection(dbFile()).exec("DELETE FROM NotificationData"), SQLITE_OK);
  }
}

// A file whose migrations run at its open has its counts made anew from
// the migrated rows, whatever it kept before.
TEST_F(TypeCountTest, MigratedFileHasItsCountsMadeAnew) {
  insertRows(3);
  store_.closeDatabase();
  {
    RawConnection raw(dbFile());
    // Migration 8 merges rows of one id under the application ids of
    // before; the counts kept say nothing true.
    ASSERT_EQ(raw.exec("INSERT INTO NotificationData (NotificationID, AppID, Type, SubType, UserID) VALUES ('c0', "
                       "'HalvaneDesktop4', 'Chat', 'sub', 'ann@example.org'); UPDATE NotificationTypeCount SET Count "
                       "= 99; UPDATE NotificationMeta SET value = '7' WHERE key = 'schema_version'"),
              SQLITE_OK)
        << raw.error();
  }
  logs_.clear();
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(logs_.count(kMadeLine), 1u);
  EXPECT_EQ(RawConnection(dbFile()).rows("SELECT value FROM NotificationMeta WHERE key = 'schema_version'"),
            std::vector<std::string>{"8"});
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(store_.typeCounts().at({u"Chat", u"sub"}), 3u);
}

// A heal, or the salvage of a file set aside at its open, copies the rows,
// not the counts: the new file's triggers count each copied row once.
TEST_F(TypeCountTest, HealedFileKeepsTheCountsOfItsRows) {
  insertRows(50);
  const std::vector<std::string> before = kept();
  store_.markDamagedForTesting();
  EXPECT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kRebuilt);
  EXPECT_EQ(store_.lastSalvage().notifications, 150);
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(kept(), before);
  EXPECT_EQ(store_.typeCounts().at({u"Chat", u"sub"}), 50u);

  // The same for the copy of a file set aside at its open (its meta table
  // lost): the new file counts what it is given.
  store_.closeDatabase();
  ASSERT_EQ(RawConnection(dbFile()).exec("DROP TABLE NotificationMeta"), SQLITE_OK);
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(store_.lastSalvage().notifications, 150);
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(kept(), before);
  EXPECT_EQ(store_.typeCounts().at({u"Chat", u"sub"}), 50u);
}

// Garbage in the kept counts costs no row: the store opens, reads its
// counts from the rows, and the heal that the damage calls for makes them
// anew from every row.
TEST_F(TypeCountTest, DamagedCountsCostNoRow) {
  insertRows(40);
  store_.closeDatabase();
  const std::vector<int64_t> pages = wexa_test::pagesOf(dbFile(), schema::kTypeCountTableName, "leaf");
  ASSERT_EQ(pages.size(), 1u);
  wexa_test::fillPage(dbFile(), pages.front(), '\x5a');

  logs_.clear();
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(logs_.count(u"Not able to initialize the current db. Going to delete it and create a new one."), 0u);
  const NELocalDataManager::TypeCounts expected = {{{u"Chat", u"sub"}, 40u}, {{u"Mail", u"sub"}, 40u}};
  EXPECT_EQ(store_.typeCounts(), expected);
  {
    platform::CriticalSectionLock guard(store_.lock());
    EXPECT_EQ(store_.database()->damageCode(), SQLITE_CORRUPT);
  }
  EXPECT_EQ(store_.healIfDamaged(), NELocalDataManager::HealOutcome::kRebuilt);
  EXPECT_EQ(store_.lastSalvage().notifications, 120);
  EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(store_.typeCounts(), expected);
  EXPECT_TRUE(store_.createNotification(notification("after", "Chat")));
  EXPECT_EQ(kept(), counted());
}

// The daily full check compares the kept counts with the rows, on the
// check's own connection or on the store's, and makes counts that differ
// anew from the rows; counts that agree are left as they are.
TEST_F(TypeCountTest, FullCheckMakesDifferingCountsAnew) {
  constexpr char16_t kDifferLine[] =
      u"The counts per type and subtype kept in local db differ from its rows; they are made anew from the rows.";
  constexpr int64_t kDay = NELocalDataManager::kFullCheckIntervalMs;
  insertRows(5);
  ASSERT_EQ(store_.refreshTypeCounts(), 1);
  store_.runDueIntegrityCheck(true, 1000);  // the quick check after the opening
  store_.waitForIntegrityCheck();
  const std::vector<std::string> wrong[] = {
      {"UPDATE NotificationTypeCount SET Count = 7 WHERE Type = 'Mail'"},
      {"DELETE FROM NotificationTypeCount WHERE UserID = 'bob@example.org'",
       "INSERT INTO NotificationTypeCount VALUES ('ann@example.org', 'Gone', 'sub', 2)"},
      {},
  };
  int64_t now = 1000;
  for (const bool ownConnection : {true, false}) {
    for (const std::vector<std::string>& statements : wrong) {
      SCOPED_TRACE(std::string(ownConnection ? "its own connection: " : "the store's connection: ") +
                   (statements.empty() ? "agreeing counts" : statements.front()));
      {
        RawConnection raw(dbFile());
        for (const std::string& sql : statements) ASSERT_EQ(raw.exec(sql), SQLITE_OK) << raw.error();
      }
      logs_.clear();
      if (ownConnection) {
        now += kDay;
        store_.runDueIntegrityCheck(true, now);
        store_.waitForIntegrityCheck();
      } else {
        EXPECT_TRUE(store_.checkIntegrity(NELocalDataManager::CheckDepth::kFull));
      }
      EXPECT_EQ(logs_.count(kDifferLine), statements.empty() ? 0u : 1u);
      EXPECT_EQ(kept(), counted());
      const NELocalDataManager::TypeCounts expected = {{{u"Chat", u"sub"}, 5u}, {{u"Mail", u"sub"}, 5u}};
      EXPECT_EQ(store_.typeCounts(), expected);
    }
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
