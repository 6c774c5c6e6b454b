#include "requests/observer_target.h"

namespace zendrel::NotificationEngine {

bool operator<(const ObserverTarget& a, const ObserverTarget& b) {
  if (a.observerNamespace != b.observerNamespace) return a.observerNamespace > b.observerNamespace;
  if (a.sourceId != b.sourceId) return a.sourceId > b.sourceId;
  return a.sourceVersion > b.sourceVersion;
}

}  // namespace zendrel::NotificationEngine
