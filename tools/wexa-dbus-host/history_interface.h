// org.wexaclient.History1 at /org/wexaclient/History1, on a connection of
// its own that owns the name org.wexaclient.History1: the whole history,
// whoever posted it, for the history command and panels. A sandbox proxy
// that lets a program talk to org.wexaclient.Engine1 alone keeps it out of
// here.
//
//   List(a{ss} filter, u limit) -> aa{ss}   newest first; filter keys
//       app-id, type, subtype, state, urgency, since, until, text
//   Get(s app_id, as ids) -> aa{ss}
//   SetState(s app_id, as ids, s state)
//   Delete(s app_id, as ids)
//   Follow()                                 the signal Notifications comes
//       to the caller for every new or changed notification until it leaves
//   signal Notifications(s type, s subtype, s reason, as ids)
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_HISTORY_INTERFACE_H_
#define WEXA_TOOLS_DBUS_HOST_HISTORY_INTERFACE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "broker.h"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace wexa_dbus {

inline constexpr char kHistoryBusName[] = "org.wexaclient.History1";
inline constexpr char kHistoryObjectPath[] = "/org/wexaclient/History1";
inline constexpr char kHistoryInterface[] = "org.wexaclient.History1";

class Peers;

// The filter of List from its dictionary; nullopt with error set for an
// unknown key or a value that does not read.
[[nodiscard]] std::optional<HistoryFilter> historyFilter(const std::map<std::string, std::string>& keys,
                                                         std::string& error);

class HistoryInterface {
 public:
  HistoryInterface(sdbus::IConnection& connection, Broker& broker, Peers& peers);
  ~HistoryInterface();
  HistoryInterface(const HistoryInterface&) = delete;
  HistoryInterface& operator=(const HistoryInterface&) = delete;

 private:
  [[nodiscard]] Asker asker() const;
  Broker& broker_;
  Peers& peers_;
  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_HISTORY_INTERFACE_H_
