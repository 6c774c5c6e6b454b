#include "applet/ne_applet_interface.h"

#include <algorithm>
#include <iterator>

#include "applet/ne_profile_refresher.h"
#include "engine/ne_manager.h"
#include "host/host_components.h"
#include "platform/com.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

namespace event = host_components::container_event;

constexpr char16_t kComponent[] = u"NEAppletInterface";
constexpr char16_t kHostSenderIdsPath[] = u"//CommandLineArguments/hostSenderIds";

// The hostSenderIds text of the arguments document; empty when it has none.
std::u16string hostSenderIdsOf(const std::u16string& arguments) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  std::u16string ids;
  if (parser.initWithXMLString(arguments)) (void)parser.stringValueForXQuery(kHostSenderIdsPath, ids);
  return ids;
}

}  // namespace

NEAppletInterface& NEAppletInterface::getInstance() {
  static NEAppletInterface applet;
  return applet;
}

NEAppletInterface::NEAppletInterface() = default;

NEAppletInterface::~NEAppletInterface() = default;

std::span<const NEAppletInterface::ContainerEvent> NEAppletInterface::containerEvents() {
  static constexpr ContainerEvent kEvents[] = {
      {event::kStartUp, &NEAppletInterface::onStartUp},
      {event::kSignInComplete, &NEAppletInterface::onSignInComplete},
      {event::kTavBrowserRestarted, &NEAppletInterface::onTavBrowserRestarted},
      {event::kSigningOut, &NEAppletInterface::onStartUp},
      {event::kSignOutComplete, &NEAppletInterface::onSignOutComplete},
      {event::kCanQuit, &NEAppletInterface::onCanQuit},
      {event::kShuttingDown, &NEAppletInterface::onShuttingDown},
      {event::kFreezePanel, &NEAppletInterface::onFreezePanel},
      {event::kUnFreezePanel, &NEAppletInterface::onUnFreezePanel},
      {event::kUpdateUserProfile, &NEAppletInterface::onUpdateUserProfile},
      {event::kOnInvalidateUserProfile, &NEAppletInterface::onInvalidateUserProfile},
      {event::kUserContextData, &NEAppletInterface::onUserContextData},
      {event::kNoNetworkErrorRetry, &NEAppletInterface::onNetworkErrorRetry},
      {event::kNoNetworkErrorRetryCancel, &NEAppletInterface::onNetworkErrorRetry},
      {event::kProxyCredentialsUpdated, &NEAppletInterface::onProxyCredentialsUpdated},
      {event::kOnReceivingNotification, &NEAppletInterface::onReceivingNotification},
  };
  return kEvents;
}

bool NEAppletInterface::isContainerEvent(const std::u16string& name) {
  const auto events = containerEvents();
  return std::any_of(events.begin(), events.end(), [&](const ContainerEvent& e) { return name == e.name; });
}

int32_t NEAppletInterface::onInitialize(const std::u16string& arguments, const HostInitRecord* init) {
  (void)ProcessMessageManager::onInitialize(arguments, init);
  hostSenders_.configure(hostSenderIdsOf(arguments));
  if (!hostSenders_.configured()) {
    vosk::logEngine(30, kComponent, u"No hostSenderIds given: host messages are accepted from any sender");
  }
  containerClient_ = std::make_unique<ContainerClient>(
      appletID_, appletVersion_, appletInstanceID_, host_components::container::kBusinessLogicObserver, u"",
      host_components::container::kTargetVersion, u"", getHostCallbacks());
  cmdCtrSender_ = std::make_unique<CmdCtrSender>(getHostCallbacks(), appletID_, appletVersion_, appletInstanceID_);
  for (const ContainerEvent& e : containerEvents()) {
    registerHandler(e.name, [this, handler = e.handler](std::u16string data) {
      return (this->*handler)(std::move(data));
    });
  }
  startNotificationEngine();
  return 0;
}

void NEAppletInterface::startNotificationEngine() {
  // Both exist before the worker thread that uses them starts.
  (void)NEGlobalData::instance();
  // The engine manager logs, registers "zamp.notifications" with the command
  // centre, sets the default configuration and starts the worker thread;
  // it logs nothing when the thread cannot start.
  (void)NEManager::instance().startNotificationEngine();
}

int32_t NEAppletInterface::onFinalize(const std::u16string& text) {
  // finalize before any initialize has nothing to stop.
  if (initializationClaimed()) {
    // The engine stops (if the host did not deliver "ShuttingDown") and
    // goes back to its state before the first start: a host that restarts
    // its plug-in, with the library kept loaded or loaded again, gets a
    // new engine from its next initialize.
    NEProfileRefresher::instance().shutdown();
    NEManager::instance().stopForRestart();
    NEProfileRefresher::instance().restart();
    containerClient_.reset();
    cmdCtrSender_.reset();
    hostSenders_.configure(u"");
  }
  (void)ProcessMessageManager::onFinalize(text);
  // The host may end the process after this: the store's file is made whole
  // by itself, its write-ahead log copied in.
  NEGlobalData::instance().localDataManager.checkpoint();
  return 0;
}

bool NEAppletInterface::onProcessMessage(const std::u16string& name, const std::u16string& data,
                                         HandlerReply& reply, const ContainerMessage& message) {
  if (!hostSenders_.accepts(name, message.sourceId)) {
    vosk::logEngine(40, kComponent, u"Refused host message %s from sender: %s", name, message.sourceId);
    if (isContainerEvent(name)) reply = HandlerReply::constant(kReplyFailure);
    return true;
  }
  if (isContainerEvent(name)) return ProcessMessageManager::onProcessMessage(name, data, reply, message);
  // An engine message: the reply stays empty.
  NEManager& manager = NEManager::instance();
  if (name == host_components::cmd_ctr::kGetConfigParamResponse) {
    manager.handleConfigParamResponse(data);
  } else if (name == host_components::cmd_ctr::kGetServerConfigXml) {
    manager.handleServerConfigXml(data);
  } else {
    manager.processEngineMessage(name, data, message.sourceId, message.sourceVersion, message.requestorFlag);
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
