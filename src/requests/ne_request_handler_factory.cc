/*
 * Chooses a handler in two steps, action name to number and number to handler kind, then builds it
 * and hands the request over. Ownership moves only when a handler is made, which is why the
 * request travels by reference down to make. A single replaceable factory, empty by default,
 * overrides this choice and also turns the grouping of posts off.
 */
#include "requests/ne_request_handler_factory.h"

#include <utility>

#include "requests/ne_data_request_handler.h"
#include "requests/ne_delete_notifications_request_handler.h"
#include "requests/ne_local_notifications_request_handler.h"
#include "requests/ne_observer_request_handler.h"
#include "requests/ne_server_notifications_request_handler.h"
#include "requests/ne_user_login_request_handler.h"

namespace zendrel::NotificationEngine {
namespace {

// Returned by reference so that the setter and both readers share one slot; no lock guards it.
RequestHandlerFactory& testingFactory() {
  static RequestHandlerFactory factory;
  return factory;
}

// Makes a handler that takes the request over.
template <class Handler>
std::unique_ptr<IRequestHandler> make(std::unique_ptr<NErequest>& request, NEGlobalData& global) {
  // The move acts on the caller's own pointer, which is null once the handler holds the request.
  return std::make_unique<Handler>(std::move(request), global);
}

}  // namespace

// Local and server actions alternate in number (6, 8, 10 against 7, 9, 11), so cases are listed
// singly and not tested as ranges.
RequestHandlerKind requestHandlerKind(int32_t actionId) {
  switch (actionId) {
    case action::kRegisterObserver:
    case action::kRegisterObservers:
    case action::kUnregisterObserver:
      return RequestHandlerKind::kObserver;
    case action::kGetDataByID:
    case action::kGetDataByTime:
      return RequestHandlerKind::kData;
    case action::kPostNotification:
    case action::kUpdateNotification:
    case action::kUpdateNotifications:
      return RequestHandlerKind::kLocalNotifications;
    case action::kPostServerNotification:
    case action::kUpdateServerNotification:
    case action::kUpdateServerNotifications:
      return RequestHandlerKind::kServerNotifications;
    case action::kDeleteNotificationsByID:
    case action::kDeleteNotificationsByTypeSubtype:
      return RequestHandlerKind::kDeleteNotifications;
    case action::kSignInOperation:
    case action::kSignOutOperation:
      return RequestHandlerKind::kUserLogin;
    default:
      return RequestHandlerKind::kNone;
  }
}

std::unique_ptr<IRequestHandler> createRequestHandler(std::unique_ptr<NErequest>& request, NEGlobalData& global) {
  if (request == nullptr) return nullptr;
  // Its result is final: a null from it does not fall through to the switch.
  if (testingFactory()) return testingFactory()(request, global);
  // For example, "UpdateNotifications" gives 10, then kLocalNotifications; an unknown name gives
  // 0, then kNone, and the request stays untouched.
  switch (requestHandlerKind(request->getActionId(request->getAction()))) {
    // One line per handler class; kNone is an action without a handler.
    case RequestHandlerKind::kObserver: return make<NEObserverRequestHandler>(request, global);
    case RequestHandlerKind::kData: return make<NEDataRequestHandler>(request, global);
    case RequestHandlerKind::kLocalNotifications: return make<NELocalNotificationsRequestHandler>(request, global);
    case RequestHandlerKind::kServerNotifications: return make<NEServerNotificationsRequestHandler>(request, global);
    case RequestHandlerKind::kDeleteNotifications: return make<NEDeleteNotificationsRequestHandler>(request, global);
    case RequestHandlerKind::kUserLogin: return make<NEUserLoginRequestHandler>(request, global);
    case RequestHandlerKind::kNone:
      return nullptr;
  }
  // Reached only by a value that is no enumerator; without a default label, compilers can warn
  // when a new kind lacks its case.
  return nullptr;
}

bool groupsPosts() { return !testingFactory(); }

void setRequestHandlerFactoryForTesting(RequestHandlerFactory factory) { testingFactory() = std::move(factory); }

}  // namespace zendrel::NotificationEngine
