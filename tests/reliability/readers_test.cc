// Readers beside an engine that puts a new file in the store's place:
// wexa-store and wexa-history (reading the store itself, as it does when no
// host runs), each run as the real program against the store's file, again
// and again while this process's engine heals the store it has open. Every
// answer is the rows of one file, the file before the heal or the one after
// it: it holds every notification stored before the reader started, none
// that was never posted, each once and with its payload. A reader fails, if
// at all, only with its answer for a busy store (status 3); never with a
// report of damage, never by a signal. A reader writes nothing: the files
// set aside stay as the heal left them, and once the engine closes the store
// no log or journal is left beside it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability/engine_session.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "store/ne_local_data_manager.h"
#include "store/store_file.h"
#include "support/db_damage.h"

namespace wexa_reliability {
namespace {

namespace fs = std::filesystem;
using zendrel::NotificationEngine::NEGlobalData;
using zendrel::NotificationEngine::NELocalDataManager;
using zendrel::NotificationEngine::NEUserInfo;
using zendrel::NotificationEngine::NotificationObject;
using zendrel::NotificationEngine::StoreFile;

// The status both tools answer a busy store with.
constexpr int kBusyStatus = 3;
// Notifications stored at each step of a round.
constexpr int kPostsPerStep = 10;

struct ToolRun {
  int status = -1;  // the exit status; -1 when it ended by a signal or ran out of time
  std::string out;
  std::string err;
};

// Runs `argv` with its output read to the end, within kBound.
ToolRun runTool(std::vector<std::string> argv) {
  ToolRun r;
  int out[2];
  int err[2];
  if (::pipe(out) != 0) return r;
  if (::pipe(err) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned == 0) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < until) {
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          into[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    r.status = open == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// The notifications this process's engine stored, in the order their
// creation returned: what a reader started at a moment must find.
class Posted {
 public:
  static std::string idOf(int64_t n) { return "{R-" + std::to_string(n) + "}"; }
  // The next id, counted as attempted before its creation begins.
  int64_t begin() { return attempted_++; }
  void stored(int64_t n) {
    std::lock_guard<std::mutex> guard(mutex_);
    stored_.push_back(n);
  }
  [[nodiscard]] std::vector<int64_t> storedSoFar() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stored_;
  }
  [[nodiscard]] int64_t attempted() const { return attempted_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> stored_;
  std::atomic<int64_t> attempted_{0};
};

// One tool read over and over on a thread of its own, each answer checked.
class Reader {
 public:
  struct Figures {
    int64_t runs = 0;
    int64_t answered = 0;
    int64_t busy = 0;
  };

  Reader(std::string name, std::vector<std::string> argv, const Posted& posted)
      : name_(std::move(name)), argv_(std::move(argv)), posted_(posted) {}
  ~Reader() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          ran_.wait(lock, [&] { return !paused_ || stopping_; });
          if (stopping_) return;
          ++started_;
          ran_.notify_all();
        }
        const std::vector<int64_t> before = posted_.storedSoFar();
        const ToolRun r = runTool(argv_);
        const std::string fault = judge(r, before, posted_.attempted());
        std::lock_guard<std::mutex> guard(mutex_);
        ++figures_.runs;
        if (r.status == 0) ++figures_.answered;
        if (r.status == kBusyStatus) ++figures_.busy;
        if (!fault.empty() && faults_.size() < 5) faults_.push_back(fault);
        ran_.notify_all();
      }
    });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
      ran_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Starts no run after the one under way, which it waits for; false after
  // kBound.
  bool pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    return ran_.wait_for(lock, kBound, [&] { return figures_.runs == started_; });
  }
  // Runs again; true once a run has started (false after kBound).
  bool resume() {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = false;
    const int64_t started = started_;
    ran_.notify_all();
    return ran_.wait_for(lock, kBound, [&] { return started_ > started; });
  }
  // Waits until a run has ended after `runs` runs; false after kBound.
  bool waitForRunAfter(int64_t runs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ran_.wait_for(lock, kBound, [&] { return figures_.runs > runs; });
  }
  [[nodiscard]] Figures figures() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return figures_;
  }
  [[nodiscard]] std::vector<std::string> faults() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return faults_;
  }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  // What is wrong with one run; empty when nothing is.
  std::string judge(const ToolRun& r, const std::vector<int64_t>& before, int64_t attemptedAfter) const {
    if (r.status == kBusyStatus) return {};
    if (r.status != 0) return name_ + " ended with status " + std::to_string(r.status) + ": " + r.err;
    Json::Value rows;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> parser(builder.newCharReader());
    if (!parser->parse(r.out.data(), r.out.data() + r.out.size(), &rows, &errors) || !rows.isArray()) {
      return name_ + " answered no JSON list: " + r.out;
    }
    std::set<std::string> ids;
    for (const Json::Value& row : rows) {
      const std::string id = row["notificationId"].asString();
      if (!ids.insert(id).second) return name_ + " gave " + id + " twice";
      if (row["payload"].asString() != "payload of " + id) return name_ + " gave " + id + " another payload";
      bool posted = false;
      for (int64_t n = 0; n < attemptedAfter && !posted; ++n) posted = id == Posted::idOf(n);
      if (!posted) return name_ + " gave " + id + ", which was never posted";
    }
    for (const int64_t n : before) {
      if (ids.count(Posted::idOf(n)) == 0) {
        return name_ + " left out " + Posted::idOf(n) + ", stored before it started (" +
               std::to_string(ids.size()) + " rows given)";
      }
    }
    return {};
  }

  const std::string name_;
  std::vector<std::string> argv_;
  const Posted& posted_;
  mutable std::mutex mutex_;
  std::condition_variable ran_;
  bool stopping_ = false;
  bool paused_ = false;
  int64_t started_ = 0;
  Figures figures_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// The bytes of each file set aside from `db` and of its log: what no reader
// may change. (The log's index, "-shm", is shared memory that any reader of
// the log writes its place into.)
std::map<std::string, std::string> setAsideBytes(const std::string& db) {
  std::map<std::string, std::string> out;
  for (const std::u16string& aside : StoreFile::setAsideFiles(vosk::toWide(db))) {
    const std::string name = vosk::toUtf8(aside);
    for (const std::string& file : {name, name + "-wal", name + "-journal"}) {
      if (fs::exists(file)) out[file] = wexa_test::fileBytes(file);
    }
  }
  return out;
}

class ReadersTest : public wexa_test::InBothJournals<::testing::Test> {
 protected:
  void SetUp() override {
    InBothJournals::SetUp();
    delegated_ = ranInOwnProcess();
    if (delegated_) return;
    dir_.useAsLocalAppData();
    // No session bus: wexa-history reads the store itself.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus != nullptr) busBefore_ = bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/no-bus").c_str(), 1);
    db_ = dir_.path() + "/Zendrel/VOSK/DUVData.db";
    userId_ = std::to_string(::getuid());
  }
  void TearDown() override {
    if (delegated_) return;
    if (busBefore_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", busBefore_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  NEUserInfo user() const { return NEUserInfo(u"Name of the reader's user", u"reader@example.org", wide(userId_)); }

  // One notification of the user, created through the store.
  bool post(NELocalDataManager& store, Posted& posted) {
    const int64_t n = posted.begin();
    NotificationObject note;
    note.notificationId = wide(Posted::idOf(n));
    note.type = u"chat";
    note.subType = u"mention";
    note.userId = wide(userId_);
    note.appId = u"HalvaneDesktopUNC";
    note.state = u"NEW";
    note.creationTime = 1000 + n;
    note.modificationTime = 1000 + n;
    {
      platform::CriticalSectionLock guard(store.lock());
      std::string cipher;
      if (store.database() == nullptr ||
          !store.database()->encryptValue("payload of " + Posted::idOf(n), cipher)) {
        return false;
      }
      note.storedPayload = wide(cipher);
    }
    if (!store.createNotification(note)) return false;
    posted.stored(n);
    return true;
  }

  // The two readers, each as the real program against the store's file.
  std::vector<std::unique_ptr<Reader>> readers(const Posted& posted) const {
    std::vector<std::unique_ptr<Reader>> out;
    out.push_back(std::make_unique<Reader>(
        "wexa-store",
        std::vector<std::string>{WEXA_STORE_TOOL, "--db", db_, "--user", userId_, "--json", "list", "--limit",
                                 "1000000", "--payloads"},
        posted));
    out.push_back(std::make_unique<Reader>(
        "wexa-history", std::vector<std::string>{WEXA_HISTORY_TOOL, "--store", db_, "--json", "list"}, posted));
    return out;
  }

  // The user signed in, with a few notifications stored.
  void signIn(NELocalDataManager& store, Posted& posted) {
    NEGlobalData& global = NEGlobalData::instance();
    global.configurationManager.setDefaultConfiguration();
    global.currentUser = user();
    ASSERT_TRUE(store.initializeDatabase(user()));
    for (int i = 0; i < kPostsPerStep; ++i) ASSERT_TRUE(post(store, posted));
  }

  // The readers stopped and the store closed: the set-aside files as they
  // were first seen (`asideBytes`), every stored notification in the file,
  // the file whole.
  void finish(NELocalDataManager& store, std::vector<std::unique_ptr<Reader>>& all,
              const std::map<std::string, std::string>& asideBytes) {
    for (auto& reader : all) reader->stop();
    store.closeDatabase();
    for (const auto& [file, bytes] : setAsideBytes(db_)) {
      const auto it = asideBytes.find(file);
      if (it != asideBytes.end()) {
        EXPECT_TRUE(it->second == bytes) << file << " was changed";
      }
    }
    EXPECT_EQ(integrityCheck(wide(db_)), "ok");
  }

  // The readers' figures and faults, and nothing lost or left beside the
  // closed store.
  void reportReaders(const std::string& suite, const std::vector<std::unique_ptr<Reader>>& all, int rounds,
                     const Posted& posted) {
    const int64_t lost = lostFrom(posted);
    EXPECT_EQ(lost, 0);
    std::vector<std::pair<std::string, int64_t>> figures = {{"rounds", rounds},
                                                            {"stored", static_cast<int64_t>(posted.storedSoFar().size())},
                                                            {"lost", lost}};
    for (const auto& reader : all) {
      for (const std::string& fault : reader->faults()) ADD_FAILURE() << fault;
      const Reader::Figures f = reader->figures();
      EXPECT_GT(f.answered, 0) << reader->name() << " never answered";
      figures.push_back({reader->name() + "_runs", f.runs});
      figures.push_back({reader->name() + "_answered", f.answered});
      figures.push_back({reader->name() + "_busy", f.busy});
      figures.push_back({reader->name() + "_wrong", static_cast<int64_t>(reader->faults().size())});
    }
    for (const char* suffix : {"-wal", "-shm", "-journal", "-rebuild"}) {
      EXPECT_FALSE(fs::exists(db_ + suffix)) << suffix << " is left beside the closed store";
    }
    reportFigures(suite, figures);
  }

  // Every stored notification is in the file at the path.
  int64_t lostFrom(const Posted& posted) const {
    const std::set<std::string> ids = storedIds(wide(db_));
    int64_t lost = 0;
    for (const int64_t n : posted.storedSoFar()) lost += ids.count(Posted::idOf(n)) == 0 ? 1 : 0;
    return lost;
  }

  wexa_test::TempDir dir_;
  bool delegated_ = false;
  std::optional<std::string> busBefore_;
  std::string db_;
  std::string userId_;
};

TEST_P(ReadersTest, ReadersSeeOneWholeFileWhileTheEngineHeals) {
  if (delegated_) return;
  const int rounds = soak() ? 200 : 20;
  NELocalDataManager& store = NEGlobalData::instance().localDataManager;
  Posted posted;
  ASSERT_NO_FATAL_FAILURE(signIn(store, posted));
  std::vector<std::unique_ptr<Reader>> all = readers(posted);
  for (auto& reader : all) reader->start();
  std::map<std::string, std::string> asideBytes;
  int64_t now = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each reader has run since the last heal, and may be running now.
    for (auto& reader : all) ASSERT_TRUE(reader->waitForRunAfter(reader->figures().runs)) << reader->name();
    for (int i = 0; i < kPostsPerStep; ++i) EXPECT_TRUE(post(store, posted));
    store.markDamagedForTesting();
    bool healed = false;
    // A try that meets a reader's lock waits for the next one (an hour on).
    for (int attempt = 0; attempt < 20 && !healed; ++attempt, now += 3'600'000) {
      healed = store.healIfDamaged(now) == NELocalDataManager::HealOutcome::kRebuilt;
    }
    ASSERT_TRUE(healed);
    // The engine writes to the new file at once, while a reader that opened
    // the old one may still be reading.
    for (int i = 0; i < kPostsPerStep; ++i) EXPECT_TRUE(post(store, posted));
    for (const auto& [file, bytes] : setAsideBytes(db_)) asideBytes.emplace(file, bytes);
  }
  finish(store, all, asideBytes);
  reportReaders("readers.heal", all, rounds, posted);
}

// A sign-in that finds the store unusable (its meta table's page damaged)
// sets the file aside and makes a new one with every row the old one still
// gives, while the readers read the store's path.
TEST_P(ReadersTest, ReadersSeeOneWholeFileWhileASignInSetsTheFileAside) {
  if (delegated_) return;
  const int rounds = soak() ? 100 : 10;
  NELocalDataManager& store = NEGlobalData::instance().localDataManager;
  Posted posted;
  ASSERT_NO_FATAL_FAILURE(signIn(store, posted));
  std::vector<std::unique_ptr<Reader>> all = readers(posted);
  for (auto& reader : all) reader->start();
  std::map<std::string, std::string> asideBytes;
  int setAside = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < kPostsPerStep; ++i) EXPECT_TRUE(post(store, posted));
    // The file is closed and damaged with no reader on it (one could keep
    // the log from being copied into the file), then read while it is set
    // aside.
    for (auto& reader : all) ASSERT_TRUE(reader->pause()) << reader->name();
    store.closeDatabase();
    const ValueList root = [&] {
      SqliteDBWrapper db;
      ValueList values;
      if (db.openConnection(wide(db_)) == 0) {
        (void)db.queryValues(values, std::string("SELECT rootpage FROM sqlite_master WHERE name = 'NotificationMeta'"));
      }
      return values;
    }();
    ASSERT_EQ(root.size(), 1u);
    wexa_test::fillPage(db_, std::stoll(root[0]), '\xff', 0, 64);
    const std::size_t asidesBefore = StoreFile::setAsideFiles(wide(db_)).size();
    for (auto& reader : all) ASSERT_TRUE(reader->resume()) << reader->name();
    bool signedIn = false;
    // A reader's lock on the file keeps it for the next sign-in.
    for (int attempt = 0; attempt < 20 && !signedIn; ++attempt) signedIn = store.initializeDatabase(user());
    ASSERT_TRUE(signedIn);
    const std::size_t asidesAfter = StoreFile::setAsideFiles(wide(db_)).size();
    if (asidesAfter > asidesBefore || asidesAfter == StoreFile::kSetAsideKept) ++setAside;
    for (int i = 0; i < kPostsPerStep; ++i) EXPECT_TRUE(post(store, posted));
    for (const auto& [file, bytes] : setAsideBytes(db_)) asideBytes.emplace(file, bytes);
  }
  finish(store, all, asideBytes);
  EXPECT_EQ(setAside, rounds);
  reportReaders("readers.set_aside_at_sign_in", all, rounds, posted);
}

INSTANTIATE_TEST_SUITE_P(Journals, ReadersTest, wexa_test::kStoreJournals, wexa_test::journalName);

}  // namespace
}  // namespace wexa_reliability
