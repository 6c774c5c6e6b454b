// NELocalDataManager: the signed-in user's local store. One object, owned
// by NEGlobalData (member localDataManager), constructed when the global
// data is made and not initialised until a user's session opens it.
//
// The store is the SQLite file <local application data>/Zendrel/VOSK/
// DUVData.db. initializeDatabase() opens it, creates it at the current
// schema version or migrates it there, runs the sanity checks and, when the
// file cannot be used, deletes it and creates it anew (every stored
// notification, registration and setting is then lost). A failed
// initialisation leaves the manager not initialised and raises
// DB_INIT_FAILURE (or the crypt engine's CRYPT_INIT_FAILURE) in
// NEGlobalData::pendingErrorCode; every other operation then fails at once.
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
// 0700 and the database file 0600.
#ifndef WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
#define WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "state/ne_user_info.h"
#include "store/schema.h"
#include "store/sqlite_db_wrapper.h"

namespace zendrel::NotificationEngine {

class EncryptedSqliteDbWrapper;

class NELocalDataManager {
 public:
  // (type, subtype) -> number of stored notifications, over all users and
  // applications.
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
  // holds CRYPT_INIT_FAILURE or DB_INIT_FAILURE. A write transaction stays
  // open after success (the sanity check's); the next commit ends it.
  [[nodiscard]] bool initializeDatabase(const NEUserInfo& user);
  // Commits, closes the connection and drops the database object; the
  // manager is then not initialised. Nothing happens when it is not.
  void closeDatabase();

  // <local application data>/Zendrel/VOSK/DUVData.db, computed once. Empty
  // (and not remembered) when the local application data folder cannot be
  // found.
  [[nodiscard]] std::u16string databasePath();

  // Runs the statements of latestSchema() in order, stopping at the first
  // failure (logged), then commits. Tables made before a failure stay.
  [[nodiscard]] bool applyLatestSchema();
  // Runs migration k in a transaction of its own: committed when every
  // statement succeeded, rolled back at the first failure, whose SQLite
  // code goes to `errorCode` (0 when nothing ran).
  [[nodiscard]] bool loadSchemaVersion(int32_t k, int32_t& errorCode);
  // Closes the connection and deletes the journal and the database file.
  // The result of the database file's deletion (a missing file counts as
  // deleted).
  [[nodiscard]] bool deleteDatabaseFiles();
  // Closes the connection, deletes the database file, opens it anew and
  // applies the latest schema.
  [[nodiscard]] bool recreateDatabase(const std::u16string& path);
  // False only when the user's stored KLastNotificationResponseNewerTimestamp
  // decrypts to text that is not at most 21 decimal digits.
  [[nodiscard]] bool checkTimestampSanity();

  // --- Settings (read only; the engine never writes them) ----------------

  // The user's setting `key`, restricted to the application id kAppId when
  // appScoped. False (logged, `value` unchanged) when there is no such row
  // or it cannot be decrypted; rows that cannot be decrypted are deleted.
  [[nodiscard]] bool getSetting(const std::u16string& key, std::u16string& value, bool appScoped);
  // Deletes the current user's rows of `key` (only those of kAppId when
  // appScoped), commits and compacts the file. Other users' rows stay.
  bool deleteSetting(const std::u16string& key, bool appScoped);

  // --- Counts and purging -------------------------------------------------

  // Number of NotificationData rows of this type and subtype (all users and
  // applications); 0 when it cannot be read.
  [[nodiscard]] int32_t countNotifications(const std::string& type, const std::string& subtype);
  // Rebuilds typeCounts() from the table. 0 when the manager is not
  // initialised or the table cannot be read (SQLite code 1); 1 after
  // rebuilding; any other code of the query (kSqlNoRows for an empty table)
  // leaves the counts empty and counts as success.
  int32_t refreshTypeCounts();
  // Deletes the notifications of this type and subtype older than the one
  // that follows the "NEPersistLimit" newest (by ModifiedTime), then
  // rebuilds the counts. False when there were not that many, or a step
  // failed.
  // Reads "NEPersistLimit" itself, so it is called without lock() held.
  bool purgeType(const std::u16string& type, const std::u16string& subtype);
  // Deletes the rows of this type and subtype whose ModifiedTime is below
  // `time`, commits and compacts the file. The SQLite code of the delete.
  int32_t purgeOlderThan(int64_t time, const std::string& type, const std::string& subtype);

  // Upkeep of the counts by the notification operations: a stored
  // notification adds one; a removed row takes one away (an entry that
  // reaches zero goes).
  void addToTypeCount(const std::u16string& type, const std::u16string& subtype);
  void subtractFromTypeCount(const std::u16string& type, const std::u16string& subtype);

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

 private:
  // How initializeDatabase() goes on after a step.
  enum class Next { kSanityChecks, kDeleteAndRecreate, kCorrupted };

  [[nodiscard]] bool isReadyLocked() const REQUIRES(lock_);
  [[nodiscard]] bool openUserDatabase(const std::u16string& path, bool initialiseCrypt, int32_t& rc)
      REQUIRES(lock_);
  [[nodiscard]] Next checkSchemaVersion() REQUIRES(lock_);
  [[nodiscard]] bool deleteAndRecreate(const std::u16string& path) REQUIRES(lock_);
  [[nodiscard]] bool runSanityChecks(const std::u16string& path) REQUIRES(lock_);
  void dropDatabase() REQUIRES(lock_);
  [[nodiscard]] std::u16string databaseFolder() REQUIRES(lock_);
  bool purgeTypeKeeping(const std::u16string& type, const std::u16string& subtype, int32_t keep);
  [[nodiscard]] ColumnMap settingFilter(const std::u16string& key, bool appScoped) const REQUIRES(lock_);

  NEUserInfo userRecord_;
  // userRecord_'s id as it goes into statements; read under lock_ without
  // taking the user record's own lock.
  std::string userId_ GUARDED_BY(lock_);
  std::unique_ptr<EncryptedSqliteDbWrapper> database_ GUARDED_BY(lock_);
  bool initialised_ GUARDED_BY(lock_) = false;
  const std::vector<std::string> latestSchema_;
  const std::array<std::vector<std::string>, schema::kCurrentVersion> migrations_;
  std::u16string databasePathCache_ GUARDED_BY(lock_);
  mutable platform::CriticalSection lock_;
  TypeCounts typeCounts_ GUARDED_BY(lock_);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
