// NEDeleteNotificationsRequestHandler: serves "DeleteNotificationsByID" and
// "DeleteNotificationsByTypeSubtype". An observer removes stored
// notifications of one application, either by listing their ids or by
// naming a type and subtype (an empty one does not restrict the deletion).
//
// It only changes the local store: no reply goes to the observer and no
// observer is signalled. The outcome is the log and the result. After a
// deletion the store's (type, subtype) counts are rebuilt, so that the purge
// trigger keeps counting only the notifications that are still stored.
// Worker thread only, like every handler.
//
//   <NEMessage action="DeleteNotificationsByID">
//     <requestor-namespace>Chat.Observer</requestor-namespace>
//     <app-id>HalvaneDesktopUNC</app-id>
//     <notification-ids><notification-id>{...}</notification-id></notification-ids>
//   </NEMessage>
#ifndef WEXA_REQUESTS_NE_DELETE_NOTIFICATIONS_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_DELETE_NOTIFICATIONS_REQUEST_HANDLER_H_

#include <string>

#include "requests/ne_base_request_handler.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NEDeleteNotificationsRequestHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;

  // By id: true once every listed id was tried (an id that is not stored is
  // logged and skipped). By type and subtype: false when the store refused
  // the deletion. False for a text that does not parse or another action.
  bool executeRequest() override;

 private:
  bool deleteByIds(vosk::XMLParser& parser, const std::u16string& appId);
  bool deleteByTypeSubtype(vosk::XMLParser& parser, const std::u16string& appId);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_DELETE_NOTIFICATIONS_REQUEST_HANDLER_H_
