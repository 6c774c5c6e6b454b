// The parts of wexa-dbus-host that need no bus: the configuration file, the
// namespaces of callers and the checks on callers' texts.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sdbus-c++/Error.h>

#include <poll.h>
#include <sqlite3.h>

#include <fstream>
#include <set>

#include "broker.h"
#include "host_config.h"
#include "plugin_host.h"
#include "store_bound.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace wexa_dbus {
namespace {

// The store bound reads the pages in use of a store whose newest commits are
// still in its write-ahead log, as SQLite itself counts them.
TEST(StoreBoundTest, CountsThePagesOfTheLastCommitInTheLog) {
  wexa_test::TempDir dir;
  const std::string path = dir.file("DUVData.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // The connection stays open while StoreBound reads the same path: SQLite checkpoints the log
  // when the last connection closes, which would empty what the first two comparisons are about.
  // Being declared after the folder, it also closes before the folder is removed.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  const auto exec = [&db](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  // The reference figure is (all pages - free pages) * page size. It is asked through the
  // connection that wrote the rows, so it includes commits that are still only in the log.
  const auto sqliteCount = [&db]() {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM "
                                 "pragma_freelist_count()), (SELECT page_size FROM pragma_page_size())",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const uint64_t bytes = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0) * sqlite3_column_int64(stmt, 1));
    sqlite3_finalize(stmt);
    return bytes;
  };
  // The mode is set before the table exists, so the table and its rows are all committed through
  // the log.
  exec("PRAGMA journal_mode = WAL");
  // Nothing is copied into the file while the test looks.
  exec("PRAGMA wal_autocheckpoint = 0");
  exec("CREATE TABLE t (x)");
  // 400 rows of 1000 random bytes give a known floor of 400,000 bytes. The check after it shows
  // that the reference figure really covers the rows before anything is compared with it.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
       "INSERT INTO t SELECT randomblob(1000) FROM n");
  ASSERT_GT(sqliteCount(), 400u * 1000u);
  EXPECT_EQ(StoreBound::usedBytes(path), sqliteCount()) << "rows in the log";
  // This takes away 300 of the 400 rows. The emptied pages go to the free list while the total
  // page count stays, so a reader that ignored the free list would report too much here.
  exec("DELETE FROM t WHERE rowid > 100");
  EXPECT_EQ(StoreBound::usedBytes(path), sqliteCount()) << "pages freed in the log";
  // TRUNCATE copies the log into the database file and cuts the log to zero bytes, so the last
  // comparison covers a store that has nothing in its log.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(StoreBound::usedBytes(path), sqliteCount()) << "all in the file";
}

TEST(HostConfigTest, ReadsKeysAndRefusesWhatItDoesNotKnow) {
  // For the timeout, 250 reads while 99 and 20001 are refused, as is a number with a unit. For
  // max-store-kb, 0 is a valid value and -1 is not.
  const struct {
    const char* text;
    const char* error;  // a part of the reason, or null when it reads
  } kCases[] = {
      {"", nullptr},
      {"# only a comment\n\n   \n", nullptr},
      {"request-timeout-ms = 250\nserver-url = https://example.test/n\nNEPersistLimit=7\n", nullptr},
      {"request-timeout-ms = 99\n", "request-timeout-ms"},
      {"request-timeout-ms = 20001\n", "request-timeout-ms"},
      {"request-timeout-ms = 5s\n", "request-timeout-ms"},
      {"max-store-kb = 0\n", nullptr},
      {"max-store-kb = 1024\n", nullptr},
      {"max-store-kb = -1\n", "max-store-kb"},
      {"max-store-kb = 1M\n", "max-store-kb"},
      {"no equals sign\n", "expected key = value"},
      {"AccessToken = secret\n", "unknown key AccessToken"},
      {"NEPersistLimit = a\x01z\n", "control character"},
  };
  wexa_test::TempDir dir;
  for (const auto& k : kCases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded. Truncation keeps a longer earlier case from leaving its tail behind a
    // shorter one.
    std::ofstream(dir.file("c.conf"), std::ios::trunc) << k.text;
    std::string error;
    const auto config = loadHostConfig(dir.file("c.conf"), false, error);
    if (k.error == nullptr) {
      EXPECT_TRUE(config) << k.text << ": " << error;
    } else {
      EXPECT_FALSE(config) << k.text;
      EXPECT_NE(error.find(k.error), std::string::npos) << k.text << ": " << error;
    }
  }
  std::string error;
  // The second argument decides whether a missing file is acceptable: the same absent path gives a
  // configuration with true and none with false.
  EXPECT_TRUE(loadHostConfig(dir.file("missing.conf"), true, error));
  EXPECT_FALSE(loadHostConfig(dir.file("missing.conf"), false, error));
}

TEST(HostConfigTest, AnswersAreDocumentsWithTheValuesAsText) {
  HostConfig config;
  // The & and < would break the answer if they were pasted in as markup. The value is compared
  // after parsing, so the test asks for the same text back and not for one particular way of
  // escaping.
  config.serverUrl = "https://example.test/?a=1&b=<2>";
  config.configVersion = "3";
  config.configParams = {{"NEPersistLimit", "7"}, {"NEPageSize", "</value>"}};
  pugi::xml_document url;
  ASSERT_TRUE(url.load_string(config.serverUrlAnswer().c_str()));
  EXPECT_STREQ(url.select_node("//response/value").node().child_value(), config.serverUrl.c_str());

  pugi::xml_document answer;
  ASSERT_TRUE(answer.load_string(config.serverConfigAnswer().c_str()));
  pugi::xml_document inner;
  // The value of the outer answer is itself an XML document, so it is parsed a second time. The
  // parameter "</value>" must survive both parses; escaped for one level only, it would end an
  // element early.
  ASSERT_TRUE(inner.load_string(answer.select_node("//response/value").node().child_value()));
  EXPECT_STREQ(inner.child("notification-configuration").attribute("version").value(), "3");
  EXPECT_STREQ(inner.select_node("//config-param[@key='NEPersistLimit']").node().child_value(), "7");
  EXPECT_STREQ(inner.select_node("//config-param[@key='NEPageSize']").node().child_value(), "</value>");
}

TEST(BrokerTest, EveryUniqueNameHasANamespaceOfItsOwn) {
  PluginHost host(HostConfig{}, {"1000", "ada"});
  Broker broker(host, std::chrono::milliseconds(100), "0123abcd");
  // Each character the escape touches becomes an underscore and its hexadecimal code: ':' is 3a
  // and '.' is 2e, so ":1.42" ends as "_3a1_2e42". The broker's third constructor argument appears
  // after the "b".
  EXPECT_EQ(broker.namespaceOf(":1.42"), "org.wexaclient.caller.b0123abcd._3a1_2e42");
  // Only unique names: a well-known name, an empty or bare ':' never acts.
  for (const char* refused : {"", ":", "org.example.Mail", "1.42"}) EXPECT_EQ(broker.namespaceOf(refused), "") << refused;
  EXPECT_EQ(broker.namespaceOf(":" + std::string(300, '1')), "");

  // Names that differ only in the characters the escape touches stay apart.
  const char* kNames[] = {":1.42", ":1_42", ":1-42", ":14.2", ":1.4_2", ":1._2e42", ":1_2e42"};
  // Equal namespaces collapse in the set, so its size shows a collision. If '_' were passed
  // through as it is, ":1_2e42" and ":1.42" would both end as "_3a1_2e42", and two callers would
  // share one namespace.
  std::set<std::string> namespaces;
  for (const char* n : kNames) {
    const std::string ns = broker.namespaceOf(n);
    EXPECT_EQ(ns.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._"),
              std::string::npos)
        << ns;
    namespaces.insert(ns);
  }
  EXPECT_EQ(namespaces.size(), std::size(kNames));
}

TEST(BrokerTest, TextsThatCannotStandInARequestAreRefused) {
  // The text with a NUL is given its length, 3 + 1 + 2 = 6, because a string built from the bare
  // literal would stop at "nul" and be accepted. A text that is too long gets a different error
  // name from one with a forbidden character.
  const struct {
    std::string text;
    const char* error;  // null: accepted
  } kCases[] = {
      {"plain", nullptr},
      {"tab\tnewline\ncr\r", nullptr},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x94", nullptr},
      {"<notification>&amp;</notification>", nullptr},  // markup is text: the builder escapes it
      {std::string("nul\0in", 6), kErrorInvalidArgs},
      {"bell\x07", kErrorInvalidArgs},
      {"\xef\xbf\xbf", kErrorInvalidArgs},  // U+FFFF
      {std::string(256, 'x'), kErrorLimitsExceeded},
  };
  for (const auto& k : kCases) {
    const auto error = Broker::checkText(k.text, kMaxNameBytes, "text");
    if (k.error == nullptr) {
      EXPECT_FALSE(error) << k.text;
    } else {
      ASSERT_TRUE(error) << k.text;
      EXPECT_EQ(error->getName(), k.error) << k.text;
    }
  }
}


TEST(BrokerTest, CallsThatFailTheirChecksLeaveNothingBehind) {
  PluginHost host(HostConfig{}, {"1000", "ada"});  // not loaded: it takes no request
  Broker broker(host, std::chrono::milliseconds(100), "0123abcd");
  int failures = 0;
  const Broker::Fail fail = [&](const sdbus::Error&) { ++failures; };
  constexpr int kCallers = 1000;
  // Each round is a new unique name making six calls that must fail: four break a check on their
  // arguments and two reach the engine. The success callbacks fail the test if they run.
  for (int i = 0; i < kCallers; ++i) {
    const Asker who{":1." + std::to_string(i), i % 2 == 0 ? Scope::kOwn : Scope::kAll, 4242,
                    i % 2 == 0 ? "caller" : "history"};
    broker.post(who, PostFields{std::string(300, 't'), "", "p", std::nullopt, "", std::nullopt},
                [](std::string) { ADD_FAILURE(); }, fail);
    broker.getById(who, std::vector<std::string>(kMaxIds + 1, "{X}"), [](NotificationList) { ADD_FAILURE(); }, fail);
    broker.getByTime(who, TimeQuery{-1, 1, "", "", "", ""}, [](NotificationList) { ADD_FAILURE(); }, fail);
    broker.registerCaller(who, "NULL_TYPE", "", {}, [] { ADD_FAILURE(); }, fail);
    // Past every check, refused by the engine.
    broker.post(who, PostFields{"chat", "", "p", std::nullopt, "", std::nullopt}, [](std::string) { ADD_FAILURE(); },
                fail);
    broker.registerCaller(who, "chat", "", {}, [] { ADD_FAILURE(); }, fail);
    // An empty new owner means that the name has left the bus.
    broker.nameOwnerChanged(who.sender, "");
  }
  // Nothing is waited for between the loop and this count, so each failure must have been reported
  // by then: 6 * 1000 = 6000.
  EXPECT_EQ(failures, 6 * kCallers);
  EXPECT_EQ(broker.trackedCount(), 0u);
  EXPECT_EQ(broker.pendingCount(), 0u);
}

// The real plug-in behind a broker, without a bus: one engine for the
// suite, signed in as the Unix user on a store in a temporary folder.
class BrokerOnTheEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new wexa_test::TempDir();
    // The folder has to be in place as the local application data before the host is created and
    // loaded, so that the store lands there.
    dir_->useAsLocalAppData();
    host_ = new PluginHost(HostConfig{}, PluginHost::unixUser());
    std::string error;
    ASSERT_TRUE(host_->load(WEXA_PLUGIN_FILE, error)) << error;
    host_->start();
  }
  static void TearDownTestSuite() {
    // The host goes first, as its engine keeps its store in the folder that is deleted next.
    delete host_;
    host_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // The engine's messages to observers, once some have come (bounded).
  static std::vector<EngineSend> sends() {
    // Each try waits up to 50 ms on the wake descriptor and then takes whatever is queued, even if
    // the poll timed out. When nothing comes within the bound, the expectation fails and the
    // result is empty.
    std::vector<EngineSend> out;
    EXPECT_TRUE(wexa_test::waitUntil([&] {
      pollfd p{host_->wakeFd(), POLLIN, 0};
      (void)::poll(&p, 1, 50);
      for (EngineSend& s : host_->takeSends()) out.push_back(std::move(s));
      return !out.empty();
    }));
    return out;
  }
  static void drain(Broker& broker) {
    while (broker.pendingCount() != 0) {
      const std::vector<EngineSend> got = sends();
      // An empty batch means the wait has already failed; without this return the loop would go on
      // for as long as a request stayed pending.
      if (got.empty()) return;
      for (const EngineSend& s : got) broker.route(s);
    }
  }

  static wexa_test::TempDir* dir_;
  static PluginHost* host_;
};

wexa_test::TempDir* BrokerOnTheEngineTest::dir_ = nullptr;
PluginHost* BrokerOnTheEngineTest::host_ = nullptr;

TEST_F(BrokerOnTheEngineTest, AnAnswerUnderAnotherNamespaceNeverReachesTheAsker) {
  Broker broker(*host_, std::chrono::seconds(10), "0123abcd");
  const Asker asker{":1.7", Scope::kAll, 0, "history"};
  int answered = 0;
  broker.getById(asker, {"{X}"}, [&](NotificationList) { ++answered; },
                 [](const sdbus::Error& e) { ADD_FAILURE() << e.getMessage(); });
  // The answer is taken from the engine but not yet routed, so the test decides under which
  // namespace the broker sees it.
  const std::vector<EngineSend> got = sends();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].name, broker.namespaceOf(":1.7", "history"));
  // The same answer under the namespace of another caller, of the same
  // caller on another interface, and of the host itself.
  for (const std::string& ns : {broker.namespaceOf(":1.8", "history"), broker.namespaceOf(":1.7", "caller"),
                                std::string("org.wexaclient.DBusHost"), std::string()}) {
    broker.route(EngineSend{ns, got[0].data});
    EXPECT_EQ(answered, 0) << ns;
  }
  // The misdirected copies must not use up the request either, or the genuine answer after them
  // would find nothing to complete.
  EXPECT_EQ(broker.pendingCount(), 1u);
  broker.route(got[0]);
  EXPECT_EQ(answered, 1);
  broker.route(got[0]);  // a second copy finds no request
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(broker.pendingCount(), 0u);
}

TEST_F(BrokerOnTheEngineTest, OneProcessTakesNoMoreThanItsShareOfRegistrations) {
  Broker broker(*host_, std::chrono::seconds(10), "0123abcd");
  int refused = 0;
  int registered = 0;
  const auto registerAs = [&](const std::string& name, uint32_t pid) {
    broker.registerCaller(Asker{name, Scope::kOwn, pid, "caller"}, "chat", "", {}, [&] { ++registered; },
                          [&](const sdbus::Error& e) {
                            EXPECT_EQ(e.getName(), kErrorLimitsExceeded);
                            ++refused;
                          });
  };
  // The <= makes one call more than the share, all from process 4242, and only that one is
  // refused. No answer has been routed yet, so registrations still waiting for the engine already
  // count.
  for (std::size_t i = 0; i <= kMaxCallersPerProcess; ++i) registerAs(":1." + std::to_string(100 + i), 4242);
  EXPECT_EQ(refused, 1);
  registerAs(":2.1", 4243);  // another process still has its share
  EXPECT_EQ(refused, 1);
  drain(broker);
  // The full share of process 4242 plus the one registration of process 4243.
  EXPECT_EQ(registered, static_cast<int>(kMaxCallersPerProcess) + 1);
  // A caller that leaves gives its place back.
  broker.nameOwnerChanged(":1.100", "");
  // The same process under a new name takes the place that :1.100 left, so the count of refusals
  // stays at 1.
  registerAs(":1.999", 4242);
  EXPECT_EQ(refused, 1);
  // The engine is shared by the suite, so answers still outstanding are taken here; left queued,
  // they could turn up in another test that counts what the engine sends.
  broker.stop();
  drain(broker);
}

}  // namespace
}  // namespace wexa_dbus
