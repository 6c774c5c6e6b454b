#include "requests/ne_user_login_request_handler.h"

#include <string>
#include <vector>

#include "applet/ne_core_message_bridge.h"
#include "crypt/secret_bytes.h"
#include "host/host_components.h"
#include "requests/ne_observer_request_handler.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

namespace container = host_components::container;

constexpr char16_t kComponent[] = u"NEUserLoginRequestHandler";

constexpr char16_t kUserIdPath[] = u"/NEMessage/user-id";
constexpr char16_t kNamePath[] = u"/NEMessage/name";
constexpr char16_t kEmailPath[] = u"/NEMessage/email";
constexpr char16_t kAccessTokenPath[] = u"/NEMessage/access-token";

const char16_t* failureReason(NEGlobalData::SessionFailure why) {
  switch (why) {
    case NEGlobalData::SessionFailure::kDataFolderRefused:
      return container::kReasonDataFolderRefused;
    case NEGlobalData::SessionFailure::kCryptUnavailable:
      return container::kReasonCryptUnavailable;
    default:
      return container::kReasonStoreUnavailable;
  }
}

}  // namespace

bool NEUserLoginRequestHandler::buildSessionState(const std::u16string& state, const std::u16string& reason,
                                                  std::u16string& out) {
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!parser.initWithXMLString(u"<session-state/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode(u"state", state, root)) {
    return false;
  }
  if (!reason.empty() && !parser.addChildToNode(u"reason", reason, root)) return false;
  return parser.getXMLString(out);
}

void NEUserLoginRequestHandler::sendSessionState(const std::u16string& state, const std::u16string& reason) {
  std::u16string xml;
  if (!buildSessionState(state, reason, xml)) return;
  (void)NECoreMessageBridge().sendToTarget(container::kSessionState, xml, container::kBusinessLogicObserver,
                                           container::kTargetVersion, false);
}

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
  if (userId.empty()) {
    // A profile without a user id (none given, another root element, no
    // profile at all) names nobody: the store of nobody is never opened,
    // and whoever was signed in before is no longer.
    wipeText(token);
    if (global.currentUser.isSignedIn() || !global.currentUser.userId().empty()) {
      global.closeUserSession();
      global.currentUser.clearIdentity();
    }
    global.accessToken.clear();
    global.sessionChangeRunning.store(false);
    vosk::logEngine(40, kComponent, u"the user profile has no user id; nobody is signed in");
    sendSessionState(container::kStateSignInFailed, container::kReasonNoUserId);
    return true;
  }
  global.setAccessToken(std::move(token));

  // The current user's store stays open and only the token changes. A user
  // whose earlier sign-in could not open the store is not signed in, and a
  // signed-in user may have lost the store (a rebuild that could not be
  // opened): either way the opening is tried again rather than left undone
  // for good.
  const bool sameUser = userId == global.currentUser.userId();
  const bool retryOpen = sameUser && (!global.currentUser.isSignedIn() || !global.localDataManager.isReady());
  bool opened = true;
  NEGlobalData::SessionFailure why = NEGlobalData::SessionFailure::kNone;
  if (!sameUser || retryOpen) {
    global.closeUserSession();
    global.historyNotificationCount.store(0);
    global.serverHistoryAvailable.store(true);
    global.setOnlineMode(true);
    // panelFrozen is the host's: NEManager clears it when the host announces
    // the new user, so that a freeze sent since then stands.
    global.pendingErrorCode.store(NEGlobalData::kNoError);
    // A store that cannot be opened leaves the engine offline with the error
    // reported, and the sign-in failed: the log and the host hear of it.
    opened = global.initializeForUser(NEUserInfo(name, email, userId), &why);
  }

  std::vector<NELocalDataManager::TypeKey> pairs;
  if (global.localDataManager.getExternalTypes(pairs)) {
    NEObserverRequestHandler::sendRegistrationNotice(pairs);
  }
  // The session change is complete: from here on a delivery on the host's
  // thread is stored for this user.
  global.sessionChangeRunning.store(false);
  if (!opened) {
    vosk::logEngine(50, kComponent, u"SignIn Request Failed. The local db of the user cannot be used.");
    sendSessionState(container::kStateSignInFailed, failureReason(why));
    return true;
  }
  // The host hears of it before the line that ends the request.
  sendSessionState(container::kStateSignedIn, u"");
  vosk::logEngine(30, kComponent, u"SignIn Request Completed");
  return true;
}

bool NEUserLoginRequestHandler::signOut() {
  NEGlobalData& global = this->global();
  // A user whose sign-in failed is not signed in, but still named: the
  // sign-out ends that too, so that the next sign-in starts afresh.
  if (!global.currentUser.isSignedIn() && global.currentUser.userId().empty()) {
    global.sessionChangeRunning.store(false);
    sendSessionState(container::kStateSignedOut, u"");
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
  sendSessionState(container::kStateSignedOut, u"");
  vosk::logEngine(30, kComponent, u"SignOut Request Completed");
  return true;
}

}  // namespace zendrel::NotificationEngine
