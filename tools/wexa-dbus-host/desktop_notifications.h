// org.freedesktop.Notifications at /org/freedesktop/Notifications, version
// 1.2 of the desktop notification interface, as a front door to the store.
// Nothing is shown on screen.
//
//   Notify               posts a notification: the application name is its
//                        type, the "category" hint its subtype, the urgency
//                        its priority; summary, body, icon, actions, hints
//                        and urgency go into the payload (JSON). Returns a
//                        uint32 id mapped to the engine's id for the life of
//                        the daemon; replaces_id updates the stored one.
//   CloseNotification    ends it as "CLOSED" and emits NotificationClosed
//                        (reason 3, closed by a call); see the table of
//                        ends in desktop_fields.h, the same for a
//                        monitored daemon.
//   GetCapabilities      "persistence".
//
// A positive expire_timeout closes the notification when it passes
// ("EXPIRED", NotificationClosed reason 1); NotificationClosed goes out at most once
// for one id. A notification with the "transient" hint is not stored. Ids
// are never handed out again after a restart: each is kept in the payload
// of its notification ("desktop-id"), and a new host starts above the
// highest stored and above a floor that grows with the clock; it reads back
// the ids of the notifications not ended yet, which a replaces_id or a
// CloseNotification may still name.
//   GetServerInformation "wexa-dbus-host", "WexaClient", the version, "1.2".
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_DESKTOP_NOTIFICATIONS_H_
#define WEXA_TOOLS_DBUS_HOST_DESKTOP_NOTIFICATIONS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "broker.h"

namespace sdbus {
class IConnection;
class IObject;
class MethodCall;
}  // namespace sdbus

namespace wexa_dbus {

inline constexpr char kDesktopBusName[] = "org.freedesktop.Notifications";
inline constexpr char kDesktopObjectPath[] = "/org/freedesktop/Notifications";
inline constexpr char kDesktopInterface[] = "org.freedesktop.Notifications";

class Peers;

class DesktopNotifications {
 public:
  DesktopNotifications(sdbus::IConnection& connection, Broker& broker, Peers& peers);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  static constexpr std::size_t kMaxRemembered = 65536;

  // Ids are handed out above this one: the highest a host before this one
  // handed out, as the store keeps it ("desktop-id" in the payload).
  void resumeAfter(uint32_t lastHandedOut);
  // What a host before this one handed out, newest first, as the history
  // holds it: ids are handed out above the highest, and the notifications
  // not ended yet may be replaced and closed again by their ids.
  void resume(const NotificationList& handedOut);

  // Closes the notifications whose expire_timeout has passed.
  void expire(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;

 private:
  struct Known {
    std::string engineId;  // empty for a transient notification
    bool closed = false;
  };
  void notify(sdbus::MethodCall call);
  void close(uint32_t id, uint32_t reason);
  [[nodiscard]] Asker asker() const;
  [[nodiscard]] uint32_t allocate();
  void remember(uint32_t id, const std::string& engineId);

  Broker& broker_;
  Peers& peers_;
  std::unique_ptr<sdbus::IObject> object_;
  uint32_t nextId_ = 1;
  std::map<uint32_t, Known> engineIds_;  // desktop id -> engine id
  std::multimap<std::chrono::steady_clock::time_point, uint32_t> expiries_;
  std::string ownName_;  // the connection's unique name: expiries are the host's own changes
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_DESKTOP_NOTIFICATIONS_H_
