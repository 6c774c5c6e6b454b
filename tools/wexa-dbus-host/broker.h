// Broker: turns the requests of D-Bus callers into engine requests and the
// engine's answers back into replies, on the bus thread.
//
// Each caller acts under an observer namespace of its own, derived from its
// unique bus name and from the interface it called (namespaceOf); a request
// always runs under the namespace of the message's sender, never under one
// the caller names. An answer of the engine reaches a request only when it
// names the request's context and comes under the request's namespace.
//
// Callers of the engine interface (Scope::kOwn) read and change only the
// notifications they posted on their connection: the broker keeps, for each
// such caller, the ids it posted with their application id, type and
// subtype, and serves its reads, updates and deletes from that list. The
// history interface and the desktop interface (Scope::kAll) reach every
// notification of the application id they name.
//
// Every request ends in exactly one of its two continuations: `done` with
// the engine's answer, or `fail` with a D-Bus error (refused, limits,
// timeout, shutting down). A request the engine has taken keeps its place
// in the bounds until the engine answers it, even after its caller was told
// of the timeout, so that the engine's queue never holds more than the
// bounds allow.
//
// Requests the engine does not answer (update, delete, register,
// unregister) are followed by a read of one notification under the same
// namespace: the engine runs the requests it queues at the tail in order,
// so the read's answer means the request before it has run.
//
// Signals carry the real reason of a change: "NEW_NOTIFICATION" for a
// post, "NOTIFICATION_DATA_CHANGED" for an update of more than the state
// (a replacement), "NOTIFICATION_STATE_CHANGED" for an update of the state
// alone; the engine itself says NEW_NOTIFICATION for every local change.
//
//   Broker broker(host, bound, busId);
//   broker.post({sender, Scope::kOwn, pid}, fields, [r](std::string id) { r->returnResults(id); },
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
#include <memory>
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

// Bounds on what the callers share, and on the part of it one process (by
// the process id the bus knows for a connection) may take.
inline constexpr std::size_t kMaxPending = 4096;
inline constexpr std::size_t kMaxPendingPerCaller = 256;
inline constexpr std::size_t kMaxPendingPerProcess = 1024;
inline constexpr std::size_t kMaxCallers = 1024;
inline constexpr std::size_t kMaxCallersPerProcess = 64;
// Engine requests the host has queued and not seen answered: below the
// engine's own queue bound (10 000), so that the host's callers never make
// the engine drop a request.
inline constexpr std::size_t kMaxEngineRequests = 8192;
// Notifications one engine-interface caller is known to own; past it the
// oldest leaves the caller's reach (it stays in the history).
inline constexpr std::size_t kMaxOwnedPerCaller = 4096;

// What a caller may reach.
enum class Scope {
  kOwn,  // the engine interface: what the caller posted
  kAll,  // the history and the desktop interfaces: everything
};

// Who asks: the sender of the message, the interface's scope and the
// process behind the connection (0 when the bus did not say).
struct Asker {
  std::string sender;
  Scope scope = Scope::kOwn;
  uint32_t pid = 0;
  // The namespace prefix of the interface the caller called.
  const char* kind = "caller";
};

// Error names of the host's own interface.
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char kErrorLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr char kErrorTimeout[] = "org.freedesktop.DBus.Error.Timeout";
inline constexpr char kErrorNoReply[] = "org.freedesktop.DBus.Error.NoReply";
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
  std::string appId;  // the history's reads: the application id (empty: the default)
};

// What the history lists: every key is optional.
struct HistoryFilter {
  std::string appId;
  std::string type;
  std::string subtype;
  std::string state;
  std::optional<int32_t> priority;
  int64_t since = 0;  // creation time at or after, ms; 0: no bound
  int64_t until = 0;  // creation time at or before, ms; 0: no bound
  std::string text;   // words of the summary or body (history_text.h)
  std::string payloadPart;  // the host's own searches: a part of the raw payload
  uint32_t limit = 0;  // 0: every one
};

class Broker {
 public:
  using Fail = std::function<void(const sdbus::Error&)>;
  using Signal = std::function<void(const std::string& destination, const std::string& type,
                                    const std::string& subtype, const std::string& reason,
                                    const std::vector<std::string>& ids)>;

  // maxPage: the engine's page size (its "NEMaxLocalDbRecordsFetchLimit").
  Broker(PluginHost& host, std::chrono::milliseconds bound, std::string busId, int32_t maxPage = 100);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The observer namespace of a unique bus name (":1.42") calling the
  // interface of the given kind; empty for a name that is not a unique name.
  [[nodiscard]] std::string namespaceOf(const std::string& uniqueName, const char* kind = "caller") const;

  // How a signal of the engine reaches a registered caller of each scope.
  void setSignalSink(Scope scope, Signal sink) { (scope == Scope::kOwn ? signal_ : historySignal_) = std::move(sink); }

  void post(const Asker& who, const PostFields& fields, std::function<void(std::string)> done, Fail fail);
  // The stored ones of the ids, in the order asked (kOwn: of those the
  // caller posted; kAll: of the application id appId).
  void getById(const Asker& who, const std::vector<std::string>& ids, std::function<void(NotificationList)> done,
               Fail fail, const std::string& appId = {});
  void getByTime(const Asker& who, const TimeQuery& query, std::function<void(NotificationList)> done, Fail fail);
  // Fails with kErrorNotFound when the id is not stored (or, kOwn, not the
  // caller's). Keys of fields are notification elements (see
  // kUpdatableFields in broker.cc); the desktop interface may also set a
  // subtype of "NULL_TYPE" (none).
  void update(const Asker& who, const std::string& id, const std::map<std::string, std::string>& fields,
              std::function<void()> done, Fail fail, const std::string& appId = {});
  // An update whose fields are made from the notification as it is stored
  // (kAll only): read, change and write in the engine's order, so that a
  // change made from what it finds is not lost to one made just before.
  using Change = std::function<std::map<std::string, std::string>(const Notification& stored)>;
  void amend(const Asker& who, const std::string& id, Change change, std::function<void()> done, Fail fail,
             const std::string& appId = {});
  void deleteByIds(const Asker& who, const std::vector<std::string>& ids, std::function<void()> done, Fail fail,
                   const std::string& appId = {});
  // kOwn: the caller's notifications of that type and subtype (empty: any).
  void deleteByType(const Asker& who, const std::string& type, const std::string& subtype, std::function<void()> done,
                    Fail fail);
  void registerCaller(const Asker& who, const std::string& type, const std::string& subtype,
                      const std::vector<std::string>& appIds, std::function<void()> done, Fail fail);
  void unregisterCaller(const Asker& who, const std::string& type, const std::string& subtype,
                        const std::vector<std::string>& appIds, std::function<void()> done, Fail fail);

  // The history: newest first, every page of the engine read until the
  // filter's limit is reached.
  void list(const Asker& who, const HistoryFilter& filter, std::function<void(NotificationList)> done, Fail fail);
  // Sets the state of each id (of the application id appId).
  void setState(const Asker& who, const std::vector<std::string>& ids, const std::string& state, const std::string& appId,
                std::function<void()> done, Fail fail);

  // A name lost its owner on the bus (the bus's own NameOwnerChanged): the
  // callers of that unique name are unregistered and forgotten.
  void nameOwnerChanged(const std::string& name, const std::string& newOwner);

  // One message of the engine to an observer.
  void route(const EngineSend& send);
  // Tells the callers whose bound has passed; their requests keep their
  // place until the engine answers.
  void expire(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;
  // Requests the engine has taken and not answered, timed out ones included.
  [[nodiscard]] std::size_t pendingCount() const { return pending_.size(); }
  // Bookkeeping entries, for the tests of what a caller leaves behind.
  [[nodiscard]] std::size_t trackedCount() const {
    return pendingPerNs_.size() + pendingPerPid_.size() + callers_.size() + owned_.size() + callersPerPid_.size();
  }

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
    uint32_t pid = 0;
    std::chrono::steady_clock::time_point deadline;
    Answer answer;
    Fail fail;
    bool timedOut = false;  // the caller was told; the answer is dropped
    std::size_t weight = 1;  // engine requests it stands for: itself and those queued just before it
  };
  struct Caller {
    std::string uniqueName;
    Scope scope = Scope::kOwn;
    uint32_t pid = 0;
    std::set<std::string> appIds;  // every app id it registered for ("" = the default)
  };
  struct Owned {
    std::string appId;
    std::string type;
    std::string subtype;
    uint64_t seq = 0;  // the order of the posts
  };
  using Group = std::pair<std::string, std::vector<std::string>>;  // app id, ids

  // The namespace of the asker, or fail and nullopt.
  std::optional<std::string> admit(const Asker& who, const Fail& fail);
  // Queues a request whose answer names the context; calls fail at once
  // when the engine refuses it.
  void request(const std::string& ns, uint32_t pid, const std::string& xml, const std::string& context, Answer answer,
               Fail fail, std::size_t weight = 1);
  // True when `count` more engine requests fit; otherwise fails.
  [[nodiscard]] bool reserve(std::size_t count, const Fail& fail);
  // Queues a request the engine does not answer, then the read that tells
  // when it has run. False when the engine did not take the request (fail
  // has been called).
  bool requestThenBarrier(const std::string& ns, uint32_t pid, const std::string& xml, std::function<void()> done,
                          Fail fail);
  // Reads the ids of each group by id; done gets all found, in no order.
  void fetchGroups(const std::string& ns, uint32_t pid, const std::vector<Group>& groups,
                   std::function<void(NotificationList)> done, Fail fail);
  // Deletes the ids of each group, then the barrier.
  void deleteGroups(const std::string& ns, uint32_t pid, const std::vector<Group>& groups, std::function<void()> done,
                    Fail fail);
  void listPage(const std::string& ns, uint32_t pid, const HistoryFilter& filter, const std::string& after, int pages,
                std::shared_ptr<NotificationList> out, std::function<void(NotificationList)> done, Fail fail);
  void remember(const std::string& ns, const std::string& id, const PostFields& fields);
  [[nodiscard]] std::optional<sdbus::Error> checkFields(const Asker& who,
                                                        const std::map<std::string, std::string>& fields) const;
  void updateStored(const std::string& ns, uint32_t pid, bool own, const std::string& id, const std::string& appId,
                    Change change, std::function<void()> done, Fail fail);
  void unregisterAllOf(const std::string& ns, const Caller& caller);
  void release(const Pending& p);
  // While an update of the host runs, the engine's signal about it (which
  // says NEW_NOTIFICATION for every local change) is given its real reason.
  void changing(const std::vector<std::string>& ids, bool data, int step);
  [[nodiscard]] std::string reasonOf(const std::string& id, const std::string& engineReason) const;
  [[nodiscard]] std::string nextContext();

  PluginHost& host_;
  const std::chrono::milliseconds bound_;
  const std::string busId_;
  const int32_t maxPage_;
  Signal signal_;
  Signal historySignal_;
  uint64_t nextContext_ = 1;
  uint64_t nextSeq_ = 1;
  bool stopping_ = false;
  std::map<std::string, Pending> pending_;  // by request context
  std::size_t queued_ = 0;                  // the weights of pending_
  std::map<std::string, std::size_t> pendingPerNs_;
  std::map<uint32_t, std::size_t> pendingPerPid_;
  std::map<std::string, Caller> callers_;  // registered callers, by namespace
  std::map<uint32_t, std::size_t> callersPerPid_;
  std::map<std::string, std::map<std::string, Owned>> owned_;  // namespace -> id -> what it was posted as
  struct Changing {
    int running = 0;     // updates of it in flight
    int dataChanges = 0;  // of them, those that change more than the state
  };
  std::map<std::string, Changing> changing_;  // by notification id
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_BROKER_H_
