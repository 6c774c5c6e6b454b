#include "engine_interface.h"

#include <sdbus-c++/sdbus-c++.h>

#include "peers.h"

namespace wexa_dbus {
namespace {

template <typename... T>
using SharedResult = std::shared_ptr<sdbus::Result<T...>>;

template <typename... T>
SharedResult<T...> share(sdbus::Result<T...>&& result) {
  return std::make_shared<sdbus::Result<T...>>(std::move(result));
}

template <typename R>
Broker::Fail failWith(const R& r) {
  return [r](const sdbus::Error& e) { r->returnError(e); };
}

template <typename R>
std::function<void()> doneWith(const R& r) {
  return [r] { r->returnResults(); };
}

}  // namespace

EngineInterface::EngineInterface(sdbus::IConnection& connection, Broker& broker, Peers& peers)
    : broker_(broker), peers_(peers), object_(sdbus::createObject(connection, kEngineObjectPath)) {
  const char* iface = kEngineInterface;
  object_->registerMethod("Post")
      .onInterface(iface)
      .withInputParamNames("type", "subtype", "payload", "pinned", "app_id")
      .withOutputParamNames("id")
      .implementedAs([this](sdbus::Result<std::string>&& result, std::string type, std::string subtype,
                            std::string payload, bool pinned, std::string appId) {
        auto r = share(std::move(result));
        PostFields f{std::move(type), std::move(subtype), std::move(payload), pinned, std::move(appId), std::nullopt};
        broker_.post(asker(), f, [r](std::string id) { r->returnResults(id); }, failWith(r));
      });
  object_->registerMethod("GetById")
      .onInterface(iface)
      .withInputParamNames("ids")
      .withOutputParamNames("notifications")
      .implementedAs([this](sdbus::Result<NotificationList>&& result, std::vector<std::string> ids) {
        auto r = share(std::move(result));
        broker_.getById(asker(), ids, [r](NotificationList list) { r->returnResults(list); }, failWith(r));
      });
  object_->registerMethod("GetByTime")
      .onInterface(iface)
      .withInputParamNames("time_bound", "count", "type", "subtype", "pin_state")
      .withOutputParamNames("notifications")
      .implementedAs([this](sdbus::Result<NotificationList>&& result, int64_t timeBound, int32_t count,
                            std::string type, std::string subtype, std::string pinState) {
        auto r = share(std::move(result));
        TimeQuery q{timeBound, count, std::move(type), std::move(subtype), std::move(pinState), {}};
        broker_.getByTime(asker(), q, [r](NotificationList list) { r->returnResults(list); }, failWith(r));
      });
  object_->registerMethod("Update")
      .onInterface(iface)
      .withInputParamNames("id", "fields")
      .implementedAs([this](sdbus::Result<>&& result, std::string id, std::map<std::string, std::string> fields) {
        auto r = share(std::move(result));
        broker_.update(asker(), id, fields, doneWith(r), failWith(r));
      });
  object_->registerMethod("DeleteByIds")
      .onInterface(iface)
      .withInputParamNames("ids")
      .implementedAs([this](sdbus::Result<>&& result, std::vector<std::string> ids) {
        auto r = share(std::move(result));
        broker_.deleteByIds(asker(), ids, doneWith(r), failWith(r));
      });
  object_->registerMethod("DeleteByType")
      .onInterface(iface)
      .withInputParamNames("type", "subtype")
      .implementedAs([this](sdbus::Result<>&& result, std::string type, std::string subtype) {
        auto r = share(std::move(result));
        broker_.deleteByType(asker(), type, subtype, doneWith(r), failWith(r));
      });
  object_->registerMethod("Register")
      .onInterface(iface)
      .withInputParamNames("type", "subtype", "app_ids")
      .implementedAs([this](sdbus::Result<>&& result, std::string type, std::string subtype,
                            std::vector<std::string> appIds) {
        auto r = share(std::move(result));
        broker_.registerCaller(asker(), type, subtype, appIds, doneWith(r), failWith(r));
      });
  object_->registerMethod("Unregister")
      .onInterface(iface)
      .withInputParamNames("type", "subtype", "app_ids")
      .implementedAs([this](sdbus::Result<>&& result, std::string type, std::string subtype,
                            std::vector<std::string> appIds) {
        auto r = share(std::move(result));
        broker_.unregisterCaller(asker(), type, subtype, appIds, doneWith(r), failWith(r));
      });
  object_->registerSignal("Notifications")
      .onInterface(iface)
      .withParameters<std::string, std::string, std::string, std::vector<std::string>>("type", "subtype", "reason",
                                                                                       "ids");
  object_->finishRegistration();

  broker_.setSignalSink(Scope::kOwn, [this](const std::string& destination, const std::string& type, const std::string& subtype,
                               const std::string& reason, const std::vector<std::string>& ids) {
    // Addressed to the registered caller alone.
    sdbus::Signal signal = object_->createSignal(kEngineInterface, "Notifications");
    signal.setDestination(destination);
    signal << type << subtype << reason << ids;
    object_->emitSignal(signal);
  });
}

EngineInterface::~EngineInterface() { broker_.setSignalSink(Scope::kOwn, nullptr); }

Asker EngineInterface::asker() const {
  const sdbus::Message* m = object_->getCurrentlyProcessedMessage();
  const std::string sender = m != nullptr ? m->getSender() : std::string();
  return Asker{sender, Scope::kOwn, peers_.pidOf(sender), "caller"};
}

}  // namespace wexa_dbus
