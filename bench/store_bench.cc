// The local store at the size of a long-used desktop: tens of thousands of
// notification rows in a real database file in a temporary folder.
//
//   BM_CreateNotification     one notification (payload encrypted before)
//                             added to a store that already holds N rows
//   BM_QueryPageByTime        one page by time (the data request's read):
//                             the newest `limit` rows up to a time in the
//                             middle of the store, decrypted
//   BM_GetNotificationsByIds  a list of ids (half of them not stored) read
//                             back, decrypted
//
// The purge trigger is raised for the run, so that the rows stay and the
// figures are those of the reads and writes themselves.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "store/ne_local_data_manager.h"
#include "store/notification_query.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr int64_t kT0 = 1700000000000;
constexpr char16_t kUserId[] = u"bench-user";

NEGlobalData& global() { return NEGlobalData::instance(); }
NELocalDataManager& store() { return global().localDataManager; }

std::u16string decimal(int64_t v) { return vosk::toWide(std::to_string(v)); }

// A temporary local application data folder with the user's store open in
// it, holding the seeded notifications n0 .. n<rows-1>, one a second, spread
// over 20 (type, sub-type) pairs. It only grows: the benchmarks of the
// smaller size run first. Made on first use, after the engine's global data,
// so it is destroyed (database closed, folder removed) before that.
class BenchStore {
 public:
  static BenchStore& withRows(int64_t rows) {
    static BenchStore bench;
    bench.grow(rows);
    return bench;
  }

  ~BenchStore() {
    store().closeDatabase();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int64_t rows() const { return rows_; }

  // A notification as an observer would post it, payload encrypted.
  static bool make(int64_t k, NotificationObject& n) {
    if (!n.fromXml(u"<notification><notification-id>n" + decimal(k) + u"</notification-id><type>type" +
                   decimal(k % 4) + u"</type><sub-type>sub" + decimal(k % 5) +
                   u"</sub-type><state>NEW</state><payload>{\"title\":\"Message " + decimal(k) +
                   u"\",\"body\":\"A line of text that a notification carries to the panel.\"}</payload>"
                   u"</notification>")) {
      return false;
    }
    n.userId = kUserId;
    n.creationTime = kT0 + k * 1000;
    n.modificationTime = n.creationTime;
    return true;
  }

 private:
  BenchStore() {
    char pattern[] = "/tmp/wexa-store-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    setenv("XDG_DATA_HOME", folder_.c_str(), 1);
    (void)global().configurationManager.setDefaultConfiguration();
    // Keep every row: no purge during the run.
    global().configurationPending = true;
    if (!global().configurationManager.applyConfigurationXml(
            u"<notification-configuration version=\"1\"><config-params>"
            u"<config-param key=\"NEDBPurgingTriggerLimit\">100000000</config-param>"
            u"<config-param key=\"NEPersistLimit\">100000000</config-param>"
            u"</config-params></notification-configuration>")) {
      return;
    }
    const NEUserInfo user(u"Bench", u"bench@example.org", kUserId);
    global().currentUser = user;
    ok_ = store().initializeDatabase(user);
  }

  void grow(int64_t rows) {
    for (; ok_ && rows_ < rows; ++rows_) {
      NotificationObject n;
      ok_ = make(rows_, n) && store().createNotification(n);
    }
  }

  int64_t rows_ = 0;
  std::string folder_;
  bool ok_ = false;
};

void BM_CreateNotification(benchmark::State& state) {
  BenchStore& bench = BenchStore::withRows(state.range(0));
  if (!bench.ok()) {
    state.SkipWithError("store not ready");
    return;
  }
  // New ids above the seeded ones; the payload is encrypted outside the timing.
  int64_t next = bench.rows() + 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    NotificationObject n;
    const bool made = BenchStore::make(next++, n);
    state.ResumeTiming();
    if (!made || !store().createNotification(n)) {
      state.SkipWithError("create failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryPageByTime(benchmark::State& state) {
  BenchStore& bench = BenchStore::withRows(state.range(0));
  if (!bench.ok()) {
    state.SkipWithError("store not ready");
    return;
  }
  const int32_t limit = static_cast<int32_t>(state.range(1));
  const uint64_t middle = static_cast<uint64_t>(kT0 + bench.rows() / 2 * 1000);
  for (auto _ : state) {
    NotificationQuery query;
    query.appId = NotificationObject::kDefaultAppId;
    query.upToTime = middle;
    query.limit = limit;
    if (!store().queryNotifications(query) || query.results.size() != static_cast<std::size_t>(limit)) {
      state.SkipWithError("page incomplete");
      break;
    }
    benchmark::DoNotOptimize(query.results.data());
  }
  state.SetItemsProcessed(state.iterations() * limit);
}

void BM_GetNotificationsByIds(benchmark::State& state) {
  BenchStore& bench = BenchStore::withRows(state.range(0));
  if (!bench.ok()) {
    state.SkipWithError("store not ready");
    return;
  }
  const int64_t count = state.range(1);
  std::vector<std::u16string> ids;
  for (int64_t i = 0; i < count; ++i) {
    // Every other id is stored, spread over the whole table.
    ids.push_back(i % 2 == 0 ? u"n" + decimal(i * (bench.rows() / count)) : u"missing" + decimal(i));
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<NotificationObject>> out;
    if (!store().getNotificationsByIds(ids, NotificationObject::kDefaultAppId, out) ||
        out.size() != static_cast<std::size_t>((count + 1) / 2)) {
      state.SkipWithError("ids not found");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Smaller store first: the store only grows. Each unknown id is logged at
// level 40; without a host nothing is written.
BENCHMARK(BM_CreateNotification)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryPageByTime)->Args({20000, 10})->Args({20000, 100})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetNotificationsByIds)->Args({20000, 10})->Args({20000, 100})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateNotification)->Name("BM_CreateNotification")->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryPageByTime)->Name("BM_QueryPageByTime")->Args({50000, 10})->Args({50000, 100})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetNotificationsByIds)->Name("BM_GetNotificationsByIds")->Args({50000, 10})->Args({50000, 100})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zendrel::NotificationEngine
