// Makes SQLite's default VFS one that never syncs, for the fuzzing
// processes: their stores live in a scratch folder that is removed at exit,
// so a flush to the disk buys nothing, and at several milliseconds a commit
// it was what a store-bound input spent most of its time waiting for.
// Everything else (reads, writes, locks, the rollback journal or the
// write-ahead log with its shared memory, deletes) is the operating system's
// VFS unchanged, so the engine runs the same statements on the same files.
//
//   installNoSyncVfs();   // before the engine opens its store
#ifndef WEXA_FUZZ_SUPPORT_NO_SYNC_VFS_H_
#define WEXA_FUZZ_SUPPORT_NO_SYNC_VFS_H_

namespace wexa_fuzz {

// Registers the VFS as the default once per process; later calls do
// nothing. Aborts the process when SQLite refuses it.
void installNoSyncVfs();

}  // namespace wexa_fuzz

#endif  // WEXA_FUZZ_SUPPORT_NO_SYNC_VFS_H_
