// NEManager: the engine's process-wide manager. It owns the one worker
// thread, takes engine messages in as requests (head or tail of the request
// queue of NEGlobalData), runs one queued request per worker pass, turns the
// container's sign-in and sign-out into requests, asks the host for the two
// configuration parameters the engine needs and applies the answers, and
// stops the engine at shutdown.
//
// Made on first use (thread-safe), destroyed when the library unloads.
//
//   NEManager& manager = NEManager::instance();
//   manager.startNotificationEngine();              // applet start: the worker begins
//   manager.processEngineMessage(name, data, id, version, flag);  // host's thread
//   manager.handleShutdownEvent();                  // returns once the worker has ended
//
// Threads. The host's thread(s) call processEngineMessage, the session and
// configuration operations and handleShutdownEvent; the worker thread runs
// ThreadProc, executeNextRequest, the handlers and, when idle,
// requestConfigParams. startNotificationEngine and handleShutdownEvent are
// the only users of the thread handle and come from the host's thread one
// at a time.
//
// Locks. The request lock serialises intake pushes, the sign-in and
// sign-out pushes, taking a request and creating, publishing and destroying
// the current handler. Nested locks are always taken in this order: the
// request lock, then the request queue's lock. A handler runs outside the
// request lock, so intake and shutdown never wait for a running request.
//
// State: 0 created, 1 running (set by the worker when it starts), 4
// stopping (set by shutdown; no request is executed or queued any more).
// The way back to 0 is stopForRestart, at finalize, once the worker has
// ended.
#ifndef WEXA_ENGINE_NE_MANAGER_H_
#define WEXA_ENGINE_NE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread.h"
#include "requests/ne_base_request_handler.h"

namespace zendrel::NotificationEngine {

class NEManager {
 public:
  static constexpr int32_t kStateCreated = 0;
  static constexpr int32_t kStateRunning = 1;
  static constexpr int32_t kStateStopping = 4;

  [[nodiscard]] static NEManager& instance();

  NEManager(const NEManager&) = delete;
  NEManager& operator=(const NEManager&) = delete;

  // The engine start of the applet's initialisation: logs
  // "NEManager::startNotificationEngine", registers the message type
  // "zamp.notifications" with the command centre, sets the default
  // configuration while no server configuration has been applied, and
  // starts the worker thread. False when the thread could not be started
  // (or already runs).
  bool startNotificationEngine();

  // The worker thread's procedure; returns 0 when the engine stops.
  static uint32_t ThreadProc(NEManager* manager);

  // Worker thread only. Takes at most one request from the head of the
  // queue and runs its handler; true when a handler was run. While nobody
  // is signed in, a request other than sign-in or sign-out goes back to the
  // head (behind the sign-in and sign-out requests). A request without a
  // handler is logged and dropped.
  [[nodiscard]] bool executeNextRequest();

  // Host's thread: makes a request from an engine message and queues it,
  // as a head request for "GetDataByID", "RegisterObserver" and
  // "RegisterObservers" while a user is signed in (it passes what waits,
  // within the queue's rules: never a session change, never an earlier
  // request of its own sender), at the tail otherwise. Empty data is
  // ignored; a message without action, or one that arrives while the
  // engine stops, is dropped. A "SignInOperation" or "SignOutOperation"
  // is refused (level 40): only the host's session events make those.
  void processEngineMessage(const std::u16string& name, const std::u16string& data, const std::u16string& sourceId,
                            const std::u16string& sourceVersion, uint8_t requestorFlag);

  // Asks the host (through the command centre) for "NEServerURL" and
  // "NEServerConfigXML", each only until its answer has been handled.
  void requestConfigParams();
  // The host's "SignInComplete": forgets the answers of the session before
  // and asks for both parameters again.
  void restartConfigParams();
  // The host's answers: each is taken once, and only while a request for it
  // is out (since the last sign-in); others are ignored. A non-empty
  // //response/value replaces the server URL, or is applied as the server
  // configuration document (which clears configurationPending when it is
  // accepted).
  void handleConfigParamResponse(const std::u16string& data);
  void handleServerConfigXml(const std::u16string& data);

  // Queue a "SignInOperation" request (with the profile's texts) or a
  // "SignOutOperation" request at the head, behind the sign-in and sign-out
  // requests already waiting, so that the session changes run in the order
  // the host announced them. Sign-out first drops the session values and
  // every waiting request. The session flags that the host sets (the
  // frozen panel) are cleared here, when the host announces another user
  // or a sign-out, not when the request runs, so that a "freezePanel" that
  // comes in between stands. A sign-in of another user without a sign-out
  // first ends the waiting requests that arrived in the previous user's
  // session, as the sign-out would have. Nothing is queued once the engine stops. The
  // access token is never logged.
  void handleSignInEvent(const std::u16string& name, const std::u16string& email, const std::u16string& userId,
                         const std::u16string& accessToken);
  void handleSignOutEvent();

  // Host's thread, "ShuttingDown": stops the engine, cancels the running
  // handler, wakes every wait, drops the session values and the queue, and
  // returns once the worker thread has ended.
  void handleShutdownEvent();

  // Host's thread, finalize: stops the engine as "ShuttingDown" does when
  // it still runs, then brings the manager and the global data back to the
  // state before the engine's first start, so that a new initialize in the
  // same process (the library kept loaded, or loaded again) starts it
  // afresh. Nothing else may call into the engine meanwhile.
  void stopForRestart();

  // Any thread: true while a sign-in or sign-out request waits in the
  // queue or runs. Until it has run, the open store may belong to the user
  // the host has just signed out.
  [[nodiscard]] bool sessionChangePending() LOCKS_EXCLUDED(requestLock_);

  [[nodiscard]] int32_t state() const { return state_.load(); }
  [[nodiscard]] bool stopping() const { return state_.load() == kStateStopping; }
  [[nodiscard]] bool serverUrlReceived() const { return serverUrlAnswer_.load() == AnswerState::kReceived; }
  [[nodiscard]] bool serverConfigReceived() const { return serverConfigAnswer_.load() == AnswerState::kReceived; }

  // The documents this manager sends or queues. False when the document
  // cannot be built.
  // <request><type/><requestid/><namespace/><key/><responseMessageName/></request>,
  // with a new GUID as requestid.
  [[nodiscard]] static bool buildConfigParamRequest(const std::u16string& key, const std::u16string& responseName,
                                                    std::u16string& out);
  // <NEMessage action="SignInOperation"><name/><email/><user-id/><access-token/></NEMessage>
  [[nodiscard]] static bool buildSignInRequestXml(const std::u16string& name, const std::u16string& email,
                                                  const std::u16string& userId, const std::u16string& accessToken,
                                                  std::u16string& out);
  // <NEMessage action="SignOutOperation"/>
  [[nodiscard]] static bool buildSignOutRequestXml(std::u16string& out);

  // The worker's wait on engineEvent for a polling interval in seconds, in
  // milliseconds: saturated at 2147483647 ms (about 24.8 days) for a large
  // or "INF" interval, and at least one second, so that a zero, negative or
  // unreadable interval cannot make the worker spin.
  [[nodiscard]] static int64_t pollingWaitMs(int32_t seconds);

  // Tests only: the number of worker passes completed so far.
  [[nodiscard]] uint64_t completedPassesForTesting() const { return passes_.load(); }

 private:
  // What one worker pass did with the head of the queue.
  enum class PassOutcome {
    kNothing,   // the queue was empty
    kPutBack,   // the request waits for a sign-in
    kDropped,   // taken off and destroyed without running
    kExecuted,  // its handler ran
  };

  // Where the answer to one configuration request stands.
  enum class AnswerState : uint8_t {
    kNotAsked,  // no request since the last sign-in: an answer is ignored
    kAwaited,   // a request is out: the next answer is taken
    kReceived,  // taken; not asked for again until the next sign-in
  };

  // Makes the global data first, so that it is destroyed after the
  // manager.
  NEManager();
  // A host that unloads the library without "ShuttingDown" would leave the
  // worker running into the destruction of the state it uses: the worker is
  // stopped and waited for here, quietly.
  ~NEManager();

  [[nodiscard]] PassOutcome runNextRequest() LOCKS_EXCLUDED(requestLock_);
  // The posts that wait at the front of the queue, in arrival order: at
  // most `posts` of them and `bytes` of request text (UTF-16 bytes). The
  // first request that is not a post ends them.
  [[nodiscard]] std::vector<std::unique_ptr<NErequest>> takeWaitingPosts(std::size_t posts, std::size_t bytes)
      REQUIRES(requestLock_);
  void sendConfigParamRequest(const std::u16string& key, const std::u16string& responseName);
  void askUnlessReceived(std::atomic<AnswerState>& answer, const std::u16string& key,
                         const std::u16string& responseName);
  // True when the answer was awaited; it is then received.
  [[nodiscard]] static bool takeAnswer(std::atomic<AnswerState>& answer);
  // A request taken off the queue, run or dropped, leaves the worker awake
  // for the ones behind it.
  static void keepAwakeIfQueued();

  platform::Thread worker_;
  platform::CriticalSection requestLock_;
  // Written by the requests (either thread) and the answer handlers
  // (host's thread).
  std::atomic<AnswerState> serverUrlAnswer_{AnswerState::kNotAsked};
  std::atomic<AnswerState> serverConfigAnswer_{AnswerState::kNotAsked};
  std::atomic<int32_t> state_{kStateCreated};
  std::unique_ptr<IRequestHandler> currentHandler_ GUARDED_BY(requestLock_);
  // The user id of the host's last session event: empty before the first
  // sign-in and after a sign-out.
  std::u16string announcedUserId_ GUARDED_BY(requestLock_);
  // True from the host's sign-in until its sign-out: a request that arrives
  // meanwhile belongs to the announced user's session.
  bool sessionAnnounced_ GUARDED_BY(requestLock_) = false;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_ENGINE_NE_MANAGER_H_
