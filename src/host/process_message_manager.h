// ProcessMessageManager: the applet's message layer. It keeps the host's
// callbacks and the applet's identity from the arguments document,
// dispatches delivered messages by name to registered handlers and offers
// the operations through which the applet sends messages to the host.
//
//   class MyApplet : public ProcessMessageManager {
//     int32_t onInitialize(const std::u16string& args, const HostInitRecord* init) override {
//       ProcessMessageManager::onInitialize(args, init);
//       registerHandler(u"StartUp", [](std::u16string) { return HandlerReply::constant(u"Success"); });
//       return 0;
//     }
//   };
//
// Threads: onInitialize runs once on the host's thread before any message
// arrives; it is the only writer of the handler table, the identity and the
// callbacks, which every thread may read afterwards. Sends may run on any
// thread at the same time. The relative operations (sendToRelative,
// sendMessageToRelative) are for one thread at a time.
#ifndef WEXA_HOST_PROCESS_MESSAGE_MANAGER_H_
#define WEXA_HOST_PROCESS_MESSAGE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "host/container_message.h"
#include "host/host_callbacks.h"
#include "wexaclient/host.h"

namespace zendrel::NotificationEngine {

// The result of a message handler: constant text (`staticText`, handed to
// the host as it is) or, when that is null, the owned `text`.
struct HandlerReply {
  std::u16string text;
  const char16_t* staticText = nullptr;

  [[nodiscard]] static HandlerReply constant(const char16_t* text) { return HandlerReply{{}, text}; }
  [[nodiscard]] static HandlerReply owned(std::u16string text) { return HandlerReply{std::move(text), nullptr}; }
};

// A handler gets its own copy of the message data.
using MessageHandler = std::function<HandlerReply(std::u16string data)>;

class ProcessMessageManager {
 public:
  ProcessMessageManager() = default;
  virtual ~ProcessMessageManager() = default;
  ProcessMessageManager(const ProcessMessageManager&) = delete;
  ProcessMessageManager& operator=(const ProcessMessageManager&) = delete;

  // Keeps words 2 to 5 of `init` (when not null), installs its logging
  // callback for the utility library and reads the identity from the
  // arguments document. A path that does not match, or a document that does
  // not parse, leaves the member(s) empty. Returns 1.
  virtual int32_t onInitialize(const std::u16string& arguments, const HostInitRecord* init);
  // The lowest level the host records, from the logLevel element of the
  // arguments document: 0 (every line) when absent or not a whole number
  // of up to three digits. Any thread; parses the document on its own.
  [[nodiscard]] static int32_t lowestLogLevelOf(const std::u16string& arguments);
  // Forgets the handlers, the callbacks and the identity, and gives up the
  // initialisation's claim: the next initialisation starts afresh. Returns
  // 0.
  virtual int32_t onFinalize(const std::u16string& text);
  // Runs the handler registered for `name` and moves its answer into
  // `reply`; true when there was one. An unknown name is logged and leaves
  // `reply` as it was.
  virtual bool onProcessMessage(const std::u16string& name, const std::u16string& data, HandlerReply& reply,
                                const ContainerMessage& message);
  [[nodiscard]] virtual const HostCallbacks* getHostCallbacks() const;

  // Fills each empty sender field from the applet's identity and sends.
  // Every send leaves the host's answer in `reply` (empty when none).
  virtual void sendMessage(std::u16string& reply, ContainerMessage message);
  virtual void sendToCore(std::u16string& reply, const std::u16string& name, const std::u16string& data);
  virtual void sendToCoreOneWay(std::u16string& reply, const std::u16string& name, const std::u16string& data);
  virtual void sendToContainer(std::u16string& reply, const std::u16string& name, const std::u16string& data);
  virtual void sendToContainerOneWay(std::u16string& reply, const std::u16string& name,
                                     const std::u16string& data);
  virtual void sendToApplet(std::u16string& reply, const std::u16string& targetName,
                            const std::u16string& targetVersion, const std::u16string& name,
                            const std::u16string& data);
  virtual void sendToAppletOneWay(std::u16string& reply, const std::u16string& targetName,
                                  const std::u16string& targetVersion, const std::u16string& name,
                                  const std::u16string& data);
  virtual void sendToRelative(std::u16string& reply, const std::u16string& name, const std::u16string& data,
                              uint8_t oneWay);
  // Addresses the message to the relative applet, asking the core who that
  // is until it has answered once, and sends it through sendMessage. While
  // the relative is unknown the message goes out with empty target name and
  // version.
  virtual void sendMessageToRelative(std::u16string& reply, ContainerMessage message);

  // Inserts or replaces the handler of `name` (exact, case-sensitive).
  void registerHandler(const std::u16string& name, MessageHandler handler);

  // True for the first caller only: the host boundary initialises the
  // applet once, whatever the host calls.
  [[nodiscard]] bool claimInitialization() { return !initializationClaimed_.exchange(true); }
  // True between a claimed initialisation and finalize.
  [[nodiscard]] bool initializationClaimed() const { return initializationClaimed_.load(); }

  [[nodiscard]] bool isHighDPI() const { return isHighDPI_; }
  [[nodiscard]] const std::u16string& appletID() const { return appletID_; }
  [[nodiscard]] const std::u16string& appletVersion() const { return appletVersion_; }
  [[nodiscard]] const std::u16string& appletInstanceID() const { return appletInstanceID_; }
  [[nodiscard]] const std::u16string& appletDIR() const { return appletDIR_; }
  [[nodiscard]] const std::u16string& relativeName() const { return relativeName_; }
  [[nodiscard]] const std::u16string& relativeVersion() const { return relativeVersion_; }

 protected:
  bool isHighDPI_ = false;
  std::u16string appletID_;
  std::u16string appletVersion_;
  std::u16string appletInstanceID_;
  std::u16string appletDIR_;
  HostCallbacks hostCallbacks_;
  std::u16string relativeName_;
  std::u16string relativeVersion_;

 private:
  // Ordered by plain code-unit comparison.
  std::map<std::u16string, MessageHandler> handlers_;
  std::atomic<bool> initializationClaimed_{false};
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_HOST_PROCESS_MESSAGE_MANAGER_H_
