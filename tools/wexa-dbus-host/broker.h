// Broker: turns the requests of D-Bus callers into engine requests and the
// engine's answers back into replies, on the bus thread.
//
// Each caller acts under an observer namespace of its own, derived from its
// unique bus name (namespaceOf); a request always runs under the namespace
// of the message's sender, never under one the caller names. Every request
// ends in exactly one of its two continuations within the bound: `done`
// with the engine's answer, or `fail` with a D-Bus error (refused, limits,
// timeout, shutting down).
//
// Requests the engine does not answer (update, delete, register,
// unregister) are followed by a read of one notification under the same
// namespace: the engine runs the requests it queues at the tail in order,
// so the read's answer means the request before it has run.
//
//   Broker broker(host, bound, busId);
//   broker.post(sender, fields, [r](std::string id) { r->returnResults(id); },
//               [r](const sdbus::Error& e) { r->returnError(e); });
//   for (EngineSend& s : host.takeSends()) broker.route(s);
//   broker.expire(std::chrono::steady_clock::now());
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_BROKER_H_
#define WEXA_TOOLS_DBUS_HOST_BROKER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace pugi {
class xml_node;
}
namespace sdbus {
class Error;
}

namespace wexa_dbus {

// One notification as the engine writes it: element name -> text.
using Notification = std::map<std::string, std::string>;
using NotificationList = std::vector<Notification>;

// Bounds on what a caller may send.
inline constexpr std::size_t kMaxNameBytes = 255;          // type, subtype, app id, pin state
inline constexpr std::size_t kMaxPayloadBytes = 64 * 1024;  // payload
inline constexpr std::size_t kMaxIds = 100;                 // ids in one request
inline constexpr std::size_t kMaxAppIds = 16;

// Error names of the host's own interface.
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char kErrorLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr char kErrorTimeout[] = "org.freedesktop.DBus.Error.Timeout";
inline constexpr char kErrorNotFound[] = "org.wexaclient.Engine1.Error.NotFound";
inline constexpr char kErrorShuttingDown[] = "org.wexaclient.Engine1.Error.ShuttingDown";
inline constexpr char kErrorRefused[] = "org.wexaclient.Engine1.Error.Refused";

// The "type", "sub-type", "payload", "priority", ... of a new notification.
struct PostFields {
  std::string type;
  std::string subtype;
  std::string payload;
  std::optional<bool> pinned;  // the metadata entry "pinned"; none: no entry
  std::string appId;           // empty: the engine's default
  std::optional<int32_t> priority;
};

struct TimeQuery {
  int64_t timeBound = 0;  // creation time at or before, in ms; 0: no bound
  int32_t count = 0;      // 0 or negative: the engine's maximum
  std::string type;
  std::string subtype;
  std::string pinState;
};

class Broker {
 public:
  using Fail = std::function<void(const sdbus::Error&)>;
  using Signal = std::function<void(const std::string& destination, const std::string& type,
                                    const std::string& subtype, const std::string& reason,
                                    const std::vector<std::string>& ids)>;

  Broker(PluginHost& host, std::chrono::milliseconds bound, std::string busId);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The observer namespace of a unique bus name (":1.42"); empty for a name
  // that is not a unique name.
  [[nodiscard]] std::string namespaceOf(const std::string& uniqueName) const;

  // How a signal of the engine reaches a registered caller.
  void setSignalSink(Signal sink) { signal_ = std::move(sink); }

  void post(const std::string& sender, const PostFields& fields, std::function<void(std::string)> done, Fail fail);
  void getById(const std::string& sender, const std::vector<std::string>& ids,
               std::function<void(NotificationList)> done, Fail fail);
  void getByTime(const std::string& sender, const TimeQuery& query, std::function<void(NotificationList)> done,
                 Fail fail);
  // Fails with kErrorNotFound when the id is not stored. Keys of fields are
  // notification elements (see kUpdatableFields in broker.cc).
  void update(const std::string& sender, const std::string& id, const std::map<std::string, std::string>& fields,
              std::function<void()> done, Fail fail);
  void deleteByIds(const std::string& sender, const std::vector<std::string>& ids, std::function<void()> done,
                   Fail fail);
  void deleteByType(const std::string& sender, const std::string& type, const std::string& subtype,
                    std::function<void()> done, Fail fail);
  void registerCaller(const std::string& sender, const std::string& type, const std::string& subtype,
                      const std::vector<std::string>& appIds, std::function<void()> done, Fail fail);
  void unregisterCaller(const std::string& sender, const std::string& type, const std::string& subtype,
                        const std::vector<std::string>& appIds, std::function<void()> done, Fail fail);

  // A name changed owner on the bus: a registered caller that left is
  // unregistered from everything it registered for.
  void nameOwnerChanged(const std::string& name, const std::string& newOwner);

  // One message of the engine to an observer.
  void route(const EngineSend& send);
  // Fails the requests whose bound has passed.
  void expire(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;
  [[nodiscard]] std::size_t pendingCount() const { return pending_.size(); }

  // From now on new requests fail with kErrorShuttingDown; the callers still
  // registered are unregistered.
  void stop();
  // Fails every request still waiting with kErrorShuttingDown.
  void failAll();

  // Checks shared by the interfaces: a text that may go into a request.
  [[nodiscard]] static std::optional<sdbus::Error> checkText(const std::string& value, std::size_t maxBytes,
                                                             const char* what);

 private:
  using Answer = std::function<void(const pugi::xml_node& root)>;
  struct Pending {
    std::string ns;
    std::chrono::steady_clock::time_point deadline;
    Answer answer;
    Fail fail;
  };
  struct Caller {
    std::string ns;
    std::set<std::string> appIds;  // every app id it registered for ("" = the default)
  };

  // The namespace of the sender, or fail and nullopt.
  std::optional<std::string> admit(const std::string& sender, const Fail& fail);
  // Queues a request whose answer names the context; calls fail at once
  // when the engine refuses it.
  void request(const std::string& ns, const std::string& xml, const std::string& context, Answer answer, Fail fail);
  // Queues a request the engine does not answer, then the read that tells
  // when it has run.
  void requestThenBarrier(const std::string& ns, const std::string& xml, std::function<void()> done, Fail fail);
  void unregisterAllOf(const Caller& caller);
  [[nodiscard]] std::string nextContext();

  PluginHost& host_;
  const std::chrono::milliseconds bound_;
  const std::string busId_;
  Signal signal_;
  uint64_t nextContext_ = 1;
  bool stopping_ = false;
  std::map<std::string, Pending> pending_;          // by request context
  std::map<std::string, std::size_t> pendingPerNs_;
  std::map<std::string, Caller> callers_;           // registered callers, by unique name
  std::map<std::string, std::string> nsToCaller_;   // namespace -> unique name
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_BROKER_H_
