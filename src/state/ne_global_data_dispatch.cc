// NEGlobalData::dispatchNewNotifications: the global data's entry to the
// message dispatcher, for the local notifications handler and for the
// notifications the host delivers.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notifications/ne_message_dispatcher.h"
#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "utils/log.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEGlobalData";

}  // namespace

bool NEGlobalData::dispatchNewNotifications(
    const std::map<std::u16string, std::vector<std::unique_ptr<NotificationObject>>>& notificationsByAppId,
    const ObserverTarget& leaveOut, uint64_t session) {
  if (notificationsByAppId.empty()) return false;
  std::vector<ObserverTarget> excluded;
  if (!leaveOut.observerNamespace.empty()) excluded.push_back(leaveOut);
  NEMessageDispatcher dispatcher(this);
  for (const auto& [appId, notifications] : notificationsByAppId) {
    if (!dispatcher.dispatchNewNotifications(NEMessageDispatcher::refsOf(notifications), appId, excluded, session)) {
      vosk::logEngine(40, kComponent, u"Error occurred while notify observers for the new notifications");
    }
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
