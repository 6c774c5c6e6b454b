#include "requests/ne_server_notifications_request_handler.h"

#include <json/json.h>

#include <exception>
#include <string>
#include <utility>

#include "applet/ne_core_message_bridge.h"
#include "host/host_components.h"
#include "notifications/ne_message_dispatcher.h"
#include "notifications/notification_object.h"
#include "requests/ne_acknowledgement.h"
#include "requests/payload_log.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

namespace unc = host_components::unc_engine;

constexpr char16_t kComponent[] = u"NEServerNotificationsRequestHandler";
constexpr char16_t kProcessorComponent[] = u"NENotificationsProcessor";

constexpr char16_t kNotificationIdPath[] = u"/NEMessage/notification/notification-id";
constexpr char16_t kAppIdPath[] = u"/NEMessage/notification/app-id";
constexpr char16_t kRequestContextPath[] = u"/NEMessage/additional-info/request-context";
constexpr char16_t kAckNamespacePath[] = u"/NEMessage/additional-info/ack-namespace";
constexpr char16_t kRequestorPath[] = u"/NEMessage/requestor-namespace";
constexpr char16_t kPayloadPath[] = u"/NEMessage/notification/payload";
constexpr char16_t kStatePath[] = u"/NEMessage/notification/state";
constexpr char16_t kNotificationPath[] = u"/NEMessage/notification";
// The same fields inside the notification element, loaded as a document of
// its own: every field of the update comes from that one element.
constexpr char16_t kElementIdPath[] = u"/notification/notification-id";
constexpr char16_t kElementAppIdPath[] = u"/notification/app-id";
constexpr char16_t kElementPayloadPath[] = u"/notification/payload";
constexpr char16_t kElementStatePath[] = u"/notification/state";

// The acknowledgement builder's method text for an update.
constexpr char16_t kUpdateMethod[] = u"UPDATE";

}  // namespace

// --- NENotificationsUpdater ------------------------------------------------

bool NENotificationsUpdater::buildUpdateContent(const std::u16string& notificationId, const std::u16string& payload,
                                                const std::u16string& state, std::u16string& out) {
  try {
    Json::Value entry(Json::objectValue);
    entry["notification-id"] = vosk::toUtf8(notificationId);
    if (!payload.empty()) entry["payload"] = vosk::toUtf8(payload);
    if (!state.empty()) entry["state"] = vosk::toUtf8(state);
    Json::Value list(Json::arrayValue);
    list.append(std::move(entry));
    Json::Value root(Json::objectValue);
    root["notifications"]["notification"] = std::move(list);
    Json::FastWriter writer;
    out = vosk::toWide(writer.write(root));
    return true;
  } catch (const std::exception&) {
    // JsonCpp throws only when memory runs out.
    return false;
  }
}

bool NENotificationsUpdater::buildUpdateDocument(const std::u16string& notificationId, const std::u16string& payload,
                                                 const std::u16string& state, std::u16string& out) {
  std::u16string content;
  if (!buildUpdateContent(notificationId, payload, state, content)) return false;
  return NECoreMessageBridge::buildUpdateEnvelope(out, content, kServerUpdateTarget, u"", u"");
}

bool NENotificationsUpdater::sendUpdate(const std::u16string& notificationId, const std::u16string& payload,
                                        const std::u16string& state) const {
  std::u16string document;
  if (!buildUpdateDocument(notificationId, payload, state, document)) return false;
  NECoreMessageBridge bridge;
  (void)bridge.sendToTarget(unc::kUpdateNotifications, document, unc::kName, unc::kTargetVersion, false);
  return true;
}

// --- NEServerNotificationsRequestHandler -------------------------------------

NEServerNotificationsRequestHandler::~NEServerNotificationsRequestHandler() = default;

bool NEServerNotificationsRequestHandler::executeRequest() {
  const int32_t actionId = request().getActionId(request().getAction());
  vosk::XMLParser parser;
  if (!loadRequestXml(parser, kComponent)) return false;
  logRequestXml(kComponent, request().getRequestXml());
  switch (actionId) {
    case action::kPostServerNotification:
    case action::kUpdateServerNotifications:
      return true;
    case action::kUpdateServerNotification:
      return updateServerNotification(parser);
    default:
      return false;
  }
}

bool NEServerNotificationsRequestHandler::cancelCurrentRequest() {
  if (NENotificationsUpdater* updater = activeUpdater_.load(); updater != nullptr) updater->cancel();
  return true;
}

bool NEServerNotificationsRequestHandler::updateServerNotification(vosk::XMLParser& parser) {
  updater_ = std::make_unique<NENotificationsUpdater>();
  activeUpdater_.store(updater_.get());
  vosk::logEngine(30, kComponent, u"Processing Notification Update Request");

  std::u16string notificationId;
  std::u16string appId;
  std::u16string requestContext;
  std::u16string ackNamespace;
  std::u16string requestor;
  vosk::XMLParser element;
  const bool hasElement = loadPart(parser, kNotificationPath, element);
  vosk::XMLParser& fields = hasElement ? element : parser;
  getFieldValue(fields, hasElement ? kElementIdPath : kNotificationIdPath, kNotificationIdPath, notificationId);
  getAppId(fields, hasElement ? kElementAppIdPath : kAppIdPath, kAppIdPath, appId);
  getFieldValue(parser, kRequestContextPath, requestContext);
  getFieldValue(parser, kAckNamespacePath, ackNamespace);
  getFieldValue(parser, kRequestorPath, requestor);
  recordRequestor(requestor);

  if (notificationId.empty()) {
    vosk::logEngine(50, kComponent,
                    u"Recieved Invalid request from Requestor (Namespace: %s). Notification Update operation failed",
                    sourceId());
    return false;
  }
  vosk::logEngine(20, kComponent, u"Processing Notification Update Request for Notification id: %s", notificationId);

  std::u16string payload;
  getFieldValue(fields, hasElement ? kElementPayloadPath : kPayloadPath, kPayloadPath, payload);
  if (!payload.empty()) {
    vosk::logEngine(10, kComponent, u"Received payload data to update in the notification = %s",
                    payloadSummary(payload));
  }
  std::u16string state;
  getFieldValue(fields, hasElement ? kElementStatePath : kStatePath, kStatePath, state);
  if (state.empty()) {
    vosk::logEngine(40, kComponent, u"There is no state change required by the requestor for the notification.");
  }

  if (!ackNamespace.empty()) {
    std::u16string ack;
    if (buildAcknowledgementXml(kComponent,
                                u"Request Context found missing. Request Context field should exist in Notification "
                                u"Request",
                                serverAcknowledgementKind(kUpdateMethod), requestContext, notificationId, ack)) {
      NEMessageDispatcher dispatcher(&global());
      if (dispatcher.sendToObservers(ack, {makeObserverTarget(ackNamespace)})) {
        vosk::logEngine(20, kComponent,
                        u"Send acknowledgment to the source observer for the successful notification update request");
      } else {
        vosk::logEngine(40, kComponent,
                        u"Not able to send acknowledgment for the recent notification update to the source observer");
      }
    }
  }

  (void)updater_->sendUpdate(notificationId, payload, state);
  return true;
}

// --- NENotificationsProcessor ------------------------------------------------

bool NENotificationsProcessor::storeNotifications(std::vector<std::unique_ptr<NotificationObject>>& notifications,
                                                  int32_t& created, std::size_t* stored) {
  return storeNotifications(notifications, created, stored, global_.currentUser.userId());
}

bool NENotificationsProcessor::storeNotifications(std::vector<std::unique_ptr<NotificationObject>>& notifications,
                                                  int32_t& created, std::size_t* stored,
                                                  const std::u16string& userId) {
  NELocalDataManager& store = global_.localDataManager;
  std::size_t done = 0;
  const auto finish = [&](bool result) {
    if (stored != nullptr) *stored = done;
    return result;
  };
  for (const std::unique_ptr<NotificationObject>& notification : notifications) {
    if (notification == nullptr) {
      ++done;
      continue;
    }
    NotificationObject& n = *notification;
    if (store.notificationExists(n.notificationId, n.appId)) {
      n.userId = userId;
      if (!store.updateNotificationData(n.notificationId, n.appId, n.storedPayload, n.storeSession)) {
        vosk::logEngine(40, kProcessorComponent, u"Unable to  update notification Data for notification ID: %s",
                        n.notificationId);
        return finish(false);
      }
      if (!deferring_) {
        vosk::logEngine(20, kProcessorComponent, u"Successfully updated notification Data for notification ID: %s",
                        n.notificationId);
      }
      if (!store.updateNotificationMeta(n)) {
        vosk::logEngine(40, kProcessorComponent, u"Unable to  update notification Meta Data for notification ID: %s",
                        n.notificationId);
        return finish(false);
      }
      if (deferring_) {
        written_.push_back({n.notificationId, false});
      } else {
        vosk::logEngine(40, kProcessorComponent,
                        u"Successfully updated notification Meta Data for notification ID: %s", n.notificationId);
      }
      // The dispatch reports it as changed data, not as a new notification.
      n.changeKind = NotificationObject::kChangeDataChanged;
    } else {
      if (n.creationTime == 0) n.creationTime = n.modificationTime;
      n.userId = userId;
      if (!store.createNotification(n)) {
        vosk::logEngine(40, kProcessorComponent, u"Unable to  create notification for notification ID: %s",
                        n.notificationId);
        return finish(false);
      }
      ++created;
      if (deferring_) {
        written_.push_back({n.notificationId, true});
      } else {
        vosk::logEngine(20, kProcessorComponent, u"Successfully created notification with notification ID: %s",
                        n.notificationId);
      }
    }
    ++done;
  }
  return finish(true);
}

void NENotificationsProcessor::reportDeferred(bool committed) {
  for (const Written& w : written_) {
    if (committed && w.created) {
      vosk::logEngine(20, kProcessorComponent, u"Successfully created notification with notification ID: %s", w.id);
    } else if (committed) {
      vosk::logEngine(20, kProcessorComponent, u"Successfully updated notification Data for notification ID: %s",
                      w.id);
      vosk::logEngine(40, kProcessorComponent, u"Successfully updated notification Meta Data for notification ID: %s",
                      w.id);
    } else if (w.created) {
      vosk::logEngine(40, kProcessorComponent, u"Unable to  create notification for notification ID: %s", w.id);
    } else {
      vosk::logEngine(40, kProcessorComponent, u"Unable to  update notification Data for notification ID: %s", w.id);
    }
  }
  written_.clear();
  deferring_ = false;
}

}  // namespace zendrel::NotificationEngine
