#include "notifications/ne_observers.h"

#include <utility>

namespace zendrel::NotificationEngine {

NEObservers::NEObservers(std::u16string type, std::u16string subType, std::vector<std::u16string> appIds,
                         ObserverTarget target)
    : type_(std::move(type)), subType_(std::move(subType)), appIds_(std::move(appIds)), target_(std::move(target)) {}

bool NEObservers::accepts(const NotificationObject& /*notification*/) const { return true; }

}  // namespace zendrel::NotificationEngine
