// The engine as its host sees it, against baselines written straight on the
// libraries it is built on. The plug-in is loaded through its exports and
// driven by hostsim; a user is signed in and an observer registered; the
// user's database is a real file in a folder on the project's disk
// (WEXA_BENCH_DIR, else the current directory; a tmpfs folder is refused,
// since its figures would not be the disk's). In the same run and the same
// folder, the baselines use SQLite, Crypto++ and pugixml directly with the
// same schema and pragmas (secure_delete, synchronous=FULL), in the
// rollback journal but for (a-wal):
//
//   (a) the 16-column INSERT OR REPLACE of one notification with a 500-byte
//       payload encrypted, one commit per row, into a file laid out as the
//       engine's (the version 8 layout and the indexes the engine adds);
//   (a-wal) the insert of (a) into a file of its own of the same layout in
//       the write-ahead log (journal_mode=WAL), paired with the post alone;
//   (b) the newest 100 rows by the plain statement of a page by time from a
//       file of the version 8 layout, their payloads decrypted and the reply
//       document written;
//   (c) the same page from the file of (a), which has the engine's page index.
//
// The engine's store runs in the journal it chooses (the write-ahead log on
// a local disk), or in the rollback journal with WEXA_STORE_JOURNAL=rollback;
// the ratio table says which.
//
// The store grows from 1 500 rows (10 type and subtype pairs) to 15 000 and
// 45 000 (30 pairs); posts, pages and baseline (b) are measured at each size.
// Last, it grows to the D-Bus host's bound (300 000 rows, 241 MiB): a page,
// a post, a delivery of 1 000, a purge, a sign-in with the first page after
// it and the quick check that follows it, and the two integrity checks.
// WEXA_BENCH_LOG_LEVEL=30 tells the engine that the host records levels 30
// and up (the benchmarks that wait for a level-10 line are then skipped).
// Every figure is the median of several repetitions; the ratios engine /
// baseline and the targets are printed at the end. Over the posts of the
// memory benchmark, the largest size of the store's -wal file is kept too.
//
//   scripts/bench                  # builds, runs, writes build/bench/plugin_bench.json and the plot
//   WEXA_BENCH_RSS_POSTS=20000 build/bin/plugin_bench
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench_session.h"
#include "hostsim/host.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/journal_mode.h"
#include "store/ne_local_data_manager.h"
#include "store/schema.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char16_t kUserId[] = u"u-bench";
constexpr char kUser[] = "u-bench";
constexpr char kApp[] = "HalvaneDesktopUNC";
constexpr char16_t kPoster[] = u"Bench.Poster";
constexpr char16_t kObserver[] = u"Bench.Observer";
constexpr char16_t kReader[] = u"Bench.Reader";
constexpr int64_t kT0 = 1700000000000;  // seeded rows: one a second from here
// The time bound of every page: above every seeded row, below the rows that
// posts get (the current time).
constexpr int64_t kPageUpTo = kT0 + 1000000000;
constexpr auto kBound = 60s;
constexpr std::size_t kPayloadBytes = 500;
constexpr int kRepetitions = 5;

const int kSizes[] = {1500, 15000, 45000};
// The store at the D-Bus host's bound of 256 MiB: the rows past the largest
// size above carry shorter payloads, so that this many rows fill 241 MiB of
// it (with 16 bytes more of payload a row, 6 rows fit a page instead of 7
// and the file passes the bound).
constexpr int kBoundRows = 300000;
constexpr std::size_t kBoundPayloadBytes = 232;

std::u16string wide(const std::string& s) { return vosk::toWide(s); }
std::u16string decimal(int64_t v) { return wide(std::to_string(v)); }
std::string payloadText(int64_t k, std::size_t bytes = kPayloadBytes) {
  std::string p = "payload " + std::to_string(k) + " ";
  p.resize(bytes, 'p');
  return p;
}
// The payload of seeded row k.
std::string seededPayload(int64_t k) { return payloadText(k, k < kSizes[2] ? kPayloadBytes : kBoundPayloadBytes); }

// The lowest level the bench's host records (WEXA_BENCH_LOG_LEVEL, else
// every line): a host that records from 30 up, as the D-Bus host does by
// default, is told so, and the engine builds no tracing for it.
int logLevel() {
  const char* env = std::getenv("WEXA_BENCH_LOG_LEVEL");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;
}

// Resident set of the process in KiB.
int64_t rssKb() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string filesystemName(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: return "other";
  }
}

// ---- The plug-in --------------------------------------------------------

// Counts the messages the engine sends, by message name (an observer's
// messages carry its namespace), with the time of the last of each, and
// wakes waiters.
class SendCounter {
 public:
  void onSent(const hostsim::SentMessage& m) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      ++counts_[m.name];
      lastAt_[m.name] = Clock::now();
    }
    cv_.notify_all();
  }
  uint64_t count(const std::u16string& name) {
    const std::lock_guard<std::mutex> lock(mu_);
    return counts_[name];
  }
  // When the engine's send callback last carried a message of `name`.
  Clock::time_point lastAt(const std::u16string& name) {
    const std::lock_guard<std::mutex> lock(mu_);
    return lastAt_[name];
  }
  bool waitFor(const std::u16string& name, uint64_t target) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return counts_[name] >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, uint64_t> counts_;
  std::map<std::u16string, Clock::time_point> lastAt_;
};

// The log lines the benchmarks wait for or time, counted by format.
class LogWatch {
 public:
  void onLog(const hostsim::LogLine& l) {
    bool counted = false;
    if (l.format == kWakeLine && l.component == u"NELocalNotificationsRequestHandler") {
      const std::lock_guard<std::mutex> lock(mu_);
      lastWake_ = Clock::now();
      ++wakes_;
      counted = true;
    }
    {
      const std::lock_guard<std::mutex> lock(mu_);
      for (auto& [format, count] : counts_) {
        if (format == l.format) {
          ++count;
          lastAt_[format] = Clock::now();
          counted = true;
        }
      }
    }
    if (counted) cv_.notify_all();
  }
  void watch(const std::u16string& format) {
    const std::lock_guard<std::mutex> lock(mu_);
    counts_.try_emplace(format, 0);
  }
  uint64_t count(const std::u16string& format) {
    const std::lock_guard<std::mutex> lock(mu_);
    return counts_[format];
  }
  // When the last line of a watched format arrived.
  Clock::time_point lastAt(const std::u16string& format) {
    const std::lock_guard<std::mutex> lock(mu_);
    return lastAt_[format];
  }
  bool waitFor(const std::u16string& format, uint64_t target) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return counts_[format] >= target; });
  }
  // Until the lines of `formats` together number `target`.
  bool waitForTotal(const std::vector<std::u16string>& formats, uint64_t target) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      uint64_t total = 0;
      for (const std::u16string& f : formats) total += counts_[f];
      return total >= target;
    });
  }
  // The time the handler of post number `n` (counted from 1) started.
  std::optional<Clock::time_point> wakeOf(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kBound, [&] { return wakes_ >= n; })) return std::nullopt;
    return lastWake_;
  }
  uint64_t wakes() {
    const std::lock_guard<std::mutex> lock(mu_);
    return wakes_;
  }

  // The first line of a post's handler at life-cycle level, right after it
  // has read its request.
  static constexpr char16_t kWakeLine[] = u"Processing Notification Posting Request";

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, uint64_t> counts_;
  std::map<std::u16string, Clock::time_point> lastAt_;
  uint64_t wakes_ = 0;
  Clock::time_point lastWake_;
};

constexpr char16_t kDeletedByTypeLine[] = u"Successfully delete all the notifications of type = %s and appId = %s";
constexpr char16_t kObserversRegisteredLine[] = u"Observers Registered Successfully";
constexpr char16_t kDeleteByTypeFailedLine[] = u"Unable to complete delete notifications operation";
// The lines of a DeleteNotificationsByID, one per id, written after its commit.
constexpr char16_t kDeletedIdLine[] = u"Successfully delete notification of notificationId = %s";
constexpr char16_t kNotDeletedIdLine[] = u"Unable to delete notification for notificationId = %s";
// The end of a sign-in's pass, and the end of the quick check of the store
// that starts right after it (on a connection of its own in the
// write-ahead log, on the store's own connection and under its lock in the
// rollback journal).
constexpr char16_t kSignInDoneLine[] = u"SignIn Request Completed";
constexpr char16_t kQuickCheckLine[] = u"The quick integrity check of the current db found it whole.";

// ---- The folder, the seeding and the baseline database ------------------

// AES-256-CBC with PKCS #7 padding, upper-case hexadecimal: the baseline's
// own cipher, written straight on Crypto++.
class BaselineCipher {
 public:
  BaselineCipher() {
    for (std::size_t i = 0; i < sizeof key_; ++i) key_[i] = static_cast<CryptoPP::byte>(i * 7 + 3);
    for (std::size_t i = 0; i < sizeof iv_; ++i) iv_[i] = static_cast<CryptoPP::byte>('#');
  }
  std::string encrypt(const std::string& plain) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption e(key_, sizeof key_, iv_);
    std::string out;
    CryptoPP::StringSource s(plain, true,
                             new CryptoPP::StreamTransformationFilter(e, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out))));
    return out;
  }
  std::string decrypt(const std::string& hex) {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption d(key_, sizeof key_, iv_);
    std::string out;
    CryptoPP::StringSource s(hex, true,
                             new CryptoPP::HexDecoder(new CryptoPP::StreamTransformationFilter(d, new CryptoPP::StringSink(out))));
    return out;
  }

 private:
  CryptoPP::byte key_[32];
  CryptoPP::byte iv_[16];
};

// The sixteen values of seeded row k.
std::vector<std::string> seededRow(int64_t k, const std::string& cipher) {
  const int pairs = k < 1500 ? 10 : 30;
  const std::string time = std::to_string(kT0 + k * 1000);
  return {"s" + std::to_string(k), "seed" + std::to_string(k % pairs), "sub" + std::to_string(k % pairs), kUser, kApp,
          "NEW", time, time, "1", cipher, "ctx", "UNICAST", "SERVER", "", "", ""};
}

constexpr const char* kColumns[] = {"NotificationID", "Type",          "SubType",      "UserID",
                                    "AppID",          "State",         "CreationTime", "ModifiedTime",
                                    "Priority",       "Data",          "SourceContext", "DeliveryType",
                                    "Origin",         "CloudID",       "Meta",         "IsPinnned"};

// The raw connection of the baselines.
class BaselineDb {
 public:
  // The version 8 layout of a new file (the kept counts per type and
  // subtype and their triggers with it), with the indexes the engine adds
  // at every open when `engineIndexes`.
  // Every commit synced (synchronous=FULL), as the engine's store; in the
  // write-ahead log when `wal`, else in the rollback journal.
  bool open(const std::string& path, bool engineIndexes, bool wal = false) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    bool ok = exec("PRAGMA secure_delete = ON") && exec("PRAGMA synchronous = FULL");
    if (wal) ok = ok && exec("PRAGMA journal_mode = WAL");
    for (const std::string& statement : schema::latestSchema()) ok = ok && exec(statement);
    if (engineIndexes) ok = ok && exec(schema::kCreatePageIndex) && exec(schema::kCreateListenerIndex);
    return ok;
  }
  ~BaselineDb() {
    if (insert_ != nullptr) sqlite3_finalize(insert_);
    if (db_ != nullptr) sqlite3_close(db_);
  }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

  // One row; the caller brackets rows with BEGIN and COMMIT.
  bool insertRow(const std::vector<std::string>& values) {
    if (insert_ == nullptr) {
      std::string sql = "INSERT OR REPLACE INTO NotificationData (";
      for (std::size_t i = 0; i < 16; ++i) sql += std::string(i == 0 ? "" : ",") + kColumns[i];
      sql += ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr) != SQLITE_OK) return false;
    }
    for (int i = 0; i < 16; ++i) {
      sqlite3_bind_text(insert_, i + 1, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
    }
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    return rc == SQLITE_DONE;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

std::u16string pageRequest();

// Everything the benchmarks share: the folder, the plug-in with its signed-in
// user, the seeding connection of this process's own store (same key as the
// plug-in's) and the baseline database.
class Bench {
 public:
  static Bench& instance() {
    static Bench bench;
    return bench;
  }
  ~Bench() {
    if (ready_) (void)host_.shutdown();
    NEGlobalData::instance().localDataManager.closeDatabase();
    baselineA_.reset();
    baselineB_.reset();
    baselineWal_.reset();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& folder() const { return folder_; }
  [[nodiscard]] int64_t rows() const { return seeded_; }
  hostsim::Host& host() { return host_; }
  SendCounter& sent() { return sent_; }
  LogWatch& logs() { return logs_; }
  // Baseline (a) writes to a file laid out as the engine's (its indexes
  // included): the engine's overhead over the same row in the same table.
  // Baseline (b) reads a file of the version 8 layout alone: the plain
  // statement as any reader of that layout runs it.
  BaselineDb& baselineA() { return *baselineA_; }
  BaselineDb& baselineB() { return *baselineB_; }
  // Baseline (a-wal), (a) in the write-ahead log: the floor of a store in
  // that journal.
  BaselineDb& baselineWal() { return *baselineWal_; }
  BaselineCipher& cipher() { return cipher_; }

  void send(const std::u16string& xml) { wexa_bench::sendEngineMessage(host_, xml); }

  // Grows the engine's store and the baseline database to `rows` seeded
  // rows, each in one transaction, while the engine is idle.
  bool growTo(int64_t rows) {
    if (rows <= seeded_) return true;
    NELocalDataManager& store = NEGlobalData::instance().localDataManager;
    platform::CriticalSectionLock guard(store.lock());
    EncryptedSqliteDbWrapper* db = store.database();
    if (db == nullptr) return false;
    bool ok = baselineA_->exec("BEGIN") && baselineB_->exec("BEGIN");
    for (int64_t k = seeded_; k < rows && ok; ++k) {
      std::string cipher;
      ok = db->encryptValue(seededPayload(k), cipher);
      const std::vector<std::string> values = seededRow(k, cipher);
      ColumnMap row;
      for (std::size_t i = 0; i < 16; ++i) row[kColumns[i]] = values[i];
      SqliteDBWrapper::quoteColumnValues(row);
      ok = ok && db->insertOrReplaceRow(row, "NotificationData");
      const std::vector<std::string> baselineValues = seededRow(k, cipher_.encrypt(seededPayload(k)));
      ok = ok && baselineA_->insertRow(baselineValues);
      // Baseline (b), the scan of a page, has no figure past the largest size.
      if (k < kSizes[2]) ok = ok && baselineB_->insertRow(baselineValues);
    }
    ok = ok && db->commit() == 0 && baselineA_->exec("COMMIT") && baselineB_->exec("COMMIT");
    if (ok) seeded_ = rows;
    return ok;
  }

  // Deletes rows through the engine's own request, and waits for its last
  // line. (A GetDataByID cannot mark the end of a request: it goes to the
  // head of the queue.)
  bool deleteType(const std::u16string& type) {
    const uint64_t done = logs_.count(kDeletedByTypeLine);
    const uint64_t failed = logs_.count(kDeleteByTypeFailedLine);
    const uint64_t pages = sent_.count(kReader);
    send(u"<NEMessage action=\"DeleteNotificationsByTypeSubtype\"><type>" + type + u"</type></NEMessage>");
    if (logLevel() > 20) {
      // Its lines are not written: a page queued behind it marks its end.
      send(pageRequest());
      return sent_.waitFor(kReader, pages + 1);
    }
    return logs_.waitForTotal({kDeletedByTypeLine, kDeleteByTypeFailedLine}, done + failed + 1) &&
           logs_.count(kDeletedByTypeLine) > done;
  }

  // Posts `n` notifications pipelined and waits for all acknowledgements,
  // keeping the host's records small.
  bool postBurst(uint64_t n, const std::function<std::u16string(uint64_t)>& xml) {
    uint64_t target = sent_.count(kPoster);
    for (uint64_t i = 0; i < n;) {
      const uint64_t burst = std::min<uint64_t>(500, n - i);
      for (uint64_t k = 0; k < burst; ++k) send(xml(i + k));
      i += burst;
      target += burst;
      if (!sent_.waitFor(kPoster, target)) return false;
      host_.clearRecords();
    }
    return true;
  }

 private:
  Bench() {
    const char* dir = std::getenv("WEXA_BENCH_DIR");
    std::error_code ec;
    const std::filesystem::path base = dir != nullptr && dir[0] != 0 ? std::filesystem::path(dir) : std::filesystem::current_path(ec);
    std::filesystem::create_directories(base, ec);
    std::string templ = (std::filesystem::absolute(base, ec) / "wexa-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      error_ = "no folder for the databases under " + base.string();
      return;
    }
    folder_ = templ;
    // WEXA_BENCH_ALLOW_TMPFS=1 lets a profile run take the disk out of the
    // figures; such figures are not the engine's on a desktop.
    const char* allowTmpfs = std::getenv("WEXA_BENCH_ALLOW_TMPFS");
    if (filesystemName(folder_) == "tmpfs" && (allowTmpfs == nullptr || std::string(allowTmpfs) != "1")) {
      error_ = "the database folder is on tmpfs; set WEXA_BENCH_DIR to a folder on the disk";
      return;
    }
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);

    NEGlobalData& global = NEGlobalData::instance();
    (void)global.configurationManager.setDefaultConfiguration();
    const NEUserInfo user(u"Bench", u"bench@example.org", kUserId);
    global.currentUser = user;
    if (!global.localDataManager.initializeDatabase(user)) {
      error_ = "the store could not be created";
      return;
    }
    {
      platform::CriticalSectionLock guard(global.localDataManager.lock());
      (void)global.localDataManager.database()->commit();
    }
    baselineA_ = std::make_unique<BaselineDb>();
    baselineB_ = std::make_unique<BaselineDb>();
    baselineWal_ = std::make_unique<BaselineDb>();
    if (!baselineA_->open(folder_ + "/baseline-a.db", true) || !baselineB_->open(folder_ + "/baseline-b.db", false) ||
        !baselineWal_->open(folder_ + "/baseline-a-wal.db", true, /*wal=*/true)) {
      error_ = "the baseline database could not be created";
      return;
    }

    if (!host_.load()) {
      error_ = host_.loadError();
      return;
    }
    logs_.watch(kDeletedByTypeLine);
    logs_.watch(kDeleteByTypeFailedLine);
    logs_.watch(kDeletedIdLine);
    logs_.watch(kNotDeletedIdLine);
    logs_.watch(kObserversRegisteredLine);
    host_.setObserver([this](const hostsim::SentMessage& m) { sent_.onSent(m); },
                      [this](const hostsim::LogLine& l) { logs_.onLog(l); });
    logs_.watch(kSignInDoneLine);
    logs_.watch(kQuickCheckLine);
    hostsim::Arguments arguments;
    if (logLevel() > 10) arguments.logLevel = decimal(logLevel());
    host_.initialize(hostsim::argumentsXml(arguments));
    error_ = wexa_bench::signInAndRegister(host_, kObserver, kBound);
    if (!error_.empty()) return;
    host_.clearRecords();
    ready_ = true;
  }

  std::string folder_;
  hostsim::Host host_;
  SendCounter sent_;
  LogWatch logs_;
  std::unique_ptr<BaselineDb> baselineA_;
  std::unique_ptr<BaselineDb> baselineB_;
  std::unique_ptr<BaselineDb> baselineWal_;
  BaselineCipher cipher_;
  int64_t seeded_ = 0;
  bool ready_ = false;
  std::string error_;
};

Bench* readyBench(benchmark::State& state, int64_t rows = 0) {
  Bench& bench = Bench::instance();
  if (!bench.ready()) {
    state.SkipWithError(bench.error().c_str());
    return nullptr;
  }
  if (rows > 0 && !bench.growTo(rows)) {
    state.SkipWithError("seeding failed");
    return nullptr;
  }
  return &bench;
}

std::u16string postXml(const std::u16string& type, const std::u16string& subtype, uint64_t i) {
  return u"<NEMessage action=\"PostNotification\"><notification><type>" + type + u"</type><sub-type>" + subtype +
         u"</sub-type><payload>" + wide(payloadText(static_cast<int64_t>(i))) +
         u"</payload></notification><additional-info><request-context>c" + decimal(static_cast<int64_t>(i)) +
         u"</request-context><ack-namespace>" + std::u16string(kPoster) + u"</ack-namespace></additional-info></NEMessage>";
}

// Posts cycle through 64 subtypes of type "bench" (the observer's), so that
// none reaches the purge trigger: these are the figures of the post itself.
std::u16string benchPost(uint64_t i) { return postXml(u"bench", u"post" + decimal(static_cast<int64_t>(i % 64)), i); }

void trim(benchmark::State& state, Bench& bench, uint64_t i) {
  if (i % 256 != 255) return;
  state.PauseTiming();
  bench.host().clearRecords();
  state.ResumeTiming();
}

// ---- Paired measurements ----------------------------------------------

// The machine is shared: the disk's speed changes from one second to the
// next. So each engine figure that is compared with a baseline is measured
// in pairs, a baseline operation and an engine operation in turn, and the
// ratio is taken from the medians of the pairs of one repetition.
class Pairs {
 public:
  void add(double baselineSeconds, double engineSeconds) {
    baseline_.push_back(baselineSeconds);
    engine_.push_back(engineSeconds);
  }
  // The counters baseline_us, engine_us and rate_vs_baseline, each name
  // after `prefix` (a second baseline of the same benchmark has its own).
  void report(benchmark::State& state, const std::string& prefix = "") {
    if (engine_.empty()) return;
    const double b = median(baseline_);
    const double e = median(engine_);
    state.counters[prefix + "baseline_us"] = b * 1e6;
    state.counters[prefix + "engine_us"] = e * 1e6;
    state.counters[prefix + "rate_vs_baseline"] = e > 0 ? b / e : 0;
  }

 private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::vector<double> baseline_;
  std::vector<double> engine_;
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- Posts --------------------------------------------------------------

// Baseline (a): the row of one post, straight on SQLite and Crypto++, one
// commit per row. Its rows belong to another user and go after the run.
bool baselineInsertOne(Bench& bench, BaselineDb& db, int64_t i) {
  const std::string time = std::to_string(1800000000000 + i);
  const std::vector<std::string> values = {"{b" + std::to_string(i) + "}", "bench", "post", "post-user", kApp,
                                           "NEW", time, time, "0", bench.cipher().encrypt(payloadText(i)), "",
                                           "", "LOCAL", "", "", ""};
  return db.exec("BEGIN") && db.insertRow(values) && db.exec("COMMIT");
}
bool baselineInsertOne(Bench& bench, int64_t i) { return baselineInsertOne(bench, bench.baselineA(), i); }

// One post at a time until its acknowledgement reaches the poster, or until
// the observer's signal arrives, each paired with a baseline (a) insert and
// a baseline (a-wal) one (counters wal_...). The time reported is the
// engine's.
void postOneByOne(benchmark::State& state, int64_t rows, bool toSignal) {
  Bench* bench = readyBench(state, rows);
  if (bench == nullptr) return;
  const std::u16string waitedFor = toSignal ? kObserver : kPoster;
  uint64_t signals = bench->sent().count(kObserver);
  uint64_t acks = bench->sent().count(kPoster);
  static int64_t next = 0;
  Pairs pairs;
  Pairs walPairs;
  for (auto _ : state) {
    const int64_t i = next++;
    const Clock::time_point w0 = Clock::now();
    if (!baselineInsertOne(*bench, bench->baselineWal(), i)) {
      state.SkipWithError("baseline insert failed");
      return;
    }
    const double walBaseline = secondsSince(w0);
    const Clock::time_point b0 = Clock::now();
    if (!baselineInsertOne(*bench, i)) {
      state.SkipWithError("baseline insert failed");
      return;
    }
    const double baseline = secondsSince(b0);
    const Clock::time_point e0 = Clock::now();
    bench->send(benchPost(static_cast<uint64_t>(i)));
    ++signals;
    ++acks;
    if (!bench->sent().waitFor(waitedFor, toSignal ? signals : acks)) {
      state.SkipWithError("no answer");
      return;
    }
    const double engine = secondsSince(e0);
    state.SetIterationTime(engine);
    pairs.add(baseline, engine);
    walPairs.add(walBaseline, engine);
    // The next pair starts on an idle worker.
    if (toSignal) (void)bench->sent().waitFor(kPoster, acks);
    if (i % 256 == 255) bench->host().clearRecords();
  }
  pairs.report(state);
  walPairs.report(state, "wal_");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // After the loop: not timed.
  (void)bench->baselineA().exec("DELETE FROM NotificationData WHERE UserID = 'post-user'");
  (void)bench->baselineWal().exec("DELETE FROM NotificationData WHERE UserID = 'post-user'");
  if (!bench->deleteType(u"bench")) state.SkipWithError("the posts could not be deleted");
}

// Posts sent back to back, as a busy poster sends them: a batch of kBatch
// goes out at once and the time runs until the acknowledgement of its last
// post, so that the host's thread takes each post in while the worker
// stores the ones before (the posts that wait share a commit). Each batch
// is paired with kBatch baseline (a) inserts, one commit each; both
// figures are per post.
void postPipelined(benchmark::State& state, int64_t rows, int kBatch) {
  Bench* bench = readyBench(state, rows);
  if (bench == nullptr) return;
  uint64_t acks = bench->sent().count(kPoster);
  static int64_t next = int64_t{1} << 40;
  Pairs pairs;
  for (auto _ : state) {
    const int64_t first = next;
    next += kBatch;
    const Clock::time_point b0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      if (!baselineInsertOne(*bench, first + k)) {
        state.SkipWithError("baseline insert failed");
        return;
      }
    }
    const double baseline = secondsSince(b0);
    const Clock::time_point e0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) bench->send(benchPost(static_cast<uint64_t>(first + k)));
    acks += kBatch;
    if (!bench->sent().waitFor(kPoster, acks)) {
      state.SkipWithError("no answer");
      return;
    }
    const double engine = secondsSince(e0);
    state.SetIterationTime(engine);
    pairs.add(baseline / kBatch, engine / kBatch);
    bench->host().clearRecords();
  }
  pairs.report(state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  (void)bench->baselineA().exec("DELETE FROM NotificationData WHERE UserID = 'post-user'");
  if (!bench->deleteType(u"bench")) state.SkipWithError("the posts could not be deleted");
}

// ---- Pages --------------------------------------------------------------

std::u16string pageRequest() {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
         u"</requestor-namespace><request-context>page</request-context><timestamp>" +
         decimal(kPageUpTo) + u"</timestamp></NEMessage>";
}

// Baseline (b): the engine's plain statement for a page by time, the
// payloads decrypted and the reply document written with pugixml. The rows
// read, or -1.
// Baseline (c) is the same on the file of baseline (a), which has the
// engine's page index: the indexed select, decrypted and written.
int baselinePageOnce(Bench& bench, BaselineDb& db, const std::string& statement) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), statement.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
  static constexpr const char* kNames[] = {"notification-id", "type",    "sub-type",       "user-id",
                                           "app-id",          "state",   "timestamp",      "modifiedTimeStamp",
                                           "priority",        "payload", "source-context", "delivery-type",
                                           "origin",          "cloud-id", "metaData",      "isPinned"};
  pugi::xml_document doc;
  pugi::xml_node list = doc.append_child("notifications");
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    pugi::xml_node n = list.append_child("notification");
    for (int c = 0; c < 16; ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      std::string value = text != nullptr ? text : "";
      if (c == 9) value = bench.cipher().decrypt(value);
      if (!value.empty()) n.append_child(kNames[c]).text().set(value.c_str());
    }
    ++rows;
  }
  sqlite3_finalize(stmt);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  benchmark::DoNotOptimize(out.str().size());
  return rows;
}

// GetDataByTime: the newest 100 seeded rows, read, decrypted and sent, each
// paired with baseline (b) and with baseline (c) on databases of the same
// rows (counters rate_vs_baseline and c_rate_vs_baseline).
void getDataByTime(benchmark::State& state, int64_t rows) {
  Bench* bench = readyBench(state, rows);
  if (bench == nullptr) return;
  char* sql = sqlite3_mprintf(
      "SELECT %s FROM '%q' WHERE %q <=%llu AND AppID='%q' AND UserID='%q' ORDER BY %q DESC LIMIT %d",
      NELocalDataManager::kNotificationColumnList, "NotificationData", "CreationTime",
      static_cast<unsigned long long>(kPageUpTo), kApp, kUser, "CreationTime", 100);
  const std::string statement = sql;
  sqlite3_free(sql);
  const std::u16string xml = pageRequest();
  uint64_t target = bench->sent().count(kReader);
  uint64_t i = 0;
  int baselineRows = 0;
  // Baseline (b) holds the rows up to the largest size only.
  const bool withB = rows <= kSizes[2];
  Pairs pairs;
  Pairs indexed;
  for (auto _ : state) {
    const Clock::time_point c0 = Clock::now();
    if (baselinePageOnce(*bench, bench->baselineA(), statement) < 0) {
      state.SkipWithError("baseline (c) failed");
      return;
    }
    const double baselineC = secondsSince(c0);
    const Clock::time_point b0 = Clock::now();
    if (withB) baselineRows = baselinePageOnce(*bench, bench->baselineB(), statement);
    const double baseline = secondsSince(b0);
    const Clock::time_point e0 = Clock::now();
    bench->send(xml);
    if (!bench->sent().waitFor(kReader, ++target)) {
      state.SkipWithError("no page");
      return;
    }
    const double engine = secondsSince(e0);
    state.SetIterationTime(engine);
    if (withB) pairs.add(baseline, engine);
    indexed.add(baselineC, engine);
    if (i++ % 64 == 63) bench->host().clearRecords();
  }
  pairs.report(state);
  indexed.report(state, "c_");
  const auto pages = bench->host().messages(hostsim::named(kReader));
  if (!pages.empty()) {
    state.counters["rows_per_page"] =
        static_cast<double>(pages.back().xml().texts("/notifications/notification/notification-id").size());
  }
  state.counters["baseline_rows"] = baselineRows;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// GetDataByID of ten seeded ids.
void getDataById(benchmark::State& state) {
  Bench* bench = readyBench(state, kSizes[0]);
  if (bench == nullptr) return;
  std::u16string xml = u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + std::u16string(kReader) +
                       u"</requestor-namespace><request-context>ids</request-context><notification-ids>";
  for (int k = 0; k < 10; ++k) xml += u"<notification-id>s" + decimal(k * 37) + u"</notification-id>";
  xml += u"</notification-ids></NEMessage>";
  uint64_t target = bench->sent().count(kReader);
  uint64_t i = 0;
  for (auto _ : state) {
    bench->send(xml);
    if (!bench->sent().waitFor(kReader, ++target)) {
      state.SkipWithError("no answer");
      return;
    }
    trim(state, *bench, i++);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- Deletes and purges -------------------------------------------------

// Stores `count` rows for a delete through this process's connection and
// returns the DeleteNotificationsByID request naming them.
std::optional<std::u16string> deleteRequestFor(int count, int64_t& next) {
  NELocalDataManager& store = NEGlobalData::instance().localDataManager;
  std::u16string xml = u"<NEMessage action=\"DeleteNotificationsByID\"><notification-ids>";
  platform::CriticalSectionLock guard(store.lock());
  EncryptedSqliteDbWrapper* db = store.database();
  bool ok = db != nullptr;
  for (int k = 0; k < count && ok; ++k, ++next) {
    std::string cipher;
    ok = db->encryptValue(payloadText(next), cipher);
    std::vector<std::string> values = seededRow(next, cipher);
    values[0] = "del" + std::to_string(next);
    values[1] = "del";
    ColumnMap row;
    for (std::size_t c = 0; c < 16; ++c) row[kColumns[c]] = values[c];
    SqliteDBWrapper::quoteColumnValues(row);
    ok = ok && db->insertOrReplaceRow(row, "NotificationData");
    xml += u"<notification-id>" + wide(values[0]) + u"</notification-id>";
  }
  if (!ok || db->commit() != 0) return std::nullopt;
  return xml + u"</notification-ids></NEMessage>";
}

// DeleteNotificationsByID of 1 id and of 100 ids in turn, each up to its
// last line (one per id, all written after the request's one commit). The
// rows are stored outside the timing. The time reported is the delete of
// 100, "baseline_us" that of 1.
void deleteById(benchmark::State& state) {
  Bench* bench = readyBench(state, kSizes[0]);
  if (bench == nullptr) return;
  if (logLevel() > 20) {
    state.SkipWithError("its end is a level-20 line: run it with levels 20 and up recorded");
    return;
  }
  static int64_t next = 0;
  const auto timedDelete = [&](const std::u16string& xml, uint64_t ids) -> std::optional<double> {
    LogWatch& logs = bench->logs();
    const uint64_t before = logs.count(kDeletedIdLine) + logs.count(kNotDeletedIdLine);
    const Clock::time_point t0 = Clock::now();
    bench->send(xml);
    if (!logs.waitForTotal({kDeletedIdLine, kNotDeletedIdLine}, before + ids)) return std::nullopt;
    return secondsSince(t0);
  };
  Pairs pairs;
  for (auto _ : state) {
    const std::optional<std::u16string> one = deleteRequestFor(1, next);
    const std::optional<std::u16string> hundred = deleteRequestFor(100, next);
    if (!one || !hundred) {
      state.SkipWithError("seeding failed");
      return;
    }
    const std::optional<double> t1 = timedDelete(*one, 1);
    const std::optional<double> t100 = timedDelete(*hundred, 100);
    if (!t1 || !t100) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(*t100);
    // "baseline" is the delete of one id here.
    pairs.add(*t1, *t100);
  }
  pairs.report(state);
  bench->host().clearRecords();
}

// The post that brings its type and subtype past the purge trigger (1 500)
// and starts the purge of 300 rows (1 200 + 1 stay). The 299 posts before
// it in each round are not timed.
void purge300(benchmark::State& state, int64_t rows) {
  Bench* bench = readyBench(state, rows);
  if (bench == nullptr) return;
  ConfigurationManager& config = NEGlobalData::instance().configurationManager;
  const int trigger = config.getIntValue(u"NEDBPurgingTriggerLimit");
  const int keep = config.getIntValue(u"NEPersistLimit");
  const auto xml = [](uint64_t i) { return postXml(u"purge", u"p", i); };
  // The type is filled up to the trigger once for each size (the wake-up
  // benchmark deletes it in between).
  static int64_t filledAt = -1;
  if (filledAt != rows) {
    if (!bench->postBurst(static_cast<uint64_t>(trigger), xml)) {
      state.SkipWithError("filling failed");
      return;
    }
    filledAt = rows;
  }
  const std::u16string purgeLine = u"Going to purge the db for notification type:%s and SubType: %s.";
  bench->logs().watch(purgeLine);
  uint64_t acks = bench->sent().count(kPoster);
  uint64_t i = 0;
  const uint64_t purgesBefore = bench->logs().count(purgeLine);
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t between = static_cast<uint64_t>(trigger - keep - 2);
    if (i > 0 && !bench->postBurst(between, xml)) {
      state.SkipWithError("posting failed");
      return;
    }
    acks = bench->sent().count(kPoster);
    state.ResumeTiming();
    bench->send(xml(i));
    if (!bench->sent().waitFor(kPoster, ++acks)) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    ++i;
  }
  state.counters["purges"] = static_cast<double>(bench->logs().count(purgeLine) - purgesBefore);
  state.counters["rows_purged"] = trigger - keep;
}


// ---- Wake-up ------------------------------------------------------------

// From processMessage returning on the host's thread to the post's handler
// starting on the worker: p50 and p99 over the iterations.
void wakeUp(benchmark::State& state) {
  Bench* bench = readyBench(state, kSizes[0]);
  if (bench == nullptr) return;
  // The rows the purge benchmark before this one left (1 201) go first.
  (void)bench->deleteType(u"purge");
  std::vector<double> micros;
  // The way back: from the acknowledgement in the engine's send callback
  // (the worker's thread) to the poster's thread waking for it.
  std::vector<double> replies;
  uint64_t acks = bench->sent().count(kPoster);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t wakes = bench->logs().wakes();
    bench->send(benchPost(i));
    const Clock::time_point returned = Clock::now();
    const std::optional<Clock::time_point> woke = bench->logs().wakeOf(wakes + 1);
    if (!woke) {
      state.SkipWithError("the handler did not start");
      return;
    }
    micros.push_back(std::max(0.0, std::chrono::duration<double, std::micro>(*woke - returned).count()));
    state.PauseTiming();
    if (bench->sent().waitFor(kPoster, ++acks)) {
      const Clock::time_point awake = Clock::now();
      replies.push_back(
          std::max(0.0, std::chrono::duration<double, std::micro>(awake - bench->sent().lastAt(kPoster)).count()));
    }
    trim(state, *bench, i++);
    state.ResumeTiming();
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  std::sort(replies.begin(), replies.end());
  if (!replies.empty()) state.counters["reply_p50_us"] = replies[replies.size() / 2];
  (void)bench->deleteType(u"bench");
}

// ---- Server deliveries --------------------------------------------------

std::u16string serverNotification(const std::u16string& id, int64_t i, const std::u16string& appIds) {
  return u"<notification><notification-id>" + id + u"</notification-id><type>server</type><sub-type>s" +
         decimal(i % 64) + u"</sub-type><state>NEW</state>" + appIds + u"<payload>" + wide(payloadText(i)) +
         u"</payload><timestamp>" + decimal(kT0 + 200000000000 + i) + u"</timestamp></notification>";
}

// One delivery of `count` new notifications from the notification component,
// stored and signalled on the host's thread inside processMessage: the time
// the host's thread is held. Each is paired with one baseline (a) commit of
// one row ("baseline_us"), the unit a delivery is measured in.
void serverDelivery(benchmark::State& state, int count, int64_t rows) {
  Bench* bench = readyBench(state, rows);
  if (bench == nullptr) return;
  static int64_t next = 0;
  static int64_t baselineNext = int64_t{1} << 41;
  Pairs pairs;
  for (auto _ : state) {
    std::u16string xml = u"<notifications>";
    for (int k = 0; k < count; ++k, ++next) xml += serverNotification(u"srv-" + decimal(next), next, u"");
    xml += u"</notifications>";
    const Clock::time_point b0 = Clock::now();
    if (!baselineInsertOne(*bench, baselineNext++)) {
      state.SkipWithError("baseline insert failed");
      return;
    }
    const double baseline = secondsSince(b0);
    const Clock::time_point e0 = Clock::now();
    const hostsim::Reply reply = bench->host().deliver({.sourceId = u"UNCEngine", .name = u"OnReceivingNotification", .data = xml});
    const double engine = secondsSince(e0);
    if (reply.text != u"Success") {
      state.SkipWithError("the delivery was not stored");
      return;
    }
    state.SetIterationTime(engine);
    pairs.add(baseline, engine);
    bench->host().clearRecords();
  }
  pairs.report(state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  (void)bench->baselineA().exec("DELETE FROM NotificationData WHERE UserID = 'post-user'");
  (void)bench->deleteType(u"server");
}

// ---- Sign-in ----------------------------------------------------------

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// From SignInComplete on the host's thread to the engine's notice of the
// observers' types to UNCEngine, its last step of a sign-in, on the store
// as it stands. The user is signed out, untimed, first. Beside it, in
// counters (medians): a GetDataByTime sent at the notice, to its page
// (first_page_ms: what it waits for, the rest of the sign-in's pass and,
// in the rollback journal, the quick check of the store that follows it),
// and that quick check, from the sign-in's last line to the check's
// (quick_check_ms; measured when the host records level 10).
void signIn(benchmark::State& state, int64_t rows) {
  Bench* bench = readyBench(state, rows);
  if (bench == nullptr) return;
  hostsim::Host& host = bench->host();
  LogWatch& logs = bench->logs();
  const bool seesChecks = logLevel() <= 10;
  std::vector<double> firstPages;
  std::vector<double> quickChecks;
  for (auto _ : state) {
    uint64_t from = host.mark();
    (void)host.deliver({.name = u"SignOutComplete"});
    if (!host.waitForLog(hostsim::logFormat(u"SignOut Request Completed"), kBound, from)) {
      state.SkipWithError("sign-out did not complete");
      return;
    }
    const uint64_t notices = bench->sent().count(u"RegisterObservers");
    const uint64_t pages = bench->sent().count(kReader);
    const uint64_t done = logs.count(kSignInDoneLine);
    const uint64_t checks = logs.count(kQuickCheckLine);
    const Clock::time_point t0 = Clock::now();
    (void)host.deliver({.name = u"SignInComplete"});
    if (!bench->sent().waitFor(u"RegisterObservers", notices + 1)) {
      state.SkipWithError("no notice to UNCEngine after the sign-in");
      return;
    }
    const Clock::time_point noticed = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(noticed - t0).count());
    bench->send(pageRequest());
    if (!bench->sent().waitFor(kReader, pages + 1)) {
      state.SkipWithError("no page after the sign-in");
      return;
    }
    firstPages.push_back(secondsSince(noticed) * 1000);
    if (!logs.waitFor(kSignInDoneLine, done + 1)) {
      state.SkipWithError("sign-in did not complete");
      return;
    }
    if (seesChecks) {
      if (!logs.waitFor(kQuickCheckLine, checks + 1)) {
        state.SkipWithError("no quick check after the sign-in");
        return;
      }
      quickChecks.push_back(
          std::chrono::duration<double, std::milli>(logs.lastAt(kQuickCheckLine) - logs.lastAt(kSignInDoneLine))
              .count());
    }
    host.clearRecords();
  }
  state.counters["rows"] = static_cast<double>(bench->rows());
  state.counters["first_page_ms"] = medianOf(firstPages);
  if (seesChecks) state.counters["quick_check_ms"] = medianOf(quickChecks);
  std::error_code ignored;
  state.counters["file_mib"] =
      static_cast<double>(std::filesystem::file_size(
          vosk::toUtf8(NEGlobalData::instance().localDataManager.databasePath()), ignored)) /
      (1024.0 * 1024.0);
}

// The store's two integrity checks at the size it has, run on this
// process's own connection to the same file: the quick one that follows
// every sign-in and the full one of at most once a day (the time each
// would hold the engine's store lock in the rollback journal).
void storeChecks(benchmark::State& state, int64_t rows) {
  Bench* bench = readyBench(state, rows);
  if (bench == nullptr) return;
  NELocalDataManager& store = NEGlobalData::instance().localDataManager;
  std::vector<double> quick;
  std::vector<double> full;
  for (auto _ : state) {
    const Clock::time_point q0 = Clock::now();
    const bool quickOk = store.checkIntegrity(NELocalDataManager::CheckDepth::kQuick);
    quick.push_back(secondsSince(q0) * 1000);
    const Clock::time_point f0 = Clock::now();
    const bool fullOk = store.checkIntegrity(NELocalDataManager::CheckDepth::kFull);
    const double fullSeconds = secondsSince(f0);
    full.push_back(fullSeconds * 1000);
    if (!quickOk || !fullOk) {
      state.SkipWithError("the check found damage");
      return;
    }
    state.SetIterationTime(fullSeconds);
  }
  state.counters["rows"] = static_cast<double>(bench->rows());
  state.counters["quick_check_ms"] = medianOf(quick);
  state.counters["full_check_ms"] = medianOf(full);
}

// ---- Cost against the size of one request -------------------------------

// Each runs a request of n elements and one of 2n in turn; the time
// reported is that of 2n, "baseline_us" that of n, and "rate_vs_baseline"
// their ratio n / 2n (0.5 when the cost doubles, 0.25 when it quadruples).

// One delivered notification carrying n app-id elements (all the same
// application id), stored on the host's thread inside processMessage.
void repeatedAppIds(benchmark::State& state, int n) {
  Bench* bench = readyBench(state, kSizes[0]);
  if (bench == nullptr) return;
  static int64_t next = 0;
  const auto delivery = [&](int count) {
    std::u16string appIds;
    for (int k = 0; k < count; ++k) appIds += u"<app-id>HalvaneDesktopUNC</app-id>";
    const std::u16string xml =
        u"<notifications>" + serverNotification(u"rep-" + decimal(next), next, appIds) + u"</notifications>";
    ++next;
    const Clock::time_point t0 = Clock::now();
    (void)bench->host().deliver({.sourceId = u"UNCEngine", .name = u"OnReceivingNotification", .data = xml});
    const double t = secondsSince(t0);
    bench->host().clearRecords();
    return t;
  };
  Pairs pairs;
  for (auto _ : state) {
    const double small = delivery(n);
    const double large = delivery(2 * n);
    state.SetIterationTime(large);
    pairs.add(small, large);
  }
  pairs.report(state);
  state.counters["elements"] = 2 * n;
  (void)bench->deleteType(u"server");
}

// One post whose notification carries n payload elements (the first one is
// the payload), up to its acknowledgement.
void manyPayloads(benchmark::State& state, int n) {
  Bench* bench = readyBench(state, kSizes[0]);
  if (bench == nullptr) return;
  const auto request = [](int count) {
    std::u16string payloads;
    for (int k = 0; k < count; ++k) payloads += u"<payload>p</payload>";
    return u"<NEMessage action=\"PostNotification\"><notification><type>many</type><sub-type>p</sub-type>" +
           payloads + u"</notification><additional-info><ack-namespace>" + std::u16string(kPoster) +
           u"</ack-namespace></additional-info></NEMessage>";
  };
  const std::u16string smallXml = request(n);
  const std::u16string largeXml = request(2 * n);
  uint64_t acks = bench->sent().count(kPoster);
  const auto post = [&](const std::u16string& xml) -> std::optional<double> {
    const Clock::time_point t0 = Clock::now();
    bench->send(xml);
    if (!bench->sent().waitFor(kPoster, ++acks)) return std::nullopt;
    return secondsSince(t0);
  };
  Pairs pairs;
  for (auto _ : state) {
    const std::optional<double> small = post(smallXml);
    const std::optional<double> large = post(largeXml);
    if (!small || !large) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    state.SetIterationTime(*large);
    pairs.add(*small, *large);
  }
  pairs.report(state);
  state.counters["elements"] = 2 * n;
  bench->host().clearRecords();
  (void)bench->deleteType(u"many");
}

// RegisterObservers with one observer entry for n application ids (in
// entries of at most 10 000, the bound of one entry's list, each of its own
// type), or with n observer entries of one application id each.
void registerMany(benchmark::State& state, int n, bool entries) {
  Bench* bench = readyBench(state, kSizes[0]);
  if (bench == nullptr) return;
  if (logLevel() > 10) {
    state.SkipWithError("its end is a level-10 line: run it with every line recorded");
    return;
  }
  const auto request = [entries](int count) {
    std::u16string xml = u"<NEMessage action=\"RegisterObservers\"><observer-namespace>Bench.Many</observer-namespace>"
                         u"<Observers>";
    if (entries) {
      for (int k = 0; k < count; ++k) {
        xml += u"<Observer><type>many" + decimal(k) + u"</type><sub-type>x</sub-type><app-ids><app-id>App</app-id>"
               u"</app-ids></Observer>";
      }
      return xml + u"</Observers></NEMessage>";
    }
    constexpr int kPerEntry = 10000;
    for (int first = 0; first < count; first += kPerEntry) {
      xml += u"<Observer><type>many" + decimal(first / kPerEntry) + u"</type><sub-type>x</sub-type><app-ids>";
      for (int k = first; k < count && k < first + kPerEntry; ++k) xml += u"<app-id>App" + decimal(k) + u"</app-id>";
      xml += u"</app-ids></Observer>";
    }
    return xml + u"</Observers></NEMessage>";
  };
  const std::u16string smallXml = request(n);
  const std::u16string largeXml = request(2 * n);
  const auto registration = [&](const std::u16string& xml) -> std::optional<double> {
    const uint64_t before = bench->logs().count(kObserversRegisteredLine);
    const Clock::time_point t0 = Clock::now();
    bench->send(xml);
    if (!bench->logs().waitFor(kObserversRegisteredLine, before + 1)) return std::nullopt;
    const double t = secondsSince(t0);
    bench->host().clearRecords();
    return t;
  };
  Pairs pairs;
  for (auto _ : state) {
    const std::optional<double> small = registration(smallXml);
    const std::optional<double> large = registration(largeXml);
    if (!small || !large) {
      state.SkipWithError("no registration");
      return;
    }
    state.SetIterationTime(*large);
    pairs.add(*small, *large);
  }
  pairs.report(state);
  state.counters["elements"] = 2 * n;
}

// ---- Memory -------------------------------------------------------------

// RSS over many posts of one type and subtype, purged every 300 posts once
// past the trigger: after 10 000 posts, at the end, and the peak sampled
// after every burst; beside it the largest size of the store's -wal file
// seen after a burst (wal_peak_bytes; left out in the rollback journal,
// which has no such file).
void rssOverPosts(benchmark::State& state) {
  Bench* bench = readyBench(state, kSizes[2]);
  if (bench == nullptr) return;
  const char* env = std::getenv("WEXA_BENCH_RSS_POSTS");
  const uint64_t total = env != nullptr && std::atoll(env) >= 10000 ? static_cast<uint64_t>(std::atoll(env)) : 100000;
  const auto xml = [](uint64_t i) { return postXml(u"rss", u"r", i); };
  const std::string wal = vosk::toUtf8(NEGlobalData::instance().localDataManager.databasePath()) + "-wal";
  for (auto _ : state) {
    int64_t at10k = 0;
    int64_t peak = 0;
    std::optional<uint64_t> walPeak;
    for (uint64_t done = 0; done < total;) {
      const uint64_t burst = std::min<uint64_t>(1000, total - done);
      if (!bench->postBurst(burst, [&](uint64_t k) { return xml(done + k); })) {
        state.SkipWithError("posting failed");
        return;
      }
      done += burst;
      const int64_t rss = rssKb();
      peak = std::max(peak, rss);
      std::error_code ec;
      const uintmax_t walSize = std::filesystem::file_size(wal, ec);
      if (!ec) walPeak = std::max<uint64_t>(walPeak.value_or(0), walSize);
      if (done == 10000) at10k = rss;
    }
    state.counters["posts"] = static_cast<double>(total);
    state.counters["rss_10k_kb"] = static_cast<double>(at10k);
    state.counters["rss_final_kb"] = static_cast<double>(rssKb());
    state.counters["rss_peak_kb"] = static_cast<double>(peak);
    if (walPeak) state.counters["wal_peak_bytes"] = static_cast<double>(*walPeak);
  }
}

// ---- Registration, results and ratios -----------------------------------

// Keeps the median of every benchmark (or its only run) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  struct Figure {
    double realTime = 0;  // in the benchmark's unit
    benchmark::TimeUnit unit = benchmark::kMicrosecond;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && figures_.count(name) == 0;
      if (!median && !single) continue;
      Figure f;
      f.realTime = run.GetAdjustedRealTime();
      f.unit = run.time_unit;
      for (const auto& [key, counter] : run.counters) f.counters[key] = counter.value;
      figures_[name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, or nullopt.
  std::optional<double> seconds(const std::string& name) const {
    const auto it = figures_.find(name);
    if (it == figures_.end()) return std::nullopt;
    return it->second.realTime / benchmark::GetTimeUnitMultiplier(it->second.unit);
  }
  std::optional<double> counter(const std::string& name, const std::string& key) const {
    const auto it = figures_.find(name);
    if (it == figures_.end()) return std::nullopt;
    const auto c = it->second.counters.find(key);
    if (c == it->second.counters.end()) return std::nullopt;
    return c->second;
  }

 private:
  std::map<std::string, Figure> figures_;
};

void line(const char* what, std::optional<double> value, const char* unit, const char* target, bool met) {
  if (!value) {
    std::printf("  %-58s %12s  %-22s %s\n", what, "-", target, "not measured");
    return;
  }
  std::printf("  %-58s %10.3f%-2s  %-22s %s\n", what, *value, unit, target, met ? "met" : "NOT MET");
}

void printRatios(const RatioReporter& r) {
  std::printf("\nRatios (medians of %d repetitions, one run; rates compared, so higher is better for x):\n",
              kRepetitions);
  const auto ratio = [](std::optional<double> num, std::optional<double> den) -> std::optional<double> {
    if (!num || !den || *den == 0) return std::nullopt;
    return *num / *den;
  };
  const std::string s1 = std::to_string(kSizes[0]);
  const std::string s3 = std::to_string(kSizes[2]);
  // Rates compared: baseline time / engine time of the pairs.
  const std::string sb = std::to_string(kBoundRows);
  const char* journal = std::getenv(kJournalVariable);
  const bool rollback = journal != nullptr && std::string(journal) == "rollback";
  std::printf("  (the engine's store in %s)\n",
              rollback ? "the rollback journal" : "the journal it chooses: the write-ahead log on a local disk");
  const auto pipelinedVsA = r.counter("post_pipelined/rows:" + s1, "rate_vs_baseline");
  line("post, 16 in flight, to acknowledgement / baseline (a), rate", pipelinedVsA, "x", ">= 10x",
       pipelinedVsA && *pipelinedVsA >= 10.0);
  // One post at a time: the whole round trip of each, wake-ups included.
  const auto postVsA = r.counter("post_to_ack/rows:" + s1, "rate_vs_baseline");
  line("post, one at a time, to acknowledgement / baseline (a)", postVsA, "x", ">= 2.0x",
       postVsA && *postVsA >= 2.0);
  const auto postVsWal = r.counter("post_to_ack/rows:" + s1, "wal_rate_vs_baseline");
  line("post, one at a time, to acknowledgement / baseline (a-wal)", postVsWal, "x", ">= 0.8x",
       postVsWal && *postVsWal >= 0.8);
  const auto walVsA = ratio(r.counter("post_to_ack/rows:" + s1, "baseline_us"),
                            r.counter("post_to_ack/rows:" + s1, "wal_baseline_us"));
  line("baseline (a-wal) / baseline (a), rate", walVsA, "x", "(no target)", true);
  const auto postBoundVsA = r.counter("post_to_ack/rows:" + sb, "rate_vs_baseline");
  line("post, one at a time, at the bound / baseline (a)", postBoundVsA, "x", "(no target)", true);
  const auto signalVsA = r.counter("post_to_signal/rows:" + s1, "rate_vs_baseline");
  line("post, one at a time, to signal / baseline (a)", signalVsA, "x", "(no target)", true);
  for (const int rows : kSizes) {
    const std::string n = std::to_string(rows);
    const auto page = r.counter("get_data_by_time/rows:" + n, "rate_vs_baseline");
    const std::string what = "GetDataByTime 100 of " + n + " / baseline (b), rate";
    line(what.c_str(), page, "x", rows == kSizes[0] ? ">= 2.5x" : "(no target)", rows != kSizes[0] || (page && *page >= 2.5));
  }
  for (const int rows : {kSizes[0], kSizes[1], kSizes[2], kBoundRows}) {
    const std::string n = std::to_string(rows);
    const auto page = r.counter("get_data_by_time/rows:" + n, "c_rate_vs_baseline");
    const std::string what = "GetDataByTime 100 of " + n + " / baseline (c), rate";
    const bool targeted = rows == kSizes[0] || rows == kBoundRows;
    line(what.c_str(), page, "x", targeted ? ">= 0.8x" : "(no target)", !targeted || (page && *page >= 0.8));
  }
  const auto flat = ratio(r.seconds("get_data_by_time/rows:" + s3), r.seconds("get_data_by_time/rows:" + s1));
  line("GetDataByTime time at 45 000 / at 1 500", flat, "x", "<= 1.5x", flat && *flat <= 1.5);
  const auto pageAtBound =
      ratio(r.seconds("get_data_by_time/rows:" + sb), r.seconds("get_data_by_time/rows:" + s1));
  line("GetDataByTime time at the bound / at 1 500", pageAtBound, "x", "<= 1.3x", pageAtBound && *pageAtBound <= 1.3);
  const auto del = r.counter("delete_by_id/ids:1_and_100", "rate_vs_baseline");
  line("DeleteNotificationsByID time of 100 ids / of 1 id", del ? std::optional<double>(1.0 / *del) : std::nullopt,
       "x", "<= 3x", del && 1.0 / *del <= 3.0);
  const auto postEngine = r.counter("post_to_ack/rows:" + s1, "engine_us");
  const auto purge = ratio(r.seconds("purge_300_rows"), postEngine ? std::optional<double>(*postEngine / 1e6) : std::nullopt);
  line("post that purges 300 rows / plain post, time", purge, "x", "<= 3x", purge && *purge <= 3.0);
  // A delivery holds the host's thread: counted in baseline (a) commits of
  // the same run, and against one of half its size.
  for (const std::string& name : {std::string("server_delivery/notifications:1000"),
                                  "server_delivery/notifications:1000/rows:" + sb}) {
    const auto delivery = r.counter(name, "rate_vs_baseline");
    const std::string what = name.find("rows:") == std::string::npos
                                 ? "delivery of 1 000 on the host's thread / one baseline (a) commit"
                                 : "delivery of 1 000 at the bound / one baseline (a) commit";
    line(what.c_str(), delivery && *delivery > 0 ? std::optional<double>(1.0 / *delivery) : std::nullopt, "x",
         "<= 40x", delivery && *delivery > 0 && 1.0 / *delivery <= 40.0);
  }
  const auto deliveryGrowth =
      ratio(r.seconds("server_delivery/notifications:2000"), r.seconds("server_delivery/notifications:1000"));
  line("delivery of 2 000 / of 1 000, time", deliveryGrowth, "x", "< 2.5x", deliveryGrowth && *deliveryGrowth < 2.5);
  const auto ms = [](std::optional<double> seconds) {
    return seconds ? std::optional<double>(*seconds * 1000) : std::nullopt;
  };
  for (const int rows : {kSizes[0], kSizes[2], kBoundRows}) {
    const std::string what = "sign-in to the notice to UNCEngine, " + std::to_string(rows) + " rows";
    line(what.c_str(), ms(r.seconds("sign_in/rows:" + std::to_string(rows))), "ms", "(no target)", true);
  }
  const auto signInGrowth = ratio(r.seconds("sign_in/rows:" + sb), r.seconds("sign_in/rows:" + s1));
  line("sign-in at the bound / at 1 500", signInGrowth, "x", "<= 3x", signInGrowth && *signInGrowth <= 3.0);
  line("purge of 300 rows at the bound, to acknowledgement", ms(r.seconds("purge_300_rows/rows:" + sb)), "ms",
       "(no target)", true);
  // The first request after a sign-in waits behind the quick check.
  const auto firstPage = r.counter("sign_in/rows:" + sb, "first_page_ms");
  const auto pageMs = ms(r.seconds("get_data_by_time/rows:" + sb));
  const auto waited = firstPage && pageMs ? std::optional<double>(*firstPage - *pageMs) : std::nullopt;
  line("first page after a sign-in at the bound, from the notice", firstPage, "ms", "(no target)", true);
  line("  its wait beyond a page's time (behind the quick check)", waited, "ms", "<= 10 ms",
       waited && *waited <= 10.0);
  // In the write-ahead log the checks read on a connection of their own and
  // hold no lock a request needs: the wait above is the target.
  line("quick check after a sign-in at the bound (its own connection)",
       r.counter("sign_in/rows:" + sb, "quick_check_ms"), "ms", "(no target)", true);
  line("quick check after a sign-in at 45 000 rows", r.counter("sign_in/rows:" + s3, "quick_check_ms"), "ms",
       "(no target)", true);
  line("full check at the bound (its own connection)", r.counter("store_checks/rows:" + sb, "full_check_ms"), "ms",
       "(no target)", true);
  line("full check at 45 000 rows", r.counter("store_checks/rows:" + s3, "full_check_ms"), "ms", "(no target)", true);
  line("size of the store at the bound", r.counter("sign_in/rows:" + sb, "file_mib"), "MiB", "(no target)", true);
  const auto p99 = r.counter("wake_up", "p99_us");
  line("wake-up p99", p99 ? std::optional<double>(*p99 / 1000.0) : std::nullopt, "ms", "<= 1 ms",
       p99 && *p99 <= 1000.0);
  const auto p50 = r.counter("wake_up", "p50_us");
  line("wake-up p50", p50 ? std::optional<double>(*p50 / 1000.0) : std::nullopt, "ms", "(no target)", true);
  const auto replyP50 = r.counter("wake_up", "reply_p50_us");
  line("acknowledgement's way back to the poster's thread, p50",
       replyP50 ? std::optional<double>(*replyP50 / 1000.0) : std::nullopt, "ms", "(no target)", true);
  const auto rss = ratio(r.counter("rss_over_posts", "rss_final_kb"), r.counter("rss_over_posts", "rss_10k_kb"));
  line("RSS after all posts / after 10 000", rss, "x", "<= 1.05x", rss && *rss <= 1.05);
  const auto peak = ratio(r.counter("rss_over_posts", "rss_peak_kb"), r.counter("rss_over_posts", "rss_10k_kb"));
  line("peak RSS / RSS after 10 000", peak, "x", "(no target)", true);
  // The -wal file under its bound (journal_size_limit) throughout the posts.
  const auto walPeak = r.counter("rss_over_posts", "wal_peak_bytes");
  line("largest -wal file over the posts (journal_size_limit)",
       walPeak ? std::optional<double>(*walPeak / (1024.0 * 1024.0)) : std::nullopt, "MiB", "<= 8 MiB throughout",
       walPeak && *walPeak <= static_cast<double>(kWalSizeLimitBytes));
  // A registration holds the worker: every request behind it waits.
  const auto register10k = r.counter("register_app_ids/n:10000_and_20000", "baseline_us");
  line("RegisterObservers of 10 000 app-ids, time", register10k ? std::optional<double>(*register10k / 1000.0) : std::nullopt,
       "ms", "< 500 ms", register10k && *register10k < 500000.0);
  const auto register20k = r.counter("register_app_ids/n:10000_and_20000", "rate_vs_baseline");
  const std::optional<double> registerGrowth =
      register20k && *register20k > 0 ? std::optional<double>(1.0 / *register20k) : std::nullopt;
  line("RegisterObservers of 20 000 app-ids / of 10 000, time", registerGrowth, "x", "<= 2.5x",
       registerGrowth && *registerGrowth <= 2.5);
  const char* doublings[][2] = {
      {"delivery, repeated app-ids: time of 2N / of N", "repeated_app_ids/n:4000_and_8000"},
      {"post, payload elements: time of 2N / of N", "payload_elements/n:25000_and_50000"},
      {"RegisterObservers, app-ids: time of 2N / of N", "register_app_ids/n:5000_and_10000"},
      {"RegisterObservers, observer entries: time of 2N / of N", "register_entries/n:2000_and_4000"},
  };
  for (const auto& d : doublings) {
    const auto rate = r.counter(d[1], "rate_vs_baseline");
    const std::optional<double> grow = rate && *rate > 0 ? std::optional<double>(1.0 / *rate) : std::nullopt;
    line(d[0], grow, "x", "~2x (< 3x)", grow && *grow < 3.0);
  }
}

void registerAll() {
  // Every benchmark runs kRepetitions times; those without a fixed number
  // of iterations run for at least 0.1 s each time.
  const auto reps = [](benchmark::internal::Benchmark* b) {
    b->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
  };
  const auto timed = [&reps](benchmark::internal::Benchmark* b) { reps(b->MinTime(0.1)->UseRealTime()); };
  const auto paired = [&reps](benchmark::internal::Benchmark* b) { reps(b->MinTime(0.2)->UseManualTime()); };
  const auto signInAt = [&reps](int rows) {
    reps(benchmark::RegisterBenchmark(("sign_in/rows:" + std::to_string(rows)).c_str(), signIn, rows)
             ->Unit(benchmark::kMillisecond)
             ->UseManualTime()
             ->Iterations(3));
  };
  const auto checksAt = [&reps](int rows) {
    reps(benchmark::RegisterBenchmark(("store_checks/rows:" + std::to_string(rows)).c_str(), storeChecks, rows)
             ->Unit(benchmark::kMillisecond)
             ->UseManualTime()
             ->Iterations(2));
  };
  for (const int rows : kSizes) {
    const std::string n = std::to_string(rows);
    paired(benchmark::RegisterBenchmark(("post_pipelined/rows:" + n).c_str(), postPipelined, rows, 16)
               ->Unit(benchmark::kMicrosecond));
    paired(benchmark::RegisterBenchmark(("post_to_ack/rows:" + n).c_str(), postOneByOne, rows, false)
               ->Unit(benchmark::kMicrosecond));
    paired(benchmark::RegisterBenchmark(("post_to_signal/rows:" + n).c_str(), postOneByOne, rows, true)
               ->Unit(benchmark::kMicrosecond));
    paired(benchmark::RegisterBenchmark(("get_data_by_time/rows:" + n).c_str(), getDataByTime, rows)
               ->Unit(benchmark::kMicrosecond));
    if (rows != kSizes[0]) continue;
    // The rest at the smallest size, before the store grows. The rate of
    // posts against the number of posts in flight first.
    for (const int inFlight : {1, 2, 4, 8, 16, 32}) {
      paired(benchmark::RegisterBenchmark(("post_in_flight/n:" + std::to_string(inFlight)).c_str(), postPipelined,
                                          rows, inFlight)
                 ->Unit(benchmark::kMicrosecond));
    }
    timed(benchmark::RegisterBenchmark("get_data_by_id/ids:10", getDataById)->Unit(benchmark::kMicrosecond));
    reps(benchmark::RegisterBenchmark("delete_by_id/ids:1_and_100", deleteById)
             ->Unit(benchmark::kMillisecond)
             ->UseManualTime()
             ->Iterations(10));
    reps(benchmark::RegisterBenchmark("purge_300_rows", purge300, rows)
             ->Unit(benchmark::kMillisecond)
             ->UseRealTime()
             ->Iterations(2));
    reps(benchmark::RegisterBenchmark("wake_up", wakeUp)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200));
    for (const int count : {10, 100, 1000, 2000}) {
      paired(benchmark::RegisterBenchmark(("server_delivery/notifications:" + std::to_string(count)).c_str(),
                                         serverDelivery, count, rows)
                 ->Unit(benchmark::kMillisecond));
    }
    reps(benchmark::RegisterBenchmark("repeated_app_ids/n:4000_and_8000", repeatedAppIds, 4000)
             ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3));
    reps(benchmark::RegisterBenchmark("payload_elements/n:25000_and_50000", manyPayloads, 25000)
             ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3));
    reps(benchmark::RegisterBenchmark("register_app_ids/n:5000_and_10000", registerMany, 5000, false)
             ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2));
    reps(benchmark::RegisterBenchmark("register_app_ids/n:10000_and_20000", registerMany, 10000, false)
             ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2));
    reps(benchmark::RegisterBenchmark("register_entries/n:2000_and_4000", registerMany, 2000, true)
             ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2));
    signInAt(rows);
  }
  signInAt(kSizes[2]);
  checksAt(kSizes[2]);
  benchmark::RegisterBenchmark("rss_over_posts", rssOverPosts)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
  // Last, the store at the D-Bus host's bound (its rows are written in one
  // transaction by the first of these).
  const std::string bound = std::to_string(kBoundRows);
  paired(benchmark::RegisterBenchmark(("get_data_by_time/rows:" + bound).c_str(), getDataByTime, kBoundRows)
             ->Unit(benchmark::kMicrosecond));
  paired(benchmark::RegisterBenchmark(("post_to_ack/rows:" + bound).c_str(), postOneByOne, kBoundRows, false)
             ->Unit(benchmark::kMicrosecond));
  paired(benchmark::RegisterBenchmark(("server_delivery/notifications:1000/rows:" + bound).c_str(), serverDelivery,
                                      1000, kBoundRows)
             ->Unit(benchmark::kMillisecond));
  reps(benchmark::RegisterBenchmark(("purge_300_rows/rows:" + bound).c_str(), purge300, kBoundRows)
           ->Unit(benchmark::kMillisecond)
           ->UseRealTime()
           ->Iterations(2));
  signInAt(kBoundRows);
  checksAt(kBoundRows);
}

}  // namespace
}  // namespace zendrel::NotificationEngine

int main(int argc, char** argv) {
  using namespace zendrel::NotificationEngine;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  Bench& bench = Bench::instance();
  if (bench.ready()) {
    benchmark::AddCustomContext("database_folder", bench.folder());
    benchmark::AddCustomContext("database_filesystem", filesystemName(bench.folder()));
    std::printf("Databases in %s (%s)\n", bench.folder().c_str(), filesystemName(bench.folder()).c_str());
  } else {
    std::fprintf(stderr, "plugin_bench: %s\n", bench.error().c_str());
  }
  // Colours only on a terminal (the reporter is this program's own, so the
  // --benchmark_color flag does not reach it).
  RatioReporter reporter(::isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
