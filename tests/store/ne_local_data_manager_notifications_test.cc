/*
 * Checks the notification rows of the local store on a database file by writing through the
 * manager and reading back past it. Most tests build a record with notification(), which encrypts
 * the payload with the open store, write it with create(), and compare the result through row()
 * and rowCount(), which open connections of their own and so see committed data. typeCount() asks
 * the manager for its count per type and subtype, which has to stay in step with purges, removals
 * of damaged rows and rollbacks. LogCapture shows which lines a call logged. Tests on
 * NotificationRecordsTest need the store that the fixture opens, while the last test runs without
 * the fixture to check that a closed store refuses its calls.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "platform/mutex.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/notification_query.h"
#include "store/sqlite_db_wrapper.h"
#include "store/user_store_fixture.h"
#include "support/log_capture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::kTestUserId;
using testing::manager;
using wexa_test::LogCapture;

// Application id that notification() and row() take by default. The delete tests pass the same
// text as a narrow literal, so a change here has to be made there too.
constexpr char16_t kApp[] = u"HalvaneDesktopUNC";
// Component name expected in the manager's log lines, compared through LogCapture::contains.
constexpr char16_t kComponent[] = u"NELocalDataManager";

using Records = std::vector<std::unique_ptr<NotificationObject>>;

// Rows read back are byte strings while records hold UTF-16, so expected values pass through here
// before they are compared.
std::string narrow(const std::u16string& text) { return vosk::toUtf8(text); }

// Cipher text of the open store, as fromXml makes it.
std::u16string encrypt(const std::u16string& plain) {
  // The lock is held across the readiness check and the use of the database. If the store is not
  // ready, && stops before database() is used, the expectation fails and cipher stays empty.
  platform::CriticalSectionLock guard(manager().lock());
  std::string cipher;
  EXPECT_TRUE(manager().isReady() && manager().database()->encryptValue(narrow(plain), cipher));
  // Widened because storedPayload is UTF-16. Tests that look at the Data column narrow it again
  // and expect the same bytes, so the cipher text has to survive both conversions.
  return vosk::toWide(cipher);
}

// A pair without an entry reads as 0, so a test expecting 0 passes whether the manager dropped the
// entry or kept it at zero.
uint32_t typeCount(const std::u16string& type, const std::u16string& subtype) {
  const NELocalDataManager::TypeCounts counts = manager().typeCounts();
  const auto found = counts.find({type, subtype});
  return found == counts.end() ? 0 : found->second;
}

// A notification as a handler stores it: its payload encrypted by fromXml.
NotificationObject notification(const std::u16string& id, const std::u16string& type, const std::u16string& subType,
                                int64_t created, const std::u16string& pinned = u"",
                                const std::u16string& userId = kTestUserId, const std::u16string& appId = kApp) {
  // Delivery type and origin are left at the record's defaults, which the column test below shows
  // to be UNICAST and SERVER. Tests that need other values set them on the returned record.
  NotificationObject n;
  n.notificationId = id;
  n.type = type;
  n.subType = subType;
  n.userId = userId;
  n.appId = appId;
  n.state = u"NEW";
  n.creationTime = created;
  // One more than the creation time, so that swapped columns would show: 1700000000000 is stored
  // with 1700000000001.
  n.modificationTime = created + 1;
  n.priority = 4;
  n.sourceContext = u"ctx";
  n.cloudId = u"cloud-" + id;
  n.metadata = u"<metadata/>";
  n.pinned = pinned;
  // Needs an open store, because encrypt() works through its database. The text names the id, so a
  // test can tell whose payload came back.
  n.storedPayload = encrypt(u"payload of " + id);
  return n;
}

// Keeps the order of the records, so comparing with a list of ids checks the sorting as well as
// the selection.
std::vector<std::u16string> idsOf(const Records& records) {
  std::vector<std::u16string> ids;
  for (const auto& r : records) ids.push_back(r->notificationId);
  return ids;
}

// Adds one checked write and two readers to the fixture's open store. The readers do not use the
// manager's connection, so a row still waiting in an open transaction would be missing from what
// they return.
class NotificationRecordsTest : public testing::UserStoreFixture {
 protected:
  // A failed assertion leaves this helper but not the test that called it, so later checks still
  // run; the id in the message tells which create went wrong.
  void create(const NotificationObject& n) { ASSERT_TRUE(manager().createNotification(n)) << narrow(n.notificationId); }

  // The values of one row, read over a connection of the test's own.
  ValueList row(const std::string& columns, const std::u16string& id, const std::u16string& appId = kApp) {
    SqliteDBWrapper reader;
    EXPECT_EQ(reader.openConnection(manager().databasePath()), 0);
    // The column list goes in as it stands through %s, so it may name several columns separated by
    // commas, and their values come back as text in that order. The ids go through %q, which
    // doubles single quotes. The status is dropped on purpose: a missing row simply gives an empty
    // list, which several tests look for.
    ValueList values;
    (void)reader.queryValues(values, "SELECT %s FROM NotificationData WHERE NotificationID='%q' AND AppID='%q'",
                             columns, narrow(id), narrow(appId));
    return values;
  }

  // Counts the rows of all users and applications together. A query that gives no value returns
  // -1, which cannot be mistaken for the 0 of an empty table.
  int64_t rowCount() {
    SqliteDBWrapper reader;
    EXPECT_EQ(reader.openConnection(manager().databasePath()), 0);
    ValueList values;
    EXPECT_EQ(reader.queryValues(values, "SELECT COUNT(*) FROM NotificationData"), 0);
    return values.empty() ? -1 : std::stoll(values[0]);
  }
};

// A record pinned to the store's session is written only while that
// session lasts and for its user: after a close and a reopen (another user
// or the same), every pinned write is refused and leaves the row as it was.
TEST_F(NotificationRecordsTest, PinnedWritesNeedTheSessionTheyWereReadIn) {
  NotificationObject stored = notification(u"{P-1}", u"chat", u"mention", 100);
  // The serial ties the record to the session now open. The two records copied from it below carry
  // the same serial.
  stored.storeSession = manager().sessionSerial();
  create(stored);

  // Never stored while the session lasts, so that the loop can also try to create a new row after
  // the session has ended, not only change an existing one.
  NotificationObject fresh = notification(u"{P-2}", u"chat", u"mention", 100);
  fresh.storeSession = stored.storeSession;
  // The session is still the right one here, which leaves the different user as the only ground
  // for refusal.
  NotificationObject otherUser = fresh;
  otherUser.notificationId = u"{P-3}";
  otherUser.userId = u"u-other";
  EXPECT_FALSE(manager().createNotification(otherUser));

  // In the round for u-42 the user differs as well as the session. Going back to kTestUserId
  // leaves the session serial as the only difference, which shows that signing in again as the
  // same user does not revive old records.
  for (const char16_t* next : {u"u-42", kTestUserId}) {
    SCOPED_TRACE(narrow(next));
    manager().closeDatabase();
    ASSERT_TRUE(manager().initializeDatabase(NEUserInfo(u"N", u"n@example.org", next)));
    NotificationObject changed = stored;
    changed.state = u"READ";
    EXPECT_FALSE(manager().createNotification(fresh));
    EXPECT_FALSE(manager().updateNotificationMeta(changed));
    // No record is passed here that could carry the session, so its serial goes in as an argument
    // of its own.
    EXPECT_FALSE(manager().updateNotificationData(stored.notificationId, stored.appId, u"00", stored.storeSession));
    // Only {P-1} is there: neither {P-2} nor {P-3} got in. The count is 1 in the u-42 round too,
    // so a change of user does not hide the first user's row from this count.
    EXPECT_EQ(rowCount(), 1);
    EXPECT_EQ(row("State", stored.notificationId), ValueList{narrow(stored.state)});
  }
}

TEST_F(NotificationRecordsTest, CreatingTheSameIdTwiceLeavesOneRowAndCountsTwice) {
  NotificationObject first = notification(u"n1", u"chat", u"mention", 1000);
  create(first);
  // Differs from the first in state and time, so the row shows which of the two writes it holds.
  NotificationObject second = notification(u"n1", u"chat", u"mention", 2000);
  second.state = u"READ";
  create(second);
  EXPECT_EQ(rowCount(), 1);
  EXPECT_EQ(row("State,CreationTime", u"n1"), (ValueList{"READ", "2000"}));
  // The count follows successful creates, not rows: one row is left but the pair stands at 2.
  EXPECT_EQ(typeCount(u"chat", u"mention"), 2u);

  // The same id under another application is a row of its own.
  create(notification(u"n1", u"chat", u"mention", 3000, u"", kTestUserId, u"Other"));
  EXPECT_EQ(rowCount(), 2);
  // The count is not kept per application, so the create under the other one raises the same pair
  // from 2 to 3.
  EXPECT_EQ(typeCount(u"chat", u"mention"), 3u);
}

TEST_F(NotificationRecordsTest, CreateStartsAPurgeAboveTheTrigger) {
  // Limits small enough to be reached with a few rows: a pair may hold 3 before a purge starts,
  // and the persist limit of 1 decides what the purge leaves.
  ASSERT_TRUE(NEGlobalData::instance().configurationManager.applyConfigurationXml(
      u"<notification-configuration version=\"1\"><config-params>"
      u"<config-param key=\"NEDBPurgingTriggerLimit\">3</config-param>"
      u"<config-param key=\"NEPersistLimit\">1</config-param></config-params></notification-configuration>"));
  LogCapture logs;
  create(notification(u"other", u"mail", u"inbox", 10));
  // Brings chat/x to 3, which equals the trigger and is not yet above it. The mail row counts
  // under its own pair and brings the purge no nearer.
  for (int64_t t : {1000, 2000, 3000}) create(notification(vosk::toWide("t" + std::to_string(t)), u"chat", u"x", t));
  // LogCapture::count compares the format with its placeholders, not the finished message, so the
  // text here has to match the logging call exactly.
  EXPECT_EQ(logs.count(u"Going to purge the db for notification type:%s and SubType: %s."), 0u);
  EXPECT_EQ(rowCount(), 4);

  // The fourth passes the trigger: the newest one plus the next are kept.
  create(notification(u"t4000", u"chat", u"x", 4000));
  EXPECT_EQ(logs.count(u"Going to purge the db for notification type:%s and SubType: %s."), 1u);
  EXPECT_TRUE(row("NotificationID", u"t2000").empty());
  EXPECT_FALSE(row("NotificationID", u"t3000").empty());
  EXPECT_EQ(rowCount(), 3);  // t3000, t4000 and the other type's row
  EXPECT_EQ(typeCount(u"chat", u"x"), 2u);
  EXPECT_EQ(typeCount(u"mail", u"inbox"), 1u);
}

TEST_F(NotificationRecordsTest, CreateWritesEveryColumnAndReadsBack) {
  // The quote and the percent sign check that values are neither read as SQL nor as a format, and
  // the negative priority that the sign is kept.
  NotificationObject n = notification(u"{ID-1}", u"it's", u"50%", 1700000000000, u"true");
  n.deliveryType = u"MULTICAST";
  n.origin = u"LOCAL";
  n.priority = -7;
  create(n);
  // All sixteen columns in the order of kNotificationColumnList. The Data column holds exactly the
  // cipher text of the record, so creating does not encrypt a second time.
  EXPECT_EQ(row(std::string(NELocalDataManager::kNotificationColumnList), u"{ID-1}"),
            (ValueList{"{ID-1}", "it's", "50%", narrow(kTestUserId), narrow(kApp), "NEW", "1700000000000",
                       "1700000000001", "-7", narrow(n.storedPayload), "ctx", "MULTICAST", "LOCAL", "cloud-{ID-1}",
                       "<metadata/>", "true"}));

  Records found;
  ASSERT_TRUE(manager().getNotificationsByIds({u"{ID-1}"}, kApp, found));
  ASSERT_EQ(found.size(), 1u);
  const NotificationObject& r = *found[0];
  EXPECT_EQ(r.type, u"it's");
  EXPECT_EQ(r.subType, u"50%");
  EXPECT_EQ(r.creationTime, 1700000000000);
  EXPECT_EQ(r.modificationTime, 1700000000001);
  EXPECT_EQ(r.priority, -7);
  // The same field holds cipher text on the way in and plain text on the way out. A record that
  // was read has to be encrypted again before it is stored, or the next read takes its row for a
  // corrupted one and removes it.
  EXPECT_EQ(r.storedPayload, u"payload of {ID-1}");  // decrypted on reading
  EXPECT_EQ(r.deliveryType, u"MULTICAST");
  EXPECT_EQ(r.origin, u"LOCAL");
  EXPECT_EQ(r.cloudId, u"cloud-{ID-1}");
  EXPECT_EQ(r.metadata, u"<metadata/>");
  EXPECT_EQ(r.pinned, u"true");
}

TEST_F(NotificationRecordsTest, NotificationToColumnsSkipsUnsetFields) {
  NotificationObject unset;
  ColumnMap columns;
  // Without an id the conversion fails before it adds a column, so the map is not left half
  // filled.
  EXPECT_FALSE(manager().notificationToColumns(columns, unset, false, true));  // no id
  EXPECT_TRUE(columns.empty());

  unset.notificationId = u"n1";
  // With true and false the fields still at their unset values give no column: Type, SubType,
  // UserID, State, both times, Priority, Data and SourceContext are absent. CloudID, Meta and
  // IsPinnned appear even though they are empty, so a statement built from this map writes them.
  // AppID is there because a new record already carries that application id.
  ASSERT_TRUE(manager().notificationToColumns(columns, unset, true, false));
  EXPECT_EQ(columns, (ColumnMap{{"AppID", "HalvaneDesktopUNC"},
                                {"CloudID", ""},
                                {"DeliveryType", "UNICAST"},
                                {"IsPinnned", ""},
                                {"Meta", ""},
                                {"NotificationID", "n1"},
                                {"Origin", "SERVER"}}));

  // Cleared so that the sixteen columns counted below all come from this one call.
  columns.clear();
  unset.storedPayload = u"cipher";
  ASSERT_TRUE(manager().notificationToColumns(columns, unset, false, true));
  // With false and true every column is given, and unset fields go in with their markers, such as
  // NULL_TYPE and 0. The size is checked before the lookups because operator[] would add a missing
  // key.
  EXPECT_EQ(columns.size(), 16u);
  EXPECT_EQ(columns["Type"], "NULL_TYPE");
  EXPECT_EQ(columns["CreationTime"], "0");
  // The payload is copied as given; encrypting it is the caller's part.
  EXPECT_EQ(columns["Data"], "cipher");
}

TEST_F(NotificationRecordsTest, UpdateMetaLeavesUnsetFieldsAlone) {
  create(notification(u"n1", u"chat", u"mention", 1000));
  // Snapshot of the nine columns that an unset field must not touch, compared again after the
  // first update.
  const ValueList kept = row("Type,SubType,UserID,State,CreationTime,ModifiedTime,Priority,Data,SourceContext", u"n1");

  // The application id is left at its default, which equals kApp, and so the update finds the row
  // created above.
  NotificationObject update;  // NULL_TYPE, NULL_STATE, times and priority 0
  update.notificationId = u"n1";
  update.deliveryType = u"MULTICAST";
  update.origin = u"LOCAL";
  update.cloudId = u"c2";
  update.metadata = u"<metadata><entry key-name=\"pinned\" key-value=\"true\"/></metadata>";
  update.pinned = u"true";
  // Set on purpose although Data must not change: the snapshot contains Data, so a payload that
  // slipped through would show.
  update.storedPayload = u"never written by a meta update";
  EXPECT_TRUE(manager().updateNotificationMeta(update));

  EXPECT_EQ(row("Type,SubType,UserID,State,CreationTime,ModifiedTime,Priority,Data,SourceContext", u"n1"), kept);
  EXPECT_EQ(row("DeliveryType,Origin,CloudID,Meta,IsPinnned", u"n1"),
            (ValueList{"MULTICAST", "LOCAL", "c2", narrow(update.metadata), "true"}));

  // Set fields are written.
  update.state = u"READ";
  update.modificationTime = 5000;
  EXPECT_TRUE(manager().updateNotificationMeta(update));
  EXPECT_EQ(row("State,ModifiedTime,CreationTime", u"n1"), (ValueList{"READ", "5000", "1000"}));
}

TEST_F(NotificationRecordsTest, UpdateDataStoresThePayloadUnchanged) {
  create(notification(u"n1", u"chat", u"mention", 1000));
  const std::u16string cipher = encrypt(u"new payload");
  // Takes cipher text and stores it as it is, so a caller has to encrypt first. The session
  // argument is left out here, which ties the write to no particular session.
  EXPECT_TRUE(manager().updateNotificationData(u"n1", kApp, cipher));
  EXPECT_EQ(row("Data", u"n1"), ValueList{narrow(cipher)});
  Records found;
  ASSERT_TRUE(manager().getNotificationsByIds({u"n1"}, kApp, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->storedPayload, u"new payload");
}

TEST_F(NotificationRecordsTest, NotificationExists) {
  create(notification(u"it's", u"chat", u"mention", 1000));
  create(notification(u"theirs", u"chat", u"mention", 1000, u"", u"another user"));
  // Started after the creates, so the check for an empty log is about the lookup alone.
  LogCapture logs;
  // A hit logs nothing; the three misses below log one line each, which makes the 3 counted
  // further down.
  EXPECT_TRUE(manager().notificationExists(u"it's", kApp));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(manager().notificationExists(u"it's", u"Other"));
  EXPECT_FALSE(manager().notificationExists(u"missing", kApp));
  EXPECT_FALSE(manager().notificationExists(u"theirs", kApp));  // another user's row is not the user's
  EXPECT_EQ(logs.count(u"Not able to know if the notification for id (%s) with AppId (%s) exists in db or not. Error "
                       u"msg - %s"),
            3u);
  EXPECT_TRUE(logs.contains(10, kComponent,
                            u"Not able to know if the notification for id (%s) with AppId (%s) exists in db or not. "
                            u"Error msg - %s"));
  EXPECT_TRUE(logs.anyMessageContains(u"id (missing) with AppId (HalvaneDesktopUNC) exists in db or not. Error msg - "
                                      u"DB entry found empty"));
  // The ids are logged as quoted for the statement.
  EXPECT_TRUE(logs.anyMessageContains(u"id (it''s) with AppId (Other)"));
}

TEST_F(NotificationRecordsTest, GetNotificationsByIdsReturnsStoredOnesInTheOrderAsked) {
  create(notification(u"a", u"chat", u"mention", 1000));
  // An id with a quote and a format placeholder has to pass through the statement and the log line
  // as plain text.
  create(notification(u"b'1%d", u"chat", u"mention", 2000));
  create(notification(u"c", u"chat", u"mention", 3000, u"", u"another user"));
  LogCapture logs;
  Records found;
  // One stored id is enough for true; the missing one is logged and left out. A caller that needs
  // them all has to compare the result with what it asked for.
  EXPECT_TRUE(manager().getNotificationsByIds({u"b'1%d", u"missing"}, kApp, found));
  EXPECT_EQ(idsOf(found), (std::vector<std::u16string>{u"b'1%d"}));
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains(
      40, kComponent, u"Not able to get the notification data for id (%s) from local db.  Error msg - %s"));
  EXPECT_TRUE(logs.anyMessageContains(u"for id (missing) from local db.  Error msg - DB entry found empty"));

  // Order of the ids asked for; another user's notification is not found.
  found.clear();
  // The result follows the request, b before a, although a was created first.
  EXPECT_TRUE(manager().getNotificationsByIds({u"c", u"b'1%d", u"a"}, kApp, found));
  EXPECT_EQ(idsOf(found), (std::vector<std::u16string>{u"b'1%d", u"a"}));

  found.clear();
  // False when none of the ids is found, be it that the id is unknown or that it is stored only
  // under another application.
  EXPECT_FALSE(manager().getNotificationsByIds({u"missing"}, kApp, found));
  EXPECT_FALSE(manager().getNotificationsByIds({u"a"}, u"Other", found));
  EXPECT_TRUE(found.empty());
}

TEST_F(NotificationRecordsTest, GetNotificationsByIdsReadsARepeatedIdOnce) {
  create(notification(u"a", u"chat", u"mention", 1000));
  create(notification(u"b", u"chat", u"mention", 2000));
  // Its row matches by id but cannot be decrypted, so reading it leads to its removal.
  NotificationObject bad = notification(u"bad", u"chat", u"mention", 3000);
  bad.storedPayload = u"not cipher text";
  create(bad);
  // Never asked for, so it has to outlast the lookup along with a and b.
  create(notification(u"keep", u"chat", u"mention", 4000));
  ASSERT_EQ(typeCount(u"chat", u"mention"), 4u);

  LogCapture logs;
  Records found;
  // Only the first mention of an id counts: the list shrinks to b, bad, a, missing. Of these bad
  // is removed and missing is logged, which leaves b and a in that order.
  EXPECT_TRUE(manager().getNotificationsByIds({u"b", u"bad", u"a", u"b", u"bad", u"missing", u"a", u"missing"}, kApp,
                                              found));
  EXPECT_EQ(idsOf(found), (std::vector<std::u16string>{u"b", u"a"}));
  // The damaged row is removed once and counted off once.
  EXPECT_EQ(typeCount(u"chat", u"mention"), 3u);
  EXPECT_EQ(rowCount(), 3);
  EXPECT_EQ(logs.count(u"Notification payload value in DB found corrupted. Removing the corrupted notification "
                       u"entry from DB."),
            1u);
  EXPECT_EQ(logs.count(u"Not able to get the notification data for id (%s) from local db.  Error msg - %s"), 1u);
}

// A long list, of which only every tenth id is stored, checks that gaps and length do not disturb
// the order asked for.
TEST_F(NotificationRecordsTest, GetNotificationsByIdsHandlesManyIds) {
  std::vector<std::u16string> ids;
  for (int i = 0; i < 450; ++i) {
    const std::u16string id = vosk::toWide("n" + std::to_string(i));
    if (i % 10 == 0) create(notification(id, u"chat", u"mention", 1000 + i));
    ids.push_back(id);
  }
  Records found;
  ASSERT_TRUE(manager().getNotificationsByIds(ids, kApp, found));
  ASSERT_EQ(found.size(), 45u);
  // 450 ids give 45 rows, and the k-th found is the (10 * k)-th asked for; the last is found[44],
  // which is ids[440].
  for (std::size_t k = 0; k < found.size(); ++k) EXPECT_EQ(found[k]->notificationId, ids[10 * k]);
}

TEST_F(NotificationRecordsTest, QueryAppliesEveryFilterGiven) {
  // Fixture: creation times 500 to 5000; values with single quotes.
  const std::u16string kType = u"it's";
  const std::u16string kSub = u"o'k";
  create(notification(u"h", kType, kSub, 500, u"true"));
  create(notification(u"a", kType, kSub, 1000, u"true"));
  create(notification(u"b", kType, kSub, 2000));
  create(notification(u"c", kType, u"other", 3000, u"true"));
  create(notification(u"d", u"plain", kSub, 4000, u"true"));
  create(notification(u"e", u"plain", u"other", 5000));
  // Both are newer than every row of the user in kApp, so an unbounded query that forgot the user
  // or the application would return them first.
  create(notification(u"f", kType, kSub, 6000, u"true", u"another user"));
  create(notification(u"g", kType, kSub, 7000, u"true", kTestUserId, u"Other"));
  // Rows that every form matches but for their user or application, older
  // than all the others, so that a time bound never leaves them out.
  create(notification(u"x", kType, kSub, 100, u"true", u"another user"));
  create(notification(u"y", kType, kSub, 100, u"true", kTestUserId, u"Other"));

  // One case for each of the sixteen ways to give or leave out the four filters, with the expected
  // ids newest first. An empty text or a time of 0 stands for a filter that is not given.
  const struct {
    const char* name;
    const char16_t* type;
    const char16_t* subtype;
    // The bound includes its own time: 3000 still returns c, created at 3000, while 2999 leaves it
    // out.
    uint64_t upTo;
    const char16_t* pinned;
    std::vector<std::u16string> ids;
  } kCases[] = {
      {"none", u"", u"", 0, u"", {u"e", u"d", u"c", u"b", u"a", u"h"}},
      {"subtype", u"", kSub.c_str(), 0, u"", {u"d", u"b", u"a", u"h"}},
      {"type", kType.c_str(), u"", 0, u"", {u"c", u"b", u"a", u"h"}},
      {"type subtype", kType.c_str(), kSub.c_str(), 0, u"", {u"b", u"a", u"h"}},
      {"time", u"", u"", 3000, u"", {u"c", u"b", u"a", u"h"}},
      {"subtype time", u"", kSub.c_str(), 3000, u"", {u"b", u"a", u"h"}},
      {"type time", kType.c_str(), u"", 2500, u"", {u"b", u"a", u"h"}},
      {"type subtype time", kType.c_str(), kSub.c_str(), 1000, u"", {u"a", u"h"}},
      {"pinned", u"", u"", 0, u"true", {u"d", u"c", u"a", u"h"}},
      {"subtype pinned", u"", kSub.c_str(), 0, u"true", {u"d", u"a", u"h"}},
      {"type pinned", kType.c_str(), u"", 0, u"true", {u"c", u"a", u"h"}},
      {"type subtype pinned", kType.c_str(), kSub.c_str(), 0, u"true", {u"a", u"h"}},
      {"time pinned", u"", u"", 3500, u"true", {u"c", u"a", u"h"}},
      {"subtype time pinned", u"", kSub.c_str(), 4000, u"true", {u"d", u"a", u"h"}},
      {"type time pinned", kType.c_str(), u"", 2999, u"true", {u"a", u"h"}},
      {"all four", kType.c_str(), kSub.c_str(), 999, u"true", {u"h"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NotificationQuery query;
    query.appId = kApp;
    // At most six rows can match, so the limit never shortens a result and each case tests the
    // filters alone.
    query.limit = 10;
    query.type = c.type;
    query.subtype = c.subtype;
    query.upToTime = c.upTo;
    query.pinned = c.pinned;
    EXPECT_TRUE(manager().queryNotifications(query));
    EXPECT_EQ(idsOf(query.results), c.ids);
  }
  // Nobody else's row was read (and taken for a damaged one).
  EXPECT_EQ(row("UserID", u"x"), ValueList{"another user"});
  EXPECT_EQ(row("UserID", u"y", u"Other"), ValueList{"u-17"});
}

TEST_F(NotificationRecordsTest, QueryReturnsAtMostLimitNewestFirst) {
  // Created out of order.
  for (int64_t t : {3000, 1000, 5000, 2000, 4000}) {
    create(notification(vosk::toWide("t" + std::to_string(t)), u"chat", u"mention", t));
  }
  NotificationQuery query;
  query.appId = kApp;
  query.limit = 3;
  ASSERT_TRUE(manager().queryNotifications(query));
  EXPECT_EQ(idsOf(query.results), (std::vector<std::u16string>{u"t5000", u"t4000", u"t3000"}));
  EXPECT_EQ(query.results[0]->storedPayload, u"payload of t5000");

  NotificationQuery page;
  page.appId = kApp;
  page.limit = 2;
  // One below the oldest time of the first result, 3000, so that this query carries on where that
  // one stopped: t2000, then t1000.
  page.upToTime = 2999;
  page.type = u"chat";
  ASSERT_TRUE(manager().queryNotifications(page));
  EXPECT_EQ(idsOf(page.results), (std::vector<std::u16string>{u"t2000", u"t1000"}));

  // Nothing found is a failure with no result.
  NotificationQuery none;
  none.appId = kApp;
  none.limit = 3;
  none.type = u"nothing";
  EXPECT_FALSE(manager().queryNotifications(none));
  EXPECT_TRUE(none.results.empty());
}

TEST_F(NotificationRecordsTest, RowWhosePayloadIsNotCipherTextIsRemoved) {
  // A readable row on either side of the damaged one shows that the query carries on after
  // removing it.
  create(notification(u"good1", u"chat", u"mention", 1000));
  NotificationObject bad = notification(u"bad", u"chat", u"mention", 2000);
  bad.storedPayload = u"this is not cipher text";
  create(bad);
  create(notification(u"good2", u"chat", u"mention", 3000));
  ASSERT_EQ(typeCount(u"chat", u"mention"), 3u);

  LogCapture logs;
  NotificationQuery query;
  query.appId = kApp;
  query.limit = 10;
  ASSERT_TRUE(manager().queryNotifications(query));
  EXPECT_EQ(idsOf(query.results), (std::vector<std::u16string>{u"good2", u"good1"}));
  EXPECT_TRUE(logs.contains(
      40, kComponent,
      u"Notification payload value in DB found corrupted. Removing the corrupted notification entry from DB."));
  EXPECT_TRUE(logs.contains(30, u"EncryptedSqliteDbWrapper", u"Unable to decrypt param: %s . Error status code = %d"));
  EXPECT_TRUE(row("NotificationID", u"bad").empty());
  EXPECT_EQ(rowCount(), 2);
  // The row and its count go together, from 3 to 2. Were the count left alone, it would drift away
  // from the rows and reach the purge trigger too early.
  EXPECT_EQ(typeCount(u"chat", u"mention"), 2u);

  // Read by id, a corrupted row goes the same way; a count of 1 goes away.
  NotificationObject lone = notification(u"lone", u"solo", u"x", 4000);
  lone.storedPayload = u"zz";
  create(lone);
  ASSERT_EQ(typeCount(u"solo", u"x"), 1u);
  Records found;
  // True tells that a row was selected, not that a record came back, so a caller has to look at
  // the list as well.
  EXPECT_TRUE(manager().getNotificationsByIds({u"lone"}, kApp, found));  // the select found the row
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(row("NotificationID", u"lone").empty());
  EXPECT_EQ(typeCount(u"solo", u"x"), 0u);
}

TEST_F(NotificationRecordsTest, RowToNotificationReadsNumbersFromLeadingDigits) {
  // Seventeen values in the order of the column list, led by one that does not belong to the row.
  const ValueList values{"skipped", "n9", "t", "s", "u", "app", "NEW", "12abc", "x", "-3", "", "ctx",
                         "UNICAST", "SERVER", "cl", "meta", "true"};
  // The second argument is where the row starts. From 1 there are exactly the sixteen values
  // needed; from 2 there are fifteen, and the result is null.
  const std::unique_ptr<NotificationObject> r = manager().rowToNotification(values, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->notificationId, u"n9");
  EXPECT_EQ(r->appId, u"app");
  // Parsing stops at the first character that is no digit and does not fail: 12abc gives 12, x
  // gives 0 and -3 keeps its sign.
  EXPECT_EQ(r->creationTime, 12);
  EXPECT_EQ(r->modificationTime, 0);
  EXPECT_EQ(r->priority, -3);
  EXPECT_EQ(r->storedPayload, u"");  // an empty Data stays empty
  EXPECT_EQ(r->pinned, u"true");
  EXPECT_EQ(manager().rowToNotification(values, 2), nullptr);  // fewer than sixteen values left
}

TEST_F(NotificationRecordsTest, DeleteNotificationsByTypeAndSubtype) {
  create(notification(u"a", u"chat", u"mention", 1000));
  create(notification(u"b", u"chat", u"reply", 2000));
  create(notification(u"c", u"mail", u"mention", 3000));
  create(notification(u"d", u"mail", u"reply", 4000));
  create(notification(u"e", u"chat", u"mention", 5000, u"", u"another user"));
  create(notification(u"f", u"chat", u"mention", 6000, u"", kTestUserId, u"Other"));

  // Removes only a. The rows e and f have the same type and subtype but belong to another user or
  // application, so five are left.
  EXPECT_TRUE(manager().deleteNotifications("HalvaneDesktopUNC", "chat", "mention"));
  EXPECT_TRUE(row("NotificationID", u"a").empty());
  EXPECT_EQ(rowCount(), 5);
  // An empty type matches every type here, so both reply rows go, chat and mail alike.
  EXPECT_TRUE(manager().deleteNotifications("HalvaneDesktopUNC", "", "reply"));
  EXPECT_EQ(rowCount(), 3);  // b and d
  // With both texts empty every row of the user in that application goes, which by now is c alone.
  EXPECT_TRUE(manager().deleteNotifications("HalvaneDesktopUNC", "", ""));
  EXPECT_EQ(rowCount(), 2);  // the other user's and the other application's remain
  EXPECT_FALSE(row("NotificationID", u"e").empty());

  // By id, only the signed-in user's row: the other user's stays.
  EXPECT_TRUE(manager().deleteNotification("e", "HalvaneDesktopUNC"));  // not the user's: nothing to delete
  EXPECT_TRUE(manager().deleteNotification("f", "HalvaneDesktopUNC"));  // no such row: still success
  EXPECT_EQ(rowCount(), 2);
  EXPECT_TRUE(manager().deleteNotification("f", "Other"));
  EXPECT_EQ(rowCount(), 1);
  EXPECT_FALSE(row("NotificationID", u"e").empty());
}

// Runs `sql` over a connection of its own that never waits for a lock, as
// another process writing the file would: SQLITE_OK or the code it met.
int runWithoutWaiting(const std::u16string& path, const char* sql) {
  sqlite3* db = nullptr;
  // Opened without the create flag, so a wrong path gives an error instead of a new empty file.
  int rc = sqlite3_open_v2(narrow(path).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    // With no waiting time, a write lock held by the store comes back at once as SQLITE_BUSY
    // instead of being waited out.
    sqlite3_busy_timeout(db, 0);
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  // Runs after a failed open too, since SQLite usually hands out a handle even then; closing a
  // null one does nothing.
  sqlite3_close(db);
  return rc;
}

TEST_F(NotificationRecordsTest, FailedDeleteLeavesNoTransactionOpen) {
  // The triggers below fire per row, so each delete needs a row to hit: this one for the two
  // notification deletes, the inserted setting for deleteSetting.
  create(notification(u"a", u"chat", u"mention", 1000));
  const std::u16string path = manager().databasePath();
  // The file refuses every delete, as a damaged or foreign file may.
  ASSERT_EQ(runWithoutWaiting(path,
                              "INSERT INTO NotificationSettings (UserID, AppID, Key, Value) "
                              "VALUES ('u-17', 'HalvaneDesktopUNC', 'k', 'v');"
                              "CREATE TRIGGER refuseData BEFORE DELETE ON NotificationData "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                              "CREATE TRIGGER refuseSettings BEFORE DELETE ON NotificationSettings "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            SQLITE_OK);

  const struct {
    const char* name;
    std::function<bool()> remove;
  } kCases[] = {
      {"deleteNotification", [] { return manager().deleteNotification("a", "HalvaneDesktopUNC"); }},
      {"deleteNotifications", [] { return manager().deleteNotifications("HalvaneDesktopUNC", "chat", ""); }},
      {"deleteSetting", [] { return manager().deleteSetting(u"k", /*appScoped=*/true); }},
  };
  // RAISE(ABORT) undoes the statement but leaves its transaction open, so the store has to roll
  // back itself. The probe written by the second connection goes through only if it did.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.remove());
    EXPECT_EQ(runWithoutWaiting(path, "INSERT OR REPLACE INTO NotificationMeta (key, value) VALUES ('probe', 1)"),
              SQLITE_OK);
  }
  EXPECT_EQ(rowCount(), 1);
}

// A group of which no row can be written (every id is another user's) is
// rolled back whole: nothing is written and no transaction stays open to
// hold the file's lock.
TEST_F(NotificationRecordsTest, AGroupWhoseEveryRowIsRefusedLeavesNoTransactionOpen) {
  create(notification(u"a", u"chat", u"mention", 1000, u"", u"u-other"));
  create(notification(u"b", u"chat", u"mention", 1000, u"", u"u-other"));
  const NotificationObject a = notification(u"a", u"chat", u"mention", 2000);
  const NotificationObject b = notification(u"b", u"chat", u"mention", 2000);
  std::vector<bool> stored;
  // Both ids already exist as rows of u-other, so neither record may be written. The vector gets
  // one result per record, in the order given.
  manager().createNotifications({&a, &b}, stored, /*purgeNow=*/false);
  EXPECT_EQ(stored, (std::vector<bool>{false, false}));
  {
    platform::CriticalSectionLock guard(manager().lock());
    EXPECT_FALSE(manager().database()->inTransaction());
  }
  // The rows still name their first owner, so the refused records did not take them over.
  EXPECT_EQ(row("UserID", u"a"), ValueList{"u-other"});
  EXPECT_EQ(row("UserID", u"b"), ValueList{"u-other"});
}

// A write scope that ends without its commit, or whose commit finds one of
// its writes failed, rolls back what it wrote: the rows are not in the file
// and no transaction stays open.
TEST_F(NotificationRecordsTest, AWriteScopeLeftWithoutItsCommitRollsBackWhatItWrote) {
  // Both ways of losing the work end in the same state, so the checks after the scope are shared.
  const struct {
    const char* how;
    bool commit;
  } kCases[] = {{"destroyed uncommitted", false}, {"committed after a failed write", true}};
  ASSERT_EQ(runWithoutWaiting(manager().databasePath(),
                              "CREATE TRIGGER refuseOne BEFORE INSERT ON NotificationData "
                              "WHEN NEW.NotificationID = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            SQLITE_OK);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    {
      // Both creates below report success while their rows still depend on this scope, so their
      // true does not mean that anything is in the file for good.
      NELocalDataManager::WriteScope scope(manager());
      ASSERT_TRUE(manager().createNotification(notification(u"w1", u"chat", u"mention", 1000)));
      ASSERT_TRUE(manager().createNotification(notification(u"w2", u"chat", u"mention", 1000)));
      if (c.commit) {
        // The file refuses this one row: the write fails, and with it the scope.
        EXPECT_FALSE(manager().createNotification(notification(u"refused", u"chat", u"mention", 1000)));
        // One failed write spoils the whole scope: w1 and w2 were accepted, yet the commit returns
        // false and they are undone too.
        EXPECT_FALSE(scope.commit());
      }
    }
    // Reached only after the closing brace above, when the destructor of the scope has run. The
    // checks would not show the rollback if they stood inside it.
    platform::CriticalSectionLock guard(manager().lock());
    EXPECT_FALSE(manager().database()->inTransaction());
    EXPECT_TRUE(row("NotificationID", u"w1").empty());
    EXPECT_TRUE(row("NotificationID", u"w2").empty());
    // Two creates had counted under this pair, and the rollback takes them back along with the
    // rows.
    EXPECT_EQ(typeCount(u"chat", u"mention"), 0u);
  }
}

// Uses TEST and not the fixture, so nothing opens a store here. In a shared process it depends on
// earlier tests having closed theirs.
TEST(NotificationRecordsClosedTest, EveryOperationFailsWithoutAnOpenStore) {
  NELocalDataManager& store = manager();
  NotificationObject n;
  // Given an id so that notificationToColumns cannot fail merely for want of one.
  n.notificationId = u"n1";
  ColumnMap columns;
  NotificationQuery query;
  query.appId = kApp;
  Records out;
  const struct {
    const char* name;
    std::function<bool()> run;
  } kCases[] = {
      {"notificationToColumns", [&] { return store.notificationToColumns(columns, n, false, true); }},
      {"rowToNotification", [&] { return store.rowToNotification(ValueList(16), 0) != nullptr; }},
      {"createNotification", [&] { return store.createNotification(n); }},
      {"updateNotificationMeta", [&] { return store.updateNotificationMeta(n); }},
      {"updateNotificationData", [&] { return store.updateNotificationData(u"n1", kApp, u"x"); }},
      {"notificationExists", [&] { return store.notificationExists(u"n1", kApp); }},
      {"getNotificationsByIds", [&] { return store.getNotificationsByIds({u"n1"}, kApp, out); }},
      {"queryNotifications", [&] { return store.queryNotifications(query); }},
      {"deleteNotifications", [&] { return store.deleteNotifications("HalvaneDesktopUNC", "", ""); }},
      {"deleteNotification", [&] { return store.deleteNotification("n1", "HalvaneDesktopUNC"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.run());
  }
  // The failed calls left their output arguments as they were.
  EXPECT_TRUE(columns.empty());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
