#include "store/store_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "store/sqlite_db_wrapper.h"
#include "store/store_files.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NELocalDataManager";
constexpr char16_t kSetAsideLine[] =
    u"The current db ( %s ) is set aside as ( %s ) because %s. Nothing in it is deleted.";
constexpr char16_t kKeptAsideLine[] =
    u"The current db ( %s ) is kept as ( %s ) before a copy takes its place, because %s.";
constexpr char16_t kNotSetAsideLine[] = u"Not able to set the current db ( %s ) aside as ( %s ): %s";
constexpr char16_t kCompanionNotMovedLine[] = u"Not able to move ( %s ) to ( %s ): %s";
constexpr char16_t kLetGoLine[] = u"The oldest set-aside db ( %s ) is removed; the %d newest are kept.";

constexpr char16_t kNotTheUsersLine[] =
    u"The store at ( %s ) cannot be used: %s. It must belong to this account and be writable by no other; nothing "
    u"in it is changed.";
// SQLite's code for access denied.
constexpr int32_t kSqlitePermission = 3;

std::filesystem::path native(const std::u16string& path) { return std::filesystem::path(path); }

// `path` with its folder's links resolved. The database is opened without
// following a link, and SQLite refuses a link in any part of the path: the
// folders above the file are the user's (a linked home folder is common),
// only the file itself must not be a link.
std::u16string withResolvedFolder(const std::u16string& path) {
  std::error_code ec;
  const std::filesystem::path file(path);
  const std::filesystem::path folder = std::filesystem::canonical(file.parent_path(), ec);
  if (ec) return path;
  return (folder / file.filename()).u16string();
}

// SQLite creates the file with the process's default mode; the store's
// file is the user's alone. A link in the database's place is left as it
// is. False, logged with the path and the reason, when the mode cannot be
// set: a file others may read is not one to write the user's data into.
bool restrictToOwner(const std::u16string& path) {
  std::u16string reason;
  if (restrictFileToOwner(path, reason)) return true;
  vosk::logEngine(50, kComponent, kNotTheUsersLine, path, reason);
  return false;
}

bool exists(const std::u16string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(native(path), ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The days since 1970-01-01 as a civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// The UTC time as "YYYYMMDDTHHMMSSZ": names that sort in time order.
std::u16string utcStamp(uint64_t millis) {
  const auto seconds = static_cast<int64_t>(millis / 1000);
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(seconds / 86400, year, month, day);
  const int64_t inDay = seconds % 86400;
  char text[32];
  std::snprintf(text, sizeof text, "%04lld%02u%02uT%02lld%02lld%02lldZ", static_cast<long long>(year), month, day,
                static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                static_cast<long long>(inDay % 60));
  return vosk::toWide(text);
}

// The set-aside file's order among those of the same second: 1 for
// "<name>.damaged-<time>", n for "<name>.damaged-<time>.<n>".
std::pair<std::u16string, int64_t> orderOf(const std::u16string& path) {
  // The name alone: a folder listing may spell the folder otherwise (its
  // separators on Windows) than the store's path does.
  const std::u16string file = native(path).filename().u16string();
  const std::size_t infix = file.rfind(StoreFile::kSetAsideInfix);
  const std::size_t dot = file.find(u'.', infix == std::u16string::npos ? 0 : infix + 1);
  if (infix == std::u16string::npos || dot == std::u16string::npos) return {file, 1};
  int64_t n = 0;
  for (std::size_t i = dot + 1; i < file.size(); ++i) {
    if (file[i] < u'0' || file[i] > u'9') return {file, 1};
    n = std::min<int64_t>(n * 10 + (file[i] - u'0'), 1'000'000'000);
  }
  return {file.substr(0, dot), n};
}

// A set-aside name for `path` that nothing holds yet, nor any companion of,
// and that sorts after every one set aside before.
std::u16string freeAsideName(const std::u16string& path) {
  const std::u16string base = path + StoreFile::kSetAsideInfix + utcStamp(platform::wallClockMillis());
  const std::u16string baseName = native(base).filename().u16string();
  int64_t next = 1;
  for (const std::u16string& file : StoreFile::setAsideFiles(path)) {
    const auto [stamp, n] = orderOf(file);
    if (stamp == baseName) next = std::max(next, n + 1);
  }
  for (;; ++next) {
    const std::u16string name = next == 1 ? base : base + u"." + vosk::toWide(std::to_string(next));
    bool taken = exists(name);
    for (const char16_t* suffix : StoreFile::kCompanionSuffixes) taken = taken || exists(name + suffix);
    if (!taken) return name;
  }
}

std::u16string errorText(int error) {
#if defined(_WIN32)
  return u"system error " + vosk::toWide(std::to_string(error));
#else
  return vosk::toWide(std::error_code(error, std::generic_category()).message());
#endif
}

}  // namespace

void StoreFile::moveCompanions(const std::u16string& from, const std::u16string& to) {
  for (const char16_t* suffix : StoreFile::kCompanionSuffixes) {
    const std::u16string source = from + suffix;
    if (!exists(source)) continue;
    const std::u16string target = to + suffix;
    int error = 0;
    if (!vosk::replaceFile(source, target, error) && exists(source)) {
      vosk::logEngine(40, kComponent, kCompanionNotMovedLine, source, target, errorText(error));
      continue;
    }
    std::u16string reason;
    (void)restrictFileToOwner(target, reason);
  }
}

namespace {

// A copy of the file at `from` at `to`, on the disk, private to the user.
bool copyWhole(const std::u16string& from, const std::u16string& to, int& error) {
  std::error_code ec;
  if (!std::filesystem::copy_file(native(from), native(to), std::filesystem::copy_options::none, ec)) {
    error = ec.value();
    return false;
  }
#if !defined(_WIN32)
  const std::string path = vosk::toUtf8(to);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (!synced) error = errno;
  if (fd >= 0) ::close(fd);
  return synced;
#else
  return true;
#endif
}

// Lets go of the oldest set-aside files of `path` beyond the ones kept,
// with their companions. Folders set aside are never counted or removed.
void letGoOfOldest(const std::u16string& path) {
  std::vector<std::u16string> files = StoreFile::setAsideFiles(path);
  while (files.size() > StoreFile::kSetAsideKept) {
    const std::u16string oldest = files.front();
    files.erase(files.begin());
    for (const char16_t* suffix : StoreFile::kCompanionSuffixes) {
      if (exists(oldest + suffix)) (void)vosk::deleteFile(oldest + suffix, /*retryReadOnly=*/false);
    }
    if (vosk::deleteFile(oldest, /*retryReadOnly=*/false)) {
      vosk::logEngine(40, kComponent, kLetGoLine, oldest, static_cast<int32_t>(StoreFile::kSetAsideKept));
    }
  }
}

}  // namespace

int32_t StoreFile::open(SqliteDBWrapper& db, const std::u16string& path) {
  const int32_t rc = db.openConnection(withResolvedFolder(path));
  if (rc != 0) return rc;
  if (!restrictToOwner(path)) {
    db.closeConnection();
    return kSqlitePermission;
  }
  // Deleted rows are overwritten with zeros in the file (and its journal),
  // so that no notification outlives its delete in the file's free pages.
  // It is a setting of the connection: every connection sets it.
  if (const int32_t code = db.execute("PRAGMA secure_delete = ON"); code != 0) {
    vosk::logEngine(40, kComponent,
                    u"Not able to turn on secure delete for local db. Error code - %d, and Error msg - %s", code,
                    vosk::toWide(db.lastError()));
  }
  return 0;
}

bool StoreFile::isTheUsers(const std::u16string& dataFolder, const std::vector<std::u16string>& folders,
                           const std::u16string& name) {
  std::vector<std::u16string> names{name};
  for (const char16_t* suffix : kCompanionSuffixes) names.push_back(name + suffix);
  const std::optional<StoreFileProblem> problem = checkStoreOwnership(dataFolder, folders, names);
  if (!problem) return true;
  vosk::logEngine(50, kComponent, kNotTheUsersLine, problem->path, problem->reason);
  return false;
}

bool StoreFile::headerForbidsWriting(const std::u16string& path) {
  constexpr std::streamoff kWriteVersionOffset = 18;
  constexpr unsigned char kHighestWriteVersion = 2;
  std::ifstream in(native(path), std::ios::binary);
  char version = 0;
  if (!in.seekg(kWriteVersionOffset) || !in.get(version)) return false;
  return static_cast<unsigned char>(version) > kHighestWriteVersion;
}

std::u16string StoreFile::setAside(const std::u16string& path, const std::string& reason) {
  const std::u16string aside = freeAsideName(path);
  int error = 0;
  if (!vosk::replaceFile(path, aside, error) && exists(path)) {
    vosk::logEngine(40, kComponent, kNotSetAsideLine, path, aside, errorText(error));
    return {};
  }
  // A move whose folder could not be synced is still a move: the file is
  // at its new name now.
  std::u16string problem;
  (void)restrictFileToOwner(aside, problem);
  moveCompanions(path, aside);
  vosk::logEngine(50, kComponent, kSetAsideLine, path, aside, vosk::toWide(reason));
  letGoOfOldest(path);
  return aside;
}

std::u16string StoreFile::keepAside(const std::u16string& path) {
  const std::u16string aside = freeAsideName(path);
  std::error_code ec;
  // A second link is the file itself, with its mode: nothing opens it (a
  // descriptor of it closed here would drop the locks SQLite holds on it).
  std::filesystem::create_hard_link(native(path), native(aside), ec);
  if (ec) {
    int error = 0;
    if (!copyWhole(path, aside, error)) {
      vosk::logEngine(40, kComponent, kNotSetAsideLine, path, aside, errorText(error != 0 ? error : ec.value()));
      // What the failed copy wrote is no set-aside file.
      if (exists(aside)) (void)vosk::deleteFile(aside, /*retryReadOnly=*/false);
      return {};
    }
    std::u16string problem;
    (void)restrictFileToOwner(aside, problem);
  }
  return aside;
}

void StoreFile::keptAside(const std::u16string& path, const std::u16string& aside, const std::string& reason) {
  vosk::logEngine(50, kComponent, kKeptAsideLine, path, aside, vosk::toWide(reason));
  letGoOfOldest(path);
}

void StoreFile::keptAsideAtOpen(const std::u16string& path, const std::u16string& aside, const std::string& reason) {
  vosk::logEngine(50, kComponent, kSetAsideLine, path, aside, vosk::toWide(reason));
  letGoOfOldest(path);
}

void StoreFile::notKeptAside(const std::u16string& path, const std::u16string& aside) {
  // The file it names (or copies) is still in the store's place: nothing
  // of it is lost with the second name. Companions already moved to that
  // name come back beside it.
  if (!exists(path)) return;
  for (const char16_t* suffix : kCompanionSuffixes) {
    const std::u16string moved = aside + suffix;
    if (!exists(moved) || exists(path + suffix)) continue;
    int error = 0;
    if (!vosk::replaceFile(moved, path + suffix, error) && exists(moved)) {
      vosk::logEngine(40, kComponent, kCompanionNotMovedLine, moved, path + suffix, errorText(error));
    }
  }
  (void)vosk::deleteFile(aside, /*retryReadOnly=*/false);
}

std::vector<std::u16string> StoreFile::setAsideFiles(const std::u16string& path) {
  const std::filesystem::path file = native(path);
  const std::u16string prefix = file.filename().u16string() + kSetAsideInfix;
  std::vector<std::u16string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::u16string name = it->path().filename().u16string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    bool companion = false;
    for (const char16_t* suffix : kCompanionSuffixes) {
      const std::u16string tail(suffix);
      companion = companion ||
                  (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0);
    }
    std::error_code kind;
    if (companion || it->symlink_status(kind).type() == std::filesystem::file_type::directory) continue;
    out.push_back(it->path().u16string());
  }
  std::sort(out.begin(), out.end(),
            [](const std::u16string& a, const std::u16string& b) { return orderOf(a) < orderOf(b); });
  return out;
}

std::optional<StoreFile::Identity> StoreFile::identityOf(const std::u16string& path) {
#if defined(_WIN32)
  HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!read) return std::nullopt;
  return Identity{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | static_cast<uint64_t>(info.nFileIndexLow)};
#else
  // lstat, not open: a descriptor of the store's file closed by the engine
  // would drop the locks SQLite holds on it.
  std::string native;
  if (!vosk::toUtf8(path, native) || native.empty()) return std::nullopt;
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
#endif
}

StoreFile::Look StoreFile::lookAgain(const std::u16string& path, bool full, int32_t& code, std::string& finding) {
  code = 0;
  finding.clear();
  SqliteDBWrapper fresh;
  if (const int32_t rc = open(fresh, path); rc != 0) {
    code = rc & 0xFF;
    finding = fresh.lastError();
    return SqliteDBWrapper::isDamageCode(rc) ? Look::kDamaged : Look::kCannotTell;
  }
  ValueList values;
  const int32_t rc =
      full ? fresh.queryValues(values, "PRAGMA integrity_check") : fresh.queryValues(values, "PRAGMA quick_check");
  if (rc == 0 && values.size() == 1 && values.front() == "ok") return Look::kWhole;
  if (rc != 0 && !SqliteDBWrapper::isDamageCode(rc)) {
    code = rc;
    finding = fresh.lastError();
    return Look::kCannotTell;
  }
  code = rc;
  finding = rc == 0 && !values.empty() ? values.front() : fresh.lastError();
  return Look::kDamaged;
}

bool StoreFile::HealSchedule::due(int64_t nowMs) const {
  if (waiting_ && nowMs < notBeforeMs_) return false;
  // The tries of the last window: one copy of the store each.
  std::size_t recent = 0;
  for (const int64_t start : starts_) recent += nowMs - start < kAttemptWindowMs ? 1 : 0;
  return recent < kAttemptsPerWindow;
}

void StoreFile::HealSchedule::started(int64_t nowMs) {
  starts_.push_back(nowMs);
  while (starts_.size() > kAttemptsPerWindow) starts_.pop_front();
}

void StoreFile::HealSchedule::failed(int64_t nowMs) {
  waitMs_ = waitMs_ == 0 ? kFirstWaitMs : std::min(waitMs_ * 2, kLongestWaitMs);
  notBeforeMs_ = nowMs + waitMs_;
  waiting_ = true;
}

void StoreFile::HealSchedule::reset() {
  waiting_ = false;
  waitMs_ = 0;
}

}  // namespace zendrel::NotificationEngine
