#include "requests/ne_post_group_request_handler.h"

#include <cstdint>
#include <set>
#include <utility>

#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalNotificationsRequestHandler";

}  // namespace

NEPostGroupRequestHandler::NEPostGroupRequestHandler(std::vector<std::unique_ptr<NErequest>> requests,
                                                     NEGlobalData& global)
    : global_(global) {
  posts_.reserve(requests.size());
  for (std::unique_ptr<NErequest>& request : requests) {
    posts_.push_back(std::make_unique<NELocalNotificationsRequestHandler>(std::move(request), global));
  }
}

NEPostGroupRequestHandler::~NEPostGroupRequestHandler() = default;

bool NEPostGroupRequestHandler::executeRequest() {
  const std::size_t n = posts_.size();
  std::vector<NELocalNotificationsRequestHandler::PreparedPost> prepared(n);
  std::vector<bool> ready(n, false);
  std::vector<const NotificationObject*> records;
  records.reserve(n);
  requestors_.assign(n, std::u16string());
  for (std::size_t i = 0; i < n; ++i) {
    ready[i] = posts_[i]->preparePost(prepared[i]);
    requestors_[i] = global_.currentRequestor.get();
    if (ready[i]) records.push_back(prepared[i].notification.get());
  }

  std::vector<bool> stored;
  if (!records.empty()) {
    vosk::logEngine(10, kComponent, u"Storing %d posted notifications in one transaction",
                    static_cast<int32_t>(records.size()));
    global_.localDataManager.createNotifications(records, stored, /*purgeNow=*/false);
  }

  // Signals and acknowledgements go out after the commit, in arrival order.
  posted_.assign(n, false);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ready[i]) continue;
    const bool ok = next < stored.size() && stored[next];
    ++next;
    if (!ok) {
      NELocalNotificationsRequestHandler::logPostNotStored();
      continue;
    }
    global_.currentRequestor.set(requestors_[i]);
    posts_[i]->finishPost(prepared[i]);
    posted_[i] = true;
  }
  // Purges the group brought over the trigger run once it has been told
  // of, before the worker takes the next request.
  const NELocalDataManager::PurgeLimits limits = NELocalDataManager::currentPurgeLimits();
  std::set<NELocalDataManager::TypeKey> types;
  for (const NotificationObject* record : records) types.insert({record->type, record->subType});
  for (const NELocalDataManager::TypeKey& type : types) {
    (void)global_.localDataManager.purgeIfOverTrigger(type.first, type.second, limits);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!posted_[i]) return false;
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
