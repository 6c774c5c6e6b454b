#include "wexa-store/store_reader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "crypt/crypt_settings.h"
#include "platform/folders.h"
#include "utils/string_utils.h"

namespace wexastore {
namespace {

// Pages copied per backup step; the read lock is let go between steps.
constexpr int kSnapshotPagesPerStep = 64;
// A store that the engine keeps changing restarts the copy; give up then.
constexpr auto kSnapshotBound = std::chrono::seconds(20);
// A copy that takes longer than this says how far it has come, and again
// after each further period.
constexpr auto kProgressAfter = std::chrono::seconds(1);

}  // namespace

void StoreReader::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

StoreReader::StoreReader() = default;
StoreReader::~StoreReader() = default;

bool StoreReader::pathNamesAnotherFile() const {
  if (!opened_) return false;
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return true;
  return !(Identity{static_cast<unsigned long long>(now.st_dev), static_cast<unsigned long long>(now.st_ino)} ==
           *opened_);
}

bool StoreReader::noteReplaced() {
  // Whatever a read met, a file put in the store's place meanwhile makes it
  // no answer: rows or a failure, it may come from either file.
  if (!pathNamesAnotherFile()) return false;
  replaced_ = true;
  error_ = "the store was replaced while it was read";
  return true;
}

bool StoreReader::open(const std::string& path, std::chrono::milliseconds busyTimeout) {
  db_.reset();
  opened_.reset();
  replaced_ = false;
  path_ = path;
  code_ = SQLITE_CANTOPEN;
  // SQLite says only "unable to open database file" whatever the cause:
  // name it before SQLite is asked.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    error_ = "no store at " + path + ": no such file";
    return false;
  }
  if (ec) {
    error_ = "cannot open " + path + ": " + ec.message();
    return false;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    error_ = "cannot open " + path + ": it is a folder, not a store file";
    return false;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    error_ = "cannot open " + path + ": not a regular file";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The file this reader reads: SQLite opens the path again below, and a
  // file put in its place meanwhile shows at the first read's check.
  struct stat opened {};
  const int statError = ::fstat(fd, &opened) == 0 ? 0 : errno;
  ::close(fd);
  if (statError != 0) {
    error_ = "cannot open " + path + ": " + std::strerror(statError);
    return false;
  }
  opened_ = Identity{static_cast<unsigned long long>(opened.st_dev), static_cast<unsigned long long>(opened.st_ino)};
  sqlite3* raw = nullptr;
  code_ = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  db_.reset(raw);
  if (code_ != SQLITE_OK) {
    error_ = std::string("cannot open ") + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    db_.reset();
    return false;
  }
  sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
  busyTimeout_ = busyTimeout;
  error_.clear();
  return true;
}

bool StoreReader::query(const std::string& sql, const std::vector<std::string>& params, Rows& rows) {
  rows.clear();
  replaced_ = false;
  if (!db_) {
    error_ = "no store is open";
    code_ = SQLITE_MISUSE;
    return false;
  }
  sqlite3_stmt* raw = nullptr;
  code_ = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (code_ != SQLITE_OK) {
    // Preparing reads the schema: it meets what a read meets.
    error_ = sqlite3_errmsg(db_.get());
    (void)noteReplaced();
    return false;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].c_str(), static_cast<int>(params[i].size()),
                      SQLITE_TRANSIENT);
  }
  const int columns = sqlite3_column_count(raw);
  while ((code_ = sqlite3_step(raw)) == SQLITE_ROW) {
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const unsigned char* text = sqlite3_column_text(raw, c);
      if (text == nullptr) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  if (code_ != SQLITE_DONE) error_ = sqlite3_errmsg(db_.get());
  if (noteReplaced()) {
    rows.clear();
    return false;
  }
  if (code_ != SQLITE_DONE) {
    rows.clear();
    return false;
  }
  code_ = SQLITE_OK;
  error_.clear();
  return true;
}

bool StoreReader::snapshot(StoreReader& into, const Progress& progress) {
  replaced_ = false;
  if (!db_) {
    error_ = "no store is open";
    code_ = SQLITE_MISUSE;
    return false;
  }
  // In memory: the copy of a user's store is never written anywhere, so no
  // other account can read it or redirect it, and nothing is left behind
  // whatever way the tool ends.
  into.db_.reset();
  into.opened_.reset();  // in memory: nothing at a path to replace it
  into.replaced_ = false;
  into.path_ = path_;
  sqlite3* raw = nullptr;
  code_ = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  into.db_.reset(raw);
  if (code_ != SQLITE_OK) {
    error_ = "cannot make an in-memory snapshot: " + std::string(sqlite3_errstr(code_));
    into.db_.reset();
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(raw, "main", db_.get(), "main");
  if (backup == nullptr) {
    code_ = sqlite3_errcode(raw);
    error_ = sqlite3_errmsg(raw);
    into.db_.reset();
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kSnapshotBound;
  auto nextReport = start + kProgressAfter;
  // Busy steps in a row: the engine holds the file for writing. Waiting for
  // it longer than the busy timeout of a read is not waited for at all.
  std::chrono::steady_clock::time_point busySince{};
  bool busy = false;
  for (;;) {
    code_ = sqlite3_backup_step(backup, kSnapshotPagesPerStep);
    const auto now = std::chrono::steady_clock::now();
    if (code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED) {
      if (!busy) busySince = now;
      busy = true;
      if (now - busySince >= busyTimeout_) break;
      // A busy step got no lock, so none is held while it sleeps.
      sqlite3_sleep(5);
    } else if (code_ == SQLITE_OK) {
      busy = false;
    } else {
      break;  // SQLITE_DONE or an error
    }
    if (now >= deadline) break;
    if (progress && now >= nextReport) {
      progress(sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup),
               sqlite3_backup_pagecount(backup));
      nextReport = now + kProgressAfter;
    }
  }
  const int finished = sqlite3_backup_finish(backup);
  if (noteReplaced()) {
    into.db_.reset();
    return false;
  }
  if (code_ != SQLITE_DONE || finished != SQLITE_OK) {
    if (code_ == SQLITE_DONE) code_ = finished;
    // Out of time while the engine kept changing the file: as busy.
    if (code_ == SQLITE_OK) code_ = SQLITE_BUSY;
    error_ = sqlite3_errstr(code_);
    into.db_.reset();
    return false;
  }
  code_ = SQLITE_OK;
  return true;
}

bool UserKey::derive(const std::string& userId) {
  using zendrel::NotificationEngine::cryptSettings;
  std::string key;
  ready_ = !userId.empty() &&
           engine_.generateKeyForUser(vosk::toWide(std::to_string(cryptSettings().seed)), vosk::toWide(userId), key) &&
           engine_.initialize(key);
  return ready_;
}

bool UserKey::decrypt(const std::string& cipher, std::string& plain) {
  if (!ready_) return false;
  if (cipher.empty()) {
    plain.clear();
    return true;
  }
  return engine_.decrypt(cipher, plain) == zendrel::NotificationEngine::CryptStatus::kSuccess;
}

std::string defaultStorePath() {
  const std::optional<std::string> folder = platform::localAppDataFolder();
  if (!folder) return {};
  return *folder + "/Zendrel/VOSK/DUVData.db";
}

}  // namespace wexastore
