#include "monitor.h"

#include <systemd/sd-bus.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <json/json.h>
#include <vector>

#include "desktop_fields.h"
#include "log_sink.h"

namespace wexa_dbus {
namespace {

constexpr char kDaemonName[] = "org.freedesktop.Notifications";
constexpr std::size_t kMaxWaitingCalls = 4096;
constexpr std::size_t kMaxKnownIds = 65536;
// Writes handed to the broker at a time: well inside one caller's bound.
constexpr std::size_t kWritesInFlight = 64;
// A write the shared bounds refuse for the moment is tried again after this,
// for at most a minute.
constexpr std::chrono::milliseconds kRetryDelay{20};
constexpr int kMaxTries = 3000;
// Room left in a payload for what the monitor adds to it.
constexpr std::size_t kPayloadRoom = 512;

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
    "type='method_call',interface='org.freedesktop.DBus',member='RequestName',"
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

  {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* id = nullptr;
    if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", &e,
                           &reply, "") >= 0 &&
        sd_bus_message_read(reply, "s", &id) >= 0) {
      busId_ = textOf(id);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  }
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

void Monitor::begin() {
  begun_ = true;
  readBack();
  pump();
}

int Monitor::fd() const { return bus_ ? sd_bus_get_fd(bus_.get()) : -1; }

short Monitor::events() const {
  const int e = bus_ ? sd_bus_get_events(bus_.get()) : 0;
  return static_cast<short>(e < 0 ? 0 : e);
}

int Monitor::timeoutMs() const {
  int retry = -1;
  if (retryAt_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*retryAt_ - std::chrono::steady_clock::now());
    retry = static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  uint64_t until = 0;
  if (!bus_ || sd_bus_get_timeout(bus_.get(), &until) <= 0 || until == UINT64_MAX) return retry;
  // An absolute time on the monotonic clock.
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (until <= nowUsec) return 0;
  const int bus = static_cast<int>(std::min<uint64_t>((until - nowUsec + 999) / 1000, 60000));
  return retry < 0 ? bus : std::min(bus, retry);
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
    if (r == 0) break;
  }
  pump();
  return true;
}

std::string Monitor::takeNameRequest() {
  std::string asked;
  asked.swap(nameRequest_);
  return asked;
}

int Monitor::onMessage(sd_bus_message* m, void* self, void*) {
  static_cast<Monitor*>(self)->handle(m);
  return 1;  // handled: sd-bus does nothing more with it
}

Asker Monitor::asker() const { return Asker{uniqueName_, Scope::kAll, 0, "monitor"}; }

void Monitor::handle(sd_bus_message* m) {
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0) return;
  // While this host shows notifications itself, its desktop interface
  // keeps them.
  const bool shownHere = !ownName_.empty() && owner_ == ownName_;
  if (type == SD_BUS_MESSAGE_METHOD_CALL && sd_bus_message_is_method_call(m, kDaemonName, "Notify") > 0) {
    if (!shownHere) notifyCall(m);
  } else if (type == SD_BUS_MESSAGE_METHOD_CALL &&
             sd_bus_message_is_method_call(m, "org.freedesktop.DBus", "RequestName") > 0) {
    const char* name = nullptr;
    const std::string sender = textOf(sd_bus_message_get_sender(m));
    if (sd_bus_message_read(m, "s", &name) >= 0 && textOf(name) == kDaemonName && sender != ownName_) {
      nameRequest_ = sender;
    }
  } else if (type == SD_BUS_MESSAGE_METHOD_RETURN) {
    if (!shownHere) notifyReply(m);
  } else if (type == SD_BUS_MESSAGE_METHOD_ERROR) {
    uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(m, &cookie) >= 0) {
      if (const auto it = calls_.find({textOf(sd_bus_message_get_destination(m)), cookie}); it != calls_.end()) {
        forgetCall(it);
      }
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
    } else if (shownHere) {
      return;
    } else if (sd_bus_message_is_signal(m, kDaemonName, "NotificationClosed") > 0) {
      uint32_t id = 0;
      uint32_t reason = 0;
      if (sd_bus_message_read(m, "uu", &id, &reason) >= 0) ended(id, reason, {});
    } else if (sd_bus_message_is_signal(m, kDaemonName, "ActionInvoked") > 0) {
      uint32_t id = 0;
      const char* key = nullptr;
      if (sd_bus_message_read(m, "us", &id, &key) >= 0) ended(id, std::nullopt, textOf(key));
    }
  }
}

void Monitor::forgetCall(std::map<std::pair<std::string, uint64_t>, Call>::iterator it) {
  if (const auto o = order_.find(it->first.first); o != order_.end()) {
    o->second.erase({it->second.seq, it->first.second});
    if (o->second.empty()) order_.erase(o);
  }
  calls_.erase(it);
}

void Monitor::makeRoom() {
  if (calls_.size() < kMaxWaitingCalls || order_.empty()) return;
  // The sender with the most calls waiting gives up its oldest: a program
  // that never lets its calls be answered pushes out its own calls alone.
  auto most = order_.begin();
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (it->second.size() > most->second.size() ||
        (it->second.size() == most->second.size() && *it->second.begin() < *most->second.begin())) {
      most = it;
    }
  }
  const auto call = calls_.find({most->first, most->second.begin()->second});
  LogSink::instance().write(20, "dbus-host", "Monitor", "a Notify call of %s had no answer: forgotten",
                            most->first.c_str());
  if (call != calls_.end()) {
    forgetCall(call);
  } else {
    most->second.erase(most->second.begin());
    if (most->second.empty()) order_.erase(most);
  }
}

void Monitor::notifyCall(sd_bus_message* m) {
  if (sd_bus_message_has_signature(m, "susssasa{sv}i") <= 0) return;
  uint64_t cookie = 0;
  if (sd_bus_message_get_cookie(m, &cookie) < 0) return;
  const char* appName = nullptr;
  uint32_t replacesId = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  if (sd_bus_message_read(m, "susss", &appName, &replacesId, &icon, &summary, &body) < 0) return;
  // What is past the counts is skipped, not decoded: one past them marks
  // the cut.
  std::vector<std::string> actions;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return;
  for (;;) {
    const char* a = nullptr;
    const int r = sd_bus_message_read_basic(m, 's', &a);
    if (r <= 0) break;
    if (actions.size() <= 2 * kMaxActions) actions.emplace_back(textOf(a));
  }
  (void)sd_bus_message_exit_container(m);
  std::vector<DesktopHint> hints;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    if (hints.size() > kMaxHints) {
      if (sd_bus_message_skip(m, "sv") < 0) return;
    } else {
      DesktopHint h;
      const char* key = nullptr;
      if (sd_bus_message_read_basic(m, 's', &key) < 0 || readHint(m, h) < 0) return;
      h.key = textOf(key);
      hints.push_back(std::move(h));
    }
    (void)sd_bus_message_exit_container(m);
  }
  (void)sd_bus_message_exit_container(m);
  int32_t expireTimeout = -1;
  (void)sd_bus_message_read_basic(m, 'i', &expireTimeout);

  std::string app = textOf(appName);
  std::string iconText = textOf(icon);
  std::string summaryText = textOf(summary);
  std::string bodyText = textOf(body);
  const std::string fullApp = app;
  std::vector<std::string> cut = cutToBounds(app, iconText, summaryText, bodyText, actions, hints);
  DesktopNotice notice = desktopNotice(app, iconText, summaryText, bodyText, actions, hints, expireTimeout, cut);
  // Escaping may still make the payload too long: the body goes first,
  // then hints and actions, then the summary.
  while (!notice.error && notice.fields.payload.size() > kMaxPayloadBytes - kPayloadRoom) {
    const auto mark = [&cut](const char* what) {
      if (std::find(cut.begin(), cut.end(), what) == cut.end()) cut.emplace_back(what);
    };
    if (!bodyText.empty()) {
      bodyText = cutUtf8(bodyText, bodyText.size() / 2);
      mark("body");
    } else if (hints.size() > 2) {
      std::vector<DesktopHint> kept;
      for (DesktopHint& h : hints) {
        if (h.key == "urgency" || h.key == "category") kept.push_back(std::move(h));
      }
      hints = std::move(kept);
      mark("hints");
    } else if (!actions.empty()) {
      actions.clear();
      mark("actions");
    } else if (!summaryText.empty()) {
      summaryText = cutUtf8(summaryText, summaryText.size() / 2);
      mark("summary");
    } else {
      iconText.clear();
      mark("app_icon");
    }
    notice = desktopNotice(app, iconText, summaryText, bodyText, actions, hints, expireTimeout, cut);
  }
  if (notice.error) {
    LogSink::instance().write(30, "dbus-host", "Monitor", "a notification of %s cannot be kept: %s", fullApp.c_str(),
                              notice.error->getMessage().c_str());
    return;
  }
  if (!cut.empty()) {
    std::string what;
    for (const std::string& c : cut) what += (what.empty() ? "" : ", ") + c;
    LogSink::instance().write(30, "dbus-host", "Monitor", "a notification of %s was over the bounds: kept with its %s cut",
                              fullApp.c_str(), what.c_str());
  }
  Call call{std::move(notice.fields), replacesId, notice.transient, nextSeq_++};
  // Sent without asking for an answer: the daemon shows it and says
  // nothing, so it is kept as it is seen, without the daemon's id.
  if (sd_bus_message_get_expect_reply(m) == 0) {
    const std::string to = textOf(sd_bus_message_get_destination(m));
    if (!owner_.empty() && (to == kDaemonName || to == owner_)) record(std::move(call), 0, false);
    return;
  }
  makeRoom();
  const std::string sender = textOf(sd_bus_message_get_sender(m));
  order_[sender].insert({call.seq, cookie});
  calls_[{sender, cookie}] = std::move(call);
}

void Monitor::notifyReply(sd_bus_message* m) {
  uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(m, &cookie) < 0) return;
  const auto it = calls_.find({textOf(sd_bus_message_get_destination(m)), cookie});
  if (it == calls_.end()) return;
  Call call = std::move(it->second);
  forgetCall(it);
  uint32_t daemonId = 0;
  if (sd_bus_message_read(m, "u", &daemonId) < 0) return;
  record(std::move(call), daemonId, true);
}

std::string Monitor::daemonTag() const { return busId_ + "/" + owner_; }

void Monitor::record(Call call, uint32_t daemonId, bool answered) {
  if (call.transient) return;
  // The daemon's id and the daemon go into the payload, beside what the
  // caller sent.
  {
    std::string& payload = call.fields.payload;
    if (!payload.empty() && payload.back() == '}') {
      Json::Value tag(daemonTag());
      Json::StreamWriterBuilder w;
      w["indentation"] = "";
      std::string added = ",\"daemon\":" + Json::writeString(w, tag);
      if (answered) added = ",\"daemon-id\":" + std::to_string(daemonId) + added;
      payload.insert(payload.size() - 1, added);
    }
  }
  const uint64_t generation = generation_;
  const uint32_t key = answered ? daemonId : call.replacesId;
  enqueue(Write{key, false, [this, call = std::move(call), daemonId, answered, generation](Finish finish) {
                  const Broker::Fail failed = [finish](const sdbus::Error& e) {
                    if (e.getName() == kErrorLimitsExceeded) return finish(true);
                    LogSink::instance().write(40, "dbus-host", "Monitor",
                                              "a notification of the display daemon was not kept: %s",
                                              e.getMessage().c_str());
                    finish(false);
                  };
                  const auto postNew = [this, call, daemonId, answered, generation, finish, failed] {
                    broker_.post(asker(), call.fields,
                                 [this, daemonId, answered, generation, finish](std::string engineId) {
                                   if (answered && generation == generation_) {
                                     if (engineIds_.size() >= kMaxKnownIds) engineIds_.erase(engineIds_.begin());
                                     engineIds_[daemonId] = std::move(engineId);
                                   }
                                   finish(false);
                                 },
                                 failed);
                  };
                  const auto known = engineIds_.find(call.replacesId);
                  const bool replaces = generation == generation_ && call.replacesId != 0 &&
                                        known != engineIds_.end() && (!answered || call.replacesId == daemonId);
                  if (!replaces) return postNew();
                  const std::map<std::string, std::string> changes{
                      {"payload", call.fields.payload},
                      {"priority", std::to_string(call.fields.priority.value_or(1))},
                      {"state", "NEW"},
                      {"type", call.fields.type.empty() ? "NULL_TYPE" : call.fields.type},
                      {"sub-type", call.fields.subtype.empty() ? "NULL_TYPE" : call.fields.subtype}};
                  broker_.update(asker(), known->second, changes, [finish] { finish(false); },
                                 [this, daemonId = call.replacesId, postNew, failed](const sdbus::Error& e) {
                                   // Gone from the history since: kept anew.
                                   if (e.getName() != kErrorNotFound) return failed(e);
                                   engineIds_.erase(daemonId);
                                   postNew();
                                 });
                }});
}

void Monitor::ended(uint32_t daemonId, std::optional<uint32_t> reason, const std::string& actionKey) {
  const uint64_t generation = generation_;
  enqueue(Write{daemonId, false, [this, daemonId, reason, actionKey, generation](Finish finish) {
                  const auto it = engineIds_.find(daemonId);
                  if (generation != generation_ || it == engineIds_.end()) {
                    LogSink::instance().write(20, "dbus-host", "Monitor",
                                              "the display daemon ended a notification the history does not hold");
                    return finish(false);
                  }
                  Broker::Change change = [reason, actionKey](const Notification& stored) {
                    return reason ? closedFields(stored, *reason) : actedFields(stored, actionKey);
                  };
                  const bool closes = reason.has_value();
                  broker_.amend(asker(), it->second, std::move(change),
                                [this, daemonId, closes, finish] {
                                  // A closed notification's id is not the daemon's any more.
                                  if (closes) engineIds_.erase(daemonId);
                                  finish(false);
                                },
                                [this, daemonId, finish](const sdbus::Error& e) {
                                  if (e.getName() == kErrorLimitsExceeded) return finish(true);
                                  if (e.getName() == kErrorNotFound) engineIds_.erase(daemonId);
                                  LogSink::instance().write(40, "dbus-host", "Monitor",
                                                            "a state change was not kept: %s", e.getMessage().c_str());
                                  finish(false);
                                });
                }});
}

void Monitor::readBack() {
  if (owner_.empty() || owner_ == ownName_) return;
  const uint64_t generation = generation_;
  Write w;
  w.barrier = true;
  w.run = [this, generation](Finish finish) {
    if (generation != generation_) return finish(false);
    HistoryFilter filter;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    filter.payloadPart = "\"daemon\":" + Json::writeString(writer, Json::Value(daemonTag()));
    filter.limit = kMaxKnownIds;
    broker_.list(
        asker(), filter,
        [this, generation, finish](NotificationList found) {
          if (generation != generation_) return finish(false);
          std::size_t open = 0;
          Json::CharReaderBuilder builder;
          std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
          for (const Notification& n : found) {
            const auto payload = n.find("payload");
            const auto id = n.find("notification-id");
            if (payload == n.end() || id == n.end()) continue;
            Json::Value v;
            std::string errors;
            const std::string& text = payload->second;
            if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors) || !v.isObject()) continue;
            // Ended already, or not the daemon's answer: nothing to follow.
            if (v.isMember("close-reason") || !v["daemon-id"].isUInt()) continue;
            // The list is newest first: the newest holder of an id wins.
            if (engineIds_.emplace(v["daemon-id"].asUInt(), id->second).second) ++open;
          }
          LogSink::instance().write(30, "dbus-host", "Monitor",
                                    "the history holds %d notifications that %s still shows", static_cast<int>(open),
                                    owner_.c_str());
          finish(false);
        },
        [finish](const sdbus::Error& e) {
          if (e.getName() == kErrorLimitsExceeded) return finish(true);
          LogSink::instance().write(40, "dbus-host", "Monitor", "the open notifications could not be read back: %s",
                                    e.getMessage().c_str());
          finish(false);
        });
  };
  enqueue(std::move(w));
}

void Monitor::enqueue(Write w) {
  writes_.push_back(std::move(w));
  pump();
}

void Monitor::pump() {
  if (pumping_ || !begun_) return;
  pumping_ = true;
  while (!writes_.empty() && inFlight_ < kWritesInFlight && !barrierRunning_) {
    if (retryAt_) {
      if (std::chrono::steady_clock::now() < *retryAt_) break;
      retryAt_.reset();
    }
    Write& head = writes_.front();
    if ((head.barrier && inFlight_ > 0) || (head.key != 0 && busy_.count(head.key) != 0)) break;
    auto w = std::make_shared<Write>(std::move(head));
    writes_.pop_front();
    ++inFlight_;
    if (w->key != 0) busy_.insert(w->key);
    if (w->barrier) barrierRunning_ = true;
    ++w->tries;
    w->run([this, w](bool again) {
      --inFlight_;
      if (w->key != 0) busy_.erase(w->key);
      if (w->barrier) barrierRunning_ = false;
      if (again && w->tries < kMaxTries) {
        // Refused by the shared bounds for now: first in line again.
        writes_.push_front(std::move(*w));
        retryAt_ = std::chrono::steady_clock::now() + kRetryDelay;
        return;
      }
      if (again) {
        LogSink::instance().write(40, "dbus-host", "Monitor", "a write of the history was refused for a minute: dropped");
      }
      pump();
    });
  }
  pumping_ = false;
}

void Monitor::ownerChanged(const std::string& newOwner) {
  // Another daemon hands out ids of its own; the calls waiting were sent to
  // the one before.
  ++generation_;
  owner_ = newOwner;
  engineIds_.clear();
  calls_.clear();
  order_.clear();
  if (newOwner.empty()) {
    LogSink::instance().write(30, "dbus-host", "Monitor", "no display daemon owns %s: waiting for one", kDaemonName);
  } else {
    LogSink::instance().write(30, "dbus-host", "Monitor", "the display daemon %s owns %s", newOwner.c_str(),
                              kDaemonName);
  }
}

}  // namespace wexa_dbus
