#include "applet/ne_core_message_bridge.h"

#include "applet/ne_applet_interface.h"
#include "host/cmd_ctr_sender.h"
#include "host/host_components.h"
#include "platform/com.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kBridgeName[] = u"NECoreMessageBridge";

// The message layer's two outgoing paths, both through the applet: its
// identity and host callbacks are fixed once it has initialised.
void sendOneWayToApplet(const std::u16string& name, const std::u16string& data, const std::u16string& targetName,
                        const std::u16string& targetVersion) {
  std::u16string ignored;
  NEAppletInterface::getInstance().sendToAppletOneWay(ignored, targetName, targetVersion, name, data);
}

bool sendThroughCommandCentre(const std::u16string& name, const std::u16string& data,
                              const std::u16string& targetName, const std::u16string& targetVersion) {
  // The applet's own sender; before the applet has initialised there is no
  // host to send to.
  const CmdCtrSender* sender = NEAppletInterface::getInstance().cmdCtrSender();
  return sender != nullptr && sender->send(name, data, targetName, targetVersion, u"");
}

bool serialise(vosk::XMLParser& parser, std::u16string& out) {
  std::u16string xml;
  if (!parser.getXMLString(xml)) return false;
  out = std::move(xml);
  return true;
}

}  // namespace

std::u16string NECoreMessageBridge::getName() const { return kBridgeName; }

void NECoreMessageBridge::registerMsg(const std::u16string& messageType) {
  std::u16string payload;
  if (!buildRegistration(messageType, payload)) payload.clear();
  sendThroughCommandCentre(host_components::cmd_ctr::kRegisterMsg, payload, u"", u"");
}

bool NECoreMessageBridge::sendToTarget(const std::u16string& name, const std::u16string& data,
                                       const std::u16string& targetName, const std::u16string& targetVersion,
                                       bool viaCommandCentre) {
  if (!viaCommandCentre && !targetName.empty()) {
    sendOneWayToApplet(name, data, targetName, targetVersion);
    return true;
  }
  return sendThroughCommandCentre(name, data, targetName, targetName.empty() ? std::u16string() : targetVersion);
}

bool NECoreMessageBridge::buildRegistration(const std::u16string& messageType, std::u16string& out) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  vosk::XmlNode root;
  return parser.initWithXMLString(u"<msgTypes/>") && parser.getRootNode(root) &&
         parser.addChildToNode(u"msgType", messageType, root) && serialise(parser, out);
}

bool NECoreMessageBridge::buildObserverList(const TypePairs& pairs, const std::u16string& deliveryNamespace,
                                            std::u16string& out) {
  if (deliveryNamespace.empty()) return false;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!parser.initWithXMLString(u"<data/>") || !parser.getRootNode(root)) return false;
  for (const auto& [type, subtype] : pairs) {
    // Each entry is built as a document of its own and grafted under data.
    vosk::XMLParser entry;
    vosk::XmlNode list;
    if (!entry.initWithXMLString(u"<observersList/>") || !entry.getRootNode(list) ||
        !entry.addChildToNode(u"type", type, list) || !entry.addChildToNode(u"subtype", subtype, list) ||
        !parser.addChildToNode(list, root)) {
      return false;
    }
  }
  return parser.addChildToNode(u"namespace", deliveryNamespace, root) && serialise(parser, out);
}

bool NECoreMessageBridge::buildUpdateEnvelope(std::u16string& out, const std::u16string& content,
                                              const std::u16string& target, const std::u16string& replyNamespace,
                                              const std::u16string& requestContext) {
  if (content.empty()) return false;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!parser.initWithXMLString(u"<data/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode(u"target", target, root) || !parser.addChildToNode(u"content", content, root)) {
    return false;
  }
  if (!replyNamespace.empty()) {
    vosk::XMLParser info;
    vosk::XmlNode infoRoot;
    if (!info.initWithXMLString(u"<additionalInfo/>") || !info.getRootNode(infoRoot)) return false;
    if (!requestContext.empty() && !info.addChildToNode(u"requestContext", requestContext, infoRoot)) return false;
    if (!info.addChildToNode(u"namespace", replyNamespace, infoRoot) || !parser.addChildToNode(infoRoot, root)) {
      return false;
    }
  }
  return serialise(parser, out);
}

}  // namespace zendrel::NotificationEngine
