// The container events of NEAppletInterface that carry data from the host:
// the proxy credentials, the user's feature response and the notifications
// that "UNCEngine" received from the server. Each runs on the host's thread
// inside processMessage, beside the worker thread, and answers with a
// constant text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "applet/ne_applet_interface.h"
#include "crypt/secret_bytes.h"
#include "engine/ne_manager.h"
#include "notifications/notification_object.h"
#include "platform/com.h"
#include "requests/ne_server_notifications_request_handler.h"
#include "requests/observer_target.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEAppletInterface";

constexpr char16_t kProxyUserPath[] = u"//proxy-user";
constexpr char16_t kProxyPasswordPath[] = u"//proxy-password";

constexpr char16_t kFeatureEntriesPath[] = u"//feature-response/feature-entry";
constexpr char16_t kFeatureIdAttr[] = u"id";
constexpr char16_t kFeatureStateAttr[] = u"state";
constexpr char16_t kFeatureDataChild[] = u"data";
constexpr char16_t kLongPollFeature[] = u"com.zendrel.vosk.zam.v1.ne.longpoll";
constexpr char16_t kLongPollEnabled[] = u"ENABLED";
constexpr char16_t kNotificationContrastFeature[] = u"com.zendrel.vosk.zam.v1.notificationContrast";
constexpr char16_t kMigrationTimestampPath[] = u"//migrationTimestamp";

constexpr char16_t kDeliveredNotificationsPath[] = u"//notifications/notification";

std::u16string valueOf(const vosk::StringMap& map, const std::u16string& key) {
  const auto found = map.find(key);
  return found != map.end() ? found->second : std::u16string();
}

// The migration time stamp of a notification-contrast entry: the
// "//migrationTimestamp" of the document that is the text of its `data`
// child. 0 when the entry has no child with text, the document does not
// parse or names no time stamp.
int64_t migrationTimestampOf(vosk::XMLParser& parser, const vosk::XmlNode& entry) {
  const vosk::StringMap children = parser.getMapFromNode(entry);
  if (children.empty()) return 0;
  vosk::XMLParser data;
  if (!data.initWithXMLString(valueOf(children, kFeatureDataChild))) return 0;
  std::u16string text;
  if (!data.stringValueForXQuery(kMigrationTimestampPath, text)) return 0;
  return vosk::toInt64(text);
}

}  // namespace

HandlerReply NEAppletInterface::onProxyCredentialsUpdated(std::u16string data) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  std::u16string user;
  std::u16string password;
  vosk::XMLParser parser;
  // The document holds the password: parsed as a secret, it leaves no copy
  // of its text behind, and overwrites its own when the parser goes.
  if (parser.initWithSecretXMLString(data)) {
    // A path that does not match leaves its text empty.
    (void)parser.stringValueForXQuery(kProxyUserPath, user);
    (void)parser.stringValueForXQuery(kProxyPasswordPath, password);
  }
  // Both are replaced, also by empty texts. Neither is ever logged. The
  // password is kept only in its wiping buffer: this copy of the event's
  // document and the text read from it are wiped (the message layer wipes
  // the message's own copy).
  wipeText(data);
  NEGlobalData& global = NEGlobalData::instance();
  global.proxyUser.set(std::move(user));
  global.proxyPassword.set(std::move(password));
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onUserContextData(std::u16string data) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(data)) return HandlerReply::constant(kReplyFailure);

  NEGlobalData& global = NEGlobalData::instance();
  std::size_t count = 0;
  const vosk::XmlNodeList entries = parser.getNodeListForXQuery(kFeatureEntriesPath, &count);
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode entry = parser.getNodeAtIndexFromNodeList(entries, i);
    if (entry.empty()) continue;
    const vosk::StringMap attributes = parser.getAttrsMapOfNode(entry);
    const std::u16string id = valueOf(attributes, kFeatureIdAttr);
    if (id.empty()) continue;
    if (id == kLongPollFeature) {
      global.longPollEnabled.store(valueOf(attributes, kFeatureStateAttr) == kLongPollEnabled);
    } else if (id == kNotificationContrastFeature) {
      const int64_t timestamp = migrationTimestampOf(parser, entry);
      if (timestamp != 0) global.migrationTimestamp.store(timestamp);
    }
    // Other features are not the engine's.
  }
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onReceivingNotification(std::u16string data) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  NEGlobalData& global = NEGlobalData::instance();
  // The store's session before anything is read, checked or encrypted: the
  // notifications are written only while it lasts. A sign-out and another
  // sign-in on the worker in between (the host may send them on another
  // thread) would otherwise see them stored under the next user, encrypted
  // with the previous user's key.
  const uint64_t session = global.localDataManager.sessionSerial();

  vosk::XMLParser parser;
  std::size_t count = 0;
  vosk::XmlNodeList elements;
  if (parser.initWithXMLString(data)) {
    elements = parser.getNodeListForXQuery(kDeliveredNotificationsPath, &count);
  } else {
    vosk::logEngine(50, kComponent, u"Could not create the xml from the arguments xml data");
  }

  // Owned by the groups until this delivery has been stored and dispatched.
  NotificationsByAppId groups;
  // Notifications of the delivery that could not be loaded or stored: the
  // host hears "Failure" for the delivery.
  std::size_t notStored = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode element = parser.getNodeAtIndexFromNodeList(elements, i);
    if (element.empty()) {
      vosk::logEngine(40, kComponent, u"Error occurred while parsing Notification Response XML");
      return HandlerReply::constant(kReplyFailure);
    }
    std::u16string text;
    if (!parser.getXMLStringOfNode(element, text)) continue;
    // A notification that does not parse is skipped (and logged there).
    (void)NotificationObject::expandByAppId(text, groups, &notStored);
  }

  // The open store is the signed-in user's only while no session change
  // waits: before it has run, the store and the observers may still be
  // those of the user the host has just signed out (or none at all).
  // Nothing is stored then; "UNCEngine" learns that the delivery failed.
  if (!groups.empty() || notStored != 0) {
    NEManager& manager = NEManager::instance();
    if (manager.stopping() || !global.currentUser.isSignedIn() || manager.sessionChangePending()) {
      vosk::logEngine(40, kComponent, u"No signed-in user to take the delivered notifications; nothing stored");
      return HandlerReply::constant(kReplyFailure);
    }
  }

  for (auto& [appId, group] : groups) {
    for (const std::unique_ptr<NotificationObject>& n : group) {
      if (n != nullptr) n->storeSession = session;
    }
  }
  // The whole delivery is one unit in the store: one transaction and one
  // commit for all of its notifications, all stored or none. Observers hear
  // only of what a completed commit holds.
  if (!groups.empty()) {
    const std::u16string userId = global.currentUser.userId();
    NENotificationsProcessor processor(global);
    processor.deferLogs();
    bool stored = true;
    {
      NELocalDataManager::WriteScope scope(global.localDataManager);
      for (auto& [appId, group] : groups) {
        int32_t created = 0;
        if (!processor.storeNotifications(group, created, nullptr, userId)) {
          stored = false;
          break;
        }
      }
      stored = stored && scope.commit();
      // Reported after the commit but while the store is still held, so
      // that the lines of this delivery come before anything that waited
      // for the store (a sign-out and its completion line).
      processor.reportDeferred(stored);
    }
    if (!stored) {
      vosk::logEngine(40, kComponent, u"Unable to complete Notification process operation");
      return HandlerReply::constant(kReplyFailure);
    }
  }

  if (!global.dispatchNewNotifications(groups, ObserverTarget{}, session)) {
    vosk::logEngine(40, kComponent, u"Error occurred while notify observers for the new notifications");
  }
  return HandlerReply::constant(notStored == 0 ? kReplySuccess : kReplyFailure);
}

}  // namespace zendrel::NotificationEngine
