// Upkeep of the user's database file by NELocalDataManager: what every
// opened connection is given (secure deletion, the page index), deletes of
// many rows in one transaction, and the compaction that gives the space of
// deleted rows back when it pays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"

#include "state/ne_global_data.h"
#include "store/journal_mode.h"
#include "store/schema.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";

constexpr char kTable[] = "NotificationData";
// At most this many ids go into one statement.
constexpr std::size_t kIdsPerStatement = 200;

// VACUUM rewrites the whole file: it runs only when more than this share
// (1 / kSparseDivisor) of the file's pages are free.
constexpr int64_t kSparseDivisor = 4;

// SQLite's code for a damaged file, which an integrity check that finds
// damage hands to the next heal.
constexpr int32_t kSqliteCorrupt = 11;
constexpr char16_t kTypeCountsMadeLine[] =
    u"The counts per type and subtype are kept in the table %s of local db from now on, made from its rows. Counts - "
    u"%d";
constexpr char16_t kTypeCountsNotMadeLine[] =
    u"Not able to make the table %s of the counts per type and subtype in local db; they are counted from the rows. "
    u"Error code - %d, and Error msg - %s";
constexpr char16_t kTypeCountsDifferLine[] =
    u"The counts per type and subtype kept in local db differ from its rows; they are made anew from the rows.";
// The kept counts and the counts of the rows, in one form, for the
// comparison of the full check.
constexpr char kKeptCountsOfAll[] =
    "SELECT UserID, Type, SubType, Count FROM NotificationTypeCount WHERE Count <> 0 ORDER BY UserID, Type, SubType";
constexpr char kCountsOfAllRows[] =
    "SELECT UserID, Type, SubType, COUNT(*) FROM NotificationData WHERE UserID IS NOT NULL AND Type IS NOT NULL AND "
    "SubType IS NOT NULL GROUP BY UserID, Type, SubType ORDER BY UserID, Type, SubType";
constexpr char kTypeCountObjectsQuery[] =
    "SELECT type, name FROM sqlite_master WHERE name IN ('%q', '%q', '%q', '%q', '%q', '%q')";
constexpr char16_t kQuickCheckPassedLine[] = u"The quick integrity check of the current db found it whole.";
constexpr char16_t kFullCheckPassedLine[] = u"The full integrity check of the current db found it whole.";

// The number a PRAGMA reads; -1 when it cannot be read.
int64_t pragmaValue(EncryptedSqliteDbWrapper& db, SqlFormat<> statement) {
  ValueList values;
  if (db.queryValues(values, statement) != 0 || values.empty()) return -1;
  return std::strtoll(values.front().c_str(), nullptr, 10);
}

}  // namespace

void NELocalDataManager::prepareOpenedDatabase() {
  // The journal is chosen only for a file that passed its checks: a file
  // that is set aside keeps the bytes it had.
  (void)applyJournalMode(database_->statements(), databasePath());
  prepareStoreFile(database_->statements());
  (void)keepTypeCounts(rebuildTypeCounts_);
  rebuildTypeCounts_ = false;
}

bool NELocalDataManager::keepTypeCounts(bool rebuild) {
  const std::vector<std::string>& names = schema::typeCountObjectNames();
  ValueList present;
  // Which of the table and its triggers the file has: a pair (type, name)
  // each.
  const auto readPresent = [&] {
    const int32_t code = database_->queryValues(present, kTypeCountObjectsQuery, names[0], names[1], names[2],
                                                names[3], names[4], names[5]);
    return code == 0 || code == kSqlNoRows;
  };
  if (!readPresent()) return false;  // the counts are then read from the rows
  if (!rebuild && present.size() == 2 * names.size()) return true;
  // Made from the rows in one write transaction with the table and its
  // triggers: no writer of another connection comes in between, and a file
  // left half-way has none of them. What is there of an earlier one (a
  // trigger without its table, a table that lost a trigger) goes first.
  // Another engine that opened the file at the same moment may have made
  // them while this one waited for the lock: they are looked for again.
  bool ok = database_->execute("BEGIN IMMEDIATE") == 0 && readPresent();
  if (ok && !rebuild && present.size() == 2 * names.size()) {
    if (database_->commit() == 0) return true;
    (void)database_->rollback();
    return false;
  }
  for (std::size_t i = 0; ok && i + 1 < present.size(); i += 2) {
    if (present[i] == "table") {
      ok = database_->execute("DROP TABLE IF EXISTS \"%w\"", present[i + 1]) == 0;
    } else {
      ok = database_->execute("DROP TRIGGER IF EXISTS \"%w\"", present[i + 1]) == 0;
    }
  }
  for (const std::string& statement : schema::typeCountSchema()) {
    if (ok) ok = database_->execute(statement) == 0;
  }
  if (ok) ok = database_->execute(schema::kFillTypeCounts) == 0;
  const int32_t counts = ok ? static_cast<int32_t>(database_->changedRows()) : 0;
  if (!ok || database_->commit() != 0) {
    const int32_t failure = database_->lastErrorCode();
    const std::string text = database_->lastError();
    (void)database_->rollback();
    vosk::logEngine(40, kComponent, kTypeCountsNotMadeLine, vosk::toWide(schema::kTypeCountTableName), failure,
                    vosk::toWide(text));
    return false;
  }
  vosk::logEngine(30, kComponent, kTypeCountsMadeLine, vosk::toWide(schema::kTypeCountTableName), counts);
  return true;
}

void NELocalDataManager::prepareStoreFile(SqliteDBWrapper& db) {
  if (const int32_t code = db.execute(schema::kCreatePageIndex); code != 0) {
    vosk::logEngine(40, kComponent, u"Not able to create the index %s in local db. Error code - %d, and Error msg - %s",
                    vosk::toWide(schema::kPageIndexName), code, vosk::toWide(db.lastError()));
  }
  if (const int32_t code = db.execute(schema::kCreateListenerIndex); code != 0) {
    vosk::logEngine(40, kComponent, u"Not able to create the index %s in local db. Error code - %d, and Error msg - %s",
                    vosk::toWide(schema::kListenerIndexName), code, vosk::toWide(db.lastError()));
  }
  if (const int32_t code = db.execute(schema::kCreateTypeCountIndex); code != 0) {
    vosk::logEngine(40, kComponent, u"Not able to create the index %s in local db. Error code - %d, and Error msg - %s",
                    vosk::toWide(schema::kTypeCountIndexName), code, vosk::toWide(db.lastError()));
  }
}

bool NELocalDataManager::keptCountsDiffer(SqliteDBWrapper& db) {
  // One read transaction: no commit of another connection comes between
  // the two reads.
  if (db.execute("BEGIN") != 0) return false;
  ValueList kept;
  ValueList counted;
  const int32_t keptCode = db.queryValues(kept, kKeptCountsOfAll);
  const int32_t countedCode = keptCode == 0 || keptCode == kSqlNoRows ? db.queryValues(counted, kCountsOfAllRows) : 1;
  (void)db.execute("COMMIT");
  const bool read = (keptCode == 0 || keptCode == kSqlNoRows) && (countedCode == 0 || countedCode == kSqlNoRows);
  return read && kept != counted;
}

void NELocalDataManager::remakeKeptCounts() {
  vosk::logEngine(40, kComponent, kTypeCountsDifferLine);
  if (keepTypeCounts(/*rebuild=*/true)) (void)refreshTypeCounts();
}

bool NELocalDataManager::deleteNotificationsById(const std::vector<std::string>& ids, const std::string& appId,
                                                 std::vector<bool>& deleted) {
  deleted.assign(ids.size(), false);
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  // One transaction from the first read to the commit: the rows found are
  // the rows deleted.
  if (!beginWriteOnCurrentFile()) return false;
  const std::string app = SqliteDBWrapper::quoteValue(appId);
  const std::string user = SqliteDBWrapper::quoteValue(userId_);
  bool failed = false;
  // NotificationID -> (Type, SubType) of the rows found.
  std::map<std::string, std::pair<std::string, std::string>> found;
  // A statement per group of ids, not one per id: the cost of a request
  // stays that of its rows.
  for (std::size_t first = 0; first < ids.size() && !failed; first += kIdsPerStatement) {
    const std::size_t last = std::min(ids.size(), first + kIdsPerStatement);
    std::string list;
    for (std::size_t i = first; i < last; ++i) {
      if (i != first) list += ",";
      list += "'" + SqliteDBWrapper::quoteValue(ids[i]) + "'";
    }
    const std::string match =
        std::string(" FROM ") + kTable + " WHERE UserID = '" + user + "' AND AppID = '" + app +
        "' AND NotificationID IN (" + list + ")";
    ValueList values;
    const int32_t rc = database_->queryValues(values, "SELECT NotificationID, Type, SubType" + match);
    if (rc == kSqlNoRows) continue;
    failed = rc != 0 || database_->execute("DELETE" + match) != 0;
    for (std::size_t v = 0; v + 2 < values.size(); v += 3) found[values[v]] = {values[v + 1], values[v + 2]};
  }
  if (!endWrite(!failed)) {
    // Nothing of the request is stored: none of its ids counts as deleted.
    vosk::logEngine(40, kComponent, u"Not able to delete the notifications from local db. Error msg - %s",
                    vosk::toWide(database_->lastError()));
    return false;
  }
  // Each row once: an id named twice is deleted by its first mention. The
  // counts of the purge trigger lose the rows that went, without reading
  // the whole table again.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto row = found.find(ids[i]);
    if (row == found.end()) continue;
    deleted[i] = true;
    subtractFromTypeCount(vosk::toWide(row->second.first), vosk::toWide(row->second.second));
    found.erase(row);
  }
  const bool any = std::find(deleted.begin(), deleted.end(), true) != deleted.end();
  if (any) (void)compactIfSparse();
  return any;
}

bool NELocalDataManager::compactIfSparse() {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  const int64_t freePages = pragmaValue(*database_, "PRAGMA freelist_count");
  const int64_t pages = pragmaValue(*database_, "PRAGMA page_count");
  if (freePages <= 0 || pages <= 0 || freePages * kSparseDivisor <= pages) return false;
  return database_->execute("VACUUM") == 0;
}

bool NELocalDataManager::checkIntegrity(CheckDepth depth) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return true;
  const bool quick = depth == CheckDepth::kQuick;
  ValueList values;
  const int32_t code = quick ? database_->queryValues(values, "PRAGMA quick_check")
                             : database_->queryValues(values, "PRAGMA integrity_check");
  if (!takeCheckResult(quick, code, values, code != 0 ? database_->lastError() : std::string())) return false;
  // A whole file's kept counts are compared with its rows once a day too.
  if (!quick && code == 0 && !database_->inTransaction() && keptCountsDiffer(database_->statements())) {
    remakeKeptCounts();
  }
  return true;
}

bool NELocalDataManager::takeCheckResult(bool quick, int32_t code, const ValueList& values,
                                         const std::string& error) {
  if (code == 0 && values.size() == 1 && values.front() == "ok") {
    if (quick) {
      vosk::logEngine(10, kComponent, kQuickCheckPassedLine);
    } else {
      vosk::logEngine(10, kComponent, kFullCheckPassedLine);
    }
    return true;
  }
  if (code != 0 && !SqliteDBWrapper::isDamageCode(code)) {
    // Busy, locked, an I/O error: the check says nothing about the file.
    vosk::logEngine(40, kComponent, u"Not able to check the integrity of the local db. Error code - %d, and Error msg - %s",
                    code, vosk::toWide(error));
    return true;
  }
  const std::string finding = code == 0 && !values.empty() ? values.front() : error;
  vosk::logEngine(50, kComponent, u"The integrity check of the current db found it damaged: %s",
                  vosk::toWide(finding));
  // The next pass of the worker looks again and rebuilds the file from what
  // still reads.
  foundDamage_ = kSqliteCorrupt;
  damageFromFullCheck_ = !quick;
  return false;
}

NELocalDataManager::BackgroundCheck::~BackgroundCheck() {
  connection.interrupt();
  thread.join();
}

bool NELocalDataManager::startBackgroundCheck(CheckDepth depth) {
  // In the write-ahead log a reader holds up no writer: the check reads
  // the file on a connection of its own while requests go on. In the
  // rollback journal a reader would hold up every commit until it ends, so
  // there the check runs on the store's own connection between requests.
  ValueList mode;
  if (database_->queryValues(mode, "PRAGMA journal_mode") != 0 || mode.empty() || mode.front() != "wal") {
    return false;
  }
  const std::u16string path = databasePath();
  auto check = std::make_unique<BackgroundCheck>();
  check->quick = depth == CheckDepth::kQuick;
  check->file = StoreFile::identityOf(path);
  if (path.empty() || !check->file || StoreFile::open(check->connection, path) != 0) return false;
  // Closed after the store's own connection, it would be the last one of
  // this process on the file, and the last one checkpoints and removes the
  // log by its name: after a heal by another process, the new file's log.
  if (!check->connection.leaveLogAtClose()) return false;
  BackgroundCheck* const running = check.get();
  std::function<void()> hook = checkHookForTesting_;
  const bool started = running->thread.start([running, hook = std::move(hook)] {
    if (hook) hook();
    running->code = running->quick ? running->connection.queryValues(running->values, "PRAGMA quick_check")
                                   : running->connection.queryValues(running->values, "PRAGMA integrity_check");
    if (running->code != 0) running->error = running->connection.lastError();
    if (!running->quick && running->code == 0 && running->values == ValueList{"ok"}) {
      running->countsDiffer = keptCountsDiffer(running->connection);
    }
    running->done.store(true, std::memory_order_release);
    // The worker takes in the finding at its next pass.
    NEGlobalData::instance().engineEvent.signal();
  });
  if (!started) return false;
  runningCheck_ = std::move(check);
  return true;
}

void NELocalDataManager::collectBackgroundCheck(bool wait) {
  if (runningCheck_ == nullptr) return;
  if (!wait && !runningCheck_->done.load(std::memory_order_acquire)) return;
  runningCheck_->thread.join();
  const std::unique_ptr<BackgroundCheck> check = std::move(runningCheck_);
  check->connection.closeConnection();
  // A finding about a file that is no longer the store's says nothing.
  if (!isReadyLocked() || StoreFile::identityOf(databasePath()) != check->file) return;
  if (!takeCheckResult(check->quick, check->code, check->values, check->error)) {
    // The heal follows at once, as after a check on the worker.
    NEGlobalData::instance().engineEvent.signal();
  } else if (check->countsDiffer) {
    remakeKeptCounts();
  }
}

void NELocalDataManager::cancelBackgroundCheck() { runningCheck_.reset(); }

void NELocalDataManager::waitForIntegrityCheck() {
  platform::CriticalSectionLock guard(lock_);
  collectBackgroundCheck(/*wait=*/true);
}

void NELocalDataManager::endIntegrityCheck() {
  platform::CriticalSectionLock guard(lock_);
  cancelBackgroundCheck();
}

void NELocalDataManager::setIntegrityCheckHookForTesting(std::function<void()> hook) {
  platform::CriticalSectionLock guard(lock_);
  checkHookForTesting_ = std::move(hook);
}

void NELocalDataManager::markDamagedForTesting() {
  platform::CriticalSectionLock guard(lock_);
  foundDamage_ = kSqliteCorrupt;
  damageConfirmedForTesting_ = true;
}

void NELocalDataManager::runDueIntegrityCheck(bool idle, int64_t nowMs) {
  platform::CriticalSectionLock guard(lock_);
  collectBackgroundCheck(/*wait=*/false);
  // One check at a time: what is due waits for the running one to end.
  if (!isReadyLocked() || runningCheck_ != nullptr) return;
  if (lastFullCheckMs_ == 0) lastFullCheckMs_ = nowMs;
  std::optional<CheckDepth> depth;
  if (quickCheckDue_) {
    quickCheckDue_ = false;
    depth = CheckDepth::kQuick;
  } else if (idle && nowMs - lastFullCheckMs_ >= kFullCheckIntervalMs) {
    lastFullCheckMs_ = nowMs;
    depth = CheckDepth::kFull;
  }
  if (depth && !startBackgroundCheck(*depth)) (void)checkIntegrity(*depth);
}

}  // namespace zendrel::NotificationEngine
