#include "support/engine_host.h"

#include <stdlib.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "applet/ne_applet_interface.h"
#include "applet/ne_profile_refresher.h"
#include "engine/ne_manager.h"
#include "host/host_components.h"
#include "host/plugin_entry.h"
#include "state/ne_global_data.h"
#include "support/engine_threads.h"
#include "support/no_sync_vfs.h"
#include "utils/string_utils.h"

namespace wexa_fuzz {
namespace {

namespace ne = zendrel::NotificationEngine;
namespace hc = zendrel::NotificationEngine::host_components;

using Clock = std::chrono::steady_clock;

// Far beyond what one request takes; a worker that needs longer is stuck.
constexpr auto kBound = std::chrono::seconds(20);
constexpr int kYieldsBeforeSleeping = 200;
constexpr char16_t kFuzzUserId[] = u"fuzz-user";

// What the store holds for the inputs to find: the notification ids of the
// seed corpus, and an observer of everything, so that updates, fetches and
// deletes by id meet stored rows and changes are signalled. Every
// kReseedInterval inputs the store starts again from these alone
// (keepSeedData): inputs delete and unregister them, and what inputs store
// and register stays otherwise. Over a long run that grows without bound,
// and with it every input's cost: each post signals every registered
// observer and each sign-in announces their types (process_message went
// from 3 700 to under 300 executions a second in half an hour).
constexpr char16_t kSeedNotifications[] =
    u"<notifications>"
    u"<notification><notification-id>{S-1}</notification-id><type>chat</type><sub-type>reply</sub-type>"
    u"<state>NEW</state><user-id>fuzz-user</user-id><payload>one</payload><timestamp>1767000000000</timestamp>"
    u"<created-timestamp>1767000000000</created-timestamp></notification>"
    u"<notification><notification-id>{S-2}</notification-id><type>chat</type><sub-type>mention</sub-type>"
    u"<state>NEW</state><user-id>fuzz-user</user-id><payload>two</payload>"
    u"<metadata><entry key-name=\"pinned\" key-value=\"TRUE\"/></metadata></notification>"
    u"<notification><notification-id>{5E1D0000-0000-4000-8000-000000000042}</notification-id><type>mail</type>"
    u"<sub-type>inbox</sub-type><state>READ</state><user-id>fuzz-user</user-id><payload>three</payload>"
    u"<app-id>HalvaneDesktopUNC</app-id><app-id>Other</app-id></notification>"
    u"</notifications>";
constexpr char16_t kSeedObserver[] =
    u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Fuzz.Observer</observer-namespace>"
    u"<type>ALL_NOTIFICATION</type><sub-type>ALL_NOTIFICATION</sub-type></NEMessage>";
constexpr uint64_t kReseedInterval = 200;

ne::ProcessMessageManager& realApplet() { return ne::NEAppletInterface::getInstance(); }

hostsim::EntryPoints realAppletEntryPoints() {
  return hostsim::EntryPoints{
      +[](const char16_t* arguments, const HostInitRecord* init) {
        return ne::initializePlugin(&realApplet, arguments, init);
      },
      +[](const HostMessageRecord* record, ReleaseTextFn* slot) {
        return ne::processPluginMessage(&realApplet, record, slot);
      },
      +[](const char16_t* text) { return ne::finalizePlugin(&realApplet, text); },
  };
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "engine host: %s\n", what);
  std::abort();
}

void checkDeadline(Clock::time_point deadline, const char* what) {
  if (Clock::now() > deadline) fail(what);
}

// Waits until done() holds, failing the run at the bound. Most passes of
// the worker end within tens of microseconds, so it first only yields the
// processor; a pass that takes longer (a sign-in opens the store) is then
// polled at short sleeps, which the process's timer slack keeps short.
template <typename Done>
void waitFor(Done done, const char* what) {
  const Clock::time_point deadline = Clock::now() + kBound;
  for (int spin = 0; spin < kYieldsBeforeSleeping; ++spin) {
    if (done()) return;
    std::this_thread::yield();
  }
  while (!done()) {
    checkDeadline(deadline, what);
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
}

}  // namespace

EngineHost& EngineHost::instance() {
  static EngineHost host;
  return host;
}

EngineHost::EngineHost() {
  installNoSyncVfs();
  // settle() sleeps for microseconds at a time; the default slack of 50
  // microseconds would multiply each of those waits.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  folder_.useAsLocalAppData();
  // The profile refresh of "UpdateUserProfile" retries at once.
  setenv(ne::NEProfileRefresher::kRetryIntervalVariable, "1", 1);
  host_.attach(realAppletEntryPoints());
  host_.setReply(hc::container::kBusinessLogicObserver, hc::container::kGetUserProfileXml,
                 hostsim::ScriptedReply::owned(kFuzzProfile));
  const EngineThreads before = EngineThreads::ofThisProcess();
  host_.initialize(hostsim::argumentsXml());
  engineThreads_ = EngineThreads::ofThisProcess().startedSince(before);
  if (engineThreads_.empty()) fail("the engine started no worker thread");
  signIn();
  endInput();
}

EngineHost::~EngineHost() {
  (void)host_.shutdown();
  // The worker has ended: nothing else uses the store now.
  ne::NEGlobalData::instance().localDataManager.closeDatabase();
}

void EngineHost::beginInput() {
  setStandardReplies();
  ne::NEGlobalData& global = ne::NEGlobalData::instance();
  if (!global.currentUser.isSignedIn() || global.currentUser.userId() != kFuzzUserId) signIn();
  global.panelFrozen.store(false);
}

void EngineHost::beginInputSignedOut() {
  signOut();
  ne::NEGlobalData::instance().panelFrozen.store(false);
}

void EngineHost::signOut() {
  // The fuzzing user's sign-in below must get the fuzzing user's profile,
  // not a reply the input left queued.
  setStandardReplies();
  ne::NEGlobalData& global = ne::NEGlobalData::instance();
  // A user whose store could not be opened keeps the name without a
  // session, which a sign-out leaves alone and a later sign-in of that name
  // would take for a retry: the fuzzing user's session replaces it first.
  if (!global.currentUser.isSignedIn() && !global.currentUser.userId().empty()) signIn();
  if (global.currentUser.isSignedIn()) {
    (void)deliver(hc::container_event::kSignOutComplete, u"");
    settle();
  }
  if (global.currentUser.isSignedIn() || !global.currentUser.userId().empty()) {
    fail("the sign-out did not end the session");
  }
}

void EngineHost::setStandardReplies() {
  host_.clearReplies();
  host_.setReply(hc::container::kBusinessLogicObserver, hc::container::kGetUserProfileXml,
                 hostsim::ScriptedReply::owned(kFuzzProfile));
}

void EngineHost::keepSeedData() {
  if (inputs_++ % kReseedInterval != 0) return;
  if (inputs_ > 1) {
    const std::string store = vosk::toUtf8(ne::NEGlobalData::instance().localDataManager.databasePath());
    if (store.empty()) fail("the fuzzing user's store has no path");
    signOut();
    for (const std::string& file : {store, store + "-journal", store + "-wal", store + "-shm"}) {
      std::error_code error;
      if (!std::filesystem::remove(file, error) && error) fail("the fuzzing user's store cannot be removed");
    }
    signIn();
  }
  (void)deliver(hc::container_event::kOnReceivingNotification, kSeedNotifications);
  request(kSeedObserver);
  host_.clearRecords();
}

hostsim::Reply EngineHost::deliver(const std::u16string& name, const std::u16string& data) {
  // The server's notifications are taken from the notification component
  // only.
  const std::u16string sender =
      name == hc::container_event::kOnReceivingNotification ? hc::unc_engine::kName : u"FuzzApplet";
  return host_.deliver({.sourceId = sender, .sourceVersion = u"1.0", .name = name, .data = data});
}

void EngineHost::request(const std::u16string& data) {
  (void)deliver(hc::cmd_ctr::kNotificationsMessageType, data);
  settle();
}

void EngineHost::settle() {
  ne::NEGlobalData& global = ne::NEGlobalData::instance();
  const ne::NEManager& manager = ne::NEManager::instance();
  const Clock::time_point deadline = Clock::now() + kBound;
  do {
    checkDeadline(deadline, "the worker keeps finding requests");
    waitFor([&global] { return global.requestQueueLength() == 0; }, "the request queue does not empty");
    // The last request has been taken. Either its pass is still running,
    // and ends by counting itself, or it has ended and the worker waits:
    // one signal makes it count one more pass either way.
    const uint64_t passes = manager.completedPassesForTesting();
    global.engineEvent.signal();
    waitFor([&manager, passes] { return manager.completedPassesForTesting() > passes; },
            "the worker does not finish its pass");
    // When the pass was still running, the signal is still pending and would
    // start one more pass after this returns; the one it was meant for has
    // ended.
    global.engineEvent.reset();
    // After counting a pass the worker still reads its polling interval
    // before it waits again. What runs after settle() must not run beside
    // it: an allocation of the worker's in the window of libFuzzer's
    // malloc count without its free (or the other way round) sends every
    // such input to the leak check.
    waitFor([this] { return engineThreads_.allWaiting(); }, "the worker does not wait again");
    // A request queued in the meantime gets a round of its own.
  } while (global.requestQueueLength() != 0);
}

void EngineHost::endInput() {
  for (const hostsim::LogLine& line : host_.logLines()) {
    if (line.formatError) {
      std::fprintf(stderr, "log line with a format the host cannot fill in: %s\n",
                   vosk::toUtf8(line.format).c_str());
      std::abort();
    }
  }
  if (host_.releaseFaults() != 0) fail("a release of a text the host did not hand out");
  host_.clearRecords();
}

void EngineHost::signIn() {
  (void)deliver(hc::container_event::kSignInComplete, u"");
  // Both configuration answers to the requests of the sign-in, so that the
  // worker's idle passes ask for nothing; empty values change nothing.
  (void)deliver(hc::cmd_ctr::kGetConfigParamResponse, u"<response><value/></response>");
  (void)deliver(hc::cmd_ctr::kGetServerConfigXml, u"<response><value/></response>");
  settle();
  ne::NEGlobalData& global = ne::NEGlobalData::instance();
  if (!global.currentUser.isSignedIn() || global.currentUser.userId() != kFuzzUserId) {
    fail("the fuzzing user cannot sign in");
  }
}

}  // namespace wexa_fuzz
