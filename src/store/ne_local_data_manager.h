// NELocalDataManager: the signed-in user's local store. One object, owned
// by NEGlobalData (member localDataManager), constructed when the global
// data is made and not initialised until a user's session opens it.
//
// Thread model: every operation takes the store's own re-entrant lock, so
// the manager may be used from the host's thread and the worker thread.
#ifndef WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
#define WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "store/sqlite_db_wrapper.h"

namespace zendrel::NotificationEngine {

class NotificationObject;
struct NotificationQuery;

class NELocalDataManager {
 public:
  NELocalDataManager();
  ~NELocalDataManager();
  NELocalDataManager(const NELocalDataManager&) = delete;
  NELocalDataManager& operator=(const NELocalDataManager&) = delete;

  // ---- Notification records (ne_local_data_manager_notifications.cc) ----
  // Table NotificationData. Each operation fails at once (false, null,
  // nothing added) while the store is not initialised or has no database,
  // and runs under the store's lock. Records handed out belong to the caller.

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
  // purge of its type and sub-type.
  [[nodiscard]] bool createNotification(const NotificationObject& record);
  // Writes the set fields of a record (never Data) to its row.
  [[nodiscard]] bool updateNotificationMeta(const NotificationObject& record);
  // Replaces the Data of a row with `payload` (cipher text), unchanged.
  [[nodiscard]] bool updateNotificationData(const std::u16string& notificationId, const std::u16string& appId,
                                            const std::u16string& payload);
  [[nodiscard]] bool notificationExists(const std::u16string& notificationId, const std::u16string& appId);
  // Appends the signed-in user's stored notifications among `ids`, in the
  // order of `ids`; true when at least one was found.
  [[nodiscard]] bool getNotificationsByIds(const std::vector<std::u16string>& ids, const std::u16string& appId,
                                           std::vector<std::unique_ptr<NotificationObject>>& out);
  // Fills query.results; false when nothing matched or the query failed.
  [[nodiscard]] bool queryNotifications(NotificationQuery& query);
  // Deletes the signed-in user's notifications of an application, of one
  // type and/or sub-type when given.
  bool deleteNotifications(const std::string& appId, const std::string& type, const std::string& subtype);
  bool deleteNotification(const std::string& notificationId, const std::string& appId);
  // ---- end of notification records ----
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
