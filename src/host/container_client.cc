/*
 * Combines a sender and target identity fixed at construction with a name and data given per call,
 * and passes the result to the host through sendThroughHost. sendRequest builds a new message each
 * time and writes no member; getUserProfileXml is one such request whose answer is the result.
 */
#include "host/container_client.h"

#include <utility>

#include "host/container_message.h"
#include "host/host_components.h"

namespace zendrel::NotificationEngine {

ContainerClient::ContainerClient(std::u16string sourceId, std::u16string sourceVersion,
                                 std::u16string sourceInstanceId, std::u16string defaultTargetName,
                                 std::u16string alternativeTargetName, std::u16string targetVersion,
                                 std::u16string targetType, const HostCallbacks* callbacks)
    : sourceId_(std::move(sourceId)),
      sourceVersion_(std::move(sourceVersion)),
      sourceInstanceId_(std::move(sourceInstanceId)),
      defaultTargetName_(std::move(defaultTargetName)),
      alternativeTargetName_(std::move(alternativeTargetName)),
      targetVersion_(std::move(targetVersion)),
      targetType_(std::move(targetType)),
      callbacks_(callbacks) {}

void ContainerClient::sendRequest(std::u16string& reply, const std::u16string& name, const std::u16string& data,
                                  uint8_t oneWay, uint8_t flagC, bool useAlternativeTarget) const {
  ContainerMessage m;
  m.targetType = targetType_.empty() ? std::u16string(host_components::target_type::kApplet) : targetType_;
  // Both conditions must hold: with an empty alternativeTargetName_, a call that passes true still
  // goes to defaultTargetName_.
  m.targetName =
      useAlternativeTarget && !alternativeTargetName_.empty() ? alternativeTargetName_ : defaultTargetName_;
  m.targetVersion = targetVersion_;
  m.sourceId = sourceId_;
  m.sourceVersion = sourceVersion_;
  m.sourceInstanceId = sourceInstanceId_;
  m.name = name;
  m.data = data;
  m.oneWay = oneWay;
  m.flagC = flagC;
  sendThroughHost(callbacks_, m, reply);
}

bool ContainerClient::getUserProfileXml(std::u16string& profile) const {
  // oneWay is 0 because the answer is wanted. The send clears profile first, so text left in it
  // from an earlier call cannot pass for a new answer.
  sendRequest(profile, host_components::container::kGetUserProfileXml, u"", 0, 0, false);
  return !profile.empty();
}

}  // namespace zendrel::NotificationEngine
