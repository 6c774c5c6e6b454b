// NEAppletInterface: the plug-in's single applet object, where the
// container's events meet the engine. Every call of the host reaches it.
//
// onInitialize sets up the message layer, creates the ContainerClient and
// the CmdCtrSender it owns, registers one handler per container event and
// starts the engine (its worker thread last). onProcessMessage runs the
// handler of a container event on the host's thread and answers with a
// constant text; every other name is an engine message and goes to the
// engine manager, with the empty reply.
//
//   NEAppletInterface::getInstance().onInitialize(arguments, init);
//   NEAppletInterface::getInstance().onProcessMessage(name, data, reply, message);
//
// Created on first use (thread-safe), destroyed when the library unloads.
// Thread model: onInitialize runs once, before any message; the handlers run
// on whichever host thread delivers the message, possibly several at once;
// they change no member of the applet.
#ifndef WEXA_APPLET_NE_APPLET_INTERFACE_H_
#define WEXA_APPLET_NE_APPLET_INTERFACE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "applet/ne_host_senders.h"
#include "host/cmd_ctr_sender.h"
#include "host/container_client.h"
#include "host/process_message_manager.h"

namespace zendrel::NotificationEngine {

// The constant replies of the container events, handed to the host as they
// are.
inline constexpr char16_t kReplySuccess[] = u"Success";
inline constexpr char16_t kReplyFailure[] = u"Failure";
inline constexpr char16_t kReplyCanQuit[] = u"<response><canQuit>1</canQuit></response>";

class NEAppletInterface : public ProcessMessageManager {
 public:
  [[nodiscard]] static NEAppletInterface& getInstance();

  ~NEAppletInterface() override;

  // The base part, the ContainerClient and the CmdCtrSender, the sixteen
  // container events, then the engine: registration of the message type
  // "zamp.notifications" with the command centre, the default configuration
  // while none has been applied, the worker thread. Returns 0.
  int32_t onInitialize(const std::u16string& arguments, const HostInitRecord* init) override;
  // Also reads the accepted host senders (`hostSenderIds`) of the
  // arguments document, once.
  // Returns 0; the engine stops on "ShuttingDown", not here.
  int32_t onFinalize(const std::u16string& text) override;
  // A host-only message from a sender the sender table does not accept is
  // refused: logged at level 40 with the sender, nothing changes, and a
  // container event answers "Failure". A container event runs its handler.
  // Any other name is an engine message: the two configuration answers go straight to the engine
  // manager, everything else through processEngineMessage with the
  // message's sender id, sender version and requestor flag; the reply stays
  // empty. Always true.
  bool onProcessMessage(const std::u16string& name, const std::u16string& data, HandlerReply& reply,
                        const ContainerMessage& message) override;

  // True for the names of the container events.
  [[nodiscard]] static bool isContainerEvent(const std::u16string& name);

  // The command-centre sender, made by onInitialize before the worker thread
  // starts and read-only afterwards; null before that.
  [[nodiscard]] const CmdCtrSender* cmdCtrSender() const { return cmdCtrSender_.get(); }
  // Which senders speak for the host; set by onInitialize, read-only after.
  [[nodiscard]] const HostSenderPolicy& hostSenders() const { return hostSenders_; }

 private:
  using EventHandler = HandlerReply (NEAppletInterface::*)(std::u16string data);
  struct ContainerEvent {
    const char16_t* name;
    EventHandler handler;
  };

  NEAppletInterface();

  // The sixteen container events in the order they are registered.
  [[nodiscard]] static std::span<const ContainerEvent> containerEvents();
  void startNotificationEngine();

  // Container events (ne_container_events.cc).
  HandlerReply onStartUp(std::u16string data);
  HandlerReply onSignInComplete(std::u16string data);
  HandlerReply onTavBrowserRestarted(std::u16string data);
  HandlerReply onSignOutComplete(std::u16string data);
  HandlerReply onCanQuit(std::u16string data);
  HandlerReply onShuttingDown(std::u16string data);
  HandlerReply onFreezePanel(std::u16string data);
  HandlerReply onUnFreezePanel(std::u16string data);
  HandlerReply onUpdateUserProfile(std::u16string data);
  HandlerReply onInvalidateUserProfile(std::u16string data);
  HandlerReply onNetworkErrorRetry(std::u16string data);

  // Host replies (ne_host_reply_handlers.cc).
  HandlerReply onProxyCredentialsUpdated(std::u16string data);
  HandlerReply onUserContextData(std::u16string data);
  HandlerReply onReceivingNotification(std::u16string data);

  std::unique_ptr<ContainerClient> containerClient_;
  std::unique_ptr<CmdCtrSender> cmdCtrSender_;
  HostSenderPolicy hostSenders_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_APPLET_NE_APPLET_INTERFACE_H_
