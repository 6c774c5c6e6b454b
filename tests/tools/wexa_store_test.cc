// wexa-store against a store that the real plug-in wrote: every command in
// tables and in JSON, the payloads decrypted only on request, the checks on
// sound and damaged files, and its two promises: it never changes the file,
// and it neither waits long on nor holds up the engine.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypt/crypt_engine.h"
#include "crypt/crypt_settings.h"
#include "hostsim/host.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"
#include "wexaclient/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zendrel::NotificationEngine::CryptEngine;
using zendrel::NotificationEngine::CryptStatus;

constexpr auto kBound = 10s;
constexpr char kUser[] = "u-42";

// wexa-store sits in bin/ beside the lib/ of the plug-in.
fs::path wexaStore() {
  return fs::path(hostsim::defaultPluginPath()).parent_path().parent_path() / "bin" / "wexa-store";
}

struct ToolRun {
  int status = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};

std::string fileBytes(const std::string& path);

// Runs `shell` (a command line for sh) with its stderr kept in `err`.
ToolRun runShell(const std::string& shell) {
  ToolRun r;
  const char* tmp = std::getenv("TMPDIR");
  std::string errPattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/wexa-store-err-XXXXXX";
  const int errFd = ::mkstemp(errPattern.data());
  if (errFd < 0) return r;
  ::close(errFd);
  const std::string command = "{ " + shell + "; } 2>'" + errPattern + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.err = fileBytes(errPattern);
  ::unlink(errPattern.c_str());
  return r;
}

// `environment` goes before the command, as in "HOME=/x".
ToolRun store(const std::string& arguments, const std::string& environment = "") {
  return runShell(environment + " '" + wexaStore().string() + "' " + arguments);
}

Json::Value json(const ToolRun& r) {
  Json::Value v;
  std::istringstream in(r.out);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) << errors << r.out;
  return v;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL on the file with a connection of the test's own; false on error.
bool sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The value as the engine stores an encrypted column for kUser.
std::string encrypted(const std::string& plain) {
  CryptEngine engine;
  std::string key;
  std::string cipher;
  EXPECT_TRUE(engine.generateKeyForUser(
      vosk::toWide(std::to_string(zendrel::NotificationEngine::cryptSettings().seed)), u"u-42", key));
  EXPECT_TRUE(engine.initialize(key));
  EXPECT_EQ(engine.encrypt(plain, cipher), CryptStatus::kSuccess);
  return cipher;
}

// The plug-in signs kUser in, two observers register, the chat component
// posts two mentions (one pinned) and UNCEngine delivers one from the
// server; live() is the file the running engine keeps open. The engine
// runs once per test program (it starts once per process), so tests that
// damage or extend a store work on copy(), a copy of the live file made
// with SQLite's backup.
class WexaStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new wexa_test::TempDir;
    dir_->useAsLocalAppData();
    host_ = new hostsim::Host;
    ASSERT_TRUE(host_->load()) << host_->loadError();
    host_->initialize(hostsim::argumentsXml());
    ASSERT_TRUE(host_->waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), kBound));
    host_->setReply(u"K4Container_BL", u"GetUserProfileXml",
                    hostsim::ScriptedReply::owned(u"<profileData><Name>Ann</Name><UserID>u-42</UserID>"
                                                  u"<AccessToken>t-42</AccessToken></profileData>"));
    uint64_t from = host_->mark();
    ASSERT_EQ(host_->deliver({.name = u"SignInComplete"}).text, u"Success");
    ASSERT_TRUE(host_->waitForLog(hostsim::logFormat(u"SignIn Request Completed"), kBound, from));
    for (const char16_t* ns : {u"Mail.Notifications", u"Chat.Badge"}) {
      from = host_->mark();
      request(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + std::u16string(ns) +
              u"</observer-namespace><type>chat</type><sub-type>mention</sub-type></NEMessage>");
      ASSERT_TRUE(host_->waitForLog(hostsim::logFormat(u"Observer Registered Successfully"), kBound, from));
    }
    first_ = post(u"chat", u"<payload>first mention</payload>");
    second_ = post(u"chat", u"<payload>second mention</payload><metadata><entry key-name=\"pinned\" "
                            u"key-value=\"TRUE\"/></metadata>");
    ASSERT_EQ(host_
                  ->deliver({.sourceId = u"UNCEngine", .name = u"OnReceivingNotification",
                             .data = u"<notifications><notification><notification-id>{SERVER-1}</notification-id>"
                                     u"<type>chat</type><sub-type>server</sub-type><state>READ</state>"
                                     u"<timestamp>1000</timestamp><payload>from the server</payload>"
                                     u"</notification></notifications>"})
                  .text,
              u"Success");
  }
  static void TearDownTestSuite() {
    host_->shutdown();
    delete host_;
    delete dir_;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(copyPath(), ignored);
  }

  static void request(const std::u16string& xml) {
    EXPECT_EQ(host_
                  ->deliver({.sourceId = u"ChatApplet", .sourceVersion = u"2.1", .name = u"zamp.notifications",
                             .data = xml})
                  .text,
              u"");
  }

  // Posts a notification of `type`/mention; returns the acknowledged id.
  static std::string post(const std::u16string& type, const std::u16string& inside) {
    const uint64_t from = host_->mark();
    request(u"<NEMessage action=\"PostNotification\"><notification><type>" + type +
            u"</type><sub-type>mention</sub-type>" + inside +
            u"</notification><additional-info><ack-namespace>Chat.Acks</ack-namespace></additional-info>"
            u"</NEMessage>");
    const auto ack = host_->waitForMessage(hostsim::named(u"Chat.Acks"), kBound, from);
    EXPECT_TRUE(ack);
    return ack ? vosk::toUtf8(ack->xml().text("/NEMessage/notification-id")) : "";
  }

  static std::string live() { return dir_->file("Zendrel/VOSK/DUVData.db"); }
  static std::string copyPath() { return dir_->file("copy.db"); }
  // A copy of the live store, made the way SQLite copies a file in use.
  static std::string copy() {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    EXPECT_EQ(sqlite3_open_v2(live().c_str(), &from, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_open(copyPath().c_str(), &to), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    EXPECT_NE(backup, nullptr);
    if (backup != nullptr) {
      EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
      EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    }
    sqlite3_close(to);
    sqlite3_close(from);
    return copyPath();
  }
  static std::string on(const std::string& db = live()) { return "--db '" + db + "' --user " + kUser + " "; }

  static wexa_test::TempDir* dir_;
  static hostsim::Host* host_;
  static std::string first_;
  static std::string second_;
};

wexa_test::TempDir* WexaStoreTest::dir_ = nullptr;
hostsim::Host* WexaStoreTest::host_ = nullptr;
std::string WexaStoreTest::first_;
std::string WexaStoreTest::second_;

TEST_F(WexaStoreTest, InfoCountsByTypeAndSubtype) {
  const std::string db = copy();
  const Json::Value info = json(store(on(db) + "--json info"));
  EXPECT_EQ(info["schemaVersion"].asInt(), 8);
  EXPECT_EQ(info["notifications"].asInt(), 3);
  EXPECT_EQ(info["observers"].asInt(), 2);
  EXPECT_EQ(info["sizeBytes"].asUInt64(), fs::file_size(db));
  ASSERT_EQ(info["byType"].size(), 2u);
  EXPECT_EQ(info["byType"][0]["subType"].asString(), "mention");
  EXPECT_EQ(info["byType"][0]["count"].asInt(), 2);
  EXPECT_EQ(info["byType"][1]["subType"].asString(), "server");
  EXPECT_EQ(info["byType"][1]["newest"].asInt64(), 1000);
  // The counts the file keeps are those of its rows.
  EXPECT_EQ(info["keptCounts"].asInt(), 2);
  EXPECT_TRUE(info["keptCountsMatch"].asBool());

  // Without --db: the store of the user's data folder.
  const Json::Value byDefault = json(store("--json info", "XDG_DATA_HOME='" + dir_->path() + "'"));
  EXPECT_EQ(byDefault["path"].asString(), live());
  // The engine keeps its open store in the write-ahead log.
  EXPECT_EQ(byDefault["journalMode"].asString(), "wal");
  EXPECT_EQ(byDefault["walBytes"].asUInt64(), fs::file_size(live() + "-wal"));

  const ToolRun text = store(on(db) + "info");
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("schema version  8\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("1970-01-01 00:00:01.000Z"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("kept counts     2 user/type/subtype count(s), as the rows give them\n"), std::string::npos)
      << text.out;

  // Kept counts that are not the rows', and a file without them (an older
  // engine's): the tool reads the rows as before either way.
  struct Case {
    const char* sql;
    const char* line;
    bool present;
  };
  const Case cases[] = {
      {"UPDATE NotificationTypeCount SET Count = Count + 1",
       "kept counts     2 user/type/subtype count(s), NOT as the rows give them\n", true},
      {"DROP TABLE NotificationTypeCount",
       "kept counts     none (the engine makes them from the rows at its next open)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    const Json::Value changed = json(store(on(db) + "--json info"));
    EXPECT_EQ(changed["keptCounts"].isNull(), !c.present);
    EXPECT_FALSE(changed["keptCountsMatch"].asBool());
    EXPECT_EQ(changed["notifications"].asInt(), 3);
    EXPECT_EQ(changed["byType"].size(), 2u);
    const ToolRun changedText = store(on(db) + "info");
    EXPECT_EQ(changedText.status, 0);
    EXPECT_NE(changedText.out.find(c.line), std::string::npos) << changedText.out;
  }
}

TEST_F(WexaStoreTest, ListIsNewestFirstAndDecryptsOnlyWhenAsked) {
  const Json::Value all = json(store(on() + "--json list --type chat"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["notificationId"].asString(), "{SERVER-1}");
  for (Json::ArrayIndex i = 0; i + 1 < all.size(); ++i) {
    EXPECT_GE(all[i]["modifiedTime"].asInt64(), all[i + 1]["modifiedTime"].asInt64());
  }
  for (const Json::Value& n : all) {
    EXPECT_FALSE(n.isMember("payload")) << n;
    EXPECT_GT(n["payloadBytes"].asInt(), 0);
  }
  const ToolRun table = store(on() + "list --type chat");
  EXPECT_EQ(table.out.find("mention\n"), std::string::npos);
  EXPECT_EQ(table.out.find("first mention"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("(encrypted, "), std::string::npos) << table.out;

  const ToolRun decrypted = store(on() + "list --payloads");
  EXPECT_NE(decrypted.out.find("first mention"), std::string::npos) << decrypted.out;
  EXPECT_NE(decrypted.out.find("from the server"), std::string::npos) << decrypted.out;

  const struct {
    std::string filter;
    std::vector<std::string> ids;
  } kCases[] = {
      {"--origin SERVER", {"{SERVER-1}"}},
      {"--origin LOCAL --type chat", {second_, first_}},
      {"--state READ", {"{SERVER-1}"}},
      {"--type nothing", {}},
      {"--limit 1 --origin LOCAL", {second_}},
      {"--until 1000", {"{SERVER-1}"}},
      {"--since 1001 --type chat", {second_, first_}},
      {"--user-id u-42 --subtype server", {"{SERVER-1}"}},
      {"--type \"x' OR '1'='1\"", {}},  // a value, never SQL
  };
  for (const auto& c : kCases) {
    const Json::Value rows = json(store(on() + "--json list " + c.filter));
    std::vector<std::string> ids;
    for (const Json::Value& n : rows) ids.push_back(n["notificationId"].asString());
    EXPECT_EQ(ids, c.ids) << c.filter;
  }
  const Json::Value withPayloads = json(store(on() + "--json list --payloads --origin LOCAL --type chat"));
  ASSERT_EQ(withPayloads.size(), 2u);
  EXPECT_EQ(withPayloads[0]["payload"].asString(), "second mention");
  EXPECT_EQ(withPayloads[1]["payload"].asString(), "first mention");
  // Without the user's id there is no key.
  EXPECT_EQ(store("--db '" + live() + "' list --payloads").status, 2);
}

TEST_F(WexaStoreTest, ShowGivesEveryColumn) {
  const Json::Value n = json(store(on() + "--json show '" + second_ + "' --payload"));
  EXPECT_EQ(n["notificationId"].asString(), second_);
  EXPECT_EQ(n["origin"].asString(), "LOCAL");
  EXPECT_EQ(n["state"].asString(), "NEW");
  EXPECT_EQ(n["userId"].asString(), kUser);
  EXPECT_EQ(n["isPinned"].asString(), "true");
  EXPECT_EQ(n["payload"].asString(), "second mention");

  const ToolRun text = store(on() + "show '" + first_ + "'");
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("NotificationID  " + first_ + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Payload         (encrypted, "), std::string::npos) << text.out;
  EXPECT_EQ(store(on() + "show '{NOT-STORED}'").status, 1);
}

TEST_F(WexaStoreTest, ObserversAndDecryptedSettings) {
  const Json::Value observers = json(store(on() + "--json observers"));
  ASSERT_EQ(observers.size(), 2u);
  EXPECT_EQ(observers[0]["observer"].asString(), "Chat.Badge");
  EXPECT_EQ(observers[1]["observer"].asString(), "Mail.Notifications");
  EXPECT_EQ(observers[1]["sourceId"].asString(), "ChatApplet");
  EXPECT_EQ(observers[1]["sourceVersion"].asString(), "2.1");

  const std::string db = copy();
  ASSERT_TRUE(sql(db, "INSERT INTO NotificationSettings VALUES ('u-42', 'NA', '" +
                          std::string("KLastNotificationResponseNewerTimestamp") + "', '" +
                          encrypted("1767000000000") + "')"));
  const Json::Value settings = json(store(on(db) + "--json settings"));
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0]["key"].asString(), "KLastNotificationResponseNewerTimestamp");
  EXPECT_EQ(settings[0]["value"].asString(), "1767000000000");
  // Another user's key reads nothing and says so.
  const Json::Value foreign = json(store("--db '" + db + "' --user u-43 --json settings"));
  EXPECT_TRUE(foreign[0]["value"].isNull());
  EXPECT_EQ(store("--db '" + db + "' --user u-43 settings").out.find("1767000000000"), std::string::npos);
}

// Each damage is one the engine's start-up checks (or integrity_check)
// find; check says so and what the engine would do.
TEST_F(WexaStoreTest, CheckFindsWhatTheEngineWouldFind) {
  const std::string db = copy();
  const std::string sound = fileBytes(db);
  const struct {
    const char* name;
    std::string damage;  // SQL, or "" for none
    int status;
    const char* finding;
    const char* verdict;
  } kCases[] = {
      {"sound", "", 0, "", "open it as it is"},
      {"old schema", "UPDATE NotificationMeta SET value = '5'", 0, "", "migrate it to version 8"},
      {"no schema row", "DELETE FROM NotificationMeta", 1, "schema version",
       "set the file aside and create a new one with what still reads"},
      {"not a version", "UPDATE NotificationMeta SET value = 'eight'", 1, "schema version",
       "set the file aside and create a new one with what still reads"},
      {"version 0", "UPDATE NotificationMeta SET value = '0'", 1, "schema version",
       "set the file aside and create a new one with what still reads"},
      {"bad timestamp", "INSERT INTO NotificationSettings VALUES ('u-42', 'NA', "
                        "'KLastNotificationResponseNewerTimestamp', '" + encrypted("12a") + "')",
       1, "timestamp setting", "delete the notifications and settings of user u-42 and keep the rest"},
      {"no column", "ALTER TABLE NotificationData RENAME TO Other; CREATE TABLE NotificationData (x)", 1,
       "notification table", "set the file aside and create a new one with what still reads"},
      {"foreign payload", "UPDATE NotificationData SET Data = '00' WHERE Origin = 'SERVER'", 1, "payloads",
       "open it as it is"},
  };
  for (const auto& c : kCases) {
    std::ofstream(db, std::ios::binary | std::ios::trunc) << sound;
    if (!c.damage.empty()) {
      ASSERT_TRUE(sql(db, c.damage)) << c.name;
    }
    const ToolRun r = store(on(db) + "--json check");
    EXPECT_EQ(r.status, c.status) << c.name << r.out;
    const Json::Value v = json(r);
    EXPECT_EQ(v["engineWould"].asString(), c.verdict) << c.name;
    for (const Json::Value& check : v["checks"]) {
      const bool expectedFailure = check["name"].asString() == c.finding;
      EXPECT_EQ(check["result"].asString() == "fail", expectedFailure) << c.name << ": " << check;
    }
  }

  // A damaged page header (the page after the schema's): integrity_check
  // reports it.
  std::string broken = sound;
  const std::size_t pageSize = (static_cast<unsigned char>(sound[16]) << 8) | static_cast<unsigned char>(sound[17]);
  ASSERT_GT(broken.size(), pageSize * 2);
  for (std::size_t i = pageSize; i < pageSize + 12; ++i) broken[i] = '\xFF';
  std::ofstream(db, std::ios::binary | std::ios::trunc) << broken;
  const Json::Value pages = json(store(on(db) + "--json check"));
  EXPECT_FALSE(pages["ok"].asBool()) << pages;

  // Not a database at all.
  std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  const ToolRun garbage = store(on(db) + "check");
  EXPECT_EQ(garbage.status, 1);
  EXPECT_NE(garbage.out.find("the engine would set the file aside and create a new one with what still reads"),
            std::string::npos)
      << garbage.out;
}

// check reads a copy in memory: nothing is written outside the store, so a
// link planted where an earlier version wrote its copy
// ($TMPDIR/wexa-store-PID/snapshot.db) receives nothing.
TEST_F(WexaStoreTest, CheckWritesNoCopyAndFollowsNoPlantedLink) {
  const std::string db = copy();
  wexa_test::TempDir tmp;
  const std::string target = tmp.file("stolen.db");
  // The shell plants the link for its own pid, then becomes wexa-store.
  const ToolRun r = runShell("TMPDIR='" + tmp.path() + "'; export TMPDIR; mkdir -p \"$TMPDIR/wexa-store-$$\" && ln -s '" +
                             target + "' \"$TMPDIR/wexa-store-$$/snapshot.db\" && exec '" + wexaStore().string() +
                             "' " + on(db) + "check");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("At sign-in the engine would open it as it is."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(target));
  // Only what the test planted is there: no other file was made.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    entries.push_back(fs::relative(e.path(), tmp.path()).filename().string());
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], "snapshot.db");
}

// Usage errors: status 2 and one line on stderr that names the option,
// value or command at fault; nothing on stdout.
TEST_F(WexaStoreTest, UsageErrorsNameWhatIsWrong) {
  const std::string db = "--db '" + live() + "' ";
  const struct {
    std::string arguments;
    std::string error;
  } kCases[] = {
      {"frobnicate", "wexa-store: unknown command frobnicate; the commands are info, list, show, observers, settings "
                     "and check"},
      {db + "lsit --limit 2", "wexa-store: unknown command lsit"},
      {"", "wexa-store: no command given"},
      {"--bogus info", "wexa-store: unknown option --bogus"},
      {db + "info --bogus", "wexa-store: unknown option --bogus"},
      {"--db '' info", "wexa-store: --db names no file"},
      {"info --db", "wexa-store: --db needs a value"},
      {db + "list --limit", "wexa-store: --limit needs a value"},
      {db + "list --origin remote", "wexa-store: --origin takes LOCAL or SERVER, not \"remote\""},
      {db + "list --origin local", "wexa-store: --origin takes LOCAL or SERVER, not \"local\""},
      {db + "list --limit 0", "wexa-store: --limit takes a whole number of 1 or more, not \"0\""},
      {db + "list --limit ten", "wexa-store: --limit takes a whole number of 1 or more, not \"ten\""},
      {db + "list --limit 5x", "wexa-store: --limit takes a whole number of 1 or more, not \"5x\""},
      {db + "list --since yesterday", "wexa-store: --since takes milliseconds since the epoch, not \"yesterday\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun r = store(c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The options of the tool come before or after the command alike, and
// --version prints the tool's name and the project's version.
TEST_F(WexaStoreTest, GlobalOptionsGoBeforeOrAfterTheCommand) {
  const std::string db = copy();
  const std::vector<std::string> forms = {
      "--db '" + db + "' --user u-42 --json list --payloads --limit 1",
      "list --db '" + db + "' --json --payloads --user u-42 --limit 1",
      "list --payloads --limit 1 --json --user u-42 --db '" + db + "'",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    const ToolRun r = store(form);
    EXPECT_EQ(r.status, 0) << r.err;
    const Json::Value rows = json(r);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["payload"].asString(), "second mention");
  }
  const ToolRun version = store("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("wexa-store ") + WEXACLIENT_VERSION_STRING + "\n");
}

// A store that cannot be read: the cause and the path in one line, status 2.
TEST_F(WexaStoreTest, AStoreThatCannotBeReadSaysWhy) {
  wexa_test::TempDir tmp;
  const std::string unreadable = tmp.file("unreadable.db");
  fs::copy_file(copy(), unreadable);
  fs::permissions(unreadable, fs::perms::none);
  const struct {
    const char* name;
    std::string path;
    std::string error;
    bool needsNonRoot;
  } kCases[] = {
      {"missing", tmp.file("none.db"), "wexa-store: no store at " + tmp.file("none.db") + ": no such file", false},
      {"a folder", tmp.path(), "wexa-store: cannot open " + tmp.path() + ": it is a folder, not a store file", false},
      {"no read permission", unreadable, "wexa-store: cannot open " + unreadable + ": Permission denied", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads every file
    for (const char* command : {"info", "check"}) {
      const ToolRun r = store("--db '" + c.path + "' " + command);
      EXPECT_EQ(r.status, 2) << command;
      EXPECT_EQ(r.err, c.error + "\n") << command;
    }
  }
}

// A --user that owns nothing in a store of other users' notifications
// checked nothing: that is a failed check, never "0 of 0".
TEST_F(WexaStoreTest, CheckWithAUserWhoOwnsNothingFails) {
  const std::string db = copy();
  const ToolRun r = store("--db '" + db + "' --user u-24 --json check");
  EXPECT_EQ(r.status, 1);
  const Json::Value v = json(r);
  bool found = false;
  for (const Json::Value& check : v["checks"]) {
    if (check["name"].asString() != "payloads") continue;
    found = true;
    EXPECT_EQ(check["result"].asString(), "fail");
    EXPECT_NE(check["detail"].asString().find("no notification of user u-24 is stored"), std::string::npos) << check;
    EXPECT_NE(check["detail"].asString().find("u-42"), std::string::npos) << check;
  }
  EXPECT_TRUE(found) << v;
}

// A file the engine set aside (DUVData.db.damaged-<time>, here one without
// its schema version row and one whose meta page is damaged) is read as any
// store: check says what is wrong, list and show give every row that reads.
TEST_F(WexaStoreTest, ReadsAFileTheEngineSetAside) {
  wexa_test::TempDir folder;
  const std::string aside = folder.file("DUVData.db.damaged-20270105T010203Z");
  const struct {
    const char* name;
    std::string damage;
  } kCases[] = {{"no schema version", "DELETE FROM NotificationMeta"}, {"damaged meta page", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(copy(), aside, fs::copy_options::overwrite_existing);
    if (!c.damage.empty()) {
      ASSERT_TRUE(sql(aside, c.damage));
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(aside.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'NotificationMeta'", -1,
                                   &stmt, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      const int64_t page = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
      sqlite3_close(db);
      std::string bytes = fileBytes(aside);
      const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
      for (std::size_t i = 0; i < 12; ++i) bytes[static_cast<std::size_t>(page - 1) * pageSize + i] = '\xFF';
      std::ofstream(aside, std::ios::binary | std::ios::trunc) << bytes;
    }
    const ToolRun check = store(on(aside) + "--json check");
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_FALSE(json(check)["ok"].asBool());
    const Json::Value all = json(store(on(aside) + "--json list"));
    EXPECT_EQ(all.size(), 3u);
    const Json::Value n = json(store(on(aside) + "--json show '" + second_ + "' --payload"));
    EXPECT_EQ(n["payload"].asString(), "second mention");
  }
}

// Every command leaves the file as it was: same bytes, same time, no journal.
TEST_F(WexaStoreTest, NeverChangesTheFile) {
  const std::string db = copy();
  const std::string before = fileBytes(db);
  const auto time = fs::last_write_time(db);
  for (const char* command : {"info", "list --payloads", "observers", "settings", "check", "--json check"}) {
    EXPECT_EQ(store(on(db) + command).status, 0) << command;
  }
  EXPECT_EQ(store(on(db) + "show '" + first_ + "' --payload").status, 0);
  EXPECT_EQ(fileBytes(db), before);
  EXPECT_EQ(fs::last_write_time(db), time);
  EXPECT_FALSE(fs::exists(db + "-journal"));
  // A missing store is reported, not created.
  EXPECT_EQ(store("--db '" + dir_->file("none.db") + "' info").status, 2);
  EXPECT_FALSE(fs::exists(dir_->file("none.db")));
}

// While another connection holds a store in the rollback journal for
// writing, wexa-store gives up within its short busy timeout instead of
// waiting for it.
TEST_F(WexaStoreTest, GivesUpQuicklyWhenTheFileIsHeld) {
  const std::string db = copy();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  sqlite3_busy_timeout(writer, 5000);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  const ToolRun r = store(on(db) + "list");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_LT(took, kBound);
  EXPECT_EQ(r.err, "wexa-store: another program held " + db +
                       " for writing longer than a quarter of a second (the engine, or a tool writing it); try "
                       "again\n");
  // check copies the file: it gives up as soon, where it used to wait 20 s.
  const auto checkStart = std::chrono::steady_clock::now();
  const ToolRun checked = store(on(db) + "check");
  EXPECT_EQ(checked.status, 3) << checked.out;
  EXPECT_LT(std::chrono::steady_clock::now() - checkStart, kBound);
  // The last line says why (on a slow machine a progress line may come first).
  ASSERT_GE(checked.err.size(), r.err.size());
  EXPECT_EQ(checked.err.substr(checked.err.size() - r.err.size()), r.err) << checked.err;
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(store(on(db) + "list").status, 0);
}

// In the write-ahead log a writer holds nobody up: wexa-store reads the last
// commit while a transaction is open, without meeting it.
TEST_F(WexaStoreTest, ReadsAStoreInTheLogWhileItIsWritten) {
  const std::string db = copy();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "DELETE FROM NotificationData", nullptr, nullptr, nullptr), SQLITE_OK);
  const Json::Value listed = json(store(on(db) + "--json list"));
  EXPECT_EQ(listed.size(), 3u) << "the uncommitted delete is not seen";
  EXPECT_EQ(store(on(db) + "check").status, 0);
  const Json::Value info = json(store(on(db) + "--json info"));
  EXPECT_EQ(info["journalMode"].asString(), "wal");
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// The engine keeps storing and acknowledging posts while wexa-store reads
// the same file over and over.
TEST_F(WexaStoreTest, EngineGoesOnWhileTheToolReads) {
  const uint64_t from = host_->mark();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> runs{0};
  std::thread reader([&] {
    while (!done) {
      const int status = store(on() + (runs % 2 == 0 ? "check" : "list --payloads")).status;
      if (status != 0 && status != 3) ++failures;
      ++runs;
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(post(u"busy", u"<payload>busy " + vosk::toWide(std::to_string(i)) + u"</payload>"));
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(runs, 0);
  // No write of the engine failed or waited out its busy timeout.
  const auto storeFailures = host_->logLines(
      [](const hostsim::LogLine& l) { return l.level >= 40 && l.component == u"NELocalDataManager"; }, from);
  EXPECT_TRUE(storeFailures.empty()) << vosk::toUtf8(storeFailures.front().text);
  const Json::Value rows = json(store(on() + "--json list --type busy"));
  EXPECT_EQ(rows.size(), 60u);
  for (const std::string& id : ids) EXPECT_FALSE(id.empty());
}

}  // namespace
