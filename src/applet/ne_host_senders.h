// The host-only messages and who may send them. A host-only message is one
// that speaks for the host: a container event, a command-centre answer, or
// the notifications that "UNCEngine" delivers from the server. Any other
// application can send a message of any name through the host, so the
// engine acts on these only when their sender id is one the integrator
// trusts.
//
// One table says, per message name, which sender it must come from:
// - "OnReceivingNotification" only ever from "UNCEngine";
// - every other host-only name from one of the ids that the arguments
//   document of initialize names in `hostSenderIds` (a comma-separated
//   list). Without that setting any sender is accepted, as before, and the
//   applet says once at initialize that host messages are not checked.
//
//   HostSenderPolicy policy;
//   policy.configure(u"K4Container, CmdCtr");    // once, at initialize
//   if (!policy.accepts(name, message.sourceId)) { /* refuse, change nothing */ }
//
// Thread model: configure() runs once in initialize, before any message;
// accepts() is then read-only and may run on any thread.
#ifndef WEXA_APPLET_NE_HOST_SENDERS_H_
#define WEXA_APPLET_NE_HOST_SENDERS_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zendrel::NotificationEngine {

// Who may send a host-only message.
enum class HostSender {
  kUncEngine,      // the notification component, by its name "UNCEngine"
  kHostComponent,  // one of the ids named in hostSenderIds
};

struct HostOnlyMessage {
  const char16_t* name;
  HostSender sender;
};

// Every host-only message the engine acts on, with its sender.
[[nodiscard]] std::span<const HostOnlyMessage> hostOnlyMessages();
// The entry of `name`, or nullopt when the name is no host-only message.
[[nodiscard]] std::optional<HostSender> hostSenderOf(const std::u16string& name);

class HostSenderPolicy {
 public:
  // The ids of a hostSenderIds text: split at commas, blanks around each id
  // dropped, empty entries left out. A text with no id leaves the policy
  // unconfigured (any sender accepted).
  void configure(const std::u16string& idList);
  // True when hostSenderIds named at least one id.
  [[nodiscard]] bool configured() const { return !hostIds_.empty(); }
  // Whether a message of `name` from `sourceId` may be acted on. Names that
  // are no host-only message are always accepted here (the engine
  // messages of observers); "OnReceivingNotification" only from
  // "UNCEngine"; the other host-only names from a configured id, or from
  // anyone while no id is configured.
  [[nodiscard]] bool accepts(const std::u16string& name, const std::u16string& sourceId) const;
  [[nodiscard]] const std::vector<std::u16string>& hostIds() const { return hostIds_; }

 private:
  std::vector<std::u16string> hostIds_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_APPLET_NE_HOST_SENDERS_H_
