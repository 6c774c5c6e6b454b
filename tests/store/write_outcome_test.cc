// Every write of the store reports what its COMMIT did. Each operation runs
// once with a real I/O fault under its COMMIT (the fault VFS fails the
// journal's write or sync, as a full or failing disk does) and must then
// report failure, log it at level 40, leave no transaction open and no trace
// in the file; run again without the fault it succeeds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notifications/ne_observers.h"
#include "notifications/notification_object.h"
#include "platform/mutex.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/sqlite_db_wrapper.h"
#include "store/user_store_fixture.h"
#include "support/fault_vfs.h"
#include "support/log_capture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::kTestUserId;
using testing::manager;
using wexa_test::FaultVfs;
using wexa_test::LogCapture;

constexpr char16_t kApp[] = u"HalvaneDesktopUNC";

std::string narrow(const std::u16string &text) { return vosk::toUtf8(text); }

// Builds a row with a fixed user, app, type and subtype, so that cases differ just by id, state
// and payload. The payload is encrypted by the store's own database, so the store must be open
// when this runs. The lock taken here is released on return; used as an argument of a manager()
// call, the function has finished before that call begins.
NotificationObject notification(const std::u16string &id, const std::u16string &state = u"NEW") {
  NotificationObject n;
  n.notificationId = id;
  n.type = u"chat";
  n.subType = u"mention";
  n.userId = kTestUserId;
  n.appId = kApp;
  n.state = state;
  // Both times lie below the limit of 5000 that the purgeOlderThan case passes, which makes its
  // row old enough to go.
  n.creationTime = 1000;
  n.modificationTime = 1001;
  platform::CriticalSectionLock guard(manager().lock());
  std::string cipher;
  EXPECT_TRUE(manager().database()->encryptValue("payload of " + narrow(id), cipher));
  n.storedPayload = vosk::toWide(cipher);
  return n;
}

NEObservers observer(const std::u16string &ns, const std::u16string &type, const std::u16string &subtype) {
  return NEObservers(type, subtype, {kApp}, ObserverTarget{ns, u"Src", u"1.0", 0});
}

// What the store holds, over the store's own connection.
std::string snapshot() {
  platform::CriticalSectionLock guard(manager().lock());
  EncryptedSqliteDbWrapper &db = *manager().database();
  std::string out;
  // ORDER BY 1 sorts by the joined text, so two snapshots can be compared as strings whatever
  // order the rows were written in.
  for (const char *query : {"SELECT NotificationID || '|' || State || '|' || Data FROM "
                            "NotificationData ORDER BY 1",
                            "SELECT Observer || '|' || Type || '|' || SubType FROM "
                            "NotificationListeners ORDER BY 1",
                            "SELECT Key || '|' || Value FROM NotificationSettings ORDER BY 1"}) {
    ValueList values;
    (void)db.queryValues(values, std::string(query));
    for (const std::string &v : values) out += v + "\n";
    out += "--\n";
  }
  return out;
}

// Takes a return of -1 from commit() as the sign that there was nothing to commit. The probe is
// not passive: it asks for a commit, so a transaction left open would be ended by it and its
// changes would show in the next snapshot.
bool transactionOpen() {
  platform::CriticalSectionLock guard(manager().lock());
  return manager().database()->commit() != -1;
}

// `operation` runs twice on the same prepared rows, first with the fault and then without, so it
// must build what it needs anew on each call. It returns true for success, and its success must
// change what snapshot() reads.
struct WriteCase {
  const char *name;
  std::function<void()> prepare;  // committed before the fault is armed
  std::function<bool()> operation;
};

// Each case names its rows after `tag`, so that the cases can run again in
// the same store.
std::vector<WriteCase> writeCases(const std::u16string &tag) {
  // The lambdas hold `tag` by value because the caller passes a temporary string that is gone
  // before the loop over the cases starts. Notifications and observers are built inside the
  // lambdas, when a case runs, and not when the list is made.
  return {
      {"createNotification", [tag] {}, [tag] { return manager().createNotification(notification(u"new" + tag)); }},
      {"updateNotificationMeta", [tag] { ASSERT_TRUE(manager().createNotification(notification(u"m" + tag))); },
       [tag] { return manager().updateNotificationMeta(notification(u"m" + tag, u"READ")); }},
      {"updateNotificationData", [tag] { ASSERT_TRUE(manager().createNotification(notification(u"d" + tag))); },
       [tag] { return manager().updateNotificationData(u"d" + tag, kApp, notification(u"d2" + tag).storedPayload); }},
      {"deleteNotification", [tag] { ASSERT_TRUE(manager().createNotification(notification(u"x" + tag))); },
       [tag] { return manager().deleteNotification(narrow(u"x" + tag), narrow(kApp)); }},
      {"deleteNotifications", [tag] { ASSERT_TRUE(manager().createNotification(notification(u"y" + tag))); },
       [tag] { return manager().deleteNotifications(narrow(kApp), "chat", ""); }},
      {"registerObserver", [tag] { ASSERT_TRUE(manager().registerObserver(observer(u"Obs.A" + tag, u"chat", u"s1"))); },
       [tag] { return manager().registerObserver(observer(u"Obs.A" + tag, u"chat", u"")); }},
      {"registerObservers", [tag] {},
       [tag] {
         // Built within the operation, so the second run starts from a full list again.
         std::vector<std::unique_ptr<INEObservers>> list;
         list.push_back(std::make_unique<NEObservers>(observer(u"Obs.B" + tag, u"chat", u"s2")));
         return manager().registerObservers(list);
       }},
      {"unregisterObserver",
       [tag] { ASSERT_TRUE(manager().registerObserver(observer(u"Obs.C" + tag, u"chat", u"s3"))); },
       [tag] { return manager().unregisterObserver(observer(u"Obs.C" + tag, u"chat", u"s3")); }},
      {"deleteSetting",
       [tag] {
         // The row is written straight through the database wrapper, so this lambda has to take
         // the lock and end the transaction itself. Without the commit at its end the test would
         // find a transaction open before the fault is armed.
         platform::CriticalSectionLock guard(manager().lock());
         EncryptedSqliteDbWrapper &db = *manager().database();
         std::string cipher;
         ASSERT_TRUE(db.encryptValue("42", cipher));
         ColumnMap row{
             {"AppID", narrow(kApp)}, {"Key", "K" + narrow(tag)}, {"UserID", narrow(kTestUserId)}, {"Value", cipher}};
         SqliteDBWrapper::quoteColumnValues(row);
         ASSERT_TRUE(db.insertOrReplaceRow(row, "NotificationSettings"));
         ASSERT_TRUE(db.commitOrRollback());
       },
       [tag] { return manager().deleteSetting(u"K" + tag, false); }},
      {"purgeOlderThan", [tag] { ASSERT_TRUE(manager().createNotification(notification(u"old" + tag))); },
       [tag] { return manager().purgeOlderThan(5000, "chat", "mention") == 0; }},
  };
}

struct Fault {
  const char *name;
  FaultVfs::Op op;
  FaultVfs::Mode mode;
  int code;
};

class WriteOutcomeTest : public testing::UserStoreFixture {
 protected:
  // Made before the fixture's SetUp opens the store, so that its file goes
  // through the fault VFS.
  FaultVfs vfs_;
};

TEST_F(WriteOutcomeTest, AFailedCommitIsAFailedOperationThatLeavesNothingBehind) {
  // With three faults and ten cases the body runs 30 times in one store. The fault's name is the
  // tag, so the rows of one round do not meet those of the next.
  const Fault kFaults[] = {
      {"JournalSyncOnce", FaultVfs::Op::kSync, FaultVfs::Mode::kOnce, 0},
      {"WriteOnce", FaultVfs::Op::kWrite, FaultVfs::Mode::kOnce, 0},
      {"DiskFull", FaultVfs::Op::kWrite, FaultVfs::Mode::kFromThenOn, SQLITE_FULL},
  };
  for (const Fault &fault : kFaults) {
    for (const WriteCase &c : writeCases(vosk::toWide(fault.name))) {
      SCOPED_TRACE(std::string(fault.name) + " " + c.name);
      c.prepare();
      // A transaction left over from the preparation would be mixed with the one under test, and
      // the failure could no longer be put down to the operation's own COMMIT.
      ASSERT_FALSE(transactionOpen());
      const std::string before = snapshot();

      // A new capture for each case, so an error line logged by an earlier case cannot satisfy the
      // check below.
      LogCapture logs;
      // Armed after the preparation and the first snapshot, so that the first matching file
      // operation belongs to the operation under test.
      vfs_.failAt(fault.op, 1, fault.mode, fault.code);
      const uint64_t injected = vfs_.faultsInjected();
      EXPECT_FALSE(c.operation());
      EXPECT_GT(vfs_.faultsInjected(), injected) << "the fault was never reached";
      // Lifted before the store is read again; a fault of mode kFromThenOn would otherwise go on
      // into the checks and the second run.
      vfs_.lift();

      bool logged = false;
      for (const wexa_test::LogLine &l : logs.lines()) {
        if (l.level == 40 && l.component == u"NELocalDataManager" &&
            l.message.find(u"Sqlite Error") != std::u16string::npos) {
          logged = true;
        }
      }
      EXPECT_TRUE(logged) << "no level-40 line with SQLite's error";
      // Checked before the snapshot, which reads over the store's own connection and would see
      // uncommitted changes too.
      EXPECT_FALSE(transactionOpen());
      EXPECT_EQ(snapshot(), before);

      // Once the fault is lifted the same operation goes through.
      EXPECT_TRUE(c.operation());
      // Shows that the operation really changes the tables read by snapshot(); without this, the
      // equality after the failed run would prove nothing.
      EXPECT_NE(snapshot(), before);
      EXPECT_FALSE(transactionOpen());
    }
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
