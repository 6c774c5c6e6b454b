#include "notifications/ne_message_dispatcher.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "applet/ne_core_message_bridge.h"
#include "notifications/ne_observers.h"
#include "notifications/notification_object.h"
#include "platform/com.h"
#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEMessageDispatcher";

constexpr char16_t kReasonNew[] = u"NEW_NOTIFICATION";
constexpr char16_t kReasonDataChanged[] = u"NOTIFICATION_DATA_CHANGED";

// (type, sub-type) -> change kind (0 new, 1 data changed) -> notifications,
// each list in the order given.
using KindLists = std::map<int32_t, NEMessageDispatcher::NotificationRefs>;
using Groups = std::map<std::pair<std::u16string, std::u16string>, KindLists>;

int32_t kindOf(const NotificationObject& n) {
  return n.changeKind == NotificationObject::kChangeDataChanged ? NotificationObject::kChangeDataChanged
                                                                : NotificationObject::kChangeNew;
}

std::u16string decimal(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

NEGlobalData& checked(NEGlobalData* global) {
  if (global == nullptr) throw NEException("Null Global Data in the constructor");
  return *global;
}

std::u16string markupOf(vosk::XMLParser& parser) {
  std::u16string xml;
  (void)parser.getXMLString(xml);
  return xml;
}

// Appends one notification-signal for a group to `root`, holding one
// notification-info per change kind with at least one notification the
// observer accepts.
void appendSignal(vosk::XMLParser& message, const vosk::XmlNode& root, const INEObservers& observer,
                  const std::pair<std::u16string, std::u16string>& group, const KindLists& kinds,
                  const std::u16string& appId) {
  vosk::XmlNode signal;
  if (!message.addChildToNode(u"notification-signal", u"", root, &signal)) return;
  (void)message.addAttributeToNode(signal, u"type", group.first);
  (void)message.addAttributeToNode(signal, u"sub-type", group.second);
  for (const auto& [kind, notifications] : kinds) {
    std::vector<const NotificationObject*> accepted;
    for (const NotificationObject* n : notifications) {
      if (observer.accepts(*n)) accepted.push_back(n);
    }
    if (accepted.empty()) continue;  // the info is dropped
    vosk::XmlNode info;
    if (!message.addChildToNode(u"notification-info", u"", signal, &info)) continue;
    (void)message.addAttributeToNode(info, u"reason",
                                     kind == NotificationObject::kChangeDataChanged ? kReasonDataChanged : kReasonNew);
    (void)message.addChildToNode(u"notifications-count", decimal(static_cast<int64_t>(accepted.size())), info);
    vosk::XmlNode ids;
    if (message.addChildToNode(u"notification-ids", u"", info, &ids)) {
      for (const NotificationObject* n : accepted) (void)message.addChildToNode(u"notification-id", n->notificationId, ids);
    }
    (void)message.addChildToNode(u"app-id", appId, info);
  }
}

}  // namespace

NEMessageDispatcher::NEMessageDispatcher(NEGlobalData* global) : global_(checked(global)) {}

NEMessageDispatcher::NotificationRefs NEMessageDispatcher::refsOf(
    const std::vector<std::unique_ptr<NotificationObject>>& owned) {
  NotificationRefs refs;
  refs.reserve(owned.size());
  for (const std::unique_ptr<NotificationObject>& n : owned) {
    if (n != nullptr) refs.push_back(n.get());
  }
  return refs;
}

bool NEMessageDispatcher::dispatchNewNotifications(const NotificationRefs& notifications, const std::u16string& appId,
                                                   const std::vector<ObserverTarget>& leaveOut, uint64_t session) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  const std::set<ObserverTarget> excluded(leaveOut.begin(), leaveOut.end());

  Groups groups;
  for (NotificationObject* n : notifications) {
    if (n == nullptr) continue;
    groups[{n->type, n->subType}][kindOf(*n)].push_back(n);
  }

  // Every (observer, group) pair to signal, in the order found.
  struct Delivery {
    NEObservers observer;
    Groups::const_iterator group;
  };
  std::vector<Delivery> deliveries;
  for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
    NELocalDataManager::ObserversByTarget observers;
    if (!global_.localDataManager.getObserversFor(observers, appId, group->first.first, group->first.second) ||
        observers.empty()) {
      vosk::logEngine(10, kComponent, u"No observers for type: %s, and subtype: %s", group->first.first,
                      group->first.second);
      continue;
    }
    for (const auto& [target, observer] : observers) {
      if (excluded.count(target) == 0) deliveries.push_back({observer, group});
    }
  }

  // One message per observer, holding every group it is registered for.
  std::map<ObserverTarget, std::unique_ptr<vosk::XMLParser>> messages;
  for (const Delivery& d : deliveries) {
    const ObserverTarget target = d.observer.target();
    std::unique_ptr<vosk::XMLParser>& message = messages[target];
    if (message == nullptr) {
      message = std::make_unique<vosk::XMLParser>();
      (void)message->initWithXMLString(u"<notifications-signal/>");
    }
    vosk::XmlNode root;
    if (!message->getRootNode(root)) continue;
    appendSignal(*message, root, d.observer, d.group->first, d.group->second, appId);
  }

  NELocalDataManager& store = global_.localDataManager;
  for (const auto& [target, message] : messages) {
    if (session == 0) {
      (void)sendToObservers(markupOf(*message), {target});
      continue;
    }
    // Each signal is sent while the store stays in the session that stored
    // its notifications: a sign-out and another user's sign-in meanwhile
    // must not let that user's observers hear of them.
    platform::CriticalSectionLock held(store.lock());
    if (store.sessionSerial() != session) {
      vosk::logEngine(40, kComponent, u"The user's session changed before the observers were told; no signal sent");
      break;
    }
    (void)sendToObservers(markupOf(*message), {target});
  }
  return true;
}

bool NEMessageDispatcher::sendNotifications(const NotificationRefs& notifications,
                                            const std::vector<ObserverTarget>& targets,
                                            const std::u16string& requestContext) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser reply;
  vosk::XmlNode root;
  if (reply.initWithXMLString(u"<notifications/>") && reply.getRootNode(root)) {
    (void)reply.addChildToNode(u"request-context", requestContext, root);
    // Each element is built in the reply itself: a page of many
    // notifications is not written out and read back one by one.
    for (NotificationObject* n : notifications) {
      if (n != nullptr) (void)n->appendXmlTo(reply, root);
    }
  }
  return sendToObservers(markupOf(reply), targets);
}

bool NEMessageDispatcher::sendNotificationError(int32_t code, const std::u16string& description,
                                                const std::vector<ObserverTarget>& targets,
                                                const std::u16string& requestContext) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser reply;
  vosk::XmlNode root;
  if (reply.initWithXMLString(u"<notification-error/>") && reply.getRootNode(root)) {
    (void)reply.addChildToNode(u"request-context", requestContext, root);
    vosk::XMLParser error;
    vosk::XmlNode element;
    if (error.initWithXMLString(u"<error/>") && error.getRootNode(element)) {
      (void)error.addAttributeToNode(element, u"code", decimal(code));
      (void)error.addAttributeToNode(element, u"desc", description);
      (void)reply.addChildToNode(element, root);
    }
  }
  return sendToObservers(markupOf(reply), targets);
}

bool NEMessageDispatcher::sendToObservers(const std::u16string& message, const std::vector<ObserverTarget>& targets) {
  NECoreMessageBridge bridge;
  for (const ObserverTarget& target : targets) {
    (void)bridge.sendToTarget(target.observerNamespace, message, target.sourceId, target.sourceVersion,
                              target.requestorFlag != 0);
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
