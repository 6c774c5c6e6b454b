// The container events of NEAppletInterface. Each runs on the host's thread
// inside processMessage and answers with a constant text.
#include <string>
#include <utility>

#include "applet/ne_applet_interface.h"
#include "applet/ne_core_message_bridge.h"
#include "applet/ne_profile_refresher.h"
#include "crypt/secret_bytes.h"
#include "engine/ne_manager.h"
#include "host/host_components.h"
#include "platform/com.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

namespace container = host_components::container;

struct Profile {
  std::u16string name;
  std::u16string email;
  std::u16string userId;
  std::u16string accessToken;
};

// The four fields of a profile document; a document that does not parse or
// a path that does not match leaves its field(s) empty.
Profile readProfile(const std::u16string& xml) {
  Profile profile;
  if (xml.empty()) return profile;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  // The profile carries the access token.
  if (!parser.initWithSecretXMLString(xml)) return profile;
  (void)parser.stringValueForXQuery(container::kProfileNamePath, profile.name);
  (void)parser.stringValueForXQuery(container::kProfileEmailPath, profile.email);
  (void)parser.stringValueForXQuery(container::kProfileUserIdPath, profile.userId);
  (void)parser.stringValueForXQuery(container::kProfileAccessTokenPath, profile.accessToken);
  return profile;
}

// The (type, subtype) pairs for which observers outside the engine are
// registered, from the observer registry of the user's store. False when no
// database is open.
bool externalObserverTypes(NECoreMessageBridge::TypePairs& pairs) {
  return NEGlobalData::instance().localDataManager.getExternalTypes(pairs);
}

// Once the engine stops, the container events that would start work only
// reply: nothing is queued, asked of the host or sent any more.
bool engineStopping() { return NEManager::instance().stopping(); }

}  // namespace

HandlerReply NEAppletInterface::onStartUp(std::u16string /*data*/) { return HandlerReply::constant(kReplySuccess); }

HandlerReply NEAppletInterface::onSignInComplete(std::u16string /*data*/) {
  if (engineStopping()) return HandlerReply::constant(kReplySuccess);
  NEManager& manager = NEManager::instance();
  manager.restartConfigParams();
  std::u16string xml;
  (void)containerClient_->getUserProfileXml(xml);
  // Without a profile the sign-in still starts, with empty texts.
  Profile profile = readProfile(xml);
  // The host's answer and the token read from it hold the access token.
  wipeText(xml);
  manager.handleSignInEvent(profile.name, profile.email, profile.userId, profile.accessToken);
  wipeText(profile.accessToken);
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onTavBrowserRestarted(std::u16string /*data*/) {
  if (engineStopping()) return HandlerReply::constant(kReplySuccess);
  NECoreMessageBridge::TypePairs pairs;
  if (externalObserverTypes(pairs) && !pairs.empty()) {
    std::u16string list;
    if (NECoreMessageBridge::buildObserverList(pairs, host_components::unc_engine::kOnReceivingNotification, list)) {
      (void)NECoreMessageBridge().sendToTarget(host_components::unc_engine::kRegisterObservers, list,
                                               host_components::unc_engine::kName,
                                               host_components::unc_engine::kTargetVersion, false);
    }
  }
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onSignOutComplete(std::u16string /*data*/) {
  if (engineStopping()) return HandlerReply::constant(kReplySuccess);
  NEManager::instance().handleSignOutEvent();
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onCanQuit(std::u16string /*data*/) { return HandlerReply::constant(kReplyCanQuit); }

HandlerReply NEAppletInterface::onShuttingDown(std::u16string /*data*/) {
  // A refresh blocking another host thread ends now rather than after its
  // wait; none starts again.
  NEProfileRefresher::instance().shutdown();
  // Returns once the worker thread has ended.
  NEManager::instance().handleShutdownEvent();
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onFreezePanel(std::u16string /*data*/) {
  NEGlobalData::instance().panelFrozen.store(true);
  NEProfileRefresher::instance().wake();
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onUnFreezePanel(std::u16string /*data*/) {
  NEGlobalData::instance().panelFrozen.store(false);
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onUpdateUserProfile(std::u16string /*data*/) {
  NEGlobalData& global = NEGlobalData::instance();
  // Without a signed-in user there is no profile to refresh: the container
  // would answer with an empty one for as long as it was asked.
  if (engineStopping() || !global.currentUser.isSignedIn()) {
    global.profileObtained.store(true);  // no refresh is pending
    return HandlerReply::constant(kReplySuccess);
  }
  global.setOnlineMode(true);
  global.resetSessionFlags();
  global.profileRefreshInProgress.store(true);
  (void)NEProfileRefresher::instance().refresh(*containerClient_);
  global.profileRefreshInProgress.store(false);
  // Whatever the refresh achieved: a refresh that gave up has still ended.
  global.profileObtained.store(true);
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onInvalidateUserProfile(std::u16string /*data*/) {
  // Shutdown has dropped the token and gone offline already.
  if (engineStopping()) return HandlerReply::constant(kReplySuccess);
  vosk::logEngine(30, u"NEManager", u"Handling Invalidate Access Token event");
  NEGlobalData& global = NEGlobalData::instance();
  global.accessToken.clear();
  global.setOnlineMode(false);
  NEProfileRefresher::instance().wake();
  return HandlerReply::constant(kReplySuccess);
}

HandlerReply NEAppletInterface::onNetworkErrorRetry(std::u16string /*data*/) {
  return HandlerReply::constant(kReplySuccess);
}

}  // namespace zendrel::NotificationEngine
