/*
 * Puts an SQLite VFS in front of the default one, so that a test can make chosen operations fail
 * or lose what was not synced, as a crash would. Reads, writes and syncs first ask nextResult for
 * a verdict and then go on to the real file. Before a write or truncation the old bytes are noted
 * under the file's path, and a successful sync forgets them; file moves are noted likewise until
 * their folder is synced. dropUnsyncedWrites plays back whatever is still noted. Connections must
 * be closed before the FaultVfs is destroyed, since their files point back to it.
 */
#include "support/fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "utils/file_utils.h"

namespace wexa_test {
namespace {

// Our file object; the default VFS's own file object follows it in the
// same allocation.
struct FaultFile {
  // Must stay the first member: SQLite only knows the sqlite3_file, and asFault casts that pointer
  // to the whole struct.
  sqlite3_file base;
  FaultVfs *owner;
  std::string *path;  // owned; null for files without a name
  // Points into the same allocation, just past this struct, so it is closed but not freed on its
  // own.
  sqlite3_file *real;
};

FaultVfs *ownerOf(sqlite3_vfs *vfs) { return static_cast<FaultVfs *>(vfs->pAppData); }
sqlite3_vfs *baseOf(sqlite3_vfs *vfs);
FaultFile *asFault(sqlite3_file *file) { return reinterpret_cast<FaultFile *>(file); }

// Frees only the path; the memory of the file object belongs to SQLite.
int faultClose(sqlite3_file *file) {
  FaultFile *f = asFault(file);
  const int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  delete f->path;
  f->path = nullptr;
  return rc;
}

int faultRead(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset) {
  FaultFile *f = asFault(file);
  // The verdict comes before the real call, so a read chosen to fail does not touch the file.
  if (const int rc = f->owner->nextResult(FaultVfs::Op::kRead, f->path); rc != SQLITE_OK) {
    // A read that returns 0 bytes: SQLite's own file layer hands such a
    // read back zero-filled, as here.
    if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, static_cast<std::size_t>(amount));
    return rc;
  }
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

int faultWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset) {
  FaultFile *f = asFault(file);
  if (const int rc = f->owner->nextResult(FaultVfs::Op::kWrite, f->path); rc != SQLITE_OK) return rc;
  // Must come before the write, because it reads the bytes about to be replaced. If the write then
  // fails, the entry merely puts back what was there. Files without a name are not tracked.
  if (f->path != nullptr) f->owner->rememberUnsynced(*f->path, f->real, offset, amount);
  const int rc = f->real->pMethods->xWrite(f->real, data, amount, offset);
  if (rc == SQLITE_OK) f->owner->wrote(amount);
  return rc;
}

// Counts as a write. Only the part cut off is noted: shrinking 8192 bytes to 4096 saves 4096 bytes
// from offset 4096, while a size at or above the current one saves nothing.
int faultTruncate(sqlite3_file *file, sqlite3_int64 size) {
  FaultFile *f = asFault(file);
  if (const int rc = f->owner->nextResult(FaultVfs::Op::kWrite, f->path); rc != SQLITE_OK) return rc;
  if (f->path != nullptr) {
    sqlite3_int64 current = 0;
    if (f->real->pMethods->xFileSize(f->real, &current) == SQLITE_OK && current > size) {
      f->owner->rememberUnsynced(*f->path, f->real, size, current - size);
    }
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int faultSync(sqlite3_file *file, int flags) {
  FaultFile *f = asFault(file);
  if (const int rc = f->owner->nextResult(FaultVfs::Op::kSync, f->path); rc != SQLITE_OK) return rc;
  const int rc = f->real->pMethods->xSync(f->real, flags);
  // Only a sync that succeeded makes the writes durable; after a failed one they can still be
  // dropped.
  if (rc == SQLITE_OK && f->path != nullptr) f->owner->synced(*f->path);
  return rc;
}

// Size and lock calls are forwarded without being counted, so they go on working while writes are
// frozen.
int faultFileSize(sqlite3_file *file, sqlite3_int64 *size) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xFileSize(f->real, size);
}
int faultLock(sqlite3_file *file, int level) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xLock(f->real, level);
}
int faultUnlock(sqlite3_file *file, int level) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xUnlock(f->real, level);
}
int faultCheckReservedLock(sqlite3_file *file, int *out) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}
int faultFileControl(sqlite3_file *file, int op, void *arg) {
  FaultFile *f = asFault(file);
  // SQLite reads SQLITE_NOTFOUND as a request the VFS does not support, and then assumes the file
  // is still where it was opened.
  if (op == SQLITE_FCNTL_HAS_MOVED && f->owner->movesHidden()) return SQLITE_NOTFOUND;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int faultSectorSize(sqlite3_file *file) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int faultDeviceCharacteristics(sqlite3_file *file) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// The write-ahead log's index lives in shared memory that every connection
// maps: it is the real VFS's, and never reaches the disk as such (SQLite
// builds it again from the log after a crash), so it is forwarded as it is.
int faultShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **out) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}
int faultShmLock(sqlite3_file *file, int offset, int n, int flags) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void faultShmBarrier(sqlite3_file *file) {
  FaultFile *f = asFault(file);
  f->real->pMethods->xShmBarrier(f->real);
}
int faultShmUnmap(sqlite3_file *file, int deleteFlag) {
  FaultFile *f = asFault(file);
  return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

// Version 2: shared memory for the write-ahead log, and no memory mapping
// of the database, so every page goes through xRead and xWrite.
const sqlite3_io_methods kFaultMethods = {
    2,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    nullptr,
    nullptr,
};

// Version 1, without shared memory (SQLite reads no method past the
// version's own): SQLite then refuses the write-ahead log.
const sqlite3_io_methods kFaultMethodsWithoutShm = [] {
  // kFaultMethods is defined above in the same file, so it is filled in before this copy is taken.
  sqlite3_io_methods methods = kFaultMethods;
  methods.iVersion = 1;
  return methods;
}();

// The default VFS is kept in the slot after ours.
struct VfsPair {
  // Must stay the first member, since baseOf and the destructor cast the sqlite3_vfs pointer back
  // to the pair.
  sqlite3_vfs vfs;
  sqlite3_vfs *base;
};
sqlite3_vfs *baseOf(sqlite3_vfs *vfs) { return reinterpret_cast<VfsPair *>(vfs)->base; }

// SQLite passes in szOsFile bytes, enough for our struct and the real file object behind it. Our
// pMethods stays null until the real open has succeeded, so SQLite does not call faultClose on a
// file that failed to open.
int faultOpen(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags) {
  sqlite3_vfs *base = baseOf(vfs);
  FaultFile *f = asFault(file);
  f->base.pMethods = nullptr;
  f->owner = ownerOf(vfs);
  f->path = nullptr;
  f->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(f) + sizeof(FaultFile));
  // Zeroed so that a null pMethods after a failed open reliably means there is nothing to close.
  std::memset(f->real, 0, static_cast<std::size_t>(base->szOsFile));
  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // SQLite calls xClose only when pMethods is set; a half-opened file of
    // the default VFS is closed here.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  if (name != nullptr) f->path = new std::string(name);
  // The table is chosen per file at opening, which decides whether this connection can use the
  // write-ahead log.
  f->base.pMethods = f->owner->sharedMemory() ? &kFaultMethods : &kFaultMethodsWithoutShm;
  return SQLITE_OK;
}

int faultDelete(sqlite3_vfs *vfs, const char *name, int syncDir) {
  // A deletion is kept at a crash; a file made later under the same name
  // starts afresh.
  if (name != nullptr) ownerOf(vfs)->synced(name);
  return baseOf(vfs)->xDelete(baseOf(vfs), name, syncDir);
}
// The forwarding functions pass the base VFS as the first argument, not ours, because its methods
// expect their own object there.
int faultAccess(sqlite3_vfs *vfs, const char *name, int flags, int *out) {
  return baseOf(vfs)->xAccess(baseOf(vfs), name, flags, out);
}
int faultFullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out) {
  return baseOf(vfs)->xFullPathname(baseOf(vfs), name, size, out);
}
void *faultDlOpen(sqlite3_vfs *vfs, const char *name) { return baseOf(vfs)->xDlOpen(baseOf(vfs), name); }
void faultDlError(sqlite3_vfs *vfs, int size, char *out) { baseOf(vfs)->xDlError(baseOf(vfs), size, out); }
void (*faultDlSym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void) {
  return baseOf(vfs)->xDlSym(baseOf(vfs), handle, symbol);
}
void faultDlClose(sqlite3_vfs *vfs, void *handle) { baseOf(vfs)->xDlClose(baseOf(vfs), handle); }
int faultRandomness(sqlite3_vfs *vfs, int size, char *out) { return baseOf(vfs)->xRandomness(baseOf(vfs), size, out); }
int faultSleep(sqlite3_vfs *vfs, int micros) { return baseOf(vfs)->xSleep(baseOf(vfs), micros); }
int faultCurrentTime(sqlite3_vfs *vfs, double *out) { return baseOf(vfs)->xCurrentTime(baseOf(vfs), out); }
int faultGetLastError(sqlite3_vfs *vfs, int size, char *out) {
  return baseOf(vfs)->xGetLastError(baseOf(vfs), size, out);
}
int faultCurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *out) {
  sqlite3_vfs *base = baseOf(vfs);
  // A version 1 VFS has no such field, so the version is checked before the pointer is read. The
  // fallback turns days into milliseconds: 2.5 days become 216000000.
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) return base->xCurrentTimeInt64(base, out);
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

int defaultCode(FaultVfs::Op op) {
  switch (op) {
    case FaultVfs::Op::kWrite:
      return SQLITE_IOERR_WRITE;
    case FaultVfs::Op::kSync:
      return SQLITE_IOERR_FSYNC;
    case FaultVfs::Op::kRead:
      return SQLITE_IOERR_READ;
    case FaultVfs::Op::kRename:
    case FaultVfs::Op::kFolderSync:
      return SQLITE_IOERR;
  }
  return SQLITE_IOERR;
}

// An empty suffix matches any text; "store.db-wal" ends with "-wal", but a text shorter than the
// suffix does not match.
bool endsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "/a/b.db" gives "/a"; a name without a slash gives an empty string.
std::string folderOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Brings the steps of a file replacement under the same fault rules as SQLite's own operations.
// Both steps are matched by the target path, so a path suffix given to failAt must fit the new
// name. Any injected code comes back as EIO, and a failed step is not noted as done.
int replaceStep(vosk::ReplaceStep step, const std::string &from, const std::string &to, void *context) {
  auto *vfs = static_cast<FaultVfs *>(context);
  const bool move = step == vosk::ReplaceStep::kMove;
  if (vfs->nextResult(move ? FaultVfs::Op::kRename : FaultVfs::Op::kFolderSync, &to) != SQLITE_OK) return EIO;
  if (move) {
    vfs->moving(from, to);
  } else {
    vfs->folderSynced(to);
  }
  return 0;
}

}  // namespace

FaultVfs::FaultVfs(bool makeDefault, bool sharedMemory) : sharedMemory_(sharedMemory) {
  if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("sqlite3_initialize failed");
  // Must be looked up before ours is registered, which may take over as the default.
  base_ = sqlite3_vfs_find(nullptr);
  if (base_ == nullptr) throw std::runtime_error("no default SQLite VFS");
  auto *pair = new VfsPair{};
  pair->base = base_;
  sqlite3_vfs &v = pair->vfs;
  // Version 2 adds xCurrentTimeInt64; the system call methods of version 3 are not offered.
  v.iVersion = 2;
  // SQLite allocates this much for a file, so it must cover both our struct and the real VFS's
  // object.
  v.szOsFile = static_cast<int>(sizeof(FaultFile)) + base_->szOsFile;
  v.mxPathname = base_->mxPathname;
  v.zName = kName;
  v.pAppData = this;
  v.xOpen = faultOpen;
  v.xDelete = faultDelete;
  v.xAccess = faultAccess;
  v.xFullPathname = faultFullPathname;
  v.xDlOpen = faultDlOpen;
  v.xDlError = faultDlError;
  v.xDlSym = faultDlSym;
  v.xDlClose = faultDlClose;
  v.xRandomness = faultRandomness;
  v.xSleep = faultSleep;
  v.xCurrentTime = faultCurrentTime;
  v.xGetLastError = faultGetLastError;
  v.xCurrentTimeInt64 = faultCurrentTimeInt64;
  vfs_ = &pair->vfs;
  // The destructor does not run when a constructor throws, so the pair is freed here. The hook is
  // set only after this succeeds, so it cannot be left pointing at an object that was never
  // finished.
  if (sqlite3_vfs_register(vfs_, makeDefault ? 1 : 0) != SQLITE_OK) {
    delete pair;
    vfs_ = nullptr;
    throw std::runtime_error("sqlite3_vfs_register failed");
  }
  vosk::setReplaceStepHookForTesting(replaceStep, this);
}

FaultVfs::~FaultVfs() {
  if (vfs_ == nullptr) return;
  // Hook and registration go before the pair is freed, so that neither can lead to freed memory.
  vosk::setReplaceStepHookForTesting(nullptr, nullptr);
  sqlite3_vfs_unregister(vfs_);
  // Unregistering the default makes another one the default; put back the
  // one that was.
  sqlite3_vfs_register(base_, 1);
  delete reinterpret_cast<VfsPair *>(vfs_);
}

void FaultVfs::wrote(int64_t bytes) {
  std::lock_guard<std::mutex> guard(mu_);
  bytesWritten_ += static_cast<uint64_t>(bytes);
}

uint64_t FaultVfs::bytesWritten() const {
  std::lock_guard<std::mutex> guard(mu_);
  return bytesWritten_;
}

uint64_t FaultVfs::count(Op op) const {
  std::lock_guard<std::mutex> guard(mu_);
  return counts_[static_cast<int>(op)];
}

// Arms one fault, replacing an earlier one, and starts counting matches afresh; the totals in
// counts_ and injected_ are kept. With n = 3, failAfter_ is 2: two matching operations pass and
// the third fails. An n of 0 acts like 1, and a code of 0 selects the usual error for the
// operation.
void FaultVfs::failAt(Op op, uint64_t n, Mode mode, int code, std::string pathSuffix) {
  std::lock_guard<std::mutex> guard(mu_);
  armed_ = true;
  op_ = op;
  failAfter_ = (n == 0 ? 1 : n) - 1;
  seen_ = 0;
  pathSuffix_ = std::move(pathSuffix);
  mode_ = mode;
  code_ = code != 0 ? code : defaultCode(op);
}

// Ends a freeze as well as an armed fault, but does not drop or restore any data.
void FaultVfs::lift() {
  std::lock_guard<std::mutex> guard(mu_);
  armed_ = false;
  frozen_ = false;
}

uint64_t FaultVfs::faultsInjected() const {
  std::lock_guard<std::mutex> guard(mu_);
  return injected_;
}

void FaultVfs::freeze() {
  std::lock_guard<std::mutex> guard(mu_);
  frozen_ = true;
}

// Decides the result of one operation. It is counted first, so count includes attempts that are
// then refused. While frozen, everything except reads fails, whatever fault is armed.
int FaultVfs::nextResult(Op op, const std::string *path) {
  std::lock_guard<std::mutex> guard(mu_);
  ++counts_[static_cast<int>(op)];
  if (frozen_ && op != Op::kRead) {
    ++injected_;
    return defaultCode(op);
  }
  if (!armed_ || op != op_) return SQLITE_OK;
  // Filtered before seen_ is raised, so only operations on matching files count towards n. A file
  // without a name cannot match a suffix.
  if (!pathSuffix_.empty() && (path == nullptr || !endsWith(*path, pathSuffix_))) return SQLITE_OK;
  if (seen_++ < failAfter_) return SQLITE_OK;
  // In a mode other than kOnce and kCrash the fault stays armed, and since seen_ has passed the
  // limit, later matches fail too.
  if (mode_ == Mode::kOnce) armed_ = false;
  // A crash returns the default error instead of code_, and the freeze then refuses all further
  // writes, syncs, renames and folder syncs until lift.
  if (mode_ == Mode::kCrash) {
    armed_ = false;
    frozen_ = true;
    ++injected_;
    return defaultCode(op);
  }
  ++injected_;
  return code_;
}

// Saves the bytes that a write or truncation is about to change. Only those inside the file exist:
// for 4096 bytes at offset 2048 of a 4096-byte file, 2048 are saved, and the growth is undone by
// cutting the file back to its synced size.
void FaultVfs::rememberUnsynced(const std::string &path, sqlite3_file *real, int64_t offset, int64_t length) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) size = 0;
  Undo undo;
  undo.offset = offset;
  if (offset < size) {
    const int64_t available = std::min<int64_t>(length, size - offset);
    undo.before.resize(static_cast<std::size_t>(available));
    // A short read fills the rest with zeros, which is what it held.
    (void)real->pMethods->xRead(real, undo.before.data(), static_cast<int>(available), offset);
  }
  std::lock_guard<std::mutex> guard(mu_);
  Unsynced &file = unsynced_[path];
  // A negative size means not yet recorded. Only the first change since the last sync sets it, so
  // later growth does not alter the size to return to.
  if (file.syncedSize < 0) file.syncedSize = size;
  file.undo.push_back(std::move(undo));
}

void FaultVfs::synced(const std::string &path) {
  std::lock_guard<std::mutex> guard(mu_);
  unsynced_.erase(path);
}

// Must run while the old target is still in place, since its contents are read here to be restored
// later.
void FaultVfs::moving(const std::string &from, const std::string &to) {
  Move move{from, to, false, {}};
  if (std::ifstream in(to, std::ios::binary); in) {
    move.replaced = true;
    move.before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::lock_guard<std::mutex> guard(mu_);
  // What comes back is the replaced file as it was on the disk: without
  // its writes that were never synced.
  if (const auto replaced = unsynced_.find(to); replaced != unsynced_.end()) {
    // Applied newest first, so the oldest saved bytes win where entries overlap. The buffer grows
    // when an entry reaches past the end, as after a truncation.
    for (auto it = replaced->second.undo.rbegin(); it != replaced->second.undo.rend(); ++it) {
      const auto offset = static_cast<std::size_t>(it->offset);
      if (offset + it->before.size() > move.before.size()) move.before.resize(offset + it->before.size());
      move.before.replace(offset, it->before.size(), it->before);
    }
    if (replaced->second.syncedSize >= 0) move.before.resize(static_cast<std::size_t>(replaced->second.syncedSize));
    unsynced_.erase(replaced);
  }
  // The moved file's own unsynced writes go with it.
  if (auto moved = unsynced_.extract(from); !moved.empty()) {
    moved.key() = to;
    unsynced_.insert(std::move(moved));
  }
  unsyncedMoves_.push_back(std::move(move));
}

// One folder sync settles every noted move whose target lies directly in that folder; paths are
// compared as text.
void FaultVfs::folderSynced(const std::string &to) {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string folder = folderOf(to);
  std::erase_if(unsyncedMoves_, [&folder](const Move &m) { return folderOf(m.to) == folder; });
}

// Puts the files back to their last synced state. Writes are undone before moves because entries
// are keyed by the new names. A freeze stays in force until lift.
void FaultVfs::dropUnsyncedWrites() {
  std::lock_guard<std::mutex> guard(mu_);
  for (auto &[path, file] : unsynced_) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) continue;  // deleted since: a deletion is kept
    // Newest first: if A was overwritten by B and then by C, the entries hold A and B, and writing
    // B and then A leaves A.
    for (auto it = file.undo.rbegin(); it != file.undo.rend(); ++it) {
      if (!it->before.empty()) {
        (void)::pwrite(fd, it->before.data(), it->before.size(), static_cast<off_t>(it->offset));
      }
    }
    // Cuts off unsynced growth, or restores the length after an unsynced truncation.
    if (file.syncedSize >= 0) (void)::ftruncate(fd, static_cast<off_t>(file.syncedSize));
    ::close(fd);
  }
  unsynced_.clear();
  // A move that its folder's sync never followed is not on the disk: the
  // moved file is back under its old name, the replaced one in its place.
  for (auto it = unsyncedMoves_.rbegin(); it != unsyncedMoves_.rend(); ++it) {
    // Also in reverse, so a chain of a to b and b to c unwinds as c to b and b to a. If the moved
    // file is gone, the move is skipped and the replaced file is not restored.
    if (::rename(it->to.c_str(), it->from.c_str()) != 0) continue;
    if (!it->replaced) continue;
    std::ofstream out(it->to, std::ios::binary | std::ios::trunc);
    out.write(it->before.data(), static_cast<std::streamsize>(it->before.size()));
  }
  unsyncedMoves_.clear();
}

}  // namespace wexa_test
