// ContainerClient: sends the applet's requests to the container, by default
// to its business-logic observer.
//
//   ContainerClient client(u"WexaClient", u"1.0", u"1", u"K4Container_BL", u"", u"1.0", u"",
//                          applet.getHostCallbacks());
//   std::u16string profile;
//   if (client.getUserProfileXml(profile)) ...
//
// Its identity is fixed at construction; the callbacks belong to the owner
// and outlive the client. Any thread.
#ifndef WEXA_HOST_CONTAINER_CLIENT_H_
#define WEXA_HOST_CONTAINER_CLIENT_H_

#include <cstdint>
#include <string>

#include "host/host_callbacks.h"

namespace zendrel::NotificationEngine {

class ContainerClient {
 public:
  ContainerClient(std::u16string sourceId, std::u16string sourceVersion, std::u16string sourceInstanceId,
                  std::u16string defaultTargetName, std::u16string alternativeTargetName,
                  std::u16string targetVersion, std::u16string targetType, const HostCallbacks* callbacks);
  ContainerClient(const ContainerClient&) = delete;
  ContainerClient& operator=(const ContainerClient&) = delete;

  // Sends one request exactly as addressed by the identity (no sender field
  // is filled in): target type "Applet" when the identity's is empty; the
  // alternative target when asked for and known, else the default one. The
  // host's answer goes to `reply` (empty when none).
  void sendRequest(std::u16string& reply, const std::u16string& name, const std::u16string& data, uint8_t oneWay,
                   uint8_t flagC, bool useAlternativeTarget) const;

  // Asks for the signed-in user's profile document. False when the host
  // answered with nothing (empty or null).
  [[nodiscard]] bool getUserProfileXml(std::u16string& profile) const;

 private:
  const std::u16string sourceId_;
  const std::u16string sourceVersion_;
  const std::u16string sourceInstanceId_;
  const std::u16string defaultTargetName_;
  const std::u16string alternativeTargetName_;
  const std::u16string targetVersion_;
  const std::u16string targetType_;
  const HostCallbacks* const callbacks_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_HOST_CONTAINER_CLIENT_H_
