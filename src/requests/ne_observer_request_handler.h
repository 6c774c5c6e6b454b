// NEObserverRequestHandler: serves "RegisterObserver", "RegisterObservers"
// and "UnregisterObserver". It reads the observer's namespace, the type and
// subtype it wants and its application ids, and writes or removes the
// registration in the observer registry of the local store. After a single
// registration it tells the host's notification component "UNCEngine" which
// type and subtype to deliver to the engine; a list registration and an
// unregistration send nothing.
//
// No reply goes to the observer: the outcome is the log and the result.
// Worker thread only, like every handler.
//
//   <NEMessage action="RegisterObserver">
//     <observer-namespace>Chat.Observer</observer-namespace>
//     <type>chat</type><sub-type>mention</sub-type>
//     <app-ids><app-id>HalvaneDesktopUNC</app-id></app-ids>
//   </NEMessage>
#ifndef WEXA_REQUESTS_NE_OBSERVER_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_OBSERVER_REQUEST_HANDLER_H_

#include <string>
#include <utility>
#include <vector>

#include "requests/ne_base_request_handler.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NEObserverRequestHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;

  // True when the request was served (a list registration always is).
  bool executeRequest() override;

  // Sends "UNCEngine" the (type, subtype) pairs the engine wants delivered,
  // under the delivery name "OnReceivingNotification", as "RegisterObservers"
  // one-way. Also used at sign-in. The outcome of the send is not examined.
  static void sendRegistrationNotice(const std::vector<std::pair<std::u16string, std::u16string>>& pairs);

 private:
  bool registerObserver(vosk::XMLParser& parser);
  bool registerObservers(vosk::XMLParser& parser);
  bool unregisterObserver(vosk::XMLParser& parser);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_OBSERVER_REQUEST_HANDLER_H_
