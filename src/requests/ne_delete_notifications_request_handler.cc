#include "requests/ne_delete_notifications_request_handler.h"

#include <cstddef>
#include <string>
#include <vector>

#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEDeleteNotificationsRequestHandler";

constexpr char16_t kRequestorPath[] = u"/NEMessage/requestor-namespace";
constexpr char16_t kAppIdPath[] = u"/NEMessage/app-id";
constexpr char16_t kIdListPath[] = u"/NEMessage/notification-ids/notification-id";
constexpr char16_t kIdKey[] = u"notification-id";
constexpr char16_t kTypePath[] = u"/NEMessage/type";
constexpr char16_t kSubTypePath[] = u"/NEMessage/sub-type";

}  // namespace

bool NEDeleteNotificationsRequestHandler::executeRequest() {
  const int32_t actionId = request().getActionId(request().getAction());
  vosk::XMLParser parser;
  if (!loadRequestXml(parser, kComponent)) return false;

  std::u16string requestor;
  getFieldValue(parser, kRequestorPath, requestor);
  recordRequestor(requestor);
  std::u16string appId;
  getAppId(parser, kAppIdPath, appId);

  switch (actionId) {
    case action::kDeleteNotificationsByID:
      return deleteByIds(parser, appId);
    case action::kDeleteNotificationsByTypeSubtype:
      return deleteByTypeSubtype(parser, appId);
    default:
      vosk::logEngine(40, kComponent, u"Requested Incorrect Action. Not able to handle request");
      return false;
  }
}

bool NEDeleteNotificationsRequestHandler::deleteByIds(vosk::XMLParser& parser, const std::u16string& appId) {
  vosk::logEngine(30, kComponent, u"Processing Delete Notification By ID Request");
  NELocalDataManager& store = global().localDataManager;
  const std::string appId8 = vosk::toUtf8(appId);

  std::size_t count = 0;
  const vosk::XmlNodeList nodes = parser.getNodeListForXQuery(kIdListPath, &count);
  std::vector<std::u16string> ids;
  std::vector<std::string> ids8;
  ids.reserve(count);
  ids8.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    if (node.empty()) continue;
    const vosk::StringMap text = parser.getMapOfNode(node);
    const auto found = text.find(kIdKey);
    ids.push_back(found == text.end() ? std::u16string() : found->second);
    ids8.push_back(vosk::toUtf8(ids.back()));
  }

  // One transaction for the whole request, committed once at its end: an id
  // counts as deleted only when its row was there and the commit stored its
  // removal.
  std::vector<bool> deleted;
  // The store also takes the rows that went off the counts of the purge
  // trigger.
  if (!ids.empty()) (void)store.deleteNotificationsById(ids8, appId8, deleted);
  deleted.resize(ids.size(), false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (deleted[i]) {
      vosk::logEngine(20, kComponent, u"Successfully delete notification of notificationId = %s", ids[i]);
    } else {
      vosk::logEngine(20, kComponent, u"Unable to delete notification for notificationId = %s", ids[i]);
    }
  }
  return true;
}

bool NEDeleteNotificationsRequestHandler::deleteByTypeSubtype(vosk::XMLParser& parser, const std::u16string& appId) {
  vosk::logEngine(30, kComponent, u"Processing Delete Notification By Type Request");
  std::u16string type;
  std::u16string subtype;
  getFieldValue(parser, kTypePath, type);
  getFieldValue(parser, kSubTypePath, subtype);

  NELocalDataManager& store = global().localDataManager;
  if (!store.deleteNotifications(vosk::toUtf8(appId), vosk::toUtf8(type), vosk::toUtf8(subtype))) {
    vosk::logEngine(20, kComponent, u"Unable to complete delete notifications operation");
    return false;
  }

  if (!type.empty() && !subtype.empty()) {
    vosk::logEngine(20, kComponent,
                    u"Successfully delete all the notifications of type = %s, subtype = %s and appId = %s", type,
                    subtype, appId);
  } else if (!type.empty()) {
    vosk::logEngine(20, kComponent, u"Successfully delete all the notifications of type = %s and appId = %s", type,
                    appId);
  } else if (!subtype.empty()) {
    vosk::logEngine(20, kComponent, u"Successfully delete all the notifications of subtype = %s and appId = %s",
                    subtype, appId);
  } else {
    vosk::logEngine(20, kComponent, u"Successfully deleted all the notifications for appId = %s", appId);
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
