// StoreFile: the life of the store's file on disk, apart from what it holds.
// The local data manager keeps the queries and the session; what happens to
// the file itself (how it is opened, whose it is, putting it out of the way,
// looking again before calling it damaged, telling whether the file at the
// path is still the one opened, and when a heal that failed may be tried
// again) is decided here, and the heal of a file found damaged while in use
// (the second look, the copy under the exclusive lock, keeping the old file
// aside, the move) is StoreHeal's (store_heal.h). The local data manager
// asks for them and opens the store anew afterwards.
//
// What it promises:
//  - No file of the store is ever deleted. A file that cannot serve as the
//    store is set aside: moved, together with the files SQLite keeps beside
//    it (kCompanionSuffixes), to "<name>.damaged-<UTC time>" in the same
//    folder, private to the user, and named at level 50 with the reason. A
//    file that a heal replaces keeps a second name there before the copy
//    takes its place. Of the files set aside the kSetAsideKept newest stay;
//    an older one goes only after a newer one is safely set aside.
//  - A fault is not damage. lookAgain() reads the file on a connection of
//    its own, with a page cache of its own; damage counts only when that
//    look meets it too. A read error, a short read or a busy file says
//    nothing about what the file holds.
//  - A file at the path that is no longer the one that was opened (another
//    process healed the store and put a new file there) is told apart by
//    its identity: the device and inode, or the volume and file id.
//  - A heal that failed for a reason other than damage waits before the
//    next try: 1 minute, doubling up to an hour, and never more than
//    kAttemptsPerWindow tries start within kAttemptWindowMs, so that a heal
//    that keeps failing writes at most that many copies of the store in
//    that time.
//
// What it never does: delete a store file, write into a file it set aside,
// follow a link in the store's place, or move a file over another one.
// The copies a heal makes (the "-rebuild" files) are removed only by the
// heal that made them (StoreHeal), never here.
//
// Nothing here opens a descriptor of a store file while a connection may
// hold locks on it (POSIX drops a process's locks on a file at the close of
// any descriptor of it): identities are read with lstat, second names are
// links, and the copy made where a file system has no links is made before
// a heal takes the file's lock.
//
// Thread model: stateless functions, any thread; a HealSchedule belongs to
// its owner's lock.
//
//   const std::u16string aside = StoreFile::setAside(path, "it is not a database");
//   if (aside.empty()) return keepTheFile();  // logged; nothing moved
//   if (StoreFile::lookAgain(path, /*full=*/false, code, finding) == StoreFile::Look::kDamaged) heal();
#ifndef WEXA_STORE_STORE_FILE_H_
#define WEXA_STORE_STORE_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zendrel::NotificationEngine {

class SqliteDBWrapper;

class StoreFile {
 public:
  StoreFile() = delete;

  // The one way a store file is opened: the store itself, a file set aside
  // or kept aside, a copy a heal makes. Opens `path` without following a
  // link there (links in the folders above it are the user's and are
  // followed), makes the file the user's alone (a level-50 line and
  // SQLITE_PERM when that fails) and turns on secure_delete for the
  // connection. 0, or the SQLite code of the open.
  [[nodiscard]] static int32_t open(SqliteDBWrapper& db, const std::u16string& path);
  // Whether the file's header marks it as one this SQLite may not write (a
  // file format write version above 2): SQLite then opens it read-only,
  // whatever the permissions. In a file of ours that byte is damage.
  [[nodiscard]] static bool headerForbidsWriting(const std::u16string& path);
  // Before anything of the store is created, written or moved: the folders
  // `folders` below `dataFolder`, the file `name` in the last of them and
  // its companions belong to the effective user and no other account may
  // write them (store_files.h). False, with a level-50 line naming the path
  // and the reason, when they do not.
  [[nodiscard]] static bool isTheUsers(const std::u16string& dataFolder, const std::vector<std::u16string>& folders,
                                       const std::u16string& name);

  // What SQLite names the files it keeps beside a database, after the
  // database's own name: the rollback journal, and the write-ahead log with
  // its index. Everything below moves them with the database: a log holds
  // commits that its file does not hold yet.
  static constexpr std::array<const char16_t*, 3> kCompanionSuffixes = {u"-journal", u"-wal", u"-shm"};
  // "<name>" + kSetAsideInfix + "<UTC time>": a file set aside.
  static constexpr char16_t kSetAsideInfix[] = u".damaged-";
  static constexpr std::size_t kSetAsideKept = 3;

  // Moves whatever is at `path` (a file, a link, a folder) and its
  // companions aside, then lets go of the oldest set-aside files beyond
  // kSetAsideKept. The new path, logged at level 50 with `reason`; empty
  // when nothing could be moved (logged at level 40): the file then stays.
  [[nodiscard]] static std::u16string setAside(const std::u16string& path, const std::string& reason);
  // The same for a file that stays where it is, for a heal about to put a
  // copy in its place: the set-aside name is a second link to the file (a
  // copy where the file system has no links). Empty (logged at level 40)
  // when neither could be made. The caller moves the companions
  // (moveCompanions) once no other process can be writing with them, names
  // the file (keptAside) once the copy is in place, or takes the second
  // name back (notKeptAside) when it is not.
  [[nodiscard]] static std::u16string keepAside(const std::u16string& path);
  // Moves each companion of `from` that exists to the same companion of
  // `to` (logged at level 40 when one cannot be moved).
  static void moveCompanions(const std::u16string& from, const std::u16string& to);
  // The level-50 line of a file kept aside by keepAside().
  static void keptAside(const std::u16string& path, const std::u16string& aside, const std::string& reason);
  // The same for a file that a sign-in set aside so, with the line of
  // setAside(): a new file with what it still gave has taken its place.
  static void keptAsideAtOpen(const std::u16string& path, const std::u16string& aside, const std::string& reason);
  // Removes the name keepAside() gave while the file it was made from is
  // still at `path`: nothing of it is lost with the second name.
  static void notKeptAside(const std::u16string& path, const std::u16string& aside);
  // The files set aside from `path`, oldest first (companions left out).
  [[nodiscard]] static std::vector<std::u16string> setAsideFiles(const std::u16string& path);

  // Which file a path names: equal for the same file, different once
  // another file took its place.
  struct Identity {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const Identity&) const = default;
  };
  // nullopt when nothing (or nothing readable) is at `path`. A link there is
  // not followed.
  [[nodiscard]] static std::optional<Identity> identityOf(const std::u16string& path);

  // What a second look at the file found.
  enum class Look {
    kWhole,      // the check passed: what was met before was a passing fault
    kDamaged,    // the check found damage (`finding` says what)
    kCannotTell  // the check could not run or read (busy, an I/O error)
  };
  // Opens `path` on a connection of its own (not following a link), runs
  // PRAGMA quick_check, or integrity_check when `full`, and closes it.
  // `code` is SQLite's code of a check that failed to run.
  [[nodiscard]] static Look lookAgain(const std::u16string& path, bool full, int32_t& code, std::string& finding);

  // When a heal that failed may be tried again. Times are the caller's
  // milliseconds of a clock that only goes forward.
  class HealSchedule {
   public:
    static constexpr int64_t kFirstWaitMs = 60 * 1000;
    static constexpr int64_t kLongestWaitMs = 60 * 60 * 1000;
    static constexpr std::size_t kAttemptsPerWindow = 3;
    static constexpr int64_t kAttemptWindowMs = 10 * 60 * 1000;

    // Whether a heal may start at `nowMs`.
    [[nodiscard]] bool due(int64_t nowMs) const;
    // A heal starts at `nowMs`.
    void started(int64_t nowMs);
    // The heal that started last failed for a reason other than damage.
    void failed(int64_t nowMs);
    // The next heal may start at once (a sign-in, a heal that finished).
    void reset();
    // Whether the heal that is due follows one that failed.
    [[nodiscard]] bool retrying() const { return waitMs_ != 0; }

   private:
    int64_t waitMs_ = 0;
    int64_t notBeforeMs_ = 0;
    bool waiting_ = false;
    std::deque<int64_t> starts_;
  };
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_STORE_FILE_H_
