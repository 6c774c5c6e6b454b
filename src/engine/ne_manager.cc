#include "engine/ne_manager.h"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "applet/ne_core_message_bridge.h"
#include "engine/ne_intake_limits.h"
#include "engine/ne_request_intake.h"
#include "host/host_components.h"
#include "platform/com.h"
#include "platform/event.h"
#include "requests/ne_post_group_request_handler.h"
#include "requests/ne_request.h"
#include "requests/ne_request_handler_factory.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

namespace cmd_ctr = host_components::cmd_ctr;

constexpr char16_t kComponent[] = u"NEManager";
constexpr char16_t kPollingInterval[] = u"NEPollingInterval";
constexpr char16_t kServerUrlKey[] = u"NEServerURL";
constexpr char16_t kServerConfigKey[] = u"NEServerConfigXML";
constexpr char16_t kSessionRequestor[] = u"UNCEngine";
constexpr char16_t kActionAttribute[] = u"action";

// The check while nobody is signed in: requests other than sign-in and
// sign-out wait in the queue meanwhile.
constexpr int64_t kSignedOutPauseMs = 1000;
constexpr int64_t kMinPollingWaitMs = 1000;
// Passes of the worker between two tries to open again the store of a
// signed-in user who lost it.
constexpr int32_t kStoreRetryPasses = 10;

NEGlobalData& global() { return NEGlobalData::instance(); }

// Milliseconds of a clock that a change of the system's time does not move.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The senders of requests the queue's bounds dropped hear of it; called
// with no lock held, as it sends.
void answerDropped(NEGlobalData::DroppedRequests& dropped) {
  for (const std::unique_ptr<NErequest>& lost : dropped) {
    (void)intake::answerWithError(lost->getRequestXml(), lost->getRequestorInfo(), intake::kDroppedCode,
                                  intake::kDroppedDescription);
  }
  dropped.clear();
}

bool isHeadAction(const std::u16string& action) {
  return action == action_name::kGetDataByID || action == action_name::kRegisterObserver ||
         action == action_name::kRegisterObservers;
}

bool buildSessionRequest(const char16_t* action, const std::u16string* name, const std::u16string* email,
                         const std::u16string* userId, const std::u16string* accessToken, std::u16string& out) {
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!parser.initWithXMLString(u"<NEMessage/>") || !parser.getRootNode(root) ||
      !parser.addAttributeToNode(root, kActionAttribute, action)) {
    return false;
  }
  if (name != nullptr &&
      (!parser.addChildToNode(u"name", *name, root) || !parser.addChildToNode(u"email", *email, root) ||
       !parser.addChildToNode(u"user-id", *userId, root) ||
       !parser.addChildToNode(u"access-token", *accessToken, root))) {
    return false;
  }
  return parser.getXMLString(out);
}

}  // namespace

NEManager::NEManager() { (void)NEGlobalData::instance(); }

NEManager::~NEManager() {
  if (!worker_.joinable()) return;
  state_.store(kStateStopping);
  NEGlobalData& data = NEGlobalData::instance();
  data.engineStopping.store(true);
  data.signalAllEvents();
  worker_.join();
}

NEManager& NEManager::instance() {
  static NEManager manager;
  return manager;
}

bool NEManager::startNotificationEngine() {
  NEGlobalData& data = global();
  vosk::logEngine(10, kComponent, u"NEManager::startNotificationEngine");
  NECoreMessageBridge bridge;
  bridge.registerMsg(cmd_ctr::kNotificationsMessageType);
  (void)data.configurationManager.setDefaultConfigurationIfPending();
  return worker_.start([this] { ThreadProc(this); });
}

int64_t NEManager::pollingWaitMs(int32_t seconds) {
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (ms < kMinPollingWaitMs) return kMinPollingWaitMs;
  return ms;
}

uint32_t NEManager::ThreadProc(NEManager* manager) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::logEngine(30, kComponent, u"NEManager::ThreadProc");
  // A shutdown that came first keeps its state, and the loop ends at once.
  int32_t expected = kStateCreated;
  manager->state_.compare_exchange_strong(expected, kStateRunning);

  NEGlobalData& data = global();
  int32_t passesWithoutStore = 0;
  while (manager->state_.load() != kStateStopping) {
    const int32_t seconds = data.configurationManager.getIntValue(kPollingInterval);
    (void)data.engineEvent.wait(pollingWaitMs(seconds));

    // A store that met a damaged file while in use is rebuilt between two
    // requests; the waiting requests stay queued and run on the new file.
    // A file another process put in the store's place (its heal) is
    // opened anew before anything is read or written.
    (void)data.localDataManager.followReplacedFile();
    if (data.localDataManager.healIfDamaged(steadyMs()) == NELocalDataManager::HealOutcome::kFailed) {
      data.setOnlineMode(false);  // reports DB_INIT_FAILURE
    }
    // A signed-in user without a store (a rebuild that could not be opened)
    // gets it back once it opens again; the requests in between fail as
    // for a store that cannot be opened.
    if (data.currentUser.isSignedIn() && !data.localDataManager.isReady()) {
      if (++passesWithoutStore >= kStoreRetryPasses) {
        passesWithoutStore = 0;
        (void)data.reopenStoreIfLost();
      }
    } else {
      passesWithoutStore = 0;
    }

    const PassOutcome outcome = manager->runNextRequest();
    // After a sign-in has opened the store, a quick check of the whole file
    // finds damage that no statement has met yet; a full one runs at most
    // once a day, when there was nothing to do. Either feeds the heal of
    // the next pass.
    data.localDataManager.runDueIntegrityCheck(outcome == PassOutcome::kNothing, steadyMs());
    const bool signedIn = data.currentUser.isSignedIn();
    if (outcome == PassOutcome::kExecuted) {
      if (!signedIn && data.requestQueueLength() == 0) {
        // A sign-in or sign-out ran and left nobody signed in: nothing can
        // run before the next request arrives.
        (void)data.engineEvent.wait(platform::AutoResetEvent::kInfinite);
      }
      // That wait took the signal of the request that ended it; without a
      // new one the request would sit out a whole polling interval.
      keepAwakeIfQueued();
    } else {
      if (outcome == PassOutcome::kDropped) keepAwakeIfQueued();
      if (!signedIn) {
        // The pause before the next look at the queue; shutdown signals
        // this event, so it never holds up the end of the worker.
        (void)data.shutdownEvent1.wait(kSignedOutPauseMs);
      } else if (manager->state_.load() != kStateStopping &&
                 (!manager->serverUrlReceived() || !manager->serverConfigReceived())) {
        // A stopping engine asks the host for nothing more; shutdown's
        // signal is what woke this pass.
        manager->requestConfigParams();
      }
    }
    manager->passes_.fetch_add(1);
  }
  return 0;
}

void NEManager::keepAwakeIfQueued() {
  NEGlobalData& data = global();
  if (data.requestQueueLength() > 0) data.engineEvent.signal();
}

bool NEManager::executeNextRequest() { return runNextRequest() == PassOutcome::kExecuted; }

NEManager::PassOutcome NEManager::runNextRequest() {
  NEGlobalData& data = global();
  IRequestHandler* handler = nullptr;
  NEPostGroupRequestHandler* postGroup = nullptr;
  std::u16string action;
  NEGlobalData::DroppedRequests dropped;
  std::optional<PassOutcome> notRun;
  {
    platform::CriticalSectionLock guard(requestLock_);
    std::unique_ptr<NErequest> request = data.takeFrontRequest();
    if (request == nullptr) return PassOutcome::kNothing;
    action = request->getAction();
    if (!data.currentUser.isSignedIn() && !NErequest::isSessionAction(action)) {
      // Refused only while the engine stops; the request is then dropped.
      notRun = data.putBackRequest(request, &dropped) ? PassOutcome::kPutBack : PassOutcome::kDropped;
    } else {
      if (action == action_name::kPostNotification && state_.load() == kStateRunning && groupsPosts()) {
        // The post, the posts that wait behind it, and those that arrive
        // while the group is read.
        const std::size_t bytes = request->getRequestXml().size() * sizeof(char16_t);
        std::vector<std::unique_ptr<NErequest>> group;
        group.push_back(std::move(request));
        if (bytes < NEPostGroupRequestHandler::kMaxBytes) {
          std::vector<std::unique_ptr<NErequest>> waiting =
              takeWaitingPosts(NEPostGroupRequestHandler::kMaxPosts - 1, NEPostGroupRequestHandler::kMaxBytes - bytes);
          for (std::unique_ptr<NErequest>& post : waiting) group.push_back(std::move(post));
        }
        auto posts = std::make_unique<NEPostGroupRequestHandler>(
            std::move(group), data, [this](std::size_t room, std::size_t roomBytes) {
              platform::CriticalSectionLock held(requestLock_);
              return takeWaitingPosts(room, roomBytes);
            });
        postGroup = posts.get();
        currentHandler_ = std::move(posts);
      }
      if (currentHandler_ == nullptr) currentHandler_ = createRequestHandler(request, data);
      if (currentHandler_ == nullptr) {
        vosk::logEngine(40, kComponent, u"Invalid request with action: %s", action);
        notRun = PassOutcome::kDropped;
      } else {
        handler = currentHandler_.get();
        // Set while the request lock is held, so that the host's thread
        // sees the session request either waiting or running, never
        // neither.
        data.sessionChangeRunning.store(NErequest::isSessionAction(action));
      }
    }
  }
  if (notRun.has_value()) {
    // The senders of requests that putting one back pushed out hear of it.
    answerDropped(dropped);
    return *notRun;
  }

  bool executed = false;
  if (state_.load() == kStateRunning) {
    executed = true;
    if (postGroup != nullptr) {
      // The failure line of each post that failed, with its own requestor.
      if (!handler->executeRequest()) {
        for (std::size_t i = 0; i < postGroup->size(); ++i) {
          if (postGroup->posted(i)) continue;
          vosk::logEngine(40, kComponent, u"Not able to execute the request for action: %s by requestor: %s", action,
                          postGroup->requestor(i));
        }
      }
    } else if (!handler->executeRequest()) {
      vosk::logEngine(40, kComponent, u"Not able to execute the request for action: %s by requestor: %s", action,
                      data.currentRequestor.get());
    }
  }

  {
    platform::CriticalSectionLock guard(requestLock_);
    currentHandler_.reset();
    data.sessionChangeRunning.store(false);
  }
  return executed ? PassOutcome::kExecuted : PassOutcome::kDropped;
}

std::vector<std::unique_ptr<NErequest>> NEManager::takeWaitingPosts(std::size_t posts, std::size_t bytes) {
  std::vector<std::unique_ptr<NErequest>> taken;
  std::size_t used = 0;
  // Only posts that wait already: a post on its own is not held back for
  // others that may come.
  while (taken.size() < posts) {
    std::unique_ptr<NErequest> next = global().takeFrontRequestIf([&used, bytes](const NErequest& waiting) {
      const std::size_t size = waiting.getRequestXml().size() * sizeof(char16_t);
      if (waiting.getAction() != action_name::kPostNotification || used + size > bytes) return false;
      used += size;
      return true;
    });
    if (next == nullptr) break;
    taken.push_back(std::move(next));
  }
  return taken;
}

bool NEManager::sessionChangePending() {
  platform::CriticalSectionLock guard(requestLock_);
  NEGlobalData& data = global();
  return data.sessionChangeRunning.load() || data.sessionRequestWaiting();
}

void NEManager::processEngineMessage(const std::u16string& name, const std::u16string& data,
                                     const std::u16string& sourceId, const std::u16string& sourceVersion,
                                     uint8_t requestorFlag) {
  if (data.empty()) return;
  // Refused as a whole, before it takes any place in the queue; its sender
  // hears of it when it named a namespace to answer.
  const intake::Verdict verdict = intake::checkLimits(data);
  if (verdict != intake::Verdict::kWithinLimits) {
    vosk::logEngine(40, kComponent, u"Refused engine message beyond the intake limits (%s) from: %s",
                    intake::limitName(verdict), sourceId);
    if (verdict != intake::Verdict::kMessageTooLarge) {
      (void)intake::answerWithError(data, RequestorInfo{sourceId, sourceVersion, requestorFlag}, intake::kRefusedCode,
                                    intake::kRefusedDescription);
    }
    return;
  }
  auto request = std::make_unique<NErequest>();
  request->initFromXml(data);
  request->setRequestorInfo(RequestorInfo{sourceId, sourceVersion, requestorFlag});
  const std::u16string action = request->getAction();
  vosk::logEngine(10, kComponent, u"The message with type: %s has arrived to NE with requestAction = %s", name,
                  action);
  if (action.empty()) return;
  // Sign-in and sign-out requests are built by this manager alone, from the
  // host's session events: one sent as an engine message would sign in a
  // user of the sender's choosing (and hand it that user's notifications)
  // or sign the user out.
  if (NErequest::isSessionAction(action)) {
    vosk::logEngine(40, kComponent, u"Refused engine message with action: %s from: %s", action, sourceId);
    return;
  }

  NEGlobalData& globalData = global();
  NEGlobalData::DroppedRequests dropped;
  {
    platform::CriticalSectionLock guard(requestLock_);
    request->setArrivedInSession(sessionAnnounced_);
    const bool atFront = isHeadAction(action) && globalData.currentUser.isSignedIn();
    // Refused while the engine stops: the request is destroyed here.
    (void)globalData.enqueueRequest(request, atFront, &dropped);
  }
  answerDropped(dropped);
}

bool NEManager::buildConfigParamRequest(const std::u16string& key, const std::u16string& responseName,
                                        std::u16string& out) {
  std::u16string requestId;
  if (!vosk::newGuidString(requestId)) requestId.clear();
  vosk::XMLParser parser;
  vosk::XmlNode root;
  return parser.initWithXMLString(u"<request/>") && parser.getRootNode(root) &&
         parser.addChildToNode(u"type", cmd_ctr::kGetConfigParamRequest, root) &&
         parser.addChildToNode(u"requestid", requestId, root) &&
         parser.addChildToNode(u"namespace", cmd_ctr::kNotificationsMessageType, root) &&
         parser.addChildToNode(u"key", key, root) &&
         parser.addChildToNode(u"responseMessageName", responseName, root) && parser.getXMLString(out);
}

bool NEManager::buildSignInRequestXml(const std::u16string& name, const std::u16string& email,
                                      const std::u16string& userId, const std::u16string& accessToken,
                                      std::u16string& out) {
  return buildSessionRequest(action_name::kSignInOperation, &name, &email, &userId, &accessToken, out);
}

bool NEManager::buildSignOutRequestXml(std::u16string& out) {
  return buildSessionRequest(action_name::kSignOutOperation, nullptr, nullptr, nullptr, nullptr, out);
}

void NEManager::requestConfigParams() {
  askUnlessReceived(serverUrlAnswer_, kServerUrlKey, cmd_ctr::kGetConfigParamResponse);
  askUnlessReceived(serverConfigAnswer_, kServerConfigKey, cmd_ctr::kGetServerConfigXml);
}

void NEManager::restartConfigParams() {
  // A new sign-in takes a new answer of each kind: the ones before it
  // were for the previous session.
  serverUrlAnswer_.store(AnswerState::kNotAsked);
  serverConfigAnswer_.store(AnswerState::kNotAsked);
  requestConfigParams();
}

void NEManager::askUnlessReceived(std::atomic<AnswerState>& answer, const std::u16string& key,
                                  const std::u16string& responseName) {
  AnswerState state = answer.load();
  while (state != AnswerState::kReceived) {
    // Awaited before the request leaves: the host may answer before the
    // send returns.
    if (answer.compare_exchange_weak(state, AnswerState::kAwaited)) {
      sendConfigParamRequest(key, responseName);
      return;
    }
  }
}

bool NEManager::takeAnswer(std::atomic<AnswerState>& answer) {
  AnswerState awaited = AnswerState::kAwaited;
  return answer.compare_exchange_strong(awaited, AnswerState::kReceived);
}

void NEManager::sendConfigParamRequest(const std::u16string& key, const std::u16string& responseName) {
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  std::u16string payload;
  if (!buildConfigParamRequest(key, responseName, payload)) return;
  // The answer comes later as a host message of its own; the immediate
  // reply carries nothing.
  NECoreMessageBridge bridge;
  (void)bridge.sendToTarget(cmd_ctr::kGetConfigParamRequest, payload, u"", u"", true);
  vosk::logEngine(10, kComponent, u"Sending request to get WEXA Config param = %s", key);
}

void NEManager::handleConfigParamResponse(const std::u16string& data) {
  // Taken once, and only while the engine waits for it: an answer nobody
  // asked for, or a second one, is ignored. The answer counts as received
  // before it is examined, so an empty or unreadable one is not asked for
  // again.
  if (!takeAnswer(serverUrlAnswer_)) return;
  vosk::logEngine(10, kComponent, u"Redirection Url received = %s", data);
  try {
    [[maybe_unused]] const platform::ScopedComApartment apartment;
    vosk::XMLParser parser;
    if (!parser.initWithXMLString(data)) return;
    std::u16string value;
    if (parser.stringValueForXQuery(cmd_ctr::kResponseValuePath, value) && !value.empty()) {
      global().configurationManager.setServerUrl(value);
    }
  } catch (...) {
    vosk::logEngine(60, kComponent, u"Received Invalid Server Url Redirection XML");
  }
}

void NEManager::handleServerConfigXml(const std::u16string& data) {
  if (!takeAnswer(serverConfigAnswer_)) return;
  vosk::logEngine(10, kComponent, u"Config XML received = %s", data);
  try {
    [[maybe_unused]] const platform::ScopedComApartment apartment;
    vosk::XMLParser parser;
    if (!parser.initWithXMLString(data)) return;
    std::u16string value;
    if (parser.stringValueForXQuery(cmd_ctr::kResponseValuePath, value) && !value.empty()) {
      NEGlobalData& globalData = global();
      (void)globalData.configurationManager.applyServerConfigurationXml(value);
    }
  } catch (...) {
    vosk::logEngine(60, kComponent, u"Received Invalid Server Configuration XML");
  }
}

void NEManager::handleSignInEvent(const std::u16string& name, const std::u16string& email,
                                  const std::u16string& userId, const std::u16string& accessToken) {
  vosk::logEngine(10, kComponent, u"NEManager::handleSignInEvent");
  if (stopping()) return;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  std::u16string xml;
  if (!buildSignInRequestXml(name, email, userId, accessToken, xml)) return;
  auto request = std::make_unique<NErequest>();
  request->initFromXml(xml);
  NEGlobalData& globalData = global();
  globalData.currentRequestor.set(kSessionRequestor);
  NEGlobalData::DroppedRequests dropped;
  {
    platform::CriticalSectionLock guard(requestLock_);
    // Another user's session begins: the panel the host froze belonged to
    // the one before.
    if (userId != announcedUserId_) globalData.panelFrozen.store(false);
    // Without a sign-out first, the requests of the previous user's session
    // end as a sign-out would end them: run after this sign-in, they would
    // be answered with the next user's notifications. Those that came while
    // nobody was signed in wait for this sign-in, as always.
    if (sessionAnnounced_ && userId != announcedUserId_) {
      const std::size_t ended = globalData.dropSessionRequests();
      vosk::logEngine(30, kComponent, u"Another user signed in: dropped %d waiting requests of the previous session",
                      static_cast<int32_t>(ended));
    }
    announcedUserId_ = userId;
    // A profile without a user id signs nobody in: what arrives next waits
    // for a sign-in, as before any sign-in.
    sessionAnnounced_ = !userId.empty();
    (void)globalData.enqueueRequest(request, true, &dropped);
  }
  answerDropped(dropped);
}

void NEManager::handleSignOutEvent() {
  vosk::logEngine(10, kComponent, u"NEManager::handleSignOutEvent");
  if (stopping()) return;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  std::unique_ptr<NErequest> request;
  std::u16string xml;
  if (buildSignOutRequestXml(xml)) {
    request = std::make_unique<NErequest>();
    request->initFromXml(xml);
  }
  NEGlobalData& globalData = global();
  globalData.currentRequestor.set(kSessionRequestor);
  platform::CriticalSectionLock guard(requestLock_);
  globalData.resetSessionFlags();
  // The proxy password is the host's, given for the whole process; nothing
  // of it stays once the user has gone.
  globalData.proxyPassword.clear();
  if (!announcedUserId_.empty()) globalData.panelFrozen.store(false);
  announcedUserId_.clear();
  sessionAnnounced_ = false;
  globalData.clearRequestQueue();
  // Into an empty queue: nothing is dropped for it.
  if (request != nullptr) (void)globalData.enqueueRequest(request, true);
}

void NEManager::stopForRestart() {
  // A host that finalizes without "ShuttingDown" first would leave the
  // worker running in a library it is about to unload.
  if (!stopping()) handleShutdownEvent();
  worker_.join();
  NEGlobalData& data = global();
  data.resetForRestart();
  {
    platform::CriticalSectionLock guard(requestLock_);
    currentHandler_.reset();
    announcedUserId_.clear();
    sessionAnnounced_ = false;
  }
  serverUrlAnswer_.store(AnswerState::kNotAsked);
  serverConfigAnswer_.store(AnswerState::kNotAsked);
  state_.store(kStateCreated);
}

void NEManager::handleShutdownEvent() {
  vosk::logEngine(30, kComponent, u"Handling shutdown event");
  NEGlobalData& data = global();
  state_.store(kStateStopping);
  data.engineStopping.store(true);

  data.accessToken.clear();
  data.proxyPassword.clear();
  data.setOnlineMode(false);
  {
    platform::CriticalSectionLock guard(requestLock_);
    if (currentHandler_ != nullptr) (void)currentHandler_->cancelCurrentRequest();
  }
  data.signalAllEvents();
  data.resetSessionFlags();
  data.clearRequestQueue();

  worker_.join();
  vosk::logEngine(10, kComponent, u"Handling shutdown event:NEMgrThread closed");
  vosk::logEngine(30, kComponent, u"Handling shutdown event finished");
}

}  // namespace zendrel::NotificationEngine
