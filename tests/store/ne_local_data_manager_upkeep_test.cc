// The upkeep of the store's file: what a purge keeps, when VACUUM runs,
// deletes of many ids in one commit, secure deletion and the page index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/notification_query.h"
#include "store/schema.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kUserId[] = u"ann@example.org";
constexpr char kUser[] = "ann@example.org";

class StoreUpkeepTest : public ::testing::Test {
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

  // A statement on the store's own connection (it sees its open transaction).
  ValueList onStore(const std::string& sql) {
    platform::CriticalSectionLock guard(store_.lock());
    ValueList out;
    if (store_.database() != nullptr) (void)store_.database()->queryValues(out, sql);
    return out;
  }
  int64_t pragma(const std::string& name) {
    const ValueList v = onStore("PRAGMA " + name);
    return v.empty() ? -1 : std::stoll(v.front());
  }

  void insert(const std::string& id, const std::string& type, int64_t modifiedTime, std::size_t dataBytes = 8) {
    platform::CriticalSectionLock guard(store_.lock());
    EncryptedSqliteDbWrapper* db = store_.database();
    ASSERT_NE(db, nullptr);
    ColumnMap row{{"AppID", NELocalDataManager::kAppId},
                  {"CreationTime", std::to_string(modifiedTime)},
                  {"Data", std::string(dataBytes, 'x')},
                  {"ModifiedTime", std::to_string(modifiedTime)},
                  {"NotificationID", id},
                  {"SubType", "sub"},
                  {"Type", type},
                  {"UserID", kUser}};
    SqliteDBWrapper::quoteColumnValues(row);
    ASSERT_TRUE(db->insertOrReplaceRow(row, "NotificationData")) << db->lastError();
    ASSERT_EQ(db->commit(), 0);
  }
  ValueList idsOf(const std::string& type) {
    return onStore("SELECT NotificationID FROM NotificationData WHERE Type = '" + type + "' ORDER BY NotificationID");
  }

  // The statements the store hands SQLite while `body` runs.
  template <class F>
  std::vector<std::string> statementsOf(F&& body) {
    std::vector<std::string> texts;
    {
      platform::CriticalSectionLock guard(store_.lock());
      store_.database()->recordStatementsForTesting(&texts);
    }
    body();
    platform::CriticalSectionLock guard(store_.lock());
    if (store_.database() != nullptr) store_.database()->recordStatementsForTesting(nullptr);
    return texts;
  }
  static std::size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

  wexa_test::TempDir dir_;
  NELocalDataManager store_;
};

// A purge keeps the keep + 1 newest by ModifiedTime, then by insertion
// order. Where the times differ these are the rows the cut-off by time
// always kept; where they are equal the ties are purged too.
TEST_F(StoreUpkeepTest, PurgeKeepsTheNewestByTimeThenByInsertion) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;  // of n0, n1, ... in insertion order
    ValueList kept;
  };
  const Case cases[] = {
      {"distinct times, inserted out of order", {5, 1, 6, 3, 2, 4}, {"n0", "n2", "n3", "n5"}},
      {"one time for all", {7, 7, 7, 7, 7, 7}, {"n2", "n3", "n4", "n5"}},
      {"ties at the cut-off", {1, 2, 2, 2, 5, 6}, {"n2", "n3", "n4", "n5"}},
      {"ties among the kept", {9, 9, 1, 2, 9, 3}, {"n0", "n1", "n4", "n5"}},
  };
  constexpr NELocalDataManager::PurgeLimits kLimits{/*trigger=*/5, /*keep=*/3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = std::string("T") + std::to_string(&c - cases);
    for (std::size_t i = 0; i < c.times.size(); ++i) insert("n" + std::to_string(i), type, c.times[i]);
    ASSERT_EQ(store_.refreshTypeCounts(), 1);
    EXPECT_TRUE(store_.purgeIfOverTrigger(vosk::toWide(type), u"sub", kLimits));
    EXPECT_EQ(idsOf(type), c.kept);
    EXPECT_EQ(store_.typeCounts().at({vosk::toWide(type), u"sub"}), 4u);
    // At the limit now: the next purge deletes nothing.
    EXPECT_FALSE(store_.purgeIfOverTrigger(vosk::toWide(type), u"sub", kLimits));
  }
}

// A purge that deletes nothing (the counts ran ahead of the table through
// replaced rows) runs no VACUUM, and reads the counts again so that the
// next post does not purge once more.
TEST_F(StoreUpkeepTest, PurgeThatDeletesNothingRunsNoVacuum) {
  constexpr NELocalDataManager::PurgeLimits kLimits{/*trigger=*/5, /*keep=*/3};
  for (int rows : {2, 4}) {
    SCOPED_TRACE(rows);
    const std::string type = "R" + std::to_string(rows);
    for (int i = 0; i < rows; ++i) insert(type + "-" + std::to_string(i), type, i);
    for (int i = 0; i < 10; ++i) store_.addToTypeCount(vosk::toWide(type), u"sub");
    const std::vector<std::string> texts =
        statementsOf([&] { (void)store_.purgeIfOverTrigger(vosk::toWide(type), u"sub", kLimits); });
    EXPECT_EQ(countOf(texts, "VACUUM"), 0u);
    EXPECT_EQ(idsOf(type).size(), static_cast<std::size_t>(rows));
    EXPECT_EQ(store_.typeCounts().at({vosk::toWide(type), u"sub"}), static_cast<uint32_t>(rows));
  }
}

// Deleting N ids is one transaction with one commit. VACUUM follows only
// when more than a quarter of the file's pages are free, and then once.
TEST_F(StoreUpkeepTest, DeleteOfManyIdsCommitsOnceAndCompactsOnlyASparseFile) {
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; ++i) insert("d" + std::to_string(i), "Chat", i, /*dataBytes=*/2000);
  const int64_t pagesBefore = pragma("page_count");
  ASSERT_EQ(store_.refreshTypeCounts(), 1);
  const auto chatCount = [this] { return store_.typeCounts().at({u"Chat", u"sub"}); };

  std::vector<std::string> few{"d0", "missing", "d1", "d0"};
  std::vector<bool> deleted;
  std::vector<std::string> texts = statementsOf([&] { EXPECT_TRUE(store_.deleteNotificationsById(few, NELocalDataManager::kAppId, deleted)); });
  EXPECT_EQ(deleted, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(countOf(texts, "COMMIT"), 1u);
  EXPECT_EQ(countOf(texts, "VACUUM"), 0u);  // two rows of two hundred
  EXPECT_EQ(pragma("page_count"), pagesBefore);
  EXPECT_EQ(chatCount(), 198u);  // the rows that went leave the counts of the purge trigger

  std::vector<std::string> many;
  for (int i = 2; i < 152; ++i) many.push_back("d" + std::to_string(i));
  texts = statementsOf([&] { EXPECT_TRUE(store_.deleteNotificationsById(many, NELocalDataManager::kAppId, deleted)); });
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), true), 150);
  EXPECT_EQ(countOf(texts, "COMMIT"), 1u);
  EXPECT_EQ(countOf(texts, "VACUUM"), 1u);
  EXPECT_EQ(pragma("freelist_count"), 0);
  EXPECT_LT(pragma("page_count"), pagesBefore / 2);
  EXPECT_EQ(onStore("SELECT COUNT(*) FROM NotificationData"), ValueList{"48"});
  EXPECT_EQ(chatCount(), 48u);

  // Ids that are not stored delete nothing and compact nothing.
  texts = statementsOf([&] { EXPECT_FALSE(store_.deleteNotificationsById({"d0", "zz"}, NELocalDataManager::kAppId, deleted)); });
  EXPECT_EQ(deleted, (std::vector<bool>{false, false}));
  EXPECT_EQ(countOf(texts, "VACUUM"), 0u);
}

// Every open turns on secure deletion and gives a file without the page,
// listener and type-count indexes the indexes; the schema version stays
// what it was.
TEST_F(StoreUpkeepTest, EveryOpenTurnsOnSecureDeleteAndCreatesThePageIndex) {
  const std::string indexQuery = std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('") +
                                 schema::kPageIndexName + "', '" + schema::kListenerIndexName + "', '" +
                                 schema::kTypeCountIndexName + "')";
  EXPECT_EQ(pragma("secure_delete"), 1);
  EXPECT_EQ(onStore(indexQuery), ValueList{"3"});

  store_.closeDatabase();
  {
    SqliteDBWrapper db;
    ASSERT_EQ(db.openConnection(vosk::toWide(dir_.file("Zendrel/VOSK/DUVData.db"))), 0);
    ASSERT_EQ(db.execute(std::string("DROP INDEX ") + schema::kPageIndexName), 0);
    ASSERT_EQ(db.execute(std::string("DROP INDEX ") + schema::kListenerIndexName), 0);
    ASSERT_EQ(db.execute(std::string("DROP INDEX ") + schema::kTypeCountIndexName), 0);
    // (secure_delete is a setting of each connection, not of the file: the
    // system's SQLite may or may not have it on by default.)
  }
  ASSERT_TRUE(store_.initializeDatabase(user()));
  EXPECT_EQ(pragma("secure_delete"), 1);
  EXPECT_EQ(onStore(indexQuery), ValueList{"3"});
  EXPECT_EQ(onStore("SELECT value FROM NotificationMeta WHERE key = 'schema_version'"), ValueList{"8"});
}

// All sixteen statement forms of queryNotifications read their rows through
// the page index instead of scanning and sorting the table.
TEST_F(StoreUpkeepTest, EveryQueryFormUsesThePageIndex) {
  insert("q1", "Chat", 10, /*dataBytes=*/0);
  const std::string usesIndex = std::string("USING INDEX ") + schema::kPageIndexName;
  for (int flags = 0; flags < 16; ++flags) {
    SCOPED_TRACE(flags);
    NotificationQuery query;
    query.appId = vosk::toWide(NELocalDataManager::kAppId);
    query.limit = 100;
    if ((flags & 1) != 0) query.subtype = u"sub";
    if ((flags & 2) != 0) query.type = u"Chat";
    if ((flags & 4) != 0) query.upToTime = 1000;
    if ((flags & 8) != 0) query.pinned = u"true";
    const std::vector<std::string> texts = statementsOf([&] { (void)store_.queryNotifications(query); });
    ASSERT_EQ(texts.size(), 1u);
    const ValueList plan = onStore("EXPLAIN QUERY PLAN " + texts.front());
    std::string details;
    for (const std::string& v : plan) details += v + " | ";
    EXPECT_NE(details.find(usesIndex), std::string::npos) << texts.front() << "\n" << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << texts.front() << "\n" << details;
  }
}

// The counts per type and subtype of a sign-in read the signed-in user's
// range of the kept counts alone, in one statement, without a sort: their
// cost is that of the user's types, not of their rows. Where the kept
// counts are gone, the rows are counted from the user's range of the
// type-count index alone.
TEST_F(StoreUpkeepTest, TheTypeCountsReadTheKeptCountsOfTheUserAlone) {
  insert("c1", "Chat", 10);
  insert("c2", "Chat", 11);
  insert("m1", "Mail", 12);
  {
    platform::CriticalSectionLock guard(store_.lock());
    ASSERT_EQ(store_.database()->execute("INSERT INTO NotificationData (NotificationID, Type, SubType, UserID) "
                                         "VALUES ('b1', 'Chat', 'sub', 'bob@example.org'), "
                                         "('n1', NULL, 'sub', 'ann@example.org')"),
              0);
    ASSERT_EQ(store_.database()->commit(), 0);
  }
  std::vector<std::string> texts = statementsOf([&] { EXPECT_EQ(store_.refreshTypeCounts(), 1); });
  ASSERT_EQ(texts.size(), 1u);
  const ValueList plan = onStore("EXPLAIN QUERY PLAN " + texts.front());
  std::string details;
  for (const std::string& v : plan) details += v + " | ";
  EXPECT_NE(details.find(std::string("SEARCH ") + schema::kTypeCountTableName + " USING INDEX sqlite_autoindex_" +
                         schema::kTypeCountTableName + "_1 (UserID=?)"),
            std::string::npos)
      << texts.front() << "\n" << details;
  EXPECT_EQ(details.find("NotificationData"), std::string::npos) << texts.front() << "\n" << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << texts.front() << "\n" << details;
  // Only the user's rows of a type and a subtype count.
  const NELocalDataManager::TypeCounts counts = {{{u"Chat", u"sub"}, 2u}, {{u"Mail", u"sub"}, 1u}};
  EXPECT_EQ(store_.typeCounts(), counts);

  {
    platform::CriticalSectionLock guard(store_.lock());
    for (const std::string& name : schema::typeCountObjectNames()) {
      const std::string kind = name == schema::kTypeCountTableName ? "TABLE" : "TRIGGER";
      ASSERT_EQ(store_.database()->execute("DROP " + kind + " " + name), 0) << name;
    }
  }
  texts = statementsOf([&] { EXPECT_EQ(store_.refreshTypeCounts(), 1); });
  ASSERT_EQ(texts.size(), 2u);
  const ValueList rowsPlan = onStore("EXPLAIN QUERY PLAN " + texts.back());
  details.clear();
  for (const std::string& v : rowsPlan) details += v + " | ";
  EXPECT_NE(details.find(std::string("USING COVERING INDEX ") + schema::kTypeCountIndexName), std::string::npos)
      << texts.back() << "\n" << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << texts.back() << "\n" << details;
  EXPECT_EQ(store_.typeCounts(), counts);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
