#include "broker.h"

#include <pugixml.hpp>
#include <sdbus-c++/Error.h>

#include <sstream>

#include "log_sink.h"
#include "text.h"

namespace wexa_dbus {
namespace {

constexpr std::size_t kMaxPending = 4096;
constexpr std::size_t kMaxPendingPerCaller = 256;
constexpr std::size_t kMaxCallers = 1024;
constexpr std::size_t kMaxAppIdsPerCaller = 64;
constexpr char kAllNotification[] = "ALL_NOTIFICATION";
constexpr char kNullType[] = "NULL_TYPE";
// The host's own namespace, for its own reads; never a caller's (those all
// begin with "org.wexaclient.caller.").
constexpr char kHostNamespace[] = "org.wexaclient.DBusHost";

// The notification elements an update may set.
constexpr const char* kUpdatableFields[] = {"type", "sub-type", "state", "payload", "priority", "source-context"};

std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

pugi::xml_node requestRoot(pugi::xml_document& doc, const char* action) {
  pugi::xml_node root = doc.append_child("NEMessage");
  root.append_attribute("action").set_value(action);
  return root;
}

void addText(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

void addIds(pugi::xml_node parent, const std::vector<std::string>& ids) {
  pugi::xml_node list = parent.append_child("notification-ids");
  for (const std::string& id : ids) addText(list, "notification-id", id);
}

NotificationList readList(const pugi::xml_node& root) {
  NotificationList list;
  if (std::string(root.name()) != "notifications") return list;
  for (pugi::xml_node n : root.children("notification")) {
    Notification item;
    for (pugi::xml_node field : n.children()) item[field.name()] = field.child_value();
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<sdbus::Error> checkIds(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxIds) return sdbus::Error(kErrorLimitsExceeded, "too many ids");
  for (const std::string& id : ids) {
    if (auto e = Broker::checkText(id, kMaxNameBytes, "id")) return e;
  }
  return std::nullopt;
}

std::optional<sdbus::Error> checkTypes(const std::string& type, const std::string& subtype) {
  if (auto e = Broker::checkText(type, kMaxNameBytes, "type")) return e;
  return Broker::checkText(subtype, kMaxNameBytes, "subtype");
}

}  // namespace

Broker::Broker(PluginHost& host, std::chrono::milliseconds bound, std::string busId)
    : host_(host), bound_(bound), busId_(std::move(busId)) {}

std::optional<sdbus::Error> Broker::checkText(const std::string& value, std::size_t maxBytes, const char* what) {
  if (value.size() > maxBytes) return sdbus::Error(kErrorLimitsExceeded, std::string(what) + " too long");
  if (!xmlSafe(value)) return sdbus::Error(kErrorInvalidArgs, std::string(what) + " holds a control character");
  return std::nullopt;
}

std::string Broker::namespaceOf(const std::string& uniqueName) const {
  // Unique names are ':' and dot-separated elements of [A-Za-z0-9_-]; the
  // bus never hands one out twice. Everything but letters and digits is
  // escaped, so that two names never share a namespace and the namespace
  // holds nothing but letters, digits, '.' and '_'.
  if (uniqueName.size() < 2 || uniqueName.size() > kMaxNameBytes || uniqueName[0] != ':') return {};
  std::string ns = "org.wexaclient.caller.b" + busId_ + ".";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char c : uniqueName) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      ns += static_cast<char>(c);
    } else {
      ns += '_';
      ns += kHex[c >> 4];
      ns += kHex[c & 0xF];
    }
  }
  return ns;
}

std::optional<std::string> Broker::admit(const std::string& sender, const Fail& fail) {
  if (stopping_) {
    fail(sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
    return std::nullopt;
  }
  std::string ns = namespaceOf(sender);
  if (ns.empty()) {
    fail(sdbus::Error(kErrorAccessDenied, "requests must come from a unique bus name"));
    return std::nullopt;
  }
  if (pending_.size() >= kMaxPending || pendingPerNs_[ns] >= kMaxPendingPerCaller) {
    fail(sdbus::Error(kErrorLimitsExceeded, "too many requests waiting"));
    return std::nullopt;
  }
  return ns;
}

std::string Broker::nextContext() { return "wexa-dbus-" + std::to_string(nextContext_++); }

void Broker::request(const std::string& ns, const std::string& xml, const std::string& context, Answer answer,
                     Fail fail) {
  if (!host_.deliverRequest(xml)) {
    fail(sdbus::Error(kErrorRefused, "the engine did not accept the request"));
    return;
  }
  ++pendingPerNs_[ns];
  pending_[context] = Pending{ns, std::chrono::steady_clock::now() + bound_, std::move(answer), std::move(fail)};
}

void Broker::requestThenBarrier(const std::string& ns, const std::string& xml, std::function<void()> done,
                                Fail fail) {
  if (!host_.deliverRequest(xml)) {
    fail(sdbus::Error(kErrorRefused, "the engine did not accept the request"));
    return;
  }
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  addText(root, "requestor-namespace", ns);
  addText(root, "notifications-count-limit", "1");
  addText(root, "request-context", context);
  request(ns, serialise(doc), context, [done = std::move(done)](const pugi::xml_node&) { done(); },
          std::move(fail));
}

void Broker::post(const std::string& sender, const PostFields& f, std::function<void(std::string)> done,
                  Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  for (const auto& [value, what] : {std::pair{&f.type, "type"}, {&f.subtype, "subtype"}, {&f.appId, "app id"}}) {
    if (auto e = checkText(*value, kMaxNameBytes, what)) return fail(*e);
  }
  if (auto e = checkText(f.payload, kMaxPayloadBytes, "payload")) return fail(*e);
  if (f.type == kNullType || f.subtype == kNullType) {
    return fail(sdbus::Error(kErrorInvalidArgs, "NULL_TYPE is not a type"));
  }
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "PostNotification");
  pugi::xml_node n = root.append_child("notification");
  if (!f.type.empty()) addText(n, "type", f.type);
  if (!f.subtype.empty()) addText(n, "sub-type", f.subtype);
  addText(n, "payload", f.payload);
  if (f.priority) addText(n, "priority", std::to_string(*f.priority));
  if (!f.appId.empty()) addText(n, "app-id", f.appId);
  if (f.pinned) {
    pugi::xml_node entry = n.append_child("metadata").append_child("entry");
    entry.append_attribute("key-name").set_value("pinned");
    entry.append_attribute("key-value").set_value(*f.pinned ? "true" : "false");
  }
  pugi::xml_node info = root.append_child("additional-info");
  addText(info, "request-context", context);
  addText(info, "ack-namespace", *ns);
  request(*ns, serialise(doc), context,
          [done = std::move(done), fail](const pugi::xml_node& answer) {
            const std::string id = answer.child("notification-id").child_value();
            if (std::string(answer.child("NEAction").child_value()) != "PostNotificationAck" || id.empty()) {
              return fail(sdbus::Error(kErrorRefused, "the engine did not acknowledge the post"));
            }
            done(id);
          },
          fail);
}

void Broker::getById(const std::string& sender, const std::vector<std::string>& ids,
                     std::function<void(NotificationList)> done, Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  if (auto e = checkIds(ids)) return fail(*e);
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByID");
  addText(root, "requestor-namespace", *ns);
  addIds(root, ids);
  addText(root, "request-context", context);
  request(*ns, serialise(doc), context,
          [done = std::move(done)](const pugi::xml_node& answer) { done(readList(answer)); }, std::move(fail));
}

void Broker::getByTime(const std::string& sender, const TimeQuery& q, std::function<void(NotificationList)> done,
                       Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  if (auto e = checkTypes(q.type, q.subtype)) return fail(*e);
  if (auto e = checkText(q.pinState, kMaxNameBytes, "pin state")) return fail(*e);
  if (q.timeBound < 0) return fail(sdbus::Error(kErrorInvalidArgs, "negative time bound"));
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  addText(root, "requestor-namespace", *ns);
  addText(root, "timestamp", std::to_string(q.timeBound));
  addText(root, "type", q.type);
  addText(root, "sub-type", q.subtype);
  if (!q.pinState.empty()) addText(root, "pinState", q.pinState);
  addText(root, "notifications-count-limit", std::to_string(q.count));
  addText(root, "request-context", context);
  // A page that finds nothing may come as the error "No more notifications
  // available": to the caller that is an empty page too.
  request(*ns, serialise(doc), context,
          [done = std::move(done)](const pugi::xml_node& answer) { done(readList(answer)); }, std::move(fail));
}

void Broker::update(const std::string& sender, const std::string& id,
                    const std::map<std::string, std::string>& fields, std::function<void()> done, Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  if (id.empty()) return fail(sdbus::Error(kErrorInvalidArgs, "no id"));
  if (auto e = checkText(id, kMaxNameBytes, "id")) return fail(*e);
  for (const auto& [key, value] : fields) {
    bool known = false;
    for (const char* name : kUpdatableFields) known = known || key == name;
    if (!known) return fail(sdbus::Error(kErrorInvalidArgs, "not a field an update may set: " + key));
    if (auto e = checkText(value, key == "payload" ? kMaxPayloadBytes : kMaxNameBytes, key.c_str())) return fail(*e);
    if ((key == "type" || key == "sub-type") && value == kNullType) {
      return fail(sdbus::Error(kErrorInvalidArgs, "NULL_TYPE is not a type"));
    }
  }
  // The engine answers no update: look the id up first, so that an update
  // of a notification that is not stored fails instead of passing quietly.
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByID");
  addText(root, "requestor-namespace", *ns);
  addIds(root, {id});
  addText(root, "request-context", context);
  const std::string nsCopy = *ns;
  request(*ns, serialise(doc), context,
          [this, nsCopy, id, fields, done = std::move(done), fail](const pugi::xml_node& answer) {
            if (readList(answer).empty()) return fail(sdbus::Error(kErrorNotFound, "no notification with this id"));
            if (stopping_) return fail(sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
            pugi::xml_document u;
            pugi::xml_node r = requestRoot(u, "UpdateNotification");
            addText(r, "requestor-namespace", nsCopy);
            pugi::xml_node n = r.append_child("notification");
            addText(n, "notification-id", id);
            for (const auto& [key, value] : fields) addText(n, key.c_str(), value);
            requestThenBarrier(nsCopy, serialise(u), done, fail);
          },
          fail);
}

void Broker::deleteByIds(const std::string& sender, const std::vector<std::string>& ids, std::function<void()> done,
                         Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  if (auto e = checkIds(ids)) return fail(*e);
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "DeleteNotificationsByID");
  addText(root, "requestor-namespace", *ns);
  addIds(root, ids);
  requestThenBarrier(*ns, serialise(doc), std::move(done), std::move(fail));
}

void Broker::deleteByType(const std::string& sender, const std::string& type, const std::string& subtype,
                          std::function<void()> done, Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  if (auto e = checkTypes(type, subtype)) return fail(*e);
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "DeleteNotificationsByTypeSubtype");
  addText(root, "requestor-namespace", *ns);
  addText(root, "type", type);
  addText(root, "sub-type", subtype);
  requestThenBarrier(*ns, serialise(doc), std::move(done), std::move(fail));
}

void Broker::registerCaller(const std::string& sender, const std::string& type, const std::string& subtype,
                            const std::vector<std::string>& appIds, std::function<void()> done, Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  if (auto e = checkTypes(type, subtype)) return fail(*e);
  if (type == kNullType || subtype == kNullType) {
    return fail(sdbus::Error(kErrorInvalidArgs, "NULL_TYPE cannot be registered for"));
  }
  if (appIds.size() > kMaxAppIds) return fail(sdbus::Error(kErrorLimitsExceeded, "too many app ids"));
  for (const std::string& a : appIds) {
    if (auto e = checkText(a, kMaxNameBytes, "app id")) return fail(*e);
  }
  if (callers_.count(sender) == 0 && callers_.size() >= kMaxCallers) {
    return fail(sdbus::Error(kErrorLimitsExceeded, "too many registered callers"));
  }
  if (const auto known = callers_.find(sender);
      known != callers_.end() && known->second.appIds.size() + appIds.size() > kMaxAppIdsPerCaller) {
    return fail(sdbus::Error(kErrorLimitsExceeded, "too many app ids registered"));
  }
  Caller& caller = callers_[sender];
  caller.ns = *ns;
  nsToCaller_[*ns] = sender;
  if (appIds.empty()) caller.appIds.insert("");
  caller.appIds.insert(appIds.begin(), appIds.end());

  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "RegisterObserver");
  addText(root, "observer-namespace", *ns);
  addText(root, "type", type);
  addText(root, "sub-type", subtype);
  if (!appIds.empty()) {
    pugi::xml_node list = root.append_child("app-ids");
    for (const std::string& a : appIds) addText(list, "app-id", a);
  }
  requestThenBarrier(*ns, serialise(doc), std::move(done), std::move(fail));
}

void Broker::unregisterCaller(const std::string& sender, const std::string& type, const std::string& subtype,
                              const std::vector<std::string>& appIds, std::function<void()> done, Fail fail) {
  const auto ns = admit(sender, fail);
  if (!ns) return;
  if (auto e = checkTypes(type, subtype)) return fail(*e);
  if (appIds.size() > kMaxAppIds) return fail(sdbus::Error(kErrorLimitsExceeded, "too many app ids"));
  for (const std::string& a : appIds) {
    if (auto e = checkText(a, kMaxNameBytes, "app id")) return fail(*e);
  }
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "UnregisterObserver");
  addText(root, "observer-namespace", *ns);
  addText(root, "type", type);
  addText(root, "sub-type", subtype);
  if (!appIds.empty()) {
    pugi::xml_node list = root.append_child("app-ids");
    for (const std::string& a : appIds) addText(list, "app-id", a);
  }
  requestThenBarrier(*ns, serialise(doc), std::move(done), std::move(fail));
}

void Broker::unregisterAllOf(const Caller& caller) {
  // Only "ALL_NOTIFICATION" as both type and subtype removes every
  // registration of an observer, a registration for everything included.
  for (const std::string& appId : caller.appIds) {
    pugi::xml_document doc;
    pugi::xml_node root = requestRoot(doc, "UnregisterObserver");
    addText(root, "observer-namespace", caller.ns);
    addText(root, "type", kAllNotification);
    addText(root, "sub-type", kAllNotification);
    if (!appId.empty()) addText(root.append_child("app-ids"), "app-id", appId);
    if (!host_.deliverRequest(serialise(doc))) {
      LogSink::instance().write(40, "dbus-host", "Broker", "could not unregister %s", caller.ns.c_str());
    }
  }
}

void Broker::nameOwnerChanged(const std::string& name, const std::string& newOwner) {
  if (!newOwner.empty()) return;
  const auto it = callers_.find(name);
  if (it == callers_.end()) return;
  LogSink::instance().write(30, "dbus-host", "Broker", "caller %s left the bus: unregistered", name.c_str());
  unregisterAllOf(it->second);
  nsToCaller_.erase(it->second.ns);
  callers_.erase(it);
}

void Broker::route(const EngineSend& send) {
  pugi::xml_document doc;
  if (!doc.load_string(send.data.c_str())) {
    LogSink::instance().write(40, "dbus-host", "Broker", "unreadable message for %s", send.name.c_str());
    return;
  }
  const pugi::xml_node root = doc.document_element();
  const std::string kind = root.name();
  if (kind == "notifications-signal") {
    const auto caller = nsToCaller_.find(send.name);
    if (caller == nsToCaller_.end() || !signal_) return;
    for (pugi::xml_node s : root.children("notification-signal")) {
      for (pugi::xml_node info : s.children("notification-info")) {
        std::vector<std::string> ids;
        for (pugi::xml_node id : info.child("notification-ids").children("notification-id")) {
          ids.emplace_back(id.child_value());
        }
        signal_(caller->second, s.attribute("type").value(), s.attribute("sub-type").value(),
                info.attribute("reason").value(), ids);
      }
    }
    return;
  }
  std::string context;
  if (kind == "notifications" || kind == "notification-error" || kind == "NEMessage") {
    context = root.child("request-context").child_value();
  }
  const auto it = pending_.find(context);
  if (it == pending_.end() || it->second.ns != send.name) {
    LogSink::instance().write(20, "dbus-host", "Broker", "an answer that no request waits for: %s", kind.c_str());
    return;
  }
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (--pendingPerNs_[p.ns] == 0) pendingPerNs_.erase(p.ns);
  p.answer(root);
}

void Broker::expire(std::chrono::steady_clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    Pending p = std::move(it->second);
    it = pending_.erase(it);
    if (--pendingPerNs_[p.ns] == 0) pendingPerNs_.erase(p.ns);
    LogSink::instance().write(40, "dbus-host", "Broker", "a request of %s had no answer in time", p.ns.c_str());
    p.fail(sdbus::Error(kErrorTimeout, "the engine did not answer in time"));
  }
}

std::optional<std::chrono::steady_clock::time_point> Broker::nextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [context, p] : pending_) {
    if (!next || p.deadline < *next) next = p.deadline;
  }
  return next;
}

void Broker::stop() {
  if (stopping_) return;
  stopping_ = true;
  if (callers_.empty()) return;
  for (const auto& [name, caller] : callers_) unregisterAllOf(caller);
  callers_.clear();
  nsToCaller_.clear();
  // A read behind the unregistrations keeps a request in flight until they
  // have run, so that the stop waits for them before the engine shuts down.
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  addText(root, "requestor-namespace", kHostNamespace);
  addText(root, "notifications-count-limit", "1");
  addText(root, "request-context", context);
  request(kHostNamespace, serialise(doc), context, [](const pugi::xml_node&) {}, [](const sdbus::Error&) {});
}

void Broker::failAll() {
  std::map<std::string, Pending> pending;
  pending.swap(pending_);
  pendingPerNs_.clear();
  for (auto& [context, p] : pending) p.fail(sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
}

}  // namespace wexa_dbus
