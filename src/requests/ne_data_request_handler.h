// NEDataRequestHandler: serves "GetDataByID" and "GetDataByTime". An
// observer asks for stored notifications, either by a list of ids or as a
// page of the newest notifications created at or before a time, and gets
// them back as one `notifications` message addressed to its
// requestor-namespace. A page by time that comes back empty while the server
// holds no older notifications either (serverHistoryAvailable is false) is
// answered with a `notification-error` of code 1, "No more notifications
// available", instead.
//
// A page holds at most "NEMaxLocalDbRecordsFetchLimit" notifications; a
// notifications-count-limit between 1 and that maximum makes it smaller.
//
//   <NEMessage action="GetDataByTime">
//     <requestor-namespace>Chat.Panel</requestor-namespace>
//     <timestamp>1700000000000</timestamp>
//     <notifications-count-limit>20</notifications-count-limit>
//     <request-context>page-2</request-context>
//   </NEMessage>
//
// Thread model: executeRequest runs on the worker thread;
// cancelCurrentRequest may come from the host's thread while it runs. A data
// request is a few reads and one reply, so it always runs to its end; a
// cancellation only stops a profile refresh that is in progress.
#ifndef WEXA_REQUESTS_NE_DATA_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_DATA_REQUEST_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "requests/ne_base_request_handler.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NotificationObject;

class NEDataRequestHandler : public NEBaseRequestHandler {
 public:
  // The error that answers an empty page when the server has nothing older.
  static constexpr int32_t kNoMoreNotificationsCode = 1;
  static constexpr char16_t kNoMoreNotificationsText[] = u"No more notifications available";
  // The error of a page by time whose after-notification-id names no
  // stored notification of the user and application.
  static constexpr int32_t kUnknownAfterIdCode = 4;
  static constexpr char16_t kUnknownAfterIdText[] = u"Unknown after-notification-id";
  // The configuration parameter that bounds a page by time.
  static constexpr char16_t kFetchLimitKey[] = u"NEMaxLocalDbRecordsFetchLimit";

  using NEBaseRequestHandler::NEBaseRequestHandler;

  // True when the reply went out (for the "no more notifications" error,
  // whatever its send reports). False, with no reply, when the request text
  // does not load, the requestor namespace is empty or the action is not
  // one of the two; false when the notifications message could not be sent.
  bool executeRequest() override;

  // Marks the request cancelled and stops a profile refresh that is in
  // progress; true.
  bool cancelCurrentRequest() override;

  // The page size for a notifications-count-limit text: the requested count
  // when it is between 1 and `configuredMaximum`, else the maximum.
  [[nodiscard]] static int32_t pageLimit(const std::u16string& countText, int32_t configuredMaximum);

  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

 private:
  using Notifications = std::vector<std::unique_ptr<NotificationObject>>;

  void readById(vosk::XMLParser& parser, const std::u16string& appId, Notifications& found);
  // False when the page was asked to start after a notification that is
  // not stored; true otherwise, whatever the store returned.
  [[nodiscard]] bool readByTime(vosk::XMLParser& parser, const std::u16string& appId, Notifications& found);

  std::atomic<bool> cancelled_{false};
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_DATA_REQUEST_HANDLER_H_
