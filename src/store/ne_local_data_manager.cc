// The database file of NELocalDataManager: where it lives, how it is opened,
// created or migrated, the sanity checks of every initialisation, and when
// it is set aside and created anew; what is done to the file itself is
// StoreFile's and StoreHeal's. Settings, counts and purging are in
// ne_local_data_manager_settings.cc.
#include "store/ne_local_data_manager.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/error_text.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/journal_mode.h"
#include "store/ne_store_recovery.h"
#include "store/store_file.h"
#include "store/store_heal.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";

constexpr char16_t kDatabaseFolder[] = u"Zendrel/VOSK";
constexpr char16_t kDatabaseFileName[] = u"DUVData.db";
// The new file that a rebuild fills before it takes the database's place
// (with its own companions, a journal).
// A write that could not take the file for writing.
constexpr char16_t kWriteNotBegunLine[] =
    u"Not able to begin a write in local db. Error code - %d, and Error msg - %s";
constexpr char16_t kRebuildFileName[] = u"DUVData.db-rebuild";
// The new file that a sign-in fills with what the file it sets aside still
// gives, before it takes that file's place (the rebuild file holds the
// copy of an older version being migrated meanwhile).
constexpr char16_t kNewFileName[] = u"DUVData.db-new";
// The version text of the create log line.
constexpr char16_t kCreateVersionText[] = u"1.0";

constexpr char kSchemaVersionQuery[] = "SELECT value FROM NotificationMeta WHERE key = 'schema_version'";
// The tables of a file set aside, as its own statements made them (its
// meta table is made anew: it may be what did not read).
constexpr char kOldTablesQuery[] =
    "SELECT sql FROM sqlite_master WHERE type = 'table' AND name IN ('NotificationData', 'NotificationListeners', "
    "'NotificationSettings') ORDER BY rowid";
constexpr char kStagedMetaTable[] = "CREATE TABLE NotificationMeta (Key varchar2(255), Value TEXT, PRIMARY KEY (Key))";
constexpr char kStagedVersionInsert[] = "INSERT INTO NotificationMeta (key, value) VALUES ('schema_version', %d)";
// A read that needs the notification table and the columns the counts
// read; it fails with SQLite code 1 only when one of them is missing.
constexpr char kSanityRead[] = "SELECT Type, SubType FROM NotificationData WHERE UserID = '%q' LIMIT 1";
constexpr char kSanityInsert[] = "INSERT OR REPLACE INTO NotificationMeta (key, value) VALUES ('test', 0)";
constexpr char kSanityDelete[] = "DELETE FROM 'NotificationMeta' WHERE key='test'";
constexpr char kNewerTimestampKey[] = "KLastNotificationResponseNewerTimestamp";
constexpr char kSettingsTable[] = "NotificationSettings";
constexpr char kNotificationsTable[] = "NotificationData";
constexpr char kListenersTable[] = "NotificationListeners";
constexpr char kDeleteUserNotifications[] = "DELETE FROM NotificationData WHERE UserID = '%q'";
constexpr char kDeleteUserSettings[] = "DELETE FROM NotificationSettings WHERE UserID = '%q'";

constexpr char16_t kTimestampResetLine[] =
    u"Not able to pass the sanity check for timestamp values stored in db. Going to delete the notifications and "
    u"settings of the current user.";
constexpr char16_t kKeptLine[] =
    u"The current db cannot be used now and is kept as it is. Error code - %d, and Error msg - %s";
constexpr char16_t kCorruptedLine[] = u"Not able to initialize the current db. DB is corrupted.";
constexpr char16_t kFolderFailedLine[] = u"Not able to create the folder of the local db ( %s ): %s";
constexpr char16_t kUnusableLine[] = u"Not able to initialize the local db at path ( %s ): %s";
constexpr char16_t kFaultDidNotRepeatLine[] =
    u"A fault met by the current db did not repeat on a new connection and is not taken for damage. Error code - "
    u"%d, operation - %s";
constexpr char16_t kReplacedLine[] =
    u"The db at ( %s ) is no longer the file that was opened (another process replaced it); it is opened anew.";
constexpr char16_t kNotReopenedLine[] = u"Not able to open the current db ( %s ) after it was replaced: %s";
constexpr char16_t kHeldElsewhereLine[] =
    u"The current db ( %s ) is held by another process and cannot be set aside now; it is kept. Error code - %d";
constexpr char16_t kSalvagedAtOpenLine[] =
    u"The new db holds what the set-aside one ( %s ) still gave. Notifications - %d, observer registrations - %d, "
    u"settings - %d";
constexpr char16_t kMigratedAsideLine[] =
    u"The rows of the set-aside db are brought from schema version %d to %d before they join the new one.";
constexpr char16_t kNewNotMovedLine[] = u"Not able to put the new db in place of the one set aside ( %s ): %s";
constexpr char16_t kSalvageAtOpenFailedLine[] =
    u"Nothing of the set-aside db ( %s ) could be copied into the new one. Error code - %d, and Error msg - %s";
// The steps of a look at the file, for the line of a fault that did not
// repeat.
constexpr char16_t kStepOpening[] = u"opening the file";
constexpr char16_t kStepCreating[] = u"creating the schema";
constexpr char16_t kStepVersion[] = u"reading the schema version";
constexpr char16_t kStepMigration[] = u"migrating the schema";
constexpr char16_t kStepSanity[] = u"the sanity checks";
constexpr char16_t kStepInUse[] = u"a statement or integrity check while in use";
// Looks at a file at sign-in before a finding is taken for the file's own:
// two that agree, in at most this many.
constexpr int32_t kLooksAtSignIn = 3;

// The folders of the store below the local application data folder, as
// kDatabaseFolder names them.
constexpr const char16_t* kDatabaseFolderParts[] = {u"Zendrel", u"VOSK"};

// SQLite's code for an SQL error: at start-up, a table that is missing.
constexpr int32_t kSqliteError = 1;
// SQLite's code for access denied.
constexpr int32_t kSqlitePermission = 3;
// SQLite's codes for an I/O error and for a file that cannot be opened.
constexpr int32_t kSqliteIoErr = 10;
constexpr int32_t kSqliteCantOpen = 14;
// SQLite's codes for a file another process holds locked.
constexpr int32_t kSqliteBusy = 5;
constexpr int32_t kSqliteLocked = 6;
// SQLite's code for a file that is not a database.
constexpr int32_t kSqliteNotADb = 26;
// SQLite's code for a write to a database opened read-only.
constexpr int32_t kSqliteReadOnly = 8;
// The 19 digits of the largest signed 64-bit integer, plus 2.
constexpr std::size_t kMaxTimestampDigits = 21;
// Private to the user, as the local application data folder is on the
// systems the engine came from.
constexpr unsigned kFolderMode = 0700;

std::u16string wide(const std::string& utf8) { return vosk::toWide(utf8); }

// A failure of a look at the file that may pass: a read or write that
// failed once, or damage that a page read as zeros once would show.
bool isPassingFaultCode(int32_t code) { return (code & 0xFF) == kSqliteIoErr || SqliteDBWrapper::isDamageCode(code); }

enum class PathKind { kMissing, kDirectory, kLink, kOther };

// What is at `path`, following a symbolic link there or not.
PathKind pathKind(const std::u16string& path, bool followLink) {
  std::error_code ec;
  const std::filesystem::path native(path);
  const std::filesystem::file_status status =
      followLink ? std::filesystem::status(native, ec) : std::filesystem::symlink_status(native, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return PathKind::kMissing;
  if (status.type() == std::filesystem::file_type::symlink) return PathKind::kLink;
  return status.type() == std::filesystem::file_type::directory ? PathKind::kDirectory : PathKind::kOther;
}

// The schema version's leading decimal digits; -1 when the text does not
// start with one. Large values are capped: anything from the current
// version up needs no migration.
int32_t leadingVersion(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  int32_t version = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    version = version * 10 + (c - '0');
    if (version >= schema::kCurrentVersion) return schema::kCurrentVersion;
  }
  return version;
}

bool isDecimalTimestamp(const std::string& text) {
  if (text.size() > kMaxTimestampDigits) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::array<std::vector<std::string>, schema::kCurrentVersion> copyMigrations() {
  std::array<std::vector<std::string>, schema::kCurrentVersion> lists;
  for (int32_t k = 1; k <= schema::kCurrentVersion; ++k) lists[static_cast<std::size_t>(k - 1)] = schema::migration(k);
  return lists;
}

}  // namespace

NELocalDataManager::NELocalDataManager() : latestSchema_(schema::latestSchema()), migrations_(copyMigrations()) {}

NELocalDataManager::~NELocalDataManager() = default;

bool NELocalDataManager::isReady() const {
  platform::CriticalSectionLock guard(lock_);
  return isReadyLocked();
}

bool NELocalDataManager::isReadyLocked() const { return initialised_ && database_ != nullptr; }

EncryptedSqliteDbWrapper* NELocalDataManager::database() const {
  platform::CriticalSectionLock guard(lock_);
  return initialised_ ? database_.get() : nullptr;
}

NEUserInfo NELocalDataManager::userRecord() const { return userRecord_; }

std::string NELocalDataManager::userId() const {
  platform::CriticalSectionLock guard(lock_);
  return userId_;
}

std::u16string NELocalDataManager::databasePath() {
  platform::CriticalSectionLock guard(lock_);
  if (!databasePathCache_.empty()) return databasePathCache_;
  std::u16string path;
  // Without the folder there is no place for the store: an empty path makes
  // the initialisation fail rather than put the file somewhere else.
  if (!vosk::getSpecialFolderPath(vosk::SpecialFolder::kLocalAppData, path)) return {};
  if (!vosk::appendPathComponent(path, kDatabaseFolder) || !vosk::appendPathComponent(path, kDatabaseFileName)) {
    return {};
  }
  databasePathCache_ = path;
  return path;
}

std::u16string NELocalDataManager::databaseFolder() {
  std::u16string folder = databasePath();
  if (!vosk::removeLastPathComponent(folder)) return {};
  return folder;
}

bool NELocalDataManager::initializeDatabase(const NEUserInfo& user) {
  userRecord_ = user;
  std::string userId = vosk::toUtf8(user.userId());
  platform::CriticalSectionLock guard(lock_);
  const bool userChanged = userId != userId_;
  userId_ = std::move(userId);
  ++sessionSerial_;
  if (initialised_) {
    // The counts of the purge trigger are the signed-in user's own.
    if (userChanged && database_ != nullptr) (void)refreshTypeCounts();
    // A sign-in is the moment to try again a heal that could not be done,
    // and to notice a file another process put in the store's place.
    healSchedule_.reset();
    (void)followReplacedFile();
    return true;
  }

  // The folder is looked up anew for every opening: one that moved since
  // the last session (the user's profile, its environment) is followed
  // instead of writing into the old place, or into a tree created anew
  // where it had been removed.
  databasePathCache_.clear();
  const std::u16string path = databasePath();
  const std::u16string folder = databaseFolder();
  if (!path.empty() && !storeFilesAreTheUsers()) {
    dropDatabase();
    NEGlobalData::instance().pendingErrorCode.store(NEGlobalData::kDbInitFailure);
    return false;
  }
  bool existed = false;
  unusableReason_.clear();
  if (!path.empty()) {
    if (pathKind(folder, /*followLink=*/true) == PathKind::kDirectory) {
      const PathKind kind = pathKind(path, /*followLink=*/false);
      existed = kind != PathKind::kMissing;
      if (kind == PathKind::kDirectory) {
        vosk::logEngine(20, kComponent,
                        u"Same directory with the db name ( %s )is present in the target location. Going to "
                        u"delete it.",
                        path);
        // What the folder holds is set aside with it, never removed.
        (void)StoreFile::setAside(path, "a folder stands in its place");
      }
    } else if (int error = 0; !vosk::ensureDirectory(folder, kFolderMode, &error)) {
      vosk::logEngine(50, kComponent, kFolderFailedLine, folder, wide(platform::systemErrorText(error)));
      unusableReason_ = platform::systemErrorText(error);
    }
    // What a heal or a set-aside that was stopped half-way left: a copy of
    // the store that the store never became. The store itself is whole.
    removeRebuildFiles();
    StoreHeal::removeRebuildFiles(folderFile(kNewFileName));
    // SQLite never makes a link; one in a companion's place (the
    // journal's) would make every write fail.
    for (const char16_t* suffix : StoreFile::kCompanionSuffixes) {
      const std::u16string companion = path + suffix;
      if (pathKind(companion, /*followLink=*/false) == PathKind::kLink) {
        (void)vosk::deleteFile(companion, /*retryReadOnly=*/false);
      }
    }
  }

  database_ = std::make_unique<EncryptedSqliteDbWrapper>();
  initialised_ = true;
  rebuildTypeCounts_ = false;
  // The file opened now has had no heal yet.
  healSchedule_ = StoreFile::HealSchedule{};

  // A look that meets a fault or finds the file unusable as a store is
  // repeated on a new connection, with a page cache of its own: only what
  // two looks in a row find at the same step is taken for the file's own
  // state. A read that failed once, or returned zeros once, is not damage.
  Next next = Next::kCorrupted;
  std::string firstFinding;
  bool faultMet = false;
  for (int32_t look = 0; look < kLooksAtSignIn; ++look) {
    int32_t rc = 0;
    deleteReason_.clear();
    lookText_.clear();
    next = lookAtFile(path, existed, /*initialiseCrypt=*/look == 0, rc);
    if (rc == -1) {
      // The crypt engine refused: the wrapper has logged and raised
      // CRYPT_INIT_FAILURE, and the file was not touched.
      dropDatabase();
      return false;
    }
    const std::string finding = next == Next::kSetAside ? deleteReason_ : std::to_string(lookCode_);
    const bool fault = next == Next::kSetAside || (next == Next::kCorrupted && isPassingFaultCode(lookCode_));
    if (!fault) break;
    if (faultMet && finding == firstFinding) break;  // the same twice: the file's own
    if (!faultMet) {
      faultMet = true;
      firstFinding = finding;
      faultStep_ = lookStep_;
      faultCode_ = lookCode_;
    } else {
      firstFinding = finding;
    }
    // The next look starts from a closed connection, as a new process would,
    // at a file that a first look may have created.
    database_->closeConnection();
    existed = existed || pathKind(path, /*followLink=*/false) != PathKind::kMissing;
    unusableReason_.clear();
    if (look + 1 == kLooksAtSignIn) {
      // Three looks, three findings: nothing is done to the file.
      lookText_ = SqliteDBWrapper::errorTextForCode(faultCode_);
      lookCode_ = faultCode_;
      next = Next::kCorrupted;
    }
  }
  if (next == Next::kCorrupted && !lookText_.empty()) {
    vosk::logEngine(40, kComponent, kKeptLine, lookCode_, wide(lookText_));
  } else if (faultMet && next == Next::kReady) {
    vosk::logEngine(40, kComponent, kFaultDidNotRepeatLine, faultCode_, faultStep_);
  }
  if (next == Next::kSetAside) {
    if (lookStep_ == kStepSanity) {
      vosk::logEngine(40, kComponent,
                      u"Not able to pass the sanity for current db. Going to delete it and create a new one.");
    } else {
      vosk::logEngine(40, kComponent,
                      u"Not able to initialize the current db. Going to delete it and create a new one.");
    }
    next = setAsideAndRecreate(path) ? runSanityChecks() : Next::kCorrupted;
    // A new file that fails its checks is no store either; it holds nothing
    // the old one did not give it.
    if (next == Next::kSetAside) next = Next::kCorrupted;
  }

  const bool result = next == Next::kReady;
  if (result) {
    prepareOpenedDatabase();
    (void)refreshTypeCounts();
    foundDamage_ = 0;
    damageFromFullCheck_ = false;
    damageConfirmedForTesting_ = false;
    quickCheckDue_ = true;
  }
  if (!result) {
    if (unusableReason_.empty()) {
      vosk::logEngine(50, kComponent, kCorruptedLine);
    } else {
      vosk::logEngine(50, kComponent, kUnusableLine, path, wide(unusableReason_));
    }
    dropDatabase();
    NEGlobalData::instance().pendingErrorCode.store(NEGlobalData::kDbInitFailure);
  }
  return result;
}

NELocalDataManager::Next NELocalDataManager::lookAtFile(const std::u16string& path, bool existed, bool initialiseCrypt,
                                                        int32_t& rc) {
  lookStep_ = kStepOpening;
  lookCode_ = 0;
  if (path.empty()) return Next::kCorrupted;
  if (!openUserDatabase(path, initialiseCrypt, rc)) {
    if (rc == -1) return Next::kCorrupted;
    lookCode_ = rc & 0xFF;
    // The open does not follow a link in the database's place: such a link
    // is treated as a file that is no database. Any other reason to fail
    // (no permission, no memory) says nothing about the file itself.
    if (pathKind(path, /*followLink=*/false) == PathKind::kLink) {
      deleteReason_ = "a link stands in its place";
      return Next::kSetAside;
    }
    lookText_ = database_->lastError();
    noteUnusable(database_->lastError());
    return Next::kCorrupted;
  }
  Next next = Next::kSanityChecks;
  if (!existed) {
    vosk::logEngine(30, kComponent, u"Going to create the DUV db at path ( %s ) and apply the latest schema - %s", path,
                    kCreateVersionText);
    lookStep_ = kStepCreating;
    next = applyLatestSchema() ? Next::kSanityChecks : Next::kCorrupted;
  } else {
    next = checkSchemaVersion();
  }
  return next == Next::kSanityChecks ? runSanityChecks() : next;
}

bool NELocalDataManager::storeFilesAreTheUsers() {
  // The data folder is what lies above the store's own folders.
  std::u16string dataFolder = databaseFolder();
  for (std::size_t i = 0; i < std::size(kDatabaseFolderParts); ++i) {
    if (!vosk::removeLastPathComponent(dataFolder)) dataFolder.clear();
  }
  const std::vector<std::u16string> folders(std::begin(kDatabaseFolderParts), std::end(kDatabaseFolderParts));
  return StoreFile::isTheUsers(dataFolder, folders, kDatabaseFileName);
}

bool NELocalDataManager::openUserDatabase(const std::u16string& path, bool initialiseCrypt, int32_t& rc) {
  if (initialiseCrypt && !database_->initialiseCrypt()) {
    rc = -1;
    return false;
  }
  rc = openStoreFile(database_->statements(), path);
  openedFile_ = rc == 0 ? StoreFile::identityOf(path) : std::nullopt;
  return rc == 0;
}

int32_t NELocalDataManager::openStoreFile(SqliteDBWrapper& db, const std::u16string& path) {
  return StoreFile::open(db, path);
}

NELocalDataManager::Next NELocalDataManager::afterFailure(int32_t code) {
  lookCode_ = code;
  if (code == kSqlNoRows || code == kSqliteError || SqliteDBWrapper::isDamageCode(code)) {
    deleteReason_ = code == kSqlNoRows               ? "it has no schema version"
                    : code == kSqliteError           ? "a table or column of the schema is missing"
                    : (code & 0xFF) == kSqliteNotADb ? "it is not a database"
                                                     : "the database disk image is malformed";
    return Next::kSetAside;
  }
  if (code == kSqliteReadOnly && StoreFile::headerForbidsWriting(databasePath())) {
    deleteReason_ = "its header forbids writing it";
    return Next::kSetAside;
  }
  // Busy, locked, read-only, full, an I/O error, no memory: the file may be
  // perfectly good, and it holds the user's only copy of their data.
  lookText_ = SqliteDBWrapper::errorTextForCode(code);
  noteUnusable(SqliteDBWrapper::errorTextForCode(code));
  return Next::kCorrupted;
}

void NELocalDataManager::noteUnusable(const std::string& sqliteText) {
  if (!unusableReason_.empty()) return;
  // The permission of the folder or the file, when that is what stops the
  // store; SQLite's own text otherwise. (Windows: access lists have no
  // such probe; SQLite's text tells.)
#if defined(_WIN32)
  unusableReason_ = sqliteText.empty() ? std::string("unknown") : sqliteText;
#else
  const std::string path = vosk::toUtf8(databasePath());
  const std::string folder = vosk::toUtf8(databaseFolder());
  // The effective user's rights, which are the ones the open had.
  const auto denied = [](const std::string& file, int mode) {
    return ::faccessat(AT_FDCWD, file.c_str(), mode, AT_EACCESS) != 0;
  };
  if (!folder.empty() && denied(folder, W_OK | X_OK)) {
    unusableReason_ = std::strerror(errno);
  } else if (!path.empty() && !denied(path, F_OK) && denied(path, R_OK | W_OK)) {
    unusableReason_ = std::strerror(errno);
  } else {
    unusableReason_ = sqliteText.empty() ? std::string("unknown") : sqliteText;
  }
#endif
}

NELocalDataManager::Next NELocalDataManager::checkSchemaVersion() {
  lookStep_ = kStepVersion;
  ValueList values;
  const int32_t code = database_->queryValues(values, kSchemaVersionQuery);
  if (code != 0 || values.empty()) return afterFailure(code != 0 ? code : kSqlNoRows);
  const int32_t version = leadingVersion(values.front());
  if (version >= schema::kCurrentVersion) return Next::kSanityChecks;
  // Migration 1 writes the schema_version row, which a database that has
  // one already cannot take: a version below 1 (or text that is not a
  // version at all) can never be migrated, so it counts as unreadable.
  if (version < 1) {
    deleteReason_ = "its schema version \"" + values.front() + "\" cannot be migrated";
    return Next::kSetAside;
  }
  vosk::logEngine(20, kComponent, u"Going to apply the latest schema");
  lookStep_ = kStepMigration;
  // Migrations rewrite rows in ways the triggers of the kept counts do not
  // follow (a table renamed and made anew): the counts are made anew after
  // them.
  rebuildTypeCounts_ = true;
  for (int32_t k = version + 1; k <= schema::kCurrentVersion; ++k) {
    int32_t errorCode = 0;
    if (!loadSchemaVersion(k, errorCode)) {
      lookCode_ = errorCode;
      // Any other failure leaves the file at the last version that
      // completed; the next initialisation tries the rest again.
      if (SqliteDBWrapper::isDamageCode(errorCode)) {
        deleteReason_ = "the database disk image is malformed";
        return Next::kSetAside;
      }
      // A schema that a migration cannot take is the file's own fault.
      if (errorCode != kSqliteError) noteUnusable(SqliteDBWrapper::errorTextForCode(errorCode));
      return Next::kCorrupted;
    }
  }
  return Next::kSanityChecks;
}

bool NELocalDataManager::setAsideAndRecreate(const std::u16string& path) {
  database_->closeConnection();
  // The counts described the file that goes now.
  typeCounts_.clear();
  const std::string reason = deleteReason_.empty() ? std::string("it cannot be used") : deleteReason_;
  deleteReason_.clear();
  const PathKind kind = pathKind(path, /*followLink=*/false);
  // The rows are read under the file's exclusive lock, taken before the
  // move and held until they are read, as a heal does: no other process
  // commits to the file once it is out of the store's place and its rows
  // are read (its commits would stay in the set-aside file only). A file
  // whose lock another process holds is kept; the next sign-in tries again.
  SqliteDBWrapper held;
  if (kind == PathKind::kOther && !holdForSetAside(path, held)) return false;
#if defined(_WIN32)
  // Windows moves no file that is open without FILE_SHARE_DELETE, and SQLite
  // opens its files so: the lock ends just before the move, which fails
  // while any other process has the file open.
  held.closeConnection();
#endif
#if !defined(_WIN32)
  if (held.isOpen()) {
    if (const std::optional<bool> replaced = replaceHeldFile(path, reason, held)) return *replaced;
  }
#endif
  std::u16string aside;
  if (kind != PathKind::kMissing) {
    aside = StoreFile::setAside(path, reason);
    if (aside.empty()) return false;
  }
  int32_t rc = 0;
  if (!openUserDatabase(path, /*initialiseCrypt=*/false, rc) || !applyLatestSchema()) return false;
  if (!aside.empty()) salvageFromAside(aside, held);
  return true;
}

int32_t NELocalDataManager::makeSchema(SqliteDBWrapper& fresh) {
  for (const std::string& statement : latestSchema_) {
    if (const int32_t code = fresh.execute(statement); code != 0) return code;
  }
  prepareStoreFile(fresh);
  return 0;
}

#if !defined(_WIN32)
std::optional<bool> NELocalDataManager::replaceHeldFile(const std::u16string& path, const std::string& reason,
                                                        SqliteDBWrapper& held) {
  const std::u16string fresh = folderFile(kNewFileName);
  if (fresh.empty()) return std::nullopt;
  // The file keeps a second name while the new one is filled; it leaves the
  // store's place only by the new one taking it.
  const std::u16string aside = StoreFile::keepAside(path);
  if (aside.empty()) return std::nullopt;
  NEStoreRecovery::Figures copied;
  bool filled = false;
  {
    // A file of an older version is brought to the current one first, as
    // its next opening would have done (salvageFromAside).
    SqliteDBWrapper staged;
    const bool migrated = stageAtCurrentVersion(held, /*sourceHeld=*/true, staged);
    SqliteDBWrapper made;
    StoreHeal::removeRebuildFiles(fresh);
    // The schema and the rows in one transaction, which the copy commits.
    filled = StoreFile::open(made, fresh) == 0 && made.execute("BEGIN") == 0 && makeSchema(made) == 0 &&
             NEStoreRecovery::copyInto(migrated ? staged : held, made, copied, /*sourceHeld=*/!migrated) ==
                 NEStoreRecovery::Result::kCopied;
    made.closeConnection();
    staged.closeConnection();
    removeRebuildFiles();
  }
  if (!filled) {
    // Made as before: the file moved aside, a new one in its place, and
    // what can be copied copied into it.
    StoreHeal::removeRebuildFiles(fresh);
    StoreFile::notKeptAside(path, aside);
    return std::nullopt;
  }
  // Its journal and log go with its second name: no other process writes
  // with them while `held` holds the file.
  StoreFile::moveCompanions(path, aside);
  const std::optional<StoreFile::Identity> made = StoreFile::identityOf(fresh);
  int error = 0;
  if (!vosk::replaceFile(fresh, path, error) && !(made && StoreFile::identityOf(path) == made)) {
    vosk::logEngine(40, kComponent, kNewNotMovedLine, path, wide(platform::systemErrorText(error)));
    held.closeConnection();
    StoreFile::notKeptAside(path, aside);
    StoreHeal::removeRebuildFiles(fresh);
    return false;
  }
  // A move whose folder sync failed is made; the next sync writes it down.
  held.closeConnection();
  StoreFile::keptAsideAtOpen(path, aside, reason);
  lastSalvage_ = SalvageFigures{static_cast<int32_t>(copied.rowsCopied[kNotificationsTable]),
                                static_cast<int32_t>(copied.rowsCopied[kListenersTable]),
                                static_cast<int32_t>(copied.rowsCopied[kSettingsTable]), copied.skipped};
  vosk::logEngine(30, kComponent, kSalvagedAtOpenLine, aside, lastSalvage_.notifications, lastSalvage_.registrations,
                  lastSalvage_.settings);
  int32_t rc = 0;
  return openUserDatabase(path, /*initialiseCrypt=*/false, rc);
}
#endif

bool NELocalDataManager::holdForSetAside(const std::u16string& path, SqliteDBWrapper& held) {
  // A file that cannot be opened or locked for what it holds (no database,
  // a damaged first page) cannot be written by another process either: it
  // is set aside without the lock.
  if (StoreFile::open(held, path) != 0) {
    held.closeConnection();
    return true;
  }
  // Its log stays with it: closed after the move, the connection would
  // otherwise remove the log by the store's names, which are then the new
  // file's.
  (void)held.keepLogAtClose();
  const int32_t code = held.execute("BEGIN EXCLUSIVE");
  if (code == 0) return true;
  held.closeConnection();
  if ((code & 0xFF) != kSqliteBusy && (code & 0xFF) != kSqliteLocked) return true;
  lookText_ = SqliteDBWrapper::errorTextForCode(code);
  lookCode_ = code;
  noteUnusable(lookText_);
  vosk::logEngine(40, kComponent, kHeldElsewhereLine, path, code);
  return false;
}

void NELocalDataManager::salvageFromAside(const std::u16string& aside, SqliteDBWrapper& held) {
  // What the set-aside file still gives (every table the new schema has,
  // by the columns both have) joins the new file; the set-aside file stays
  // as it is for what does not read.
  if (pathKind(aside, /*followLink=*/false) != PathKind::kOther) return;
  // The connection that holds the file's lock since before the move reads
  // it; without one, the file is opened under its new name.
  SqliteDBWrapper own;
  if (!held.isOpen() && StoreFile::open(own, aside) != 0) return;
  SqliteDBWrapper& source = held.isOpen() ? held : own;
  // A file of an older version is brought to the current one first, as its
  // next opening would have done: its rows as they are go into a file of
  // its own shape, the migrations run there, and what they give joins the
  // new file.
  SqliteDBWrapper staged;
  const bool migrated = stageAtCurrentVersion(source, held.isOpen(), staged);
  NEStoreRecovery::Figures copied;
  const NEStoreRecovery::Result result = NEStoreRecovery::copyInto(migrated ? staged : source, database_->statements(),
                                                                   copied, /*sourceHeld=*/!migrated && held.isOpen());
  staged.closeConnection();
  source.closeConnection();
  removeRebuildFiles();
  if (result != NEStoreRecovery::Result::kCopied) {
    vosk::logEngine(40, kComponent, kSalvageAtOpenFailedLine, aside, copied.failureCode,
                    wide(SqliteDBWrapper::errorTextForCode(copied.failureCode)));
    return;
  }
  lastSalvage_ = SalvageFigures{static_cast<int32_t>(copied.rowsCopied[kNotificationsTable]),
                                static_cast<int32_t>(copied.rowsCopied[kListenersTable]),
                                static_cast<int32_t>(copied.rowsCopied[kSettingsTable]), copied.skipped};
  vosk::logEngine(30, kComponent, kSalvagedAtOpenLine, aside, lastSalvage_.notifications, lastSalvage_.registrations,
                  lastSalvage_.settings);
}

bool NELocalDataManager::stageAtCurrentVersion(SqliteDBWrapper& source, bool sourceHeld, SqliteDBWrapper& staged) {
  int32_t version = -1;
  ValueList values;
  if (source.queryValues(values, kSchemaVersionQuery) == 0 && !values.empty()) version = leadingVersion(values.front());
  // A meta table that does not read costs only itself: the tables' shape
  // tells the version.
  if (version < 0) version = NEStoreRecovery::versionFromShape(source);
  if (version < 1 || version >= schema::kCurrentVersion) return false;
  const std::u16string rebuild = folderFile(kRebuildFileName);
  removeRebuildFiles();
  if (rebuild.empty() || StoreFile::open(staged, rebuild) != 0) return false;
  ValueList tables;
  if (source.queryValues(tables, kOldTablesQuery) != 0 || staged.execute("BEGIN") != 0) return false;
  for (const std::string& table : tables) {
    if (staged.execute(table) != 0) return false;
  }
  if (staged.execute(kStagedMetaTable) != 0 || staged.execute(kStagedVersionInsert, version) != 0) return false;
  NEStoreRecovery::Figures figures;
  if (NEStoreRecovery::copyInto(source, staged, figures, sourceHeld) != NEStoreRecovery::Result::kCopied) return false;
  for (int32_t k = version + 1; k <= schema::kCurrentVersion; ++k) {
    if (staged.execute("BEGIN") != 0) return false;
    for (const std::string& statement : migrations_[static_cast<std::size_t>(k - 1)]) {
      if (staged.execute(statement) != 0) {
        (void)staged.execute("ROLLBACK");
        return false;
      }
    }
    if (staged.execute("COMMIT") != 0) return false;
  }
  vosk::logEngine(30, kComponent, kMigratedAsideLine, version, schema::kCurrentVersion);
  return true;
}

NELocalDataManager::Next NELocalDataManager::runSanityChecks() {
  lookStep_ = kStepSanity;
  // The read fails only for a missing table or column. The counts are read
  // once the file has passed its checks and has its kept counts.
  ValueList probe;
  const bool countsRead = database_->queryValues(probe, kSanityRead, userId_) != kSqliteError;
  // Both statements run in the transaction the INSERT opens. It ends here:
  // left open, it would hold the file's write lock while the user is idle,
  // and every other process that writes the file would find it locked.
  const int32_t insertCode = countsRead ? database_->execute(kSanityInsert) : kSqliteError;
  if (insertCode == 0) {
    // Whatever goes wrong after the INSERT, no 'test' row may stay.
    if (database_->execute(kSanityDelete) != 0 || database_->commit() != 0) (void)database_->rollback();
  } else {
    (void)database_->rollback();
  }
  if (insertCode != 0) {
    return afterFailure(insertCode) == Next::kSetAside ? Next::kSetAside : Next::kCorrupted;
  }
  if (!checkTimestampSanity()) {
    // The file is shared by every user of the account: only the user whose
    // value failed starts again, as with a new file (the server history is
    // fetched again).
    vosk::logEngine(40, kComponent, kTimestampResetLine);
    const int32_t code = resetCurrentUserData();
    if (code == 0) return Next::kReady;
    return afterFailure(code) == Next::kSetAside ? Next::kSetAside : Next::kCorrupted;
  }
  return Next::kReady;
}

int32_t NELocalDataManager::resetCurrentUserData() {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return kSqliteError;
  int32_t code = database_->execute(kDeleteUserNotifications, userId_);
  if (code == 0) code = database_->execute(kDeleteUserSettings, userId_);
  if (code == 0) {
    const int32_t committed = database_->commit();
    if (committed != 0 && committed != -1) code = committed;
  }
  if (code != 0) {
    (void)database_->rollback();
    return code;
  }
  (void)refreshTypeCounts();
  return 0;
}

NELocalDataManager::HealOutcome NELocalDataManager::healIfDamaged() {
  return healIfDamaged(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
}

NELocalDataManager::HealOutcome NELocalDataManager::healIfDamaged(int64_t nowMs) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return HealOutcome::kNothingToDo;
  const int32_t damage = database_->damageCode() != 0 ? database_->damageCode() : foundDamage_;
  if (damage == 0) return HealOutcome::kNothingToDo;
  // A check still reading the file would only hold it open.
  cancelBackgroundCheck();
  // A heal that could not be done is tried again after a wait that doubles,
  // or at the next sign-in; meanwhile the file serves what still reads.
  if (!healSchedule_.due(nowMs)) return HealOutcome::kKept;
  healSchedule_.started(nowMs);
  // Remembered until a rebuild succeeds: a kept file opened anew starts
  // unmarked.
  foundDamage_ = damage;
  const std::u16string path = databasePath();
  const std::u16string rebuild = folderFile(kRebuildFileName);
  if (path.empty() || rebuild.empty()) return keepDamagedFile(kSqliteCantOpen, nowMs);
  // The heal creates and moves files in the store's folder: only while that
  // folder and its files are still the user's alone.
  if (!storeFilesAreTheUsers()) return keepDamagedFile(kSqlitePermission, nowMs);

  // What the store's connection had not committed was never reported
  // stored: it is neither copied nor kept. The connection itself stays open
  // on the file, which serves what still reads, until a copy takes its
  // place.
  if (database_->inTransaction()) (void)database_->rollback();
  // The second look, the copy under the file's exclusive lock, keeping the
  // old file aside and the move are the heal's (StoreHeal); the store opens
  // the file at the path anew after it.
  StoreHeal::Request request;
  request.path = path;
  request.rebuild = rebuild;
  request.damage = damage;
  request.fullCheck = damageFromFullCheck_;
  request.confirmed = damageConfirmedForTesting_;
  request.retrying = healSchedule_.retrying();
  const StoreHeal::Outcome outcome =
      StoreHeal::run(request, database_->statements(), [this](SqliteDBWrapper& fresh) { return makeSchema(fresh); });
  switch (outcome.result) {
    case StoreHeal::Result::kCannotTell:
    case StoreHeal::Result::kKept:
      return keepDamagedFile(outcome.code, nowMs);
    case StoreHeal::Result::kWhole:
      if (!reopenAfterHeal(path)) return failHeal(path);
      vosk::logEngine(40, kComponent, kFaultDidNotRepeatLine, damage, kStepInUse);
      foundDamage_ = 0;
      damageFromFullCheck_ = false;
      healSchedule_.reset();
      return HealOutcome::kNotDamage;
    case StoreHeal::Result::kNotMoved:
      // The refused move has said why (one level-40 line per try).
      if (!reopenAfterHeal(path)) return failHeal(path);
      return keepDamagedFile(outcome.code, nowMs, /*logged=*/true);
    case StoreHeal::Result::kMoved:
      break;
  }
  if (!reopenAfterHeal(path)) return failHeal(path);
  foundDamage_ = 0;
  damageFromFullCheck_ = false;
  damageConfirmedForTesting_ = false;
  healSchedule_.reset();
  NEStoreRecovery::Figures copied = outcome.figures;
  lastSalvage_ = SalvageFigures{static_cast<int32_t>(copied.rowsCopied[kNotificationsTable]),
                                static_cast<int32_t>(copied.rowsCopied[kListenersTable]),
                                static_cast<int32_t>(copied.rowsCopied[kSettingsTable]), copied.skipped};
  vosk::logEngine(30, kComponent,
                  u"The damaged db is replaced by a new one. Notifications kept - %d, observer registrations kept - "
                  u"%d, unreadable parts skipped - %d",
                  lastSalvage_.notifications, lastSalvage_.registrations, lastSalvage_.skipped);
  return HealOutcome::kRebuilt;
}

bool NELocalDataManager::followReplacedFile() {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked() || !openedFile_ || scopeOpen_ || database_->inTransaction()) return false;
  const std::u16string path = databasePath();
  const std::optional<StoreFile::Identity> now = StoreFile::identityOf(path);
  // Nothing at the path (a move half-way) or the same file: nothing to do.
  if (!now || *now == *openedFile_) return false;
  vosk::logEngine(40, kComponent, kReplacedLine, path);
  database_->closeConnection();
  if (!reopenAfterHeal(path)) {
    (void)failHeal(path);
    return false;
  }
  foundDamage_ = 0;
  return true;
}

bool NELocalDataManager::beginWriteOnCurrentFile() {
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    if (const int32_t code = database_->execute("BEGIN IMMEDIATE"); code != 0) {
      // Taking the file for writing reads it: a fault there is this
      // write's failure, said here since the caller only learns that none
      // began.
      vosk::logEngine(40, kComponent, kWriteNotBegunLine, code, wide(database_->lastError()));
      return false;
    }
    const std::optional<StoreFile::Identity> now = StoreFile::identityOf(databasePath());
    if (!openedFile_ || !now || *now == *openedFile_) return true;
    (void)database_->rollback();
    if (!followReplacedFile() || !isReadyLocked()) return false;
  }
  return false;
}

bool NELocalDataManager::reopenAfterHeal(const std::u16string& path) {
  // A fault met by the first reads of the file is looked at again on a new
  // connection before the store takes it for the file's state.
  for (int32_t look = 0; look < 2; ++look) {
    int32_t rc = 0;
    if (!openUserDatabase(path, /*initialiseCrypt=*/false, rc)) continue;
    typeCounts_.clear();
    ValueList probe;
    const int32_t read = database_->queryValues(probe, kSanityRead, userId_);
    const bool counted = read == 0 || read == kSqlNoRows;
    if (!counted && look == 0) {
      database_->closeConnection();
      continue;
    }
    // A file that opens serves; counts that could not be read twice are
    // the statements' failures to report, not the file's end.
    prepareOpenedDatabase();
    (void)refreshTypeCounts();
    return true;
  }
  return false;
}

NELocalDataManager::HealOutcome NELocalDataManager::keepDamagedFile(int32_t code, int64_t nowMs, bool logged) {
  if (!logged) {
    vosk::logEngine(40, kComponent,
                  u"Not able to copy the damaged db into a new one. It is kept and serves what still reads; the copy "
                  u"is tried again later. Error code - %d, and Error msg - %s",
                    code, wide(SqliteDBWrapper::errorTextForCode(code)));
  }
  healSchedule_.failed(nowMs);
  return HealOutcome::kKept;
}

NELocalDataManager::HealOutcome NELocalDataManager::failHeal(const std::u16string& path) {
  vosk::logEngine(50, kComponent, kNotReopenedLine, path,
                  wide(database_ != nullptr && !database_->lastError().empty() ? database_->lastError()
                                                                               : std::string("unknown")));
  dropDatabase();
  NEGlobalData::instance().pendingErrorCode.store(NEGlobalData::kDbInitFailure);
  return HealOutcome::kFailed;
}

NELocalDataManager::SalvageFigures NELocalDataManager::lastSalvage() const {
  platform::CriticalSectionLock guard(lock_);
  return lastSalvage_;
}

std::u16string NELocalDataManager::folderFile(const std::u16string& name) {
  std::u16string file = databaseFolder();
  if (file.empty() || !vosk::appendPathComponent(file, name)) return {};
  return file;
}

void NELocalDataManager::removeRebuildFiles() { StoreHeal::removeRebuildFiles(folderFile(kRebuildFileName)); }

uint64_t NELocalDataManager::sessionSerial() const {
  platform::CriticalSectionLock guard(lock_);
  return sessionSerial_;
}

bool NELocalDataManager::sessionHolds(uint64_t session, const std::string& userId,
                                      const std::u16string& notificationId) const {
  if (session == 0 || (session == sessionSerial_ && userId == userId_)) return true;
  vosk::logEngine(40, kComponent, u"The user's session changed before the notification was stored; not stored: %s",
                  notificationId);
  return false;
}

void NELocalDataManager::dropDatabase() {
  lookups_.clear();
  if (database_ != nullptr) database_->closeConnection();
  database_.reset();
  initialised_ = false;
}

bool NELocalDataManager::endWrite(bool written) {
  if (scopeOpen_) {
    // The scope commits or rolls back all of its writes at its end.
    if (!written) scopeFailed_ = true;
    return written;
  }
  if (written) return database_->commitOrRollback();
  (void)database_->rollback();
  return false;
}

void NELocalDataManager::countChange(const TypeKey& type, int32_t delta) {
  if (scopeOpen_) {
    scopeCounts_.emplace_back(type, delta);
  } else if (delta > 0) {
    addToTypeCount(type.first, type.second);
  } else {
    subtractFromTypeCount(type.first, type.second);
  }
}

void NELocalDataManager::purgeAfterWrite(const TypeKey& type, const PurgeLimits& limits) {
  if (scopeOpen_) {
    scopePurges_[type] = limits;
  } else {
    (void)purgeIfOverTrigger(type.first, type.second, limits);
  }
}

NELocalDataManager::WriteScope::WriteScope(NELocalDataManager& store) : store_(store), guard_(store.lock_) {
  platform::CriticalSectionLock held(store_.lock_);
  if (!store_.isReadyLocked() || store_.scopeOpen_) return;
  // Each operation ends its own transaction; one still open here is
  // committed first, so that the scope holds only its own writes.
  if (store_.database_->inTransaction() && !store_.database_->commitOrRollback()) return;
  // Writes go to the file at the store's path: one another process put
  // there since the last pass is opened first.
  (void)store_.followReplacedFile();
  if (!store_.isReadyLocked() || !store_.beginWriteOnCurrentFile()) return;
  open_ = true;
  store_.scopeOpen_ = true;
  store_.scopeFailed_ = false;
}

NELocalDataManager::WriteScope::~WriteScope() {
  if (open_) abandon();
}

void NELocalDataManager::WriteScope::abandon() {
  platform::CriticalSectionLock held(store_.lock_);
  open_ = false;
  store_.scopeOpen_ = false;
  store_.scopeCounts_.clear();
  store_.scopePurges_.clear();
  if (store_.database_ != nullptr) (void)store_.database_->rollback();
}

bool NELocalDataManager::WriteScope::commit() {
  platform::CriticalSectionLock held(store_.lock_);
  if (!open_) return false;
  if (store_.scopeFailed_ || !store_.isReadyLocked()) {
    abandon();
    return false;
  }
  open_ = false;
  store_.scopeOpen_ = false;
  const bool committed = store_.database_->commitOrRollback();
  std::vector<std::pair<TypeKey, int32_t>> counts;
  std::map<TypeKey, PurgeLimits> purges;
  counts.swap(store_.scopeCounts_);
  purges.swap(store_.scopePurges_);
  if (!committed) return false;
  for (const auto& [type, delta] : counts) store_.countChange(type, delta);
  for (const auto& [type, limits] : purges) (void)store_.purgeIfOverTrigger(type.first, type.second, limits);
  return true;
}

void NELocalDataManager::closeDatabase() {
  platform::CriticalSectionLock guard(lock_);
  cancelBackgroundCheck();
  ++sessionSerial_;
  if (!isReadyLocked()) return;
  (void)database_->commit();
  // A closed store is one file, whoever else keeps it open.
  (void)checkpointJournal(database_->statements());
  dropDatabase();
}

void NELocalDataManager::checkpoint() {
  platform::CriticalSectionLock guard(lock_);
  if (isReadyLocked() && !database_->inTransaction()) (void)checkpointJournal(database_->statements());
}

bool NELocalDataManager::applyLatestSchema() {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  bool ok = true;
  for (const std::string& statement : latestSchema_) {
    const int32_t code = database_->execute(statement);
    if (code != 0) {
      vosk::logEngine(50, kComponent, u"There is some error is executing this query - %s", wide(statement));
      vosk::logEngine(50, kComponent, u"The Error code is %d and error description is %s", code,
                      wide(database_->lastError()));
      ok = false;
      break;
    }
  }
  // The final INSERT opened a transaction; a schema whose version row was
  // never committed is not one.
  // Tables made before a failing statement stay.
  if (!ok) {
    (void)database_->commit();
    return false;
  }
  if (!database_->commitOrRollback()) {
    vosk::logEngine(50, kComponent, u"The Error code is %d and error description is %s", 0,
                    wide(database_->lastError()));
    return false;
  }
  return true;
}

bool NELocalDataManager::loadSchemaVersion(int32_t k, int32_t& errorCode) {
  platform::CriticalSectionLock guard(lock_);
  vosk::logEngine(20, kComponent, u"Loading schema version %d", k);
  errorCode = 0;
  if (database_ == nullptr || k < 1 || k > schema::kCurrentVersion) return false;
  // The explicit transaction keeps the wrapper from opening one of its own
  // at the first write, so the whole step is rolled back or committed.
  if (const int32_t code = database_->execute("BEGIN"); code != 0) {
    vosk::logEngine(40, kComponent, u"Error initializing the schema.Error code - %d, and Error msg - %s", code,
                    wide(database_->lastError()));
    errorCode = code;
    return false;
  }
  for (const std::string& statement : migrations_[static_cast<std::size_t>(k - 1)]) {
    vosk::logEngine(20, kComponent, u"Processing schema statement: %s", wide(statement));
    const int32_t code = database_->execute(statement);
    if (code != 0) {
      vosk::logEngine(40, kComponent, u"Error initializing the schema.Error code - %d, and Error msg - %s", code,
                      wide(database_->lastError()));
      (void)database_->execute("ROLLBACK");
      errorCode = code;
      return false;
    }
  }
  // A COMMIT that fails (the disk full, the file locked by another
  // process) leaves the step undone: it must not count as done.
  if (const int32_t code = database_->execute("COMMIT"); code != 0) {
    vosk::logEngine(40, kComponent, u"Error initializing the schema.Error code - %d, and Error msg - %s", code,
                    wide(database_->lastError()));
    (void)database_->execute("ROLLBACK");
    errorCode = code;
    return false;
  }
  return true;
}

bool NELocalDataManager::deleteDatabaseFiles() {
  platform::CriticalSectionLock guard(lock_);
  if (database_ != nullptr) database_->closeConnection();
  const std::u16string path = databasePath();
  if (path.empty()) return false;
  if (pathKind(path, /*followLink=*/false) == PathKind::kMissing) return true;
  const std::string reason = deleteReason_.empty() ? std::string("it cannot be used") : deleteReason_;
  return !StoreFile::setAside(path, reason).empty();
}

bool NELocalDataManager::recreateDatabase(const std::u16string& path) {
  platform::CriticalSectionLock guard(lock_);
  if (database_ == nullptr) return false;
  return setAsideAndRecreate(path);
}

bool NELocalDataManager::checkTimestampSanity() {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return true;
  ColumnMap where{{"Key", kNewerTimestampKey}, {"UserID", userId_}};
  SqliteDBWrapper::quoteColumnValues(where);
  ValueList values;
  if (!database_->selectValues("Value", where, kSettingsTable, values, " = ") || values.empty()) return true;
  if (!database_->decryptValues(values)) {
    vosk::logEngine(40, kComponent, u"Not able to decrypt the data stored in the database for from timestamp value");
    return true;
  }
  return values.front().empty() || isDecimalTimestamp(values.front());
}

}  // namespace zendrel::NotificationEngine
