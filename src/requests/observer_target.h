// ObserverTarget: the address of an observer, as handlers give it to the
// message dispatcher, either as the receiver of a reply or as an observer to
// leave out of a broadcast. A handler builds it from a namespace read from
// its request plus the routing values of that request
// (NEBaseRequestHandler::makeObserverTarget).
//
// As a key of ordered sets and maps, targets sort in descending order of
// namespace, then sourceId, then sourceVersion (each compared by UTF-16
// code units, a prefix being the smaller). requestorFlag takes no part: two
// targets that differ only in the flag are the same key.
//
//   std::set<ObserverTarget> excluded;
//   excluded.insert(handler.makeObserverTarget(ackNamespace));
//
// A plain value; any thread.
#ifndef WEXA_REQUESTS_OBSERVER_TARGET_H_
#define WEXA_REQUESTS_OBSERVER_TARGET_H_

#include <cstdint>
#include <string>

namespace zendrel::NotificationEngine {

struct ObserverTarget {
  std::u16string observerNamespace;
  std::u16string sourceId;
  std::u16string sourceVersion;
  uint8_t requestorFlag = 0;
};

// The key order described above: a sorts before b when a's namespace is
// greater, and so on down to sourceVersion.
[[nodiscard]] bool operator<(const ObserverTarget& a, const ObserverTarget& b);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_OBSERVER_TARGET_H_
