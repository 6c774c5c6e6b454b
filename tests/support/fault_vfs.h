// FaultVfs: a SQLite VFS over the process's default one that fails chosen
// file operations and can forget what was never synced, in the manner of
// leveldb's fault-injection test environment.
//
// Every file SQLite opens while the VFS is the default goes through it: the
// engine's database, its rollback journal or its write-ahead log (whose
// shared-memory index is the real VFS's), the temporary files of VACUUM. Writes,
// syncs and reads are counted; failAt() makes the nth one from now fail
// (once, or that one and every later one) with SQLite's I/O error of that
// kind, or with the code given; a read failed with SQLITE_IOERR_SHORT_READ
// returns zeros, as a read that got 0 bytes does. Each write that has not been synced yet is
// remembered with the bytes it replaced, so dropUnsyncedWrites() can put
// every file back as it was at its last sync: what a machine that stops
// keeps on its disk. The write-ahead log is such a file: frames written but
// not synced are lost, as are unsynced writes of the database (a checkpoint
// that copied frames in without its sync).
//
// The store's own file moves (the rebuilt file taking the damaged one's
// place, vosk::replaceFile) go through the VFS too while it exists: the move
// and the folder's sync count as operations kRename and kFolderSync, can
// fail, and stop with the machine at freeze(); a move whose folder was not
// synced afterwards is undone by dropUnsyncedWrites(), the replaced file
// coming back as it was.
//
// The engine and the test share one SQLite library (the plug-in links the
// system's shared one), so a FaultVfs made the default in the test process
// is the one the plug-in's connections use.
//
//   FaultVfs vfs;                                   // registered as default
//   vfs.failAt(FaultVfs::Op::kSync, 1, FaultVfs::Mode::kOnce);
//   EXPECT_FALSE(store.createNotification(n));      // its COMMIT could not
//   sync vfs.lift();
//
// Thread model: any thread; the engine's worker calls it while the test arms
// it. One FaultVfs at a time per process.
#ifndef WEXA_TESTS_SUPPORT_FAULT_VFS_H_
#define WEXA_TESTS_SUPPORT_FAULT_VFS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3_vfs;
struct sqlite3_file;

namespace wexa_test {

class FaultVfs {
 public:
  enum class Op { kWrite, kSync, kRead, kRename, kFolderSync };
  // kCrash: that operation and every write and sync after it fail, as on a
  // machine that stops there (see freeze()).
  enum class Mode { kOnce, kFromThenOn, kCrash };

  // Registers the VFS as "wexa-fault" over the current default, and makes
  // it the default when `makeDefault`. Without `sharedMemory` its files have
  // no shared-memory methods, and SQLite refuses them the write-ahead log.
  explicit FaultVfs(bool makeDefault = true, bool sharedMemory = true);
  // Unregisters it; the previous default is the default again. Files still
  // open through it must have been closed.
  ~FaultVfs();
  FaultVfs(const FaultVfs &) = delete;
  FaultVfs &operator=(const FaultVfs &) = delete;

  static constexpr char kName[] = "wexa-fault";

  // Operations of this kind since construction.
  [[nodiscard]] uint64_t count(Op op) const;
  // Bytes written to any file through the VFS since construction.
  [[nodiscard]] uint64_t bytesWritten() const;
  // The nth operation of kind `op` from now on (1: the next one) fails with
  // `code`, or with SQLite's I/O error of that kind when `code` is 0. With
  // `pathSuffix`, only operations on files whose path ends with it count
  // and fail (for a move: the path moved to). One fault is armed at a time;
  // arming replaces the one before.
  void failAt(Op op, uint64_t n, Mode mode, int code = 0, std::string pathSuffix = {});
  // Disarms the fault; operations succeed again.
  void lift();
  // Operations failed so far.
  [[nodiscard]] uint64_t faultsInjected() const;
  // From now on every write and sync fails, as on a machine that has stopped;
  // lift() ends it.
  void freeze();
  // Puts every file written through the VFS back to its content at its last
  // sync (files since deleted stay deleted) and forgets the writes. Call it
  // when no connection is open, after freeze().
  void dropUnsyncedWrites();

  [[nodiscard]] bool sharedMemory() const { return sharedMemory_; }
  // Makes the files answer SQLITE_FCNTL_HAS_MOVED as a VFS that cannot tell
  // (SQLITE_NOTFOUND): SQLite then takes a file that was moved for the one
  // at its path, as it does wherever the VFS gives no answer.
  void hideMoves(bool hide) { hideMoves_.store(hide); }
  [[nodiscard]] bool movesHidden() const { return hideMoves_.load(); }

  // For the file methods: whether this operation on `path` (null for a
  // file without a name) fails, and with what code.
  [[nodiscard]] int nextResult(Op op, const std::string *path);
  // For the file moves: remembers what a move of `from` over `to` replaces,
  // and forgets the moves into a folder that is synced.
  void moving(const std::string &from, const std::string &to);
  void folderSynced(const std::string &to);
  // Remembers the bytes a write or truncation of `path` replaces.
  void rememberUnsynced(const std::string &path, sqlite3_file *real, int64_t offset, int64_t length);
  void synced(const std::string &path);
  void wrote(int64_t bytes);

 private:
  struct Undo {
    int64_t offset = 0;
    std::string before;  // the bytes that were there (up to the file's size then)
  };
  struct Unsynced {
    int64_t syncedSize = -1;  // the file's size at its last sync
    std::vector<Undo> undo;
  };

  struct Move {
    std::string from;
    std::string to;
    bool replaced = false;  // whether a file was at `to`
    std::string before;     // its content
  };

  const bool sharedMemory_;
  mutable std::mutex mu_;
  uint64_t counts_[5] = {0, 0, 0, 0, 0};
  bool armed_ = false;
  std::atomic<bool> hideMoves_{false};
  bool frozen_ = false;
  Op op_ = Op::kWrite;
  uint64_t failAfter_ = 0;  // matching operations before the one that fails
  uint64_t seen_ = 0;       // matching operations since arming
  std::string pathSuffix_;
  std::vector<Move> unsyncedMoves_;
  Mode mode_ = Mode::kOnce;
  int code_ = 0;
  uint64_t injected_ = 0;
  uint64_t bytesWritten_ = 0;
  std::map<std::string, Unsynced> unsynced_;

  sqlite3_vfs *base_ = nullptr;
  sqlite3_vfs *vfs_ = nullptr;  // owned, freed in the destructor
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_FAULT_VFS_H_
