#include "requests/ne_data_request_handler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "applet/ne_profile_refresher.h"
#include "notifications/ne_message_dispatcher.h"
#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "store/notification_query.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEDataRequestHandler";

constexpr char16_t kRequestorPath[] = u"/NEMessage/requestor-namespace";
constexpr char16_t kAppIdPath[] = u"/NEMessage/app-id";
constexpr char16_t kIdListPath[] = u"/NEMessage/notification-ids/notification-id";
constexpr char16_t kIdKey[] = u"notification-id";
constexpr char16_t kTimestampPath[] = u"/NEMessage/timestamp";
constexpr char16_t kPinStatePath[] = u"/NEMessage/pinState";
constexpr char16_t kTypePath[] = u"/NEMessage/type";
constexpr char16_t kSubTypePath[] = u"/NEMessage/sub-type";
constexpr char16_t kCountLimitPath[] = u"/NEMessage/notifications-count-limit";
constexpr char16_t kAfterIdPath[] = u"/NEMessage/after-notification-id";
constexpr char16_t kRequestContextPath[] = u"/NEMessage/request-context";

// A signed decimal number: leading white space and a sign, then digits up to
// the first other character; 0 without digits. Out-of-range text saturates.
int64_t decimalCount(const std::u16string& text) {
  const std::string utf8 = vosk::toUtf8(text);
  return std::strtoll(utf8.c_str(), nullptr, 10);
}

int32_t countOf(std::size_t size) {
  return size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                               : static_cast<int32_t>(size);
}

}  // namespace

int32_t NEDataRequestHandler::pageLimit(const std::u16string& countText, int32_t configuredMaximum) {
  // A count of 0 or less asks for no particular size: it gets the maximum.
  // (Passed on, a negative count would reach LIMIT, where it means no limit
  // at all.)
  const int64_t requested = decimalCount(countText);
  if (requested > 0 && requested <= configuredMaximum) return static_cast<int32_t>(requested);
  return configuredMaximum;
}

bool NEDataRequestHandler::executeRequest() {
  const int32_t actionId = request().getActionId(request().getAction());
  vosk::XMLParser parser;
  if (!loadRequestXml(parser, kComponent)) return false;
  vosk::logEngine(10, kComponent, u"Processing Notification Data Request");

  std::u16string requestor;
  getFieldValue(parser, kRequestorPath, requestor);
  recordRequestor(requestor);
  if (requestor.empty()) {
    vosk::logEngine(40, kComponent, u"Requester NameSpace field found Empty. Cannot process request");
    return false;
  }

  std::u16string appId;
  (void)getAppId(parser, kAppIdPath, appId);

  Notifications found;
  bool unknownAfterId = false;
  switch (actionId) {
    case action::kGetDataByID:
      readById(parser, appId, found);
      break;
    case action::kGetDataByTime:
      unknownAfterId = !readByTime(parser, appId, found);
      break;
    default:
      return false;
  }

  std::u16string requestContext;
  getFieldValue(parser, kRequestContextPath, requestContext);
  const std::vector<ObserverTarget> targets{makeObserverTarget(requestor)};
  NEMessageDispatcher dispatcher(&global());

  // A page asked to start after a notification that is not stored has no
  // place to start: an empty list would read as the end of the pages.
  if (unknownAfterId) {
    (void)dispatcher.sendNotificationError(kUnknownAfterIdCode, kUnknownAfterIdText, targets, requestContext);
    return true;
  }

  if (actionId == action::kGetDataByID || !found.empty() || global().serverHistoryAvailable.load()) {
    if (!dispatcher.sendNotifications(NEMessageDispatcher::refsOf(found), targets, requestContext)) {
      vosk::logEngine(40, kComponent, u"Unable to send Notification Data");
      return false;
    }
    vosk::logEngine(20, kComponent, u"Notification Data successfully sent");
    return true;
  }

  vosk::logEngine(20, kComponent, u"Sending Notification Limit Reached error");
  (void)dispatcher.sendNotificationError(kNoMoreNotificationsCode, kNoMoreNotificationsText, targets, requestContext);
  return true;
}

void NEDataRequestHandler::readById(vosk::XMLParser& parser, const std::u16string& appId, Notifications& found) {
  std::size_t count = 0;
  const vosk::XmlNodeList nodes = parser.getNodeListForXQuery(kIdListPath, &count);
  vosk::logEngine(20, kComponent, u"Processing Notification Data Request");

  std::vector<std::u16string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    if (node.empty()) {
      vosk::logEngine(40, kComponent, u"getNodeAtIndexFromNodeList: return NULL while parsing NotificationID list");
      continue;
    }
    const vosk::StringMap text = parser.getMapOfNode(node);
    const auto it = text.find(kIdKey);
    ids.push_back(it == text.end() ? std::u16string() : it->second);
    vosk::logEngine(20, kComponent, u"Get Notification Data Request for Notification ID: %s", ids.back());
  }

  if (global().localDataManager.getNotificationsByIds(ids, appId, found)) {
    if (!found.empty()) {
      vosk::logEngine(30, kComponent,
                      u"Successfully get the Notification Data for the requested Notification IDs. No. of "
                      u"notifications fetched from DB = %d",
                      countOf(found.size()));
    }
  } else {
    vosk::logEngine(40, kComponent, u"Unable to get Notification Data for the requested Notification IDs");
  }
}

bool NEDataRequestHandler::readByTime(vosk::XMLParser& parser, const std::u16string& appId, Notifications& found) {
  std::u16string afterId;
  std::u16string timestamp;
  std::u16string pinState;
  std::u16string type;
  std::u16string subtype;
  std::u16string countLimit;
  getFieldValue(parser, kTimestampPath, timestamp);
  getFieldValue(parser, kPinStatePath, pinState);
  getFieldValue(parser, kTypePath, type);
  getFieldValue(parser, kSubTypePath, subtype);
  getFieldValue(parser, kCountLimitPath, countLimit);
  getFieldValue(parser, kAfterIdPath, afterId);

  NotificationQuery query;
  query.appId = appId;
  query.limit = pageLimit(countLimit, global().configurationManager.getIntValue(kFetchLimitKey));
  // Decimal, or hexadecimal after "0x"; the store compares it unsigned.
  query.upToTime = static_cast<uint64_t>(vosk::toInt64(timestamp));
  query.pinned = pinState;
  query.type = type;
  query.subtype = subtype;
  query.afterId = afterId;

  if (global().localDataManager.queryNotifications(query)) {
    if (!query.results.empty()) {
      vosk::logEngine(20, kComponent,
                      u"Successfully get the Notification Data from the requested timestamp. No. of notifications "
                      u"fetched from DB = %d",
                      countOf(query.results.size()));
    }
    found = std::move(query.results);
  } else if (query.afterIdUnknown) {
    vosk::logEngine(40, kComponent, u"No stored notification %s to start the page after", afterId);
    return false;
  } else {
    vosk::logEngine(10, kComponent, u"Unable to get Notification Data from database for the requested timestamps");
  }
  return true;
}

bool NEDataRequestHandler::cancelCurrentRequest() {
  cancelled_.store(true);
  if (global().profileRefreshInProgress.load()) NEProfileRefresher::instance().requestStop();
  return true;
}

}  // namespace zendrel::NotificationEngine
