#include "store/journal_mode.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/sqlite_db_wrapper.h"
#include "store/store_files.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";

constexpr char kJournalModeWal[] = "PRAGMA journal_mode = WAL";
constexpr char kJournalModeDelete[] = "PRAGMA journal_mode = DELETE";
constexpr char kSynchronousFull[] = "PRAGMA synchronous = FULL";
constexpr char kJournalSizeLimit[] = "PRAGMA journal_size_limit = %lld";
constexpr char kJournalModeQuery[] = "PRAGMA journal_mode";
constexpr char kCheckpointTruncate[] = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr char kCheckpointPassive[] = "PRAGMA wal_checkpoint(PASSIVE)";

constexpr char16_t kRollbackLine[] = u"The local db ( %s ) keeps the rollback journal: %s";
constexpr char16_t kStaysInWalLine[] =
    u"The local db ( %s ) stays in the write-ahead log, in which another connection keeps it open, though %s";
constexpr char16_t kPragmaFailedLine[] =
    u"Not able to set up the journal of the local db. Error code - %d, and Error msg - %s";
constexpr char16_t kNotPrivateLine[] = u"The file ( %s ) beside the local db cannot be made the user's alone: %s";
constexpr char16_t kCheckpointBusyLine[] =
    u"The write-ahead log of the local db is kept: another connection reads it";
constexpr char16_t kCheckpointFailedLine[] =
    u"Not able to checkpoint the write-ahead log of the local db. Error code - %d, and Error msg - %s";

constexpr uint64_t kNoOverride = ~uint64_t{0};
std::atomic<uint64_t> fileSystemOverride{kNoOverride};

bool rollbackAsked() {
  const char* value = std::getenv(kJournalVariable);
  return value != nullptr && std::string_view(value) == "rollback";
}

// The journal mode the connection reports, in lower case; empty when it
// cannot be read.
std::string currentMode(SqliteDBWrapper& db, int32_t* code = nullptr) {
  ValueList values;
  const int32_t rc = db.queryValues(values, kJournalModeQuery);
  if (code != nullptr) *code = rc;
  return rc == 0 && !values.empty() ? values.front() : std::string();
}

// Runs a pragma that answers with the journal mode; the mode, or empty with
// the code in `code`.
std::string setMode(SqliteDBWrapper& db, const char* statement, int32_t& code) {
  ValueList values;
  code = db.queryValues(values, std::string(statement));
  return code == 0 && !values.empty() ? values.front() : std::string();
}

void logIfFailed(SqliteDBWrapper& db, int32_t code) {
  if (code != 0) vosk::logEngine(40, kComponent, kPragmaFailedLine, code, vosk::toWide(db.lastError()));
}

}  // namespace

namespace journal_internal {
std::optional<uint64_t> fileSystemTypeForTesting() {
  const uint64_t value = fileSystemOverride.load();
  if (value == kNoOverride) return std::nullopt;
  return value;
}
}  // namespace journal_internal

void setFileSystemTypeForTesting(std::optional<uint64_t> type) { fileSystemOverride.store(type.value_or(kNoOverride)); }

bool walIsSafeFor(const std::u16string& folder, std::u16string& reason) {
  if (rollbackAsked()) {
    reason = u"WEXA_STORE_JOURNAL asks for it";
    return false;
  }
  const FileSystemInfo fs = fileSystemOf(folder);
  switch (fs.kind) {
    case FileSystemKind::kLocal:
      return true;
    case FileSystemKind::kNetwork:
      reason = u"its folder is on a network file system (" + fs.name + u")";
      return false;
    case FileSystemKind::kFuse:
      reason = u"its folder is on a FUSE file system (" + fs.name + u")";
      return false;
    case FileSystemKind::kUnknown:
      break;
  }
  reason = u"the file system of its folder cannot be told (" + fs.name + u")";
  return false;
}

JournalMode applyJournalMode(SqliteDBWrapper& db, const std::u16string& path) {
  std::u16string folder = path;
  (void)vosk::removeLastPathComponent(folder);
  std::u16string reason;
  std::string mode;
  int32_t code = 0;
  if (walIsSafeFor(folder, reason)) {
    mode = setMode(db, kJournalModeWal, code);
    if (mode != "wal") {
      reason = code != 0 ? u"SQLite refuses the write-ahead log: " + vosk::toWide(db.lastError())
                         : u"SQLite refuses the write-ahead log and keeps the mode " + vosk::toWide(mode);
    }
  }
  if (mode != "wal") {
    // A store that was in the log (its folder moved to another file
    // system, the variable set since) goes back to the rollback journal;
    // while another connection keeps the file open in the log it stays.
    mode = setMode(db, kJournalModeDelete, code);
    if (mode.empty()) mode = currentMode(db);
    if (mode == "wal") {
      vosk::logEngine(30, kComponent, kStaysInWalLine, path, reason);
    } else {
      vosk::logEngine(30, kComponent, kRollbackLine, path, reason);
    }
  }
  // Every commit synced, in either mode: an acknowledged post survives a
  // power loss.
  logIfFailed(db, db.execute(kSynchronousFull));
  logIfFailed(db, db.execute(kJournalSizeLimit, kWalSizeLimitBytes));
  if (mode != "wal") return JournalMode::kRollback;
  // SQLite gives the log and its index the database's own mode; ones left
  // from before, by another program, are set as the store's file is.
  for (const char16_t* suffix : {u"-wal", u"-shm"}) {
    std::u16string reasonText;
    if (!restrictFileToOwner(path + suffix, reasonText)) {
      vosk::logEngine(40, kComponent, kNotPrivateLine, path + suffix, reasonText);
    }
  }
  return JournalMode::kWal;
}

bool checkpointJournal(SqliteDBWrapper& db) {
  if (currentMode(db) != "wal") return true;
  ValueList values;
  const int32_t code = db.queryValues(values, kCheckpointTruncate);
  if (code != 0) {
    vosk::logEngine(40, kComponent, kCheckpointFailedLine, code, vosk::toWide(db.lastError()));
    return false;
  }
  // (busy, frames in the log, frames copied): busy is 1 when a reader held
  // the checkpoint up.
  if (!values.empty() && values.front() != "0") {
    vosk::logEngine(30, kComponent, kCheckpointBusyLine);
    return false;
  }
  return true;
}

bool logCopiedIntoFile(SqliteDBWrapper& db) {
  if (currentMode(db) != "wal") return true;
  ValueList values;
  // (busy, frames in the log, frames copied).
  if (db.queryValues(values, kCheckpointPassive) != 0 || values.size() < 3) return false;
  return values[1] == values[2];
}

}  // namespace zendrel::NotificationEngine
