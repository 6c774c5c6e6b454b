// ListenerQuery: the argument of NELocalDataManager::getListeners, the
// lookup of one (application id, type, subtype) in NotificationListeners.
//
//   ListenerQuery query{.appId = u"HalvaneDesktopUNC", .type = u"chat", .subtype = u"mention"};
//   if (store.getListeners(query)) {
//     for (const NEObservers& observer : query.observers) signal(observer.target());
//   }
//
// A plain value; used by one thread at a time.
#ifndef WEXA_STORE_LISTENER_QUERY_H_
#define WEXA_STORE_LISTENER_QUERY_H_

#include <string>
#include <vector>

#include "notifications/ne_observers.h"

namespace zendrel::NotificationEngine {

struct ListenerQuery {
  // Out: the registrations found are appended, in the order of the rows.
  std::vector<NEObservers> observers;
  std::u16string appId;
  // "NULL_TYPE" or empty looks up the wildcard "ALL_NOTIFICATION".
  std::u16string type;
  std::u16string subtype;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_LISTENER_QUERY_H_
