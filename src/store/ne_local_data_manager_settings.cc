// Settings, counts per type and subtype, and purging of NELocalDataManager.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";

constexpr char kSettingsTable[] = "NotificationSettings";
constexpr char kNotificationsTable[] = "NotificationData";
// The counts the file keeps (schema.h), a row per type and subtype.
constexpr char kKeptCountsQuery[] =
    "SELECT Type, SubType, Count FROM NotificationTypeCount WHERE UserID = '%q' AND Count > 0";
// The same counts from the rows, for a file whose kept counts do not read.
constexpr char kCountsByTypeQuery[] =
    "SELECT Type, SubType, COUNT(*) FROM NotificationData WHERE UserID = '%q' AND Type IS NOT NULL AND "
    "SubType IS NOT NULL GROUP BY Type, SubType";
constexpr char16_t kPersistLimitName[] = u"NEPersistLimit";
constexpr char16_t kPurgeTriggerName[] = u"NEDBPurgingTriggerLimit";

// SQLite's code for an SQL error (a missing table or column).
constexpr int32_t kSqliteError = 1;

// A count or a time as SQLite writes it: decimal digits, perhaps a sign;
// 0 when there are none.
int64_t decimalValue(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

ColumnMap NELocalDataManager::settingFilter(const std::u16string& key, bool appScoped) const {
  ColumnMap where{{"Key", vosk::toUtf8(key)}, {"UserID", userId_}};
  if (appScoped) where.emplace("AppID", kAppId);
  SqliteDBWrapper::quoteColumnValues(where);
  return where;
}

bool NELocalDataManager::getSetting(const std::u16string& key, std::u16string& value, bool appScoped) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  ValueList values;
  if (!database_->selectValues("Value", settingFilter(key, appScoped), kSettingsTable, values, " = ") ||
      values.empty()) {
    // A setting that was never written (a new store has none) is no failed
    // read: a host that alerts on failed operations must not hear of it.
    const bool absent = database_->lastErrorCode() == kSqlNoRows;
    vosk::logEngine(absent ? 20 : 40, kComponent,
                    u"Not able to get the settings from local db for key (%s). Error msg - %s", key,
                    vosk::toWide(database_->lastError()));
    return false;
  }
  if (!database_->decryptValues(values)) {
    vosk::logEngine(40, kComponent,
                    u"Database entry in local db for key (%s) found corrupted. Removing respective entry from DB", key);
    // Only the rows this read found: other users' and other applications'
    // values of the same key are theirs and may be perfectly readable.
    (void)deleteSetting(key, appScoped);
    return false;
  }
  value = vosk::toWide(values.front());
  return true;
}

bool NELocalDataManager::deleteSetting(const std::u16string& key, bool appScoped) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  const bool removed = database_->deleteRows(settingFilter(key, appScoped), kSettingsTable, " = ");
  const bool deletedRows = removed && database_->changedRows() > 0;
  if (!endWrite(removed)) {
    vosk::logEngine(40, kComponent, u"Not able to delete the settings from local db for key (%s). Error msg - %s",
                    key, vosk::toWide(database_->lastError()));
    return false;
  }
  if (deletedRows) (void)compactIfSparse();
  return true;
}

int32_t NELocalDataManager::countNotifications(const std::string& type, const std::string& subtype) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return 0;
  ColumnMap where{{"SubType", subtype}, {"Type", type}, {"UserID", userId_}};
  SqliteDBWrapper::quoteColumnValues(where);
  ValueList values;
  if (!database_->selectValues("COUNT(NotificationID)", where, kNotificationsTable, values, " = ") ||
      values.empty()) {
    return 0;
  }
  return static_cast<int32_t>(decimalValue(values.front()));
}

int32_t NELocalDataManager::refreshTypeCounts() {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return 0;
  typeCounts_.clear();
  // The file keeps the counts of every user, type and subtype itself, in
  // the transaction of the rows (schema.h): the read costs the user's
  // types, not their rows. Rows whose type or subtype is NULL count for no
  // pair, as with the equality of countNotifications(). Only the signed-in
  // user's rows count: each user is purged by themselves. Where the kept
  // counts do not read (a file that could not be given them, a damaged
  // table), the rows are counted by one grouped read of the index on
  // (UserID, Type, SubType).
  ValueList grouped;
  int32_t code = database_->queryValues(grouped, kKeptCountsQuery, userId_);
  if (code != 0 && code != kSqlNoRows) code = database_->queryValues(grouped, kCountsByTypeQuery, userId_);
  if (code == kSqliteError) return 0;
  if (code != 0) return code;  // kSqlNoRows for a user without rows: nothing to count
  for (std::size_t i = 0; i + 2 < grouped.size(); i += 3) {
    const int64_t count = decimalValue(grouped[i + 2]);
    if (count <= 0) continue;
    typeCounts_[{vosk::toWide(grouped[i]), vosk::toWide(grouped[i + 1])}] = static_cast<uint32_t>(count);
  }
  return 1;
}

bool NELocalDataManager::purgeType(const std::u16string& type, const std::u16string& subtype) {
  // Read before the store's lock: inside it only the crypt engine's lock
  // is ever taken.
  const int32_t keep = NEGlobalData::instance().configurationManager.getIntValue(kPersistLimitName);
  return purgeTypeKeeping(type, subtype, keep);
}

bool NELocalDataManager::purgeTypeKeeping(const std::u16string& type, const std::u16string& subtype, int32_t keep) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  vosk::logEngine(30, kComponent, u"Going to purge the db for notification type:%s and SubType: %s.", type, subtype);
  const std::string type8 = vosk::toUtf8(type);
  const std::string subtype8 = vosk::toUtf8(subtype);
  // The last row kept: the keep + 1 newest stay, newest by ModifiedTime and,
  // among equal times (the engine's clock counts whole seconds), by
  // insertion order. Ties at the cut-off no longer keep every row of that
  // time, so the table cannot grow past the limit.
  ValueList values;
  const int32_t queryCode = database_->queryValues(
      values,
      "SELECT %q, rowid FROM '%q' WHERE %q='%q' AND %q='%q' AND %q='%q' ORDER BY %q DESC, rowid DESC LIMIT 1 OFFSET "
      "%d",
      "ModifiedTime", kNotificationsTable, "UserID", userId_, "Type", type8, "SubType", subtype8, "ModifiedTime", keep);
  bool purged = false;
  if (queryCode == 0 && values.size() >= 2) {
    const int64_t cutOff = decimalValue(values[0]);
    const int64_t lastRowId = decimalValue(values[1]);
    const int32_t deleteCode = database_->execute(
        "DELETE FROM '%q' WHERE %q='%q' AND %q='%q' AND %q='%q' AND (%q < %lld OR (%q = %lld AND rowid < %lld))",
        kNotificationsTable, "UserID", userId_, "Type", type8, "SubType", subtype8, "ModifiedTime", cutOff,
        "ModifiedTime", cutOff, lastRowId);
    const bool deletedRows = deleteCode == 0 && database_->changedRows() > 0;
    purged = deleteCode == 0 && database_->commitOrRollback();
    if (!purged) {
      (void)database_->rollback();
      vosk::logEngine(40, kComponent, u"Not able to purge the db for notification type:%s and SubType: %s. Error msg - %s",
                      type, subtype, vosk::toWide(database_->lastError()));
    } else if (deletedRows) {
      (void)compactIfSparse();
    }
  }
  // The counts follow the rows without reading the table again: a purge
  // leaves the keep + 1 newest of its type and subtype. When it found no
  // more than those, the count had run ahead of the table (a replaced row
  // counts twice), and that one count is read again, so that the next post
  // does not start another purge at once.
  if (purged) {
    setTypeCount(type, subtype, static_cast<uint32_t>(keep < 0 ? 0 : keep) + 1);
  } else if (queryCode == kSqlNoRows) {
    setTypeCount(type, subtype, static_cast<uint32_t>(std::max(0, countNotifications(type8, subtype8))));
  }
  (void)database_->commit();
  return purged;
}

int32_t NELocalDataManager::purgeOlderThan(int64_t time, const std::string& type, const std::string& subtype) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return kSqliteError;
  // The time goes in signed: ModifiedTime is a signed count, and a negative
  // cut-off written as an unsigned number would be larger than every row.
  int32_t code = database_->execute("DELETE FROM '%q' WHERE %q='%q' AND %q='%q' AND %q='%q' AND %q < %lld",
                                    kNotificationsTable, "UserID", userId_, "Type", type, "SubType", subtype,
                                    "ModifiedTime", time);
  const bool deletedRows = code == 0 && database_->changedRows() > 0;
  if (code == 0 && !database_->commitOrRollback()) code = kSqliteError;
  if (code != 0) {
    (void)database_->rollback();
    vosk::logEngine(40, kComponent, u"Not able to purge the db for notification type:%s and SubType: %s. Error msg - %s",
                    vosk::toWide(type), vosk::toWide(subtype), vosk::toWide(database_->lastError()));
    return code;
  }
  if (deletedRows) (void)compactIfSparse();
  return code;
}

void NELocalDataManager::addToTypeCount(const std::u16string& type, const std::u16string& subtype) {
  platform::CriticalSectionLock guard(lock_);
  uint32_t& count = typeCounts_[{type, subtype}];
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

void NELocalDataManager::subtractFromTypeCount(const std::u16string& type, const std::u16string& subtype,
                                              uint32_t rows) {
  platform::CriticalSectionLock guard(lock_);
  const auto it = typeCounts_.find({type, subtype});
  if (it == typeCounts_.end()) return;
  if (it->second <= rows) {
    typeCounts_.erase(it);
  } else {
    it->second -= rows;
  }
}

void NELocalDataManager::setTypeCount(const std::u16string& type, const std::u16string& subtype, uint32_t rows) {
  platform::CriticalSectionLock guard(lock_);
  if (rows == 0) {
    typeCounts_.erase({type, subtype});
  } else {
    typeCounts_[{type, subtype}] = rows;
  }
}

NELocalDataManager::PurgeLimits NELocalDataManager::currentPurgeLimits() {
  ConfigurationManager& config = NEGlobalData::instance().configurationManager;
  return PurgeLimits{config.getIntValue(kPurgeTriggerName), config.getIntValue(kPersistLimitName)};
}

bool NELocalDataManager::purgeIfOverTrigger(const std::u16string& type, const std::u16string& subtype,
                                            const PurgeLimits& limits) {
  platform::CriticalSectionLock guard(lock_);
  const auto it = typeCounts_.find({type, subtype});
  if (it == typeCounts_.end() || static_cast<int64_t>(it->second) <= static_cast<int64_t>(limits.trigger)) {
    return false;
  }
  return purgeTypeKeeping(type, subtype, limits.keep);
}

NELocalDataManager::TypeCounts NELocalDataManager::typeCounts() const {
  platform::CriticalSectionLock guard(lock_);
  return typeCounts_;
}

}  // namespace zendrel::NotificationEngine
