// createRequestHandler: picks and makes the handler that serves a request's
// action, following the action table:
//
//   RegisterObserver, RegisterObservers, UnregisterObserver     NEObserverRequestHandler
//   GetDataByID, GetDataByTime                                 NEDataRequestHandler
//   PostNotification, UpdateNotification, UpdateNotifications  NELocalNotificationsRequestHandler
//   PostServerNotification, UpdateServerNotification(s)        NEServerNotificationsRequestHandler
//   DeleteNotificationsByID, DeleteNotificationsByTypeSubtype  NEDeleteNotificationsRequestHandler
//   SignInOperation, SignOutOperation                          NEUserLoginRequestHandler
//   FetchNotifications, FetchHistoricalNotifications, other    none
//
// Called by the engine manager on the worker thread, under its request lock.
//
//   std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, global);
//   if (handler == nullptr) { /* no handler: `request` is still ours */ }
#ifndef WEXA_REQUESTS_NE_REQUEST_HANDLER_FACTORY_H_
#define WEXA_REQUESTS_NE_REQUEST_HANDLER_FACTORY_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "requests/ne_base_request_handler.h"
#include "requests/ne_request.h"

namespace zendrel::NotificationEngine {

class NEGlobalData;

// The handler classes of the action table.
enum class RequestHandlerKind {
  kNone,
  kObserver,             // NEObserverRequestHandler
  kData,                 // NEDataRequestHandler
  kLocalNotifications,   // NELocalNotificationsRequestHandler
  kServerNotifications,  // NEServerNotificationsRequestHandler
  kDeleteNotifications,  // NEDeleteNotificationsRequestHandler
  kUserLogin,            // NEUserLoginRequestHandler
};

// The handler class for an action number (kNone for 0, 14, 15 and any
// number outside the table).
[[nodiscard]] RequestHandlerKind requestHandlerKind(int32_t actionId);

// A new handler for the request, which then owns it; or null, and the
// request stays in `request`: for an action without a handler class, and
// for one whose handler class the engine does not have yet.
[[nodiscard]] std::unique_ptr<IRequestHandler> createRequestHandler(std::unique_ptr<NErequest>& request,
                                                                    NEGlobalData& global);

// Whether waiting posts may be run as one NEPostGroupRequestHandler: not
// while a test factory is installed, which then makes every handler.
[[nodiscard]] bool groupsPosts();

// Tests only: while a factory is installed, createRequestHandler asks it
// alone (it follows the same contract: null leaves the request with the
// caller). Install before the worker thread starts and remove (with an
// empty function) after it has ended.
using RequestHandlerFactory =
    std::function<std::unique_ptr<IRequestHandler>(std::unique_ptr<NErequest>& request, NEGlobalData& global)>;
void setRequestHandlerFactoryForTesting(RequestHandlerFactory factory);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_REQUEST_HANDLER_FACTORY_H_
