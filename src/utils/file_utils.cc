/*
 * Edits UTF-16 paths as plain text and carries out folder creation, deletion and replacement
 * through POSIX calls on a UTF-8 form of the same path. The operations that touch the disk pass
 * through nativePath first, so a path that cannot name a file is refused before the system sees
 * it. DeleteDirectoryAtPath asks isSpecialPath, which compares normalized text, before it looks at
 * the disk. Error numbers are taken from errno right after the failing call, because later calls
 * may overwrite it. The only state kept between calls is the test hook of replaceFile.
 */
#include "utils/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/folders.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace vosk {
namespace {

constexpr char16_t kComponent[] = u"FileUtils";

// The path as the system takes it, or nothing when it cannot name a file.
std::optional<std::string> nativePath(const std::u16string& path) {
  // The system calls take C strings and would stop at the NUL: "/a\0b" would act on "/a".
  if (path.find(u'\0') != std::u16string::npos) return std::nullopt;
  std::string out;
  if (!toUtf8(path, out)) return std::nullopt;
  return out;
}

void dropTrailingSlashes(std::u16string& path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
}

// "/a//b/./c/../" -> "/a/b"; ".." above the root stays at the root. A
// relative path stays relative ("" for the current folder).
std::u16string lexicallyNormal(const std::u16string& path) {
  // Splits at each '/', drops empty and "." parts, and lets ".." take back the part before it. The
  // text alone decides; the disk is not read and links are not resolved.
  const bool absolute = !path.empty() && path.front() == u'/';
  std::vector<std::u16string> parts;
  std::size_t pos = 0;
  // The bound includes path.size(), so a trailing '/' gives one last empty part, which is dropped.
  // The loop ends because the last part sets pos to size + 1.
  while (pos <= path.size()) {
    std::size_t end = path.find(u'/', pos);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string part = path.substr(pos, end - pos);
    if (part == u"..") {
      // A ".." cannot cancel another "..": the relative "../.." keeps both parts, while "a/../.."
      // becomes "..". In an absolute path with no parts left it is dropped.
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::u16string out = absolute ? u"/" : u"";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += u'/';
    out += parts[i];
  }
  return out;
}

int32_t lastError() { return static_cast<int32_t>(errno); }

}  // namespace

bool getSpecialFolderPath(SpecialFolder folder, std::u16string& out) {
  if (folder != SpecialFolder::kLocalAppData) return false;
  // The platform already falls back from $XDG_DATA_HOME to the home folder
  // of the environment and then of the password database.
  const std::optional<std::string> found = platform::localAppDataFolder();
  if (!found || found->empty()) return false;
  std::u16string path;
  if (!toWide(*found, path)) return false;
  // A lone "/" keeps its slash, since without it the path would be empty. `out` is written only
  // once everything has succeeded.
  if (path.size() > 1 && path.back() == u'/') path.pop_back();
  out = std::move(path);
  return true;
}

bool removeLastPathComponent(std::u16string& path) {
  if (path.empty()) return false;
  // Works on a copy, so that a false return leaves the caller's path as it was.
  std::u16string result = path;
  dropTrailingSlashes(result);
  const std::size_t slash = result.rfind(u'/');
  if (slash == std::u16string::npos) {
    result.clear();  // a single relative component; its parent is the current folder
  } else if (slash == 0) {
    if (result.size() == 1) return false;  // the root has no last component
    result.resize(1);
  } else {
    // Several slashes may stand between the components: "/a//b" is cut to "/a/" and then trimmed
    // to "/a".
    result.resize(slash);
    dropTrailingSlashes(result);
  }
  path = std::move(result);
  return true;
}

bool appendPathComponent(std::u16string& path, const std::u16string& component) {
  if (path.empty() || component.empty()) return false;
  // All trailing slashes go, even that of the root: "/" becomes empty and the '/' added below
  // makes "/a" of it. Leading slashes of the component are skipped, so "/a/" and "//b" join as
  // "/a/b".
  std::u16string result = path;
  while (!result.empty() && result.back() == u'/') result.pop_back();
  std::size_t skip = 0;
  while (skip < component.size() && component[skip] == u'/') ++skip;
  result += u'/';
  result.append(component, skip, std::u16string::npos);
  if (result.size() >= PATH_MAX) return false;
  path = std::move(result);
  return true;
}

bool ensureDirectory(const std::u16string& path, unsigned mode, int* error) {
  int ignored = 0;
  // Lets the code below write the error number without testing for a null pointer each time.
  int& failure = error != nullptr ? *error : ignored;
  failure = 0;
  const std::optional<std::string> native = nativePath(path);
  if (!native || native->empty()) {
    // An empty path gives ENOENT, one that cannot be converted or holds a NUL gives EINVAL.
    failure = native ? ENOENT : EINVAL;
    logUtils(50, kComponent, u"SHCreateDirectoryEx failed. Error: %d", static_cast<int32_t>(failure));
    return false;
  }
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder. Something else at the path fails
  // with ENOTDIR and is not logged.
  if (::stat(native->c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) failure = ENOTDIR;
    return S_ISDIR(st.st_mode);
  }
  // Create each missing folder from the top; one that appears meanwhile
  // (another thread, another process) is as good as one made here.
  for (std::size_t end = native->find('/', 1);; end = native->find('/', end + 1)) {
    // For "/a/b" the prefixes are "/a" and then, with end at npos, the whole path. The search
    // starts at 1 to pass over the root's slash. A prefix that ends in '/' comes from a doubled or
    // trailing slash and names a folder already handled, so it is skipped.
    const std::string prefix = native->substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      failure = errno;
      logUtils(50, kComponent, u"SHCreateDirectoryEx failed. Error: %d", static_cast<int32_t>(failure));
      return false;
    }
    if (end == std::string::npos) break;
  }
  // EEXIST above does not tell a folder from a file, so the finished path is checked once more.
  if (::stat(native->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    failure = ENOTDIR;
    logUtils(50, kComponent, u"SHCreateDirectoryEx failed. Error: %d", static_cast<int32_t>(ENOTDIR));
    return false;
  }
  return true;
}

bool isSpecialPath(const std::u16string& path) {
  const std::u16string normal = lexicallyNormal(path);
  // The root, also when written without its '/' (an empty path).
  if (normal == u"/" || (normal.empty() && path.find_first_not_of(u'/') == std::u16string::npos)) {
    logUtils(40, kComponent, u"Path %s is a special path: Volume Root", path);
    return true;
  }
  static constexpr const char16_t* kSystemFolders[] = {u"/bin",  u"/boot", u"/dev", u"/etc", u"/lib",
                                                       u"/proc", u"/sys",  u"/usr", u"/var"};
  for (const char16_t* folder : kSystemFolders) {
    // Only the folder itself matches: "/usr" is special, "/usr/local" is not.
    if (normal == folder) {
      logUtils(40, kComponent, u"Path %s is a special path: system folder", path);
      return true;
    }
  }
  const std::string home = platform::userHomeFolder();
  if (!home.empty() && normal == lexicallyNormal(toWide(home))) {
    logUtils(40, kComponent, u"Path %s is a special path: user home folder", path);
    return true;
  }
  return false;
}

bool DeleteDirectoryAtPath(const std::u16string& path, std::vector<std::u16string>& errors, bool logSuccess,
                           bool recursive) {
  if (path.empty()) {
    logUtils(40, kComponent, u"DeleteDirectoryAtPath: Path should not be empty.");
    return false;
  }
  if (isSpecialPath(path)) {
    logUtils(40, kComponent, u"Directory to delete: %s is a special path, skipping.", path);
    return false;
  }
  const std::optional<std::string> native = nativePath(path);
  struct stat st;
  // lstat: a link to a directory is not the directory; removing it would
  // remove the link at best and its target's contents at worst.
  if (!native || ::lstat(native->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    logUtils(40, kComponent, u"Directory to delete not present at location '%s'", path);
    return false;
  }
  int32_t error = 0;
  if (recursive) {
    std::error_code ec;
    // With an error code the call reports failure there instead of throwing a filesystem error. A
    // failure may come after part of the tree is already gone.
    std::filesystem::remove_all(*native, ec);
    error = ec.value();
  } else if (::rmdir(native->c_str()) != 0) {
    error = lastError();
  }
  if (error != 0) {
    // Only a removal that was tried and failed is added to `errors`; the refusals above return
    // false without an entry.
    errors.push_back(u"RemoveDirectoryFailed:" + path);
    logUtils(30, kComponent, u"Failed to remove directory %s Error %d", path, error);
    return false;
  }
  if (logSuccess) {
    logUtils(30, kComponent, u"Successfully deleted directory from path: %s. Recursive: %d", path,
             static_cast<int32_t>(recursive ? 1 : 0));
  }
  return true;
}

bool deleteFile(const std::u16string& path, bool retryReadOnly) {
  const std::optional<std::string> native = nativePath(path);
  if (!native) {
    logUtils(50, kComponent, u"Failed to delete file: '%s' LastError:%d", path, static_cast<int32_t>(EINVAL));
    return false;
  }
  // unlink removes a link itself, never the file it points to.
  if (::unlink(native->c_str()) == 0) return true;
  int32_t error = lastError();
  if (error == ENOENT || error == ENOTDIR) return true;  // nothing there to delete

  // Deleting needs write permission on the folder; the file's own write
  // bit is what "read-only" means to a user. Lift whichever is missing.
  struct stat file;
  struct stat folder;
  const std::size_t slash = native->rfind('/');
  // The folder whose permission counts: "." for "a", "/" for "/a", "/a" for "/a/b".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : native->substr(0, slash);
  if (retryReadOnly && (error == EACCES || error == EPERM) && ::lstat(native->c_str(), &file) == 0 &&
      ::stat(parent.c_str(), &folder) == 0) {
    // chmod follows links, so for a link it would change the mode of the target.
    const bool fileProtected = !S_ISLNK(file.st_mode) && (file.st_mode & S_IWUSR) == 0;
    const bool folderProtected = (folder.st_mode & S_IWUSR) == 0;
    if (fileProtected || folderProtected) {
      logUtils(20, kComponent,
               u"File '%s' is with read-only. Its attribute is: '%d'. UnSetting its read-only attr and retry deleting",
               path, static_cast<int32_t>(file.st_mode & 07777));
      if (fileProtected) (void)::chmod(native->c_str(), (file.st_mode & 07777) | S_IWUSR);
      if (folderProtected) (void)::chmod(parent.c_str(), (folder.st_mode & 07777) | S_IWUSR);
      const bool deleted = ::unlink(native->c_str()) == 0;
      // Read before the folder's mode is put back, since that chmod may overwrite errno. The mode
      // goes back whether or not the file was deleted.
      error = deleted ? 0 : lastError();
      if (folderProtected) (void)::chmod(parent.c_str(), folder.st_mode & 07777);
      if (deleted) return true;
    }
  }
  logUtils(50, kComponent, u"Failed to delete file: '%s' LastError:%d", path, error);
  return false;
}

namespace {

std::atomic<ReplaceStepHook> replaceStepHook{nullptr};
std::atomic<void*> replaceStepContext{nullptr};

int hookResult(ReplaceStep step, const std::string& from, const std::string& to) {
  // Loads the hook before its context, the reverse of the order in which they are stored. A thread
  // that sees a newly installed hook therefore finds its context already there.
  const ReplaceStepHook hook = replaceStepHook.load();
  return hook == nullptr ? 0 : hook(step, from, to, replaceStepContext.load());
}

}  // namespace

void setReplaceStepHookForTesting(ReplaceStepHook hook, void* context) {
  replaceStepContext.store(context);
  replaceStepHook.store(hook);
}

bool replaceFile(const std::u16string& from, const std::u16string& to, int& error) {
  error = 0;
  const std::optional<std::string> source = nativePath(from);
  const std::optional<std::string> target = nativePath(to);
  if (!source || !target || source->empty() || target->empty()) {
    error = EINVAL;
    return false;
  }
  if ((error = hookResult(ReplaceStep::kMove, *source, *target)) != 0) return false;
  // rename swaps the entry in one step: another process opening the target finds the old file or
  // the new one, never a gap.
  if (::rename(source->c_str(), target->c_str()) != 0) {
    error = errno;
    return false;
  }
  // The move is an entry of the folder: it is on the disk once the folder
  // is synced, not before.
  const std::string folder = std::filesystem::path(*target).parent_path().string();
  // From here on the move is already made, so false no longer means that the old file is in place.
  // StoreHeal::run tells the two cases apart by comparing file identities.
  if ((error = hookResult(ReplaceStep::kFolderSync, *source, *target)) != 0) return false;
  // A target without a folder part lies in the current folder, hence ".".
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which may set errno itself.
  if (!synced) error = errno;
  ::close(fd);
  return synced;
}

}  // namespace vosk
