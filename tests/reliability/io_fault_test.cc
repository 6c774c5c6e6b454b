// I/O faults under the real plug-in: the fault VFS, made SQLite's default in
// this process (the plug-in shares the system's SQLite library), fails the
// nth write, sync or read of a post, a delete, a sign-in and a migration, once
// or from then on, for every n that the operation reaches. At each point the
// engine must go on, report what it did truthfully (no acknowledgement
// without a stored row, a delete reported done only when it is, the failure
// in the log), and work again once the fault is lifted; at the end every
// acknowledged notification that was not deleted is in the file. The
// power-loss sweeps stop the machine at each write and sync of a creation,
// and at each write, sync, move and folder sync of the heal of a damaged
// store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/store_journal.h"
#include "notifications/notification_object.h"
#include "platform/mutex.h"
#include "reliability/engine_session.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "support/fault_vfs.h"

namespace wexa_reliability {
namespace {

using wexa_test::FaultVfs;

// The VFS lives as long as the process: the plug-in, loaded once, keeps its
// connection open until the process ends.
FaultVfs& processVfs() {
  static FaultVfs* vfs = new FaultVfs();
  return *vfs;
}

struct FaultKind {
  const char* name;
  FaultVfs::Op op;
  FaultVfs::Mode mode;
};

constexpr FaultKind kKinds[] = {
    {"write-once", FaultVfs::Op::kWrite, FaultVfs::Mode::kOnce},
    {"write-on", FaultVfs::Op::kWrite, FaultVfs::Mode::kFromThenOn},
    {"sync-once", FaultVfs::Op::kSync, FaultVfs::Mode::kOnce},
    {"sync-on", FaultVfs::Op::kSync, FaultVfs::Mode::kFromThenOn},
    {"read-once", FaultVfs::Op::kRead, FaultVfs::Mode::kOnce},
    {"read-on", FaultVfs::Op::kRead, FaultVfs::Mode::kFromThenOn},
};

// A failure shows in the log at level 40 or above, or, for a read that only
// made a lookup fail, as SQLite's error text in the lookup's own line.
bool failureShown(const hostsim::Host& host, uint64_t from) {
  return !host.logLines(
                  [](const hostsim::LogLine& l) {
                    return l.level >= 40 || l.text.find(u"Sqlite Error") != std::u16string::npos;
                  },
                  from)
              .empty();
}

class IoFaultTest : public wexa_test::InBothJournals<EngineSession> {
 protected:
  void SetUp() override {
    InBothJournals::SetUp();
    if (!delegated_) (void)processVfs();
  }

  FaultVfs& vfs() { return processVfs(); }

  // Runs `attempt` with the fault armed at n = 1, 2, ... until an attempt no
  // longer reaches it (or the cap); lifts the fault after each attempt.
  void sweep(const char* operation, const std::function<void(const FaultKind&, uint64_t)>& attempt) {
    const uint64_t cap = soak() ? 2000 : 60;
    for (const FaultKind& kind : kKinds) {
      for (uint64_t n = 1; n <= cap; ++n) {
        SCOPED_TRACE(std::string(operation) + " " + kind.name + " n=" + std::to_string(n));
        const uint64_t injected = vfs().faultsInjected();
        vfs().failAt(kind.op, n, kind.mode);
        attempt(kind, n);
        vfs().lift();
        if (::testing::Test::HasFatalFailure()) return;
        if (vfs().faultsInjected() == injected) break;  // past the operation's last one
        ++points_;
      }
    }
  }

  // A post under the fault; then one without it, which must go through.
  void postUnderFault() {
    const std::u16string context = u"c" + number(++serial_);
    const PostOutcome outcome = post(context, u"payload " + context);
    vfs().lift();
    if (!outcome.ended) ++unended_;
    if (outcome.acked) {
      acked_.insert(outcome.id);
    } else {
      EXPECT_TRUE(outcome.failureLogged) << "a post without acknowledgement logged no failure";
      EXPECT_FALSE(outcome.signalled) << "observers were told of a post that was not stored";
    }
    recover();
  }

  // After the fault: the engine takes a post again.
  void recover() {
    const PostOutcome again = post(u"r" + number(++serial_));
    EXPECT_TRUE(again.acked) << "the engine did not recover once the fault was lifted";
    if (again.acked) {
      acked_.insert(again.id);
    } else {
      ++notRecovered_;
    }
  }

  std::optional<bool> stored(const std::u16string& id) {
    const std::optional<std::set<std::u16string>> found = fetch({id});
    if (!found) return std::nullopt;
    return found->count(id) != 0;
  }

  // Every acknowledged notification not deleted since is readable.
  void expectNothingLost(const char* when) {
    std::vector<std::u16string> ids(acked_.begin(), acked_.end());
    const std::optional<std::set<std::u16string>> found = fetch(ids);
    ASSERT_TRUE(found.has_value()) << when;
    for (const std::u16string& id : ids) {
      if (found->count(id) == 0) {
        ++lost_;
        ADD_FAILURE() << when << ": acknowledged notification lost: " << vosk::toUtf8(id);
      }
    }
  }

  void report(const std::string& operation) {
    shutDown();
    const std::set<std::string> rows = storedIds(databasePath());
    for (const std::u16string& id : acked_) {
      if (rows.count(vosk::toUtf8(id)) == 0) ++falseAcks_;
    }
    EXPECT_EQ(integrityCheck(databasePath()), "ok");
    EXPECT_EQ(falseAcks_, 0);
    EXPECT_EQ(unended_, 0);
    EXPECT_GT(points_, 0);
    reportFigures("io_faults." + operation, {{"fault_points", points_},
                                             {"crashes", 0},
                                             {"unended", unended_},
                                             {"false_acknowledgements", falseAcks_},
                                             {"false_delete_reports", falseDeletes_},
                                             {"lost", lost_},
                                             {"not_recovered", notRecovered_}});
  }

  std::set<std::u16string> acked_;
  int64_t serial_ = 0;
  int64_t points_ = 0;
  int64_t unended_ = 0;
  int64_t falseAcks_ = 0;
  int64_t falseDeletes_ = 0;
  int64_t lost_ = 0;
  int64_t notRecovered_ = 0;
};

TEST_P(IoFaultTest, APostUnderAFaultIsAcknowledgedOnlyWhenStored) {
  if (delegated_) return;
  start();
  signIn(u"u-17");
  registerObserver(kObserver);
  recover();
  sweep("post", [&](const FaultKind&, uint64_t) { postUnderFault(); });
  expectNothingLost("after the sweep");
  report("post");
}

TEST_P(IoFaultTest, ADeleteUnderAFaultIsReportedDoneOnlyWhenDone) {
  if (delegated_) return;
  start();
  signIn(u"u-17");
  recover();
  sweep("delete", [&](const FaultKind& kind, uint64_t n) {
    vfs().lift();
    const PostOutcome victim = post(u"v" + number(++serial_));
    ASSERT_TRUE(victim.acked);
    vfs().failAt(kind.op, n, kind.mode);
    const uint64_t from = host_.mark();
    send(deleteByIdXml(victim.id));
    const auto ended = [](const hostsim::LogLine& l) {
      return l.component == kDelete && (l.format == kDeleted || l.format == kNotDeleted);
    };
    const std::optional<hostsim::LogLine> end = host_.waitForLog(ended, kBound, from);
    vfs().lift();
    if (!end) {
      ++unended_;
      return;
    }
    const bool reportedDone = end->format == kDeleted;
    const std::optional<bool> present = stored(victim.id);
    ASSERT_TRUE(present.has_value());
    if (reportedDone == *present) {
      ++falseDeletes_;
      ADD_FAILURE() << (reportedDone ? "reported deleted but still stored" : "reported not deleted but gone");
    }
    if (!reportedDone) {
      EXPECT_TRUE(failureShown(host_, from)) << "a delete not done logged no failure";
    }
    if (*present) {
      // Without the fault the delete goes through.
      const uint64_t again = host_.mark();
      send(deleteByIdXml(victim.id));
      const std::optional<hostsim::LogLine> second = host_.waitForLog(ended, kBound, again);
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->format, kDeleted);
      EXPECT_EQ(stored(victim.id), std::optional<bool>(false));
    }
  });
  expectNothingLost("after the sweep");
  report("delete");
}

TEST_P(IoFaultTest, ASignInUnderAFaultFailsVisiblyAndTheNextOneOpensTheStore) {
  if (delegated_) return;
  start();
  signIn(u"u-17");
  recover();
  recover();
  int64_t failedOpens = 0;
  for (const FaultKind& kind : kKinds) {
    for (uint64_t n = 1; n <= (soak() ? 2000u : 60u); ++n) {
      SCOPED_TRACE(std::string("sign-in ") + kind.name + " n=" + std::to_string(n));
      signOut();
      const uint64_t injected = vfs().faultsInjected();
      vfs().failAt(kind.op, n, kind.mode);
      const uint64_t from = host_.mark();
      signIn(u"u-17");
      vfs().lift();
      const bool reached = vfs().faultsInjected() != injected;
      const bool failed =
          !host_.logLines(hostsim::logFormat(u"Failed to initialize the local data manager. Some Unknown error."), from)
               .empty();
      if (failed) {
        ++failedOpens;
        EXPECT_TRUE(failureShown(host_, from));
        signIn(u"u-17");  // the same user again: the store is opened now
      }
      recover();
      expectNothingLost("after a sign-in under a fault");
      if (::testing::Test::HasFatalFailure()) return;
      if (!reached) break;
      ++points_;
    }
  }
  RecordProperty("failed_opens", std::to_string(failedOpens));
  report("sign_in");
}

TEST_P(IoFaultTest, AMigrationUnderAFaultIsDoneWholeOrAgainAtTheNextSignIn) {
  if (delegated_) return;
  start();
  signIn(u"u-17");
  recover();
  for (const FaultKind& kind : kKinds) {
    for (uint64_t n = 1; n <= (soak() ? 2000u : 60u); ++n) {
      SCOPED_TRACE(std::string("migration ") + kind.name + " n=" + std::to_string(n));
      signOut();
      {
        // The file as the version before the last one left it: migration 8
        // runs at the next sign-in.
        SqliteDBWrapper db;
        ASSERT_EQ(db.openConnection(databasePath()), 0);
        ASSERT_EQ(db.execute(std::string("UPDATE NotificationMeta SET value='7'")), 0);
        ASSERT_TRUE(db.commitOrRollback());
      }
      const uint64_t injected = vfs().faultsInjected();
      vfs().failAt(kind.op, n, kind.mode);
      const uint64_t from = host_.mark();
      signIn(u"u-17");
      vfs().lift();
      const bool reached = vfs().faultsInjected() != injected;
      if (!host_.logLines(hostsim::logFormat(u"Failed to initialize the local data manager. Some Unknown error."), from)
               .empty()) {
        EXPECT_TRUE(failureShown(host_, from));
        signIn(u"u-17");
      }
      recover();
      expectNothingLost("after a migration under a fault");
      {
        SqliteDBWrapper db;
        ASSERT_EQ(db.openConnection(databasePath()), 0);
        ValueList version;
        EXPECT_EQ(db.queryValues(version, std::string("SELECT value FROM NotificationMeta WHERE key='schema_version'")),
                  0);
        EXPECT_EQ(version, ValueList{"8"});
      }
      if (::testing::Test::HasFatalFailure()) return;
      if (!reached) break;
      ++points_;
    }
  }
  report("migration");
}

TEST_P(IoFaultTest, ARegistrationOrDeliveryThatIsNotStoredIsNotReportedAsDone) {
  if (delegated_) return;
  start();
  signIn(u"u-17");
  recover();

  // A registration whose COMMIT cannot sync: refused, and UNCEngine is not
  // asked for notifications of that kind.
  vfs().failAt(FaultVfs::Op::kSync, 1, FaultVfs::Mode::kOnce);
  uint64_t from = host_.mark();
  send(registerXml(kObserver));
  EXPECT_TRUE(
      host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Unable to complete Observer Registration"), kBound, from));
  vfs().lift();
  EXPECT_TRUE(host_.messages(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), from).empty());
  EXPECT_TRUE(failureShown(host_, from));
  registerObserver(kObserver);

  // A delivery whose COMMIT cannot sync: answered "Failure", not logged as
  // created, not signalled, not stored.
  vfs().failAt(FaultVfs::Op::kSync, 1, FaultVfs::Mode::kOnce);
  from = host_.mark();
  const hostsim::Reply reply =
      host_.deliver({.sourceId = u"UNCEngine",
                     .sourceVersion = u"1.0",
                     .name = u"OnReceivingNotification",
                     .data = u"<response><notifications><notification><notification-id>srv-9</notification-id>"
                             u"<type>chat</type><sub-type>mention</sub-type><state>NEW</state><payload>p</payload>"
                             u"</notification></notifications></response>"});
  vfs().lift();
  EXPECT_EQ(reply.text, u"Failure");
  EXPECT_TRUE(
      host_.logLines(hostsim::logFormat(u"Successfully created notification with notification ID: %s"), from).empty());
  EXPECT_FALSE(
      host_.logLines(hostsim::logFormat(u"Unable to  create notification for notification ID: %s"), from).empty());
  EXPECT_TRUE(host_.messages(hostsim::named(kObserver), from).empty());
  EXPECT_EQ(stored(u"srv-9"), std::optional<bool>(false));

  // Without the fault both go through.
  const PostOutcome after = post(u"after");
  EXPECT_TRUE(after.acked);
  EXPECT_TRUE(after.signalled);
  shutDown();
}

// A machine that stops: from the nth write or sync of a notification's
// creation on, nothing more reaches the disk, and what was never synced is
// lost (the fault VFS drops it). The store classes run in this process, so
// that the "restart" opens the file anew as the engine's next start does:
// integrity_check says "ok" and every notification whose creation reported
// success is there with its payload.
using zendrel::NotificationEngine::NEGlobalData;
using zendrel::NotificationEngine::NELocalDataManager;
using zendrel::NotificationEngine::NotificationObject;

class PowerLossTest : public wexa_test::InBothJournals<::testing::Test> {
 protected:
  void SetUp() override {
    InBothJournals::SetUp();
    delegated_ = ranInOwnProcess();
    if (delegated_) return;
    (void)processVfs();
    dir_.useAsLocalAppData();
    NEGlobalData& global = NEGlobalData::instance();
    global.configurationManager.setDefaultConfiguration();
    global.currentUser = user_;
  }

  static NotificationObject notification(const std::u16string& id) { return storedNotification(id); }

  // 1, and a failure of the test, when the file at `path` fails SQLite's
  // integrity check; 0 when it is whole.
  static int64_t damagedOnDisk(const std::u16string& path) {
    const std::string integrity = integrityCheck(path);
    if (integrity == "ok") return 0;
    ADD_FAILURE() << "integrity_check: " << integrity;
    return 1;
  }

  // How many of `acked` the open store no longer holds with their own
  // payload; each is a failure of the test, reported with `why`.
  static int64_t lostFrom(NELocalDataManager& store, const std::set<std::u16string>& acked, const char* why) {
    std::vector<std::unique_ptr<NotificationObject>> found;
    (void)store.getNotificationsByIds({acked.begin(), acked.end()}, u"HalvaneDesktopUNC", found);
    std::set<std::u16string> back;
    for (const auto& f : found) {
      if (f->storedPayload == u"payload of " + f->notificationId) back.insert(f->notificationId);
    }
    int64_t lost = 0;
    for (const std::u16string& a : acked) {
      if (back.count(a) == 0) {
        ++lost;
        ADD_FAILURE() << why << ": " << vosk::toUtf8(a);
      }
    }
    return lost;
  }

  const zendrel::NotificationEngine::NEUserInfo user_{u"Name of u-17", u"u-17@example.org", u"u-17"};
  wexa_test::TempDir dir_;
  bool delegated_ = false;
};

TEST_P(PowerLossTest, WhatACreationReportedStoredSurvivesTheLossOfEverythingUnsynced) {
  if (delegated_) return;
  NELocalDataManager& store = NEGlobalData::instance().localDataManager;
  FaultVfs& vfs = processVfs();
  const std::u16string path = wide(dir_.path() + "/Zendrel/VOSK/DUVData.db");
  std::set<std::u16string> acked;
  int64_t points = 0;
  int64_t lost = 0;
  int64_t damaged = 0;
  int64_t serial = 0;
  for (const FaultVfs::Op op : {FaultVfs::Op::kWrite, FaultVfs::Op::kSync}) {
    for (uint64_t n = 1; n <= (soak() ? 2000u : 60u); ++n) {
      SCOPED_TRACE(std::string(op == FaultVfs::Op::kWrite ? "write" : "sync") + " n=" + std::to_string(n));
      ASSERT_TRUE(store.initializeDatabase(user_));
      store.closeDatabase();  // nothing of the opening left open
      ASSERT_TRUE(store.initializeDatabase(user_));
      const std::u16string id = u"n-" + number(++serial);
      const NotificationObject record = notification(id);
      const uint64_t injected = vfs.faultsInjected();
      vfs.failAt(op, n, FaultVfs::Mode::kCrash);
      const bool created = store.createNotification(record);
      store.closeDatabase();
      vfs.dropUnsyncedWrites();
      vfs.lift();
      const bool reached = vfs.faultsInjected() != injected;
      if (created) acked.insert(id);

      damaged += damagedOnDisk(path);
      ASSERT_TRUE(store.initializeDatabase(user_));
      lost += lostFrom(store, acked, "created before the crash, gone after it");
      store.closeDatabase();
      if (!reached) break;
      ++points;
    }
  }
  EXPECT_GT(points, 0);
  EXPECT_FALSE(acked.empty());
  reportFigures("io_faults.power_loss", {{"crash_points", points},
                                         {"created", static_cast<int64_t>(acked.size())},
                                         {"lost", lost},
                                         {"damaged", damaged}});
}

// A machine that stops in the middle of a heal: from the nth write, sync,
// move or folder sync of the heal of a damaged store (and of the first
// creation after it) on, nothing more reaches the disk, and what was never
// synced is lost, the move of the rebuilt file included when its folder was
// not synced. At the next start the store opens whole, holds every
// notification whose creation reported success, and no copy of the heal is
// left beside it.
TEST_P(PowerLossTest, WhatWasStoredSurvivesAPowerLossAnywhereInAHeal) {
  if (delegated_) return;
  NELocalDataManager& store = NEGlobalData::instance().localDataManager;
  FaultVfs& vfs = processVfs();
  const std::string folder = dir_.path() + "/Zendrel/VOSK";
  const std::u16string path = wide(folder + "/DUVData.db");
  std::set<std::u16string> acked;
  int64_t points = 0;
  int64_t lost = 0;
  int64_t damaged = 0;
  int64_t leftovers = 0;
  int64_t healed = 0;
  int64_t serial = 0;
  constexpr int kSeeded = 40;
  const struct {
    const char* name;
    FaultVfs::Op op;
  } kOps[] = {{"write", FaultVfs::Op::kWrite},
              {"sync", FaultVfs::Op::kSync},
              {"move", FaultVfs::Op::kRename},
              {"folder sync", FaultVfs::Op::kFolderSync}};
  for (const auto& o : kOps) {
    for (uint64_t n = 1; n <= (soak() ? 4000u : 400u); ++n) {
      SCOPED_TRACE(std::string(o.name) + " n=" + std::to_string(n));
      ASSERT_TRUE(store.initializeDatabase(user_));
      // Enough rows for the copy to span several pages.
      if (serial < kSeeded) {
        for (; serial < kSeeded;) {
          const std::u16string id = u"seed-" + number(++serial);
          ASSERT_TRUE(store.createNotification(notification(id)));
          acked.insert(id);
        }
      }
      store.markDamagedForTesting();
      const uint64_t injected = vfs.faultsInjected();
      vfs.failAt(o.op, n, FaultVfs::Mode::kCrash);
      if (store.healIfDamaged() == NELocalDataManager::HealOutcome::kRebuilt) ++healed;
      const std::u16string id = u"h-" + number(++serial);
      const bool created = store.isReady() && store.createNotification(notification(id));
      store.closeDatabase();
      vfs.dropUnsyncedWrites();
      vfs.lift();
      const bool reached = vfs.faultsInjected() != injected;
      if (created) acked.insert(id);

      damaged += damagedOnDisk(path);
      ASSERT_TRUE(store.initializeDatabase(user_));
      if (std::filesystem::exists(folder + "/DUVData.db-rebuild") ||
          std::filesystem::exists(folder + "/DUVData.db-rebuild-journal")) {
        ++leftovers;
        ADD_FAILURE() << "a copy of the heal is left beside the store";
      }
      lost += lostFrom(store, acked, "stored before the power loss, gone after it");
      store.closeDatabase();
      if (!reached) break;
      ++points;
    }
  }
  EXPECT_GT(points, 0);
  EXPECT_GT(healed, 0);
  reportFigures("io_faults.power_loss_in_heal", {{"crash_points", points},
                                                 {"heals_completed", healed},
                                                 {"acknowledged", static_cast<int64_t>(acked.size())},
                                                 {"lost", lost},
                                                 {"damaged", damaged},
                                                 {"copies_left", leftovers}});
}

INSTANTIATE_TEST_SUITE_P(Journals, IoFaultTest, wexa_test::kStoreJournals, wexa_test::journalName);
INSTANTIATE_TEST_SUITE_P(Journals, PowerLossTest, wexa_test::kStoreJournals, wexa_test::journalName);

}  // namespace
}  // namespace wexa_reliability
