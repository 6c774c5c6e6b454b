// StoreHeal: the heal of a store file found damaged while in use, from the
// second look to the move of the copy into the file's place. It belongs to
// the file's life (StoreFile) and uses NEStoreRecovery for the copy; the
// local data manager decides when a heal is due and opens the store anew
// after it.
//
// What it promises:
//  - Only damage that a second look confirms (StoreFile::lookAgain, on a
//    connection with a page cache of its own) leads to a copy.
//  - The rows are read on a connection of their own that holds the file's
//    exclusive lock from the first read through the move: no other process
//    commits anything to the old file once its rows are read.
//  - The new file takes the old one's place only when it holds every row
//    that reads; the old file keeps a name of its own beside it
//    (StoreFile::keepAside), and its journal and write-ahead log go with
//    that name only once the file holds every commit of the log.
//  - A heal that cannot be finished leaves the file at the path as it was,
//    serving what still reads, and removes the copy it made.
//
// What it never does: delete a store file, open the store anew (the caller
// does, through the one opening path), or keep the schedule of the next try.
//
// Thread model: none of its own; run under the lock of the store whose
// connection it is given.
//
//   const StoreHeal::Outcome outcome = StoreHeal::run(request, store.statements(), makeSchema);
//   if (outcome.result == StoreHeal::Result::kMoved) reopen();
#ifndef WEXA_STORE_STORE_HEAL_H_
#define WEXA_STORE_STORE_HEAL_H_

#include <cstdint>
#include <functional>
#include <string>

#include "store/ne_store_recovery.h"

namespace zendrel::NotificationEngine {

class SqliteDBWrapper;

class StoreHeal {
 public:
  StoreHeal() = delete;

  struct Request {
    std::u16string path;     // the store's file
    std::u16string rebuild;  // where the copy is made before it takes the file's place
    int32_t damage = 0;      // the code of the damage met, for the log
    bool fullCheck = false;  // the second look runs integrity_check, not quick_check
    bool confirmed = false;  // the damage is taken as confirmed without a look (tests)
    bool retrying = false;   // a heal that failed before: its first line is not written again
  };
  enum class Result {
    kWhole,       // the second look found no damage; the store's connection is closed
    kCannotTell,  // the second look could not run (`code`); nothing was done
    kKept,        // the copy could not be made (`code`); the store's connection still serves
    kNotMoved,    // the move was refused (logged); the store's connection is closed on the
                  // damaged file, which stays in its place with its companions
    kMoved,       // the copy is in place and the old file kept aside; the store's connection is closed
  };
  struct Outcome {
    Result result = Result::kKept;
    int32_t code = 0;
    NEStoreRecovery::Figures figures;
  };
  // Gives a new, empty file (in a transaction the copy commits) the store's
  // schema and indexes. 0, or the SQLite code of the statement that failed.
  using MakeSchema = std::function<int32_t(SqliteDBWrapper& fresh)>;

  // Looks again at the file and, when the damage is confirmed, copies what
  // still reads into `request.rebuild` and moves that into the file's
  // place. `store` is the store's own connection on the file, with no
  // transaction open.
  [[nodiscard]] static Outcome run(const Request& request, SqliteDBWrapper& store, const MakeSchema& makeSchema);

  // Removes the copy a heal makes and its companions: it holds every
  // notification, also ones deleted since, and never outlives the heal that
  // made it. These are the only files of the store that are ever removed.
  static void removeRebuildFiles(const std::u16string& rebuild);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_STORE_HEAL_H_
