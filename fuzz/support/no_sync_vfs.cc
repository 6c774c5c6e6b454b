#include "support/no_sync_vfs.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace wexa_fuzz {
namespace {

// The files the base VFS opens keep its own file object; only their method
// table is swapped for a copy whose xSync does nothing. The unix VFS has a
// handful of tables (one per locking style), so a few slots suffice.
constexpr int kMaxTables = 8;

struct PatchedTable {
  const sqlite3_io_methods* original = nullptr;
  sqlite3_io_methods patched{};
};

std::mutex tables_mu;
PatchedTable tables[kMaxTables];
sqlite3_vfs* base = nullptr;
sqlite3_vfs noSyncVfs{};

int skipSync(sqlite3_file* /*file*/, int /*flags*/) { return SQLITE_OK; }

const sqlite3_io_methods* patchedFor(const sqlite3_io_methods* original) {
  const std::lock_guard<std::mutex> lock(tables_mu);
  for (PatchedTable& t : tables) {
    if (t.original == original) return &t.patched;
    if (t.original == nullptr) {
      t.original = original;
      t.patched = *original;
      t.patched.xSync = skipSync;
      return &t.patched;
    }
  }
  std::fprintf(stderr, "no-sync VFS: more file method tables than expected\n");
  std::abort();
}

int openNoSync(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  const int rc = base->xOpen(base, name, file, flags, outFlags);
  // A failed open may leave pMethods null, and SQLite then never calls
  // xClose: nothing to patch.
  if (file->pMethods != nullptr) file->pMethods = patchedFor(file->pMethods);
  return rc;
}

int deleteNoSync(sqlite3_vfs* /*vfs*/, const char* name, int /*syncDir*/) { return base->xDelete(base, name, 0); }

}  // namespace

void installNoSyncVfs() {
  static const bool installed = [] {
    base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) {
      std::fprintf(stderr, "no-sync VFS: SQLite has no default VFS\n");
      std::abort();
    }
    noSyncVfs = *base;
    noSyncVfs.zName = "wexa-fuzz-no-sync";
    noSyncVfs.pNext = nullptr;
    noSyncVfs.xOpen = openNoSync;
    noSyncVfs.xDelete = deleteNoSync;
    if (sqlite3_vfs_register(&noSyncVfs, 1) != SQLITE_OK) {
      std::fprintf(stderr, "no-sync VFS: SQLite refused it\n");
      std::abort();
    }
    return true;
  }();
  (void)installed;
}

}  // namespace wexa_fuzz
