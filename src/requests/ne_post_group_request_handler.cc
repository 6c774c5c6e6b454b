#include "requests/ne_post_group_request_handler.h"

#include <cstdint>
#include <optional>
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
                                                     NEGlobalData& global, MorePosts more)
    : global_(global), more_(std::move(more)) {
  add(std::move(requests));
}

NEPostGroupRequestHandler::~NEPostGroupRequestHandler() = default;

void NEPostGroupRequestHandler::add(std::vector<std::unique_ptr<NErequest>> requests) {
  posts_.reserve(posts_.size() + requests.size());
  for (std::unique_ptr<NErequest>& request : requests) {
    bytes_ += request->getRequestXml().size() * sizeof(char16_t);
    posts_.push_back(std::make_unique<NELocalNotificationsRequestHandler>(std::move(request), global_));
  }
}

bool NEPostGroupRequestHandler::executeRequest() {
  std::vector<NELocalNotificationsRequestHandler::PreparedPost> prepared;
  std::vector<bool> ready;
  requestors_.clear();
  for (;;) {
    for (std::size_t i = prepared.size(); i < posts_.size(); ++i) {
      prepared.emplace_back();
      ready.push_back(posts_[i]->preparePost(prepared.back()));
      requestors_.push_back(global_.currentRequestor.get());
    }
    // The posts that came in while these were read share their commit.
    if (!more_ || posts_.size() >= kMaxPosts || bytes_ >= kMaxBytes) break;
    std::vector<std::unique_ptr<NErequest>> arrived = more_(kMaxPosts - posts_.size(), kMaxBytes - bytes_);
    if (arrived.empty()) break;
    add(std::move(arrived));
  }
  const std::size_t n = posts_.size();
  std::vector<const NotificationObject*> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (ready[i]) records.push_back(prepared[i].notification.get());
  }

  // Each stored notification's observers are read inside the transaction
  // that stores it, and kept for its signal; a group's notifications mostly
  // share a few types, so each set of observers is read once.
  std::optional<NELocalDataManager::ObserverLookupScope> lookups;
  lookups.emplace(global_.localDataManager);
  std::vector<bool> stored;
  if (records.size() == 1) {
    // A post on its own: its own statement and commit, no savepoint.
    stored.push_back(global_.localDataManager.createNotification(*records.front(), /*purgeNow=*/false));
  } else if (!records.empty()) {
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
  lookups.reset();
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
