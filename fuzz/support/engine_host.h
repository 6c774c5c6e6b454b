// The whole engine in a fuzzing process: hostsim plays the host for the
// real applet behind the plug-in's own entry-point code (host/plugin_entry.h),
// the worker thread runs, a user is signed in, and the store lives in a
// scratch folder that is removed at exit.
//
//   EngineHost& engine = EngineHost::instance();   // made once, on first use
//   engine.beginInput();                           // signed in, nothing queued
//   engine.beginInputSignedOut();                  // or nobody signed in
//   engine.signOut();                              // the input's own session ended
//   engine.keepSeedData();                         // the seed corpus's notifications stored
//   engine.request(u"<NEMessage action=\"GetDataByID\">...</NEMessage>");
//   engine.endInput();                             // checks, forgets the records
//
// Each input's effects stay bounded: request() returns only once the worker
// has finished with what it queued, and endInput() drops what the host
// recorded. A fault of the boundary that the sanitizers cannot see (a log
// line whose format the host cannot fill in, a release of a text the host
// never handed out, a worker that never finishes) aborts the process, so
// that the fuzzer keeps the input.
#ifndef WEXA_FUZZ_SUPPORT_ENGINE_HOST_H_
#define WEXA_FUZZ_SUPPORT_ENGINE_HOST_H_

#include <cstdint>
#include <string>

#include "hostsim/host.h"
#include "support/engine_threads.h"
#include "support/scratch_folder.h"

namespace wexa_fuzz {

// The profile the container hands out for the fuzzing user.
inline constexpr char16_t kFuzzProfile[] =
    u"<profileData><Name>Fuzz</Name><Email>fuzz@example.org</Email><UserID>fuzz-user</UserID>"
    u"<AccessToken>fuzz-token</AccessToken><RVXGuid>{F0220000-0000-4000-8000-000000000001}</RVXGuid>"
    u"</profileData>";

class EngineHost {
 public:
  [[nodiscard]] static EngineHost& instance();

  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  [[nodiscard]] hostsim::Host& host() { return host_; }

  // Signs the fuzzing user in again when an earlier input signed out or
  // signed somebody else in, and leaves the container's standard replies
  // in place.
  void beginInput();
  // The same with nobody signed in: signs out whoever an earlier input
  // signed in, which costs the worker a close where beginInput() costs it a
  // close and an open.
  void beginInputSignedOut();
  // Ends the session an input opened, so that the store it opened is closed
  // within that input: what the input allocated it also frees, and
  // libFuzzer's leak check (which runs an input again, then searches the
  // heap, when it allocated more than it freed) is left for real leaks.
  void signOut();
  // For the targets whose inputs work on stored notifications: now and then
  // (first at the first call) starts the fuzzing user on a new store that
  // holds the notifications the seed corpus names and an observer of
  // everything, and nothing else.
  void keepSeedData();
  // Delivers a message on the host's thread and returns its reply.
  hostsim::Reply deliver(const std::u16string& name, const std::u16string& data);
  // Delivers an engine message from an observer applet and returns once
  // the worker has finished with it.
  void request(const std::u16string& data);
  // Returns once the request queue is empty, the worker has ended the pass
  // it was in and waits again.
  void settle();
  // The boundary checks, then forgets what the host recorded.
  void endInput();

 private:
  EngineHost();
  ~EngineHost();

  void signIn();
  void setStandardReplies();

  ScratchFolder folder_;
  hostsim::Host host_;
  // The worker (and whatever else the engine started at initialisation).
  EngineThreads engineThreads_;
  uint64_t inputs_ = 0;
};

}  // namespace wexa_fuzz

#endif  // WEXA_FUZZ_SUPPORT_ENGINE_HOST_H_
