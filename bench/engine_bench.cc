// End-to-end throughput of the loaded plug-in, driven by hostsim: a user
// signed in through SignInComplete, an observer registered, and the real
// database in a temporary local application data folder (under /dev/shm
// when there is one, so that the figures are the engine's and not the
// disk's). The user's store is seeded with 20 000 notifications before the
// plug-in signs in.
//
//   PostToAcknowledgement  a post delivered on the host's thread until its
//                          acknowledgement reaches the poster
//   PostToSignal           a post until the observer's signal arrives
//   GetDataByTimePage      a page by time (the configured fetch limit of
//                          rows, decrypted) from the seeded rows
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

#include "bench_session.h"
#include "hostsim/host.h"
#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;

constexpr char16_t kUserId[] = u"u-bench";
constexpr char16_t kPoster[] = u"Bench.Poster";
constexpr char16_t kObserver[] = u"Bench.Observer";
constexpr char16_t kReader[] = u"Bench.Reader";
constexpr int kSeededRows = 20000;
// Spread over subtypes so that no (type, subtype) reaches the purge trigger.
constexpr int kSeededSubtypes = 20;
constexpr int64_t kT0 = 1700000000000;  // the seeded rows are one second apart from here
constexpr auto kBound = 10s;
constexpr char16_t kPurgeLine[] = u"Going to purge the db for notification type:%s and SubType: %s.";

std::u16string decimal(int64_t v) { return vosk::toWide(std::to_string(v)); }

// Counts the messages the engine sends, by message name, and lets the
// benchmark wait for the next one.
class SendCounter {
 public:
  void onSent(const hostsim::SentMessage& m) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      ++counts_[m.name];
    }
    cv_.notify_all();
  }
  [[nodiscard]] uint64_t count(const std::u16string& name) {
    const std::lock_guard<std::mutex> lock(mu_);
    return counts_[name];
  }
  // Waits until `name` has been sent `target` times.
  [[nodiscard]] bool waitFor(const std::u16string& name, uint64_t target) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return counts_[name] >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, uint64_t> counts_;
};

// The plug-in with a signed-in user and a seeded store, shared by all
// benchmarks of the process (one host per process).
class Engine {
 public:
  static Engine& instance() {
    static Engine engine;
    return engine;
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  hostsim::Host& host() { return host_; }
  [[nodiscard]] uint64_t purges() const { return purges_.load(); }
  SendCounter& counter() { return counter_; }

  void send(const std::u16string& xml) { wexa_bench::sendEngineMessage(host_, xml); }

  ~Engine() {
    if (ready_) (void)host_.shutdown();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine() {
    const bool shm = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
    std::string templ = std::string(shm ? "/dev/shm" : "/tmp") + "/wexa-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      error_ = "no temporary folder";
      return;
    }
    folder_ = templ;
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
    if (!seed()) return;

    if (!host_.load()) {
      error_ = host_.loadError();
      return;
    }
    host_.setObserver([this](const hostsim::SentMessage& m) { counter_.onSent(m); },
                      [this](const hostsim::LogLine& l) {
                        if (l.format == kPurgeLine) purges_.fetch_add(1);
                      });
    host_.initialize(hostsim::argumentsXml());
    error_ = wexa_bench::signInAndRegister(host_, kObserver, kBound);
    if (!error_.empty()) return;
    host_.clearRecords();
    ready_ = true;
  }

  // Writes the user's rows with this process's own store, as the engine
  // would have left them; the plug-in reads them later with the same key.
  bool seed() {
    NEGlobalData& global = NEGlobalData::instance();
    (void)global.configurationManager.setDefaultConfiguration();
    const NEUserInfo user(u"Bench", u"bench@example.org", kUserId);
    global.currentUser = user;
    NELocalDataManager& store = global.localDataManager;
    if (!store.initializeDatabase(user)) {
      error_ = "the store could not be created";
      return false;
    }
    bool ok = true;
    for (int k = 0; k < kSeededRows && ok; ++k) {
      NotificationObject n;
      ok = n.fromXml(u"<notification><notification-id>n" + decimal(k) +
                     u"</notification-id><type>chat</type><sub-type>s" + decimal(k % kSeededSubtypes) +
                     u"</sub-type><state>NEW</state><payload>seeded payload number " + decimal(k) +
                     u"</payload></notification>");
      n.userId = kUserId;
      n.creationTime = kT0 + static_cast<int64_t>(k) * 1000;
      n.modificationTime = n.creationTime;
      ok = ok && store.createNotification(n);
    }
    store.closeDatabase();
    if (!ok) error_ = "seeding failed";
    return ok;
  }

  std::string folder_;
  hostsim::Host host_;
  SendCounter counter_;
  std::atomic<uint64_t> purges_{0};
  bool ready_ = false;
  std::string error_;
};

// The posts cycle through 64 subtypes, so that no (type, subtype) of the
// posts reaches the purge trigger during a run: the engine's clock counts
// whole seconds, and a purge whose cut-off second holds more rows than it
// may delete removes nothing, so above the trigger every later post of that
// subtype would pay for a purge and a VACUUM of the whole file (see the
// "purges" counter).
std::u16string postXml(uint64_t i) {
  return u"<NEMessage action=\"PostNotification\"><notification><type>bench</type><sub-type>post" +
         decimal(static_cast<int64_t>(i % 64)) +
         u"</sub-type><payload>a payload of some forty characters, roughly</payload></notification>"
         u"<additional-info><request-context>c" +
         decimal(static_cast<int64_t>(i)) + u"</request-context><ack-namespace>" + std::u16string(kPoster) +
         u"</ack-namespace></additional-info></NEMessage>";
}

// Keeps the host's records small between iterations, outside the timing.
void trimRecords(benchmark::State& state, Engine& engine, uint64_t i) {
  if (i % 512 != 511) return;
  state.PauseTiming();
  engine.host().clearRecords();
  state.ResumeTiming();
}

// One post at a time: delivered, run by the worker, stored, signalled and
// acknowledged, until the acknowledgement is at the host.
void BM_PostToAcknowledgement(benchmark::State& state) {
  Engine& engine = Engine::instance();
  if (!engine.ready()) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  uint64_t target = engine.counter().count(kPoster);
  const uint64_t purges = engine.purges();
  uint64_t i = 0;
  for (auto _ : state) {
    engine.send(postXml(i));
    if (!engine.counter().waitFor(kPoster, ++target)) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    trimRecords(state, engine, i++);
  }
  state.counters["purges"] = static_cast<double>(engine.purges() - purges);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToAcknowledgement)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One post at a time, until the registered observer's signal is at the host
// (it is sent before the acknowledgement, which is waited for as well so
// that the next post starts on an idle worker).
void BM_PostToSignal(benchmark::State& state) {
  Engine& engine = Engine::instance();
  if (!engine.ready()) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  uint64_t signals = engine.counter().count(kObserver);
  uint64_t acks = engine.counter().count(kPoster);
  const uint64_t purges = engine.purges();
  uint64_t i = 0;
  for (auto _ : state) {
    engine.send(postXml(i));
    if (!engine.counter().waitFor(kObserver, ++signals)) {
      state.SkipWithError("no signal");
      return;
    }
    state.PauseTiming();
    if (!engine.counter().waitFor(kPoster, ++acks)) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    state.ResumeTiming();
    trimRecords(state, engine, i++);
  }
  state.counters["purges"] = static_cast<double>(engine.purges() - purges);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToSignal)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Many posts delivered back to back from the host's thread, then waited for:
// the worker's sustained rate when the queue is never empty.
void BM_PostBurstThroughput(benchmark::State& state) {
  Engine& engine = Engine::instance();
  if (!engine.ready()) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const int burst = static_cast<int>(state.range(0));
  const uint64_t purges = engine.purges();
  uint64_t target = engine.counter().count(kPoster);
  uint64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < burst; ++k) engine.send(postXml(i++));
    target += static_cast<uint64_t>(burst);
    if (!engine.counter().waitFor(kPoster, target)) {
      state.SkipWithError("acknowledgements missing");
      return;
    }
    state.PauseTiming();
    engine.host().clearRecords();
    state.ResumeTiming();
  }
  state.counters["purges"] = static_cast<double>(engine.purges() - purges);
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_PostBurstThroughput)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page by time from the seeded rows: the newest page (timestamp just above
// the newest seeded row) or one from the middle of the store. Each page holds
// the configured fetch limit of rows, read, decrypted and sent.
void BM_GetDataByTimePage(benchmark::State& state) {
  Engine& engine = Engine::instance();
  if (!engine.ready()) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const int64_t below = kT0 + state.range(0) * 1000;
  const std::u16string xml = u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
                             u"</requestor-namespace><request-context>page</request-context><timestamp>" +
                             decimal(below) + u"</timestamp></NEMessage>";
  uint64_t target = engine.counter().count(kReader);
  uint64_t i = 0;
  for (auto _ : state) {
    engine.send(xml);
    if (!engine.counter().waitFor(kReader, ++target)) {
      state.SkipWithError("no page");
      return;
    }
    trimRecords(state, engine, i++);
  }
  // Check the shape of one answer once, outside the timing.
  const std::vector<hostsim::SentMessage> pages = engine.host().messages(hostsim::named(kReader));
  if (!pages.empty()) {
    state.counters["rows_per_page"] =
        static_cast<double>(pages.back().xml().texts("/notifications/notification/notification-id").size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDataByTimePage)
    ->Arg(kSeededRows)
    ->Arg(kSeededRows / 2)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace zendrel::NotificationEngine
