#include "host/analytics.h"

#include "applet/ne_core_message_bridge.h"
#include "host/host_components.h"
#include "platform/com.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kEmptyEvent[] = u"<event/>";
constexpr char16_t kIngestPrefix[] = u"hvd.";
namespace analytics = host_components::analytics;

// The context an ingest event carries when its sender gave too little.
const AnalyticsEvent::Pairs& defaultContext() {
  static const AnalyticsEvent::Pairs kContext = {
      {u"event.workflow", u"Debug"},
      {u"event.subtype", u"log"},
      {u"event.subcategory", u"HVD"},
      {u"event.type", u"debug"},
  };
  return kContext;
}

bool addParam(vosk::XMLParser& parser, const vosk::XmlNode& parent, const std::u16string& name,
              const std::u16string& value) {
  vosk::XmlNode param;
  return parser.addChildToNode(u"eventParam", value, parent, &param) &&
         parser.addAttributeToNode(param, u"name", name);
}

bool addParams(vosk::XMLParser& parser, const vosk::XmlNode& parent, const AnalyticsEvent::Pairs& pairs,
               const std::u16string& prefix) {
  for (const auto& [name, value] : pairs) {
    if (!addParam(parser, parent, prefix + name, value)) return false;
  }
  return true;
}

bool startDocument(vosk::XMLParser& parser, vosk::XmlNode& root) {
  return parser.initWithXMLString(kEmptyEvent) && parser.getRootNode(root);
}

}  // namespace

bool AnalyticsEvent::addParameter(const char16_t* name, const char16_t* value) {
  if (name == nullptr || value == nullptr) return false;
  parameters.emplace_back(name, value);
  return true;
}

bool AnalyticsEvent::addContextParameter(const char16_t* name, const char16_t* value) {
  if (name == nullptr || value == nullptr) return false;
  contextParameters.emplace_back(name, value);
  return true;
}

bool buildEtsPayload(const AnalyticsEvent& event, std::u16string& out) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!startDocument(parser, root)) return false;
  if (!parser.addChildToNode(u"eventCode", event.eventCode, root)) return false;
  const std::pair<const char16_t*, const std::u16string*> kOptional[] = {
      {u"eventSubCode", &event.eventSubCode},
      {u"userGuid", &event.userGuid},
      {u"eventReqActionCode", &event.eventReqActionCode},
      {u"userTID", &event.userTID},
      {u"blob", &event.blob},
  };
  for (const auto& [name, text] : kOptional) {
    if (!text->empty() && !parser.addChildToNode(name, *text, root)) return false;
  }
  vosk::XmlNode paramData;
  if (!parser.addChildToNode(u"eventParamData", u"", root, &paramData)) return false;
  if (!addParams(parser, paramData, event.parameters, u"")) return false;
  std::u16string xml;
  if (!parser.getXMLString(xml)) return false;
  out = std::move(xml);
  return true;
}

bool buildIngestPayload(const AnalyticsEvent& event, std::u16string& out) {
  AnalyticsEvent::Pairs fields = {{u"event_code", event.eventCode}};
  const std::pair<const char16_t*, const std::u16string*> kOptional[] = {
      {u"event_subcode", &event.eventSubCode},
      {u"userGuid", &event.userGuid},
      {u"eventReqActionCode", &event.eventReqActionCode},
      {u"userTID", &event.userTID},
      {u"blob", &event.blob},
  };
  for (const auto& [key, text] : kOptional) {
    if (!text->empty()) fields.emplace_back(key, *text);
  }
  AnalyticsEvent::Pairs context = event.contextParameters;
  if (context.size() < defaultContext().size()) {
    context.insert(context.end(), defaultContext().begin(), defaultContext().end());
  }

  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!startDocument(parser, root)) return false;
  vosk::XmlNode paramData;
  if (!parser.addChildToNode(u"eventParamData", u"", root, &paramData)) return false;
  if (!addParams(parser, paramData, event.parameters, kIngestPrefix)) return false;
  if (!addParams(parser, paramData, fields, kIngestPrefix)) return false;
  if (!addParams(parser, paramData, context, u"")) return false;
  std::u16string xml;
  if (!parser.getXMLString(xml)) return false;
  out = std::move(xml);
  return true;
}

void sendAnalyticsEvent(const std::u16string& eventCode, const std::map<std::u16string, std::u16string>& parameters) {
  AnalyticsEvent event(eventCode);
  // std::map keeps the names in ascending order.
  for (const auto& [name, value] : parameters) event.parameters.emplace_back(name, value);

  NECoreMessageBridge bridge;
  std::u16string ets;
  if (!buildEtsPayload(event, ets)) ets.clear();
  bridge.sendToTarget(analytics::kEtsSendEvent, ets, analytics::kName, analytics::kTargetVersion, false);
  std::u16string ingest;
  if (!buildIngestPayload(event, ingest)) ingest.clear();
  bridge.sendToTarget(analytics::kIngestSendEvent, ingest, analytics::kName, analytics::kTargetVersion, false);
}

}  // namespace zendrel::NotificationEngine
