// NotificationQuery: the input and output of
// NELocalDataManager::queryNotifications, filled by the data request handler.
//
// The application id (with the signed-in user) always restricts the query;
// every other filter applies when it is set (non-empty text, non-zero time),
// in any combination. Results come in one strict order, newest first by
// creation time and, within one millisecond, latest inserted first; at most
// `limit` of them, and they belong to the query.
//
// A page can start right after a notification instead of at a time: with
// `afterId` set, the time bound is not used and the page holds the
// notifications that follow that one in the order above. Paging with the
// id of the last notification of each page reaches every notification once,
// however many share a millisecond. An `afterId` that names no notification
// of the user and application fails the query with `afterIdUnknown` set.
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
  // When not empty: the page starts right after this notification.
  std::u16string afterId;
  // Out: set when `afterId` names no notification of the user and
  // application (the query then fails and `results` stays empty).
  bool afterIdUnknown = false;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_NOTIFICATION_QUERY_H_
