#include "state/ne_global_data.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/analytics.h"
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

NEGlobalData::~NEGlobalData() = default;

bool NEGlobalData::enqueueRequest(std::unique_ptr<NErequest>& request, bool atFront) {
  if (request == nullptr) return false;
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    // Checked under the queue lock: shutdown raises the flag before it
    // clears the queue, so nothing queued after the flag survives.
    if (engineStopping.load()) return false;
    if (atFront) {
      requestQueue_.push_front(std::move(request));
    } else {
      requestQueue_.push_back(std::move(request));
    }
  }
  engineEvent.signal();
  return true;
}

std::unique_ptr<NErequest> NEGlobalData::takeFrontRequest() {
  platform::CriticalSectionLock guard(requestQueueLock_);
  if (requestQueue_.empty()) return nullptr;
  std::unique_ptr<NErequest> front = std::move(requestQueue_.front());
  requestQueue_.pop_front();
  return front;
}

bool NEGlobalData::putBackRequest(std::unique_ptr<NErequest>& request) {
  if (request == nullptr) return false;
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    if (engineStopping.load()) return false;
    // A sign-in or sign-out request always runs before a request that waits
    // for one, wherever it was queued: otherwise a request put back at the
    // head would keep a sign-in queued at the tail from ever running.
    const auto firstOther = std::stable_partition(requestQueue_.begin(), requestQueue_.end(),
                                                  [](const std::unique_ptr<NErequest>& queued) {
                                                    return NErequest::isSessionAction(queued->getAction());
                                                  });
    requestQueue_.insert(firstOther, std::move(request));
  }
  engineEvent.signal();
  return true;
}

std::size_t NEGlobalData::requestQueueLength() const {
  platform::CriticalSectionLock guard(requestQueueLock_);
  return requestQueue_.size();
}

void NEGlobalData::clearRequestQueue() {
  vosk::logEngine(30, kComponent, u"Clearing Request Queue");
  std::deque<std::unique_ptr<NErequest>> dropped;
  {
    platform::CriticalSectionLock guard(requestQueueLock_);
    dropped.swap(requestQueue_);
  }
  // The requests are destroyed here, outside the lock.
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

void NEGlobalData::setAccessToken(const std::u16string& token) {
  accessToken.set(token);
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

uint64_t NEGlobalData::currentTimeMillis() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(seconds.count()) * 1000u;
}

std::u16string NEGlobalData::errorCodeName(int32_t code) const {
  const auto it = errorCodeNames.find(code);
  return it == errorCodeNames.end() ? std::u16string() : it->second;
}

}  // namespace zendrel::NotificationEngine
