// org.wexaclient.Engine1 at /org/wexaclient/Engine1: the engine's requests
// in D-Bus types (see docs/dbus-host.md for every method). Each method
// replies asynchronously: the bus thread hands the request to the Broker
// and goes on; the reply goes out when the engine answers or the bound
// passes.
//
// Its callers reach only what they posted on their connection (Scope::kOwn);
// the history interface serves the rest.
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_ENGINE_INTERFACE_H_
#define WEXA_TOOLS_DBUS_HOST_ENGINE_INTERFACE_H_

#include <memory>

#include "broker.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace wexa_dbus {

inline constexpr char kEngineBusName[] = "org.wexaclient.Engine1";
inline constexpr char kEngineObjectPath[] = "/org/wexaclient/Engine1";
inline constexpr char kEngineInterface[] = "org.wexaclient.Engine1";

class Peers;

class EngineInterface {
 public:
  EngineInterface(sdbus::IConnection& connection, Broker& broker, Peers& peers);
  ~EngineInterface();
  EngineInterface(const EngineInterface&) = delete;
  EngineInterface& operator=(const EngineInterface&) = delete;

 private:
  [[nodiscard]] Asker asker() const;
  Broker& broker_;
  Peers& peers_;
  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_ENGINE_INTERFACE_H_
