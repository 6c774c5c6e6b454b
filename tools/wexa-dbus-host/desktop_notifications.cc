#include "desktop_notifications.h"

#include <sdbus-c++/sdbus-c++.h>

#include <json/json.h>

#include <algorithm>
#include <memory>

#include "desktop_fields.h"
#include "log_sink.h"
#include "peers.h"

namespace wexa_dbus {
namespace {

constexpr uint32_t kExpired = 1;
constexpr uint32_t kClosedByCall = 3;
constexpr char kNullType[] = "NULL_TYPE";

using Hints = std::map<std::string, sdbus::Variant>;

// A hint's value, read from its variant.
DesktopHint hintOf(const std::string& key, const sdbus::Variant& v) {
  DesktopHint h;
  h.key = key;
  const std::string t = v.peekValueType();
  using Kind = DesktopHint::Kind;
  if (t == "s") {
    h.kind = Kind::kString;
    h.text = v.get<std::string>();
  } else if (t == "o") {
    h.kind = Kind::kString;
    h.text = v.get<sdbus::ObjectPath>();
  } else if (t == "g") {
    h.kind = Kind::kString;
    h.text = v.get<sdbus::Signature>();
  } else if (t == "b") {
    h.kind = Kind::kBool;
    h.flag = v.get<bool>();
  } else if (t == "y" || t == "q" || t == "u" || t == "t") {
    h.kind = Kind::kUnsigned;
    h.unsignedNumber = t == "y" ? v.get<uint8_t>() : t == "q" ? v.get<uint16_t>() : t == "u" ? v.get<uint32_t>()
                                                                                              : v.get<uint64_t>();
  } else if (t == "n" || t == "i" || t == "x") {
    h.kind = Kind::kSigned;
    h.number = t == "n" ? v.get<int16_t>() : t == "i" ? v.get<int32_t>() : v.get<int64_t>();
  } else if (t == "d") {
    h.kind = Kind::kDouble;
    h.real = v.get<double>();
  }
  return h;
}

}  // namespace

DesktopNotifications::DesktopNotifications(sdbus::IConnection& connection, Broker& broker, Peers& peers)
    : broker_(broker),
      peers_(peers),
      object_(sdbus::createObject(connection, kDesktopObjectPath)),
      ownName_(connection.getUniqueName()) {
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
        if (known->second.engineId.empty()) {
          close(id, kClosedByCall);
          return r->returnResults();
        }
        broker_.amend(
            asker(), known->second.engineId,
            [](const Notification& stored) { return closedFields(stored, kClosedByCall); },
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
  std::vector<DesktopHint> hintList;
  for (const auto& [key, value] : hints) hintList.push_back(hintOf(key, value));
  const DesktopNotice d = desktopNotice(appName, icon, summary, body, actions, hintList, expireTimeout);
  if (d.error) return fail(*d.error);
  const auto expiresIn = expireTimeout > 0 ? std::optional(std::chrono::milliseconds(expireTimeout)) : std::nullopt;
  if (d.transient) {
    // Shown and gone: a transient notification is not kept.
    const uint32_t id = allocate();
    remember(id, {});
    engineIds_[id].closed = !expiresIn.has_value();
    if (expiresIn) expiries_.emplace(std::chrono::steady_clock::now() + *expiresIn, id);
    return r->returnResults(id);
  }
  auto postNew = [this, r, fail, who, expiresIn, posted = d.fields] {
    // The id is handed out before the post and kept in its payload, so that
    // a restarted host never hands it out again.
    const uint32_t id = allocate();
    PostFields fields = posted;
    if (!fields.payload.empty() && fields.payload.back() == '}') {
      fields.payload.insert(fields.payload.size() - 1, ",\"desktop-id\":" + std::to_string(id));
    }
    broker_.post(who, fields,
                 [this, r, expiresIn, id](std::string engineId) {
                   remember(id, engineId);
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
    const auto it = engineIds_.find(id);
    if (it == engineIds_.end() || it->second.closed) continue;
    // The store's state first, as a monitored daemon's expiry would give it.
    if (!it->second.engineId.empty()) {
      broker_.amend(
          Asker{ownName_, Scope::kAll, 0, "desktop"}, it->second.engineId,
          [](const Notification& stored) { return closedFields(stored, kExpired); }, [] {},
          [](const sdbus::Error& e) {
            LogSink::instance().write(40, "dbus-host", "DesktopNotifications", "an expiry was not kept: %s",
                                      e.getMessage().c_str());
          });
    }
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

uint32_t DesktopNotifications::allocate() {
  // Increasing, never 0, and never below a floor that grows with the clock
  // (four a second since late 2023): ids handed out before a restart stay
  // below it unless a burst outran the clock, and resumeAfter() covers that.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t floor = std::max<int64_t>(1, (seconds - 1700000000) * 4);
  if (floor > nextId_ && floor < UINT32_MAX) nextId_ = static_cast<uint32_t>(floor);
  if (nextId_ == 0) nextId_ = 1;
  return nextId_++;
}

void DesktopNotifications::resumeAfter(uint32_t lastHandedOut) {
  if (lastHandedOut >= nextId_ && lastHandedOut < UINT32_MAX) nextId_ = lastHandedOut + 1;
}

void DesktopNotifications::resume(const NotificationList& handedOut) {
  uint32_t last = 0;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const Notification& n : handedOut) {
    const auto payload = n.find("payload");
    const auto engineId = n.find("notification-id");
    if (payload == n.end() || engineId == n.end()) continue;
    Json::Value v;
    std::string errors;
    const std::string& text = payload->second;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v["desktop-id"].isUInt()) continue;
    const uint32_t id = v["desktop-id"].asUInt();
    last = std::max(last, id);
    // Newest first: the newest holder of an id wins, and one ended stays so.
    if (engineIds_.count(id) != 0 || engineIds_.size() >= kMaxRemembered) continue;
    engineIds_[id] = Known{engineId->second, v.isMember("close-reason")};
  }
  resumeAfter(last);
}

void DesktopNotifications::remember(uint32_t id, const std::string& engineId) {
  // Past the bound the oldest mapping is forgotten (a replaces_id naming it
  // then posts anew).
  if (engineIds_.size() >= kMaxRemembered) engineIds_.erase(engineIds_.begin());
  engineIds_[id] = Known{engineId, false};
}

}  // namespace wexa_dbus
