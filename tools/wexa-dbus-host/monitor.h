// Monitor: keeps the history of the notifications that another program,
// the display daemon that owns org.freedesktop.Notifications, shows. On a
// connection of its own that has become a bus monitor
// (org.freedesktop.DBus.Monitoring.BecomeMonitor) it sees every Notify call
// on the bus, the daemon's answers to them and its NotificationClosed and
// ActionInvoked signals, and nothing else; it never sends a message, so it
// never answers in the daemon's place.
//
//   Notify answered with id N   a new notification (the mapping of
//                               desktop_fields.h, N kept in the payload as
//                               "daemon-id"); with a replaces_id it knows,
//                               an update of that notification
//   NotificationClosed(N, r)    the state "EXPIRED" (r = 1), "DISMISSED"
//                               (2) or "CLOSED" (3 and others)
//   ActionInvoked(N, key)       the state "ACTED"
//
// It starts with or without a daemon and follows one that starts, stops or
// is replaced later, with a log line each time; a new daemon's ids are its
// own, so the ids of the one before are forgotten.
//
//   Monitor monitor(broker);
//   if (!monitor.start(error)) ...
//   poll on monitor.fd() / monitor.events() / monitor.timeoutMs(), then
//   monitor.process();
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_MONITOR_H_
#define WEXA_TOOLS_DBUS_HOST_MONITOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "broker.h"

struct sd_bus;
struct sd_bus_message;

namespace wexa_dbus {

class Monitor {
 public:
  explicit Monitor(Broker& broker);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Connects to the session bus and becomes a monitor. False with error
  // set when either fails.
  [[nodiscard]] bool start(std::string& error);

  [[nodiscard]] int fd() const;
  [[nodiscard]] short events() const;
  // -1: no timeout.
  [[nodiscard]] int timeoutMs() const;
  // Reads and handles what has come. False when the connection is lost.
  [[nodiscard]] bool process();

 private:
  struct Call {
    PostFields fields;
    uint32_t replacesId = 0;
    bool transient = false;
  };
  static int onMessage(sd_bus_message* m, void* self, void* error);
  void handle(sd_bus_message* m);
  void notifyCall(sd_bus_message* m);
  void notifyReply(sd_bus_message* m);
  void stateChange(uint32_t daemonId, const std::string& state);
  void ownerChanged(const std::string& newOwner);
  [[nodiscard]] Asker asker() const;

  Broker& broker_;
  struct Unref {
    void operator()(sd_bus* bus) const;
  };
  std::unique_ptr<sd_bus, Unref> bus_;
  std::string uniqueName_;
  std::map<std::pair<std::string, uint64_t>, Call> calls_;  // (caller, serial) -> what it asked
  std::map<uint32_t, std::string> engineIds_;                // daemon id -> engine id
  std::map<uint32_t, std::string> laterStates_;              // daemon id -> state, until its post is stored
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_MONITOR_H_
