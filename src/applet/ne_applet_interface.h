// NEAppletInterface: the plug-in's single applet object. Every call of the
// host reaches it; for now it is the bare message layer of
// ProcessMessageManager.
//
//   NEAppletInterface::getInstance().onInitialize(arguments, init);
//
// Created on first use (thread-safe), destroyed when the library unloads.
#ifndef WEXA_APPLET_NE_APPLET_INTERFACE_H_
#define WEXA_APPLET_NE_APPLET_INTERFACE_H_

#include "host/process_message_manager.h"

namespace zendrel::NotificationEngine {

class NEAppletInterface : public ProcessMessageManager {
 public:
  [[nodiscard]] static NEAppletInterface& getInstance();

 private:
  NEAppletInterface() = default;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_APPLET_NE_APPLET_INTERFACE_H_
