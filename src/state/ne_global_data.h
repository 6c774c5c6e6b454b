// NEGlobalData: the engine's shared state, one object per process, reached
// from every layer through NEGlobalData::instance() (made on first use under
// thread-safe static initialisation, destroyed when the library unloads).
//
// It owns the local data manager and the configuration manager, the queue
// of engine requests waiting for the worker thread, the signed-in user, the
// session values received from the host, the online switch with its offline
// report, the engine error codes and the events the worker thread sleeps on.
//
//   NEGlobalData& global = NEGlobalData::instance();
//   auto request = std::make_unique<NErequest>(u"GetDataByID");
//   if (!global.enqueueRequest(request, false)) { /* engine stopping; still ours */ }
//   global.pendingErrorCode = NEGlobalData::kDbInitFailure;
//   global.setOnlineMode(false);  // reports "DB_INIT_FAILURE" once
//
// Thread model. The host's thread(s) and the worker thread both use it.
// - Flags and numbers are std::atomic: any thread reads or writes them.
// - The session strings are GuardedString: any thread; each access copies
//   under the string's own lock, which is never nested with another lock.
// - currentUser: any thread (NEUserInfo locks its texts, its state is atomic).
// - The request queue: only through the queue operations below, which take
//   requestQueueLock. Callers that hold the engine manager's request lock
//   take it first; requestQueueLock is never held while anything else is
//   locked, signalled or sent.
// - configurationManager and localDataManager have locks of their own.
// - errorCodeNames is filled at construction and only read afterwards.
// - The events: any thread may signal or wait.
#ifndef WEXA_STATE_NE_GLOBAL_DATA_H_
#define WEXA_STATE_NE_GLOBAL_DATA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "requests/ne_request.h"
#include "requests/observer_target.h"
#include "state/configuration_manager.h"
#include "state/guarded_secret.h"
#include "state/guarded_string.h"
#include "state/ne_user_info.h"
#include "store/ne_local_data_manager.h"

namespace zendrel::NotificationEngine {

class NotificationObject;

class NEGlobalData {
 public:
  // Engine error codes; a component raises one by storing it in
  // pendingErrorCode, and the next switch to offline mode reports it.
  static constexpr int32_t kNoError = 0;
  static constexpr int32_t kCryptInitFailure = 1;
  static constexpr int32_t kDbInitFailure = 2;
  static constexpr int32_t kDbEncryptionFailure = 3;
  static constexpr int32_t kDbWriteFailure = 4;
  static constexpr int64_t kDefaultMigrationTimestamp = 1465798628000;

  [[nodiscard]] static NEGlobalData& instance();

  NEGlobalData(const NEGlobalData&) = delete;
  NEGlobalData& operator=(const NEGlobalData&) = delete;

  // The bounds of waiting work. Beyond either, one waiting request other
  // than a sign-in or sign-out is dropped (logged at level 40): the newest
  // one of the sender (source id) with the most waiting requests, or, beyond
  // the byte bound, with the most waiting bytes. A sender that floods the
  // queue thus loses its own requests, never anyone else's. Request text is
  // counted in bytes of its UTF-16 form.
  static constexpr std::size_t kMaxQueuedRequests = 10000;
  static constexpr std::size_t kMaxQueuedRequestBytes = std::size_t{64} * 1024 * 1024;
  // No waiting request is passed by more head requests than this.
  static constexpr uint32_t kMaxHeadOvertakes = 64;

  // Queues the request, then signals engineEvent, and takes it out of
  // `request`. Refused (false, the request stays in `request`) once the
  // engine manager is stopping. Where it goes:
  // - a sign-in or sign-out request with atFront: at the head, behind the
  //   sign-in and sign-out requests already waiting there, so that they
  //   run in the order the host announced them;
  // - any other request with atFront (a head request): from the tail
  //   towards the head, passing every waiting request except a sign-in or
  //   sign-out request, an earlier request of the same sender (source id
  //   and version), and one that kMaxHeadOvertakes head requests have
  //   passed already; several head requests of different senders thus run
  //   newest first;
  // - without atFront: at the tail.
  // A request that takes the queue beyond kMaxQueuedRequests or
  // kMaxQueuedRequestBytes makes it drop one request by the bounds' rule
  // (possibly the request just queued, whose sender then waits most).
  // Dropped requests are logged; with `dropped` they are handed to the
  // caller (to tell their senders, outside the caller's locks), otherwise
  // destroyed here.
  using DroppedRequests = std::vector<std::unique_ptr<NErequest>>;
  [[nodiscard]] bool enqueueRequest(std::unique_ptr<NErequest>& request, bool atFront,
                                    DroppedRequests* dropped = nullptr) LOCKS_EXCLUDED(requestQueueLock_);
  // The worker thread's side: the head request, or null when there is none.
  [[nodiscard]] std::unique_ptr<NErequest> takeFrontRequest() LOCKS_EXCLUDED(requestQueueLock_);
  // The worker thread's side: the head request when `accept` takes it (it
  // is asked under the queue's lock, so it must not queue or log), or null
  // with the queue unchanged. A request taken so is never put back.
  [[nodiscard]] std::unique_ptr<NErequest> takeFrontRequestIf(const std::function<bool(const NErequest&)>& accept)
      LOCKS_EXCLUDED(requestQueueLock_);
  // The worker thread's side: returns the request it took last but may not
  // run yet (nobody is signed in) to the head of the queue, behind every
  // waiting sign-in and sign-out request, which move ahead of the other
  // requests in their own order; the others keep theirs. The request keeps
  // its place in the order of arrival and its count of head requests that
  // passed it; the queue's bounds hold after it as after enqueueRequest.
  // Then signals engineEvent. Refused like enqueueRequest once the engine
  // manager is stopping.
  [[nodiscard]] bool putBackRequest(std::unique_ptr<NErequest>& request, DroppedRequests* dropped = nullptr)
      LOCKS_EXCLUDED(requestQueueLock_);
  [[nodiscard]] std::size_t requestQueueLength() const LOCKS_EXCLUDED(requestQueueLock_);
  // True while a sign-in or sign-out request waits in the queue.
  [[nodiscard]] bool sessionRequestWaiting() const LOCKS_EXCLUDED(requestQueueLock_);
  // Tests only: the actions of the waiting requests, head first.
  [[nodiscard]] std::vector<std::u16string> queuedActionsForTesting() const LOCKS_EXCLUDED(requestQueueLock_);
  // Logs "Clearing Request Queue" and destroys every queued request.
  void clearRequestQueue() LOCKS_EXCLUDED(requestQueueLock_);
  // Destroys the waiting requests that arrived in a user's session
  // (arrivedInSession), as a sign-out would; sign-in and sign-out requests
  // and those that arrived while nobody was signed in stay, in their order.
  // The number destroyed.
  std::size_t dropSessionRequests() LOCKS_EXCLUDED(requestQueueLock_);

  // true: logs "Mode is online" and sets online. false: logs "Mode is
  // offline", reports a pending error code once through the analytics event
  // "ZAMP_NOTIFICATIONS_OFFLINE" (parameter "Reason" = the code's name, empty
  // when it has none), clears it, and clears online.
  void setOnlineMode(bool online);
  // Stores the token (the caller's string is wiped), logs "Mode is online"
  // and sets online.
  void setAccessToken(std::u16string&& token);
  // Empties accessToken and profileGuid.
  void resetSessionFlags();
  // Logs the state at level 10 and stores it in longPollEnabled; takes no lock.
  void setLongPollEnabledLocal(bool enabled);
  // Signals engineEvent, then the four other events in their order.
  void signalAllEvents();
  // Once the worker thread has ended (finalize): closes the user's session
  // and brings every value back to the state the global data was made in,
  // so that a new start of the engine in this process begins afresh.
  void resetForRestart();

  // The user's session on the store (ne_global_data_session.cc). Worker
  // thread. initializeForUser makes `user` the current user, opens their
  // database and loads the values kept there; false (offline, error
  // reported) when the store cannot be opened. closeUserSession signs the
  // current user out and closes the database.
  // `why` says what kept the store shut: the data-folder variable refused
  // (logged at level 40 with its value and the reason), the cipher or the
  // store itself.
  enum class SessionFailure { kNone, kDataFolderRefused, kCryptUnavailable, kStoreUnavailable };
  [[nodiscard]] bool initializeForUser(const NEUserInfo& user, SessionFailure* why = nullptr);
  void closeUserSession();
  // For a signed-in user whose store is not open (a rebuild that could not
  // be opened, the disk gone for a while): opens it again. True when the
  // store is open afterwards; a failure is logged and leaves the engine
  // offline with the error reported, as at sign-in. Worker thread.
  bool reopenStoreIfLost();

  // Signals the observers of new and changed notifications, one application
  // id after another in key order, leaving out `leaveOut` when it has a
  // namespace (ne_global_data_dispatch.cc). With a store session (0 for
  // none), only while the store stays in it (NEMessageDispatcher). False
  // only for an empty map. The notifications stay the caller's.
  bool dispatchNewNotifications(
      const std::map<std::u16string, std::vector<std::unique_ptr<NotificationObject>>>& notificationsByAppId,
      const ObserverTarget& leaveOut, uint64_t session = 0);

  // The current UTC time in milliseconds since 1970.
  [[nodiscard]] static uint64_t currentTimeMillis();
  // The name of an engine error code; empty for a code without one.
  [[nodiscard]] std::u16string errorCodeName(int32_t code) const;

  // --- Fields, in the order they are made (and destroyed in reverse). ---

  GuardedString proxyUser;
  // Memory only, never logged; kept in a wiping buffer and wiped when it is
  // replaced, at sign-out and at shutdown.
  GuardedSecret proxyPassword;
  NEUserInfo currentUser;
  NELocalDataManager localDataManager;
  ConfigurationManager configurationManager;

 private:
  // One waiting request with what the queue's rules need to know of it.
  struct QueuedRequest {
    std::unique_ptr<NErequest> request;
    uint64_t arrival = 0;       // order of arrival, from 1
    uint32_t overtakenBy = 0;   // head requests that went in front of it
    std::size_t bytes = 0;      // its text, counted against the bound
  };
  using RequestQueue = std::deque<QueuedRequest>;

  // The place of a new head request of `requestor` (see enqueueRequest).
  [[nodiscard]] RequestQueue::iterator headPlace(const RequestorInfo& requestor)
      REQUIRES(requestQueueLock_);
  // Behind the sign-in and sign-out requests at the head.
  [[nodiscard]] RequestQueue::iterator behindSessionRequests() REQUIRES(requestQueueLock_);
  // What one sender has waiting (sign-in and sign-out requests aside).
  struct SenderLoad {
    std::size_t requests = 0;
    std::size_t bytes = 0;
  };

  // Moves requests into `dropped` by the bounds' rule while the queue is
  // beyond its bounds.
  void enforceBounds(DroppedRequests& dropped) REQUIRES(requestQueueLock_);
  void insert(RequestQueue::iterator at, QueuedRequest entry) REQUIRES(requestQueueLock_);
  // Takes the entry out of the queue and its counts.
  [[nodiscard]] QueuedRequest remove(RequestQueue::iterator at) REQUIRES(requestQueueLock_);
  void countIn(const QueuedRequest& entry) REQUIRES(requestQueueLock_);
  void countOut(const QueuedRequest& entry) REQUIRES(requestQueueLock_);

  mutable platform::CriticalSection requestQueueLock_;
  RequestQueue requestQueue_ GUARDED_BY(requestQueueLock_);
  std::size_t queuedBytes_ GUARDED_BY(requestQueueLock_) = 0;
  // By source id; a sender with nothing waiting has no entry.
  std::map<std::u16string, SenderLoad> senderLoads_ GUARDED_BY(requestQueueLock_);
  uint64_t arrivals_ GUARDED_BY(requestQueueLock_) = 0;
  // What the worker's last takeFrontRequest took, for putBackRequest.
  uint64_t takenArrival_ GUARDED_BY(requestQueueLock_) = 0;
  uint32_t takenOvertakenBy_ GUARDED_BY(requestQueueLock_) = 0;

 public:
  // Namespace of the requestor of the request in progress.
  GuardedString currentRequestor;
  std::atomic<bool> online{true};
  std::atomic<bool> serverHistoryAvailable{true};
  // Never logged; kept in a wiping buffer and wiped at sign-out.
  GuardedSecret accessToken;
  std::atomic<int32_t> historyNotificationCount{0};
  // Set until the host's server configuration document has been applied.
  std::atomic<bool> configurationPending{true};
  GuardedString profileGuid;
  std::atomic<bool> longPollEnabled{true};
  const std::map<int32_t, std::u16string> errorCodeNames;
  std::atomic<int32_t> pendingErrorCode{kNoError};
  // Milliseconds since 1970: a "NEW" notification created before it is
  // shown to observers as "READ".
  std::atomic<int64_t> migrationTimestamp{kDefaultMigrationTimestamp};
  std::atomic<bool> panelFrozen{false};

  // The profile refresh of "UpdateUserProfile" (host's thread): in progress,
  // asked to stop (set when the running request is cancelled), profile
  // obtained.
  std::atomic<bool> profileRefreshInProgress{false};
  std::atomic<bool> profileRefreshStop{false};
  std::atomic<bool> profileObtained{false};

  // Set by the engine manager while the worker runs a sign-in or sign-out
  // request; the login handler clears it as soon as the session change is
  // complete (before its last log line), the manager after the request in
  // any case.
  std::atomic<bool> sessionChangeRunning{false};

  // Set by the engine manager when it starts stopping; from then on no
  // request is queued. There is no way back.
  std::atomic<bool> engineStopping{false};

  // The worker thread sleeps on engineEvent; every setSignInState signals
  // userStateEvent; the other three are signalled only at shutdown. While
  // nobody is signed in the worker pauses on shutdownEvent1 between looks at
  // the queue.
  platform::AutoResetEvent engineEvent;
  platform::AutoResetEvent shutdownEvent1;
  platform::AutoResetEvent userStateEvent;
  platform::AutoResetEvent shutdownEvent2;
  platform::AutoResetEvent shutdownEvent3;

 private:
  NEGlobalData();
  ~NEGlobalData();
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STATE_NE_GLOBAL_DATA_H_
