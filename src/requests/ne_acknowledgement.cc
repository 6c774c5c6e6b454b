#include "requests/ne_acknowledgement.h"

#include "platform/com.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kInternalErrorXml[] = u"<error>Internal error occured.</error>";

bool build(const std::u16string& kind, const std::u16string& requestContext, const std::u16string& notificationId,
           std::u16string& out) {
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!parser.initWithXMLString(u"<NEMessage></NEMessage>") || !parser.getRootNode(root)) return false;
  if (!kind.empty() && !parser.addChildToNode(u"NEAction", kind, root)) return false;
  if (!requestContext.empty() && !parser.addChildToNode(u"request-context", requestContext, root)) return false;
  return parser.addChildToNode(u"notification-id", notificationId, root) && parser.getXMLString(out);
}

}  // namespace

std::u16string serverAcknowledgementKind(const std::u16string& method) {
  if (method == u"UPDATE") return kUpdateServerNotificationAck;
  if (method == u"POST") return kPostServerNotificationAck;
  return {};
}

bool buildAcknowledgementXml(const char16_t* component, vosk::LogFormat<> missingContextLine,
                             const std::u16string& kind, const std::u16string& requestContext,
                             const std::u16string& notificationId, std::u16string& out) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  if (requestContext.empty()) vosk::logEngine<>(40, component, missingContextLine);
  std::u16string xml;
  if (!build(kind, requestContext, notificationId, xml)) {
    vosk::logEngine(40, component, u"Not able to generate xml");
    out = kInternalErrorXml;
    return false;
  }
  out = std::move(xml);
  return true;
}

}  // namespace zendrel::NotificationEngine
