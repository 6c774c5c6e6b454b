// Names of the host's components that the engine addresses, and of the
// messages it exchanges with them, gathered in one place.
//
// Every text here is fixed by the host or by its components; the engine
// never builds one of them at run time.
#ifndef WEXA_HOST_HOST_COMPONENTS_H_
#define WEXA_HOST_HOST_COMPONENTS_H_

namespace zendrel::NotificationEngine::host_components {

// Kinds of receiver, the `targetType` of a message.
namespace target_type {
inline constexpr char16_t kCore[] = u"Core";
inline constexpr char16_t kContainer[] = u"Container";
inline constexpr char16_t kApplet[] = u"Applet";
inline constexpr char16_t kCmdCtr[] = u"CmdCtr";
// The type of a message that has not been addressed yet.
inline constexpr char16_t kInvalid[] = u"Invalid";
}  // namespace target_type

// The container and its business-logic observer, the default target of
// container requests.
namespace container {
inline constexpr char16_t kBusinessLogicObserver[] = u"K4Container_BL";
inline constexpr char16_t kTargetVersion[] = u"1.0";
inline constexpr char16_t kGetUserProfileXml[] = u"GetUserProfileXml";
// Descendant paths into the profile document.
inline constexpr char16_t kProfileNamePath[] = u"//profileData/Name";
inline constexpr char16_t kProfileEmailPath[] = u"//profileData/Email";
inline constexpr char16_t kProfileUserIdPath[] = u"//profileData/UserID";
inline constexpr char16_t kProfileAccessTokenPath[] = u"//profileData/AccessToken";
inline constexpr char16_t kProfileRvxGuidPath[] = u"//profileData/RVXGuid";
// Where the session stands, sent one-way to the business-logic observer
// after every sign-in and sign-out request:
// <session-state><state/>[<reason/>]</session-state>.
inline constexpr char16_t kSessionState[] = u"zamp.notifications.SessionState";
inline constexpr char16_t kStateSignedIn[] = u"signed-in";
inline constexpr char16_t kStateSignInFailed[] = u"sign-in-failed";
inline constexpr char16_t kStateSignedOut[] = u"signed-out";
// The reasons of a failed sign-in.
inline constexpr char16_t kReasonNoUserId[] = u"no-user-id";
inline constexpr char16_t kReasonDataFolderRefused[] = u"data-folder-refused";
inline constexpr char16_t kReasonCryptUnavailable[] = u"crypt-unavailable";
inline constexpr char16_t kReasonStoreUnavailable[] = u"store-unavailable";
}  // namespace container

// The events the container delivers to the applet by name, in the order the
// applet registers its handlers. Every other name it delivers is an engine
// message.
namespace container_event {
inline constexpr char16_t kStartUp[] = u"StartUp";
inline constexpr char16_t kSignInComplete[] = u"SignInComplete";
inline constexpr char16_t kTavBrowserRestarted[] = u"TAVBrowserRestarted";
inline constexpr char16_t kSigningOut[] = u"SigningOut";
inline constexpr char16_t kSignOutComplete[] = u"SignOutComplete";
inline constexpr char16_t kCanQuit[] = u"canQuit";
inline constexpr char16_t kShuttingDown[] = u"ShuttingDown";
inline constexpr char16_t kFreezePanel[] = u"freezePanel";
inline constexpr char16_t kUnFreezePanel[] = u"unFreezePanel";
inline constexpr char16_t kUpdateUserProfile[] = u"UpdateUserProfile";
inline constexpr char16_t kOnInvalidateUserProfile[] = u"onInvalidateUserProfile";
inline constexpr char16_t kUserContextData[] = u"UserContextData";
inline constexpr char16_t kNoNetworkErrorRetry[] = u"NO_NETWORK_ERROR_RETRY";
inline constexpr char16_t kNoNetworkErrorRetryCancel[] = u"NO_NETWORK_ERROR_RETRYCancel";
inline constexpr char16_t kProxyCredentialsUpdated[] = u"proxyCredentialsUpdated";
// Delivered by the notification component; see unc_engine.
inline constexpr char16_t kOnReceivingNotification[] = u"OnReceivingNotification";
}  // namespace container_event

// The core, which knows the applet's relative.
namespace core {
inline constexpr char16_t kGetAppletRelation[] = u"GetAppletRelation";
inline constexpr char16_t kRelativeName[] = u"relative_name";
inline constexpr char16_t kRelativeVersion[] = u"relative_version";
}  // namespace core

// The command centre.
namespace cmd_ctr {
inline constexpr char16_t kRegisterMsg[] = u"ZAMP.CmdCntr.registerMsg";
inline constexpr char16_t kGetConfigParamRequest[] = u"zamp.app.GetConfigParamRequest";
// The message type the engine registers; the command centre delivers every
// message of this type to the engine.
inline constexpr char16_t kNotificationsMessageType[] = u"zamp.notifications";
inline constexpr char16_t kGetConfigParamResponse[] = u"zamp.notifications.GetConfigParamResponse";
inline constexpr char16_t kGetServerConfigXml[] = u"zamp.notifications.GetServerConfigXml";
inline constexpr char16_t kResponseValuePath[] = u"//response/value";
}  // namespace cmd_ctr

// The notification component, which talks to the server side.
namespace unc_engine {
inline constexpr char16_t kName[] = u"UNCEngine";
inline constexpr char16_t kTargetVersion[] = u"1.0";
inline constexpr char16_t kRegisterObservers[] = u"RegisterObservers";
inline constexpr char16_t kUpdateNotifications[] = u"UpdateNotifications";
// The name under which it delivers server-side notifications to the engine.
inline constexpr char16_t kOnReceivingNotification[] = u"OnReceivingNotification";
}  // namespace unc_engine

// The analytics component.
namespace analytics {
inline constexpr char16_t kName[] = u"Analytics_CoreExt";
inline constexpr char16_t kTargetVersion[] = u"1.0";
inline constexpr char16_t kEtsSendEvent[] = u"zamp.analytics.ets.sendEvent";
inline constexpr char16_t kIngestSendEvent[] = u"zamp.analytics.ingest.sendEvent";
}  // namespace analytics

}  // namespace zendrel::NotificationEngine::host_components

#endif  // WEXA_HOST_HOST_COMPONENTS_H_
