// What the store's integrity checks and its heal cost on a store of a
// long-used desktop: 45 000 notification rows (payloads of a typical size,
// encrypted), with their registrations and settings, in a real database
// file in a temporary folder.
//
//   BM_QuickCheck   PRAGMA quick_check of the whole store: what the worker
//                   runs once after each sign-in, holding the store's lock
//   BM_FullCheck    PRAGMA integrity_check: at most once a day, when idle
//   BM_HealRebuild  a heal of the whole store: every row copied into a new
//                   file, which then takes the store's place
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr int64_t kRows = 45000;
constexpr int64_t kT0 = 1700000000000;
constexpr char16_t kUserId[] = u"bench-user";

NEGlobalData& global() { return NEGlobalData::instance(); }
NELocalDataManager& store() { return global().localDataManager; }

// The store, made on first use and seeded in one transaction.
class CheckedStore {
 public:
  static CheckedStore& instance() {
    static CheckedStore bench;
    return bench;
  }
  ~CheckedStore() {
    store().closeDatabase();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  CheckedStore(const CheckedStore&) = delete;
  CheckedStore& operator=(const CheckedStore&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  CheckedStore() {
    char pattern[] = "/tmp/wexa-check-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    setenv("XDG_DATA_HOME", folder_.c_str(), 1);
    (void)global().configurationManager.setDefaultConfiguration();
    const NEUserInfo user(u"Bench", u"bench@example.org", kUserId);
    global().currentUser = user;
    if (!store().initializeDatabase(user)) return;
    platform::CriticalSectionLock guard(store().lock());
    EncryptedSqliteDbWrapper* db = store().database();
    std::string cipher;
    if (!db->encryptValue("{\"title\":\"Message\",\"body\":\"A line of text that a notification carries to the "
                          "panel.\"}",
                          cipher)) {
      return;
    }
    for (int64_t k = 0; k < kRows; ++k) {
      const std::string time = std::to_string(kT0 + k * 1000);
      ColumnMap row{{"AppID", NELocalDataManager::kAppId}, {"CreationTime", time},
                    {"Data", cipher},                      {"ModifiedTime", time},
                    {"NotificationID", "n" + std::to_string(k)},
                    {"State", "NEW"},                      {"SubType", "sub" + std::to_string(k % 5)},
                    {"Type", "type" + std::to_string(k % 4)},
                    {"UserID", "bench-user"}};
      SqliteDBWrapper::quoteColumnValues(row);
      if (!db->insertOrReplaceRow(row, "NotificationData")) return;
    }
    ColumnMap setting{{"AppID", "NA"}, {"Key", "KHistoryNotificationCount"}, {"UserID", "bench-user"},
                      {"Value", cipher}};
    SqliteDBWrapper::quoteColumnValues(setting);
    if (!db->insertOrReplaceRow(setting, "NotificationSettings")) return;
    ok_ = db->commitOrRollback();
  }

  std::string folder_;
  bool ok_ = false;
};

void BM_QuickCheck(benchmark::State& state) {
  if (!CheckedStore::instance().ok()) {
    state.SkipWithError("store not ready");
    return;
  }
  for (auto _ : state) {
    if (!store().checkIntegrity(NELocalDataManager::CheckDepth::kQuick)) {
      state.SkipWithError("damage found");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(kRows);
  std::error_code ignored;
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(vosk::toUtf8(store().databasePath()), ignored));
}

void BM_FullCheck(benchmark::State& state) {
  if (!CheckedStore::instance().ok()) {
    state.SkipWithError("store not ready");
    return;
  }
  for (auto _ : state) {
    if (!store().checkIntegrity(NELocalDataManager::CheckDepth::kFull)) {
      state.SkipWithError("damage found");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

void BM_HealRebuild(benchmark::State& state) {
  if (!CheckedStore::instance().ok()) {
    state.SkipWithError("store not ready");
    return;
  }
  for (auto _ : state) {
    store().markDamagedForTesting();
    if (store().healIfDamaged() != NELocalDataManager::HealOutcome::kRebuilt ||
        store().lastSalvage().notifications != kRows) {
      state.SkipWithError("heal failed");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

BENCHMARK(BM_QuickCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zendrel::NotificationEngine
