// NEStoreRecovery: copies what a damaged store file still holds into a new
// file, so that the new file can take the damaged one's place.
//
// What it copies: every row of every table that the new file's schema has
// (notifications, observer registrations, settings and the meta table; not
// the kept counts per type and subtype, which the new file's triggers make
// from the copied rows),
// the rows of every user alike, column by column with the values and types
// exactly as stored, by the columns the two files' tables have in common (a
// column the damaged file's table lacks takes the new file's default).
// Encrypted columns are copied as the cipher text they are; nothing is ever
// decrypted or encrypted here. Rows are read in rowid
// order; a stretch of a table that SQLite reports as damaged (SQLITE_CORRUPT,
// SQLITE_NOTADB) is passed over and the reading goes on after it. A row that
// the new file holds already (the schema's own version row) is kept as the
// new file has it. Only committed rows are read: a transaction open on the
// damaged file is rolled back first.
//
// When it gives up: at the first failure that is not damage. A read of the
// damaged file that fails for another reason (an I/O error, no memory, the
// file locked or busy) says nothing about what the file holds, so copying
// on would leave rows behind that are still there: kSourceFailed. A write
// to the new file that fails (a full disk, an I/O error), a COMMIT that
// fails, or a new file that afterwards does not hold every row that was
// read: kTargetFailed. Either way the new file must not replace the old one.
//
// What it never deletes: it deletes no file and no row; it writes only to
// the new file, inside one transaction that it commits only at the end.
// Whether the new file replaces the damaged one, and the removal of the new
// file after a failure, are the caller's.
//
// Thread model: none of its own; both connections are used under the lock
// of their owner (the local data manager's lock).
//
//   SqliteDBWrapper fresh;  // opened, the latest schema applied
//   NEStoreRecovery::Figures figures;
//   if (NEStoreRecovery::copyInto(damaged, fresh, figures) != NEStoreRecovery::Result::kCopied) {
//     keepTheDamagedFile(figures.failureCode);
//   }
#ifndef WEXA_STORE_NE_STORE_RECOVERY_H_
#define WEXA_STORE_NE_STORE_RECOVERY_H_

#include <cstdint>
#include <map>
#include <string>

#include "store/sqlite_db_wrapper.h"

namespace zendrel::NotificationEngine {

class NEStoreRecovery {
 public:
  enum class Result {
    kCopied,        // every row that reads is in the new file, committed
    kSourceFailed,  // a read of the damaged file failed other than by damage
    kTargetFailed,  // the new file could not take or keep every row read
  };
  struct Figures {
    // Table name -> rows copied into the new file.
    std::map<std::string, int64_t> rowsCopied;
    // Stretches of rows passed over because SQLite found them damaged.
    int32_t skipped = 0;
    // SQLite's code of the failure that made the copy give up; 0 otherwise.
    int32_t failureCode = 0;
  };

  NEStoreRecovery() = delete;

  // Copies what `source` still holds into `target` (open, with the latest
  // schema applied). A transaction open on `target` is joined and committed
  // at the end with the copy (a file made in one transaction writes each
  // page once and journals none). The outcome as above; `figures`
  // tells what was copied either way. With `sourceHeld`, the caller holds
  // `source` in a transaction of its own that has written nothing (the
  // file's exclusive lock, kept until the copy has taken the file's place):
  // it is left open.
  [[nodiscard]] static Result copyInto(SqliteDBWrapper& source, SqliteDBWrapper& target, Figures& figures,
                                       bool sourceHeld = false);

  // The schema version of a store file told by the columns its tables have,
  // for a file whose meta table does not read: the lowest version with that
  // shape. Versions of one shape differ only in values that the later
  // migrations set for every row again (the application ids of 4 and 5), so
  // migrating from the lowest gives what migrating from any of them gives.
  // Versions 7 and the current one share their shape: such a file counts as
  // current. 0 when the notification table is missing or has no
  // application id (no version a migration can start from).
  [[nodiscard]] static int32_t versionFromShape(SqliteDBWrapper& source);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_NE_STORE_RECOVERY_H_
