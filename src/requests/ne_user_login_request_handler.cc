#include "requests/ne_user_login_request_handler.h"

#include <string>
#include <vector>

#include "crypt/secret_bytes.h"
#include "requests/ne_observer_request_handler.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEUserLoginRequestHandler";

constexpr char16_t kUserIdPath[] = u"/NEMessage/user-id";
constexpr char16_t kNamePath[] = u"/NEMessage/name";
constexpr char16_t kEmailPath[] = u"/NEMessage/email";
constexpr char16_t kAccessTokenPath[] = u"/NEMessage/access-token";

}  // namespace

bool NEUserLoginRequestHandler::executeRequest() {
  const int32_t actionId = request().getActionId(request().getAction());
  vosk::XMLParser parser;
  if (!loadRequestXml(parser, kComponent)) return false;
  switch (actionId) {
    case action::kSignInOperation:
      return signIn(parser);
    case action::kSignOutOperation:
      return signOut();
    default:
      return true;
  }
}

bool NEUserLoginRequestHandler::signIn(vosk::XMLParser& parser) {
  vosk::logEngine(30, kComponent, u"Processing SignIn Request");
  std::u16string userId;
  std::u16string name;
  std::u16string email;
  std::u16string token;
  getFieldValue(parser, kUserIdPath, userId);
  getFieldValue(parser, kNamePath, name);
  getFieldValue(parser, kEmailPath, email);
  getFieldValue(parser, kAccessTokenPath, token);

  NEGlobalData& global = this->global();
  global.setAccessToken(std::move(token));

  // The current user's store stays open and only the token changes. A user
  // whose earlier sign-in could not open the store is not signed in, and a
  // signed-in user may have lost the store (a rebuild that could not be
  // opened): either way the opening is tried again rather than left undone
  // for good.
  const bool sameUser = userId == global.currentUser.userId();
  const bool retryOpen = sameUser && !userId.empty() &&
                         (!global.currentUser.isSignedIn() || !global.localDataManager.isReady());
  bool opened = true;
  if (!sameUser || retryOpen) {
    global.closeUserSession();
    global.historyNotificationCount.store(0);
    global.serverHistoryAvailable.store(true);
    global.setOnlineMode(true);
    // panelFrozen is the host's: NEManager clears it when the host announces
    // the new user, so that a freeze sent since then stands.
    global.pendingErrorCode.store(NEGlobalData::kNoError);
    // A store that cannot be opened leaves the engine offline with the error
    // reported, and the sign-in failed: the log says so.
    opened = global.initializeForUser(NEUserInfo(name, email, userId));
  }

  std::vector<NELocalDataManager::TypeKey> pairs;
  if (global.localDataManager.getExternalTypes(pairs)) {
    NEObserverRequestHandler::sendRegistrationNotice(pairs);
  }
  // The session change is complete: from here on a delivery on the host's
  // thread is stored for this user.
  global.sessionChangeRunning.store(false);
  if (!opened) vosk::logEngine(50, kComponent, u"SignIn Request Failed. The local db of the user cannot be used.");
  vosk::logEngine(30, kComponent, u"SignIn Request Completed");
  return true;
}

bool NEUserLoginRequestHandler::signOut() {
  NEGlobalData& global = this->global();
  if (!global.currentUser.isSignedIn()) {
    global.sessionChangeRunning.store(false);
    return true;
  }
  vosk::logEngine(30, kComponent, u"Processing Sign-Out Request");
  global.closeUserSession();

  global.accessToken.clear();
  global.historyNotificationCount.store(0);
  global.serverHistoryAvailable.store(false);
  global.setOnlineMode(false);  // reports and clears a pending error code
  global.currentUser.clearIdentity();
  global.setOnlineMode(false);
  global.pendingErrorCode.store(NEGlobalData::kNoError);

  global.sessionChangeRunning.store(false);
  vosk::logEngine(30, kComponent, u"SignOut Request Completed");
  return true;
}

}  // namespace zendrel::NotificationEngine
