#include "desktop_notifications.h"

#include <json/json.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>

#include "peers.h"

namespace wexa_dbus {
namespace {

constexpr std::size_t kMaxRemembered = 65536;
constexpr std::size_t kMaxSummaryBytes = 4096;
constexpr std::size_t kMaxBodyBytes = 32 * 1024;
constexpr std::size_t kMaxIconBytes = 4096;
constexpr std::size_t kMaxActions = 64;
constexpr std::size_t kMaxHints = 64;
constexpr uint32_t kExpired = 1;
constexpr uint32_t kClosedByCall = 3;
constexpr int32_t kNormalUrgency = 1;
constexpr int32_t kCriticalUrgency = 2;
constexpr char kNullType[] = "NULL_TYPE";

// A control character cannot stand in the engine's XML: in a type or
// subtype it is kept as the text "\u00XX".
std::string escapeControls(const std::string& text) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char c : text) {
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// JSON escapes control characters itself; the two non-characters U+FFFE
// and U+FFFF, which XML refuses as well, are escaped here.
std::string escapeNonCharacters(std::string json) {
  for (const auto& [raw, escaped] : {std::pair{"\xEF\xBF\xBE", "\\ufffe"}, {"\xEF\xBF\xBF", "\\uffff"}}) {
    for (std::size_t at = json.find(raw); at != std::string::npos; at = json.find(raw, at)) {
      json.replace(at, 3, escaped);
      at += 6;
    }
  }
  return json;
}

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
  bool transient = false;
  std::optional<sdbus::Error> error;
};

Desktop toFields(const std::string& appName, const std::string& icon, const std::string& summary,
                 const std::string& body, const std::vector<std::string>& actions, const Hints& hints,
                 int32_t expireTimeout) {
  Desktop d;
  // Summary, body and icon go into the JSON payload, which escapes them:
  // only their size is checked.
  const std::pair<const std::string*, std::pair<std::size_t, const char*>> texts[] = {
      {&appName, {kMaxNameBytes, "app_name"}},
      {&icon, {kMaxIconBytes, "app_icon"}},
      {&summary, {kMaxSummaryBytes, "summary"}},
      {&body, {kMaxBodyBytes, "body"}},
  };
  for (const auto& [text, limit] : texts) {
    if (text->size() > limit.first) {
      d.error = sdbus::Error(kErrorLimitsExceeded, std::string(limit.second) + " too long");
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
    if (a.size() > kMaxNameBytes) {
      d.error = sdbus::Error(kErrorLimitsExceeded, "action too long");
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
    if (key.size() > kMaxNameBytes) {
      d.error = sdbus::Error(kErrorLimitsExceeded, "hint too long");
      return d;
    }
    std::optional<Json::Value> v = hintValue(value);
    if (!v) {
      omitted.append(key);
      continue;
    }
    // The urgency is a byte of three levels: anything above is critical.
    if (key == "urgency" && v->isIntegral()) {
      const Json::LargestInt level = v->isUInt64() && !v->isInt64() ? kCriticalUrgency : v->asLargestInt();
      urgency = static_cast<int32_t>(std::clamp<Json::LargestInt>(level, 0, kCriticalUrgency));
      *v = urgency;
    }
    if (key == "category" && v->isString()) category = escapeControls(v->asString());
    if (key == "transient" && v->isBool()) d.transient = v->asBool();
    hintObject[key] = *v;
  }
  payload["hints"] = hintObject;
  if (!omitted.empty()) payload["omitted-hints"] = omitted;
  payload["urgency"] = urgency;
  if (category.size() > kMaxNameBytes) {
    d.error = sdbus::Error(kErrorLimitsExceeded, "category too long");
    return d;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  d.fields.type = escapeControls(appName);
  d.fields.subtype = category;
  d.fields.payload = escapeNonCharacters(Json::writeString(writer, payload));
  d.fields.priority = urgency;
  if (d.fields.type == "NULL_TYPE" || d.fields.subtype == "NULL_TYPE") {
    d.error = sdbus::Error(kErrorInvalidArgs, "NULL_TYPE is not a type");
  }
  return d;
}

}  // namespace

DesktopNotifications::DesktopNotifications(sdbus::IConnection& connection, Broker& broker, Peers& peers)
    : broker_(broker), peers_(peers), object_(sdbus::createObject(connection, kDesktopObjectPath)) {
  const char* iface = kDesktopInterface;
  // Nothing is shown: only keeping notifications holds.
  object_->registerMethod("GetCapabilities").onInterface(iface).withOutputParamNames("capabilities").implementedAs([] {
    return std::vector<std::string>{"persistence"};
  });
  object_->registerMethod("GetServerInformation")
      .onInterface(iface)
      .withOutputParamNames("name", "vendor", "version", "spec_version")
      .implementedAs([] {
        return std::tuple<std::string, std::string, std::string, std::string>{"wexa-dbus-host", "WexaClient", "1.0",
                                                                              "1.2"};
      });
  // Notify is read by hand: the sizes of its arrays and texts are checked
  // on the message before anything of it is decoded.
  object_->registerMethod(iface, "Notify", "susssasa{sv}i",
                          {"app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
                           "expire_timeout"},
                          "u", {"id"}, [this](sdbus::MethodCall call) { notify(std::move(call)); });
  object_->registerMethod("CloseNotification")
      .onInterface(iface)
      .withInputParamNames("id")
      .implementedAs([this](sdbus::Result<>&& result, uint32_t id) {
        auto r = std::make_shared<sdbus::Result<>>(std::move(result));
        const auto known = engineIds_.find(id);
        if (known == engineIds_.end()) {
          return r->returnError(sdbus::Error(kErrorNotFound, "no notification with this id"));
        }
        if (known->second.closed) return r->returnResults();
        broker_.update(
            asker(), known->second.engineId, {{"state", "READ"}},
            [this, r, id] {
              close(id, kClosedByCall);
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

void DesktopNotifications::notify(sdbus::MethodCall call) {
  const std::vector<ArgumentBound> bounds = {
      {kMaxNameBytes, 0}, {0, 0}, {kMaxIconBytes, 0}, {kMaxSummaryBytes, 0}, {kMaxBodyBytes, 0},
      {kMaxNameBytes, 2 * kMaxActions}, {kMaxNameBytes, kMaxHints}, {0, 0},
  };
  if (auto e = checkMessageBounds(call, bounds)) {
    sdbus::Result<uint32_t>(std::move(call)).returnError(*e);
    return;
  }
  std::string appName, icon, summary, body;
  uint32_t replacesId = 0;
  std::vector<std::string> actions;
  Hints hints;
  int32_t expireTimeout = -1;
  call >> appName >> replacesId >> icon >> summary >> body >> actions >> hints >> expireTimeout;
  const Asker who = asker();
  auto r = std::make_shared<sdbus::Result<uint32_t>>(std::move(call));
  Broker::Fail fail = [r](const sdbus::Error& e) { r->returnError(e); };
  Desktop d = toFields(appName, icon, summary, body, actions, hints, expireTimeout);
  if (d.error) return fail(*d.error);
  const auto expiresIn = expireTimeout > 0 ? std::optional(std::chrono::milliseconds(expireTimeout)) : std::nullopt;
  if (d.transient) {
    // Shown and gone: a transient notification is not kept.
    const uint32_t id = remember({});
    engineIds_[id].closed = !expiresIn.has_value();
    if (expiresIn) expiries_.emplace(std::chrono::steady_clock::now() + *expiresIn, id);
    return r->returnResults(id);
  }
  auto postNew = [this, r, fail, who, expiresIn, fields = d.fields] {
    broker_.post(who, fields,
                 [this, r, expiresIn](std::string engineId) {
                   const uint32_t id = remember(engineId);
                   if (expiresIn) expiries_.emplace(std::chrono::steady_clock::now() + *expiresIn, id);
                   r->returnResults(id);
                 },
                 fail);
  };
  const auto known = engineIds_.find(replacesId);
  // A closed notification is not brought back: its replacement is a new one.
  if (replacesId == 0 || known == engineIds_.end() || known->second.closed || known->second.engineId.empty()) {
    return postNew();
  }
  // Every field the notification carries is set again, none kept from the
  // one it replaces.
  std::map<std::string, std::string> changes{{"payload", d.fields.payload},
                                             {"priority", std::to_string(*d.fields.priority)},
                                             {"state", "NEW"},
                                             {"type", d.fields.type.empty() ? kNullType : d.fields.type},
                                             {"sub-type", d.fields.subtype.empty() ? kNullType : d.fields.subtype}};
  broker_.update(
      who, known->second.engineId, changes,
      [this, r, replacesId, expiresIn] {
        if (expiresIn) expiries_.emplace(std::chrono::steady_clock::now() + *expiresIn, replacesId);
        r->returnResults(replacesId);
      },
      [fail, postNew](const sdbus::Error& e) {
        // A replaced notification that has gone from the store since
        // is posted anew, as an unknown replaces_id would be.
        if (e.getName() == kErrorNotFound) return postNew();
        fail(e);
      });
}

void DesktopNotifications::close(uint32_t id, uint32_t reason) {
  const auto it = engineIds_.find(id);
  if (it == engineIds_.end() || it->second.closed) return;
  it->second.closed = true;
  object_->emitSignal("NotificationClosed").onInterface(kDesktopInterface).withArguments(id, reason);
}

void DesktopNotifications::expire(std::chrono::steady_clock::time_point now) {
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    const uint32_t id = expiries_.begin()->second;
    expiries_.erase(expiries_.begin());
    close(id, kExpired);
  }
}

std::optional<std::chrono::steady_clock::time_point> DesktopNotifications::nextDeadline() const {
  if (expiries_.empty()) return std::nullopt;
  return expiries_.begin()->first;
}

Asker DesktopNotifications::asker() const {
  const sdbus::Message* m = object_->getCurrentlyProcessedMessage();
  const std::string sender = m != nullptr ? m->getSender() : std::string();
  return Asker{sender, Scope::kAll, peers_.pidOf(sender), "desktop"};
}

uint32_t DesktopNotifications::remember(const std::string& engineId) {
  // Ids are handed out in increasing order and never 0; past the bound the
  // oldest mapping is forgotten (a replaces_id naming it then posts anew).
  if (engineIds_.size() >= kMaxRemembered) engineIds_.erase(engineIds_.begin());
  if (nextId_ == 0) nextId_ = 1;
  const uint32_t id = nextId_++;
  engineIds_[id] = Known{engineId, false};
  return id;
}

}  // namespace wexa_dbus
