#include "requests/ne_observer_request_handler.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "applet/ne_core_message_bridge.h"
#include "host/host_components.h"
#include "notifications/ne_observers.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

namespace unc = host_components::unc_engine;

constexpr char16_t kComponent[] = u"NEObserverRequestHandler";

// A type or subtype that may never be registered.
constexpr char16_t kNullType[] = u"NULL_TYPE";

constexpr char16_t kTypePath[] = u"/NEMessage/type";
constexpr char16_t kSubTypePath[] = u"/NEMessage/sub-type";
constexpr char16_t kNamespacePath[] = u"/NEMessage/observer-namespace";
constexpr char16_t kAppIdsPath[] = u"/NEMessage/app-ids/app-id";
constexpr char16_t kConditionsPath[] = u"/NEMessage/conditions";
constexpr char16_t kObserverListPath[] = u"/NEMessage/Observers/Observer";
constexpr char16_t kObserverPrefix[] = u"/NEMessage/Observers/Observer[";
constexpr char16_t kAppIdKey[] = u"app-id";

bool isNullType(const std::u16string& type, const std::u16string& subtype) {
  return type == kNullType || subtype == kNullType;
}

std::u16string decimal(std::size_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

bool NEObserverRequestHandler::executeRequest() {
  const int32_t actionId = request().getActionId(request().getAction());
  vosk::XMLParser parser;
  if (!loadRequestXml(parser, kComponent)) return false;
  switch (actionId) {
    case action::kRegisterObserver:
      return registerObserver(parser);
    case action::kRegisterObservers:
      return registerObservers(parser);
    case action::kUnregisterObserver:
      return unregisterObserver(parser);
    default:
      vosk::logEngine(40, kComponent, u"Requested Incorrect Action. Not able to handle request");
      return false;
  }
}

bool NEObserverRequestHandler::registerObserver(vosk::XMLParser& parser) {
  vosk::logEngine(30, kComponent, u"Processing Observer Register Request");
  std::u16string type;
  std::u16string subtype;
  std::u16string observerNamespace;
  getFieldValue(parser, kTypePath, type);
  getFieldValue(parser, kSubTypePath, subtype);
  getFieldValue(parser, kNamespacePath, observerNamespace);
  recordRequestor(observerNamespace);
  if (observerNamespace.empty()) {
    vosk::logEngine(40, kComponent, u"Observer NameSpace field found Empty. Cannot process request");
    return false;
  }

  ObserverTarget target = makeObserverTarget(observerNamespace);
  std::vector<std::u16string> appIds;
  getAppIds(parser, kAppIdsPath, kAppIdKey, appIds);
  std::u16string conditions;  // read for its log line only: conditions are not kept
  getFieldValue(parser, kConditionsPath, conditions);

  if (isNullType(type, subtype)) {
    vosk::logEngine(40, kComponent, u"Cannot register Observer with Notification Type or SubType field as NULL_TYPE.");
    return false;
  }

  const NEObservers observer(type, subtype, std::move(appIds), std::move(target));
  if (!global().localDataManager.registerObserver(observer)) {
    vosk::logEngine(40, kComponent, u"Unable to complete Observer Registration");
    return false;
  }
  vosk::logEngine(10, kComponent, u"Observer Registered Successfully");
  sendRegistrationNotice({{type, subtype}});
  return true;
}

bool NEObserverRequestHandler::registerObservers(vosk::XMLParser& parser) {
  vosk::logEngine(30, kComponent, u"Processing Observers Register Request");
  std::size_t count = 0;
  const vosk::XmlNodeList entries = parser.getNodeListForXQuery(kObserverListPath, &count);
  if (count == 0) {
    vosk::logEngine(40, kComponent, u"Observer list empty");
    return false;
  }

  std::u16string observerNamespace;
  getFieldValue(parser, kNamespacePath, observerNamespace);
  recordRequestor(observerNamespace);
  if (observerNamespace.empty()) {
    vosk::logEngine(40, kComponent, u"Observers NameSpace field found Empty. Cannot process request");
    return false;
  }

  std::vector<std::unique_ptr<INEObservers>> observers;
  for (std::size_t i = 0; i < count; ++i) {
    const std::u16string prefix = kObserverPrefix + decimal(i);
    // Each entry is read from a document of its own: a path with a position
    // walks every entry before that one, so reading the entries from the
    // whole request would cost the square of their number.
    vosk::XMLParser entry;
    std::u16string markup;
    const vosk::XmlNode node = parser.getNodeAtIndexFromNodeList(entries, i);
    const bool own = !node.empty() && parser.getXMLStringOfNode(node, markup) && entry.initWithXMLString(markup);
    vosk::XMLParser& source = own ? entry : parser;
    const auto path = [&](const char16_t* field) {
      return own ? std::u16string(u"/Observer/") + field : prefix + u"]/" + field;
    };
    std::u16string type;
    std::u16string subtype;
    getFieldValue(source, path(u"type"), prefix + u"]/type", type);
    getFieldValue(source, path(u"sub-type"), prefix + u"]/sub-type", subtype);
    std::vector<std::u16string> appIds;
    getAppIds(source, path(u"app-ids/app-id"), kAppIdKey, appIds);
    std::u16string conditions;  // read for its log line only
    getFieldValue(source, path(u"conditions"), prefix + u"]/conditions", conditions);
    ObserverTarget target = makeObserverTarget(observerNamespace);
    // A reserved type is skipped silently; the other entries still count.
    if (isNullType(type, subtype)) continue;
    observers.push_back(std::make_unique<NEObservers>(type, subtype, std::move(appIds), std::move(target)));
  }

  if (global().localDataManager.registerObservers(observers)) {
    vosk::logEngine(10, kComponent, u"Observers Registered Successfully");
  } else {
    vosk::logEngine(40, kComponent, u"Unable to complete Observers Registration");
  }
  return true;
}

bool NEObserverRequestHandler::unregisterObserver(vosk::XMLParser& parser) {
  std::u16string type;
  std::u16string subtype;
  std::u16string observerNamespace;
  getFieldValue(parser, kTypePath, type);
  getFieldValue(parser, kSubTypePath, subtype);
  getFieldValue(parser, kNamespacePath, observerNamespace);
  recordRequestor(observerNamespace);
  if (observerNamespace.empty()) {
    vosk::logEngine(40, kComponent, u"Observer NameSpace field found Empty. Cannot process request");
    return false;
  }

  ObserverTarget target = makeObserverTarget(observerNamespace);
  std::vector<std::u16string> appIds;
  getAppIds(parser, kAppIdsPath, kAppIdKey, appIds);
  vosk::logEngine(30, kComponent, u"Processing UnRegister Request");

  // The registry applies its own wildcard rules; NULL_TYPE is not refused here.
  const NEObservers observer(type, subtype, std::move(appIds), std::move(target));
  if (!global().localDataManager.unregisterObserver(observer)) {
    vosk::logEngine(40, kComponent, u"Unable to complete Observer Un-Registration");
    return false;
  }
  vosk::logEngine(20, kComponent, u"Observer UnRegistered Successfully");
  return true;
}

void NEObserverRequestHandler::sendRegistrationNotice(
    const std::vector<std::pair<std::u16string, std::u16string>>& pairs) {
  std::u16string notice;
  if (!NECoreMessageBridge::buildObserverList(pairs, unc::kOnReceivingNotification, notice)) return;
  NECoreMessageBridge bridge;
  (void)bridge.sendToTarget(unc::kRegisterObservers, notice, unc::kName, unc::kTargetVersion, false);
}

}  // namespace zendrel::NotificationEngine
