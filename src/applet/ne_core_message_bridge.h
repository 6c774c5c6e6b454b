// NECoreMessageBridge: the one way out for every message the engine itself
// originates (to observers, "UNCEngine", "Analytics_CoreExt", the command
// centre). It picks one of the message layer's two paths: one-way to a
// named applet, or through the command centre. It also registers message
// types with the command centre and builds the two payloads that several
// components send to "UNCEngine".
//
// A bridge has no state: make one where it is needed and drop it after use.
// Any thread; each send builds its own message, and the only shared state
// read is the applet's identity and host callbacks, fixed at initialisation.
//
//   NECoreMessageBridge bridge;
//   bridge.registerMsg(u"zamp.notifications");
//   bridge.sendToTarget(u"RegisterObservers", list, u"UNCEngine", u"1.0", false);
//
// A lost message (no send callback, a null answer) is not reported.
#ifndef WEXA_APPLET_NE_CORE_MESSAGE_BRIDGE_H_
#define WEXA_APPLET_NE_CORE_MESSAGE_BRIDGE_H_

#include <string>
#include <utility>
#include <vector>

namespace zendrel::NotificationEngine {

class NECoreMessageBridge {
 public:
  using TypePairs = std::vector<std::pair<std::u16string, std::u16string>>;

  NECoreMessageBridge() = default;
  virtual ~NECoreMessageBridge() = default;
  NECoreMessageBridge(const NECoreMessageBridge&) = delete;
  NECoreMessageBridge& operator=(const NECoreMessageBridge&) = delete;

  // "NECoreMessageBridge".
  [[nodiscard]] virtual std::u16string getName() const;

  // Sends "ZAMP.CmdCntr.registerMsg" with a msgTypes document naming the
  // type, through the command centre with empty target fields.
  virtual void registerMsg(const std::u16string& messageType);

  // One-way to the named applet when viaCommandCentre is false and the
  // target name is not empty; through the command centre otherwise (with
  // the target version only when there is a target name). True when the
  // message was handed to the host; a message with an empty name is not
  // sent on the command-centre path.
  virtual bool sendToTarget(const std::u16string& name, const std::u16string& data,
                            const std::u16string& targetName, const std::u16string& targetVersion,
                            bool viaCommandCentre);

  // <msgTypes><msgType>type</msgType></msgTypes>.
  [[nodiscard]] static bool buildRegistration(const std::u16string& messageType, std::u16string& out);

  // <data><observersList><type/><subtype/></observersList>...<namespace/></data>,
  // one observersList per pair in list order. False, and `out` unchanged,
  // when the namespace is empty or the document cannot be built.
  [[nodiscard]] static bool buildObserverList(const TypePairs& pairs, const std::u16string& deliveryNamespace,
                                              std::u16string& out);

  // <data><target/><content/>[<additionalInfo>[<requestContext/>]<namespace/>
  // </additionalInfo>]</data>; additionalInfo only with a namespace,
  // requestContext only when given. False, and `out` unchanged, when the
  // content is empty or the document cannot be built.
  [[nodiscard]] static bool buildUpdateEnvelope(std::u16string& out, const std::u16string& content,
                                                const std::u16string& target, const std::u16string& replyNamespace,
                                                const std::u16string& requestContext);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_APPLET_NE_CORE_MESSAGE_BRIDGE_H_
