#include "state/ne_global_data.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "host/analytics.h"
#include "platform/clock.h"
#include "utils/log.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEGlobalData";
constexpr char16_t kOfflineEvent[] = u"ZAMP_NOTIFICATIONS_OFFLINE";
constexpr char16_t kOfflineReason[] = u"Reason";

std::map<int32_t, std::u16string> makeErrorCodeNames() {
  return {
      {NEGlobalData::kCryptInitFailure, u"CRYPT_INIT_FAILURE"},
      {NEGlobalData::kDbInitFailure, u"DB_INIT_FAILURE"},
      {NEGlobalData::kDbEncryptionFailure, u"DB_ENCRYPTION_FAILURE"},
      {NEGlobalData::kDbWriteFailure, u"DB_WRITE_FAILURE"},
  };
}

}  // namespace

NEGlobalData& NEGlobalData::instance() {
  static NEGlobalData global;
  return global;
}

NEGlobalData::NEGlobalData() : errorCodeNames(makeErrorCodeNames()) {}

// A check of the store still reading on its own thread signals
// engineEvent when it ends, and engineEvent goes before the store.
NEGlobalData::~NEGlobalData() { localDataManager.endIntegrityCheck(); }

void NEGlobalData::resetForRestart() {
  closeUserSession();
  currentUser = NEUserInfo();
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    requestQueue_.clear();
    queuedBytes_ = 0;
    senderLoads_.clear();
    takenArrival_ = 0;
    takenOvertakenBy_ = 0;
  }
  configurationManager.resetForRestart();
  proxyUser.clear();
  proxyPassword.clear();
  currentRequestor.clear();
  online.store(true);
  serverHistoryAvailable.store(true);
  accessToken.clear();
  historyNotificationCount.store(0);
  configurationPending.store(true);
  profileGuid.clear();
  longPollEnabled.store(true);
  pendingErrorCode.store(kNoError);
  migrationTimestamp.store(kDefaultMigrationTimestamp);
  panelFrozen.store(false);
  profileRefreshInProgress.store(false);
  profileRefreshStop.store(false);
  profileObtained.store(false);
  sessionChangeRunning.store(false);
  for (platform::AutoResetEvent* event :
       {&engineEvent, &shutdownEvent1, &userStateEvent, &shutdownEvent2, &shutdownEvent3}) {
    event->reset();
  }
  engineStopping.store(false);
}

namespace {

bool isSession(const std::unique_ptr<NErequest>& request) {
  return NErequest::isSessionAction(request->getAction());
}

bool sameSender(const RequestorInfo& a, const RequestorInfo& b) {
  return a.sourceId == b.sourceId && a.sourceVersion == b.sourceVersion;
}

std::size_t textBytes(const NErequest& request) { return request.getRequestXml().size() * sizeof(char16_t); }

// Requests the bounds pushed out, logged outside the lock; handed on when
// the caller takes them, destroyed otherwise.
void logDropped(NEGlobalData::DroppedRequests& dropped, NEGlobalData::DroppedRequests* handOver) {
  for (std::unique_ptr<NErequest>& lost : dropped) {
    const RequestorInfo requestor = lost->getRequestorInfo();
    vosk::logEngine(40, kComponent, u"Request queue full: dropped the newest waiting request with action: %s from: %s",
                    lost->getAction(), requestor.sourceId);
    if (handOver != nullptr) handOver->push_back(std::move(lost));
  }
  dropped.clear();
}

}  // namespace

NEGlobalData::RequestQueue::iterator NEGlobalData::behindSessionRequests() {
  return std::find_if_not(requestQueue_.begin(), requestQueue_.end(),
                          [](const QueuedRequest& queued) { return isSession(queued.request); });
}

NEGlobalData::RequestQueue::iterator NEGlobalData::headPlace(const RequestorInfo& requestor) {
  auto place = requestQueue_.end();
  while (place != requestQueue_.begin()) {
    const QueuedRequest& ahead = *std::prev(place);
    // A session change keeps everything that arrived after it behind it; a
    // sender's requests run in the order it sent them; and no request waits
    // for more than a bounded number of head requests.
    if (isSession(ahead.request) || sameSender(ahead.request->getRequestorInfo(), requestor) ||
        ahead.overtakenBy >= kMaxHeadOvertakes) {
      break;
    }
    --place;
  }
  for (auto passed = place; passed != requestQueue_.end(); ++passed) ++passed->overtakenBy;
  return place;
}

void NEGlobalData::countIn(const QueuedRequest& entry) {
  queuedBytes_ += entry.bytes;
  if (isSession(entry.request)) return;
  SenderLoad& load = senderLoads_[entry.request->getRequestorInfo().sourceId];
  ++load.requests;
  load.bytes += entry.bytes;
}

void NEGlobalData::countOut(const QueuedRequest& entry) {
  queuedBytes_ -= entry.bytes;
  if (isSession(entry.request)) return;
  const auto load = senderLoads_.find(entry.request->getRequestorInfo().sourceId);
  if (load == senderLoads_.end()) return;
  --load->second.requests;
  load->second.bytes -= entry.bytes;
  if (load->second.requests == 0) senderLoads_.erase(load);
}

void NEGlobalData::insert(RequestQueue::iterator at, QueuedRequest entry) {
  countIn(entry);
  requestQueue_.insert(at, std::move(entry));
}

NEGlobalData::QueuedRequest NEGlobalData::remove(RequestQueue::iterator at) {
  QueuedRequest entry = std::move(*at);
  requestQueue_.erase(at);
  countOut(entry);
  return entry;
}

void NEGlobalData::enforceBounds(DroppedRequests& dropped) {
  while (requestQueue_.size() > kMaxQueuedRequests || queuedBytes_ > kMaxQueuedRequestBytes) {
    // Over the count, the sender with the most requests waiting loses one;
    // over the bytes, the one with the most bytes waiting: whoever fills the
    // queue pays for it.
    const bool byCount = requestQueue_.size() > kMaxQueuedRequests;
    const auto weight = [byCount](const SenderLoad& load) { return byCount ? load.requests : load.bytes; };
    std::size_t heaviest = 0;
    for (const auto& [sender, load] : senderLoads_) heaviest = std::max(heaviest, weight(load));
    if (heaviest == 0) return;  // only sign-ins and sign-outs wait
    // Its newest request; among senders that weigh the same, the newest
    // request of them all.
    auto newest = requestQueue_.end();
    for (auto it = requestQueue_.begin(); it != requestQueue_.end(); ++it) {
      if (isSession(it->request)) continue;
      if (newest != requestQueue_.end() && it->arrival < newest->arrival) continue;
      const auto load = senderLoads_.find(it->request->getRequestorInfo().sourceId);
      if (load != senderLoads_.end() && weight(load->second) == heaviest) newest = it;
    }
    if (newest == requestQueue_.end()) return;
    dropped.push_back(std::move(remove(newest).request));
  }
}

bool NEGlobalData::enqueueRequest(std::unique_ptr<NErequest>& request, bool atFront, DroppedRequests* handOver) {
  if (request == nullptr) return false;
  DroppedRequests dropped;
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    // Checked under the queue lock: shutdown raises the flag before it
    // clears the queue, so nothing queued after the flag survives.
    if (engineStopping.load()) return false;
    const NErequest* const queued = request.get();
    QueuedRequest entry{std::move(request), ++arrivals_, 0, textBytes(*queued)};
    if (!atFront) {
      insert(requestQueue_.end(), std::move(entry));
    } else if (isSession(entry.request)) {
      insert(behindSessionRequests(), std::move(entry));
    } else {
      insert(headPlace(queued->getRequestorInfo()), std::move(entry));
    }
    enforceBounds(dropped);
  }
  logDropped(dropped, handOver);
  engineEvent.signal();
  return true;
}

std::unique_ptr<NErequest> NEGlobalData::takeFrontRequest() {
  platform::CriticalSectionLock guard(requestQueueLock_);
  if (requestQueue_.empty()) return nullptr;
  QueuedRequest front = remove(requestQueue_.begin());
  takenArrival_ = front.arrival;
  takenOvertakenBy_ = front.overtakenBy;
  return std::move(front.request);
}

std::unique_ptr<NErequest> NEGlobalData::takeFrontRequestIf(const std::function<bool(const NErequest&)>& accept) {
  platform::CriticalSectionLock guard(requestQueueLock_);
  if (requestQueue_.empty() || !accept(*requestQueue_.front().request)) return nullptr;
  QueuedRequest front = remove(requestQueue_.begin());
  return std::move(front.request);
}

bool NEGlobalData::putBackRequest(std::unique_ptr<NErequest>& request, DroppedRequests* handOver) {
  if (request == nullptr) return false;
  DroppedRequests dropped;
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    if (engineStopping.load()) return false;
    // A sign-in or sign-out request always runs before a request that waits
    // for one, wherever it was queued: otherwise a request put back at the
    // head would keep a sign-in queued at the tail from ever running.
    (void)std::stable_partition(requestQueue_.begin(), requestQueue_.end(),
                                [](const QueuedRequest& queued) { return isSession(queued.request); });
    const std::size_t bytes = textBytes(*request);
    insert(behindSessionRequests(), QueuedRequest{std::move(request), takenArrival_, takenOvertakenBy_, bytes});
    // Requests that arrived while this one was out may have filled the
    // queue.
    enforceBounds(dropped);
  }
  logDropped(dropped, handOver);
  engineEvent.signal();
  return true;
}

std::size_t NEGlobalData::requestQueueLength() const {
  platform::CriticalSectionLock guard(requestQueueLock_);
  return requestQueue_.size();
}

bool NEGlobalData::sessionRequestWaiting() const {
  platform::CriticalSectionLock guard(requestQueueLock_);
  return std::any_of(requestQueue_.begin(), requestQueue_.end(),
                     [](const QueuedRequest& queued) { return isSession(queued.request); });
}

std::vector<std::u16string> NEGlobalData::queuedActionsForTesting() const {
  platform::CriticalSectionLock guard(requestQueueLock_);
  std::vector<std::u16string> actions;
  for (const QueuedRequest& queued : requestQueue_) actions.push_back(queued.request->getAction());
  return actions;
}

void NEGlobalData::clearRequestQueue() {
  vosk::logEngine(30, kComponent, u"Clearing Request Queue");
  RequestQueue dropped;
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    dropped.swap(requestQueue_);
    queuedBytes_ = 0;
    senderLoads_.clear();
  }
  // The requests are destroyed here, outside the lock.
}

std::size_t NEGlobalData::dropSessionRequests() {
  RequestQueue dropped;
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    RequestQueue kept;
    for (QueuedRequest& entry : requestQueue_) {
      if (!isSession(entry.request) && entry.request->arrivedInSession()) {
        countOut(entry);
        dropped.push_back(std::move(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    requestQueue_.swap(kept);
  }
  // Destroyed here, outside the lock.
  return dropped.size();
}

void NEGlobalData::setOnlineMode(bool isOnline) {
  if (isOnline) {
    vosk::logEngine(30, kComponent, u"Mode is online");
    online.store(true);
    return;
  }
  vosk::logEngine(30, kComponent, u"Mode is offline");
  // Taken and cleared in one step, so that two threads going offline at
  // the same moment report a code once, and a code raised while the report
  // is being sent waits for the next switch.
  const int32_t code = pendingErrorCode.exchange(kNoError);
  if (code != kNoError) {
    sendAnalyticsEvent(kOfflineEvent, {{kOfflineReason, errorCodeName(code)}});
  }
  online.store(false);
}

void NEGlobalData::setAccessToken(std::u16string&& token) {
  accessToken.set(std::move(token));
  vosk::logEngine(30, kComponent, u"Mode is online");
  online.store(true);
}

void NEGlobalData::resetSessionFlags() {
  accessToken.clear();
  profileGuid.clear();
}

void NEGlobalData::setLongPollEnabledLocal(bool enabled) {
  vosk::logEngine(10, kComponent, u"NEGlobalData::setLongPollEnabledLocal : long poll state : %d",
                  enabled ? 1 : 0);
  longPollEnabled.store(enabled);
}

void NEGlobalData::signalAllEvents() {
  engineEvent.signal();
  shutdownEvent1.signal();
  userStateEvent.signal();
  shutdownEvent2.signal();
  shutdownEvent3.signal();
}

uint64_t NEGlobalData::currentTimeMillis() { return platform::wallClockMillis(); }

std::u16string NEGlobalData::errorCodeName(int32_t code) const {
  const auto it = errorCodeNames.find(code);
  return it == errorCodeNames.end() ? std::u16string() : it->second;
}

}  // namespace zendrel::NotificationEngine
