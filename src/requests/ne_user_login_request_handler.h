// NEUserLoginRequestHandler: serves "SignInOperation" and
// "SignOutOperation", the requests that the engine manager queues when the
// host reports that a user signed in or out. Running them through the
// request queue keeps the change of user in order with observers' requests.
//
// Sign-in stores the access token and switches the engine online; for a new
// user it closes the previous user's store, resets the per-user state and
// opens the new user's store; then it tells "UNCEngine" again which types
// the external observers want. A profile without a user id signs nobody in
// (and whoever was signed in out). Sign-out closes the store and clears the
// user's state, also of a user whose sign-in failed.
//
// Every request ends with one "zamp.notifications.SessionState" message to
// "K4Container_BL", the host's word on where the session stands:
// "signed-in", "sign-in-failed" with its reason ("no-user-id",
// "data-folder-refused", "crypt-unavailable", "store-unavailable"), or
// "signed-out".
//
// Worker thread only, like every handler. The access token is never logged.
//
//   <NEMessage action="SignInOperation">
//     <name>Ann</name><email>ann@example.org</email><user-id>u-17</user-id>
//     <access-token>...</access-token>
//   </NEMessage>
#ifndef WEXA_REQUESTS_NE_USER_LOGIN_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_USER_LOGIN_REQUEST_HANDLER_H_

#include <string>

#include "requests/ne_base_request_handler.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NEUserLoginRequestHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;

  // False only when the request text does not parse. A sign-in whose store
  // cannot be opened still ends (the engine is then offline with the
  // store's error reported, and the host told so).
  bool executeRequest() override;

  // <session-state><state/>[<reason/>]</session-state>, the reason only when
  // given. False when the document cannot be built.
  [[nodiscard]] static bool buildSessionState(const std::u16string& state, const std::u16string& reason,
                                              std::u16string& out);

 private:
  bool signIn(vosk::XMLParser& parser);
  bool signOut();
  static void sendSessionState(const std::u16string& state, const std::u16string& reason);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_USER_LOGIN_REQUEST_HANDLER_H_
