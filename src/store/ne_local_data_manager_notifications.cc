// NELocalDataManager: the notification records of table NotificationData.
#include "store/ne_local_data_manager.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "notifications/notification_object.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/notification_query.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {

namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";

constexpr char kTable[] = "NotificationData";
constexpr char kEquals[] = " = ";
// The one order of every page: newest first by creation time, and among
// notifications created in the same millisecond the latest inserted first,
// so that a page that starts after a given notification misses none of its
// neighbours and repeats none.
constexpr char kPageOrder[] = "CreationTime DESC, rowid DESC";

constexpr char kColNotificationId[] = "NotificationID";
constexpr char kColType[] = "Type";
constexpr char kColSubType[] = "SubType";
constexpr char kColUserId[] = "UserID";
constexpr char kColAppId[] = "AppID";
constexpr char kColState[] = "State";
constexpr char kColCreationTime[] = "CreationTime";
constexpr char kColModifiedTime[] = "ModifiedTime";
constexpr char kColPriority[] = "Priority";
constexpr char kColData[] = "Data";
constexpr char kColSourceContext[] = "SourceContext";
constexpr char kColDeliveryType[] = "DeliveryType";
constexpr char kColOrigin[] = "Origin";
constexpr char kColCloudId[] = "CloudID";
constexpr char kColMeta[] = "Meta";
constexpr char kColIsPinned[] = "IsPinnned";

constexpr std::size_t kNotificationColumnCount = 16;

// The position of a page's starting notification in the page order.
constexpr char kPageAnchorQuery[] =
    "SELECT CreationTime, rowid FROM NotificationData WHERE NotificationID = ?1 AND AppID = ?2 AND UserID = ?3";
// The page after that position: ?3 and ?4 are its creation time and rowid;
// an empty type, sub-type or pin state does not filter. The creation time
// bound alone is a range of notificationPageIndex; the rowid only separates
// the notifications of that one millisecond.
constexpr char kPageAfterQueryTail[] =
    " FROM NotificationData WHERE UserID = ?1 AND AppID = ?2 AND CreationTime <= CAST(?3 AS INTEGER) AND "
    "(CreationTime < CAST(?3 AS INTEGER) OR rowid < CAST(?4 AS INTEGER)) AND (?5 = '' OR Type = ?5) AND "
    "(?6 = '' OR SubType = ?6) AND (?7 = '' OR IsPinnned = ?7) ORDER BY CreationTime DESC, rowid DESC "
    "LIMIT CAST(?8 AS INTEGER)";

// At most this many ids go into one lookup statement.
constexpr std::size_t kIdsPerLookup = 200;

std::string utf8(const std::u16string& text) { return vosk::toUtf8(text); }
std::u16string wide(const std::string& text) { return vosk::toWide(text); }

// Leading decimal digits of a column value (with white space and a sign);
// text that does not start with a number reads as 0.
int64_t columnInt64(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;  // saturate
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

ColumnMap quoted(ColumnMap map) {
  SqliteDBWrapper::quoteColumnValues(map);
  return map;
}

constexpr char16_t kIdTakenLine[] =
    u"Not able to store the notification with id (%s): a notification of another user has that id in local db.";

}  // namespace

ColumnMap NELocalDataManager::userRowFilter(const std::u16string& notificationId, const std::u16string& appId) const {
  return quoted({{kColNotificationId, utf8(notificationId)}, {kColAppId, utf8(appId)}, {kColUserId, userId_}});
}

bool NELocalDataManager::idTakenByAnotherUser(const std::u16string& notificationId, const std::string& appId) {
  // Asked before every insert: one prepared statement with the values bound.
  ValueList owners;
  if (database_->queryBound(owners, "SELECT UserID FROM NotificationData WHERE NotificationID = ? AND AppID = ?",
                            {utf8(notificationId), appId}) != 0) {
    return false;  // no such row
  }
  for (const std::string& owner : owners) {
    if (owner != userId_) return true;
  }
  return false;
}

bool NELocalDataManager::notificationToColumns(ColumnMap& out, const NotificationObject& record, bool skipDefaults,
                                               bool includeData) {
  if (!isReady() || record.notificationId.empty()) return false;

  out[kColNotificationId] = utf8(record.notificationId);
  if (!skipDefaults || record.type != NotificationObject::kNullType) out[kColType] = utf8(record.type);
  if (!skipDefaults || record.subType != NotificationObject::kNullType) out[kColSubType] = utf8(record.subType);
  if (!skipDefaults || !record.userId.empty()) out[kColUserId] = utf8(record.userId);
  out[kColAppId] = utf8(record.appId);
  if (!skipDefaults || record.state != NotificationObject::kNullState) out[kColState] = utf8(record.state);
  if (!skipDefaults || record.creationTime != 0) out[kColCreationTime] = std::to_string(record.creationTime);
  if (!skipDefaults || record.modificationTime != 0) out[kColModifiedTime] = std::to_string(record.modificationTime);
  if (!skipDefaults || record.priority != 0) out[kColPriority] = std::to_string(record.priority);
  if (includeData) out[kColData] = utf8(record.storedPayload);
  if (!skipDefaults || !record.sourceContext.empty()) out[kColSourceContext] = utf8(record.sourceContext);
  out[kColDeliveryType] = utf8(record.deliveryType);
  out[kColOrigin] = utf8(record.origin);
  out[kColCloudId] = utf8(record.cloudId);
  out[kColMeta] = utf8(record.metadata);
  out[kColIsPinned] = utf8(record.pinned);
  return true;
}

std::unique_ptr<NotificationObject> NELocalDataManager::rowToNotification(const ValueList& values,
                                                                          std::size_t start) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return nullptr;
  if (start > values.size() || values.size() - start < kNotificationColumnCount) return nullptr;
  const std::string* v = values.data() + start;

  auto record = std::make_unique<NotificationObject>();
  record->notificationId = wide(v[0]);
  record->type = wide(v[1]);
  record->subType = wide(v[2]);
  record->userId = wide(v[3]);
  record->appId = wide(v[4]);
  record->state = wide(v[5]);
  record->creationTime = columnInt64(v[6]);
  record->modificationTime = columnInt64(v[7]);
  record->priority = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(columnInt64(v[8]))));

  std::string plain;
  if (!v[9].empty() && !database_->decryptValue(v[9], plain)) {
    vosk::logEngine(40, kComponent,
                    u"Notification payload value in DB found corrupted. Removing the corrupted notification entry "
                    u"from DB.");
    countChange({record->type, record->subType}, -1);
    (void)deleteNotification(v[0], v[4]);
    return nullptr;
  }
  record->storedPayload = wide(plain);
  record->sourceContext = wide(v[10]);
  record->deliveryType = wide(v[11]);
  record->origin = wide(v[12]);
  record->cloudId = wide(v[13]);
  record->metadata = wide(v[14]);
  record->pinned = wide(v[15]);
  return record;
}

bool NELocalDataManager::createNotification(const NotificationObject& record, bool purgeNow) {
  ColumnMap columns;
  if (!notificationToColumns(columns, record, false, true)) return false;
  // Read before the store's lock: inside it only the crypt engine's lock is
  // taken.
  const PurgeLimits limits = currentPurgeLimits();

  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  if (!sessionHolds(record.storeSession, utf8(record.userId), record.notificationId)) return false;
  // The check below and the insert share one transaction, taken for writing
  // at once: the file is locked once for both, and no writer of another
  // connection comes in between. (A failed BEGIN leaves the insert to begin
  // its own, as it would alone.)
  const bool ownTransaction = !scopeOpen_ && !database_->inTransaction() && beginWriteOnCurrentFile();
  // (NotificationID, AppID) is the table's key, without the user: a row of
  // another user under the same id would be replaced by this one, and that
  // user's notification lost. The file is shared; the row stays theirs.
  if (idTakenByAnotherUser(record.notificationId, utf8(record.appId))) {
    vosk::logEngine(40, kComponent, kIdTakenLine, record.notificationId);
    if (ownTransaction) (void)database_->rollback();
    return false;
  }
  // The notification exists once its COMMIT has succeeded, not before:
  // the insert alone lives in SQLite's cache, and a full disk or an I/O
  // error shows only at the COMMIT.
  bool inserted = database_->insertOrReplaceUnquotedRow(columns, kTable);
  if (inserted && ownTransaction) {
    keepObserverLookup(record.appId, record.type, record.subType);
    // A read that failed may have ended the transaction, the row with it.
    inserted = database_->inTransaction();
  }
  const bool created = endWrite(inserted);
  // The counts of the purge trigger are the signed-in user's own.
  const bool usersOwn = columns.at(kColUserId) == userId_;
  if (created && usersOwn) {
    countChange({record.type, record.subType}, 1);
  } else if (!created) {
    vosk::logEngine(40, kComponent,
                    u"Not able to update create new notification in local db. Error code : %d, and Error msg : %s",
                    0, wide(database_->lastError()));
  }

  if (usersOwn && purgeNow) purgeAfterWrite({record.type, record.subType}, limits);
  return created;
}

void NELocalDataManager::createNotifications(const std::vector<const NotificationObject*>& records,
                                             std::vector<bool>& stored, bool purgeNow) {
  stored.assign(records.size(), false);
  std::vector<ColumnMap> rows(records.size());
  std::vector<bool> ready(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ready[i] = records[i] != nullptr && notificationToColumns(rows[i], *records[i], false, true);
  }
  const PurgeLimits limits = currentPurgeLimits();

  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return;
  const auto logFailure = [this] {
    vosk::logEngine(40, kComponent,
                    u"Not able to update create new notification in local db. Error code : %d, and Error msg : %s",
                    0, wide(database_->lastError()));
  };
  if (!beginWriteOnCurrentFile()) {
    logFailure();
    return;
  }
  std::vector<bool> written(records.size(), false);
  bool any = false;
  bool lost = false;
  for (std::size_t i = 0; i < records.size() && !lost; ++i) {
    if (!ready[i]) continue;
    // A savepoint per row: a row that fails is undone without the rows
    // before it.
    if (database_->execute("SAVEPOINT groupedRow") != 0) {
      lost = true;
      break;
    }
    if (!sessionHolds(records[i]->storeSession, utf8(records[i]->userId), records[i]->notificationId)) {
      lost = database_->execute("RELEASE groupedRow") != 0;
      continue;
    }
    if (idTakenByAnotherUser(records[i]->notificationId, utf8(records[i]->appId))) {
      vosk::logEngine(40, kComponent, kIdTakenLine, records[i]->notificationId);
      lost = database_->execute("RELEASE groupedRow") != 0;
      continue;
    }
    if (database_->insertOrReplaceUnquotedRow(rows[i], kTable)) {
      lost = database_->execute("RELEASE groupedRow") != 0;
      written[i] = !lost;
      any = any || written[i];
      continue;
    }
    logFailure();
    // A full disk or an I/O error may have ended the whole transaction:
    // then nothing of the group is left to commit.
    lost = !database_->inTransaction() || database_->execute("ROLLBACK TO groupedRow") != 0 ||
           database_->execute("RELEASE groupedRow") != 0;
  }
  if (!lost && any) {
    // The signals after the commit find their observers read here.
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (written[i]) keepObserverLookup(records[i]->appId, records[i]->type, records[i]->subType);
    }
    // A read that failed may have ended the transaction, the rows with it.
    lost = !database_->inTransaction();
  }
  if (lost || !any) {
    if (lost) logFailure();
    (void)database_->rollback();
    return;
  }
  if (!endWrite(true)) {
    logFailure();
    return;
  }
  std::set<TypeKey> types;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!written[i]) continue;
    stored[i] = true;
    // The counts of the purge trigger are the signed-in user's own.
    if (rows[i].at(kColUserId) != userId_) continue;
    addToTypeCount(records[i]->type, records[i]->subType);
    types.insert({records[i]->type, records[i]->subType});
  }
  if (!purgeNow) return;
  for (const TypeKey& type : types) (void)purgeIfOverTrigger(type.first, type.second, limits);
}

bool NELocalDataManager::updateNotificationMeta(const NotificationObject& record, bool everyField) {
  ColumnMap columns;
  if (!notificationToColumns(columns, record, true, false)) return false;
  if (everyField) {
    columns[kColType] = utf8(record.type);
    columns[kColSubType] = utf8(record.subType);
    columns[kColPriority] = std::to_string(record.priority);
  }
  SqliteDBWrapper::quoteColumnValues(columns);

  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  if (!sessionHolds(record.storeSession, utf8(record.userId), record.notificationId)) return false;
  const ColumnMap where = userRowFilter(record.notificationId, record.appId);
  // The type and sub-type the row has now: a notification that moves to
  // another one moves in the counts of the purge trigger too.
  ValueList before;
  const bool typeChanges = columns.count(kColType) != 0 || columns.count(kColSubType) != 0;
  if (typeChanges && !database_->selectValues(std::string(kColType) + "," + kColSubType, where, kTable, before,
                                              kEquals)) {
    before.clear();
  }
  const bool updated = endWrite(database_->updateRows(columns, where, kTable, kEquals));
  if (!updated) {
    vosk::logEngine(40, kComponent,
                    u"Not able to update notification meta info in local db. Error code : %d, and Error msg : %s", 0,
                    wide(database_->lastError()));
  }
  if (updated && before.size() >= 2) {
    const TypeKey from{wide(before[0]), wide(before[1])};
    const TypeKey to{columns.count(kColType) != 0 ? record.type : from.first,
                     columns.count(kColSubType) != 0 ? record.subType : from.second};
    if (from != to) {
      countChange(from, -1);
      countChange(to, 1);
    }
  }
  return updated;
}

bool NELocalDataManager::updateNotificationData(const std::u16string& notificationId, const std::u16string& appId,
                                                const std::u16string& payload, uint64_t session) {
  const ColumnMap set = quoted({{kColData, utf8(payload)}});

  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  // The payload is cipher text of the session's key; the user id is the
  // store's own.
  if (!sessionHolds(session, userId_, notificationId)) return false;
  const ColumnMap where = userRowFilter(notificationId, appId);
  const bool updated = endWrite(database_->updateRows(set, where, kTable, kEquals));
  if (!updated) {
    vosk::logEngine(40, kComponent,
                    u"Not able to update notification data in local db. Error code : %d, and Error msg : %s", 0,
                    wide(database_->lastError()));
  }
  return updated;
}

bool NELocalDataManager::notificationExists(const std::u16string& notificationId, const std::u16string& appId) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  const ColumnMap where = userRowFilter(notificationId, appId);
  // A delivery asks this once per notification: one prepared statement
  // with the values bound serves every call.
  ValueList values;
  const int32_t rc = database_->queryBound(
      values,
      "SELECT NotificationID FROM NotificationData WHERE NotificationID = ? AND AppID = ? AND UserID = ? LIMIT 1",
      {utf8(notificationId), utf8(appId), userId_});
  if (rc == 0 && !values.empty()) return true;
  const std::string error =
      rc == 0 || rc == kSqlNoRows ? SqliteDBWrapper::errorTextForCode(kSqlNoRows) : database_->lastError();
  vosk::logEngine(10, kComponent,
                  u"Not able to know if the notification for id (%s) with AppId (%s) exists in db or not. Error msg "
                  u"- %s",
                  wide(where.at(kColNotificationId)), wide(where.at(kColAppId)), wide(error));
  return false;
}

bool NELocalDataManager::getNotificationsByIds(const std::vector<std::u16string>& ids, const std::u16string& appId,
                                               std::vector<std::unique_ptr<NotificationObject>>& out) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;

  const std::string user = SqliteDBWrapper::quoteValue(userId_);
  const std::string app = SqliteDBWrapper::quoteValue(utf8(appId));
  bool found = false;

  // Each id is read once, at its first place in the list: a repeated id
  // must not hand out one row twice, nor remove a damaged row (and lower its
  // count) twice.
  std::vector<std::u16string> distinct;
  {
    std::set<std::u16string> seen;
    for (const std::u16string& id : ids) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }

  // One statement per group of ids instead of one per id; the rows are then
  // handed out in the order of the ids asked for.
  for (std::size_t first = 0; first < distinct.size(); first += kIdsPerLookup) {
    const std::size_t last = std::min(distinct.size(), first + kIdsPerLookup);
    std::string statement = std::string("SELECT ") + kNotificationColumnList + " FROM " + kTable + " WHERE " +
                            kColUserId + " = '" + user + "' AND " + kColAppId + " = '" + app + "' AND " +
                            kColNotificationId + " IN (";
    for (std::size_t i = first; i < last; ++i) {
      if (i != first) statement += ",";
      statement += "'" + SqliteDBWrapper::quoteValue(utf8(distinct[i])) + "'";
    }
    statement += ")";

    ValueList values;
    const int32_t rc = database_->queryValues(values, statement);
    // Row start per id; (NotificationID, AppID) is the primary key, so an id
    // has at most one row here.
    std::map<std::string, std::size_t> rows;
    if (rc == 0) {
      for (std::size_t start = 0; start + kNotificationColumnCount <= values.size();
           start += kNotificationColumnCount) {
        rows.emplace(values[start], start);
      }
    }
    const std::u16string error =
        wide(rc == 0 ? SqliteDBWrapper::errorTextForCode(kSqlNoRows) : database_->lastError());
    for (std::size_t i = first; i < last; ++i) {
      const auto row = rows.find(utf8(distinct[i]));
      if (row == rows.end()) {
        vosk::logEngine(40, kComponent, u"Not able to get the notification data for id (%s) from local db.  Error msg - %s",
                        distinct[i], error);
        continue;
      }
      found = true;
      if (auto record = rowToNotification(values, row->second)) out.push_back(std::move(record));
    }
  }
  return found;
}

bool NELocalDataManager::queryNotifications(NotificationQuery& query) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  if (!query.afterId.empty()) return queryNotificationsAfterLocked(query);

  const std::string app = utf8(query.appId);
  const std::string& user = userId_;
  const std::string type = utf8(query.type);
  const std::string subtype = utf8(query.subtype);
  const std::string pinned = utf8(query.pinned);
  const uint64_t upTo = query.upToTime;
  const int32_t limit = query.limit;
  const char* cols = kNotificationColumnList;

  // Every filter that is set applies, in any combination. The texts of the
  // single filters and of type with sub-type, each with or without the time
  // bound, and of pinned with the time bound, are those of earlier versions.
  const int flags = (subtype.empty() ? 0 : 1) | (type.empty() ? 0 : 2) | (upTo == 0 ? 0 : 4) | (pinned.empty() ? 0 : 8);
  ValueList values;
  int32_t rc = 0;
  auto& db = *database_;
  switch (flags) {
    case 0:
      rc = db.queryValues(values, "SELECT %q FROM '%q' WHERE AppID='%q' AND UserID='%q' ORDER BY %q LIMIT %d",
                          cols, kTable, app, user, kPageOrder, limit);
      break;
    case 1:
      rc = db.queryValues(
          values, "SELECT %q FROM '%q' WHERE SubType='%q' AND AppID='%q' AND UserID='%q' ORDER BY %q LIMIT %d",
          cols, kTable, subtype, app, user, kPageOrder, limit);
      break;
    case 2:
      rc = db.queryValues(
          values, "SELECT %q FROM '%q' WHERE Type='%q' AND AppID='%q' AND UserID='%q' ORDER BY %q LIMIT %d", cols,
          kTable, type, app, user, kPageOrder, limit);
      break;
    case 3:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE Type='%q' AND SubType='%q' AND AppID='%q' AND UserID='%q' ORDER "
                          "BY %q LIMIT %d",
                          cols, kTable, type, subtype, app, user, kPageOrder, limit);
      break;
    case 4:
      rc = db.queryValues(
          values, "SELECT %q FROM '%q' WHERE %q <=%llu AND AppID='%q' AND UserID='%q' ORDER BY %q LIMIT %d", cols,
          kTable, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
    case 5:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE SubType='%q' AND %q <=%llu AND AppID='%q' AND UserID='%q' ORDER "
                          "BY %q LIMIT %d",
                          cols, kTable, subtype, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
    case 6:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE Type='%q' AND %q <=%llu AND AppID='%q' AND UserID='%q' ORDER BY "
                          "%q LIMIT %d",
                          cols, kTable, type, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
    case 7:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE Type='%q' AND SubType='%q' AND %q <=%llu AND AppID='%q' AND "
                          "UserID='%q' ORDER BY %q LIMIT %d",
                          cols, kTable, type, subtype, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
    case 8:
      rc = db.queryValues(
          values, "SELECT %q FROM '%q' WHERE IsPinnned='%q' AND AppID='%q' AND UserID='%q' ORDER BY %q LIMIT %d",
          cols, kTable, pinned, app, user, kPageOrder, limit);
      break;
    case 9:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE SubType='%q' AND IsPinnned='%q' AND AppID='%q' AND UserID='%q' "
                          "ORDER BY %q LIMIT %d",
                          cols, kTable, subtype, pinned, app, user, kPageOrder, limit);
      break;
    case 10:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE Type='%q' AND IsPinnned='%q' AND AppID='%q' AND UserID='%q' ORDER "
                          "BY %q LIMIT %d",
                          cols, kTable, type, pinned, app, user, kPageOrder, limit);
      break;
    case 11:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE Type='%q' AND SubType='%q' AND IsPinnned='%q' AND AppID='%q' AND "
                          "UserID='%q' ORDER BY %q LIMIT %d",
                          cols, kTable, type, subtype, pinned, app, user, kPageOrder, limit);
      break;
    case 12:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE IsPinnned='%q' AND %q <=%llu AND AppID='%q' AND UserID='%q' ORDER "
                          "BY %q LIMIT %d",
                          cols, kTable, pinned, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
    case 13:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE SubType='%q' AND IsPinnned='%q' AND %q <=%llu AND AppID='%q' AND "
                          "UserID='%q' ORDER BY %q LIMIT %d",
                          cols, kTable, subtype, pinned, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
    case 14:
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE Type='%q' AND IsPinnned='%q' AND %q <=%llu AND AppID='%q' AND "
                          "UserID='%q' ORDER BY %q LIMIT %d",
                          cols, kTable, type, pinned, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
    default:  // 15
      rc = db.queryValues(values,
                          "SELECT %q FROM '%q' WHERE Type='%q' AND SubType='%q' AND IsPinnned='%q' AND %q <=%llu AND "
                          "AppID='%q' AND UserID='%q' ORDER BY %q LIMIT %d",
                          cols, kTable, type, subtype, pinned, kColCreationTime, upTo, app, user, kPageOrder, limit);
      break;
  }
  if (rc != 0) return false;
  for (std::size_t start = 0; start + kNotificationColumnCount <= values.size(); start += kNotificationColumnCount) {
    if (auto record = rowToNotification(values, start)) query.results.push_back(std::move(record));
  }
  return true;
}

bool NELocalDataManager::queryNotificationsAfterLocked(NotificationQuery& query) {
  query.afterIdUnknown = false;
  const std::string app = utf8(query.appId);
  ValueList anchor;
  const int32_t found = database_->queryBound(anchor, kPageAnchorQuery, {utf8(query.afterId), app, userId_});
  if (found == kSqlNoRows || (found == 0 && anchor.size() < 2)) {
    query.afterIdUnknown = true;
    return false;
  }
  if (found != 0) return false;

  // anchor[0] is its creation time, anchor[1] its rowid.
  static const std::string statement = std::string("SELECT ") + kNotificationColumnList + kPageAfterQueryTail;
  ValueList values;
  const int32_t rc = database_->queryBound(values, statement.c_str(),
                                           {userId_, app, anchor[0], anchor[1], utf8(query.type), utf8(query.subtype),
                                            utf8(query.pinned), std::to_string(query.limit)});
  if (rc != 0) return false;
  for (std::size_t start = 0; start + kNotificationColumnCount <= values.size(); start += kNotificationColumnCount) {
    if (auto record = rowToNotification(values, start)) query.results.push_back(std::move(record));
  }
  return true;
}

bool NELocalDataManager::deleteNotifications(const std::string& appId, const std::string& type,
                                             const std::string& subtype) {
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  ColumnMap where{{kColUserId, userId_}, {kColAppId, appId}};
  if (!type.empty()) where[kColType] = type;
  if (!subtype.empty()) where[kColSubType] = subtype;
  SqliteDBWrapper::quoteColumnValues(where);
  // The rows to go, by type and subtype, read in the transaction that
  // deletes them: the counts of the purge trigger lose exactly those,
  // without the whole table being read again afterwards.
  bool removed = beginWriteOnCurrentFile();
  ValueList gone;
  if (removed) {
    std::string filter;
    for (const auto& [column, value] : where) {
      filter += (filter.empty() ? "" : " AND ") + column + " = '" + value + "'";
    }
    const int32_t rc = database_->queryValues(
        gone, "SELECT Type, SubType, COUNT(*) FROM " + std::string(kTable) + " WHERE " + filter + " GROUP BY Type, SubType");
    removed = (rc == 0 || rc == kSqlNoRows) && database_->deleteRows(where, kTable, kEquals);
  }
  const bool deletedRows = removed && database_->changedRows() > 0;
  // A delete that is not committed is not done: the rows would be back at
  // the next start.
  const bool deleted = endWrite(removed);
  if (!deleted) {
    vosk::logEngine(40, kComponent, u"Not able to delete the notifications from local db. Error msg - %s",
                    wide(database_->lastError()));
    return false;
  }
  for (std::size_t i = 0; i + 2 < gone.size(); i += 3) {
    subtractFromTypeCount(wide(gone[i]), wide(gone[i + 1]), static_cast<uint32_t>(columnInt64(gone[i + 2])));
  }
  if (deletedRows) (void)compactIfSparse();
  return true;
}

bool NELocalDataManager::deleteNotification(const std::string& notificationId, const std::string& appId) {
  // Re-entrant: the removal of a corrupted row runs with the lock held.
  platform::CriticalSectionLock guard(lock_);
  if (!isReadyLocked()) return false;
  const bool removed = database_->deleteRows(
      quoted({{kColNotificationId, notificationId}, {kColAppId, appId}, {kColUserId, userId_}}), kTable, kEquals);
  const bool deletedRows = removed && database_->changedRows() > 0;
  const bool deleted = endWrite(removed);
  if (!deleted) {
    vosk::logEngine(40, kComponent, u"Not able to delete the notification for id (%s) from local db. Error msg - %s",
                    wide(notificationId), wide(database_->lastError()));
    return false;
  }
  if (deletedRows) (void)compactIfSparse();
  return true;
}

}  // namespace zendrel::NotificationEngine
