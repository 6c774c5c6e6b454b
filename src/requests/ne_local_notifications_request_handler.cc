#include "requests/ne_local_notifications_request_handler.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notifications/ne_message_dispatcher.h"
#include "notifications/notification_object.h"
#include "requests/ne_acknowledgement.h"
#include "requests/payload_log.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalNotificationsRequestHandler";

constexpr char16_t kPostContextPath[] = u"/NEMessage/additional-info/request-context";
constexpr char16_t kSourceContextPath[] = u"/NEMessage/notification/source-context";
constexpr char16_t kAckNamespacePath[] = u"/NEMessage/additional-info/ack-namespace";
constexpr char16_t kNotificationPath[] = u"/NEMessage/notification";
constexpr char16_t kIdPath[] = u"/NEMessage/notification/notification-id";
constexpr char16_t kAppIdPath[] = u"/NEMessage/notification/app-id";
constexpr char16_t kPayloadPath[] = u"/NEMessage/notification/payload";
constexpr char16_t kRequestorPath[] = u"/NEMessage/requestor-namespace";
constexpr char16_t kListPath[] = u"/NEMessage/notifications/notification";
constexpr char16_t kListIdPath[] = u"/NEMessage/notifications/notification/notification-id";
constexpr char16_t kListAppIdPath[] = u"/NEMessage/notifications/notification/app-id";
constexpr char16_t kListPayloadPath[] = u"/NEMessage/notifications/notification/payload";
// Paths inside the notification being applied, loaded as a document of its
// own: a field is never taken from another element of the request, nor from
// a `notification` nested inside this one.
constexpr char16_t kElementPath[] = u"/notification";
constexpr char16_t kElementIdPath[] = u"/notification/notification-id";
constexpr char16_t kElementAppIdPath[] = u"/notification/app-id";
constexpr char16_t kElementPayloadPath[] = u"/notification/payload";

int64_t now() { return static_cast<int64_t>(NEGlobalData::currentTimeMillis()); }

// Loads a notification from the element at `path`. False when there is no
// such element (the notification stays as it was) or the element could not
// be loaded.
bool loadFromElement(vosk::XMLParser& parser, NotificationObject& notification, const std::u16string& path) {
  const vosk::XmlNode node = parser.getNodeForXQuery(path);
  std::u16string markup;
  if (node.empty() || !parser.getXMLStringOfNode(node, markup)) return false;
  return notification.fromXml(markup);
}

}  // namespace

bool NELocalNotificationsRequestHandler::executeRequest() {
  const int32_t actionId = request().getActionId(request().getAction());
  vosk::XMLParser parser;
  if (!loadRequestXml(parser, kComponent)) return false;
  logRequestXml(kComponent, request().getRequestXml());
  switch (actionId) {
    case action::kPostNotification:
      return postNotification(parser);
    case action::kUpdateNotification:
      return updateNotification(parser);
    case action::kUpdateNotifications:
      return updateNotifications(parser);
    default:
      return false;
  }
}

NELocalNotificationsRequestHandler::PreparedPost::PreparedPost() = default;
NELocalNotificationsRequestHandler::PreparedPost::~PreparedPost() = default;
NELocalNotificationsRequestHandler::PreparedPost::PreparedPost(PreparedPost&&) noexcept = default;
NELocalNotificationsRequestHandler::PreparedPost& NELocalNotificationsRequestHandler::PreparedPost::operator=(
    PreparedPost&&) noexcept = default;

bool NELocalNotificationsRequestHandler::postNotification(vosk::XMLParser& parser) {
  PreparedPost post;
  if (!preparePost(parser, post)) return false;
  NELocalDataManager& store = global().localDataManager;
  // The observers are read inside the post's write transaction and kept for
  // its signal.
  std::optional<NELocalDataManager::ObserverLookupScope> lookups(std::in_place, store);
  if (!store.createNotification(*post.notification, /*purgeNow=*/false)) {
    lookups.reset();
    logPostNotStored();
    (void)store.purgeIfOverTrigger(post.notification->type, post.notification->subType,
                                   NELocalDataManager::currentPurgeLimits());
    return false;
  }
  finishPost(post);
  lookups.reset();
  // The poster and the observers know; a purge the post brought over the
  // trigger runs now, before the worker takes the next request.
  (void)store.purgeIfOverTrigger(post.notification->type, post.notification->subType,
                                 NELocalDataManager::currentPurgeLimits());
  return true;
}

bool NELocalNotificationsRequestHandler::preparePost(PreparedPost& out) {
  if (request().getActionId(request().getAction()) != action::kPostNotification) return false;
  vosk::XMLParser parser;
  if (!loadRequestXml(parser, kComponent)) return false;
  logRequestXml(kComponent, request().getRequestXml());
  return preparePost(parser, out);
}

bool NELocalNotificationsRequestHandler::preparePost(vosk::XMLParser& parser, PreparedPost& out) {
  out.notification = std::make_unique<NotificationObject>();
  NotificationObject& notification = *out.notification;
  vosk::logEngine(30, kComponent, u"Processing Notification Posting Request");

  std::u16string sourceContext;
  getFieldValue(parser, kPostContextPath, out.requestContext);
  getFieldValue(parser, kSourceContextPath, sourceContext);
  recordRequestor(sourceContext);
  getFieldValue(parser, kAckNamespacePath, out.ackNamespace);

  // A request without the element posts a notification with empty members.
  // An element that is there but cannot be loaded (its payload could not be
  // encrypted) is not posted: storing it would lose the payload while the
  // poster is told that all went well.
  // The element is read where it stands in the request already parsed.
  const bool hasElement = !parser.getNodeForXQuery(kNotificationPath).empty();
  if (hasElement && !notification.fromRequestElement(parser)) {
    logPostNotStored();
    return false;
  }
  notification.appId = NotificationObject::canonicalAppId(notification.appId);

  notification.creationTime = now();
  notification.modificationTime = notification.creationTime;
  notification.origin = NotificationObject::kOriginLocal;
  if (notification.state.empty() || notification.state == NotificationObject::kNullState) {
    notification.state = NotificationObject::kStateNew;
  }

  std::u16string id;
  if (!vosk::newGuidString(id)) {
    vosk::logEngine(50, kComponent, u"Unable to generate new Notification ID:Notification Posting Operation Failed:");
    return false;
  }
  notification.notificationId = id;
  vosk::logEngine(10, kComponent, u"Notification Id allocated to this notification = %s", id);
  notification.userId = global().currentUser.userId();
  return true;
}

void NELocalNotificationsRequestHandler::logPostNotStored() {
  vosk::logEngine(40, kComponent, u"Unable to save Notification in DB. Notification Posting request not completed.");
}

void NELocalNotificationsRequestHandler::finishPost(PreparedPost& post) {
  NotificationObject& notification = *post.notification;
  vosk::logEngine(10, kComponent, u"Notification Posted successfully");

  const ObserverTarget poster = makeObserverTarget(post.ackNamespace);
  notifyObservers(notification, poster);

  if (!post.ackNamespace.empty()) {
    std::u16string ack;
    if (buildAcknowledgementXml(kComponent,
                                u"Request Context found missing. Request Context field should exist in Post "
                                u"Notification Request",
                                kPostNotificationAck, post.requestContext, notification.notificationId, ack)) {
      NEMessageDispatcher dispatcher(&global());
      if (dispatcher.sendToObservers(ack, {poster})) {
        vosk::logEngine(20, kComponent,
                        u"Send acknowledgment to the source observer for the successful notification posting "
                        u"request");
      } else {
        vosk::logEngine(40, kComponent,
                        u"Not able to send acknowledgment for the recent notification posting to the source "
                        u"observer");
      }
    }
  }
}

bool NELocalNotificationsRequestHandler::updateNotification(vosk::XMLParser& parser) {
  vosk::logEngine(30, kComponent, u"Processing Notification Update Request");
  std::u16string id;
  std::u16string appId;
  std::u16string requestor;
  // The first `notification` element is the one applied; every field of the
  // update is read from it alone. Without one the request has no id (the
  // reads below log the absent fields) and is refused.
  vosk::XMLParser element;
  const bool hasElement = loadPart(parser, kNotificationPath, element);
  vosk::XMLParser& fields = hasElement ? element : parser;
  getFieldValue(fields, hasElement ? kElementIdPath : kIdPath, kIdPath, id);
  getAppId(fields, hasElement ? kElementAppIdPath : kAppIdPath, kAppIdPath, appId);
  getFieldValue(parser, kRequestorPath, requestor);
  recordRequestor(requestor);

  if (id.empty()) {
    vosk::logEngine(50, kComponent,
                    u"Recieved Invalid request from Observer (Namespace: %s). Notification Update operation failed",
                    requestor);
    return false;
  }

  NotificationList found;
  if (!global().localDataManager.getNotificationsByIds({id}, appId, found)) {
    vosk::logEngine(50, kComponent, u"Notification for ID: %s does not exist in Database. Notification update failed",
                    id);
    return false;
  }
  if (found.empty()) {
    vosk::logEngine(50, kComponent,
                    u"Not able to access information for the notification ID: %s from database. Notification "
                    u"update failed",
                    id);
    return false;
  }
  if (found.front() == nullptr) {
    vosk::logEngine(50, kComponent, u"NELocalNotificationsRequestHandler::executeRequest: %s",
                    u"Not able to retrieve notification object from list, exiting from this method");
    return false;
  }
  vosk::logEngine(20, kComponent, u"Processing Notification Update Request for Notification id: %s", id);

  NotificationObject& notification = *found.front();
  if (!applyUpdate(element, kPayloadPath, appId, notification)) return false;
  notifyObservers(notification, makeObserverTarget(requestor));
  return true;
}

bool NELocalNotificationsRequestHandler::updateNotifications(vosk::XMLParser& parser) {
  vosk::logEngine(30, kComponent, u"Processing Update Notifications Request");
  NotificationsByAppId updated;

  std::u16string requestor;
  getFieldValue(parser, kRequestorPath, requestor);
  recordRequestor(requestor);

  std::size_t count = 0;
  const vosk::XmlNodeList nodes = parser.getNodeListForXQuery(kListPath, &count);
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    if (node.empty()) {
      vosk::logEngine(20, kComponent, u"getNodeAtIndexFromNodeList: returns NULL");
      continue;
    }
    std::u16string markup;
    vosk::XMLParser element;
    if (!parser.getXMLStringOfNode(node, markup) || !element.initWithXMLString(markup)) {
      vosk::logEngine(40, kComponent, u"Could not create the xml from the arguments xml data");
      continue;
    }
    NotificationList out;
    if (!updateFromDocument(element, requestor, out)) continue;
    std::u16string appId;
    getAppId(element, kElementAppIdPath, kListAppIdPath, appId);
    updated[appId].push_back(std::move(out.front()));
  }

  if (global().dispatchNewNotifications(updated, makeObserverTarget(requestor))) {
    vosk::logEngine(20, kComponent, u"Observers are notified for the newly posted notifications");
  } else {
    vosk::logEngine(40, kComponent, u"Unable to notify observers for the newly posted notifications");
  }
  return true;
}

bool NELocalNotificationsRequestHandler::updateFromDocument(vosk::XMLParser& parser, const std::u16string& requestor,
                                                            NotificationList& out) {
  vosk::logEngine(10, kComponent, u"Processing Notification Update Request");
  std::u16string id;
  std::u16string appId;
  getFieldValue(parser, kElementIdPath, kListIdPath, id);
  getAppId(parser, kElementAppIdPath, kListAppIdPath, appId);
  if (id.empty()) {
    vosk::logEngine(50, kComponent,
                    u"Recieved Invalid request from Observer (Namespace: %s). Notification Update operation failed",
                    requestor);
    return false;
  }
  if (!global().localDataManager.getNotificationsByIds({id}, appId, out)) {
    vosk::logEngine(50, kComponent, u"Notification for ID: %s does not exist in Database. Notification update failed",
                    id);
    return false;
  }
  if (out.empty() || out.front() == nullptr) {
    vosk::logEngine(50, kComponent,
                    u"Not able to access information for the notification ID: %s from database. Notification "
                    u"update failed",
                    id);
    return false;
  }
  vosk::logEngine(20, kComponent, u"Processing Notification Update Request for Notification id: %s", id);
  return applyUpdate(parser, kListPayloadPath, appId, *out.front());
}

bool NELocalNotificationsRequestHandler::applyUpdate(vosk::XMLParser& element, const std::u16string& payloadPath,
                                                     const std::u16string& appId, NotificationObject& notification) {
  NELocalDataManager& store = global().localDataManager;

  // The stored record holds the decrypted payload; after a complete load
  // with a new payload it holds that payload's cipher text. The load and the
  // payload read below see the same element, so a payload is written only
  // when the load has encrypted it.
  const bool loaded = loadFromElement(element, notification, kElementPath);
  // The row is the one found under this application id ("HalvaneDesktop4"
  // in the element is read as "HalvaneDesktopUNC").
  notification.appId = appId;
  notification.modificationTime = now();

  std::u16string payload;
  getFieldValue(element, kElementPayloadPath, payloadPath, payload);
  if (!payload.empty()) {
    vosk::logEngine(10, kComponent, u"Received payload data = %s", payloadSummary(payload));
    if (!notification.storedPayload.empty()) {
      // Without a complete load the stored payload is still the plain text
      // read from the row; writing it would put it into the file in the clear.
      if (loaded && store.updateNotificationData(notification.notificationId, appId, notification.storedPayload)) {
        vosk::logEngine(10, kComponent, u"Successfully updated notification data in DB");
      } else {
        vosk::logEngine(40, kComponent, u"Not able to save Notification Data in DB");
      }
    }
  }

  notification.userId = global().currentUser.userId();
  // A notification that moves to another type or subtype moves in the
  // counts of the purge trigger too; the store sees to that. The record was
  // read from its row and the request laid over it: every field is written,
  // so that a priority of 0 or no sub-type in the request takes effect.
  if (!store.updateNotificationMeta(notification, true)) {
    vosk::logEngine(40, kComponent,
                    u"Not able to save Notification MetaData information in DB. Notification update failed for "
                    u"ID: %s",
                    notification.notificationId);
    return false;
  }
  vosk::logEngine(10, kComponent, u"Notification MetaData information updated successfully in DB");
  return true;
}

void NELocalNotificationsRequestHandler::notifyObservers(NotificationObject& notification,
                                                         const ObserverTarget& leaveOut) {
  std::vector<ObserverTarget> excluded;
  if (!leaveOut.observerNamespace.empty()) excluded.push_back(leaveOut);
  NEMessageDispatcher dispatcher(&global());
  if (dispatcher.dispatchNewNotifications({&notification}, notification.appId, excluded)) {
    vosk::logEngine(20, kComponent, u"Observers are notified for the newly posted notifications");
  } else {
    vosk::logEngine(40, kComponent, u"Unable to notify observers for the newly posted notifications");
  }
}

}  // namespace zendrel::NotificationEngine
