#include "store/store_heal.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/error_text.h"
#include "store/journal_mode.h"
#include "store/sqlite_db_wrapper.h"
#include "store/store_file.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";
constexpr char16_t kFoundDamagedLine[] =
    u"The current db is found damaged while in use. Error code - %d, and Error msg - %s. Going to copy what it "
    u"still holds into a new one.";
constexpr char16_t kNotMovedLine[] = u"Not able to put the rebuilt db in place of the damaged one ( %s ): %s";
constexpr char16_t kFolderSyncFailedLine[] =
    u"The rebuilt db is in place of the damaged one ( %s ), but the folder could not be synced: %s";
constexpr char kDamagedInUseReason[] =
    "it was found damaged while in use and a copy of what still reads takes its place";

// SQLite's codes for a file another connection holds, an I/O error and a
// file that cannot be opened.
constexpr int32_t kSqliteBusy = 5;
constexpr int32_t kSqliteIoErr = 10;
constexpr int32_t kSqliteCantOpen = 14;

bool nothingAt(const std::u16string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(std::filesystem::path(path), ec).type() ==
             std::filesystem::file_type::not_found ||
         ec;
}

// Copies what the damaged file still holds, read through `source` (which
// holds the file's exclusive lock), into a new file at `target` with the
// store's schema. False, with the SQLite code of the failure, when it must
// not replace the old file.
bool salvageInto(const std::u16string& target, SqliteDBWrapper& source, const StoreHeal::MakeSchema& makeSchema,
                 NEStoreRecovery::Figures& figures, int32_t& failure) {
  StoreHeal::removeRebuildFiles(target);
  SqliteDBWrapper fresh;
  failure = StoreFile::open(fresh, target);
  if (failure != 0) return false;
  // The schema, the indexes and the rows in one transaction that the copy
  // commits: each page of the new file written once and none journaled,
  // for a copy that may be tried again and again.
  if ((failure = fresh.execute("BEGIN")) != 0) return false;
  if ((failure = makeSchema(fresh)) != 0) return false;
  const NEStoreRecovery::Result result = NEStoreRecovery::copyInto(source, fresh, figures, /*sourceHeld=*/true);
  failure = figures.failureCode;
  fresh.closeConnection();
  return result == NEStoreRecovery::Result::kCopied;
}

}  // namespace

StoreHeal::Outcome StoreHeal::run(const Request& request, SqliteDBWrapper& store, const MakeSchema& makeSchema) {
  const std::u16string& path = request.path;
  Outcome outcome;
  // The second look, on a connection whose page cache holds nothing of what
  // the store's own read.
  std::string finding;
  const StoreFile::Look look = request.confirmed
                                   ? StoreFile::Look::kDamaged
                                   : StoreFile::lookAgain(path, request.fullCheck, outcome.code, finding);
  if (look == StoreFile::Look::kCannotTell) {
    outcome.result = Result::kCannotTell;
    return outcome;
  }
  if (look == StoreFile::Look::kWhole) {
    // What the store's connection read may still sit in its page cache: it
    // starts anew.
    store.closeConnection();
    outcome.result = Result::kWhole;
    return outcome;
  }
  if (!request.retrying) {
    vosk::logEngine(50, kComponent, kFoundDamagedLine, request.damage,
                    vosk::toWide(SqliteDBWrapper::errorTextForCode(request.damage)));
  }

  outcome.result = Result::kKept;
  // The damaged file goes out of the store's place only by the new one
  // taking it, and keeps a name of its own beside it, made before the lock
  // is taken (a copy, where the file system has no links, reads the file).
  const std::u16string aside = StoreFile::keepAside(path);
  if (aside.empty()) {
    outcome.code = kSqliteCantOpen;
    return outcome;
  }
  SqliteDBWrapper source;
  int32_t failure = StoreFile::open(source, path);
  if (failure == 0) failure = source.execute("BEGIN EXCLUSIVE");
  if (failure != 0 || !salvageInto(request.rebuild, source, makeSchema, outcome.figures, failure)) {
    source.closeConnection();
    StoreFile::notKeptAside(path, aside);
    removeRebuildFiles(request.rebuild);
    outcome.code = failure;
    return outcome;
  }
  // Its journal goes with that name, now that no other process can be
  // writing with it: left beside the new file it would be played back into
  // it.
  // A write-ahead log goes with that name only once the file holds every
  // commit of it: the move below may still fail, and the file must then
  // serve whole where it is.
  if (!logCopiedIntoFile(store)) {
    source.closeConnection();
    StoreFile::notKeptAside(path, aside);
    removeRebuildFiles(request.rebuild);
    outcome.code = kSqliteBusy;
    return outcome;
  }
  // The last connection on a file in the write-ahead log removes
  // "<file>-wal" and "<file>-shm" by name when it closes. The two below
  // close after the move, when those are the names of the new file's log
  // and index, which another engine that followed the new file at once may
  // already write to: they leave the log where it is instead. (SQLite skips
  // that removal by itself for a file it sees moved, but only where the VFS
  // can tell.)
  (void)source.keepLogAtClose();
  (void)store.keepLogAtClose();
  StoreFile::moveCompanions(path, aside);
  const std::optional<StoreFile::Identity> copy = StoreFile::identityOf(request.rebuild);
#if defined(_WIN32)
  // Windows moves no file over one that is open without FILE_SHARE_DELETE,
  // and SQLite opens its files so: the lock ends just before the move.
  source.closeConnection();
  store.closeConnection();
#endif
  int error = 0;
  if (!vosk::replaceFile(request.rebuild, path, error)) {
    if (copy && StoreFile::identityOf(path) == copy) {
      // The move is made; only the folder's sync failed. The new file is in
      // place, and the next sync of the folder writes the move down.
      vosk::logEngine(40, kComponent, kFolderSyncFailedLine, path, vosk::toWide(platform::systemErrorText(error)));
    } else {
      vosk::logEngine(40, kComponent, kNotMovedLine, path, vosk::toWide(platform::systemErrorText(error)));
      source.closeConnection();
      // The move was not made: the file at `path` is the damaged one, which
      // the store's connection goes on serving.
      StoreFile::notKeptAside(path, aside);
      removeRebuildFiles(request.rebuild);
      // The store's connection met its log under another name: it starts
      // anew on the file and the companions back in their place.
      store.closeConnection();
      outcome.result = Result::kNotMoved;
      outcome.code = kSqliteIoErr;
      return outcome;
    }
  }
  source.closeConnection();
  StoreFile::keptAside(path, aside, kDamagedInUseReason);
  store.closeConnection();
  outcome.result = Result::kMoved;
  outcome.code = 0;
  return outcome;
}

void StoreHeal::removeRebuildFiles(const std::u16string& rebuild) {
  if (rebuild.empty()) return;
  std::vector<std::u16string> files;
  for (const char16_t* suffix : StoreFile::kCompanionSuffixes) files.push_back(rebuild + suffix);
  files.push_back(rebuild);
  for (const std::u16string& file : files) {
    if (!nothingAt(file)) (void)vosk::deleteFile(file, /*retryReadOnly=*/false);
  }
}

}  // namespace zendrel::NotificationEngine
