// The observer registry of the local store on a real database file: the
// wildcard rules of registration and unregistration, the rows written per
// application id, the lookup of a notification's observers and the
// external types.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notifications/ne_observers.h"
#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/listener_query.h"
#include "store/ne_local_data_manager.h"
#include "support/log_capture.h"
#include "store/user_store_fixture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;

// messagesOf() expects this component on every line it collects.
constexpr char16_t kComponent[] = u"NELocalDataManager";
// Text that stands for every type or every subtype in the rows. Registration turns an empty type
// or subtype into it, but removing a full wildcard takes this text itself; empty texts are refused
// there.
constexpr char16_t kAll[] = u"ALL_NOTIFICATION";

// These lines are compared as formats, with the placeholder still in them, so they have to match
// the logging calls letter for letter.
constexpr char16_t kEmptyTypeLine[] =
    u"Notification Type field is empty for observer:%s. Registering observer for receiving all the notifications "
    u"types";
constexpr char16_t kEmptySubtypeLine[] =
    u"Notification SubType field is empty for observer:%s. Registering observer for receiving all the notifications "
    u"Subtypes";
constexpr char16_t kIgnoredLine[] =
    u"Observer: %s is already registered for ALL_NOTIFICATION type/subtype. Observer registration ignored";
constexpr char16_t kTypeWildcardLine[] =
    u"Observer: %s is already registered for ALL_NOTIFICATION type. Cannot register Observer for another type";
constexpr char16_t kSubtypeWildcardLine[] =
    u"Observer: %s is already registered for ALL_NOTIFICATION subType. Cannot register Observer for another subtype";
constexpr char16_t kUnregisterRefusedLine[] =
    u"Observer %s: is registered for type = \"ALL_NOTIFICATION\" and subtype = \"ALL_NOTIFICATION\" .It can be "
    u"unregistered with \"ALL_NOTIFICATION\" type and subtype parameters values only";
constexpr char16_t kNoListenersLine[] = u"Not able to get the listeners from local db. Error msg - %s";
constexpr char16_t kListenerTypeLine[] = u"The type is %s and subtype is %s";

NELocalDataManager& store() { return NEGlobalData::instance().localDataManager; }

// Builds a record with one sender by default. Namespace, source id and source version together
// tell one observer from another, so tests change one of them to get a different observer. Each
// application id in the list becomes a row of its own.
NEObservers observer(std::u16string type, std::u16string subtype, std::vector<std::u16string> appIds,
                     std::u16string ns = u"O", std::u16string sourceId = u"SrcApp",
                     std::u16string sourceVersion = u"1.0", uint8_t external = 0) {
  return NEObservers(std::move(type), std::move(subtype), std::move(appIds),
                     ObserverTarget{std::move(ns), std::move(sourceId), std::move(sourceVersion), external});
}

// Messages of the lines written with `format`, in order.
std::vector<std::u16string> messagesOf(const LogCapture& logs, const std::u16string& format) {
  std::vector<std::u16string> out;
  for (const wexa_test::LogLine& line : logs.lines()) {
    // Selects by format and returns the finished message, so a test can check both how often a
    // line came and what was filled in.
    if (line.format == format) {
      EXPECT_EQ(line.component, kComponent);
      out.push_back(line.message);
    }
  }
  return out;
}

class ObserverRegistryTest : public testing::UserStoreFixture {
 protected:
  // Every row as "Type|SubType|AppID|Observer|SourceID|SourceVersion|External",
  // sorted.
  std::vector<std::string> rows() {
    // Reads over the store's own connection, so rows that are not committed yet would show as
    // well. That registrations reach the file is checked by the test that reopens the store.
    platform::CriticalSectionLock guard(store().lock());
    ValueList values;
    (void)store().database()->queryValues(
        values,
        "SELECT Type || '|' || SubType || '|' || AppID || '|' || Observer || '|' || SourceID || '|' || "
        "SourceVersion || '|' || External FROM NotificationListeners ORDER BY 1");
    return values;
  }
  // Writes a row as an older engine could have left it, past the rules.
  void writeRawRow(const std::string& type, const std::string& subtype, const std::string& ns,
                   const std::string& sourceVersion, const std::string& external) {
    platform::CriticalSectionLock guard(store().lock());
    // Application and source id are fixed, so the raw rows differ from each other only in what the
    // callers pass.
    ColumnMap row{{"Type", type},         {"SubType", subtype},    {"AppID", "A"},       {"Observer", ns},
                  {"SourceID", "SrcApp"}, {"SourceVersion", sourceVersion}, {"External", external}, {"Conditions", ""}};
    // Quotes the values in place before the row is handed to insertOrReplaceRow.
    SqliteDBWrapper::quoteColumnValues(row);
    ASSERT_TRUE(store().database()->insertOrReplaceRow(row, "NotificationListeners"));
    (void)store().database()->commit();
  }
};

TEST_F(ObserverRegistryTest, EmptySubtypeReplacesTheTypesRowsAndThenRefusesNarrowerOnes) {
  // Four rows that differ from the coming wildcard in at most type, subtype or application, so the
  // result shows how far it reaches.
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"})));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S1", {u"A"})));
  ASSERT_TRUE(store().registerObserver(observer(u"U", u"S", {u"A"})));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"B"})));

  LogCapture logs;
  // The empty subtype is stored as the wildcard and takes the place of S and S1 of type T in A.
  // Two rows become one there, and the log names the observer.
  EXPECT_TRUE(store().registerObserver(observer(u"T", u"", {u"A"})));
  EXPECT_EQ(messagesOf(logs, kEmptySubtypeLine), std::vector<std::u16string>{
                                                     u"Notification SubType field is empty for observer:O. "
                                                     u"Registering observer for receiving all the notifications "
                                                     u"Subtypes"});
  EXPECT_EQ(logs.count(kEmptyTypeLine), 0u);
  const std::vector<std::string> afterWildcard = {
      "T|ALL_NOTIFICATION|A|O|SrcApp|1.0|0",
      "T|S|B|O|SrcApp|1.0|0",  // another application keeps its row
      "U|S|A|O|SrcApp|1.0|0",  // another type keeps its row
  };
  EXPECT_EQ(rows(), afterWildcard);

  logs.clear();
  // Returns true although no row was written. A caller learns of the refusal only from the log, or
  // from reading the rows.
  EXPECT_TRUE(store().registerObserver(observer(u"T", u"S2", {u"A"})));  // refused rows are no failure
  EXPECT_TRUE(logs.contains(40, kComponent, kSubtypeWildcardLine));
  EXPECT_EQ(rows(), afterWildcard);

  // Another sender using the same namespace is another observer: the
  // wildcard neither refuses nor replaces its rows.
  logs.clear();
  EXPECT_TRUE(store().registerObserver(observer(u"T", u"S3", {u"A"}, u"O", u"OtherApp", u"2.0")));
  EXPECT_FALSE(logs.contains(40, kComponent, kSubtypeWildcardLine));
  std::vector<std::string> withOtherSender = afterWildcard;
  // Put second to keep the sorted order of rows(): T|ALL_NOTIFICATION comes before T|S3, and T|S3
  // before T|S| because the digit sorts before the bar.
  withOtherSender.insert(withOtherSender.begin() + 1, "T|S3|A|O|OtherApp|2.0|0");
  EXPECT_EQ(rows(), withOtherSender);

  // Another observer is not concerned.
  EXPECT_TRUE(store().registerObserver(observer(u"T", u"S2", {u"A"}, u"P")));
  // The four rows from before and the one of P, which no wildcard of O holds back.
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(ObserverRegistryTest, EmptyTypeRefusesOtherTypesOfThatSubtype) {
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"})));
  // Replaces the row of type T, since the new one covers T with subtype S as well.
  ASSERT_TRUE(store().registerObserver(observer(u"", u"S", {u"A"})));
  EXPECT_EQ(rows(), std::vector<std::string>{"ALL_NOTIFICATION|S|A|O|SrcApp|1.0|0"});

  LogCapture logs;
  // Subtype S is already covered for every type, so the row for U is refused, again without a
  // failure.
  EXPECT_TRUE(store().registerObserver(observer(u"U", u"S", {u"A"})));
  EXPECT_TRUE(logs.contains(40, kComponent, kTypeWildcardLine));
  EXPECT_EQ(rows().size(), 1u);

  // A different subtype is still open.
  EXPECT_TRUE(store().registerObserver(observer(u"U", u"S2", {u"A"})));
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(ObserverRegistryTest, FullWildcardRemovesTheObserversRowsInThatApplicationAndRefusesAllLaterOnes) {
  // One row that the wildcard must remove and three that it must leave: another sender, another
  // application and another namespace.
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"})));
  ASSERT_TRUE(store().registerObserver(observer(u"U", u"V", {u"A"}, u"O", u"OtherApp", u"2.0")));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"B"})));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"P")));

  // Removes T/S of O in A, the only row with the same namespace, source and application. The other
  // three stay beside the new one.
  ASSERT_TRUE(store().registerObserver(observer(kAll, kAll, {u"A"})));
  // The row of the same namespace from another sender is another observer's.
  std::vector<std::string> afterWildcard = {
      "ALL_NOTIFICATION|ALL_NOTIFICATION|A|O|SrcApp|1.0|0",
      "T|S|A|P|SrcApp|1.0|0",
      "T|S|B|O|SrcApp|1.0|0",
      "U|V|A|O|OtherApp|2.0|0",
  };
  EXPECT_EQ(rows(), afterWildcard);

  LogCapture logs;
  // The first two come from the sender that holds the wildcard and are refused, with a line each.
  // The third has another source id and version, so it counts as another observer and gets its
  // row. All three calls return true.
  for (const NEObservers& later : {observer(u"T", u"S", {u"A"}), observer(u"", u"", {u"A"}),
                                   observer(u"X", kAll, {u"A"}, u"O", u"OtherApp", u"2.0")}) {
    EXPECT_TRUE(store().registerObserver(later));
  }
  EXPECT_EQ(messagesOf(logs, kIgnoredLine).size(), 2u);
  EXPECT_EQ(messagesOf(logs, kIgnoredLine).front(),
            u"Observer: O is already registered for ALL_NOTIFICATION type/subtype. Observer registration ignored");
  afterWildcard.push_back("X|ALL_NOTIFICATION|A|O|OtherApp|2.0|0");
  EXPECT_EQ(rows(), afterWildcard);

  // Registering the full wildcard again replaces the row.
  EXPECT_TRUE(store().registerObserver(observer(kAll, kAll, {u"A"})));
  EXPECT_EQ(rows(), afterWildcard);
}

TEST_F(ObserverRegistryTest, FullWildcardIsRemovedOnlyByAFullWildcardUnregistrationOfTheSameSource) {
  ASSERT_TRUE(store().registerObserver(observer(kAll, kAll, {u"A"})));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"B"})));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"P")));
  // The calls that must change nothing are compared with this list.
  const std::vector<std::string> before = rows();
  ASSERT_EQ(before.size(), 3u);

  LogCapture logs;
  // Neither a narrower registration nor the empty texts remove it.
  EXPECT_TRUE(store().unregisterObserver(observer(u"T", u"S", {u"A"})));
  // Empty texts do not count as the full wildcard here, although registering with them creates
  // one. A caller has to pass kAll for both to get rid of it.
  EXPECT_TRUE(store().unregisterObserver(observer(u"", u"", {u"A"})));
  EXPECT_EQ(messagesOf(logs, kUnregisterRefusedLine),
            std::vector<std::u16string>(2, u"Observer O: is registered for type = \"ALL_NOTIFICATION\" and subtype = "
                                           u"\"ALL_NOTIFICATION\" .It can be unregistered with \"ALL_NOTIFICATION\" "
                                           u"type and subtype parameters values only"));
  EXPECT_EQ(rows(), before);

  // The full wildcard of another source version matches no row.
  EXPECT_TRUE(store().unregisterObserver(observer(kAll, kAll, {u"A"}, u"O", u"SrcApp", u"9.9")));
  EXPECT_EQ(rows(), before);

  // Only the row of O in A goes; P in A and O in B are untouched.
  EXPECT_TRUE(store().unregisterObserver(observer(kAll, kAll, {u"A"})));
  EXPECT_EQ(rows(), (std::vector<std::string>{"T|S|A|P|SrcApp|1.0|0", "T|S|B|O|SrcApp|1.0|0"}));
}

TEST_F(ObserverRegistryTest, UnregistrationMatchesTypeSubtypeAndSource) {
  // One registration for two applications writes two rows, which can then be unregistered one at a
  // time.
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A", u"B"})));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S2", {u"A"})));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"O", u"OtherApp", u"1.0")));

  // Takes away just the row that agrees in type, subtype, application and source. S2, the row in B
  // and the one from OtherApp remain.
  EXPECT_TRUE(store().unregisterObserver(observer(u"T", u"S", {u"A"})));
  EXPECT_EQ(rows(), (std::vector<std::string>{"T|S2|A|O|SrcApp|1.0|0", "T|S|A|O|OtherApp|1.0|0",
                                              "T|S|B|O|SrcApp|1.0|0"}));

  // An empty subtype unregisters every subtype of the type for that source.
  EXPECT_TRUE(store().unregisterObserver(observer(u"T", u"", {u"A", u"B"})));
  EXPECT_EQ(rows(), std::vector<std::string>{"T|S|A|O|OtherApp|1.0|0"});
}

TEST_F(ObserverRegistryTest, ThreeApplicationIdsWriteThreeRowsAndLogTheEmptyFieldsOncePerId) {
  LogCapture logs;
  // Type and subtype are both empty, so each application gets a full wildcard, and the external
  // flag of 1 is copied to each row.
  ASSERT_TRUE(store().registerObserver(observer(u"", u"", {u"A", u"B", u"C"}, u"O", u"SrcApp", u"1.0", 1)));
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "ALL_NOTIFICATION|ALL_NOTIFICATION|A|O|SrcApp|1.0|1",
                        "ALL_NOTIFICATION|ALL_NOTIFICATION|B|O|SrcApp|1.0|1",
                        "ALL_NOTIFICATION|ALL_NOTIFICATION|C|O|SrcApp|1.0|1",
                    }));
  // Both notes are logged once for each of the three application ids, not once per call.
  EXPECT_EQ(logs.count(kEmptyTypeLine), 3u);
  EXPECT_EQ(logs.count(kEmptySubtypeLine), 3u);
  EXPECT_TRUE(logs.contains(20, kComponent, kEmptyTypeLine));
}

TEST_F(ObserverRegistryTest, AListRegistersEveryRecordAfterRemovingItsOldRows) {
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"})));
  // Gives the list a record that the rules refuse, the one for Q below.
  ASSERT_TRUE(store().registerObserver(observer(kAll, kAll, {u"A"}, u"Q")));

  std::vector<std::unique_ptr<INEObservers>> list;
  list.push_back(std::make_unique<NEObservers>(observer(u"T", u"S", {u"A"})));  // rewritten
  list.push_back(std::make_unique<NEObservers>(observer(u"T", u"", {u"B"})));
  list.push_back(std::make_unique<NEObservers>(observer(u"T", u"S", {u"A"}, u"Q")));  // refused
  // A null entry is skipped and does not make the call fail.
  list.push_back(nullptr);
  // Quotes and a percent sign have to reach the row unchanged.
  list.push_back(std::make_unique<NEObservers>(observer(u"it's", u"100%", {u"A"}, u"O'Brien")));
  LogCapture logs;
  // True in spite of the refused record and the null entry: the others are written, so the result
  // does not tell whether every record got its row.
  EXPECT_TRUE(store().registerObservers(list));
  EXPECT_TRUE(logs.contains(40, kComponent, kIgnoredLine));
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "ALL_NOTIFICATION|ALL_NOTIFICATION|A|Q|SrcApp|1.0|0",
                        "T|ALL_NOTIFICATION|B|O|SrcApp|1.0|0",
                        "T|S|A|O|SrcApp|1.0|0",
                        "it's|100%|A|O'Brien|SrcApp|1.0|0",
                    }));

  // An empty list succeeds and leaves the four rows alone.
  EXPECT_TRUE(store().registerObservers({}));
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(ObserverRegistryTest, RegistrationsSurviveReopeningTheStore) {
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"})));
  // Both ways of registering are covered, a single record and a list, since each has to bring its
  // rows to the file.
  std::vector<std::unique_ptr<INEObservers>> list;
  list.push_back(std::make_unique<NEObservers>(observer(u"U", u"V", {u"A"})));
  ASSERT_TRUE(store().registerObservers(list));
  store().closeDatabase();
  // Opens the store again for the same user, so the rows compared next come from the file and not
  // from anything kept in memory.
  ASSERT_TRUE(store().initializeDatabase(NEGlobalData::instance().currentUser));
  EXPECT_EQ(rows(), (std::vector<std::string>{"T|S|A|O|SrcApp|1.0|0", "U|V|A|O|SrcApp|1.0|0"}));
}

TEST_F(ObserverRegistryTest, GetListenersReadsRowsIntoRecordsAndReadsNullTypeAsTheWildcard) {
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"", {u"A"}, u"O", u"SrcApp", u"1.0", 1)));
  // The second observer has no source id and no version; it has to be found all the same.
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"", {u"A"}, u"P", u"", u"")));

  // The subtype NULL_TYPE is read as the wildcard and so finds the rows stored with
  // ALL_NOTIFICATION. It does not look for rows that hold the text NULL_TYPE.
  ListenerQuery query{.observers = {}, .appId = u"A", .type = u"T", .subtype = u"NULL_TYPE"};
  ASSERT_TRUE(store().getListeners(query));
  ASSERT_EQ(query.observers.size(), 2u);
  // The order of the two records is left open, so the one to inspect is picked by its namespace.
  const NEObservers& o = query.observers[0].target().observerNamespace == u"O" ? query.observers[0]
                                                                              : query.observers[1];
  EXPECT_EQ(o.type(), u"T");
  EXPECT_EQ(o.subType(), kAll);
  EXPECT_EQ(o.appIds(), std::vector<std::u16string>{u"A"});
  EXPECT_EQ(o.sourceId(), u"SrcApp");
  EXPECT_EQ(o.sourceVersion(), u"1.0");
  EXPECT_TRUE(o.external());
  EXPECT_EQ(o.conditions(), u"");

  LogCapture logs;
  // No one is registered in B, so the query fails with an empty result and two log lines: the
  // reason, then the type and subtype asked for, where the empty type shows as nothing.
  ListenerQuery none{.observers = {}, .appId = u"B", .type = u"", .subtype = u"S"};
  EXPECT_FALSE(store().getListeners(none));
  EXPECT_TRUE(none.observers.empty());
  EXPECT_EQ(messagesOf(logs, kNoListenersLine),
            std::vector<std::u16string>{u"Not able to get the listeners from local db. Error msg - DB entry found empty"});
  EXPECT_EQ(messagesOf(logs, kListenerTypeLine), std::vector<std::u16string>{u"The type is  and subtype is S"});
}

TEST_F(ObserverRegistryTest, ObserversForANotificationKeepTheMostSpecificRegistrationOfEachTarget) {
  // O holds a subtype wildcard and a type wildcard that both match (T, S).
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"", {u"A"}, u"O", u"SrcApp", u"1.0", 1)));
  // Accepted next to the subtype wildcard: the two overlap for T and S, but neither shuts the
  // other out.
  ASSERT_TRUE(store().registerObserver(observer(u"", u"S", {u"A"})));
  // P holds rows of an older engine for both (T, S) and the full wildcard.
  writeRawRow("ALL_NOTIFICATION", "ALL_NOTIFICATION", "P", "1.0", "0");
  writeRawRow("T", "S", "P", "1.0", "1");
  // The same namespace from another source version is another target.
  writeRawRow("ALL_NOTIFICATION", "ALL_NOTIFICATION", "P", "2.0", "0");
  // Not matching: another subtype, another application.
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S2", {u"A"}, u"Q")));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"B"}, u"R")));

  NELocalDataManager::ObserversByTarget found;
  // Of the rows that match, one is kept per target. For O the row that names the type wins over
  // the one that names only the subtype; for P 1.0 the exact row wins over the full wildcard.
  ASSERT_TRUE(store().getObserversFor(found, u"A", u"T", u"S"));
  std::vector<std::u16string> seen;
  for (const auto& [target, record] : found) {
    // Joins key and record into one text, with a mark for external, so that a key paired with the
    // wrong record would show.
    seen.push_back(target.observerNamespace + u"/" + target.sourceVersion + u":" + record.type() + u"," +
                   record.subType() + (record.external() ? u",ext" : u""));
  }
  // Map order: descending namespace, then source id and version.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"P/2.0:ALL_NOTIFICATION,ALL_NOTIFICATION",
                                               u"P/1.0:T,S,ext", u"O/1.0:T,ALL_NOTIFICATION,ext"}));

  // No row matches in C, which gives false and an empty map.
  NELocalDataManager::ObserversByTarget nobody;
  EXPECT_FALSE(store().getObserversFor(nobody, u"C", u"T", u"S"));
  EXPECT_TRUE(nobody.empty());
}

TEST_F(ObserverRegistryTest, ANotificationReachesEveryKindOfRegistrationThatMatchesIt) {
  // One observer per kind, each holding only that registration.
  const struct {
    const char16_t* ns;
    const char16_t* type;
    const char16_t* subtype;
    bool reached;  // by a notification of (T, S) in A
  } kCases[] = {
      {u"Exact", u"T", u"S", true},
      {u"EveryTypeOfS", u"", u"S", true},
      {u"EverySubtypeOfT", u"T", u"", true},
      {u"Everything", u"", u"", true},
      {u"OtherType", u"T2", u"S", false},
      {u"EveryTypeOfOtherSubtype", u"", u"S2", false},
      {u"EverySubtypeOfOtherType", u"T2", u"", false},
  };
  for (const auto& c : kCases) ASSERT_TRUE(store().registerObserver(observer(c.type, c.subtype, {u"A"}, c.ns)));

  NELocalDataManager::ObserversByTarget found;
  ASSERT_TRUE(store().getObserversFor(found, u"A", u"T", u"S"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(vosk::toUtf8(c.ns));
    const auto reached = std::find_if(found.begin(), found.end(),
                                      [&](const auto& entry) { return entry.first.observerNamespace == c.ns; });
    EXPECT_EQ(reached != found.end(), c.reached);
  }
  // Four entries for the four matching kinds, so nothing beyond the listed observers was returned.
  EXPECT_EQ(found.size(), 4u);

  // Each kind alone is enough to be found.
  for (const auto& c : kCases) {
    if (!c.reached) continue;
    SCOPED_TRACE(vosk::toUtf8(c.ns));
    // Unregistering with the wildcard in both fields removes whatever the observer holds in A, the
    // exact row as well as the wildcards. The same call therefore serves every kind here.
    ASSERT_TRUE(store().unregisterObserver(observer(kAll, kAll, {u"A"}, c.ns)));
  }
  for (const auto& c : kCases) {
    if (!c.reached) continue;
    SCOPED_TRACE(vosk::toUtf8(c.ns));
    ASSERT_TRUE(store().registerObserver(observer(c.type, c.subtype, {u"A"}, c.ns)));
    NELocalDataManager::ObserversByTarget alone;
    EXPECT_TRUE(store().getObserversFor(alone, u"A", u"T", u"S"));
    // The three near misses are still registered at this point and must stay out, so only the kind
    // under test is found.
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone.begin()->first.observerNamespace, c.ns);
    ASSERT_TRUE(store().unregisterObserver(observer(kAll, kAll, {u"A"}, c.ns)));
  }
}

// Inside a lookup scope a repeated lookup is answered from what was read,
// log lines included, and a change of the registrations is seen at once.
TEST_F(ObserverRegistryTest, KeptLookupsAnswerAsAFreshReadAndForgetChangedRegistrations) {
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"First")));
  // Reads with a new map each time, so nothing carries over from call to call except what the
  // store itself keeps.
  const auto namespaces = [](const std::u16string& type) {
    NELocalDataManager::ObserversByTarget found;
    (void)store().getObserversFor(found, u"A", type, u"S");
    std::vector<std::u16string> out;
    for (const auto& [target, record] : found) out.push_back(target.observerNamespace);
    return out;
  };
  std::vector<std::u16string> fresh;
  std::size_t freshLines = 0;
  {
    LogCapture outside;
    // Read before the scope opens, to have a plain answer and its log lines for comparison.
    fresh = namespaces(u"T");
    freshLines = outside.lines().size();
  }
  // Four lookups are made, one for each combination of exact value and wildcard. The exact one
  // finds First, the other three find nobody and log two lines each: 3 * 2 = 6.
  EXPECT_EQ(freshLines, 6u);  // two lines for each lookup that finds nobody
  {
    NELocalDataManager::ObserverLookupScope scope(store());
    LogCapture inside;
    // Three rounds have to give the same answer and 3 * 6 = 18 lines, so an answer from what was
    // kept cannot be told from a fresh one by result or log.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(namespaces(u"T"), fresh);
    // The three lookups that find nobody are logged each time.
    EXPECT_EQ(inside.lines().size(), 3 * freshLines);

    // A caller's own entry for a target is kept.
    NELocalDataManager::ObserversByTarget held;
    const NEObservers mine = observer(u"mine", u"mine", {u"A"}, u"First");
    // Has the same target as the registered First but a type of its own. The lookup must not
    // overwrite it, and the type mine shows that it did not.
    held.emplace(mine.target(), mine);
    ASSERT_TRUE(store().getObserversFor(held, u"A", u"T", u"S"));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second.type(), u"mine");

    ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"Second")));
    // The new registration drops what was kept, so Second appears within the same scope. It stands
    // first because the map runs in descending order of namespace.
    EXPECT_EQ(namespaces(u"T"), (std::vector<std::u16string>{u"Second", u"First"}));
    ASSERT_TRUE(store().unregisterObserver(observer(kAll, kAll, {u"A"}, u"First")));
    EXPECT_EQ(namespaces(u"T"), (std::vector<std::u16string>{u"Second"}));
    // A different type has its own lookups; nothing kept for T may answer for it.
    EXPECT_TRUE(namespaces(u"Other").empty());
  }
  EXPECT_EQ(namespaces(u"T"), (std::vector<std::u16string>{u"Second"}));
}

// A post stored inside a lookup scope reads its observers inside its own
// write transaction, before the commit, alone or in a group; its signal then
// reads nothing more, and a registration made after the commit is still
// seen by it.
TEST_F(ObserverRegistryTest, APostsObserversAreReadBeforeItsCommitAndARegistrationAfterItIsSeen) {
  // A minimal record for the user signed in. The type, subtype and application are those the
  // observers below register for.
  const auto post = [](const std::u16string& id) {
    NotificationObject n;
    n.notificationId = id;
    n.type = u"T";
    n.subType = u"S";
    n.userId = testing::kTestUserId;
    n.appId = u"A";
    n.state = u"NEW";
    return n;
  };
  const auto namespaces = [](const NELocalDataManager::ObserversByTarget& found) {
    std::vector<std::u16string> out;
    for (const auto& [target, record] : found) out.push_back(target.observerNamespace);
    std::sort(out.begin(), out.end());
    return out;
  };
  const bool kGroup[] = {false, true};
  for (const bool group : kGroup) {
    SCOPED_TRACE(group ? "a group of two" : "a post alone");
    // Goes into ids and namespaces, so the two rounds neither overwrite each other's notifications
    // nor mix up their observers.
    const std::u16string tag = group ? u"group" : u"alone";
    ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"First-" + tag)));
    NELocalDataManager::ObserverLookupScope scope(store());
    std::vector<std::string> statements;
    {
      platform::CriticalSectionLock guard(store().lock());
      // From here on the store adds each statement to the vector. The vector lives for one round
      // only, so recording has to be switched off before the round ends.
      store().database()->recordStatementsForTesting(&statements);
    }
    const NotificationObject a = post(u"a-" + tag);
    const NotificationObject b = post(u"b-" + tag);
    if (group) {
      std::vector<bool> stored;
      store().createNotifications({&a, &b}, stored, /*purgeNow=*/false);
      ASSERT_EQ(stored, (std::vector<bool>{true, true}));
    } else {
      ASSERT_TRUE(store().createNotification(a, /*purgeNow=*/false));
    }
    // Finds the first read of the registrations and the first COMMIT; their places in the list
    // give the order in which they ran.
    const auto lookup = std::find_if(statements.begin(), statements.end(), [](const std::string& text) {
      return text.find("FROM NotificationListeners") != std::string::npos;
    });
    const auto commit = std::find(statements.begin(), statements.end(), "COMMIT");
    // Both have to be found, since comparing positions means nothing if one of them is the end of
    // the list.
    EXPECT_NE(lookup, statements.end());
    EXPECT_NE(commit, statements.end());
    EXPECT_LT(lookup - statements.begin(), commit - statements.begin());
    // One read serves the whole post: the group of two has the same type and subtype and reads no
    // more often than a single record.
    EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                            [](const std::string& text) { return text.find("FROM NotificationListeners") != std::string::npos; }),
              1);

    // Emptied so that the next check sees only what the signal's lookup runs, which should be no
    // statement.
    statements.clear();
    NELocalDataManager::ObserversByTarget found;
    ASSERT_TRUE(store().getObserversFor(found, u"A", u"T", u"S"));
    EXPECT_EQ(namespaces(found), (std::vector<std::u16string>{u"First-" + tag}));
    EXPECT_TRUE(statements.empty());

    // Comes after the commit of the post. It has to drop the kept lookups, or the signal would
    // miss Second.
    ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"Second-" + tag)));
    // Entries already in the map are kept by the lookup, so it is emptied to get a result of its
    // own.
    found.clear();
    ASSERT_TRUE(store().getObserversFor(found, u"A", u"T", u"S"));
    EXPECT_EQ(namespaces(found), (std::vector<std::u16string>{u"First-" + tag, u"Second-" + tag}));
    {
      platform::CriticalSectionLock guard(store().lock());
      // Detaches the local vector before it goes out of scope.
      store().database()->recordStatementsForTesting(nullptr);
    }
    // Without this removal the observers of the first round would turn up in the second.
    ASSERT_TRUE(store().unregisterObserver(observer(kAll, kAll, {u"A"}, u"First-" + tag)));
    ASSERT_TRUE(store().unregisterObserver(observer(kAll, kAll, {u"A"}, u"Second-" + tag)));
  }
}

// The lookups kept from one post to the next: the next post's signal reads
// nothing more, and a registration written in between, on this connection or
// on another one, is seen by it.
TEST_F(ObserverRegistryTest, LookupsKeptBetweenPostsSeeEveryRegistrationMadeInBetween) {
  int serial = 0;
  // Does what a post does: store a record, then look up its observers, inside a scope of its own.
  // As each call opens a new scope, anything reused has to last from one to the next. The returned
  // names are sorted, so tests need not mind the map order.
  const auto postAndSignal = [&serial](std::vector<std::string>* statements = nullptr) {
    NotificationObject n;
    // A new id for each call, so every post is a new record and not a repeat of the last.
    n.notificationId = u"kept-" + vosk::toWide(std::to_string(++serial));
    n.type = u"T";
    n.subType = u"S";
    n.userId = testing::kTestUserId;
    n.appId = u"A";
    n.state = u"NEW";
    NELocalDataManager::ObserverLookupScope scope(store());
    EXPECT_TRUE(store().createNotification(n, /*purgeNow=*/false));
    {
      // Recording starts after the create, so the list holds only the statements of the signal's
      // lookup. With no argument the pointer is null and nothing is recorded.
      platform::CriticalSectionLock guard(store().lock());
      store().database()->recordStatementsForTesting(statements);
    }
    NELocalDataManager::ObserversByTarget found;
    (void)store().getObserversFor(found, u"A", u"T", u"S");
    {
      platform::CriticalSectionLock guard(store().lock());
      // Switched off before returning, since the vector belongs to the caller.
      store().database()->recordStatementsForTesting(nullptr);
    }
    std::vector<std::u16string> out;
    for (const auto& [target, record] : found) out.push_back(target.observerNamespace);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"First")));
  EXPECT_EQ(postAndSignal(), (std::vector<std::u16string>{u"First"}));
  std::vector<std::string> statements;
  EXPECT_EQ(postAndSignal(&statements), (std::vector<std::u16string>{u"First"}));
  EXPECT_TRUE(statements.empty());  // the signal read what the post kept

  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"Second")));
  EXPECT_EQ(postAndSignal(), (std::vector<std::u16string>{u"First", u"Second"}));

  {
    // Writes through a separate connection, past the store's own registration methods. The store
    // therefore has to notice by itself that the file has changed.
    SqliteDBWrapper other;
    ASSERT_EQ(other.openConnection(store().databasePath()), 0);
    ASSERT_EQ(other.execute("INSERT INTO NotificationListeners SELECT Type, SubType, AppID, 'Third', SourceID, "
                            "SourceVersion, External, Conditions FROM NotificationListeners WHERE Observer = 'First'"),
              0);
    // Ends the transaction of this connection; until then the store could not see the row, and its
    // own write would meet a locked file.
    ASSERT_TRUE(other.commitOrRollback());
  }
  EXPECT_EQ(postAndSignal(), (std::vector<std::u16string>{u"First", u"Second", u"Third"}));
  {
    // A removal from outside has to be noticed just like an addition, or First would go on
    // receiving signals.
    SqliteDBWrapper other;
    ASSERT_EQ(other.openConnection(store().databasePath()), 0);
    ASSERT_EQ(other.execute("DELETE FROM NotificationListeners WHERE Observer = 'First'"), 0);
    ASSERT_TRUE(other.commitOrRollback());
  }
  EXPECT_EQ(postAndSignal(), (std::vector<std::u16string>{u"Second", u"Third"}));
}

TEST_F(ObserverRegistryTest, ExternalTypesAreDistinctWithTheWildcardAsAStar) {
  // Filled beforehand to show that the call adds to the list and does not clear it.
  std::vector<NELocalDataManager::TypeKey> pairs{{u"kept", u"first"}};
  // Finding nothing counts as success here, unlike in getListeners and getObserversFor, which
  // return false.
  ASSERT_TRUE(store().getExternalTypes(pairs));  // nothing registered: unchanged, still true
  EXPECT_EQ(pairs.size(), 1u);
  pairs.clear();

  // Five external rows come from these four calls, since O3 registers in A and B. The pair T/S
  // occurs in three of them and is reported once, which leaves three pairs.
  ASSERT_TRUE(store().registerObserver(observer(u"", u"S", {u"A"}, u"O", u"SrcApp", u"1.0", 1)));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"", {u"A"}, u"O2", u"SrcApp", u"1.0", 1)));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A", u"B"}, u"O3", u"SrcApp", u"1.0", 1)));
  ASSERT_TRUE(store().registerObserver(observer(u"T", u"S", {u"A"}, u"O4", u"SrcApp", u"1.0", 1)));
  // Registered without the external flag, so its pair must not appear.
  ASSERT_TRUE(store().registerObserver(observer(u"U", u"V", {u"A"}, u"Internal")));

  ASSERT_TRUE(store().getExternalTypes(pairs));
  // Sorted by the test because the order of the pairs is left open.
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<NELocalDataManager::TypeKey>{{u"*", u"S"}, {u"T", u"*"}, {u"T", u"S"}}));
}

TEST(ObserverRegistryClosedTest, EveryOperationFailsWhileTheStoreIsNotOpen) {
  // No fixture has opened the store for this test, so it must not follow one that left it open.
  NELocalDataManager& closed = store();
  const NEObservers o = observer(u"T", u"S", {u"A"});
  std::vector<std::unique_ptr<INEObservers>> list;
  // The list holds a valid record, so the failure is owed to the closed store and not to missing
  // input.
  list.push_back(std::make_unique<NEObservers>(o));
  EXPECT_FALSE(closed.registerObservers(list));
  EXPECT_FALSE(closed.registerObserver(o));
  EXPECT_FALSE(closed.unregisterObserver(o));
  EXPECT_FALSE(closed.unregisterObserverRows(o));
  // The checks behind registering and unregistering are called directly as well, since they too
  // need the open store.
  EXPECT_FALSE(closed.checkRegistration("T", "S", "A", {"O", "App", "1.0"}));
  EXPECT_FALSE(closed.checkUnregistration("A", {"O", "App", "1.0"}));
  ListenerQuery query{.observers = {}, .appId = u"A", .type = u"T", .subtype = u"S"};
  EXPECT_FALSE(closed.getListeners(query));
  NELocalDataManager::ObserversByTarget found;
  EXPECT_FALSE(closed.getObserversFor(found, u"A", u"T", u"S"));
  std::vector<NELocalDataManager::TypeKey> pairs;
  EXPECT_FALSE(closed.getExternalTypes(pairs));
}

}  // namespace
}  // namespace zendrel::NotificationEngine
