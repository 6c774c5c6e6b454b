// NotificationQuery: the input and output of
// NELocalDataManager::queryNotifications, filled by the data request handler.
//
// The application id (with the signed-in user) always restricts the query;
// every other filter applies when it is set (non-empty text, non-zero time),
// in any combination. Results come newest first by creation time, at most
// `limit` of them, and belong to the query.
//
//   NotificationQuery query;
//   query.appId = u"HalvaneDesktopUNC";
//   query.limit = 20;
//   query.type = u"chat";
//   if (store.queryNotifications(query)) use(query.results);
#ifndef WEXA_STORE_NOTIFICATION_QUERY_H_
#define WEXA_STORE_NOTIFICATION_QUERY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "notifications/notification_object.h"

namespace zendrel::NotificationEngine {

struct NotificationQuery {
  // Out: the notifications found, newest first.
  std::vector<std::unique_ptr<NotificationObject>> results;
  // Application id to match (always used).
  std::u16string appId;
  // When not 0: only notifications whose creation time is at most this.
  uint64_t upToTime = 0;
  // Maximum number of rows.
  int32_t limit = 0;
  // When not empty: the pinned flag text to match.
  std::u16string pinned;
  // When not empty: the type to match.
  std::u16string type;
  // When not empty: the sub-type to match.
  std::u16string subtype;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_NOTIFICATION_QUERY_H_
