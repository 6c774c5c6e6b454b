#include "store/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersAny = S_IRWXG | S_IRWXO;
constexpr mode_t kFileMode = 0600;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::u16string errorText(int error) {
  return vosk::toWide(std::error_code(error, std::generic_category()).message());
}

std::u16string number(unsigned long long value) { return vosk::toWide(std::to_string(value)); }

std::u16string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return vosk::toWide(text);
}

std::u16string joined(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == u'/') return folder + name;
  return folder + u'/' + name;
}

// The owner and write checks shared by folders and files.
std::optional<std::u16string> ownershipProblem(const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return u"owned by another account (uid " + number(st.st_uid) + u")";
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & kOthersWrite) != 0) {
    return u"writable by other accounts (mode " + octal(st.st_mode) + u")";
  }
  return std::nullopt;
}

// Opens `name` in `parent` without following a link. A part that cannot be
// read (mode 0000, say) is still opened as a path, which is enough for
// fstat. errno is set when the result is invalid.
Fd openNoFollow(int parent, const std::string& name, int flags) {
  Fd fd(::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid() && (errno == EACCES || errno == EPERM)) {
    fd = Fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR)) {
    // The part is a link (or not a folder where one was asked for): open
    // the part itself to read what it is and who made it.
    fd = Fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

// Opens the store file `name` in `parent` as a path only, not following a
// link: enough for fstat, and its close leaves alone the locks that this
// process's connections hold on the file. POSIX drops every record lock a
// process holds on a file at the close of any descriptor of it opened for
// reading or writing; a descriptor opened as a path only is not one. (A
// dropped lock lets another process take the file, or truncate the log's
// index under the connection that maps it.) errno is set when the result is
// invalid.
Fd openFileAsPath(int parent, const std::string& name) {
  return Fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Sets the mode of the file that `fd`, opened as a path only, names: such a
// descriptor takes no fchmod, its name under /proc/self/fd does. 0, or the
// errno.
int setModeOfPath(int fd, mode_t mode) {
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(name.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

std::optional<StoreFileProblem> checkStoreOwnership(const std::u16string& dataFolder,
                                                    const std::vector<std::u16string>& folders,
                                                    const std::vector<std::u16string>& files) {
  std::string top;
  if (!vosk::toUtf8(dataFolder, top) || top.empty() || top.find('\0') != std::string::npos) {
    return StoreFileProblem{dataFolder, u"not a usable path"};
  }
  Fd current(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    // Nothing of the store can exist below a data folder that is missing.
    if (errno == ENOENT) return std::nullopt;
    return StoreFileProblem{dataFolder, u"cannot be opened: " + errorText(errno)};
  }
  std::u16string path = dataFolder;
  for (const std::u16string& folder : folders) {
    path = joined(path, folder);
    std::string name;
    if (!vosk::toUtf8(folder, name) || name.empty() || name.find('/') != std::string::npos) {
      return StoreFileProblem{path, u"not a usable path"};
    }
    Fd next = openNoFollow(current.get(), name, O_RDONLY | O_DIRECTORY);
    if (!next.valid()) {
      if (errno == ENOENT) return std::nullopt;
      return StoreFileProblem{path, u"cannot be opened: " + errorText(errno)};
    }
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return StoreFileProblem{path, u"cannot be read: " + errorText(errno)};
    if (S_ISLNK(st.st_mode)) {
      // A folder moved elsewhere and linked back by the user: the link must
      // be the user's own, and the folder it leads to is checked as any.
      if (std::optional<std::u16string> problem = ownershipProblem(st)) return StoreFileProblem{path, *problem};
      next = Fd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) {
        if (errno == ENOENT) return std::nullopt;
        return StoreFileProblem{path, u"cannot be opened: " + errorText(errno)};
      }
      if (::fstat(next.get(), &st) != 0) return StoreFileProblem{path, u"cannot be read: " + errorText(errno)};
    }
    if (!S_ISDIR(st.st_mode)) return StoreFileProblem{path, u"not a folder"};
    if (std::optional<std::u16string> problem = ownershipProblem(st)) return StoreFileProblem{path, *problem};
    // A folder opened as a path only (one the user may not read) still
    // serves as the base of the next openat.
    current = std::move(next);
  }
  for (const std::u16string& file : files) {
    const std::u16string filePath = joined(path, file);
    std::string name;
    if (!vosk::toUtf8(file, name) || name.empty() || name.find('/') != std::string::npos) {
      return StoreFileProblem{filePath, u"not a usable path"};
    }
    // The store's connections may have these files open, with their locks.
    const Fd fd = openFileAsPath(current.get(), name);
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      return StoreFileProblem{filePath, u"cannot be opened: " + errorText(errno)};
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return StoreFileProblem{filePath, u"cannot be read: " + errorText(errno)};
    if (std::optional<std::u16string> problem = ownershipProblem(st)) return StoreFileProblem{filePath, *problem};
    if (S_ISREG(st.st_mode) && (st.st_mode & kOthersAny) != 0) {
      // Read by others: the user's notifications, even if encrypted, are
      // the user's alone.
      if (const int error = setModeOfPath(fd.get(), st.st_mode & 0700); error != 0) {
        return StoreFileProblem{filePath, u"readable by other accounts and its mode cannot be set: " + errorText(error)};
      }
    }
  }
  return std::nullopt;
}

bool restrictFileToOwner(const std::u16string& path, std::u16string& reason) {
  std::string native;
  if (!vosk::toUtf8(path, native) || native.empty() || native.find('\0') != std::string::npos) {
    reason = u"not a usable path";
    return false;
  }
  // A connection of this process has the file open (with its locks) when
  // another one opens it.
  const Fd fd = openFileAsPath(AT_FDCWD, native);
  if (!fd.valid()) {
    if (errno == ENOENT) return true;
    reason = u"cannot be opened: " + errorText(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    reason = u"cannot be read: " + errorText(errno);
    return false;
  }
  // A link in the file's place is not followed; it is never made 0600.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == kFileMode) return true;
  if (const int error = setModeOfPath(fd.get(), kFileMode); error != 0) {
    reason = u"its mode cannot be set: " + errorText(error);
    return false;
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
