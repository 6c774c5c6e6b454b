#include "host/cmd_ctr_sender.h"

#include <utility>

#include "host/container_message.h"
#include "host/host_components.h"

namespace zendrel::NotificationEngine {

CmdCtrSender::CmdCtrSender(const HostCallbacks* callbacks, std::u16string sourceId, std::u16string sourceVersion,
                           std::u16string sourceInstanceId)
    : callbacks_(callbacks),
      sourceId_(std::move(sourceId)),
      sourceVersion_(std::move(sourceVersion)),
      sourceInstanceId_(std::move(sourceInstanceId)) {}

bool CmdCtrSender::send(const std::u16string& name, const std::u16string& data, const std::u16string& targetName,
                        const std::u16string& targetVersion, const std::u16string& targetInstanceId) const {
  if (name.empty()) return false;
  ContainerMessage m;
  m.targetType = host_components::target_type::kCmdCtr;
  m.targetName = targetName;
  m.targetVersion = targetVersion;
  m.targetInstanceId = targetInstanceId;
  m.sourceId = sourceId_;
  m.sourceVersion = sourceVersion_;
  m.sourceInstanceId = sourceInstanceId_;
  m.name = name;
  m.data = data;
  m.oneWay = 1;
  std::u16string ignored;
  sendThroughHost(callbacks_, m, ignored);
  return true;
}

}  // namespace zendrel::NotificationEngine
