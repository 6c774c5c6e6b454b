// The journal of the store's connection: a write-ahead log with every commit
// synced where that is safe, the rollback journal elsewhere.
//
// With the write-ahead log a commit is one sync of the "-wal" file instead of
// the rollback journal's two, and readers (the tools, a second host) read
// while the engine writes. It needs a "-shm" file that every connection maps
// into memory and locks: on a network or FUSE file system those maps and
// locks are not shared between machines, or not reliably, and SQLite's own
// advice is to keep the rollback journal there. So the store's file has, on
// a local file system,
//   DUVData.db, DUVData.db-wal (the log, under kWalSizeLimitBytes once
//   checkpointed), DUVData.db-shm (the log's index)
// while a connection is open, and DUVData.db alone once it is closed; on any
// other file system DUVData.db with DUVData.db-journal during a write.
//
//   const JournalMode mode = applyJournalMode(db, path);   // after each open
//   ...
//   checkpointJournal(db);                                 // before a close
//
// Stateless apart from the test hook; any thread, one connection at a time.
#ifndef WEXA_STORE_JOURNAL_MODE_H_
#define WEXA_STORE_JOURNAL_MODE_H_

#include <cstdint>
#include <optional>
#include <string>

namespace zendrel::NotificationEngine {

class SqliteDBWrapper;

enum class JournalMode { kWal, kRollback };

// journal_size_limit: the write-ahead log is cut back to this size when it
// starts over after a checkpoint. SQLite checkpoints by itself once the log
// holds 1 000 pages (4 MiB at the store's page size), so the file stays
// below this bound unless a single transaction is larger.
inline constexpr int64_t kWalSizeLimitBytes = 8 * 1024 * 1024;
// Set to "rollback", the store keeps the rollback journal wherever it is.
inline constexpr char kJournalVariable[] = "WEXA_STORE_JOURNAL";

// Whether the write-ahead log is safe for a store in `folder`: false, with
// the reason in words, when the folder's file system is a network or FUSE
// one, when it cannot be told, or when kJournalVariable asks for the
// rollback journal.
[[nodiscard]] bool walIsSafeFor(const std::u16string& folder, std::u16string& reason);

// Puts the open connection `db` of the store at `path` in the write-ahead log
// with synchronous=FULL and journal_size_limit, or, where walIsSafeFor() says
// no or SQLite refuses the mode, in the rollback journal (DELETE) with
// synchronous=FULL; the fallback is one level-30 line with the reason. The
// "-wal" and "-shm" files are made the user's alone. Returns the mode the
// connection is in: a file that another connection keeps in the log stays in
// it (said in the line). No transaction may be open.
[[nodiscard]] JournalMode applyJournalMode(SqliteDBWrapper& db, const std::u16string& path);

// Copies the write-ahead log into the database and cuts it to nothing
// (wal_checkpoint(TRUNCATE)), so that the file is whole by itself; nothing
// in the rollback journal. A checkpoint that another connection's read
// holds up is logged at level 30, a failure at level 40; either leaves every
// commit where it is, in the log. False in those cases.
bool checkpointJournal(SqliteDBWrapper& db);

// Copies every commit of the write-ahead log into the database without
// waiting for the log's writer (wal_checkpoint(PASSIVE)), so that the file
// holds them even without its log beside it. True when nothing is left
// only in the log (always in the rollback journal); false when a reader
// held part of it up or the checkpoint failed: the log must then stay with
// its file.
[[nodiscard]] bool logCopiedIntoFile(SqliteDBWrapper& db);

// The platform's part: what kind of file system holds `folder`, from statfs
// on Linux and from the drive type on Windows.
enum class FileSystemKind { kLocal, kNetwork, kFuse, kUnknown };
struct FileSystemInfo {
  FileSystemKind kind = FileSystemKind::kUnknown;
  std::u16string name;  // "nfs", "fuse", "remote drive", or the raw type in hex
};
[[nodiscard]] FileSystemInfo fileSystemOf(const std::u16string& folder);
// The kind of a raw type: statfs's f_type on Linux, GetDriveType's result on
// Windows.
[[nodiscard]] FileSystemInfo classifyFileSystemType(uint64_t type);
// Makes fileSystemOf() report `type` for every folder (nullopt: the real
// one).
void setFileSystemTypeForTesting(std::optional<uint64_t> type);

namespace journal_internal {
// What setFileSystemTypeForTesting() set, for the platform's part.
[[nodiscard]] std::optional<uint64_t> fileSystemTypeForTesting();
}  // namespace journal_internal

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_JOURNAL_MODE_H_
