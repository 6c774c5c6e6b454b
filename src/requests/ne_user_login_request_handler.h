// NEUserLoginRequestHandler: serves "SignInOperation" and
// "SignOutOperation", the requests that the engine manager queues when the
// host reports that a user signed in or out. Running them through the
// request queue keeps the change of user in order with observers' requests.
//
// Sign-in stores the access token and switches the engine online; for a new
// user it closes the previous user's store, resets the per-user state and
// opens the new user's store; then it tells "UNCEngine" again which types
// the external observers want. Sign-out (only while someone is signed in)
// closes the store and clears the user's state.
//
// Worker thread only, like every handler. The access token is never logged.
//
//   <NEMessage action="SignInOperation">
//     <name>Ann</name><email>ann@example.org</email><user-id>u-17</user-id>
//     <access-token>...</access-token>
//   </NEMessage>
#ifndef WEXA_REQUESTS_NE_USER_LOGIN_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_USER_LOGIN_REQUEST_HANDLER_H_

#include "requests/ne_base_request_handler.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NEUserLoginRequestHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;

  // False only when the request text does not parse. A sign-in whose store
  // cannot be opened still completes (the engine is then offline with the
  // store's error reported).
  bool executeRequest() override;

 private:
  bool signIn(vosk::XMLParser& parser);
  bool signOut();
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_USER_LOGIN_REQUEST_HANDLER_H_
