// StoreReader: a read-only look into a user's database file "DUVData.db"
// for support, beside an engine that may be using the same file.
//
// The file is opened with SQLITE_OPEN_READONLY (never created, never
// written, no journal rolled back) and a short busy timeout. Every query
// reads its rows into memory and ends its statement before the caller
// looks at them, so the shared lock of a read is held only while SQLite
// reads; the engine's writes wait for it far less than their own busy
// timeout. Whole-file checks run on an in-memory snapshot that the backup
// API copies a few pages at a time, letting go of the lock between the
// steps.
//
// The engine may put a new file in the store's place while a reader reads
// (a heal of a damaged store, a file set aside at sign-in). SQLite finds a
// file's journal and write-ahead log by name, so a connection opened on the
// old file could read them as the new file's: every read is checked
// against the file at the path, and a read during which the path came to
// name another file fails with replaced(). The tool then reads again from
// the start, on the file that is there now.
//
//   StoreReader store;
//   if (!store.open(path)) return fail(store.error());
//   Rows rows;
//   if (!store.query("SELECT Type, COUNT(*) FROM NotificationData GROUP BY Type", {}, rows)) ...
//
// One thread at a time.
#ifndef WEXA_TOOLS_WEXA_STORE_STORE_READER_H_
#define WEXA_TOOLS_WEXA_STORE_STORE_READER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/crypt_engine.h"

struct sqlite3;

namespace wexastore {

// One row: the text of every column, nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

class StoreReader {
 public:
  StoreReader();
  ~StoreReader();
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // False with error() when the file is missing or cannot be opened.
  [[nodiscard]] bool open(const std::string& path,
                          std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(250));
  // Runs one statement with text parameters bound to ?1, ?2, ...; replaces
  // `rows`. False with error() and code() on failure (SQLITE_BUSY when the
  // engine held the file longer than the busy timeout), or with replaced().
  [[nodiscard]] bool query(const std::string& sql, const std::vector<std::string>& params, Rows& rows);
  // Called while a snapshot takes longer than a second, about once a
  // second, with the pages copied so far and the pages of the file.
  using Progress = std::function<void(int copied, int total)>;
  // Copies the database into `into`, an in-memory database of its own (no
  // file is written), in steps of a few pages. False with error() and
  // code(): SQLITE_BUSY when the engine held the file for writing longer
  // than the busy timeout, or kept changing it for 20 seconds; or with
  // replaced().
  [[nodiscard]] bool snapshot(StoreReader& into, const Progress& progress = {});
  // Whether the last query or snapshot failed because the file at the path
  // is no longer the one this reader opened: what it read may mix the two
  // files. Open again and read everything again.
  [[nodiscard]] bool replaced() const { return replaced_; }
  // How many times a tool reads a store again that was replaced while it
  // read before it gives up (each heal or set-aside replaces it once).
  static constexpr int kReadTries = 5;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  // The file opened: its device and inode. Empty for a database in memory.
  struct Identity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const Identity&) const = default;
  };
  // Whether `path_` names another file than the one opened (or none).
  [[nodiscard]] bool pathNamesAnotherFile() const;
  // After a read (done or failed): true, with replaced() and error(), when
  // the path names another file now.
  [[nodiscard]] bool noteReplaced();

  std::unique_ptr<sqlite3, Close> db_;
  std::optional<Identity> opened_;
  bool replaced_ = false;
  std::string path_;
  std::string error_;
  int code_ = 0;
  std::chrono::milliseconds busyTimeout_{250};
};

// The key of one user, for reading the encrypted columns (payloads and
// settings): the engine's own key derivation and cipher.
class UserKey {
 public:
  // False when no key can be derived (empty id, refused crypt settings).
  [[nodiscard]] bool derive(const std::string& userId);
  // False for text that is not cipher text of this key.
  [[nodiscard]] bool decrypt(const std::string& cipher, std::string& plain);

 private:
  zendrel::NotificationEngine::CryptEngine engine_;
  bool ready_ = false;
};

// The default location of the store: the local application data folder
// (XDG_DATA_HOME, else ~/.local/share) + "/Zendrel/VOSK/DUVData.db"; empty
// when no home folder is known.
[[nodiscard]] std::string defaultStorePath();

}  // namespace wexastore

#endif  // WEXA_TOOLS_WEXA_STORE_STORE_READER_H_
