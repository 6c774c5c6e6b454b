#include "history_interface.h"

#include <sdbus-c++/sdbus-c++.h>

#include <charconv>

#include "peers.h"

namespace wexa_dbus {
namespace {

template <typename... T>
std::shared_ptr<sdbus::Result<T...>> share(sdbus::Result<T...>&& result) {
  return std::make_shared<sdbus::Result<T...>>(std::move(result));
}

template <typename R>
Broker::Fail failWith(const R& r) {
  return [r](const sdbus::Error& e) { r->returnError(e); };
}

template <typename T>
bool readNumber(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && !text.empty();
}

}  // namespace

std::optional<HistoryFilter> historyFilter(const std::map<std::string, std::string>& keys, std::string& error) {
  HistoryFilter f;
  for (const auto& [key, value] : keys) {
    bool ok = true;
    if (key == "app-id") {
      f.appId = value;
    } else if (key == "type") {
      f.type = value;
    } else if (key == "subtype") {
      f.subtype = value;
    } else if (key == "state") {
      f.state = value;
    } else if (key == "text") {
      f.text = value;
    } else if (key == "urgency") {
      int32_t u = 0;
      ok = readNumber(value, u) && u >= 0 && u <= 2;
      f.priority = u;
    } else if (key == "since") {
      ok = readNumber(value, f.since) && f.since >= 0;
    } else if (key == "until") {
      ok = readNumber(value, f.until) && f.until >= 0;
    } else {
      error = "not a filter key: " + key;
      return std::nullopt;
    }
    if (!ok) {
      error = "not a value for " + key;
      return std::nullopt;
    }
  }
  return f;
}

HistoryInterface::HistoryInterface(sdbus::IConnection& connection, Broker& broker, Peers& peers)
    : broker_(broker), peers_(peers), object_(sdbus::createObject(connection, kHistoryObjectPath)) {
  const char* iface = kHistoryInterface;
  object_->registerMethod("List")
      .onInterface(iface)
      .withInputParamNames("filter", "limit")
      .withOutputParamNames("notifications")
      .implementedAs([this](sdbus::Result<NotificationList>&& result, std::map<std::string, std::string> keys,
                            uint32_t limit) {
        auto r = share(std::move(result));
        std::string error;
        std::optional<HistoryFilter> f = historyFilter(keys, error);
        if (!f) return r->returnError(sdbus::Error(kErrorInvalidArgs, error));
        f->limit = limit;
        broker_.list(asker(), *f, [r](NotificationList list) { r->returnResults(list); }, failWith(r));
      });
  object_->registerMethod("Get")
      .onInterface(iface)
      .withInputParamNames("app_id", "ids")
      .withOutputParamNames("notifications")
      .implementedAs([this](sdbus::Result<NotificationList>&& result, std::string appId, std::vector<std::string> ids) {
        auto r = share(std::move(result));
        broker_.getById(asker(), ids, [r](NotificationList list) { r->returnResults(list); }, failWith(r), appId);
      });
  object_->registerMethod("SetState")
      .onInterface(iface)
      .withInputParamNames("app_id", "ids", "state")
      .implementedAs([this](sdbus::Result<>&& result, std::string appId, std::vector<std::string> ids,
                            std::string state) {
        auto r = share(std::move(result));
        broker_.setState(asker(), ids, state, appId, [r] { r->returnResults(); }, failWith(r));
      });
  object_->registerMethod("Delete")
      .onInterface(iface)
      .withInputParamNames("app_id", "ids")
      .implementedAs([this](sdbus::Result<>&& result, std::string appId, std::vector<std::string> ids) {
        auto r = share(std::move(result));
        broker_.deleteByIds(asker(), ids, [r] { r->returnResults(); }, failWith(r), appId);
      });
  object_->registerMethod("Follow").onInterface(iface).implementedAs([this](sdbus::Result<>&& result) {
    auto r = share(std::move(result));
    broker_.registerCaller(asker(), "", "", {}, [r] { r->returnResults(); }, failWith(r));
  });
  object_->registerSignal("Notifications")
      .onInterface(iface)
      .withParameters<std::string, std::string, std::string, std::vector<std::string>>("type", "subtype", "reason",
                                                                                       "ids");
  object_->finishRegistration();

  broker_.setSignalSink(Scope::kAll, [this](const std::string& destination, const std::string& type,
                                            const std::string& subtype, const std::string& reason,
                                            const std::vector<std::string>& ids) {
    sdbus::Signal signal = object_->createSignal(kHistoryInterface, "Notifications");
    signal.setDestination(destination);
    signal << type << subtype << reason << ids;
    object_->emitSignal(signal);
  });
}

HistoryInterface::~HistoryInterface() { broker_.setSignalSink(Scope::kAll, nullptr); }

Asker HistoryInterface::asker() const {
  const sdbus::Message* m = object_->getCurrentlyProcessedMessage();
  const std::string sender = m != nullptr ? m->getSender() : std::string();
  return Asker{sender, Scope::kAll, peers_.pidOf(sender), "history"};
}

}  // namespace wexa_dbus
