// Upkeep of the user's database file by NELocalDataManager: what every
// opened connection is given (secure deletion, the page index), deletes of
// many rows in one transaction, and the compaction that gives the space of
// deleted rows back when it pays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/schema.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";

constexpr char kTable[] = "NotificationData";

// VACUUM rewrites the whole file: it runs only when more than this share
// (1 / kSparseDivisor) of the file's pages are free.
constexpr int64_t kSparseDivisor = 4;

// The number a PRAGMA reads; -1 when it cannot be read.
int64_t pragmaValue(EncryptedSqliteDbWrapper& db, SqlFormat<> statement) {
  ValueList values;
  if (db.queryValues(values, statement) != 0 || values.empty()) return -1;
  return std::strtoll(values.front().c_str(), nullptr, 10);
}

}  // namespace

void NELocalDataManager::prepareOpenedDatabase() {
  // Deleted rows are overwritten with zeros in the file (and its journal),
  // so that no notification outlives its delete in the file's free pages.
  if (const int32_t code = database_->execute("PRAGMA secure_delete = ON"); code != 0) {
    vosk::logEngine(40, kComponent, u"Not able to turn on secure delete for local db. Error code - %d, and Error msg - %s",
                    code, vosk::toWide(database_->lastError()));
  }
  if (const int32_t code = database_->execute(schema::kCreatePageIndex); code != 0) {
    vosk::logEngine(40, kComponent, u"Not able to create the index %s in local db. Error code - %d, and Error msg - %s",
                    vosk::toWide(schema::kPageIndexName), code, vosk::toWide(database_->lastError()));
  }
  if (const int32_t code = database_->execute(schema::kCreateListenerIndex); code != 0) {
    vosk::logEngine(40, kComponent, u"Not able to create the index %s in local db. Error code - %d, and Error msg - %s",
                    vosk::toWide(schema::kListenerIndexName), code, vosk::toWide(database_->lastError()));
  }
}

bool NELocalDataManager::deleteNotificationsById(const std::vector<std::string>& ids, const std::string& appId,
                                                 std::vector<bool>& deleted) {
  deleted.assign(ids.size(), false);
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  bool any = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int32_t code =
        database_->execute("DELETE FROM '%q' WHERE NotificationID='%q' AND AppID='%q'", kTable, ids[i], appId);
    // A delete that matches no row succeeds in SQL; it deleted nothing.
    deleted[i] = code == 0 && database_->changedRows() > 0;
    any = any || deleted[i];
  }
  const int32_t committed = database_->commit();
  if (committed != 0 && committed != -1) {
    // Nothing of the request is stored: none of its ids counts as deleted.
    (void)database_->execute("ROLLBACK");
    deleted.assign(ids.size(), false);
    return false;
  }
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

}  // namespace zendrel::NotificationEngine
