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
//                               "daemon-id", the daemon as "daemon"); with
//                               a replaces_id it knows, an update of that
//                               notification. A Notify sent without asking
//                               for an answer is kept as it is seen.
//   NotificationClosed(N, r)    and
//   ActionInvoked(N, key)       the end of desktop_fields.h
//
// Texts over the bounds are cut, never refused: what a daemon showed is
// kept. The monitor's own writes wait in a queue of their own and reach the
// broker in the order the bus showed their events, a few at a time; one the
// shared bounds refuse for the moment is tried again, so none is lost to
// a flood of other callers. Changes of one notification never overlap.
//
// Notify calls wait for their answer in a table of bounded size; when it is
// full the oldest call of the sender that has the most waiting is
// forgotten, so that one program that never lets its calls be answered
// pushes out its own calls alone.
//
// At start the ids that the daemon of the moment handed out for the
// notifications it still shows are read back from the history, so that a
// restarted host follows their replacements and ends; a daemon that starts
// anew hands out ids of its own, and the ones of the daemon before are
// forgotten.
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_MONITOR_H_
#define WEXA_TOOLS_DBUS_HOST_MONITOR_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // From now on the engine takes the history's writes: the ids of what the
  // daemon still shows are read back first.
  void begin();

  [[nodiscard]] int fd() const;
  [[nodiscard]] short events() const;
  // -1: no timeout.
  [[nodiscard]] int timeoutMs() const;
  // Reads and handles what has come, and passes waiting writes on. False
  // when the connection is lost.
  [[nodiscard]] bool process();

  // The connection of this host that may own the daemon's name itself
  // (--freedesktop): what it shows is kept by the desktop interface.
  void setOwnName(std::string name) { ownName_ = std::move(name); }
  // The owner of org.freedesktop.Notifications as last seen; empty: none.
  [[nodiscard]] const std::string& owner() const { return owner_; }
  // The unique name of another program that asked the bus for
  // org.freedesktop.Notifications since the last call; empty: none.
  [[nodiscard]] std::string takeNameRequest();
  // Writes waiting or in flight.
  [[nodiscard]] std::size_t writesWaiting() const { return writes_.size() + inFlight_; }

 private:
  struct Call {
    PostFields fields;
    uint32_t replacesId = 0;
    bool transient = false;
    uint64_t seq = 0;
  };
  // One write of the history: run() starts it and calls its argument once
  // at its end, true to be tried again later.
  using Finish = std::function<void(bool again)>;
  struct Write {
    uint32_t key = 0;      // the daemon id it changes; 0: none
    bool barrier = false;  // runs alone
    std::function<void(Finish)> run;
    int tries = 0;
  };
  static int onMessage(sd_bus_message* m, void* self, void* error);
  void handle(sd_bus_message* m);
  void notifyCall(sd_bus_message* m);
  void notifyReply(sd_bus_message* m);
  void record(Call call, uint32_t daemonId, bool answered);
  void ended(uint32_t daemonId, std::optional<uint32_t> reason, const std::string& actionKey);
  void ownerChanged(const std::string& newOwner);
  void readBack();
  void forgetCall(std::map<std::pair<std::string, uint64_t>, Call>::iterator it);
  void makeRoom();
  void enqueue(Write w);
  void pump();
  [[nodiscard]] std::string daemonTag() const;
  [[nodiscard]] Asker asker() const;

  Broker& broker_;
  struct Unref {
    void operator()(sd_bus* bus) const;
  };
  std::unique_ptr<sd_bus, Unref> bus_;
  std::string uniqueName_;
  std::string busId_;
  std::string ownName_;
  std::string owner_;
  std::string nameRequest_;
  uint64_t generation_ = 0;  // one for each owner of the daemon's name
  uint64_t nextSeq_ = 1;
  std::map<std::pair<std::string, uint64_t>, Call> calls_;                 // (caller, serial) -> what it asked
  std::map<std::string, std::set<std::pair<uint64_t, uint64_t>>> order_;  // caller -> (seq, serial) waiting
  std::map<uint32_t, std::string> engineIds_;                               // daemon id -> engine id
  std::deque<Write> writes_;
  std::size_t inFlight_ = 0;
  std::set<uint32_t> busy_;
  bool barrierRunning_ = false;
  bool pumping_ = false;
  bool begun_ = false;
  std::optional<std::chrono::steady_clock::time_point> retryAt_;
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_MONITOR_H_
