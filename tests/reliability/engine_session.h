// The reliability suites' common ground: the real plug-in loaded through its
// exports by hostsim, a user signed in through SignInComplete, the real
// database in a temporary local application data folder, and the requests a
// desktop sends. Each suite prints its figures on one line,
//
//   [ figures ] crash (wal): rounds=50 acknowledged=1234 lost=0
//
// and records them as properties of the test. WEXA_RELIABILITY_SOAK=1 in the
// environment makes every suite run its longer variant.
#ifndef WEXA_TESTS_RELIABILITY_ENGINE_SESSION_H_
#define WEXA_TESTS_RELIABILITY_ENGINE_SESSION_H_

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/host.h"
#include "notifications/notification_object.h"
#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/sqlite_db_wrapper.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/real_applet_host.h"
#include "support/store_journal.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace wexa_reliability {

using wexa_test::logLine;
using wexa_test::profileXml;

using namespace std::chrono_literals;
using zendrel::NotificationEngine::SqliteDBWrapper;
using zendrel::NotificationEngine::ValueList;

inline constexpr auto kBound = 15s;
inline constexpr char16_t kApplet[] = u"ChatApplet";
inline constexpr char16_t kPoster[] = u"Chat.Poster";
inline constexpr char16_t kReader[] = u"Chat.Reader";
inline constexpr char16_t kObserver[] = u"Chat.Observer";
inline constexpr char16_t kLocal[] = u"NELocalNotificationsRequestHandler";
inline constexpr char16_t kDelete[] = u"NEDeleteNotificationsRequestHandler";
inline constexpr char16_t kAcked[] =
    u"Send acknowledgment to the source observer for the successful notification posting request";
inline constexpr char16_t kNotAcked[] =
    u"Not able to send acknowledgment for the recent notification posting to the source observer";
inline constexpr char16_t kNotSaved[] =
    u"Unable to save Notification in DB. Notification Posting request not completed.";
inline constexpr char16_t kDeleted[] = u"Successfully delete notification of notificationId = %s";
inline constexpr char16_t kNotDeleted[] = u"Unable to delete notification for notificationId = %s";

inline bool soak() {
  const char* value = std::getenv("WEXA_RELIABILITY_SOAK");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// The figures name the journal the store ran in ("wal" or "rollback").
inline void reportFigures(const std::string& suite, const std::vector<std::pair<std::string, int64_t>>& figures) {
  const std::string journal = wexa_test::storeJournalLabel();
  std::string text = "[ figures ] " + suite + " (" + journal + "):";
  for (const auto& [name, value] : figures) {
    text += " " + name + "=" + std::to_string(value);
    ::testing::Test::RecordProperty(suite + "." + journal + "." + name, std::to_string(value));
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

inline std::u16string wide(const std::string& text) { return vosk::toWide(text); }
inline std::u16string number(int64_t n) { return wide(std::to_string(n)); }

inline std::u16string postXml(const std::u16string& ackNamespace, const std::u16string& context,
                              const std::u16string& payload) {
  return u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
         u"<payload>" +
         payload + u"</payload></notification><additional-info><request-context>" + context +
         u"</request-context><ack-namespace>" + ackNamespace + u"</ack-namespace></additional-info></NEMessage>";
}

inline std::u16string byIdXml(const std::u16string& context, const std::vector<std::u16string>& ids) {
  std::u16string xml = u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + std::u16string(kReader) +
                       u"</requestor-namespace><request-context>" + context + u"</request-context><notification-ids>";
  for (const std::u16string& id : ids) xml += u"<notification-id>" + id + u"</notification-id>";
  return xml + u"</notification-ids></NEMessage>";
}

inline std::u16string byTimeXml(const std::u16string& context) {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
         u"</requestor-namespace><request-context>" + context + u"</request-context></NEMessage>";
}

inline std::u16string deleteByIdXml(const std::u16string& id) {
  return u"<NEMessage action=\"DeleteNotificationsByID\"><requestor-namespace>" + std::u16string(kReader) +
         u"</requestor-namespace><notification-ids><notification-id>" + id +
         u"</notification-id></notification-ids></NEMessage>";
}

inline std::u16string registerXml(const std::u16string& ns) {
  return u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + ns +
         u"</observer-namespace><type>chat</type><sub-type></sub-type></NEMessage>";
}

// "NotificationID" of every row of the file, read over a connection of the
// caller's own; empty when it cannot be read.
inline std::set<std::string> storedIds(const std::u16string& path) {
  SqliteDBWrapper db;
  std::set<std::string> out;
  if (db.openConnection(path) != 0) return out;
  ValueList values;
  if (db.queryValues(values, std::string("SELECT NotificationID FROM NotificationData")) == 0) {
    out.insert(values.begin(), values.end());
  }
  return out;
}

inline std::string integrityCheck(const std::u16string& path) {
  SqliteDBWrapper db;
  if (db.openConnection(path) != 0) return "cannot open: " + db.lastError();
  ValueList values;
  const int32_t rc = db.queryValues(values, std::string("PRAGMA integrity_check"));
  if (rc != 0) return "integrity_check failed: " + db.lastError();
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : "; ") + v;
  return out;
}

// The engine's process-wide objects live once per process. A whole run
// already gives each test a process of its own; when a filter selects
// several tests of this program, each of them runs again in a process of
// its own (this program, filtered to that test), whose output is passed on,
// and the test here only reports that process's result. True when it did so.
inline bool ranInOwnProcess() {
  ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() <= 1) return false;
  const ::testing::TestInfo& info = *unit.current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info.test_suite_name() + "." + info.name();
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return true;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "could not run " << filter;
    return true;
  }
  std::printf("%s", output.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << filter << " failed in its own process";
  return true;
}

// How one post ended.
struct PostOutcome {
  bool ended = false;          // one of the lines that end a post was written
  bool acked = false;          // a PostNotificationAck reached the poster
  std::u16string id;           // the acknowledged id
  bool failureLogged = false;  // a line at level 40 or above since the post
  bool signalled = false;      // an observer other than the poster heard of it
};

class EngineSession : public ::testing::Test {
 protected:
  // kPlugin: the plug-in loaded through its exports. kInProcess: the real
  // applet behind the same entry-point code in this process, so that a test
  // can reach the store's connection. kManual: nothing loaded in SetUp.
  enum class Engine { kPlugin, kInProcess, kManual };
  explicit EngineSession(Engine engine = Engine::kPlugin) : engine_(engine) {}

  void SetUp() override {
    delegated_ = ranInOwnProcess();
    if (delegated_) return;
    dir_.useAsLocalAppData();
    dataHome_ = dir_.path();
    if (engine_ == Engine::kPlugin) {
      ASSERT_TRUE(host_.load()) << host_.loadError();
    } else if (engine_ == Engine::kInProcess) {
      host_.attach(zendrel::NotificationEngine::testing::realAppletEntryPoints());
    }
  }
  void TearDown() override {
    if (started_ && !shutDown_) host_.shutdown();
  }

  void start() {
    started_ = true;
    ASSERT_TRUE(wexa_test::startEngine(host_, kBound));
  }

  void signIn(const std::u16string& userId, const std::u16string& token = u"token",
              const std::u16string& email = u"someone@example.org") {
    ASSERT_TRUE(wexa_test::signInThroughHost(host_, profileXml(userId, token, email), kBound));
  }

  void signOut() { ASSERT_TRUE(wexa_test::signOutThroughHost(host_, kBound)); }

  void shutDown() {
    EXPECT_EQ(host_.shutdown().text, u"Success");
    shutDown_ = true;
  }

  void send(const std::u16string& xml) { wexa_test::sendEngineMessage(host_, kApplet, xml); }

  void registerObserver(const std::u16string& ns) {
    const uint64_t from = host_.mark();
    send(registerXml(ns));
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"), kBound, from));
  }

  [[nodiscard]] bool failureSince(uint64_t from) const {
    return !host_.logLines([](const hostsim::LogLine& l) { return l.level >= 40; }, from).empty();
  }

  PostOutcome post(const std::u16string& context, const std::u16string& payload = u"p") {
    PostOutcome out;
    const uint64_t from = host_.mark();
    send(postXml(kPoster, context, payload));
    const auto ended = [](const hostsim::LogLine& l) {
      return l.component == kLocal && (l.format == kAcked || l.format == kNotAcked || l.format == kNotSaved);
    };
    out.ended = host_.waitForLog(ended, kBound, from).has_value();
    const std::vector<hostsim::SentMessage> acks = host_.messages(hostsim::named(kPoster), from);
    if (!acks.empty()) {
      out.acked = true;
      out.id = acks.front().xml().text("/NEMessage/notification-id");
    }
    out.failureLogged = failureSince(from);
    out.signalled = !host_.messages(hostsim::named(kObserver), from).empty();
    return out;
  }

  // The ids the reader gets back for `ids`; nullopt when no answer came.
  std::optional<std::set<std::u16string>> fetch(const std::vector<std::u16string>& ids) {
    const uint64_t from = host_.mark();
    send(byIdXml(u"fetch", ids));
    const std::optional<hostsim::SentMessage> answer = host_.waitForMessage(hostsim::named(kReader), kBound, from);
    if (!answer) return std::nullopt;
    const std::vector<std::u16string> found = answer->xml().texts("/notifications/notification/notification-id");
    return std::set<std::u16string>(found.begin(), found.end());
  }

  [[nodiscard]] std::u16string databasePath() const { return wide(dataHome_ + "/Zendrel/VOSK/DUVData.db"); }

  const Engine engine_;
  hostsim::Host host_;
  wexa_test::TempDir dir_;
  // The local application data folder the engine uses (dir_ unless a test
  // moves it).
  std::string dataHome_;
  // The test ran in a process of its own; its body returns at once.
  bool delegated_ = false;
  bool started_ = false;
  bool shutDown_ = false;
};

// A notification of user u-17 with the id `id` and the payload "payload of
// <id>", encrypted with the key of the store that NEGlobalData has open, as
// the engine's own posts are stored.
inline zendrel::NotificationEngine::NotificationObject storedNotification(const std::u16string& id) {
  using zendrel::NotificationEngine::NEGlobalData;
  zendrel::NotificationEngine::NotificationObject n;
  n.notificationId = id;
  n.type = u"chat";
  n.subType = u"mention";
  n.userId = u"u-17";
  n.appId = u"HalvaneDesktopUNC";
  n.state = u"NEW";
  n.creationTime = 1000;
  n.modificationTime = 1000;
  zendrel::NotificationEngine::NELocalDataManager& store = NEGlobalData::instance().localDataManager;
  platform::CriticalSectionLock guard(store.lock());
  std::string cipher;
  EXPECT_NE(store.database(), nullptr);
  if (store.database() == nullptr) return n;
  EXPECT_TRUE(store.database()->encryptValue("payload of " + vosk::toUtf8(id), cipher));
  n.storedPayload = vosk::toWide(cipher);
  return n;
}

}  // namespace wexa_reliability

#endif  // WEXA_TESTS_RELIABILITY_ENGINE_SESSION_H_
