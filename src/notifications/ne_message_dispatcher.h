// NEMessageDispatcher: builds every document the engine sends to observers
// and hands it to the core message bridge:
//
//   - the signal about new and changed notifications, one message per
//     observer with every (type, sub-type) group it is registered for:
//       <notifications-signal>
//         <notification-signal type="chat" sub-type="mention">
//           <notification-info reason="NEW_NOTIFICATION">
//             <notifications-count>2</notifications-count>
//             <notification-ids><notification-id>{A}</notification-id>...</notification-ids>
//             <app-id>HalvaneDesktopUNC</app-id>
//           </notification-info>
//           <notification-info reason="NOTIFICATION_DATA_CHANGED">...</notification-info>
//         </notification-signal>
//       </notifications-signal>
//   - the reply carrying notifications:
//       <notifications><request-context>..</request-context><notification>..</notification>...</notifications>
//   - the error reply:
//       <notification-error><request-context>..</request-context><error code="31" desc=".."/></notification-error>
//
// A dispatcher keeps no state between calls: make one on the stack for each
// use. It has no lock of its own; the observer lookup takes the store's
// lock. Any thread (the worker, or the host's thread for notifications the
// host delivers).
//
//   NEMessageDispatcher dispatcher(&NEGlobalData::instance());
//   dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(stored), appId, {poster});
//   dispatcher.sendNotificationError(31, u"Not found", {requestor}, context);
#ifndef WEXA_NOTIFICATIONS_NE_MESSAGE_DISPATCHER_H_
#define WEXA_NOTIFICATIONS_NE_MESSAGE_DISPATCHER_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "requests/observer_target.h"

namespace zendrel::NotificationEngine {

class NEGlobalData;
class NotificationObject;

// The engine's own exception; thrown only where a component cannot be made
// at all (the dispatcher without global data). Never crosses an export.
class NEException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NEMessageDispatcher {
 public:
  // Notifications to list or send, borrowed for the call. sendNotifications
  // writes each one's document, which may mark an old "NEW" one "READ".
  using NotificationRefs = std::vector<NotificationObject*>;

  // Throws NEException("Null Global Data in the constructor") for null.
  explicit NEMessageDispatcher(NEGlobalData* global);
  NEMessageDispatcher(const NEMessageDispatcher&) = delete;
  NEMessageDispatcher& operator=(const NEMessageDispatcher&) = delete;

  // Borrowed pointers to owned notifications, in their order.
  [[nodiscard]] static NotificationRefs refsOf(const std::vector<std::unique_ptr<NotificationObject>>& owned);

  // Signals every observer registered for the notifications' types and
  // sub-types in `appId`, except those in `leaveOut` (compared by
  // ObserverTarget, the flag left aside): one message per observer. A group
  // without observers is logged at level 10. With a store session
  // (NELocalDataManager::sessionSerial, 0 for none), each message is sent
  // under the store's lock and only while that session lasts; the rest are
  // left unsent (logged at level 40) once it has changed. True.
  bool dispatchNewNotifications(const NotificationRefs& notifications, const std::u16string& appId,
                                const std::vector<ObserverTarget>& leaveOut, uint64_t session = 0);
  // The notifications reply to every target. The result of sendToObservers.
  bool sendNotifications(const NotificationRefs& notifications, const std::vector<ObserverTarget>& targets,
                         const std::u16string& requestContext);
  // The error reply to every target. The result of sendToObservers.
  bool sendNotificationError(int32_t code, const std::u16string& description,
                             const std::vector<ObserverTarget>& targets, const std::u16string& requestContext);
  // Sends `message` to each target in order: message name = its namespace,
  // to the component sourceId / sourceVersion, through the command centre
  // when its requestorFlag is set. The outcome of a send is not examined.
  // True.
  bool sendToObservers(const std::u16string& message, const std::vector<ObserverTarget>& targets);

 private:
  NEGlobalData& global_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_NOTIFICATIONS_NE_MESSAGE_DISPATCHER_H_
