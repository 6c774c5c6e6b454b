// NELocalDataManager: the signed-in user's local store. One object, owned
// by NEGlobalData (member localDataManager), constructed when the global
// data is made and not initialised until a user's session opens it.
//
// The store is the SQLite file <local application data>/Zendrel/VOSK/
// DUVData.db. initializeDatabase() opens it, creates it at the current
// schema version or migrates it there, runs the sanity checks and, when a
// second look on a new connection confirms that the file is damaged or no
// database of ours, sets it aside (StoreFile) and creates it anew with every
// row the old file still gives; a file that is only busy or cannot be
// written is kept and the initialisation fails. What happens to the file
// itself (opening, whose it is, setting aside, the second look, its
// identity, when a failed heal is tried again) is StoreFile's, and the heal
// of a file found damaged in use is StoreHeal's; this class keeps the
// queries and the session, and opens the store anew after a heal. A failed initialisation leaves the manager not
// initialised and raises DB_INIT_FAILURE (or the crypt engine's
// CRYPT_INIT_FAILURE) in NEGlobalData::pendingErrorCode; every other
// operation then fails at once. Damage met later, while in use or by the
// integrity checks the worker runs (runDueIntegrityCheck()), is repaired by
// healIfDamaged() on the worker thread, which keeps every row that still
// reads (NEStoreRecovery) and never deletes a file it could not copy.
//
// Thread model: any thread. All database work is serialised by the store's
// re-entrant lock(); every public operation takes it, so an operation may
// call another under it. Inside it only the crypt engine's own lock is ever
// taken. Code outside this class that uses database() (the encryption of a
// notification's payload) holds lock() for as long as it does.
//
//   NELocalDataManager& store = NEGlobalData::instance().localDataManager;
//   if (!store.initializeDatabase(user)) return goOffline();
//   std::u16string xml;
//   if (store.getSetting(u"NEConfiguration", xml, /*appScoped=*/true)) apply(xml);
//   ...
//   store.closeDatabase();  // commits and closes; the destructor does not
//
// Files are private to the user: the folders the store creates get mode
// 0700 and the database file 0600, and a store whose folders or files
// another account owns or may write is not used at all.
#ifndef WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
#define WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "requests/observer_target.h"
#include "state/ne_user_info.h"
#include "store/schema.h"
#include "store/store_file.h"
#include "store/sqlite_db_wrapper.h"

namespace zendrel::NotificationEngine {

class EncryptedSqliteDbWrapper;
class NotificationObject;
struct NotificationQuery;
class INEObservers;
class NEObservers;
struct ListenerQuery;

class NELocalDataManager {
 public:
  // (type, subtype) -> number of the signed-in user's stored notifications,
  // over all applications. Each user is purged against the limits by
  // themselves: one user's posts never push another user's rows out.
  using TypeKey = std::pair<std::u16string, std::u16string>;
  using TypeCounts = std::map<TypeKey, uint32_t>;

  // The application id of everything the engine stores.
  static constexpr char kAppId[] = "HalvaneDesktopUNC";

  // Fills the statement lists; nothing is opened.
  NELocalDataManager();
  // Does not close the database: the owner calls closeDatabase() first.
  ~NELocalDataManager();
  NELocalDataManager(const NELocalDataManager&) = delete;
  NELocalDataManager& operator=(const NELocalDataManager&) = delete;

  // --- The database file -------------------------------------------------

  // Keeps a copy of `user` (always) and, unless the manager is initialised
  // already, opens, creates or migrates and checks the database. False when
  // the store cannot be used; the reason is logged and pendingErrorCode
  // holds CRYPT_INIT_FAILURE or DB_INIT_FAILURE. No transaction stays open
  // when it returns.
  //
  // The file is set aside (StoreFile::setAside, never deleted) and created
  // anew only when SQLite finds it damaged or no database, when a table or
  // the schema version is missing, or when a symbolic link stands in its
  // place (the link is set aside, never followed), and only when a second
  // look on a new connection finds the same at the same step: a fault that
  // does not repeat is logged at level 40 and the file is used. The new
  // file is given every row of the old one that still reads. A file that is
  // only busy, locked, read-only, on a full disk or unreadable for the
  // moment is left as it is and the initialisation fails; the next one
  // tries again. A stored newer-timestamp of the user
  // that fails its check deletes that user's notifications and settings
  // only. Before any of that, the store's folders, file and journal must
  // belong to the effective user and be writable by no other account;
  // otherwise the initialisation fails (DB_INIT_FAILURE) and nothing is
  // created, written or deleted.
  [[nodiscard]] bool initializeDatabase(const NEUserInfo& user);
  // Commits, checkpoints the write-ahead log into the file, closes the
  // connection and drops the database object; the manager is then not
  // initialised. Nothing happens when it is not.
  void closeDatabase();
  // Copies the write-ahead log into the file and cuts it to nothing, so that
  // the file on the disk is whole by itself (journal_mode.h); the store
  // stays open. Nothing happens when it is not open, is in the rollback
  // journal, or has a transaction open. Any thread.
  void checkpoint();

  // <local application data>/Zendrel/VOSK/DUVData.db, computed at each
  // opening of the database and kept while it is open. Empty (and not
  // remembered) when the local application data folder cannot be found.
  [[nodiscard]] std::u16string databasePath();

  // Runs the statements of latestSchema() in order, stopping at the first
  // failure (logged), then commits. Tables made before a failure stay.
  [[nodiscard]] bool applyLatestSchema();
  // Runs migration k in a transaction of its own: committed when every
  // statement succeeded, rolled back at the first failure, whose SQLite
  // code goes to `errorCode` (0 when nothing ran).
  [[nodiscard]] bool loadSchemaVersion(int32_t k, int32_t& errorCode);
  // Closes the connection and sets the database file and its journal aside
  // (StoreFile::setAside; nothing is deleted). True when they were set
  // aside, or when there was no file.
  [[nodiscard]] bool deleteDatabaseFiles();
  // Closes the connection, sets the database file aside, opens it anew,
  // applies the latest schema and copies in what the old file still gives.
  [[nodiscard]] bool recreateDatabase(const std::u16string& path);
  // False only when the user's stored KLastNotificationResponseNewerTimestamp
  // decrypts to text that is not at most 21 decimal digits.
  [[nodiscard]] bool checkTimestampSanity();
  // Deletes the current user's notifications and settings, and commits:
  // what a new file would hold for that user. Other users' rows and every
  // registration stay. The SQLite code of the first statement that failed,
  // or 0.
  [[nodiscard]] int32_t resetCurrentUserData();

  // --- A file that turns out damaged while in use -------------------------

  // Called on the worker thread between requests, with the time of the
  // pass (milliseconds of a clock that only goes forward). When a statement
  // on the open database has met SQLITE_CORRUPT or SQLITE_NOTADB, or an
  // integrity check has found damage, the file is looked at again on a new
  // connection after the store's own is closed (StoreFile::lookAgain): a
  // fault that does not repeat is logged at level 40 and the store goes on
  // with the file (kNotDamage). Damage that does is logged at level 50 and
  // the file is rebuilt: every row of every table that still reads, read on
  // that new connection under the file's exclusive lock, is copied as
  // stored into a new file made through the same opening path as any other
  // (see NEStoreRecovery), which then takes the old one's place; the old
  // one keeps a name of its own beside it (StoreFile::keepAside).
  //
  // Only confirmed damage leads to a rebuild, and the rebuild replaces the
  // file only when it holds every row that could be read. When the copy
  // cannot be made (a full disk, an I/O error, the file locked), the damaged
  // file is kept and serves what still reads, the reason is logged at level
  // 40, and the heal is tried again after StoreFile::HealSchedule's wait or
  // at the next sign-in: kKept. kFailed when, after the new file took the
  // old one's place, it could not be opened twice in a row: the store is
  // then not initialised and pendingErrorCode holds DB_INIT_FAILURE.
  enum class HealOutcome { kNothingToDo, kRebuilt, kKept, kFailed, kNotDamage };
  HealOutcome healIfDamaged(int64_t nowMs);
  // The same at the time of the engine's steady clock.
  HealOutcome healIfDamaged();
  // Called on the worker thread at each pass, and by the store after a
  // write that failed: when the file at the store's path is no longer the
  // one the connection opened (another process healed the store and put a
  // new file there), the connection is opened anew on the file that is
  // there now. True when it was.
  bool followReplacedFile();
  // Begins a transaction that holds the file for writing (BEGIN IMMEDIATE)
  // on the file now at the store's path: when another process put a new
  // file there while this one waited for the lock, the transaction is
  // rolled back and begun again on the new file. A heal holds the old
  // file's lock until its move is made, so a write that gets the lock
  // sees either the file before the heal (whose rows the heal then copies)
  // or the one after it, never a file that is already set aside. False
  // when no transaction could be begun.
  [[nodiscard]] bool beginWriteOnCurrentFile() REQUIRES(lock_);
  // What the last rebuild copied.
  struct SalvageFigures {
    int32_t notifications = 0;
    int32_t registrations = 0;
    int32_t settings = 0;
    int32_t skipped = 0;  // unreadable stretches passed over
  };
  [[nodiscard]] SalvageFigures lastSalvage() const;

  // How much of the file an integrity check reads: kQuick (PRAGMA
  // quick_check: every page and row, without the match of indexes against
  // their tables) after each sign-in, kFull (PRAGMA integrity_check) at most
  // once a day on an idle engine.
  enum class CheckDepth { kQuick, kFull };
  // Runs the check now. False when it found damage (logged at level 50):
  // the next healIfDamaged() then rebuilds the file. A check that cannot
  // run (the store not ready, the file busy) finds nothing.
  bool checkIntegrity(CheckDepth depth);
  // Called on the worker thread after each pass: the quick check due since
  // the last opening of the store, else, when `idle` and a day has passed
  // since the last full check (or since the store was first opened), the
  // full one. nowMs is the time of the pass.
  void runDueIntegrityCheck(bool idle, int64_t nowMs);
  // Waits for a check that runs on a connection of its own to end and
  // takes in what it found, as the next runDueIntegrityCheck() would.
  void waitForIntegrityCheck();
  // Ends a check that runs on a connection of its own without taking in
  // what it found. The owner of the manager calls it before the events the
  // check's thread signals are gone.
  void endIntegrityCheck();
  // Test hook: runs on the thread of each check on a connection of its
  // own, before the check reads the file (null: none).
  void setIntegrityCheckHookForTesting(std::function<void()> hook);
  // Test hook: marks the open store damaged, as a check that found damage
  // and the second look that confirmed it do, so that the next
  // healIfDamaged() rebuilds it.
  void markDamagedForTesting();
  static constexpr int64_t kFullCheckIntervalMs = 24LL * 60 * 60 * 1000;

  // --- Settings (read only; the engine never writes them) ----------------

  // The user's setting `key`, restricted to the application id kAppId when
  // appScoped. False (logged, `value` unchanged) when there is no such row
  // or it cannot be decrypted; rows that cannot be decrypted are deleted.
  [[nodiscard]] bool getSetting(const std::u16string& key, std::u16string& value, bool appScoped);
  // Deletes the current user's rows of `key` (only those of kAppId when
  // appScoped), commits and compacts the file. Other users' rows stay.
  // False, with nothing deleted, when the delete or its COMMIT failed.
  bool deleteSetting(const std::u16string& key, bool appScoped);

  // --- Counts and purging -------------------------------------------------

  // Number of the signed-in user's NotificationData rows of this type and
  // subtype (all applications); 0 when it cannot be read.
  [[nodiscard]] int32_t countNotifications(const std::string& type, const std::string& subtype);
  // Rebuilds typeCounts() from the counts the file keeps of the signed-in
  // user's rows (from the rows themselves when those cannot be read). 0
  // when the manager is not initialised or the table cannot be read (SQLite
  // code 1); 1 after rebuilding; any other code of the query (kSqlNoRows for
  // a user without rows) leaves the counts empty and counts as success.
  int32_t refreshTypeCounts();
  // Keeps the "NEPersistLimit" + 1 newest of the signed-in user's
  // notifications of this type and subtype (newest by ModifiedTime, then by
  // insertion order) and deletes the user's others, then sets their count to
  // what is left (without reading the table again) and compacts the file
  // when that pays. False when there were not more than that many, or a
  // step failed.
  // Reads "NEPersistLimit" itself, so it is called without lock() held.
  bool purgeType(const std::u16string& type, const std::u16string& subtype);
  // Deletes the signed-in user's rows of this type and subtype whose
  // ModifiedTime is below `time`, commits and, when rows went, compacts the
  // file if that pays.
  // The SQLite code of the delete (1 when its COMMIT failed; nothing is then
  // deleted).
  int32_t purgeOlderThan(int64_t time, const std::string& type, const std::string& subtype);

  // Upkeep of the counts by the notification operations: a stored
  // notification adds one; a removed row takes one away (an entry that
  // reaches zero goes).
  void addToTypeCount(const std::u16string& type, const std::u16string& subtype);
  void subtractFromTypeCount(const std::u16string& type, const std::u16string& subtype, uint32_t rows = 1);
  // The count of a type and subtype as it is known to be; 0 removes it.
  void setTypeCount(const std::u16string& type, const std::u16string& subtype, uint32_t rows);

  // The two configuration values of purging, as they are now.
  struct PurgeLimits {
    int32_t trigger = 0;  // "NEDBPurgingTriggerLimit": purge above this count
    int32_t keep = 0;     // "NEPersistLimit": the newest kept, plus the next one
  };
  // Reads them from the configuration manager. Call it before taking
  // lock(): inside the store's lock only the crypt engine's lock is taken.
  [[nodiscard]] static PurgeLimits currentPurgeLimits();
  // The purge trigger, run after a notification's commit: purges its type
  // and subtype when their count is above limits.trigger. True when a purge
  // ran and succeeded.
  bool purgeIfOverTrigger(const std::u16string& type, const std::u16string& subtype, const PurgeLimits& limits);
  [[nodiscard]] TypeCounts typeCounts() const;

  // --- Several operations as one unit -----------------------------------

  // One write transaction over several operations of the store on the
  // thread that holds it: while it is open, their writes are not committed
  // one by one, and what they change in the counts (and the purges those
  // may start) waits for the scope's commit. Holds lock() for its life, so
  // nothing of another thread comes in between. A scope that is destroyed
  // without a successful commit() rolls everything back.
  //
  //   NELocalDataManager::WriteScope scope(store);
  //   bool ok = store.createNotification(a) && store.createNotification(b);
  //   ok = ok && scope.commit();  // both stored, or neither
  class WriteScope {
   public:
    explicit WriteScope(NELocalDataManager& store);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    // True once every write of the scope is committed. False, with all of
    // them rolled back, when the store was not ready, the BEGIN or one of
    // the writes failed, or the COMMIT failed. Once only.
    [[nodiscard]] bool commit();

   private:
    void abandon();
    NELocalDataManager& store_;
    platform::CriticalSectionLock guard_;
    bool open_ = false;
  };

  // ---- Notification records (ne_local_data_manager_notifications.cc) ----
  // Table NotificationData. Each operation fails at once (false, null,
  // nothing added) while the store is not initialised or has no database,
  // and runs under the store's lock. Records handed out belong to the caller.
  // The file is shared by every user of the account: every read, change and
  // delete below is limited to the signed-in user's rows, whatever id a
  // request names.

  // The sixteen columns of a whole notification, in the order in which
  // rowToNotification reads them.
  static constexpr char kNotificationColumnList[] =
      "NotificationID,Type,SubType,UserID,AppID,State,CreationTime,ModifiedTime,Priority,Data,SourceContext,"
      "DeliveryType,Origin,CloudID,Meta,IsPinnned";

  // The columns of a record (UTF-8, unquoted). With skipDefaults, unset
  // type, sub-type, user id, state, times, priority and source context are
  // left out; Data (the stored payload, unchanged) only with includeData.
  // False, nothing added, when the store is not initialised or the record
  // has no id.
  [[nodiscard]] bool notificationToColumns(ColumnMap& out, const NotificationObject& record, bool skipDefaults,
                                           bool includeData);
  // The record of the sixteen values from values[start] on, its payload
  // decrypted. A row whose payload cannot be decrypted is deleted, its type
  // count lowered, and null returned.
  [[nodiscard]] std::unique_ptr<NotificationObject> rowToNotification(const ValueList& values, std::size_t start);
  // Inserts or replaces the row of (id, app id) and counts it; may start a
  // purge of its type and sub-type. True only once the row is committed; a
  // failed insert or COMMIT is rolled back and logged at level 40. The
  // table's key has no user: when another user's row holds (id, app id) it
  // is left alone and false returned (logged at level 40). Inside a
  // WriteScope: true once written, committed (or not) with the scope.
  // With purgeNow false the purge trigger is left to the caller
  // (purgeIfOverTrigger), which runs it once it has told the poster: a purge
  // is no part of the notification's own write.
  [[nodiscard]] bool createNotification(const NotificationObject& record, bool purgeNow = true);
  // Several notifications in one transaction with one commit, in order:
  // stored[i] is true only once the commit that holds records[i] has
  // succeeded. An insert that fails, or whose (id, app id) another user's
  // row holds, is undone alone (logged at level 40 as createNotification
  // logs it) unless SQLite gave up the whole transaction; a failed BEGIN or
  // COMMIT leaves every entry false. The counts and the purge trigger follow
  // the commit, as after createNotification.
  void createNotifications(const std::vector<const NotificationObject*>& records, std::vector<bool>& stored,
                           bool purgeNow = true);
  // Writes the set fields of a record (never Data) to the signed-in user's
  // row of (id, app id). True only once committed (as every write below); a
  // failure is rolled back and logged at level 40. With everyField, for a
  // record read from its row and then changed, the type, sub-type and
  // priority are written even when they hold their "none" values
  // (NULL_TYPE, 0).
  [[nodiscard]] bool updateNotificationMeta(const NotificationObject& record, bool everyField = false);
  // Replaces the Data of the signed-in user's row with `payload` (cipher
  // text), unchanged.
  [[nodiscard]] bool updateNotificationData(const std::u16string& notificationId, const std::u16string& appId,
                                            const std::u16string& payload, uint64_t session = 0);
  // Whether the signed-in user has a row of (id, app id).
  [[nodiscard]] bool notificationExists(const std::u16string& notificationId, const std::u16string& appId);
  // Appends the signed-in user's stored notifications among `ids`, in the
  // order of `ids`; true when at least one was found.
  [[nodiscard]] bool getNotificationsByIds(const std::vector<std::u16string>& ids, const std::u16string& appId,
                                           std::vector<std::unique_ptr<NotificationObject>>& out);
  // Fills query.results; false when nothing matched or the query failed,
  // with query.afterIdUnknown set when its afterId names no notification of
  // the user and application.
  [[nodiscard]] bool queryNotifications(NotificationQuery& query);
  // Deletes the signed-in user's notifications of an application, of one
  // type and/or sub-type when given, and takes them off the counts. True
  // once committed; otherwise nothing is deleted.
  bool deleteNotifications(const std::string& appId, const std::string& type, const std::string& subtype);
  // Deletes the signed-in user's row of (id, app id), if there is one.
  bool deleteNotification(const std::string& notificationId, const std::string& appId);
  // ---- end of notification records ----

  // ---- Upkeep of the file (ne_local_data_manager_upkeep.cc) -------------

  // Deletes the signed-in user's rows of `ids` (UTF-8, unquoted) under
  // `appId`, all in one transaction with one commit at its end, takes them off the type counts
  // and compacts the file when that pays (compactIfSparse). deleted[i] tells
  // whether ids[i] had a row that is now gone; all false when the store is
  // not ready or a statement or the commit failed (the transaction is then
  // rolled back). False when nothing was deleted.
  bool deleteNotificationsById(const std::vector<std::string>& ids, const std::string& appId,
                               std::vector<bool>& deleted);
  // Runs VACUUM when the file's free pages are more than a quarter of its
  // pages (PRAGMA freelist_count against page_count) and no transaction is
  // open. Deleted rows leave no readable trace anyway (secure_delete is on
  // for every connection): VACUUM only gives the space back. True when it
  // ran and succeeded.
  bool compactIfSparse();

  // ---- Observer registry (ne_local_data_manager_observers.cc) ----------
  // Table NotificationListeners: one row per observer, application id, type
  // and subtype. An empty type or subtype is stored as "ALL_NOTIFICATION",
  // the wildcard. A wildcard registration replaces the narrower ones of the
  // same observer and application and refuses narrower ones later (logged
  // at level 40). Each operation is false at once while the store is not
  // initialised or has no database, and runs under lock().

  // The rows of every record in order, each record's old rows removed first,
  // then one commit. True even when rows were refused; false when a row
  // failed (logged; the other rows are kept) or when the COMMIT failed
  // (logged; nothing of the list is stored).
  bool registerObservers(const std::vector<std::unique_ptr<INEObservers>>& observers);
  // Removes the record's rows, then writes one row per application id, in
  // one transaction. True when it was committed, also when every row was
  // refused; false when a row or the COMMIT failed, and the old rows stay.
  bool registerObserver(const INEObservers& observer);
  // Removes the record's rows and commits. False when a delete or the
  // COMMIT failed; nothing is then removed.
  bool unregisterObserver(const INEObservers& observer);
  // An observer as the rows of the registry name it (unquoted UTF-8): its
  // namespace together with the source id and version of the component that
  // registered it. Two senders that use one namespace are two observers, and
  // neither one's registrations touch the other's rows.
  struct ListenerKey {
    std::string observer;
    std::string sourceId;
    std::string sourceVersion;
  };
  // Whether a row (type, subtype, appId: unquoted UTF-8) of `key` may be
  // written; when it may and it is a wildcard, deletes the rows of the same
  // observer in that application that it replaces. Every look-up is one
  // search of listenerObserverIndex, so a registration costs in proportion
  // to its own application ids, whatever the registry holds.
  [[nodiscard]] bool checkRegistration(const std::string& type, const std::string& subtype,
                                       const std::string& appId, const ListenerKey& key);
  // False (logged) when the observer holds the full wildcard in appId: such
  // a registration is removed only by a full-wildcard unregistration.
  [[nodiscard]] bool checkUnregistration(const std::string& appId, const ListenerKey& key);
  // Deletes the record's rows, one application id at a time, without a
  // commit. False when a delete failed (logged).
  bool unregisterObserverRows(const INEObservers& observer);
  // Appends the registrations of query's type, subtype and application id
  // (exactly those: NULL_TYPE or empty reads as the wildcard) to
  // query.observers. False when there are none.
  [[nodiscard]] bool getListeners(ListenerQuery& query);
  // The observers of a notification of (appId, type, subtype): the exact
  // registrations first, then the subtype wildcard, the type wildcard and the
  // full wildcard; one entry per ObserverTarget, the most specific winning.
  // False when none of the four lookups found a registration.
  using ObserversByTarget = std::map<ObserverTarget, NEObservers>;
  [[nodiscard]] bool getObserversFor(ObserversByTarget& out, const std::u16string& appId,
                                     const std::u16string& type, const std::u16string& subtype);
  // While one lives, getObserversFor answers a lookup it has made already
  // from what it read then, log lines included: a group of posts signals
  // one notification after the other, mostly of the same few types. A
  // notification that createNotification or createNotifications stores
  // meanwhile has its lookup read inside its write transaction, before the
  // commit, and kept, also past the scope's end for the posts after it: a
  // change of the registrations on this connection, another connection's
  // commit to the file (its data version, read inside the next post's
  // transaction), a new connection or another user forgets what was kept.
  // A scope in which no post was stored reads afresh.
  //
  //   NELocalDataManager::ObserverLookupScope lookups(store);
  //   store.createNotifications(group, stored);  // each lookup read before the commit
  //   for (auto& post : group) signal(post);  // one read per (app, type, subtype)
  class ObserverLookupScope {
   public:
    explicit ObserverLookupScope(NELocalDataManager& store);
    ~ObserverLookupScope();
    ObserverLookupScope(const ObserverLookupScope&) = delete;
    ObserverLookupScope& operator=(const ObserverLookupScope&) = delete;

   private:
    NELocalDataManager& store_;
  };
  // Appends the distinct (type, subtype) pairs of the external observers'
  // registrations, "ALL_NOTIFICATION" written as "*". True, also when there
  // are none or the table cannot be read.
  [[nodiscard]] bool getExternalTypes(std::vector<TypeKey>& out);
  // ---- end of observer registry -----------------------------------------

  // --- For the other operations of the store ------------------------------

  // The store's re-entrant lock; held around every use of database().
  [[nodiscard]] platform::CriticalSection& lock() const { return lock_; }
  // True while the manager is initialised and has a database.
  [[nodiscard]] bool isReady() const;
  // The open database, borrowed; null when not initialised. Use it, and
  // anything obtained from it, only while holding lock().
  [[nodiscard]] EncryptedSqliteDbWrapper* database() const;
  // The user whose database is (or was last) opened.
  [[nodiscard]] NEUserInfo userRecord() const;
  // That user's id in UTF-8, the value of every UserID column and filter.
  // Takes only lock(), so it may be called while holding it.
  [[nodiscard]] std::string userId() const;
  // Changes at every initializeDatabase and closeDatabase, that is at every
  // change of the user and key the store writes with. A write pinned to a
  // serial (NotificationObject::storeSession, the `session` arguments) is
  // refused, logged at level 40, once the serial has changed, so that what
  // was read and encrypted for one user is never stored under the next.
  [[nodiscard]] uint64_t sessionSerial() const;

 private:
  // How initializeDatabase() goes on after a step: on to the sanity checks,
  // ready, the file to be set aside and created anew, or failed with the
  // file kept.
  enum class Next { kSanityChecks, kReady, kSetAside, kCorrupted };
  // How a failed start-up step goes on, after the SQLite code it gave:
  // kSetAside for a file that is damaged, no database or without the table
  // or row asked for; kCorrupted (fail, keep the file) otherwise.
  [[nodiscard]] Next afterFailure(int32_t code) REQUIRES(lock_);
  // One look at the file at sign-in: opens it, creates, checks or migrates
  // its schema and runs the sanity checks. rc is -1 when the crypt engine
  // could not be initialised.
  [[nodiscard]] Next lookAtFile(const std::u16string& path, bool existed, bool initialiseCrypt, int32_t& rc)
      REQUIRES(lock_);
  // Keeps the damaged file after a heal that could not be done (logged,
  // unless the step that failed has `logged` its own reason) and sets the
  // wait before the next try.
  HealOutcome keepDamagedFile(int32_t code, int64_t nowMs, bool logged = false) REQUIRES(lock_);
  // The store without a file it can open (logged with the path and the
  // reason): not initialised, DB_INIT_FAILURE pending.
  HealOutcome failHeal(const std::u16string& path) REQUIRES(lock_);
  // Opens the file at `path` after a heal, through the one opening path,
  // and gives it its counts and indexes; a first try that fails is made
  // again on a new connection. False when neither worked.
  [[nodiscard]] bool reopenAfterHeal(const std::u16string& path) REQUIRES(lock_);
  // `name` in the database's folder; empty when there is no folder.
  [[nodiscard]] std::u16string folderFile(const std::u16string& name) REQUIRES(lock_);
  // Removes what a heal leaves beside the database: its new file and that
  // file's companions (StoreHeal::removeRebuildFiles).
  void removeRebuildFiles() REQUIRES(lock_);
  // StoreFile::open, the one way a store file is opened: the database
  // itself, one rebuilt from a damaged one, one created anew.
  [[nodiscard]] int32_t openStoreFile(SqliteDBWrapper& db, const std::u16string& path) REQUIRES(lock_);
  // What a file at the current schema is given after its schema: the page
  // index and the listener index, when it lacks them. Failures are logged;
  // the store works without them, only slower.
  void prepareStoreFile(SqliteDBWrapper& db) REQUIRES(lock_);

  // Remembers why the store cannot be used when it is not damage, for the
  // level-50 line of a failed initialisation: the first reason found wins.
  void noteUnusable(const std::string& sqliteText) REQUIRES(lock_);
  [[nodiscard]] bool isReadyLocked() const REQUIRES(lock_);
  [[nodiscard]] bool queryNotificationsAfterLocked(NotificationQuery& query) REQUIRES(lock_);
  // False (logged) when a write pinned to `session` for `userId` (UTF-8)
  // may no longer be made; true for an unpinned one (session 0).
  [[nodiscard]] bool sessionHolds(uint64_t session, const std::string& userId,
                                  const std::u16string& notificationId) const REQUIRES(lock_);
  [[nodiscard]] bool openUserDatabase(const std::u16string& path, bool initialiseCrypt, int32_t& rc)
      REQUIRES(lock_);
  [[nodiscard]] Next checkSchemaVersion() REQUIRES(lock_);
  // Sets the file aside with deleteReason_, creates it anew at the latest
  // schema and copies in what the set-aside file still gives. False when
  // the file could not be set aside or the new one not be made.
  [[nodiscard]] bool setAsideAndRecreate(const std::u16string& path) REQUIRES(lock_);
  // For a regular file held by `held` (its exclusive lock): fills a new
  // file under its own name with every row the held file still gives and
  // moves it into the store's place over the held file, which keeps a name
  // of its own beside it (StoreFile::keepAside): whoever reads the path
  // meets the old file or the new one with its rows, never a file being
  // filled or none. True once the store is open on the new file, false
  // when it could not be moved there or opened; nullopt, with the file
  // untouched and `held` still open, when the new one could not be filled.
  [[nodiscard]] std::optional<bool> replaceHeldFile(const std::u16string& path, const std::string& reason,
                                                    SqliteDBWrapper& held) REQUIRES(lock_);
  // Gives a new, empty file the store's schema and indexes (in the
  // transaction the caller opened). 0, or the SQLite code that failed.
  [[nodiscard]] int32_t makeSchema(SqliteDBWrapper& fresh) REQUIRES(lock_);
  // Copies what the set-aside file at `aside` still gives into the new
  // file, read through `held` when it is open (the file's exclusive lock
  // taken before the move), else on a connection of its own.
  void salvageFromAside(const std::u16string& aside, SqliteDBWrapper& held) REQUIRES(lock_);
  // Opens the regular file at `path` on `held` and takes its exclusive lock
  // before it is set aside. False (logged at level 40) when another process
  // holds it; true with `held` closed when the file cannot be opened or
  // locked for what it holds.
  [[nodiscard]] bool holdForSetAside(const std::u16string& path, SqliteDBWrapper& held) REQUIRES(lock_);
  // For a set-aside file of an older version (its meta table's, or, when
  // that does not read, its tables' shape's; NEStoreRecovery::
  // versionFromShape): its rows copied into `staged`, a file of its own
  // shape at the rebuild file's place, and migrated there to the current
  // version; `sourceHeld` as for NEStoreRecovery::copyInto. False, with
  // nothing to use in `staged`, for a file of the
  // current version or one that could not be migrated: its rows are then
  // copied as they are, by the columns both files have.
  [[nodiscard]] bool stageAtCurrentVersion(SqliteDBWrapper& source, bool sourceHeld, SqliteDBWrapper& staged)
      REQUIRES(lock_);
  [[nodiscard]] Next runSanityChecks() REQUIRES(lock_);
  // Before anything of the store is created, written or deleted: the store's
  // folders, the file and its companions belong to the effective user and
  // no other account may write them (StoreFile::isTheUsers). False, with a
  // level-50 line naming the path and the reason, when they do not.
  [[nodiscard]] bool storeFilesAreTheUsers() REQUIRES(lock_);
  void dropDatabase() REQUIRES(lock_);
  // prepareStoreFile() of the open database, after its schema is applied or
  // migrated and checked, and the kept counts per type and subtype.
  void prepareOpenedDatabase() REQUIRES(lock_);
  // Makes the table of the kept counts and its triggers (schema.h) on the
  // open database when any of them is missing, or when `rebuild`, filled
  // from the rows in one write transaction. True when they are there; false
  // (logged at level 40 when a write failed) when they are not: the counts
  // are then read from the rows.
  bool keepTypeCounts(bool rebuild) REQUIRES(lock_);
  // Ends the write transaction of an operation: commits it when `written`
  // (its statements ran without error), rolls it back otherwise or when the
  // COMMIT fails. True only when committed; database()->lastError() then
  // holds SQLite's text for what failed, for the operation's own log line.
  [[nodiscard]] bool endWrite(bool written) REQUIRES(lock_);
  [[nodiscard]] std::u16string databaseFolder() REQUIRES(lock_);
  bool purgeTypeKeeping(const std::u16string& type, const std::u16string& subtype, int32_t keep);
  // The quoted where map of the signed-in user's row of (id, app id).
  [[nodiscard]] ColumnMap userRowFilter(const std::u16string& notificationId, const std::u16string& appId) const
      REQUIRES(lock_);
  // Whether a row of (id, app id) belongs to a user other than the signed-in
  // one. `appId` is UTF-8, unquoted.
  [[nodiscard]] bool idTakenByAnotherUser(const std::u16string& notificationId, const std::string& appId)
      REQUIRES(lock_);
  [[nodiscard]] ColumnMap settingFilter(const std::u16string& key, bool appScoped) const REQUIRES(lock_);
  // The rows of one registration, one per application id (observer registry).
  // False when a row could not be written (logged); refused rows are no
  // failure.
  bool writeRegistrationRows(const INEObservers& observer) REQUIRES(lock_);
  void logRegistryCommitFailure() REQUIRES(lock_);

  // A count change by a write: applied at once, or kept for the commit of
  // the write scope that is open.
  void countChange(const TypeKey& type, int32_t delta) REQUIRES(lock_);
  // The purge trigger after a stored notification: run now, or after the
  // commit of the write scope that is open.
  void purgeAfterWrite(const TypeKey& type, const PurgeLimits& limits) REQUIRES(lock_);

  NEUserInfo userRecord_;
  // The open write scope's state: whether one is open, whether a write in
  // it failed, and what waits for its commit.
  bool scopeOpen_ GUARDED_BY(lock_) = false;
  bool scopeFailed_ GUARDED_BY(lock_) = false;
  std::vector<std::pair<TypeKey, int32_t>> scopeCounts_ GUARDED_BY(lock_);
  std::map<TypeKey, PurgeLimits> scopePurges_ GUARDED_BY(lock_);
  // userRecord_'s id as it goes into statements; read under lock_ without
  // taking the user record's own lock.
  std::string userId_ GUARDED_BY(lock_);
  // Never 0, which stands for "not pinned".
  uint64_t sessionSerial_ GUARDED_BY(lock_) = 1;
  // What getObserversFor found for one (app id, type, subtype).
  struct ObserverLookup;
  // Reads the registrations of one (app id, type, subtype); readWhole is
  // false when the statement failed.
  [[nodiscard]] std::shared_ptr<const ObserverLookup> readObserverLookup(const std::u16string& appId,
                                                                         const std::u16string& type,
                                                                         const std::u16string& subtype,
                                                                         bool& readWhole) REQUIRES(lock_);
  // While a lookup scope is open, reads the lookup of a notification just
  // written, inside its write transaction, for its signal after the commit:
  // the read shares the transaction's lock of the file instead of taking
  // one of its own.
  void keepObserverLookup(const std::u16string& appId, const std::u16string& type, const std::u16string& subtype)
      REQUIRES(lock_);
  // The kept lookups of an earlier session or connection are forgotten.
  void forgetLookupsOfAnotherConnection() REQUIRES(lock_);
  // Inside a transaction: forgets the kept lookups when another connection
  // has changed the file since they were read. False when that cannot be
  // told (nothing is kept then).
  [[nodiscard]] bool checkKeptLookups() REQUIRES(lock_);
  using LookupKey = std::array<std::u16string, 3>;
  // The lookups kept for the ObserverLookupScopes, made in session
  // lookupSerial_ on connection lookupConnection_, at the file's data
  // version lookupDataVersion_ (empty: not known); lookupsChecked_ once
  // they hold for the open scope.
  int32_t lookupScopes_ GUARDED_BY(lock_) = 0;
  uint64_t lookupSerial_ GUARDED_BY(lock_) = 0;
  uint64_t lookupConnection_ GUARDED_BY(lock_) = 0;
  std::string lookupDataVersion_ GUARDED_BY(lock_);
  bool lookupsChecked_ GUARDED_BY(lock_) = false;
  std::map<LookupKey, std::shared_ptr<const ObserverLookup>> lookups_ GUARDED_BY(lock_);
  std::unique_ptr<EncryptedSqliteDbWrapper> database_ GUARDED_BY(lock_);
  bool initialised_ GUARDED_BY(lock_) = false;
  const std::vector<std::string> latestSchema_;
  const std::array<std::vector<std::string>, schema::kCurrentVersion> migrations_;
  std::u16string databasePathCache_ GUARDED_BY(lock_);
  mutable platform::CriticalSection lock_;
  TypeCounts typeCounts_ GUARDED_BY(lock_);
  SalvageFigures lastSalvage_ GUARDED_BY(lock_);
  // Damage found by an integrity check (SQLITE_CORRUPT), for the next heal.
  int32_t foundDamage_ GUARDED_BY(lock_) = 0;
  // A migration ran at this open: the kept counts, if any, are made anew
  // from the migrated rows.
  bool rebuildTypeCounts_ GUARDED_BY(lock_) = false;
  // When a heal that could not be done is tried again.
  StoreFile::HealSchedule healSchedule_ GUARDED_BY(lock_);
  // Whether the damage to heal was found by a full integrity check, so that
  // the second look reads as much.
  bool damageFromFullCheck_ GUARDED_BY(lock_) = false;
  bool damageConfirmedForTesting_ GUARDED_BY(lock_) = false;
  // The file the connection opened.
  std::optional<StoreFile::Identity> openedFile_ GUARDED_BY(lock_);
  // The first look of the current initialisation that met a fault: the
  // step, its SQLite code and what it concluded.
  const char16_t* lookStep_ GUARDED_BY(lock_) = u"";
  int32_t lookCode_ GUARDED_BY(lock_) = 0;
  bool quickCheckDue_ GUARDED_BY(lock_) = false;
  // Why the last initialisation could not use the store, when not damage.
  std::string unusableReason_ GUARDED_BY(lock_);
  // Why the file is about to be set aside and created anew.
  std::string deleteReason_ GUARDED_BY(lock_);
  // SQLite's text for the failure that keeps the file, for its level-40 line.
  std::string lookText_ GUARDED_BY(lock_);
  // The fault of the first look that met one, for the line that says it did
  // not repeat.
  const char16_t* faultStep_ GUARDED_BY(lock_) = u"";
  int32_t faultCode_ GUARDED_BY(lock_) = 0;
  // When the last full check ran, or the store was first opened; 0: never.
  int64_t lastFullCheckMs_ GUARDED_BY(lock_) = 0;
  // An integrity check that runs on a connection of its own and a thread
  // of its own, outside the store's lock. The check's thread touches only
  // the connection and the result; the rest is read after `done`. Ending it
  // (its destruction) interrupts the check and joins the thread.
  struct BackgroundCheck {
    ~BackgroundCheck();
    bool quick = true;
    std::optional<StoreFile::Identity> file;
    SqliteDBWrapper connection;
    int32_t code = 0;
    ValueList values;
    std::string error;
    // A full check that found the file whole also compared the kept counts
    // with the rows: they differ.
    bool countsDiffer = false;
    std::atomic<bool> done{false};
    platform::Thread thread;
  };
  // Whether the counts `db` keeps per user, type and subtype differ from
  // what its rows give, both read in one read transaction. False when they
  // cannot be read (a file without them gets them at its open).
  [[nodiscard]] static bool keptCountsDiffer(SqliteDBWrapper& db);
  // Makes the kept counts anew from the rows after a check found them
  // different (a level-40 line), and reads the user's counts again.
  void remakeKeptCounts() REQUIRES(lock_);
  // Starts a check of the store file on a connection of its own; false
  // when it cannot (the rollback journal, the file cannot be opened).
  [[nodiscard]] bool startBackgroundCheck(CheckDepth depth) REQUIRES(lock_);
  // Takes in what a finished check found (all checks when `wait`).
  void collectBackgroundCheck(bool wait) REQUIRES(lock_);
  // Ends a running check and forgets it: the store's file is about to
  // change or close.
  void cancelBackgroundCheck() REQUIRES(lock_);
  // What a check found: logged, and damage is handed to the next heal.
  bool takeCheckResult(bool quick, int32_t code, const ValueList& values, const std::string& error)
      REQUIRES(lock_);
  std::function<void()> checkHookForTesting_ GUARDED_BY(lock_);
  // Last member: it ends before anything its thread might still be near.
  std::unique_ptr<BackgroundCheck> runningCheck_ GUARDED_BY(lock_);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
