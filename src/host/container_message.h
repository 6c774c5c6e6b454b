// ContainerMessage: one message between the engine and the host, in the
// form the engine works with. It owns all its texts; HostMessageRecord is
// the boundary form that only points at texts.
//
//   ContainerMessage m;
//   m.targetType = host_components::target_type::kApplet;
//   m.targetName = u"UNCEngine";
//   m.name = u"RegisterObservers";
//   m.data = payload;
//   std::u16string reply;
//   sendThroughHost(callbacks, m, reply);
//
// A message is a value used by one thread at a time.
#ifndef WEXA_HOST_CONTAINER_MESSAGE_H_
#define WEXA_HOST_CONTAINER_MESSAGE_H_

#include <cstdint>
#include <string>

#include "host/host_callbacks.h"
#include "host/host_components.h"
#include "wexaclient/host.h"

namespace zendrel::NotificationEngine {

struct ContainerMessage {
  std::u16string targetType = host_components::target_type::kInvalid;
  std::u16string targetName;
  std::u16string targetVersion;
  std::u16string targetInstanceId;
  std::u16string sourceId;
  std::u16string sourceVersion;
  std::u16string sourceInstanceId;
  std::u16string extra;
  std::u16string name;
  std::u16string data;
  uint8_t oneWay = 0;
  uint8_t flagB = 1;
  uint8_t flagC = 0;
  uint8_t requestorFlag = 0;
  uint8_t flagE = 0;
  uint8_t flagF = 0;

  // The layout version of every record the engine sends.
  static constexpr int32_t kSentVersion = 3;

  // Reads a record the host delivered; the record must be deliverable
  // (isDeliverableRecord). Fields beyond the record's version are not read
  // and keep their made values.
  [[nodiscard]] static ContainerMessage fromRecord(const HostMessageRecord& record);

  // A version-3 record whose ten texts point into this message: valid while
  // the message lives and is not changed.
  [[nodiscard]] HostMessageRecord toRecord() const;

  // Whether a delivered message of this name carries a secret in its data
  // (the proxy credentials). The engine wipes its copies of such data when
  // it drops them; other messages pay nothing for it.
  [[nodiscard]] static bool carriesSecret(const std::u16string& name);
  // Overwrites the data's characters, its whole buffer, and empties it.
  void wipeData();
};

// True when the record and its nine texts from targetType to data are
// present (the only record processMessage dispatches).
[[nodiscard]] bool isDeliverableRecord(const HostMessageRecord* record);

// Hands the message to the host's send callback and puts the host's answer
// in `reply` (empty when there are no callbacks, no send callback or a null
// answer). A routine the host leaves in the release slot is called exactly
// once with the answer.
void sendThroughHost(const HostCallbacks* callbacks, const ContainerMessage& message, std::u16string& reply);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_HOST_CONTAINER_MESSAGE_H_
