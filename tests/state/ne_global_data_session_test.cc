// The user's session on the store: NEGlobalData::initializeForUser and
// closeUserSession over a real database in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;
using wexa_test::TempDir;

constexpr char kUser[] = "ann@example.org";
// The log texts the tests count or look for; they have to match the engine's formats to the
// letter.
constexpr char16_t kNoStoredConfigurationLine[] =
    u"Unable to retrieve parameters from Database. Default Configurations are set";
constexpr char16_t kConfigurationFailedLine[] = u"Unable to initialize the configuration manager. Some Unknown error.";
constexpr char16_t kNoTimestampLine[] =
    u"Unable to get last Notification Response Timestamp. Fetching notifications from server epoch";
constexpr char16_t kStoreFailedLine[] = u"Failed to initialize the local data manager. Some Unknown error.";

// A configuration that sets the polling interval and nothing else. The tests store 120 because the
// default is 60, so the value read back tells which of the two is in force.
std::string configurationDocument(int pollingInterval) {
  return "<notification-configuration version=\"3\"><config-params><config-param key=\"NEPollingInterval\">" +
         std::to_string(pollingInterval) + "</config-param></config-params></notification-configuration>";
}

struct StoredSetting {
  std::string appId;
  std::string key;
  std::string plain;  // encrypted when stored; empty stays empty
};

// Each test gets its own data folder and log capture, but NEGlobalData is one instance for the
// whole process: its flags, user and configuration carry over from test to test unless a test sets
// them itself.
class NEGlobalDataSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first initializeForUser, so that the database is created in the
    // temporary folder. The defaults are then loaded to replace whatever configuration an earlier
    // test left in the instance.
    dir_.useAsLocalAppData();
    (void)global().configurationManager.setDefaultConfiguration();
  }

  static NEGlobalData& global() { return NEGlobalData::instance(); }
  static NEUserInfo ann() { return NEUserInfo(u"Ann", u"ann@example.org", u"ann@example.org"); }

  // Opens Ann's store once, writes the settings as an earlier release did,
  // and closes it again.
  void seed(const std::vector<StoredSetting>& settings) {
    // A failed ASSERT leaves only seed(), not the test that called it; the test then goes on with
    // an incomplete store.
    ASSERT_TRUE(global().initializeForUser(ann()));
    {
      NELocalDataManager& store = global().localDataManager;
      // The lock and the database pointer live only in this inner block, so both are gone by the
      // time closeUserSession closes the store.
      platform::CriticalSectionLock guard(store.lock());
      EncryptedSqliteDbWrapper* db = store.database();
      ASSERT_NE(db, nullptr);
      for (const StoredSetting& s : settings) {
        std::string value;
        // An empty value is written as it is, without encryption, which lets a case store a
        // setting that exists but holds nothing.
        if (!s.plain.empty()) {
          ASSERT_TRUE(db->encryptValue(s.plain, value));
        }
        // UserID is the same address ann() carries as her user id, so the rows belong to the user
        // the tests sign in. The values are quoted in place before the insert.
        ColumnMap row{{"AppID", s.appId}, {"Key", s.key}, {"UserID", kUser}, {"Value", value}};
        SqliteDBWrapper::quoteColumnValues(row);
        ASSERT_TRUE(db->insertOrReplaceRow(row, "NotificationSettings")) << db->lastError();
      }
      (void)db->commit();
    }
    // Closing signals userStateEvent; the wait that follows takes that signal away, so a later
    // wait in the test sees only what the test itself caused.
    global().closeUserSession();
    (void)global().userStateEvent.wait(0);
    // The sign-in above ran on a store without these settings and logged its complaints; left in
    // the capture, they would spoil the counts the tests expect to be zero.
    logs_.clear();
  }

  int32_t pollingInterval() { return global().configurationManager.getIntValue(u"NEPollingInterval"); }

  TempDir dir_;
  LogCapture logs_;
};

TEST_F(NEGlobalDataSessionTest, FreshStoreSignsTheUserInWithTheDefaults) {
  ASSERT_TRUE(global().initializeForUser(ann()));
  EXPECT_EQ(global().currentUser.userId(), u"ann@example.org");
  EXPECT_EQ(global().currentUser.signInState(), NEUserInfo::kSignedIn);
  EXPECT_EQ(global().userStateEvent.wait(0), platform::WaitResult::kSignaled);
  EXPECT_TRUE(global().localDataManager.isReady());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.file("Zendrel/VOSK/DUVData.db")));

  // A missing configuration is no failure: it is logged by the configuration manager at 30 and by
  // NEGlobalData at 10, yet the sign-in succeeds and the defaults stay in force.
  EXPECT_TRUE(logs_.contains(30, u"ConfigurationManager", kNoStoredConfigurationLine));
  EXPECT_TRUE(logs_.contains(10, u"NEGlobalData", kConfigurationFailedLine));
  // A single sign-in on a fresh store logs this line twice.
  EXPECT_EQ(logs_.count(kNoTimestampLine), 2u);
  EXPECT_EQ(pollingInterval(), 60);
  EXPECT_EQ(global().historyNotificationCount.load(), 0);
  EXPECT_TRUE(global().serverHistoryAvailable.load());
}

TEST_F(NEGlobalDataSessionTest, StoredValuesAreLoaded) {
  // The older timestamp 9223372036854775807, the largest int64_t, means the server has no more
  // history, also when written in hexadecimal; 1465798628000 leaves it available. The count is
  // read from its leading digits, so "7 items" gives 7 and an empty value 0. A configuration
  // stored under "NA" is not picked up, while one that does not parse counts as found but leaves
  // the interval at 60.
  const struct {
    const char* name;
    std::vector<StoredSetting> settings;
    int32_t pollingInterval;
    int32_t historyCount;
    bool serverHistoryAvailable;
    bool configurationFound;
  } kCases[] = {
      {"application's configuration, end of history",
       {{"HalvaneDesktopUNC", "NEConfiguration", configurationDocument(120)},
        {"NA", "KHistoryNotificationCount", "42"},
        {"NA", "KLastNotificationResponseOlderTimestamp", "9223372036854775807"}},
       120, 42, false, true},
      {"configuration of another application, an older time",
       {{"NA", "NEConfiguration", configurationDocument(120)},
        {"HalvaneDesktop1", "KHistoryNotificationCount", ""},
        {"NA", "KLastNotificationResponseOlderTimestamp", "1465798628000"}},
       60, 0, true, false},
      {"a configuration that is no document, an hexadecimal time",
       {{"HalvaneDesktopUNC", "NEConfiguration", "not xml <"},
        {"NA", "KHistoryNotificationCount", "7 items"},
        {"NA", "KLastNotificationResponseOlderTimestamp", "0x7FFFFFFFFFFFFFFF"}},
       60, 7, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    seed(c.settings);
    // Starts from values that differ from the outcome where the load has to change them: a count
    // still at 5 would show that the stored one was never applied.
    global().historyNotificationCount = 5;
    global().serverHistoryAvailable = true;
    (void)global().configurationManager.setDefaultConfiguration();

    ASSERT_TRUE(global().initializeForUser(ann()));
    EXPECT_EQ(pollingInterval(), c.pollingInterval);
    EXPECT_EQ(global().historyNotificationCount.load(), c.historyCount);
    EXPECT_EQ(global().serverHistoryAvailable.load(), c.serverHistoryAvailable);
    EXPECT_EQ(logs_.count(kNoStoredConfigurationLine), c.configurationFound ? 0u : 1u);
    EXPECT_EQ(logs_.count(kNoTimestampLine), 0u);
    global().closeUserSession();
    // The next case needs an empty store. Rows of this one would otherwise remain: the first
    // case's configuration, under another AppID than the second's, would give 120 where 60 is
    // expected.
    std::filesystem::remove(dir_.file("Zendrel/VOSK/DUVData.db"));
  }
}

TEST_F(NEGlobalDataSessionTest, StoredConfigurationIsIgnoredOnceTheServersIsApplied) {
  seed({{"HalvaneDesktopUNC", "NEConfiguration", configurationDocument(120)}});
  // Cleared only after seed(), so it governs just the sign-in under test: the stored 120 is not
  // applied, and neither configuration line is logged because the lookup is no longer wanted.
  global().configurationPending = false;
  ASSERT_TRUE(global().initializeForUser(ann()));
  EXPECT_EQ(pollingInterval(), 60);
  EXPECT_EQ(logs_.count(kNoStoredConfigurationLine), 0u);
  EXPECT_EQ(logs_.count(kConfigurationFailedLine), 0u);
}

TEST_F(NEGlobalDataSessionTest, CloseSignsOutAndRestoresTheDefaultsOnlyWhilePending) {
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "pending" : "server configuration applied");
    // Has to be true before the sign-in, or the stored 120 would be ignored and the check below
    // would stop the test. The flag under test is set only afterwards.
    global().configurationPending = true;
    seed({{"HalvaneDesktopUNC", "NEConfiguration", configurationDocument(120)}});
    ASSERT_TRUE(global().initializeForUser(ann()));
    ASSERT_EQ(pollingInterval(), 120);
    (void)global().userStateEvent.wait(0);

    global().configurationPending = pending;
    global().closeUserSession();
    EXPECT_EQ(global().currentUser.signInState(), NEUserInfo::kSignedOut);
    // The sign-in's own signal was taken just before, so this one can only come from the close.
    EXPECT_EQ(global().userStateEvent.wait(0), platform::WaitResult::kSignaled);
    EXPECT_FALSE(global().localDataManager.isReady());
    // While pending, the close drops the stored 120 for the default 60; once the server's
    // configuration is applied, 120 outlives the session.
    EXPECT_EQ(pollingInterval(), pending ? 60 : 120);
    (void)global().configurationManager.setDefaultConfiguration();
    std::filesystem::remove(dir_.file("Zendrel/VOSK/DUVData.db"));
  }
}

TEST_F(NEGlobalDataSessionTest, StoreThatCannotBeOpenedGoesOfflineAndReportsTheError) {
  const struct {
    const char* name;
    std::u16string userId;
    bool blockFolder;  // a file where the store's folder belongs
  } kCases[] = {
      {"no key without a user id", u"", false},
      {"no folder for the file", u"ann@example.org", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.file("Zendrel"));
    // A plain file named like the folder keeps the folder from being created, so the database has
    // no place to go.
    if (c.blockFolder) std::ofstream(dir_.file("Zendrel")) << "in the way";
    global().online = true;
    global().pendingErrorCode = NEGlobalData::kNoError;
    logs_.clear();

    EXPECT_FALSE(global().initializeForUser(NEUserInfo(u"Ann", u"ann@example.org", c.userId)));
    EXPECT_TRUE(logs_.contains(50, u"NEGlobalData", kStoreFailedLine));
    EXPECT_TRUE(logs_.contains(30, u"NEGlobalData", u"Mode is offline"));
    EXPECT_FALSE(global().online.load());
    // Reported by the switch to offline mode, and cleared with it.
    EXPECT_EQ(global().pendingErrorCode.load(), NEGlobalData::kNoError);
    // A failed sign-in leaves nobody signed in, unlike a failed reopenStoreIfLost, which keeps the
    // user.
    EXPECT_EQ(global().currentUser.signInState(), NEUserInfo::kSignedOut);
    EXPECT_FALSE(global().localDataManager.isReady());
  }
}

// The worker's retry for a signed-in user whose store was lost: nothing to
// do while the store is open or nobody is signed in; otherwise the store is
// opened again once it can be, and until then each try fails visibly.
TEST_F(NEGlobalDataSessionTest, AStoreLostWhileSignedInIsOpenedAgainOnceItCanBe) {
  // True means that nothing is left to retry, not that a store is open.
  EXPECT_TRUE(global().reopenStoreIfLost());  // nobody signed in
  ASSERT_TRUE(global().initializeForUser(ann()));
  EXPECT_TRUE(global().reopenStoreIfLost());  // open already
  global().localDataManager.closeDatabase();

  // The folder is moved away rather than deleted, so the same database can come back later. The
  // store was closed first so that its file is no longer in use.
  std::filesystem::rename(dir_.file("Zendrel"), dir_.file("Zendrel.away"));
  { std::ofstream(dir_.file("Zendrel")) << "in the way"; }
  logs_.clear();
  global().online = true;
  EXPECT_FALSE(global().reopenStoreIfLost());
  EXPECT_TRUE(logs_.contains(50, u"NEGlobalData", kStoreFailedLine));
  EXPECT_FALSE(global().online.load());
  // The user stays signed in after the failed try; that is what lets the next call try again
  // instead of returning true at once.
  EXPECT_TRUE(global().currentUser.isSignedIn());

  std::filesystem::remove(dir_.file("Zendrel"));
  std::filesystem::rename(dir_.file("Zendrel.away"), dir_.file("Zendrel"));
  EXPECT_TRUE(global().reopenStoreIfLost());
  EXPECT_TRUE(global().localDataManager.isReady());
  // The failed try had switched to offline; a successful one brings the engine back online by
  // itself.
  EXPECT_TRUE(global().online.load());
  global().closeUserSession();
}

}  // namespace
}  // namespace zendrel::NotificationEngine
