// The store never throws away what it can keep, end to end: the real
// plug-in loaded through its exports by hostsim, users signed in through the
// container's SignInComplete, and real database files in a temporary local
// application data folder. A file whose migration merges rows, a file that
// another connection holds during a sign-in, and one user's bad setting in a
// file shared with another user.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypt/crypt_engine.h"
#include "hostsim/host.h"
#include "state/ne_global_data.h"
#include "store/schema.h"
#include "store/sqlite_db_wrapper.h"
#include "support/db_damage.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;
using wexa_test::profileXml;
using wexa_test::kVersion0Layout;

using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr char16_t kApplet[] = u"ChatApplet";
constexpr char16_t kReader[] = u"Chat.Reader";
constexpr char16_t kObserver[] = u"Chat.Observer";
constexpr char16_t kStore[] = u"NELocalDataManager";

// Cipher text of `plain` under the key of user `userId`, made with this
// process's own crypt engine.
std::string cipherFor(const std::u16string& userId, const std::string& plain) {
  NEGlobalData::instance().currentUser.setIdentity(u"Name of " + userId, userId + u"@example.org", userId);
  CryptEngine engine;
  EXPECT_TRUE(engine.initialize(""));
  std::string cipher;
  EXPECT_EQ(engine.encrypt(plain, cipher), CryptStatus::kSuccess);
  return cipher;
}

class StoreKeepsDataTest : public wexa_test::StorePluginTest {
 protected:

  void start() {
    started_ = true;
    ASSERT_TRUE(wexa_test::startEngine(host_, kBound));
  }
  // Returns the mark before the sign-in, once the worker has completed it.
  uint64_t signIn(const std::u16string& userId) {
    const uint64_t before = host_.mark();
    const std::optional<uint64_t> from = wexa_test::signInThroughHost(host_, profileXml(userId), kBound);
    EXPECT_TRUE(from.has_value());
    return from.value_or(before);
  }
  void signOut() { EXPECT_TRUE(wexa_test::signOutThroughHost(host_, kBound)); }
  void send(const std::u16string& xml) { wexa_test::sendEngineMessage(host_, kApplet, xml); }
  void registerObserver(const std::u16string& appIds) {
    const uint64_t from = host_.mark();
    send(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + std::u16string(kObserver) +
         u"</observer-namespace><type>chat</type><sub-type>mention</sub-type>" + appIds + u"</NEMessage>");
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"), kBound, from));
  }
  std::u16string post(const std::u16string& context) {
    const uint64_t from = host_.mark();
    send(u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
         u"<payload>p</payload></notification><additional-info><request-context>" +
         context + u"</request-context><ack-namespace>Chat.Poster</ack-namespace></additional-info></NEMessage>");
    const std::optional<hostsim::SentMessage> ack = host_.waitForMessage(hostsim::named(u"Chat.Poster"), kBound, from);
    EXPECT_TRUE(ack.has_value());
    return ack ? ack->xml().text("/NEMessage/notification-id") : std::u16string();
  }
  // The reader's answer to a fetch by time.
  std::optional<hostsim::Xml> fetch(const std::u16string& context) {
    const uint64_t from = host_.mark();
    send(u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
         u"</requestor-namespace><request-context>" + context + u"</request-context></NEMessage>");
    const std::optional<hostsim::SentMessage> answer =
        host_.waitForMessage(hostsim::sentTo(kApplet, kReader), kBound, from);
    if (!answer) return std::nullopt;
    return answer->xml();
  }
  std::vector<std::u16string> fetchIds(const std::u16string& context) {
    const std::optional<hostsim::Xml> page = fetch(context);
    EXPECT_TRUE(page.has_value());
    if (!page) return {};
    return page->texts("/notifications/notification/notification-id");
  }
  std::u16string offlineReason(uint64_t from) {
    const auto toAnalytics = [](const hostsim::SentMessage& m) {
      return m.targetName == u"Analytics_CoreExt" && m.name == u"zamp.analytics.ets.sendEvent";
    };
    const std::optional<hostsim::SentMessage> sent = host_.waitForMessage(toAnalytics, kBound, from);
    if (!sent) return {};
    return sent->xml().text("/event/eventParamData/eventParam[@name='Reason']");
  }

  [[nodiscard]] std::string dbFile() const { return dir_.file("Zendrel/VOSK/DUVData.db"); }
  // A connection of the test's own to the file.
  ValueList query(const std::string& sql) {
    SqliteDBWrapper db;
    EXPECT_EQ(db.openConnection(vosk::toWide(dbFile())), 0);
    ValueList out;
    (void)db.queryValues(out, sql);
    return out;
  }
  void run(const std::vector<std::string>& statements) {
    std::filesystem::create_directories(dir_.file("Zendrel/VOSK"));
    SqliteDBWrapper db;
    ASSERT_EQ(db.openConnection(vosk::toWide(dbFile())), 0);
    for (const std::string& s : statements) ASSERT_EQ(db.execute(s), 0) << s << ": " << db.lastError();
    (void)db.commit();
  }

};

// A file at version 7 that holds one notification id and one registration
// under two application ids: migration 8 gives both the same one, and the
// rows merge instead of failing the migration at every sign-in.
TEST_F(StoreKeepsDataTest, AVersion7FileWithRowsUnderTwoApplicationIdsIsMigratedAndServes) {
  std::vector<std::string> statements = kVersion0Layout;
  for (int32_t k = 1; k <= 7; ++k) {
    statements.push_back("BEGIN");
    for (const std::string& s : schema::migration(k)) statements.push_back(s);
    statements.push_back("COMMIT");
  }
  const std::string payload = SqliteDBWrapper::quoteValue(cipherFor(u"u-17", "<payload>old</payload>"));
  for (const char* app : {"HalvaneDesktop4", "HalvaneDesktopUNC"}) {
    statements.push_back(std::string("INSERT INTO NotificationData VALUES ('{OLD-1}', 'chat', 'mention', 'u-17', '") +
                         app + "', 'NEW', 100, 100, 1, '" + payload + "', 'ctx', 'UNICAST', 'LOCAL', '', '', '')");
    statements.push_back(std::string("INSERT INTO NotificationListeners VALUES ('chat', 'mention', '") + app +
                         "', 'Chat.Observer', 'ChatApplet', '2.1', 0, '')");
  }
  statements.push_back("COMMIT");
  run(statements);

  start();
  const uint64_t from = signIn(u"u-17");
  EXPECT_TRUE(host_.logLines(logLine(kStore, u"Error initializing the schema.Error code - %d, and Error msg - %s"), from)
                  .empty());
  EXPECT_FALSE(host_.logLines(hostsim::logFormat(u"Mode is online"), from).empty());
  EXPECT_EQ(query("SELECT value FROM NotificationMeta WHERE key = 'schema_version'"), ValueList{"8"});
  EXPECT_EQ(query("SELECT NotificationID || '|' || AppID FROM NotificationData"),
            ValueList{"{OLD-1}|HalvaneDesktopUNC"});
  EXPECT_EQ(query("SELECT Observer || '|' || AppID FROM NotificationListeners"),
            ValueList{"Chat.Observer|HalvaneDesktopUNC"});

  EXPECT_EQ(fetchIds(u"page"), std::vector<std::u16string>{u"{OLD-1}"});
  // The merged registration is one: a post reaches the observer once.
  const uint64_t posted = host_.mark();
  const std::u16string id = post(u"new");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(host_.waitForMessage(hostsim::named(kObserver), kBound, posted).has_value());
  ASSERT_TRUE(fetch(u"barrier").has_value());
  EXPECT_EQ(host_.messages(hostsim::named(kObserver), posted).size(), 1u);
}

// Another connection holds the file exclusively for longer than the busy
// timeout while the user signs in: the sign-in fails and reports the store
// failure, the file keeps every row, and the next sign-in opens it.
TEST_F(StoreKeepsDataTest, AFileHeldExclusivelyDuringASignInIsKeptAndTheNextSignInOpensIt) {
  start();
  signIn(u"u-17");
  registerObserver(u"");
  std::set<std::u16string> posted;
  for (const char16_t* context : {u"a", u"b", u"c"}) posted.insert(post(context));
  signOut();

  SqliteDBWrapper holder;
  ASSERT_EQ(holder.openConnection(vosk::toWide(dbFile())), 0);
  ASSERT_EQ(holder.execute(std::string("BEGIN EXCLUSIVE")), 0);
  const uint64_t from = signIn(u"u-17");
  EXPECT_EQ(offlineReason(from), u"DB_INIT_FAILURE");
  EXPECT_TRUE(host_.waitForLog(logLine(kStore, u"The current db cannot be used now and is kept as it is. Error code - "
                                            u"%d, and Error msg - %s"),
                               0ms, from));
  EXPECT_TRUE(host_.logLines(logLine(kStore, u"Not able to initialize the current db. Going to delete it and create a "
                                          u"new one."),
                             from)
                  .empty());
  ASSERT_EQ(holder.execute(std::string("ROLLBACK")), 0);
  holder.closeConnection();
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData"), ValueList{"3"});
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationListeners"), ValueList{"1"});

  // The same user signs in again: the store is opened this time.
  const uint64_t again = signIn(u"u-17");
  EXPECT_FALSE(host_.logLines(hostsim::logFormat(u"Mode is online"), again).empty());
  const std::vector<std::u16string> ids = fetchIds(u"page");
  EXPECT_EQ(std::set<std::u16string>(ids.begin(), ids.end()), posted);
  const uint64_t signalled = host_.mark();
  ASSERT_FALSE(post(u"d").empty());
  EXPECT_TRUE(host_.waitForMessage(hostsim::named(kObserver), kBound, signalled).has_value());
}

// Two users share the file. User B's stored newer-timestamp fails its check:
// B starts again as with a new file, user A keeps everything.
TEST_F(StoreKeepsDataTest, OneUsersBadTimestampResetsOnlyThatUser) {
  start();
  signIn(u"user-a");
  registerObserver(u"");
  const std::u16string a1 = post(u"a1");
  const std::u16string a2 = post(u"a2");
  signOut();
  signIn(u"user-b");
  ASSERT_FALSE(post(u"b1").empty());
  signOut();

  // Both were told by the server that it holds nothing older; B's newer
  // timestamp is not a number.
  const std::string noOlder = std::to_string(INT64_MAX);
  const std::string older = "KLastNotificationResponseOlderTimestamp";
  const auto setting = [](const std::string& user, const std::string& key, const std::string& cipher) {
    return "INSERT INTO NotificationSettings VALUES ('" + user + "', 'NA', '" + key + "', '" +
           SqliteDBWrapper::quoteValue(cipher) + "')";
  };
  run({setting("user-a", older, cipherFor(u"user-a", noOlder)),
       setting("user-a", "KLastNotificationResponseNewerTimestamp", cipherFor(u"user-a", "1465798628000")),
       setting("user-b", older, cipherFor(u"user-b", noOlder)),
       setting("user-b", "KLastNotificationResponseNewerTimestamp", cipherFor(u"user-b", "14657x98628000"))});

  uint64_t from = signIn(u"user-b");
  EXPECT_TRUE(host_.waitForLog(logLine(kStore, u"Not able to pass the sanity check for timestamp values stored in db. "
                                            u"Going to delete the notifications and settings of the current user."),
                               0ms, from));
  EXPECT_FALSE(host_.logLines(hostsim::logFormat(u"Mode is online"), from).empty());
  // As after a new file: nothing stored, and the server's history is there
  // to be fetched again (an empty page, not the end-of-history error).
  const std::optional<hostsim::Xml> pageB = fetch(u"b-page");
  ASSERT_TRUE(pageB.has_value());
  EXPECT_EQ(pageB->rootName(), u"notifications");
  EXPECT_TRUE(pageB->texts("/notifications/notification/notification-id").empty());
  EXPECT_EQ(query("SELECT UserID FROM NotificationSettings ORDER BY Key"), (ValueList{"user-a", "user-a"}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationListeners"), ValueList{"1"});
  signOut();

  from = signIn(u"user-a");
  EXPECT_TRUE(host_.logLines(logLine(kStore, u"Not able to pass the sanity check for timestamp values stored in db. "
                                          u"Going to delete the notifications and settings of the current user."),
                             from)
                  .empty());
  const std::vector<std::u16string> idsA = fetchIds(u"a-page");
  EXPECT_EQ(std::set<std::u16string>(idsA.begin(), idsA.end()), (std::set<std::u16string>{a1, a2}));
  // A's own setting still says the server holds nothing older.
  send(u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
       u"</requestor-namespace><request-context>none</request-context><type>none</type></NEMessage>");
  const std::optional<hostsim::SentMessage> none =
      host_.waitForMessage([](const hostsim::SentMessage& m) {
        return m.name == kReader && m.xml().text("//request-context") == u"none";
      }, kBound, from);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->xml().rootName(), u"notification-error");
  const uint64_t signalled = host_.mark();
  ASSERT_FALSE(post(u"a3").empty());
  EXPECT_TRUE(host_.waitForMessage(hostsim::named(kObserver), kBound, signalled).has_value());
}

// Garbage in one page of the notification table: the sign-in passes, the
// first fetch meets the damage, and before the next request the worker
// rebuilds the file with every row that still reads back. The requests
// that were waiting meanwhile run on the new file.
TEST_F(StoreKeepsDataTest, AFileDamagedInUseIsRebuiltBetweenRequestsAndTheWaitingOnesRunOnTheNewFile) {
  start();
  signIn(u"u-17");
  registerObserver(u"");
  constexpr int kPosts = 120;
  for (int i = 0; i < kPosts; ++i) ASSERT_FALSE(post(u"p" + vosk::toWide(std::to_string(i))).empty());
  signOut();
  const std::vector<int64_t> leaves = wexa_test::pagesOf(dbFile(), "NotificationData", "leaf");
  ASSERT_GE(leaves.size(), 3u);
  wexa_test::fillPage(dbFile(), leaves[leaves.size() / 2], '\x5a');

  const uint64_t from = signIn(u"u-17");
  EXPECT_FALSE(host_.logLines(hostsim::logFormat(u"Mode is online"), from).empty());
  const auto request = [](const std::u16string& context) {
    return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
           u"</requestor-namespace><request-context>" + context +
           u"</request-context><notifications-count-limit>1000</notifications-count-limit></NEMessage>";
  };
  // Three requests queued at once.
  send(request(u"meets-the-damage"));
  send(u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
       u"<payload>p</payload></notification><additional-info><request-context>waiting</request-context>"
       u"<ack-namespace>Chat.Poster</ack-namespace></additional-info></NEMessage>");
  send(request(u"after"));
  const auto answer = [this, from](const std::u16string& context) {
    return host_.waitForMessage(
        [context](const hostsim::SentMessage& m) {
          return m.name == kReader && m.xml().text("//request-context") == context;
        },
        kBound, from);
  };
  ASSERT_TRUE(answer(u"meets-the-damage").has_value());
  const std::optional<hostsim::SentMessage> ack = host_.waitForMessage(hostsim::named(u"Chat.Poster"), kBound, from);
  ASSERT_TRUE(ack.has_value());
  const std::u16string id = ack->xml().text("/NEMessage/notification-id");
  const std::optional<hostsim::SentMessage> after = answer(u"after");
  ASSERT_TRUE(after.has_value());

  const std::vector<hostsim::LogLine> damaged = host_.logLines(
      logLine(kStore, u"The current db is found damaged while in use. Error code - %d, and Error msg - %s. Going to "
                   u"copy what it still holds into a new one."),
      from);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].level, 50);
  const std::vector<hostsim::LogLine> rebuilt = host_.logLines(
      logLine(kStore, u"The damaged db is replaced by a new one. Notifications kept - %d, observer registrations kept - "
                   u"%d, unreadable parts skipped - %d"),
      from);
  ASSERT_EQ(rebuilt.size(), 1u);
  int kept = 0;
  int registrations = 0;
  int skipped = 0;
  ASSERT_EQ(std::sscanf(vosk::toUtf8(rebuilt[0].text).c_str(),
                        "The damaged db is replaced by a new one. Notifications kept - %d, observer registrations "
                        "kept - %d, unreadable parts skipped - %d",
                        &kept, &registrations, &skipped),
            3);
  EXPECT_GT(kept, kPosts / 2);
  EXPECT_LT(kept, kPosts);
  EXPECT_EQ(registrations, 1);
  const std::vector<std::u16string> ids = after->xml().texts("/notifications/notification/notification-id");
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(std::min(kept + 1, 100)));
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  EXPECT_EQ(query("SELECT COUNT(*) FROM NotificationData"), ValueList{std::to_string(kept + 1)});
  signOut();
  EXPECT_EQ(wexa_test::integrityOf(dbFile()), "ok");
}

}  // namespace
}  // namespace zendrel::NotificationEngine
