// The store's journal: the write-ahead log with every commit synced on a
// local file system, the rollback journal where the log is not safe, the
// files beside the store while it is open and after it is closed, and a
// reader that never waits for the engine's writes. Real files in a temporary
// local application data folder; the file system's type comes from the
// test hook where a network or FUSE one is needed.
#include "store/journal_mode.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "notifications/notification_object.h"
#include "state/ne_global_data.h"
#include "state/ne_user_info.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/sqlite_db_wrapper.h"
#include "support/fault_vfs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;

constexpr char16_t kComponent[] = u"NELocalDataManager";
constexpr char16_t kUserId[] = u"ann@example.org";
constexpr char16_t kRollbackLine[] = u"The local db ( %s ) keeps the rollback journal: %s";
constexpr char16_t kApp[] = u"HalvaneDesktopUNC";

NELocalDataManager& manager() { return NEGlobalData::instance().localDataManager; }

// Sets kJournalVariable for the life of the object.
class ScopedJournalVariable {
 public:
  explicit ScopedJournalVariable(const char* value) { ::setenv(kJournalVariable, value, 1); }
  ~ScopedJournalVariable() { ::unsetenv(kJournalVariable); }
  ScopedJournalVariable(const ScopedJournalVariable&) = delete;
  ScopedJournalVariable& operator=(const ScopedJournalVariable&) = delete;
};

// Makes fileSystemOf() report `type` for the life of the object.
class ScopedFileSystemType {
 public:
  explicit ScopedFileSystemType(uint64_t type) { setFileSystemTypeForTesting(type); }
  ~ScopedFileSystemType() { setFileSystemTypeForTesting(std::nullopt); }
  ScopedFileSystemType(const ScopedFileSystemType&) = delete;
  ScopedFileSystemType& operator=(const ScopedFileSystemType&) = delete;
};

class JournalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    NEGlobalData& global = NEGlobalData::instance();
    global.configurationManager.setDefaultConfiguration();
    global.currentUser = user();
    global.currentUser.setSignInState(NEUserInfo::kSignedIn);
    global.pendingErrorCode = NEGlobalData::kNoError;
  }
  void TearDown() override { manager().closeDatabase(); }

  [[nodiscard]] std::string dbFile() const { return dir_.file("Zendrel/VOSK/DUVData.db"); }
  [[nodiscard]] NEUserInfo user() const { return NEUserInfo(u"Ann", u"ann@example.org", kUserId); }

  // The open store's answer to a pragma.
  std::string pragma(const std::string& name) {
    ValueList values;
    EXPECT_EQ(manager().database()->statements().queryValues(values, "PRAGMA " + name), 0);
    return values.empty() ? std::string() : values.front();
  }

  // Byte 18 of the file's header: 1 for the rollback journal, 2 for the log.
  int headerJournalByte() {
    std::ifstream in(dbFile(), std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof header);
    return in ? header[18] : -1;
  }

  // The names in the store's folder.
  std::set<std::string> storeFiles() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("Zendrel/VOSK"))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  void post(int i) {
    NotificationObject n;
    n.notificationId = u"{ID-" + vosk::toWide(std::to_string(i)) + u"}";
    n.type = u"chat";
    n.subType = u"mention";
    n.userId = kUserId;
    n.appId = kApp;
    n.state = u"NEW";
    n.creationTime = 1700000000000 + i;
    n.modificationTime = n.creationTime;
    n.priority = 4;
    n.storedPayload = u"payload";
    ASSERT_TRUE(manager().createNotification(n)) << i;
  }

  wexa_test::TempDir dir_;
};

TEST_F(JournalModeTest, AnExistingRollbackStoreSwitchesToTheLogOnItsFirstOpen) {
  {
    ScopedJournalVariable rollback("rollback");
    ASSERT_TRUE(manager().initializeDatabase(user()));
    EXPECT_EQ(pragma("journal_mode"), "delete");
    post(1);
    manager().closeDatabase();
  }
  ASSERT_EQ(headerJournalByte(), 1);

  LogCapture logs;
  ASSERT_TRUE(manager().initializeDatabase(user()));
  EXPECT_EQ(pragma("journal_mode"), "wal");
  EXPECT_EQ(pragma("synchronous"), "2") << "FULL: every commit synced";
  EXPECT_EQ(pragma("journal_size_limit"), std::to_string(kWalSizeLimitBytes));
  EXPECT_EQ(headerJournalByte(), 2);
  EXPECT_EQ(logs.count(kRollbackLine), 0u);
  post(2);
  EXPECT_EQ(pragma("query_only"), "0");
  ValueList rows;
  ASSERT_EQ(manager().database()->statements().queryValues(rows, std::string("SELECT COUNT(*) FROM NotificationData")),
            0);
  EXPECT_EQ(rows, ValueList{"2"});
}

// Where the log is not safe the store keeps (or goes back to) the rollback
// journal and says why, once.
TEST_F(JournalModeTest, UnsafeFileSystemsKeepTheRollbackJournal) {
  const struct {
    const char* name;
    uint64_t type;
    const char16_t* reason;
  } kCases[] = {
      {"FUSE", 0x65735546, u"its folder is on a FUSE file system (fuse)"},
      {"NFS", 0x6969, u"its folder is on a network file system (nfs)"},
      {"CIFS", 0xFF534D42, u"its folder is on a network file system (cifs)"},
      {"9p", 0x01021997, u"its folder is on a network file system (9p)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A store in the log whose folder now lies on such a file system.
    ASSERT_TRUE(manager().initializeDatabase(user()));
    ASSERT_EQ(pragma("journal_mode"), "wal");
    manager().closeDatabase();

    ScopedFileSystemType fileSystem(c.type);
    LogCapture logs;
    ASSERT_TRUE(manager().initializeDatabase(user()));
    EXPECT_EQ(pragma("journal_mode"), "delete");
    EXPECT_EQ(pragma("synchronous"), "2");
    post(static_cast<int>(c.type & 0xFFFF));
    EXPECT_EQ(headerJournalByte(), 1);
    EXPECT_EQ(storeFiles(), std::set<std::string>{"DUVData.db"});
    ASSERT_EQ(logs.count(kRollbackLine), 1u);
    EXPECT_TRUE(logs.contains(30, kComponent, kRollbackLine));
    EXPECT_TRUE(logs.anyMessageContains(c.reason));
    manager().closeDatabase();
  }
  // A local file system's type: the log again.
  ScopedFileSystemType ext4(0xEF53);
  ASSERT_TRUE(manager().initializeDatabase(user()));
  EXPECT_EQ(pragma("journal_mode"), "wal");
}

// A store that another connection keeps open in the log cannot leave it:
// the line says so, and the store works on in the log.
TEST_F(JournalModeTest, AStoreThatAnotherConnectionKeepsInTheLogStaysThere) {
  ASSERT_TRUE(manager().initializeDatabase(user()));
  manager().closeDatabase();
  SqliteDBWrapper other;
  ASSERT_EQ(other.openConnection(vosk::toWide(dbFile())), 0);
  ValueList rows;
  ASSERT_EQ(other.queryValues(rows, std::string("SELECT COUNT(*) FROM NotificationData")), 0);

  ScopedFileSystemType fuse(0x65735546);
  LogCapture logs;
  ASSERT_TRUE(manager().initializeDatabase(user()));
  EXPECT_EQ(pragma("journal_mode"), "wal");
  EXPECT_EQ(logs.count(kRollbackLine), 0u);
  EXPECT_TRUE(logs.contains(30, kComponent,
                            u"The local db ( %s ) stays in the write-ahead log, in which another connection keeps it "
                            u"open, though %s"));
  post(1);
  manager().closeDatabase();
}

TEST_F(JournalModeTest, ASqliteThatRefusesTheLogLeavesTheRollbackJournal) {
  wexa_test::FaultVfs withoutSharedMemory(/*makeDefault=*/true, /*sharedMemory=*/false);
  LogCapture logs;
  ASSERT_TRUE(manager().initializeDatabase(user()));
  EXPECT_EQ(pragma("journal_mode"), "delete");
  post(1);
  EXPECT_TRUE(logs.contains(30, kComponent, kRollbackLine));
  EXPECT_TRUE(logs.anyMessageContains(u"SQLite refuses the write-ahead log"));
  manager().closeDatabase();
}

// While the store is open the log and its index lie beside it, the user's
// alone; the checkpoint of finalize and the one at the close leave the file
// whole by itself, even while another connection keeps the log open, and
// the last close leaves the file alone.
TEST_F(JournalModeTest, ACloseLeavesOneWholeFile) {
  ASSERT_TRUE(manager().initializeDatabase(user()));
  for (int i = 0; i < 50; ++i) post(i);
  EXPECT_EQ(storeFiles(), (std::set<std::string>{"DUVData.db", "DUVData.db-shm", "DUVData.db-wal"}));
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st;
    ASSERT_EQ(::stat((dbFile() + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  ASSERT_GT(std::filesystem::file_size(dbFile() + "-wal"), 0u);

  // The checkpoint of finalize: the store stays open and goes on.
  manager().checkpoint();
  EXPECT_EQ(std::filesystem::file_size(dbFile() + "-wal"), 0u);
  post(50);

  SqliteDBWrapper reader;
  ASSERT_EQ(reader.openConnection(vosk::toWide(dbFile())), 0);
  ValueList rows;
  ASSERT_EQ(reader.queryValues(rows, std::string("SELECT COUNT(*) FROM NotificationData")), 0);
  manager().closeDatabase();
  EXPECT_EQ(std::filesystem::file_size(dbFile() + "-wal"), 0u) << "the log is checkpointed and cut";

  // The file alone, copied away without its log, holds every row.
  const std::string copy = dir_.file("copy.db");
  std::filesystem::copy_file(dbFile(), copy);
  SqliteDBWrapper alone;
  ASSERT_EQ(alone.openConnection(vosk::toWide(copy)), 0);
  rows.clear();
  ASSERT_EQ(alone.queryValues(rows, std::string("SELECT COUNT(*) FROM NotificationData")), 0);
  EXPECT_EQ(rows, ValueList{"51"});
  alone.closeConnection();
  std::filesystem::remove(copy);

  reader.closeConnection();
  EXPECT_EQ(storeFiles(), std::set<std::string>{"DUVData.db"});
}

// The fault VFS's power loss in the log: frames written but never synced are
// gone, synced ones stay, and the file is whole either way.
TEST_F(JournalModeTest, APowerLossForgetsTheLogsUnsyncedFrames) {
  const struct {
    const char* synchronous;
    const char* rowsAfterwards;
  } kCases[] = {{"OFF", "0"}, {"FULL", "100"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.synchronous);
    const std::string file = dir_.file("power.db");
    wexa_test::FaultVfs vfs;
    {
      SqliteDBWrapper db;
      ASSERT_EQ(db.openConnection(vosk::toWide(file)), 0);
      ValueList mode;
      ASSERT_EQ(db.queryValues(mode, std::string("PRAGMA journal_mode = WAL")), 0);
      ASSERT_EQ(mode, ValueList{"wal"});
      ASSERT_EQ(db.execute(std::string("CREATE TABLE t (x)")), 0);
      ASSERT_EQ(db.execute("PRAGMA synchronous = " + std::string(c.synchronous)), 0);
      for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(db.execute("INSERT INTO t VALUES (" + std::to_string(i) + ")"), 0);
        ASSERT_TRUE(db.commitOrRollback());
      }
      ASSERT_GT(std::filesystem::file_size(file + "-wal"), 0u);
      vfs.freeze();
    }
    vfs.dropUnsyncedWrites();
    vfs.lift();
    SqliteDBWrapper after;
    ASSERT_EQ(after.openConnection(vosk::toWide(file)), 0);
    ValueList rows;
    ASSERT_EQ(after.queryValues(rows, std::string("SELECT COUNT(*) FROM t")), 0) << after.lastError();
    EXPECT_EQ(rows, ValueList{c.rowsAfterwards});
    rows.clear();
    ASSERT_EQ(after.queryValues(rows, std::string("PRAGMA integrity_check")), 0);
    EXPECT_EQ(rows, ValueList{"ok"});
    after.closeConnection();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  }
}

// A reader on a connection of its own, with no busy timeout at all, reads
// while the engine commits post after post: in the log it never meets
// SQLITE_BUSY. (The rollback journal's figure is printed beside it.)
class JournalReaderTest : public JournalModeTest, public ::testing::WithParamInterface<JournalMode> {};

TEST_P(JournalReaderTest, AReaderDoesNotWaitForTheWriter) {
  std::optional<ScopedJournalVariable> rollback;
  if (GetParam() == JournalMode::kRollback) rollback.emplace("rollback");
  ASSERT_TRUE(manager().initializeDatabase(user()));
  post(0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbFile().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(raw, sqlite3_close);

  // Prepared while nobody writes: preparing reads the schema, which in the
  // rollback journal can itself be busy.
  sqlite3_stmt* rawStatement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT COUNT(*) FROM NotificationData", -1, &rawStatement, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> count(rawStatement, sqlite3_finalize);

  constexpr int kPosts = 400;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kPosts; ++i) post(i);
    done.store(true);
  });
  int reads = 0;
  int busy = 0;
  int64_t lastCount = 0;
  while (!done.load() || reads == 0) {
    const int rc = sqlite3_step(count.get());
    if (rc == SQLITE_ROW) {
      const int64_t rows = sqlite3_column_int64(count.get(), 0);
      EXPECT_GE(rows, lastCount) << "a reader sees commits in order";
      lastCount = rows;
      ++reads;
    } else if (rc == SQLITE_BUSY) {
      ++busy;
    } else {
      ADD_FAILURE() << "read failed: " << rc;
      break;
    }
    (void)sqlite3_reset(count.get());
  }
  writer.join();
  std::printf("[ figures ] reader beside %d posts (%s): reads=%d busy=%d\n", kPosts,
              GetParam() == JournalMode::kWal ? "wal" : "rollback", reads, busy);
  EXPECT_GT(reads, 0);
  if (GetParam() == JournalMode::kWal) {
    EXPECT_EQ(busy, 0);
  }
  count.reset();
  reader.reset();
  manager().closeDatabase();
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalReaderTest, ::testing::Values(JournalMode::kWal, JournalMode::kRollback),
                         [](const auto& info) { return info.param == JournalMode::kWal ? "Wal" : "Rollback"; });

TEST(FileSystemTypeTest, ClassifiesTheTypes) {
  const struct {
    uint64_t type;
    FileSystemKind kind;
  } kCases[] = {
      {0xEF53, FileSystemKind::kLocal},        // ext4
      {0x58465342, FileSystemKind::kLocal},    // xfs
      {0x9123683E, FileSystemKind::kLocal},    // btrfs
      {0x01021994, FileSystemKind::kLocal},    // tmpfs
      {0x65735546, FileSystemKind::kFuse},     // fuse
      {0x6969, FileSystemKind::kNetwork},      // nfs
      {0xFE534D42, FileSystemKind::kNetwork},  // smb2
      {0x00C36400, FileSystemKind::kNetwork},  // ceph
  };
  for (const auto& c : kCases) EXPECT_EQ(classifyFileSystemType(c.type).kind, c.kind) << std::hex << c.type;
  // The real file system of a temporary folder is one the test can tell.
  wexa_test::TempDir dir;
  EXPECT_NE(fileSystemOf(vosk::toWide(dir.path())).kind, FileSystemKind::kUnknown);
  EXPECT_EQ(fileSystemOf(vosk::toWide(dir.file("missing/folder"))).kind, FileSystemKind::kUnknown);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
