#include "monitor.h"

#include <systemd/sd-bus.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop_fields.h"
#include "log_sink.h"
#include "peers.h"

namespace wexa_dbus {
namespace {

constexpr char kDaemonName[] = "org.freedesktop.Notifications";
constexpr std::size_t kMaxWaitingCalls = 4096;
constexpr std::size_t kMaxKnownIds = 65536;

// What the monitor connection is shown: Notify calls from anyone, and the
// answers and signals of the program that owns the daemon's name (the bus
// matches a well-known sender against its owner of the moment), and the
// changes of that name's owner.
constexpr const char* kRules[] = {
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
    "type='method_return',sender='org.freedesktop.Notifications'",
    "type='error',sender='org.freedesktop.Notifications'",
    "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
    "member='NotificationClosed'",
    "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
    "member='ActionInvoked'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.Notifications'",
};

std::string textOf(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Reads one hint's variant; leaves the message after it.
int readHint(sd_bus_message* m, DesktopHint& h) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr) return r < 0 ? r : -EINVAL;
  const std::string inner = contents;
  using Kind = DesktopHint::Kind;
  if (inner.size() != 1) return sd_bus_message_skip(m, "v");
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, inner.c_str());
  if (r < 0) return r;
  switch (inner[0]) {
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, inner[0], &s);
      h.kind = Kind::kString;
      h.text = textOf(s);
      break;
    }
    case 'b': {
      int b = 0;
      r = sd_bus_message_read_basic(m, 'b', &b);
      h.kind = Kind::kBool;
      h.flag = b != 0;
      break;
    }
    case 'y': {
      uint8_t v = 0;
      r = sd_bus_message_read_basic(m, 'y', &v);
      h.kind = Kind::kUnsigned;
      h.unsignedNumber = v;
      break;
    }
    case 'q': {
      uint16_t v = 0;
      r = sd_bus_message_read_basic(m, 'q', &v);
      h.kind = Kind::kUnsigned;
      h.unsignedNumber = v;
      break;
    }
    case 'u': {
      uint32_t v = 0;
      r = sd_bus_message_read_basic(m, 'u', &v);
      h.kind = Kind::kUnsigned;
      h.unsignedNumber = v;
      break;
    }
    case 't': {
      uint64_t v = 0;
      r = sd_bus_message_read_basic(m, 't', &v);
      h.kind = Kind::kUnsigned;
      h.unsignedNumber = v;
      break;
    }
    case 'n': {
      int16_t v = 0;
      r = sd_bus_message_read_basic(m, 'n', &v);
      h.kind = Kind::kSigned;
      h.number = v;
      break;
    }
    case 'i': {
      int32_t v = 0;
      r = sd_bus_message_read_basic(m, 'i', &v);
      h.kind = Kind::kSigned;
      h.number = v;
      break;
    }
    case 'x': {
      int64_t v = 0;
      r = sd_bus_message_read_basic(m, 'x', &v);
      h.kind = Kind::kSigned;
      h.number = v;
      break;
    }
    case 'd': {
      double v = 0;
      r = sd_bus_message_read_basic(m, 'd', &v);
      h.kind = Kind::kDouble;
      h.real = v;
      break;
    }
    default:
      r = sd_bus_message_skip(m, inner.c_str());
      break;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

void Monitor::Unref::operator()(sd_bus* bus) const { (void)sd_bus_flush_close_unref(bus); }

Monitor::Monitor(Broker& broker) : broker_(broker) {}

Monitor::~Monitor() = default;

bool Monitor::start(std::string& error) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) {
    error = std::string("sd_bus_new: ") + std::strerror(-r);
    return false;
  }
  bus_.reset(raw);
  // A monitor connection only reads: sd-bus must not answer anything it
  // is shown.
  (void)sd_bus_set_monitor(raw, 1);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == 0) {
    error = "DBUS_SESSION_BUS_ADDRESS is not set";
    return false;
  }
  r = sd_bus_set_address(raw, address);
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    error = std::string("cannot connect the monitor: ") + std::strerror(-r);
    return false;
  }
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(raw, &unique) >= 0) uniqueName_ = textOf(unique);

  // Who shows notifications now, before the rules are set.
  {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", &e, &reply, "s", kDaemonName) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0) {
      ownerChanged(textOf(owner));
    } else {
      ownerChanged({});
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  }

  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(raw, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
  for (const char* rule : kRules) {
    if (r >= 0) r = sd_bus_message_append_basic(call, 's', rule);
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_append(call, "u", uint32_t{0});
  sd_bus_error e = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(raw, call, 0, &e, nullptr);
  sd_bus_message_unref(call);
  if (r < 0) {
    error = std::string("cannot become a monitor of the session bus: ") +
            (e.message != nullptr ? e.message : std::strerror(-r));
    sd_bus_error_free(&e);
    return false;
  }
  sd_bus_error_free(&e);
  r = sd_bus_add_filter(raw, nullptr,
                        [](sd_bus_message* m, void* self, sd_bus_error* err) {
                          return onMessage(m, self, err);
                        },
                        this);
  if (r < 0) {
    error = std::string("sd_bus_add_filter: ") + std::strerror(-r);
    return false;
  }
  LogSink::instance().write(30, "dbus-host", "Monitor", "monitoring the notifications of the session bus");
  return true;
}

int Monitor::fd() const { return bus_ ? sd_bus_get_fd(bus_.get()) : -1; }

short Monitor::events() const {
  const int e = bus_ ? sd_bus_get_events(bus_.get()) : 0;
  return static_cast<short>(e < 0 ? 0 : e);
}

int Monitor::timeoutMs() const {
  uint64_t until = 0;
  if (!bus_ || sd_bus_get_timeout(bus_.get(), &until) <= 0 || until == UINT64_MAX) return -1;
  // An absolute time on the monotonic clock.
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (until <= nowUsec) return 0;
  return static_cast<int>(std::min<uint64_t>((until - nowUsec + 999) / 1000, 60000));
}

bool Monitor::process() {
  if (!bus_) return false;
  for (;;) {
    const int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) {
      LogSink::instance().write(50, "dbus-host", "Monitor", "the monitor connection failed: %s", std::strerror(-r));
      bus_.reset();
      return false;
    }
    if (r == 0) return true;
  }
}

int Monitor::onMessage(sd_bus_message* m, void* self, void*) {
  static_cast<Monitor*>(self)->handle(m);
  return 1;  // handled: sd-bus does nothing more with it
}

Asker Monitor::asker() const { return Asker{uniqueName_, Scope::kAll, 0, "monitor"}; }

void Monitor::handle(sd_bus_message* m) {
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0) return;
  if (type == SD_BUS_MESSAGE_METHOD_CALL && sd_bus_message_is_method_call(m, kDaemonName, "Notify") > 0) {
    notifyCall(m);
  } else if (type == SD_BUS_MESSAGE_METHOD_RETURN) {
    notifyReply(m);
  } else if (type == SD_BUS_MESSAGE_METHOD_ERROR) {
    uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(m, &cookie) >= 0) {
      calls_.erase({textOf(sd_bus_message_get_destination(m)), cookie});
    }
  } else if (type == SD_BUS_MESSAGE_SIGNAL) {
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged") > 0) {
      if (textOf(sd_bus_message_get_sender(m)) != "org.freedesktop.DBus") return;
      const char* name = nullptr;
      const char* oldOwner = nullptr;
      const char* newOwner = nullptr;
      if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && textOf(name) == kDaemonName) {
        ownerChanged(textOf(newOwner));
      }
    } else if (sd_bus_message_is_signal(m, kDaemonName, "NotificationClosed") > 0) {
      uint32_t id = 0;
      uint32_t reason = 0;
      if (sd_bus_message_read(m, "uu", &id, &reason) >= 0) {
        stateChange(id, reason == 1 ? "EXPIRED" : reason == 2 ? "DISMISSED" : "CLOSED");
      }
    } else if (sd_bus_message_is_signal(m, kDaemonName, "ActionInvoked") > 0) {
      uint32_t id = 0;
      const char* key = nullptr;
      if (sd_bus_message_read(m, "us", &id, &key) >= 0) stateChange(id, "ACTED");
    }
  }
}

void Monitor::notifyCall(sd_bus_message* m) {
  if (sd_bus_message_has_signature(m, "susssasa{sv}i") <= 0) return;
  uint64_t cookie = 0;
  if (sd_bus_message_get_cookie(m, &cookie) < 0) return;
  const std::vector<ArgumentBound> bounds = {
      {kMaxNameBytes, 0}, {0, 0}, {kMaxIconBytes, 0}, {kMaxSummaryBytes, 0}, {kMaxBodyBytes, 0},
      {kMaxNameBytes, 2 * kMaxActions}, {kMaxNameBytes, kMaxHints}, {0, 0},
  };
  // The daemon answers what it will; what is over the bounds is not kept.
  if (checkMessageBounds(m, bounds)) {
    LogSink::instance().write(20, "dbus-host", "Monitor", "a notification over the bounds is not kept");
    return;
  }
  const char* appName = nullptr;
  uint32_t replacesId = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  if (sd_bus_message_read(m, "susss", &appName, &replacesId, &icon, &summary, &body) < 0) return;
  std::vector<std::string> actions;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return;
  for (;;) {
    const char* a = nullptr;
    const int r = sd_bus_message_read_basic(m, 's', &a);
    if (r <= 0) break;
    actions.emplace_back(textOf(a));
  }
  (void)sd_bus_message_exit_container(m);
  std::vector<DesktopHint> hints;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    DesktopHint h;
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) < 0 || readHint(m, h) < 0) return;
    h.key = textOf(key);
    hints.push_back(std::move(h));
    (void)sd_bus_message_exit_container(m);
  }
  (void)sd_bus_message_exit_container(m);
  int32_t expireTimeout = -1;
  (void)sd_bus_message_read_basic(m, 'i', &expireTimeout);
  DesktopNotice notice = desktopNotice(textOf(appName), textOf(icon), textOf(summary), textOf(body), actions, hints,
                                       expireTimeout);
  if (notice.error) return;
  if (calls_.size() >= kMaxWaitingCalls) calls_.erase(calls_.begin());
  calls_[{textOf(sd_bus_message_get_sender(m)), cookie}] = Call{std::move(notice.fields), replacesId, notice.transient};
}

void Monitor::notifyReply(sd_bus_message* m) {
  uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(m, &cookie) < 0) return;
  const auto it = calls_.find({textOf(sd_bus_message_get_destination(m)), cookie});
  if (it == calls_.end()) return;
  Call call = std::move(it->second);
  calls_.erase(it);
  uint32_t daemonId = 0;
  if (sd_bus_message_read(m, "u", &daemonId) < 0 || call.transient) return;
  // The daemon's id goes into the payload, beside what the caller sent.
  {
    std::string& payload = call.fields.payload;
    if (!payload.empty() && payload.back() == '}') {
      payload.insert(payload.size() - 1, ",\"daemon-id\":" + std::to_string(daemonId));
    }
  }
  const auto known = engineIds_.find(call.replacesId);
  const Broker::Fail logFailure = [](const sdbus::Error& e) {
    LogSink::instance().write(40, "dbus-host", "Monitor", "a notification of the display daemon was not kept: %s",
                              e.getMessage().c_str());
  };
  if (call.replacesId != 0 && known != engineIds_.end() && call.replacesId == daemonId) {
    const std::map<std::string, std::string> changes{
        {"payload", call.fields.payload},
        {"priority", std::to_string(call.fields.priority.value_or(1))},
        {"state", "NEW"},
        {"type", call.fields.type.empty() ? "NULL_TYPE" : call.fields.type},
        {"sub-type", call.fields.subtype.empty() ? "NULL_TYPE" : call.fields.subtype}};
    broker_.update(asker(), known->second, changes, [] {}, logFailure);
    return;
  }
  broker_.post(asker(), call.fields,
               [this, daemonId](std::string engineId) {
                 if (engineIds_.size() >= kMaxKnownIds) engineIds_.erase(engineIds_.begin());
                 engineIds_[daemonId] = engineId;
                 if (const auto later = laterStates_.find(daemonId); later != laterStates_.end()) {
                   const std::string state = later->second;
                   laterStates_.erase(later);
                   stateChange(daemonId, state);
                 }
               },
               logFailure);
}

void Monitor::stateChange(uint32_t daemonId, const std::string& state) {
  const auto it = engineIds_.find(daemonId);
  if (it == engineIds_.end()) {
    // Its post may not be stored yet.
    if (laterStates_.size() >= kMaxWaitingCalls) laterStates_.erase(laterStates_.begin());
    laterStates_[daemonId] = state;
    return;
  }
  broker_.update(asker(), it->second, {{"state", state}}, [] {},
                 [](const sdbus::Error& e) {
                   LogSink::instance().write(40, "dbus-host", "Monitor", "a state change was not kept: %s",
                                             e.getMessage().c_str());
                 });
}

void Monitor::ownerChanged(const std::string& newOwner) {
  // Another daemon hands out ids of its own.
  engineIds_.clear();
  laterStates_.clear();
  if (newOwner.empty()) {
    LogSink::instance().write(30, "dbus-host", "Monitor", "no display daemon owns %s: waiting for one", kDaemonName);
  } else {
    LogSink::instance().write(30, "dbus-host", "Monitor", "the display daemon %s owns %s", newOwner.c_str(),
                              kDaemonName);
  }
}

}  // namespace wexa_dbus
