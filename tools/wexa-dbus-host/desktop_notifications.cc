#include "desktop_notifications.h"

#include <json/json.h>
#include <sdbus-c++/sdbus-c++.h>

namespace wexa_dbus {
namespace {

constexpr std::size_t kMaxRemembered = 65536;
constexpr std::size_t kMaxSummaryBytes = 4096;
constexpr std::size_t kMaxBodyBytes = 32 * 1024;
constexpr std::size_t kMaxIconBytes = 4096;
constexpr std::size_t kMaxActions = 64;
constexpr std::size_t kMaxHints = 64;
constexpr uint32_t kClosedByCall = 3;
constexpr int32_t kNormalUrgency = 1;

using Hints = std::map<std::string, sdbus::Variant>;

// A hint's value as JSON; values of other types (image data, byte arrays)
// are left out and their keys listed in "omitted-hints".
std::optional<Json::Value> hintValue(const sdbus::Variant& v) {
  const std::string t = v.peekValueType();
  if (t == "s" || t == "o" || t == "g") {
    const std::string s = t == "s" ? v.get<std::string>() : t == "o" ? std::string(v.get<sdbus::ObjectPath>())
                                                                     : std::string(v.get<sdbus::Signature>());
    if (s.size() > kMaxSummaryBytes) return std::nullopt;
    return Json::Value(s);
  }
  if (t == "b") return Json::Value(v.get<bool>());
  if (t == "y") return Json::Value(static_cast<Json::UInt>(v.get<uint8_t>()));
  if (t == "n") return Json::Value(static_cast<Json::Int>(v.get<int16_t>()));
  if (t == "q") return Json::Value(static_cast<Json::UInt>(v.get<uint16_t>()));
  if (t == "i") return Json::Value(v.get<int32_t>());
  if (t == "u") return Json::Value(v.get<uint32_t>());
  if (t == "x") return Json::Value(static_cast<Json::Int64>(v.get<int64_t>()));
  if (t == "t") return Json::Value(static_cast<Json::UInt64>(v.get<uint64_t>()));
  if (t == "d") return Json::Value(v.get<double>());
  return std::nullopt;
}

struct Desktop {
  PostFields fields;
  std::optional<sdbus::Error> error;
};

Desktop toFields(const std::string& appName, const std::string& icon, const std::string& summary,
                 const std::string& body, const std::vector<std::string>& actions, const Hints& hints,
                 int32_t expireTimeout) {
  Desktop d;
  const std::pair<const std::string*, std::pair<std::size_t, const char*>> texts[] = {
      {&appName, {kMaxNameBytes, "app_name"}},
      {&icon, {kMaxIconBytes, "app_icon"}},
      {&summary, {kMaxSummaryBytes, "summary"}},
      {&body, {kMaxBodyBytes, "body"}},
  };
  for (const auto& [text, limit] : texts) {
    if (auto e = Broker::checkText(*text, limit.first, limit.second)) {
      d.error = e;
      return d;
    }
  }
  if (actions.size() > 2 * kMaxActions || hints.size() > kMaxHints) {
    d.error = sdbus::Error(kErrorLimitsExceeded, "too many actions or hints");
    return d;
  }
  Json::Value payload(Json::objectValue);
  payload["summary"] = summary;
  payload["body"] = body;
  payload["icon"] = icon;
  payload["expire-timeout"] = expireTimeout;
  Json::Value list(Json::arrayValue);
  for (const std::string& a : actions) {
    if (auto e = Broker::checkText(a, kMaxNameBytes, "action")) {
      d.error = e;
      return d;
    }
    list.append(a);
  }
  payload["actions"] = list;
  Json::Value hintObject(Json::objectValue);
  Json::Value omitted(Json::arrayValue);
  int32_t urgency = kNormalUrgency;
  std::string category;
  for (const auto& [key, value] : hints) {
    if (auto e = Broker::checkText(key, kMaxNameBytes, "hint")) {
      d.error = e;
      return d;
    }
    std::optional<Json::Value> v = hintValue(value);
    if (!v) {
      omitted.append(key);
      continue;
    }
    if (key == "urgency" && v->isUInt()) urgency = static_cast<int32_t>(v->asUInt());
    if (key == "category" && v->isString()) category = v->asString();
    hintObject[key] = *v;
  }
  payload["hints"] = hintObject;
  if (!omitted.empty()) payload["omitted-hints"] = omitted;
  payload["urgency"] = urgency;
  if (auto e = Broker::checkText(category, kMaxNameBytes, "category")) {
    d.error = e;
    return d;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  d.fields.type = appName;
  d.fields.subtype = category;
  d.fields.payload = Json::writeString(writer, payload);
  d.fields.priority = urgency;
  if (d.fields.type == "NULL_TYPE" || d.fields.subtype == "NULL_TYPE") {
    d.error = sdbus::Error(kErrorInvalidArgs, "NULL_TYPE is not a type");
  }
  return d;
}

}  // namespace

DesktopNotifications::DesktopNotifications(sdbus::IConnection& connection, Broker& broker)
    : broker_(broker), object_(sdbus::createObject(connection, kDesktopObjectPath)) {
  const char* iface = kDesktopInterface;
  object_->registerMethod("GetCapabilities").onInterface(iface).withOutputParamNames("capabilities").implementedAs([] {
    return std::vector<std::string>{"body", "persistence"};
  });
  object_->registerMethod("GetServerInformation")
      .onInterface(iface)
      .withOutputParamNames("name", "vendor", "version", "spec_version")
      .implementedAs([] {
        return std::tuple<std::string, std::string, std::string, std::string>{"wexa-dbus-host", "WexaClient", "1.0",
                                                                              "1.2"};
      });
  object_->registerMethod("Notify")
      .onInterface(iface)
      .withInputParamNames("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
                           "expire_timeout")
      .withOutputParamNames("id")
      .implementedAs([this](sdbus::Result<uint32_t>&& result, std::string appName, uint32_t replacesId,
                            std::string icon, std::string summary, std::string body,
                            std::vector<std::string> actions, Hints hints, int32_t expireTimeout) {
        auto r = std::make_shared<sdbus::Result<uint32_t>>(std::move(result));
        Broker::Fail fail = [r](const sdbus::Error& e) { r->returnError(e); };
        Desktop d = toFields(appName, icon, summary, body, actions, hints, expireTimeout);
        if (d.error) return fail(*d.error);
        const std::string caller = sender();
        auto postNew = [this, r, fail, caller, fields = d.fields] {
          broker_.post(caller, fields, [this, r](std::string id) { r->returnResults(remember(id)); }, fail);
        };
        const auto known = engineIds_.find(replacesId);
        if (replacesId == 0 || known == engineIds_.end()) return postNew();
        std::map<std::string, std::string> changes{{"payload", d.fields.payload},
                                                   {"priority", std::to_string(*d.fields.priority)},
                                                   {"state", "NEW"}};
        if (!d.fields.type.empty()) changes["type"] = d.fields.type;
        if (!d.fields.subtype.empty()) changes["sub-type"] = d.fields.subtype;
        broker_.update(
            caller, known->second, changes, [r, replacesId] { r->returnResults(replacesId); },
            [fail, postNew](const sdbus::Error& e) {
              // A replaced notification that has gone from the store since
              // is posted anew, as an unknown replaces_id would be.
              if (e.getName() == kErrorNotFound) return postNew();
              fail(e);
            });
      });
  object_->registerMethod("CloseNotification")
      .onInterface(iface)
      .withInputParamNames("id")
      .implementedAs([this](sdbus::Result<>&& result, uint32_t id) {
        auto r = std::make_shared<sdbus::Result<>>(std::move(result));
        const auto known = engineIds_.find(id);
        if (known == engineIds_.end()) {
          return r->returnError(sdbus::Error(kErrorNotFound, "no notification with this id"));
        }
        broker_.update(
            sender(), known->second, {{"state", "READ"}},
            [this, r, id] {
              object_->emitSignal("NotificationClosed").onInterface(kDesktopInterface).withArguments(id, kClosedByCall);
              r->returnResults();
            },
            [r](const sdbus::Error& e) { r->returnError(e); });
      });
  object_->registerSignal("NotificationClosed").onInterface(iface).withParameters<uint32_t, uint32_t>("id", "reason");
  object_->registerSignal("ActionInvoked")
      .onInterface(iface)
      .withParameters<uint32_t, std::string>("id", "action_key");
  object_->finishRegistration();
}

DesktopNotifications::~DesktopNotifications() = default;

std::string DesktopNotifications::sender() const {
  const sdbus::Message* m = object_->getCurrentlyProcessedMessage();
  return m != nullptr ? m->getSender() : std::string();
}

uint32_t DesktopNotifications::remember(const std::string& engineId) {
  // Ids are handed out in increasing order and never 0; past the bound the
  // oldest mapping is forgotten (a replaces_id naming it then posts anew).
  if (engineIds_.size() >= kMaxRemembered) engineIds_.erase(engineIds_.begin());
  if (nextId_ == 0) nextId_ = 1;
  const uint32_t id = nextId_++;
  engineIds_[id] = engineId;
  return id;
}

}  // namespace wexa_dbus
