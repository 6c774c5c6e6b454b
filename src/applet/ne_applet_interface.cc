#include "applet/ne_applet_interface.h"

#include <algorithm>
#include <iterator>

#include "applet/ne_core_message_bridge.h"
#include "host/host_components.h"
#include "state/ne_global_data.h"
#include "utils/log.h"

namespace zendrel::NotificationEngine {
namespace {

namespace event = host_components::container_event;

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
  NEGlobalData& global = NEGlobalData::instance();
  vosk::logEngine(10, u"NEManager", u"NEManager::startNotificationEngine");
  NECoreMessageBridge().registerMsg(host_components::cmd_ctr::kNotificationsMessageType);
  if (global.configurationPending.load()) (void)global.configurationManager.setDefaultConfiguration();
}

int32_t NEAppletInterface::onFinalize(const std::u16string& text) {
  (void)ProcessMessageManager::onFinalize(text);
  return 0;
}

bool NEAppletInterface::onProcessMessage(const std::u16string& name, const std::u16string& data,
                                         HandlerReply& reply, const ContainerMessage& message) {
  if (isContainerEvent(name)) return ProcessMessageManager::onProcessMessage(name, data, reply, message);
  return ProcessMessageManager::onProcessMessage(name, data, reply, message);
}

}  // namespace zendrel::NotificationEngine
