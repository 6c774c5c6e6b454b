// CmdCtrSender: sends one-way messages through the container's command
// centre, which forwards them by message type.
//
//   CmdCtrSender sender(applet.getHostCallbacks(), id, version, instanceId);
//   sender.send(u"ZAMP.CmdCntr.registerMsg", msgTypesXml, u"", u"", u"");
//
// The callbacks belong to the owner and outlive the sender. Any thread.
#ifndef WEXA_HOST_CMD_CTR_SENDER_H_
#define WEXA_HOST_CMD_CTR_SENDER_H_

#include <string>

#include "host/host_callbacks.h"

namespace zendrel::NotificationEngine {

class CmdCtrSender {
 public:
  CmdCtrSender(const HostCallbacks* callbacks, std::u16string sourceId, std::u16string sourceVersion,
               std::u16string sourceInstanceId);
  CmdCtrSender(const CmdCtrSender&) = delete;
  CmdCtrSender& operator=(const CmdCtrSender&) = delete;

  // Sends one-way with target type "CmdCtr" and discards the answer. False,
  // and nothing is sent, when `name` is empty.
  bool send(const std::u16string& name, const std::u16string& data, const std::u16string& targetName,
            const std::u16string& targetVersion, const std::u16string& targetInstanceId) const;

 private:
  const HostCallbacks* const callbacks_;
  const std::u16string sourceId_;
  const std::u16string sourceVersion_;
  const std::u16string sourceInstanceId_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_HOST_CMD_CTR_SENDER_H_
