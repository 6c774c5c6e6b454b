#include "requests/ne_base_request_handler.h"

#include <cstddef>
#include <utility>

#include "applet/ne_core_message_bridge.h"
#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEBaseRequestHandler";
constexpr char16_t kAppletTargetVersion[] = u"1.0";

RequestorInfo requestorOf(const std::unique_ptr<INERequest>& request) {
  return request != nullptr ? request->getRequestorInfo() : RequestorInfo{};
}

}  // namespace

NEBaseRequestHandler::NEBaseRequestHandler(std::unique_ptr<INERequest> request, NEGlobalData& global)
    : request_(std::move(request)),
      global_(global),
      sourceId_(requestorOf(request_).sourceId),
      sourceVersion_(requestorOf(request_).sourceVersion),
      requestorFlag_(requestorOf(request_).requestorFlag) {}

NEBaseRequestHandler::~NEBaseRequestHandler() = default;

bool NEBaseRequestHandler::loadRequestXml(vosk::XMLParser& parser, const char16_t* component) const {
  if (request_ == nullptr || !parser.initWithXMLString(request_->getRequestXml())) {
    vosk::logEngine(50, component, u"Could not create the xml from the arguments xml data");
    return false;
  }
  return true;
}

void NEBaseRequestHandler::getFieldValue(vosk::XMLParser& parser, const std::u16string& path,
                                         std::u16string& value) const {
  std::u16string found;
  if (!parser.stringValueForXQuery(path, found)) {
    vosk::logEngine(20, kComponent, u"\"%s\" field absent", path);
    found.clear();
  }
  value = std::move(found);
}

void NEBaseRequestHandler::getFieldValue(vosk::XMLParser& part, const std::u16string& path,
                                         const std::u16string& requestPath, std::u16string& value) const {
  std::u16string found;
  if (!part.stringValueForXQuery(path, found)) {
    vosk::logEngine(20, kComponent, u"\"%s\" field absent", requestPath);
    found.clear();
  }
  value = std::move(found);
}

bool NEBaseRequestHandler::getAppId(vosk::XMLParser& parser, const std::u16string& path,
                                    std::u16string& appId) const {
  return getAppId(parser, path, path, appId);
}

bool NEBaseRequestHandler::getAppId(vosk::XMLParser& part, const std::u16string& path,
                                    const std::u16string& requestPath, std::u16string& appId) const {
  std::u16string found;
  if (!part.stringValueForXQuery(path, found)) {
    vosk::logEngine(20, kComponent, u"\"%s\" field absent", requestPath);
    found = kDefaultAppId;
  }
  appId = NotificationObject::canonicalAppId(std::move(found));
  return true;
}

bool NEBaseRequestHandler::loadPart(vosk::XMLParser& parser, const std::u16string& path, vosk::XMLParser& part) {
  const vosk::XmlNode node = parser.getNodeForXQuery(path);
  std::u16string markup;
  return !node.empty() && parser.getXMLStringOfNode(node, markup) && part.initWithXMLString(markup);
}

bool NEBaseRequestHandler::getAppIds(vosk::XMLParser& parser, const std::u16string& listPath,
                                     const std::u16string& keyName, std::vector<std::u16string>& appIds) const {
  std::size_t count = 0;
  const vosk::XmlNodeList nodes = parser.getNodeListForXQuery(listPath, &count);
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
    if (node.empty()) continue;
    const vosk::StringMap text = parser.getMapOfNode(node);
    const auto it = text.find(keyName);
    appIds.push_back(NotificationObject::canonicalAppId(it == text.end() ? std::u16string() : it->second));
  }
  if (count == 0) appIds.emplace_back(kDefaultAppId);
  return true;
}

ObserverTarget NEBaseRequestHandler::makeObserverTarget(const std::u16string& observerNamespace) const {
  return ObserverTarget{observerNamespace, sourceId_, sourceVersion_, static_cast<uint8_t>(requestorFlag_)};
}

void NEBaseRequestHandler::recordRequestor(const std::u16string& observerNamespace) const {
  global_.currentRequestor.set(observerNamespace);
}

void NEBaseRequestHandler::sendToApplet(const std::u16string& name, const std::u16string& payload,
                                        const std::u16string& targetApplet) const {
  NECoreMessageBridge bridge;
  bridge.sendToTarget(name, payload, targetApplet, kAppletTargetVersion, false);
}

}  // namespace zendrel::NotificationEngine
