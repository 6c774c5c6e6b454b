// Crashes: a child process (wexa-crash-poster) loads the real plug-in and
// posts with an acknowledgement namespace, telling this process each
// acknowledged id as the engine sends it; it is killed with SIGKILL at a
// random moment. This process then opens the file as the engine's next start
// does: PRAGMA integrity_check must say "ok" and every notification ever
// acknowledged must be there with its payload. A child posts at most
// kPostsPerRound notifications. 50 rounds here;
// WEXA_RELIABILITY_SOAK=1 runs 1000.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/db_damage.h"
#include "support/store_journal.h"
#include "notifications/notification_object.h"
#include "reliability/engine_session.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "store/ne_local_data_manager.h"
#include "store/store_file.h"

namespace wexa_reliability {
namespace {

using zendrel::NotificationEngine::NEGlobalData;
using zendrel::NotificationEngine::NEUserInfo;
using zendrel::NotificationEngine::NotificationObject;

constexpr char16_t kUser[] = u"u-17";

// What a test does while a child runs, after each read of its output: true
// ends the child at once.
using WhileRunning = std::function<bool(const std::map<std::string, std::string>& acked)>;

// One child: started, read until it is ready, killed after `delay` (or when
// `meanwhile` says so), read to the end. The acknowledgements it reported go
// to `acked` (id -> payload). False when it never got ready.
bool runChild(std::chrono::milliseconds delay, int64_t most, std::map<std::string, std::string>& acked,
              const WhileRunning& meanwhile = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = WEXA_CRASH_POSTER;
  std::string user = "u-17";
  std::string limit = std::to_string(most);
  char* argv[] = {program.data(), user.data(), limit.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return false;
  }

  std::string pending;
  bool ready = false;
  const auto take = [&](const std::string& line) {
    if (line == "ready") ready = true;
    std::istringstream in(line);
    std::string word, id, context;
    if (in >> word >> id >> context && word == "ack") acked[id] = "payload of " + context;
  };
  const auto readSome = [&](int timeoutMs) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      take(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    return true;
  };

  const auto readyBy = std::chrono::steady_clock::now() + kBound;
  while (!ready && std::chrono::steady_clock::now() < readyBy) {
    if (!readSome(100) && ::waitpid(pid, nullptr, WNOHANG) == pid) break;
  }
  if (ready) {
    const auto killAt = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < killAt) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now());
      (void)readSome(static_cast<int>(std::min<int64_t>(100, std::max<int64_t>(1, left.count()))));
      if (meanwhile && meanwhile(acked)) break;
    }
  }
  ::kill(pid, SIGKILL);
  while (readSome(1000)) {
  }
  ::close(out[0]);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return ready;
}

class CrashTest : public wexa_test::InBothJournals<::testing::Test> {
 protected:
  void SetUp() override {
    InBothJournals::SetUp();
    delegated_ = ranInOwnProcess();
    if (delegated_) return;
    dir_.useAsLocalAppData();
  }

  // The engine's next start, in this process: the store opened for the user,
  // every acknowledged id read back. Returns the number missing or with
  // another payload.
  // With `clear`, the notifications are deleted afterwards.
  int64_t lostAfterRestart(const std::map<std::string, std::string>& acked, bool clear) {
    NEGlobalData& global = NEGlobalData::instance();
    global.configurationManager.setDefaultConfiguration();
    const NEUserInfo user(u"Name of u-17", u"u-17@example.org", kUser);
    global.currentUser = user;
    EXPECT_TRUE(global.localDataManager.initializeDatabase(user));
    std::vector<std::u16string> ids;
    for (const auto& [id, payload] : acked) ids.push_back(wide(id));
    std::vector<std::unique_ptr<NotificationObject>> found;
    (void)global.localDataManager.getNotificationsByIds(ids, u"HalvaneDesktopUNC", found);
    if (clear) {
      // Below the purge trigger: past it the engine drops the oldest
      // notifications by design.
      EXPECT_TRUE(global.localDataManager.deleteNotifications("HalvaneDesktopUNC", "", ""));
    }
    global.localDataManager.closeDatabase();
    std::map<std::string, std::string> read;
    for (const auto& n : found) read[vosk::toUtf8(n->notificationId)] = vosk::toUtf8(n->storedPayload);
    int64_t lost = 0;
    for (const auto& [id, payload] : acked) {
      const auto it = read.find(id);
      if (it == read.end() || it->second != payload) {
        ++lost;
        ADD_FAILURE() << "acknowledged notification " << id << (it == read.end() ? " is gone" : " lost its payload");
      }
    }
    return lost;
  }

  wexa_test::TempDir dir_;
  bool delegated_ = false;
};

// The engine's default "NEDBPurgingTriggerLimit".
constexpr int64_t kPurgeTrigger = 1500;
// A round stores at most this many rows, acknowledged or not: posts that
// share commits make rounds of many hundreds.
constexpr int64_t kPostsPerRound = 700;

TEST_P(CrashTest, EveryAcknowledgedNotificationSurvivesASigkillWithItsPayload) {
  if (delegated_) return;
  const int rounds = soak() ? 1000 : 50;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(0, 250);
  const std::u16string path = wide(dir_.path() + "/Zendrel/VOSK/DUVData.db");

  std::map<std::string, std::string> acked;
  int64_t lost = 0;
  int64_t damaged = 0;
  int64_t verified = 0;  // acknowledged, checked and deleted again
  int64_t storedAtMost = 0;  // rows in the store since it was last cleared
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(runChild(std::chrono::milliseconds(delayMs(random)), kPostsPerRound, acked))
        << "the child never got ready";
    storedAtMost += kPostsPerRound;
    const std::string integrity = integrityCheck(path);
    if (integrity != "ok") {
      ++damaged;
      ADD_FAILURE() << "integrity_check: " << integrity;
    }
    // Cleared before the next round could reach the purge trigger: past it
    // the engine drops the oldest rows by design.
    const bool clear = storedAtMost + kPostsPerRound >= kPurgeTrigger;
    lost += lostAfterRestart(acked, clear);
    if (clear) {
      verified += static_cast<int64_t>(acked.size());
      acked.clear();
      storedAtMost = 0;
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  EXPECT_GT(verified + static_cast<int64_t>(acked.size()), 0);
  reportFigures("crash", {{"rounds", rounds},
                          {"acknowledged", verified + static_cast<int64_t>(acked.size())},
                          {"lost", lost},
                          {"damaged", damaged}});
}

// Two engines on one store, in two processes: the child (the real plug-in)
// posts while this process's store finds the file damaged and heals it. The
// heal holds the file's exclusive lock from the copy through the move, and
// the child opens the new file once it sees that the file at the path is
// another one: no acknowledged post of either engine is lost, and both
// accept posts again within ten seconds of the heal.
TEST_P(CrashTest, TwoEnginesOnOneStoreLoseNothingAcrossAHeal) {
  if (delegated_) return;
  using zendrel::NotificationEngine::NELocalDataManager;
  NEGlobalData& global = NEGlobalData::instance();
  global.configurationManager.setDefaultConfiguration();
  const NEUserInfo user(u"Name of u-17", u"u-17@example.org", kUser);
  global.currentUser = user;
  NELocalDataManager& store = global.localDataManager;
  ASSERT_TRUE(store.initializeDatabase(user));
  const std::u16string path = wide(dir_.path() + "/Zendrel/VOSK/DUVData.db");
  const std::optional<zendrel::NotificationEngine::StoreFile::Identity> before =
      zendrel::NotificationEngine::StoreFile::identityOf(path);

  constexpr std::size_t kBeforeHeal = 100;
  constexpr std::size_t kAfterHeal = 100;
  std::map<std::string, std::string> acked;
  std::vector<std::u16string> ours;
  std::size_t ackedAtHeal = 0;
  std::size_t oursAtHeal = 0;
  bool healed = false;
  int64_t now = 0;
  std::chrono::steady_clock::time_point healedAt;
  const auto postOurs = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::u16string id = wide("{PARENT-" + std::to_string(ours.size()) + "}");
      if (store.createNotification(storedNotification(id))) ours.push_back(id);
    }
  };
  ASSERT_TRUE(runChild(std::chrono::duration_cast<std::chrono::milliseconds>(4 * kBound), 1000, acked,
                       [&](const std::map<std::string, std::string>& soFar) {
                         if (!healed && soFar.size() >= kBeforeHeal) {
                           postOurs(10);
                           store.markDamagedForTesting();
                           // A try that finds the file held by the child's
                           // write waits for the next one (an hour on).
                           for (int attempt = 0; attempt < 20 && !healed; ++attempt, now += 3'600'000) {
                             healed = store.healIfDamaged(now) == NELocalDataManager::HealOutcome::kRebuilt;
                           }
                           healedAt = std::chrono::steady_clock::now();
                           ackedAtHeal = soFar.size();
                           oursAtHeal = ours.size();
                           postOurs(10);
                         }
                         // Within ten seconds the child stores again.
                         return healed && (soFar.size() >= ackedAtHeal + kAfterHeal ||
                                           std::chrono::steady_clock::now() - healedAt > 10s);
                       }))
      << "the child never got ready";
  ASSERT_TRUE(healed);
  EXPECT_NE(zendrel::NotificationEngine::StoreFile::identityOf(path), before);
  EXPECT_GE(acked.size(), ackedAtHeal + kAfterHeal) << "the child stored nothing more after the heal";
  // A post that meets the other engine's write is refused (SQLite's busy),
  // never lost; this store too stores again after its heal.
  EXPECT_GT(ours.size(), oursAtHeal);
  store.closeDatabase();
  std::map<std::string, std::string> every = acked;
  for (const std::u16string& id : ours) every[vosk::toUtf8(id)] = "payload of " + vosk::toUtf8(id);
  const int64_t lost = lostAfterRestart(every, /*clear=*/false);
  EXPECT_EQ(integrityCheck(path), "ok");
  reportFigures("crash.two_engines_one_store",
                {{"acknowledged_child", static_cast<int64_t>(acked.size())},
                 {"acknowledged_after_heal", static_cast<int64_t>(acked.size() - ackedAtHeal)},
                 {"acknowledged_parent", static_cast<int64_t>(ours.size())},
                 {"lost", lost}});
}

// Two engines on one store again, the child (the real plug-in) posting
// while this process signs in and finds the file unusable (its meta
// table's page damaged): the sign-in sets the file aside under its
// exclusive lock and puts a new one in its place with every row the old
// one still gives. The child notices at its next write or worker pass that
// the file at the path is a new one and goes on there. Every post the
// child had acknowledged before the set-aside is in the set-aside file, and
// in the new one as well; every post it acknowledged is in the new file.
TEST_P(CrashTest, TwoEnginesOnOneStoreLoseNothingAcrossASetAsideAtSignIn) {
  if (delegated_) return;
  using zendrel::NotificationEngine::NELocalDataManager;
  using zendrel::NotificationEngine::StoreFile;
  NEGlobalData& global = NEGlobalData::instance();
  global.configurationManager.setDefaultConfiguration();
  const NEUserInfo user(u"Name of u-17", u"u-17@example.org", kUser);
  global.currentUser = user;
  NELocalDataManager& store = global.localDataManager;
  const std::string db = dir_.path() + "/Zendrel/VOSK/DUVData.db";
  const std::u16string path = wide(db);

  constexpr std::size_t kBeforeSetAside = 100;
  constexpr std::size_t kAfterSetAside = 100;
  std::map<std::string, std::string> acked;
  std::map<std::string, std::string> before;  // acknowledged before the sign-in began
  std::size_t ackedAtSetAside = 0;
  bool setAside = false;
  std::chrono::steady_clock::time_point setAsideAt;
  ASSERT_TRUE(runChild(std::chrono::duration_cast<std::chrono::milliseconds>(4 * kBound), 1000, acked,
                       [&](const std::map<std::string, std::string>& soFar) {
                         if (!setAside && soFar.size() >= kBeforeSetAside) {
                           // The meta table's page, as the child's log last
                           // left it, copied into the file and damaged there.
                           ValueList root;
                           {
                             SqliteDBWrapper own;
                             EXPECT_EQ(own.openConnection(path), 0);
                             for (int i = 0; i < 100; ++i) {
                               ValueList result;
                               if (own.queryValues(result, std::string("PRAGMA wal_checkpoint(TRUNCATE)")) == 0 &&
                                   !result.empty() && result[0] == "0") {
                                 break;
                               }
                             }
                             EXPECT_EQ(own.queryValues(root, std::string("SELECT rootpage FROM sqlite_master WHERE "
                                                                         "name = 'NotificationMeta'")),
                                       0);
                           }
                           EXPECT_EQ(root.size(), 1u);
                           if (root.size() != 1) return true;
                           wexa_test::fillPage(db, std::stoll(root[0]), '\xff', 0, 64);
                           before = soFar;
                           // A sign-in that meets the child's write keeps the
                           // file for the next one.
                           for (int attempt = 0; attempt < 20 && !setAside; ++attempt) {
                             setAside = store.initializeDatabase(user);
                           }
                           setAsideAt = std::chrono::steady_clock::now();
                           ackedAtSetAside = soFar.size();
                         }
                         // Within ten seconds the child stores again.
                         return setAside && (soFar.size() >= ackedAtSetAside + kAfterSetAside ||
                                             std::chrono::steady_clock::now() - setAsideAt > 10s);
                       }))
      << "the child never got ready";
  ASSERT_TRUE(setAside);
  const std::vector<std::u16string> asides = StoreFile::setAsideFiles(path);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_GE(acked.size(), ackedAtSetAside + kAfterSetAside) << "the child stored nothing more after the set-aside";
  store.closeDatabase();
  // The set-aside file keeps what it held; it is read as any store file is.
  const std::set<std::string> inAside = storedIds(asides.front());
  int64_t lostFromAside = 0;
  for (const auto& [id, payload] : before) {
    if (inAside.count(id) == 0) {
      ++lostFromAside;
      ADD_FAILURE() << "acknowledged notification " << id << " is not in the set-aside file";
    }
  }
  const int64_t lost = lostAfterRestart(acked, /*clear=*/false);
  EXPECT_EQ(integrityCheck(path), "ok");
  reportFigures("crash.two_engines_set_aside_at_sign_in",
                {{"acknowledged_child", static_cast<int64_t>(acked.size())},
                 {"acknowledged_before_set_aside", static_cast<int64_t>(before.size())},
                 {"acknowledged_after_set_aside", static_cast<int64_t>(acked.size() - ackedAtSetAside)},
                 {"lost_from_set_aside_file", lostFromAside},
                 {"lost", lost}});
}

INSTANTIATE_TEST_SUITE_P(Journals, CrashTest, wexa_test::kStoreJournals, wexa_test::journalName);

}  // namespace
}  // namespace wexa_reliability
