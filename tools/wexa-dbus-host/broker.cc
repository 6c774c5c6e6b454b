/*
 * Turns calls from bus clients into XML requests for the notification engine, and the engine's
 * messages back into callbacks. A public operation passes admit(), checks its input and ends in
 * request(), which files its callbacks in pending_ under a request context; route() finds them by
 * that context. A write is followed by a small read whose answer shows that the engine has got
 * past it. owned_ holds what own-scope callers posted, callers_ where signals go, changing_ which
 * ids are being updated. stop() closes the intake and failAll() ends whatever still waits. Nothing
 * here takes a lock, so calls must not overlap.
 */
#include "broker.h"

#include <pugixml.hpp>
#include <sdbus-c++/Error.h>

#include <algorithm>
#include <sstream>

#include "history_text.h"
#include "log_sink.h"
#include "text.h"

namespace wexa_dbus {
namespace {

constexpr char kAllNotification[] = "ALL_NOTIFICATION";
// reasonOf() replaces this reason with one of the next two while an update of the same id is
// running; other reasons pass through unchanged.
constexpr char kReasonNew[] = "NEW_NOTIFICATION";
constexpr char kReasonDataChanged[] = "NOTIFICATION_DATA_CHANGED";
constexpr char kReasonStateChanged[] = "NOTIFICATION_STATE_CHANGED";
// Read as an empty type or subtype in lists and signals. Since the two cannot be told apart after
// that, post() and registerCaller() refuse it as input.
constexpr char kNullType[] = "NULL_TYPE";
// The host's own namespace, for its own reads; never a caller's (those all
// begin with "org.wexaclient.<kind>.").
constexpr char kHostNamespace[] = "org.wexaclient.DBusHost";
// Pages the history reads at most for one listing.
constexpr int kMaxHistoryPages = 10000;
// Bounds the application ids one caller gathers over several registrations; kMaxAppIds bounds
// those of a single call.
constexpr std::size_t kMaxAppIdsPerCaller = 64;

// The notification elements an update may set.
constexpr const char* kUpdatableFields[] = {"type", "sub-type", "state", "payload", "priority", "source-context"};

// Raw format adds no line breaks or indentation, so the texts in a request reach the engine
// without extra blanks around them.
std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// The returned node is only a handle into `doc`: the document must outlive it and be serialised
// before it goes out of scope.
pugi::xml_node requestRoot(pugi::xml_document& doc, const char* action) {
  pugi::xml_node root = doc.append_child("NEMessage");
  root.append_attribute("action").set_value(action);
  return root;
}

// pugixml escapes markup characters when it saves, so `value` is passed as it is. It goes in as a
// C string and would end at a NUL byte.
void addText(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

// The list element is written even for no ids; callers that could have none return earlier or make
// no group.
void addIds(pugi::xml_node parent, const std::vector<std::string>& ids) {
  pugi::xml_node list = parent.append_child("notification-ids");
  for (const std::string& id : ids) addText(list, "notification-id", id);
}

// An answer with another root, such as "notification-error", gives an empty list. That is how a
// search that found nothing ends as a success with no entries.
NotificationList readList(const pugi::xml_node& root) {
  NotificationList list;
  if (std::string(root.name()) != "notifications") return list;
  for (pugi::xml_node n : root.children("notification")) {
    Notification item;
    // Keyed by element name, so a repeated element keeps its last value. An element that holds
    // only other elements, such as one with nested entries, gives an empty text.
    for (pugi::xml_node field : n.children()) item[field.name()] = field.child_value();
    // "NULL_TYPE" is the engine's word for none.
    for (const char* key : {"type", "sub-type"}) {
      if (const auto it = item.find(key); it != item.end() && it->second == kNullType) it->second.clear();
    }
    list.push_back(std::move(item));
  }
  return list;
}

// The count is tested before the texts, so an oversized list costs no scan. As in the other
// checks, a value in the result means an error and nullopt means the input may be used.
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

// A missing, unreadable or overflowing number counts as 0, and digits before other characters are
// taken ("12x" gives 12). A notification without a timestamp therefore sorts as the oldest, and
// one without a priority matches a filter for priority 0.
int64_t numberOf(const Notification& n, const char* key) {
  const auto it = n.find(key);
  if (it == n.end()) return 0;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return 0;
  }
}

std::string fieldOf(const Notification& n, const char* key) {
  const auto it = n.find(key);
  return it == n.end() ? std::string() : it->second;
}

// Ids in chunks the engine takes in one request, by application id.
std::vector<std::pair<std::string, std::vector<std::string>>> chunked(
    const std::map<std::string, std::vector<std::string>>& byApp) {
  // A vector of pairs and not a map, because an application with many ids appears in several
  // groups. With a kMaxIds of 3, seven ids of one application would become groups of 3, 3 and 1.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [app, ids] : byApp) {
    for (std::size_t i = 0; i < ids.size(); i += kMaxIds) {
      groups.emplace_back(app, std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                                        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kMaxIds))));
    }
  }
  return groups;
}

// An empty application id means none was given, and the element is then left out instead of being
// sent empty.
void addAppId(pugi::xml_node parent, const char* name, const std::string& appId) {
  if (!appId.empty()) addText(parent, name, appId);
}

}  // namespace

// A page size of zero or less becomes 100. listPage() compares the size of a page with maxPage_ to
// find the end of the history, so it has to be positive.
Broker::Broker(PluginHost& host, std::chrono::milliseconds bound, std::string busId, int32_t maxPage)
    : host_(host), bound_(bound), busId_(std::move(busId)), maxPage_(maxPage > 0 ? maxPage : 100) {}

// Length is counted in bytes, not characters. Texts from callers go through here before they are
// put into a request, and `what` only names the value in the error text.
std::optional<sdbus::Error> Broker::checkText(const std::string& value, std::size_t maxBytes, const char* what) {
  if (value.size() > maxBytes) return sdbus::Error(kErrorLimitsExceeded, std::string(what) + " too long");
  if (!xmlSafe(value)) return sdbus::Error(kErrorInvalidArgs, std::string(what) + " holds a control character");
  return std::nullopt;
}

// Gives the engine namespace that stands for one caller on one interface, or an empty string if
// the name is not a unique one. The kind is part of it, so one connection using two interfaces has
// separate counts, registrations and owned ids. For kind "caller", bus id "ab" and name ":1.42"
// the result is "org.wexaclient.caller.bab._3a1_2e42".
std::string Broker::namespaceOf(const std::string& uniqueName, const char* kind) const {
  // Unique names are ':' and dot-separated elements of [A-Za-z0-9_-]; the
  // bus never hands one out twice. Everything but letters and digits is
  // escaped, so that two names never share a namespace and the namespace
  // holds nothing but letters, digits, '.' and '_'.
  if (uniqueName.size() < 2 || uniqueName.size() > kMaxNameBytes || uniqueName[0] != ':') return {};
  std::string ns = std::string("org.wexaclient.") + kind + ".b" + busId_ + ".";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char c : uniqueName) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      ns += static_cast<char>(c);
    } else {
      // An underscore in the name is escaped as well, to "_5f"; left alone it could be read as the
      // start of another character's escape.
      ns += '_';
      ns += kHex[c >> 4];
      ns += kHex[c & 0xF];
    }
  }
  return ns;
}

// The gate at the start of the public operations. It returns the caller's namespace, or calls
// `fail` itself and returns nullopt, after which the operation must just return. It only looks at
// the counts: request() raises them once the engine has taken something.
std::optional<std::string> Broker::admit(const Asker& who, const Fail& fail) {
  if (stopping_) {
    fail(sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
    return std::nullopt;
  }
  std::string ns = namespaceOf(who.sender, who.kind);
  if (ns.empty()) {
    fail(sdbus::Error(kErrorAccessDenied, "requests must come from a unique bus name"));
    return std::nullopt;
  }
  // Looked up, never inserted: a caller whose request fails its checks
  // leaves nothing behind.
  const auto perNs = pendingPerNs_.find(ns);
  // A pid of 0 is not counted per process; such a caller is held only by the total and the
  // per-namespace limit.
  const auto perPid = who.pid != 0 ? pendingPerPid_.find(who.pid) : pendingPerPid_.end();
  if (pending_.size() >= kMaxPending || (perNs != pendingPerNs_.end() && perNs->second >= kMaxPendingPerCaller) ||
      (perPid != pendingPerPid_.end() && perPid->second >= kMaxPendingPerProcess)) {
    fail(sdbus::Error(kErrorLimitsExceeded, "too many requests waiting: nothing was done"));
    return std::nullopt;
  }
  return ns;
}

// The counter makes contexts unique within this Broker. Two waiting requests with the same context
// would overwrite each other in pending_.
std::string Broker::nextContext() { return "wexa-dbus-" + std::to_string(nextContext_++); }

// Tests for room but takes none: queued_ grows only in request(). An operation that sends several
// messages asks for all of them first, so that it is refused as a whole and not halfway.
bool Broker::reserve(std::size_t count, const Fail& fail) {
  if (queued_ + count <= kMaxEngineRequests) return true;
  fail(sdbus::Error(kErrorLimitsExceeded, "too many requests waiting for the engine: nothing was done"));
  return false;
}

// Hands the document to the engine and files the callbacks under `context`, which must be the one
// written in `xml`. `weight` is how many engine places the entry holds until it is released: 1 for
// a plain read, more when it also stands for writes sent before it.
void Broker::request(const std::string& ns, uint32_t pid, const std::string& xml, const std::string& context,
                     Answer answer, Fail fail, std::size_t weight) {
  // A larger weight means the caller has already reserved the places, before it sent the writes
  // that this read follows.
  if (weight == 1 && !reserve(1, fail)) return;
  if (!host_.deliverRequest(xml)) {
    fail(sdbus::Error(kErrorRefused, "the engine did not accept the request: nothing was done"));
    return;
  }
  // Counted and filed only after delivery, so a refused request leaves no trace. The answer must
  // therefore reach route() after deliverRequest() has returned; before that no entry would match
  // it.
  ++pendingPerNs_[ns];
  if (pid != 0) ++pendingPerPid_[pid];
  queued_ += weight;
  Pending p{ns, pid, std::chrono::steady_clock::now() + bound_, std::move(answer), std::move(fail)};
  p.weight = weight;
  pending_[context] = std::move(p);
}

// Undoes the counting of request() for one entry. Counts that reach zero are erased, so the maps
// do not grow with every caller that was ever seen.
void Broker::release(const Pending& p) {
  // The minimum keeps queued_ from going below zero. A pid of 0 was not counted, so the last
  // lookup finds nothing for it.
  queued_ -= std::min(queued_, p.weight);
  if (const auto it = pendingPerNs_.find(p.ns); it != pendingPerNs_.end() && --it->second == 0) {
    pendingPerNs_.erase(it);
  }
  if (const auto it = pendingPerPid_.find(p.pid); it != pendingPerPid_.end() && --it->second == 0) {
    pendingPerPid_.erase(it);
  }
}

// Sends a write that has no answer of its own, then a read limited to one notification. The read
// comes behind the write, so its answer is taken as the sign that the write has run; its content
// is ignored. The result says whether the write was delivered, not whether the read was.
bool Broker::requestThenBarrier(const std::string& ns, uint32_t pid, const std::string& xml, std::function<void()> done,
                                Fail fail) {
  // Two places, for the write and the read; both are given back when the read is answered.
  if (!reserve(2, fail)) return false;
  if (!host_.deliverRequest(xml)) {
    fail(sdbus::Error(kErrorRefused, "the engine did not accept the request: nothing was done"));
    return false;
  }
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  addText(root, "requestor-namespace", ns);
  addText(root, "notifications-count-limit", "1");
  addText(root, "request-context", context);
  request(ns, pid, serialise(doc), context, [done = std::move(done)](const pugi::xml_node&) { done(); },
          std::move(fail), 2);
  return true;
}

// Reads several groups of ids with one request each and calls `done` once with everything found,
// in the order the answers arrive. Callers that need another order sort the result themselves.
void Broker::fetchGroups(const std::string& ns, uint32_t pid, const std::vector<Group>& groups,
                         std::function<void(NotificationList)> done, Fail fail) {
  if (groups.empty()) return done({});
  // Room for all groups is tested before the first is sent. The request() calls below test again
  // for one place each and, with nothing else running in between, find it.
  if (!reserve(groups.size(), fail)) return;
  struct State {
    std::size_t left = 0;
    bool over = false;
    NotificationList found;
  };
  // Shared by the callbacks of all groups, and freed when the last of them is gone.
  auto state = std::make_shared<State>();
  state->left = groups.size();
  // Several groups may fail, by refusal or by timeout, but the caller must hear of it once. `over`
  // also makes answers that arrive after a failure do nothing.
  auto failOnce = [state, fail](const sdbus::Error& e) {
    if (state->over) return;
    state->over = true;
    fail(e);
  };
  for (const auto& [appId, ids] : groups) {
    const std::string context = nextContext();
    pugi::xml_document doc;
    pugi::xml_node root = requestRoot(doc, "GetDataByID");
    addText(root, "requestor-namespace", ns);
    addAppId(root, "app-id", appId);
    addIds(root, ids);
    addText(root, "request-context", context);
    request(ns, pid, serialise(doc), context,
            [state, done](const pugi::xml_node& answer) {
              if (state->over) return;
              for (Notification& n : readList(answer)) state->found.push_back(std::move(n));
              // Only the last outstanding answer finishes the read. With three groups, `left` goes
              // 3, 2, 1, 0 and `done` runs at 0.
              if (--state->left == 0) {
                state->over = true;
                done(std::move(state->found));
              }
            },
            failOnce);
    // request() calls failOnce before it returns when the engine refuses. The remaining groups are
    // then not sent, and answers to those already sent are dropped.
    if (state->over) return;
  }
}

// Sends one delete per group and a single read behind them all, so `done` runs after the engine
// has got past every delete. Without groups only the read is sent, and `done` still comes through
// its answer.
void Broker::deleteGroups(const std::string& ns, uint32_t pid, const std::vector<Group>& groups,
                          std::function<void()> done, Fail fail) {
  if (!reserve(groups.size() + 1, fail)) return;
  for (const auto& [appId, ids] : groups) {
    pugi::xml_document doc;
    pugi::xml_node root = requestRoot(doc, "DeleteNotificationsByID");
    addText(root, "requestor-namespace", ns);
    addAppId(root, "app-id", appId);
    addIds(root, ids);
    if (!host_.deliverRequest(serialise(doc))) {
      // Earlier groups may have been delivered by now, which is why this text does not say that
      // nothing was done.
      return fail(sdbus::Error(kErrorRefused, "the engine did not accept the request: some may be deleted"));
    }
  }
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  const std::string context = nextContext();
  addText(root, "requestor-namespace", ns);
  addText(root, "notifications-count-limit", "1");
  addText(root, "request-context", context);
  // The weight covers the deletes as well as the read. For three groups it is 4, held until the
  // read is answered.
  request(ns, pid, serialise(doc), context, [done = std::move(done)](const pugi::xml_node&) { done(); },
          std::move(fail), groups.size() + 1);
}

// Records a notification as posted by this namespace. Own-scope reads, updates, deletes and
// signals use this index to tell the caller's notifications from those of others.
void Broker::remember(const std::string& ns, const std::string& id, const PostFields& f) {
  auto& mine = owned_[ns];
  // At the limit the entry with the lowest sequence number, the earliest recorded, gives way. Its
  // notification is not deleted, but the caller can no longer reach it or hear of it through the
  // own scope.
  if (mine.size() >= kMaxOwnedPerCaller) {
    auto oldest = mine.begin();
    for (auto it = mine.begin(); it != mine.end(); ++it) {
      if (it->second.seq < oldest->second.seq) oldest = it;
    }
    mine.erase(oldest);
  }
  // The sequence number serves two ends: it picks the entry to drop above, and in getByTime() it
  // orders posts with equal timestamps.
  mine[id] = Owned{f.appId, f.type, f.subtype, nextSeq_++};
}

// Posts one notification and passes the id the engine gave it to `done`. The engine answers a post
// with an acknowledgement, so no read is needed behind it.
void Broker::post(const Asker& who, const PostFields& f, std::function<void(std::string)> done, Fail fail) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  for (const auto& [value, what] : {std::pair{&f.type, "type"}, {&f.subtype, "subtype"}, {&f.appId, "app id"}}) {
    if (auto e = checkText(*value, kMaxNameBytes, what)) return fail(*e);
  }
  if (auto e = checkText(f.payload, kMaxPayloadBytes, "payload")) return fail(*e);
  // Stored as a type, this word would come back from readList() as an empty one.
  if (f.type == kNullType || f.subtype == kNullType) {
    return fail(sdbus::Error(kErrorInvalidArgs, "NULL_TYPE is not a type"));
  }
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "PostNotification");
  pugi::xml_node n = root.append_child("notification");
  // Optional parts are left out when not set, while the payload is sent even if it is empty.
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
  // The acknowledgement has to carry this context and go to this namespace, since route() compares
  // both before it accepts an answer.
  addText(info, "request-context", context);
  addText(info, "ack-namespace", *ns);
  const bool own = who.scope == Scope::kOwn;
  request(*ns, who.pid, serialise(doc), context,
          [this, own, nsCopy = *ns, f, done = std::move(done), fail](const pugi::xml_node& answer) {
            const std::string id = answer.child("notification-id").child_value();
            if (std::string(answer.child("NEAction").child_value()) != "PostNotificationAck" || id.empty()) {
              return fail(sdbus::Error(kErrorRefused, "the engine did not acknowledge the post"));
            }
            // Recorded before `done`, so the caller can already use the id from within its
            // callback. Other scopes are not limited to their own posts and need no record.
            if (own) remember(nsCopy, id, f);
            done(id);
          },
          fail);
}

// Returns the stored notifications among `ids`, in the order asked for. Under the own scope
// `appId` is not used for the lookup and ids the caller did not post are passed over, so the
// result does not tell them apart from ids that are not stored.
void Broker::getById(const Asker& who, const std::vector<std::string>& ids, std::function<void(NotificationList)> done,
                     Fail fail, const std::string& appId) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (auto e = checkIds(ids)) return fail(*e);
  if (auto e = checkText(appId, kMaxNameBytes, "app id")) return fail(*e);
  std::map<std::string, std::vector<std::string>> byApp;
  if (who.scope == Scope::kOwn) {
    // Only what this caller posted, each under the application id it was
    // posted with.
    const auto mine = owned_.find(*ns);
    for (const std::string& id : ids) {
      if (mine == owned_.end()) break;
      if (const auto it = mine->second.find(id); it != mine->second.end()) byApp[it->second.appId].push_back(id);
    }
  } else if (!ids.empty()) {
    // The whole list goes under the one given application id; with an empty one the requests name
    // no application.
    byApp[appId] = ids;
  }
  fetchGroups(*ns, who.pid, chunked(byApp),
              [ids, done = std::move(done)](NotificationList found) {
                // Groups are answered separately, so the order asked for is rebuilt here by id.
                std::map<std::string, Notification> byId;
                for (Notification& n : found) byId[fieldOf(n, "notification-id")] = std::move(n);
                NotificationList ordered;
                for (const std::string& id : ids) {
                  if (const auto it = byId.find(id); it != byId.end()) {
                    ordered.push_back(std::move(it->second));
                    // Erasing makes an id that was asked for twice appear once: for b, a, b the
                    // result is b, a. It also keeps the moved-from entry from being used again.
                    byId.erase(it);
                  }
                }
                done(std::move(ordered));
              },
              std::move(fail));
}

// Gives one page, newest first. Under the own scope the page is built here from the caller's
// notifications; otherwise the engine selects and orders it.
void Broker::getByTime(const Asker& who, const TimeQuery& q, std::function<void(NotificationList)> done, Fail fail) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (auto e = checkTypes(q.type, q.subtype)) return fail(*e);
  if (auto e = checkText(q.pinState, kMaxNameBytes, "pin state")) return fail(*e);
  if (auto e = checkText(q.appId, kMaxNameBytes, "app id")) return fail(*e);
  if (q.timeBound < 0) return fail(sdbus::Error(kErrorInvalidArgs, "negative time bound"));
  // With a maxPage_ of 100, a count of 0 or 250 gives 100 and a count of 20 stays 20.
  const int32_t limit = q.count <= 0 || q.count > maxPage_ ? maxPage_ : q.count;
  if (who.scope == Scope::kOwn) {
    // The page is made here from the caller's own notifications, with the
    // engine's filters and order: newest first, then the later post first.
    std::map<std::string, std::vector<std::string>> byApp;
    std::map<std::string, uint64_t> order;
    if (const auto mine = owned_.find(*ns); mine != owned_.end()) {
      for (const auto& [id, o] : mine->second) {
        // A first selection by the types recorded in owned_, which saves reading notifications
        // that cannot match. The stored values are tested again once they have been read.
        if ((!q.type.empty() && o.type != q.type) || (!q.subtype.empty() && o.subtype != q.subtype)) continue;
        byApp[o.appId].push_back(id);
        order[id] = o.seq;
      }
    }
    fetchGroups(*ns, who.pid, chunked(byApp),
                [q, limit, order, done = std::move(done)](NotificationList found) {
                  NotificationList page;
                  for (Notification& n : found) {
                    // A time bound of 0 means none. A notification exactly at the bound is kept.
                    if (q.timeBound != 0 && numberOf(n, "timestamp") > q.timeBound) continue;
                    if (!q.type.empty() && fieldOf(n, "type") != q.type) continue;
                    if (!q.subtype.empty() && fieldOf(n, "sub-type") != q.subtype) continue;
                    if (!q.pinState.empty() && fieldOf(n, "isPinned") != q.pinState) continue;
                    page.push_back(std::move(n));
                  }
                  const auto seqOf = [&order](const Notification& n) {
                    const auto it = order.find(fieldOf(n, "notification-id"));
                    return it == order.end() ? uint64_t{0} : it->second;
                  };
                  std::sort(page.begin(), page.end(), [&](const Notification& a, const Notification& b) {
                    const int64_t ta = numberOf(a, "timestamp");
                    const int64_t tb = numberOf(b, "timestamp");
                    // Timestamps 5, 9, 9 with sequence numbers 1, 2, 3 come out as 3, 2, 1.
                    return ta != tb ? ta > tb : seqOf(a) > seqOf(b);
                  });
                  // Cut only after sorting: the groups arrive in no useful order, so an earlier
                  // cut could lose the newest ones.
                  if (page.size() > static_cast<std::size_t>(limit)) page.resize(static_cast<std::size_t>(limit));
                  done(std::move(page));
                },
                std::move(fail));
    return;
  }
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  addText(root, "requestor-namespace", *ns);
  addAppId(root, "app-id", q.appId);
  addText(root, "timestamp", std::to_string(q.timeBound));
  // Type and subtype are sent even when empty, unlike the application id and the pin state.
  addText(root, "type", q.type);
  addText(root, "sub-type", q.subtype);
  if (!q.pinState.empty()) addText(root, "pinState", q.pinState);
  addText(root, "notifications-count-limit", std::to_string(limit));
  addText(root, "request-context", context);
  // A page that finds nothing may come as the error "No more notifications
  // available": to the caller that is an empty page too.
  request(*ns, who.pid, serialise(doc), context,
          [done = std::move(done)](const pugi::xml_node& answer) { done(readList(answer)); }, std::move(fail));
}

// Lists the history page by page through listPage(). Only this first step passes admit(), so a
// long listing is not turned away between pages by the caller limits.
void Broker::list(const Asker& who, const HistoryFilter& filter, std::function<void(NotificationList)> done,
                  Fail fail) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  for (const auto& [value, what] : {std::pair{&filter.appId, "app id"}, {&filter.type, "type"},
                                    {&filter.subtype, "subtype"}, {&filter.state, "state"}}) {
    if (auto e = checkText(*value, kMaxNameBytes, what)) return fail(*e);
  }
  if (auto e = checkText(filter.text, kMaxNameBytes, "text")) return fail(*e);
  if (auto e = checkText(filter.payloadPart, kMaxNameBytes, "text")) return fail(*e);
  if (filter.since < 0 || filter.until < 0) return fail(sdbus::Error(kErrorInvalidArgs, "negative time bound"));
  // The pages share one result list, so what has been gathered is not copied from page to page.
  listPage(*ns, who.pid, filter, {}, 0, std::make_shared<NotificationList>(), std::move(done), std::move(fail));
}

// Requests one page and, from its answer, either finishes or calls itself for the next. The engine
// applies the application id, the types and the upper time bound; the other filters are applied
// here to what it returns.
void Broker::listPage(const std::string& ns, uint32_t pid, const HistoryFilter& filter, const std::string& after,
                      int pages, std::shared_ptr<NotificationList> out, std::function<void(NotificationList)> done,
                      Fail fail) {
  // Tested for every page, because a listing that began before stop() would otherwise go on
  // sending requests during the shutdown.
  if (stopping_) return fail(sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  addText(root, "requestor-namespace", ns);
  addAppId(root, "app-id", filter.appId);
  addText(root, "timestamp", std::to_string(filter.until));
  addText(root, "type", filter.type);
  addText(root, "sub-type", filter.subtype);
  addText(root, "notifications-count-limit", std::to_string(maxPage_));
  // Each page starts right after the last one, in the engine's one strict
  // order: no notification is skipped or listed twice.
  if (!after.empty()) addText(root, "after-notification-id", after);
  addText(root, "request-context", context);
  request(ns, pid, serialise(doc), context,
          [this, ns, pid, filter, pages, out, done, fail](const pugi::xml_node& answer) {
            NotificationList page = readList(answer);
            // Size and last id are taken before the loop, which moves notifications out of the
            // page. The size is that of the page as sent, since the number left after filtering
            // says nothing about whether more follow.
            const std::size_t size = page.size();
            const std::string last = size == 0 ? std::string() : fieldOf(page.back(), "notification-id");
            bool older = false;  // the page reached below filter.since
            for (Notification& n : page) {
              const int64_t created = numberOf(n, "timestamp");
              if (filter.since != 0 && created < filter.since) {
                // Pages run from newest to oldest, so one notification below `since` means that
                // further pages hold nothing wanted. This page is still read to its end.
                older = true;
                continue;
              }
              if (!filter.state.empty() && fieldOf(n, "state") != filter.state) continue;
              if (filter.priority && numberOf(n, "priority") != *filter.priority) continue;
              // An exact substring test, case included. It is separate from the text filter below,
              // and when both are given both must hold.
              if (!filter.payloadPart.empty() && fieldOf(n, "payload").find(filter.payloadPart) == std::string::npos) {
                continue;
              }
              if (!filter.text.empty() && !textMatches(fieldOf(n, "payload"), filter.text)) continue;
              out->push_back(std::move(n));
              // A limit of 0 means no limit. Reaching the limit ends the listing at once, without
              // asking for further pages.
              if (filter.limit != 0 && out->size() >= filter.limit) return done(std::move(*out));
            }
            // With a maxPage_ of 100 and 250 stored, the pages hold 100, 100 and 50, and the short
            // one ends the listing. With exactly 200, a third and empty page does. Without an id
            // on the last entry there is nothing to continue after.
            if (size < static_cast<std::size_t>(maxPage_) || older || last.empty() || pages + 1 >= kMaxHistoryPages) {
              return done(std::move(*out));
            }
            listPage(ns, pid, filter, last, pages + 1, out, done, fail);
          },
          fail);
}

// Tests the field names against kUpdatableFields as well as the values, because the names become
// element names in the update. An empty map passes.
std::optional<sdbus::Error> Broker::checkFields(const Asker& who,
                                               const std::map<std::string, std::string>& fields) const {
  for (const auto& [key, value] : fields) {
    bool known = false;
    for (const char* name : kUpdatableFields) known = known || key == name;
    if (!known) return sdbus::Error(kErrorInvalidArgs, "not a field an update may set: " + key);
    // Only the payload may have the larger size; all other fields are held to the length of a
    // name.
    if (auto e = checkText(value, key == "payload" ? kMaxPayloadBytes : kMaxNameBytes, key.c_str())) return e;
    // Only the desktop interface (kAll) clears a subtype with NULL_TYPE.
    const bool clears = who.scope == Scope::kAll && key == "sub-type";
    if ((key == "type" || key == "sub-type") && value == kNullType && !clears) {
      return sdbus::Error(kErrorInvalidArgs, "NULL_TYPE is not a type");
    }
  }
  return std::nullopt;
}

// Sets the given fields of one stored notification. An own-scope caller gets the same error for an
// id it did not post as for one that is not stored.
void Broker::update(const Asker& who, const std::string& id, const std::map<std::string, std::string>& fields,
                    std::function<void()> done, Fail fail, const std::string& appIdIn) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (id.empty()) return fail(sdbus::Error(kErrorInvalidArgs, "no id"));
  if (auto e = checkText(id, kMaxNameBytes, "id")) return fail(*e);
  if (auto e = checkText(appIdIn, kMaxNameBytes, "app id")) return fail(*e);
  if (auto e = checkFields(who, fields)) return fail(*e);
  std::string appId = appIdIn;
  if (who.scope == Scope::kOwn) {
    const auto mine = owned_.find(*ns);
    if (mine == owned_.end() || mine->second.count(id) == 0) {
      return fail(sdbus::Error(kErrorNotFound, "no notification with this id"));
    }
    // The application id recorded at the post replaces the given one, so the lookup and the update
    // name the application the notification belongs to.
    appId = mine->second.at(id).appId;
  }
  // The fields are fixed here, so the change function ignores what is stored. amend() uses the
  // same path with a function that depends on it.
  updateStored(*ns, who.pid, who.scope == Scope::kOwn, id, appId, [fields](const Notification&) { return fields; },
               std::move(done), std::move(fail));
}

// Like update(), but the new fields are worked out from the stored notification when the lookup is
// answered. They can only be checked then, inside the callback.
void Broker::amend(const Asker& who, const std::string& id, Change change, std::function<void()> done, Fail fail,
                   const std::string& appId) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (who.scope != Scope::kAll) return fail(sdbus::Error(kErrorAccessDenied, "not for this interface"));
  if (id.empty()) return fail(sdbus::Error(kErrorInvalidArgs, "no id"));
  if (auto e = checkText(id, kMaxNameBytes, "id")) return fail(*e);
  if (auto e = checkText(appId, kMaxNameBytes, "app id")) return fail(*e);
  updateStored(*ns, who.pid, false, id, appId,
               [this, who, change = std::move(change)](const Notification& stored) {
                 std::map<std::string, std::string> fields = change(stored);
                 // A change that cannot be written keeps its state alone.
                 if (checkFields(who, fields)) {
                   // If the change gives a state and an overlong payload, only the state is
                   // written. If the state fails its check too, the map ends up empty, and
                   // updateStored() then finishes through `done` without writing.
                   const auto state = fields.find("state");
                   std::map<std::string, std::string> stateOnly;
                   if (state != fields.end()) stateOnly.insert(*state);
                   fields = checkFields(who, stateOnly) ? std::map<std::string, std::string>() : stateOnly;
                 }
                 return fields;
               },
               std::move(done), std::move(fail));
}

// Runs in two steps: a lookup by id, then, from its answer, the update with a read behind it. The
// callers have already checked the input and the scope; `own` only says whether the owned_ entry
// is to be kept in step.
void Broker::updateStored(const std::string& ns, uint32_t pid, bool own, const std::string& id,
                          const std::string& appId, Change change, std::function<void()> done, Fail fail) {
  // The engine answers no update: look the id up first, so that an update
  // of a notification that is not stored fails instead of passing quietly.
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByID");
  addText(root, "requestor-namespace", ns);
  addAppId(root, "app-id", appId);
  addIds(root, {id});
  addText(root, "request-context", context);
  request(ns, pid, serialise(doc), context,
          [this, ns, pid, own, id, appId, change = std::move(change), done = std::move(done),
           fail](const pugi::xml_node& answer) {
            const NotificationList found = readList(answer);
            if (found.empty()) return fail(sdbus::Error(kErrorNotFound, "no notification with this id"));
            // stop() may have run while the lookup was under way. No new write is to be sent
            // behind its final read.
            if (stopping_) return fail(sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
            const std::map<std::string, std::string> fields = change(found.front());
            // Nothing to write counts as success, but only after the lookup has shown that the
            // notification exists.
            if (fields.empty()) return done();
            pugi::xml_document u;
            pugi::xml_node r = requestRoot(u, "UpdateNotification");
            addText(r, "requestor-namespace", ns);
            pugi::xml_node n = r.append_child("notification");
            addText(n, "notification-id", id);
            addAppId(n, "app-id", appId);
            for (const auto& [key, value] : fields) addText(n, key.c_str(), value);
            // getByTime() and deleteByType() select by the types recorded in owned_; with the old
            // type there they would miss this notification. The lookups are repeated because the
            // entry may have gone since update() found it.
            if (own) {
              if (const auto mine = owned_.find(ns); mine != owned_.end()) {
                if (const auto it = mine->second.find(id); it != mine->second.end()) {
                  if (const auto t = fields.find("type"); t != fields.end()) it->second.type = t->second;
                  if (const auto t = fields.find("sub-type"); t != fields.end()) it->second.subtype = t->second;
                }
              }
            }
            // Only a change of the state alone is not a data change: {state} gives false,
            // {payload} and {state, priority} give true.
            const bool data = fields.size() > 1 || fields.count("state") == 0;
            // The id must be marked before the update is sent. A refusal calls the failure
            // callback at once, and that callback takes the mark back.
            changing({id}, data, 1);
            requestThenBarrier(
                ns, pid, serialise(u),
                [this, id, data, done] {
                  // The mark is lifted before the caller is told, whether the update worked or
                  // not. Each callback undoes the one step made above, with the same `data` value.
                  changing({id}, data, -1);
                  done();
                },
                [this, id, data, fail](const sdbus::Error& e) {
                  changing({id}, data, -1);
                  fail(e);
                });
          },
          fail);
}

// Counts the updates running for each id, with a step of 1 at the start and -1 at the end. They
// are counts and not flags because updates of one id can overlap: if a state change and a payload
// change run together, the end of one leaves the other's mark in place.
void Broker::changing(const std::vector<std::string>& ids, bool data, int step) {
  for (const std::string& id : ids) {
    Changing& c = changing_[id];
    c.running += step;
    if (data) c.dataChanges += step;
    // Erasing at zero matters, because reasonOf() takes a mere entry as a sign that an update is
    // running.
    if (c.running <= 0) changing_.erase(id);
  }
}

// Gives the reason to report for one id. An id that the engine signals as new while an update of
// it is running is reported as changed; without such an entry the engine's reason stands.
std::string Broker::reasonOf(const std::string& id, const std::string& engineReason) const {
  const auto it = changing_.find(id);
  if (engineReason != kReasonNew || it == changing_.end()) return engineReason;
  // While a state change and a data change of one id overlap, the data change wins.
  return it->second.dataChanges > 0 ? kReasonDataChanged : kReasonStateChanged;
}

// Sets one state on many notifications with a single request. Unlike update() it looks nothing up
// first and does not consult owned_, so ids that are not stored bring no error.
void Broker::setState(const Asker& who, const std::vector<std::string>& ids, const std::string& state,
                      const std::string& appId, std::function<void()> done, Fail fail) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (auto e = checkIds(ids)) return fail(*e);
  if (auto e = checkText(appId, kMaxNameBytes, "app id")) return fail(*e);
  if (state.empty()) return fail(sdbus::Error(kErrorInvalidArgs, "no state"));
  if (auto e = checkText(state, kMaxNameBytes, "state")) return fail(*e);
  // One request for them all; an id that is not stored is skipped by the
  // engine.
  if (ids.empty()) return done();
  pugi::xml_document u;
  pugi::xml_node r = requestRoot(u, "UpdateNotifications");
  addText(r, "requestor-namespace", *ns);
  pugi::xml_node list = r.append_child("notifications");
  for (const std::string& id : ids) {
    pugi::xml_node n = list.append_child("notification");
    addText(n, "notification-id", id);
    addAppId(n, "app-id", appId);
    addText(n, "state", state);
  }
  // A duplicate id is counted twice here and taken back twice in the callbacks, so its entry still
  // ends at zero.
  changing(ids, false, 1);
  requestThenBarrier(
      *ns, who.pid, serialise(u),
      [this, ids, done = std::move(done)] {
        changing(ids, false, -1);
        done();
      },
      [this, ids, fail = std::move(fail)](const sdbus::Error& e) {
        changing(ids, false, -1);
        fail(e);
      });
}

// Deletes by id. Under the own scope each id goes under its recorded application id, and foreign
// ids bring no error.
void Broker::deleteByIds(const Asker& who, const std::vector<std::string>& ids, std::function<void()> done, Fail fail,
                         const std::string& appId) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (auto e = checkIds(ids)) return fail(*e);
  if (auto e = checkText(appId, kMaxNameBytes, "app id")) return fail(*e);
  std::map<std::string, std::vector<std::string>> byApp;
  if (who.scope == Scope::kOwn) {
    // Ids of other callers' notifications are left alone.
    if (const auto mine = owned_.find(*ns); mine != owned_.end()) {
      for (const std::string& id : ids) {
        if (const auto it = mine->second.find(id); it != mine->second.end()) {
          byApp[it->second.appId].push_back(id);
          // Erased while collecting, so an id given twice is requested once. The push above has to
          // come first, because it reads the application id from the entry.
          mine->second.erase(it);
        }
      }
      if (mine->second.empty()) owned_.erase(mine);
    }
  } else if (!ids.empty()) {
    byApp[appId] = ids;
  }
  deleteGroups(*ns, who.pid, chunked(byApp), std::move(done), std::move(fail));
}

// An empty type or subtype matches any. The own scope turns the call into deletes by id, so what
// is deleted depends on the types recorded in owned_.
void Broker::deleteByType(const Asker& who, const std::string& type, const std::string& subtype,
                          std::function<void()> done, Fail fail) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (auto e = checkTypes(type, subtype)) return fail(*e);
  if (who.scope == Scope::kOwn) {
    // The caller's own notifications of that type and subtype: never the
    // whole history.
    std::map<std::string, std::vector<std::string>> byApp;
    if (const auto mine = owned_.find(*ns); mine != owned_.end()) {
      for (auto it = mine->second.begin(); it != mine->second.end();) {
        if ((type.empty() || it->second.type == type) && (subtype.empty() || it->second.subtype == subtype)) {
          byApp[it->second.appId].push_back(it->first);
          // erase() gives the entry after the removed one, so the loop must not step again in this
          // branch. The id was copied into byApp before.
          it = mine->second.erase(it);
        } else {
          ++it;
        }
      }
      if (mine->second.empty()) owned_.erase(mine);
    }
    return deleteGroups(*ns, who.pid, chunked(byApp), std::move(done), std::move(fail));
  }
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "DeleteNotificationsByTypeSubtype");
  addText(root, "requestor-namespace", *ns);
  addText(root, "type", type);
  addText(root, "sub-type", subtype);
  requestThenBarrier(*ns, who.pid, serialise(doc), std::move(done), std::move(fail));
}

// Registers the caller for signals and remembers it, so that route() can find its bus name and
// nameOwnerChanged() can undo the registration. Limits on the number of callers apply only to a
// namespace not yet known; a known one is held to its total of application ids.
void Broker::registerCaller(const Asker& who, const std::string& type, const std::string& subtype,
                            const std::vector<std::string>& appIds, std::function<void()> done, Fail fail) {
  const auto ns = admit(who, fail);
  if (!ns) return;
  if (auto e = checkTypes(type, subtype)) return fail(*e);
  if (type == kNullType || subtype == kNullType) {
    return fail(sdbus::Error(kErrorInvalidArgs, "NULL_TYPE cannot be registered for"));
  }
  if (appIds.size() > kMaxAppIds) return fail(sdbus::Error(kErrorLimitsExceeded, "too many app ids"));
  for (const std::string& a : appIds) {
    if (auto e = checkText(a, kMaxNameBytes, "app id")) return fail(*e);
  }
  const auto known = callers_.find(*ns);
  if (known == callers_.end()) {
    if (callers_.size() >= kMaxCallers) {
      return fail(sdbus::Error(kErrorLimitsExceeded, "too many registered callers"));
    }
    if (const auto perPid = callersPerPid_.find(who.pid);
        who.pid != 0 && perPid != callersPerPid_.end() && perPid->second >= kMaxCallersPerProcess) {
      return fail(sdbus::Error(kErrorLimitsExceeded, "too many registered callers of this process"));
    }
  } else if (known->second.appIds.size() + appIds.size() > kMaxAppIdsPerCaller) {
    // The sum counts ids the caller already has once more: with 40 held, a call with 30 is refused
    // even if they overlap.
    return fail(sdbus::Error(kErrorLimitsExceeded, "too many app ids registered"));
  }
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "RegisterObserver");
  addText(root, "observer-namespace", *ns);
  addText(root, "type", type);
  addText(root, "sub-type", subtype);
  if (!appIds.empty()) {
    pugi::xml_node list = root.append_child("app-ids");
    for (const std::string& a : appIds) addText(list, "app-id", a);
  }
  // Counted once the engine has taken the registration, so that a refused
  // one holds no place.
  const bool isNew = known == callers_.end();
  // On false `fail` has already run and nothing is recorded. On true the registration is with the
  // engine, and the caller is recorded at once, not first when the read is answered, so signals
  // that come before that answer are passed on.
  if (!requestThenBarrier(*ns, who.pid, serialise(doc), std::move(done), std::move(fail))) return;
  if (isNew && who.pid != 0) ++callersPerPid_[who.pid];
  Caller& caller = callers_[*ns];
  caller.uniqueName = who.sender;
  caller.scope = who.scope;
  caller.pid = who.pid;
  // The empty string stands for a registration without an application id. unregisterAllOf() goes
  // through this set and would otherwise send nothing for it.
  if (appIds.empty()) caller.appIds.insert("");
  caller.appIds.insert(appIds.begin(), appIds.end());
}

// Withdraws one registration. The entry in callers_ is left as it is, because the caller may have
// others; it goes when the caller leaves the bus or the host stops.
void Broker::unregisterCaller(const Asker& who, const std::string& type, const std::string& subtype,
                              const std::vector<std::string>& appIds, std::function<void()> done, Fail fail) {
  const auto ns = admit(who, fail);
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
  requestThenBarrier(*ns, who.pid, serialise(doc), std::move(done), std::move(fail));
}

// Sends one request per recorded application id and waits for none of them. A refusal is only
// logged, since no caller is there to be told. The entry in callers_ is left for the calling
// method to remove.
void Broker::unregisterAllOf(const std::string& ns, const Caller& caller) {
  // Only "ALL_NOTIFICATION" as both type and subtype removes every
  // registration of an observer, a registration for everything included.
  for (const std::string& appId : caller.appIds) {
    pugi::xml_document doc;
    pugi::xml_node root = requestRoot(doc, "UnregisterObserver");
    addText(root, "observer-namespace", ns);
    addText(root, "type", kAllNotification);
    addText(root, "sub-type", kAllNotification);
    if (!appId.empty()) addText(root.append_child("app-ids"), "app-id", appId);
    if (!host_.deliverRequest(serialise(doc))) {
      LogSink::instance().write(40, "dbus-host", "Broker", "could not unregister %s", ns.c_str());
    }
  }
}

// An empty new owner means that the name has left the bus. Interfaces have separate namespaces, so
// all three kinds are cleaned up. Requests still waiting stay in pending_ and keep their places
// until they are answered.
void Broker::nameOwnerChanged(const std::string& name, const std::string& newOwner) {
  if (!newOwner.empty()) return;
  for (const char* kind : {"caller", "history", "desktop"}) {
    const std::string ns = namespaceOf(name, kind);
    // Empty for a name that is not a unique one. That does not depend on the kind, so the other
    // kinds need no try.
    if (ns.empty()) return;
    // Before the test for a registration, because a caller can post without ever registering.
    owned_.erase(ns);
    const auto it = callers_.find(ns);
    if (it == callers_.end()) continue;
    LogSink::instance().write(30, "dbus-host", "Broker", "caller %s left the bus: unregistered", name.c_str());
    // Must come before the entry is erased below, as it reads the application ids from it.
    unregisterAllOf(ns, it->second);
    if (const auto perPid = callersPerPid_.find(it->second.pid);
        perPid != callersPerPid_.end() && --perPid->second == 0) {
      callersPerPid_.erase(perPid);
    }
    callers_.erase(it);
  }
}

// Takes every message from the engine. Signals go to the sink for the caller's scope; anything
// else is matched to a waiting request by its context and the namespace it was sent to.
void Broker::route(const EngineSend& send) {
  pugi::xml_document doc;
  if (!doc.load_string(send.data.c_str())) {
    LogSink::instance().write(40, "dbus-host", "Broker", "unreadable message for %s", send.name.c_str());
    return;
  }
  const pugi::xml_node root = doc.document_element();
  const std::string kind = root.name();
  if (kind == "notifications-signal") {
    const auto caller = callers_.find(send.name);
    if (caller == callers_.end()) return;
    const Signal& sink = caller->second.scope == Scope::kOwn ? signal_ : historySignal_;
    if (!sink) return;
    const auto mine = owned_.find(send.name);
    for (pugi::xml_node s : root.children("notification-signal")) {
      for (pugi::xml_node info : s.children("notification-info")) {
        // One message can hold ids that need different reasons. If a is being updated and b is
        // really new, the sink is called twice, once for each reason. If no id is left after the
        // scope test, it is not called.
        std::map<std::string, std::vector<std::string>> byReason;
        for (pugi::xml_node id : info.child("notification-ids").children("notification-id")) {
          // An engine-interface caller hears of its own notifications only.
          const std::string value = id.child_value();
          if (caller->second.scope == Scope::kOwn &&
              (mine == owned_.end() || mine->second.count(value) == 0)) {
            continue;
          }
          byReason[reasonOf(value, info.attribute("reason").value())].push_back(value);
        }
        std::string type = s.attribute("type").value();
        std::string subtype = s.attribute("sub-type").value();
        if (type == kNullType) type.clear();
        if (subtype == kNullType) subtype.clear();
        // The iterators for the caller and its owned ids are still in use here, so a sink must not
        // remove this caller while it runs.
        for (const auto& [reason, ids] : byReason) sink(caller->second.uniqueName, type, subtype, reason, ids);
      }
    }
    return;
  }
  std::string context;
  if (kind == "notifications" || kind == "notification-error" || kind == "NEMessage") {
    context = root.child("request-context").child_value();
  }
  const auto it = pending_.find(context);
  // A message without a context looks for the empty string, which nextContext() does not produce.
  // The namespace must match too, so a context alone does not reach another caller's request.
  if (it == pending_.end() || it->second.ns != send.name) {
    LogSink::instance().write(20, "dbus-host", "Broker", "an answer that no request waits for: %s", kind.c_str());
    return;
  }
  // Taken out and released before any callback runs, because listPage() and updateStored() send
  // their next request from inside the callback and need the place. The callback may also change
  // pending_.
  Pending p = std::move(it->second);
  pending_.erase(it);
  release(p);
  // expire() has already told the caller. The late answer serves only to free the places, which
  // has just been done.
  if (p.timedOut) return;
  // The engine refused the request at its intake (2) or dropped it from a
  // full queue (3): nothing was done, which no empty answer may hide.
  if (kind == "notification-error") {
    // A missing code reads as 0. Any code other than these two goes on to the answer callback,
    // where readList() makes an empty list of it.
    const int code = root.child("error").attribute("code").as_int();
    if (code == 2 || code == 3) {
      return p.fail(sdbus::Error(kErrorRefused, std::string("the engine did not take the request: ") +
                                                    root.child("error").attribute("desc").value()));
    }
  }
  p.answer(root);
}

// Reports requests whose deadline has come, one exactly at `now` included. The entry is marked and
// kept, so it still counts against the limits until the engine answers it.
void Broker::expire(std::chrono::steady_clock::time_point now) {
  for (auto& [context, p] : pending_) {
    if (p.timedOut || p.deadline > now) continue;
    p.timedOut = true;
    LogSink::instance().write(40, "dbus-host", "Broker", "a request of %s had no answer in time", p.ns.c_str());
    // The engine holds the request and may still carry it out: the caller
    // is told so, and the request keeps its place until the answer comes.
    Fail fail = std::move(p.fail);
    // Drops what the answer callback had captured, since it will not be run any more.
    p.answer = nullptr;
    fail(sdbus::Error(kErrorTimeout, "the engine has not answered in time; the request may still be carried out"));
  }
}

// The earliest deadline still to be reported, or nullopt when nothing has to be waited for.
std::optional<std::chrono::steady_clock::time_point> Broker::nextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [context, p] : pending_) {
    // Without this a request that has already expired would keep the result in the past until its
    // answer came.
    if (p.timedOut) continue;
    if (!next || p.deadline < *next) next = p.deadline;
  }
  return next;
}

// Withdraws all registrations; later calls do nothing. The flag is set first, so that admit() and
// the running listings refuse new work. Waiting requests are not failed here.
void Broker::stop() {
  if (stopping_) return;
  stopping_ = true;
  if (callers_.empty()) return;
  for (const auto& [ns, caller] : callers_) unregisterAllOf(ns, caller);
  callers_.clear();
  callersPerPid_.clear();
  // A read behind the unregistrations keeps a request in flight until they
  // have run, so that the stop waits for them before the engine shuts down.
  const std::string context = nextContext();
  pugi::xml_document doc;
  pugi::xml_node root = requestRoot(doc, "GetDataByTime");
  addText(root, "requestor-namespace", kHostNamespace);
  addText(root, "notifications-count-limit", "1");
  addText(root, "request-context", context);
  // The callbacks do nothing, because only the entry in pending_ matters. The pid of 0 keeps it
  // out of the per-process counts.
  request(kHostNamespace, 0, serialise(doc), context, [](const pugi::xml_node&) {}, [](const sdbus::Error&) {});
}

// Ends every request still waiting with a shutdown error and forgets it. An answer that comes
// later finds no entry and is only logged.
void Broker::failAll() {
  std::map<std::string, Pending> pending;
  // Swapped out first, so that a callback that touches pending_ cannot disturb the loop below.
  pending.swap(pending_);
  pendingPerNs_.clear();
  pendingPerPid_.clear();
  for (auto& [context, p] : pending) {
    // Timed-out requests have already had their error and would otherwise report twice.
    if (!p.timedOut && p.fail) p.fail(sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
  }
}

}  // namespace wexa_dbus
