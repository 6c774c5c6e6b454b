// The file-system helpers on Windows: wide paths throughout, '\' between
// components ('/' is accepted as well and written as '\').
#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/folders.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace vosk {
namespace {

constexpr char16_t kComponent[] = u"FileUtils";
// The longest path the shell's path functions take, NUL included.
constexpr std::size_t kMaxPath = MAX_PATH;

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// wchar_t has 16 bits on Windows, so the units are passed on without conversion. The pointer
// belongs to `path` and is valid only while that string lives unchanged, so callers keep the
// string in a local.
const wchar_t* wide(const std::u16string& path) { return reinterpret_cast<const wchar_t*>(path.c_str()); }

// The path as the system takes it ('\' between components), or nothing when
// it cannot name a file.
std::optional<std::u16string> nativePath(const std::u16string& path) {
  // Empty paths are refused here too, so callers need to test only whether a value came back.
  if (path.empty() || path.find(u'\0') != std::u16string::npos) return std::nullopt;
  std::u16string out = path;
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
  }
  return out;
}

// The length of the root: "C:\" 3, "C:" 2, "\\server\share\" up to the
// share's separator, "\" 1, a relative path 0.
std::size_t rootLength(const std::u16string& path) {
  // "C:a" also has a root of 2: it is relative to the current folder of the drive, and no
  // separator belongs to its root.
  if (path.size() >= 2 && path[1] == u':') return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    std::size_t end = path.find_first_of(u"\\/", 2);
    // The second search finds the end of the share. In "\\server\share\x" the separators are at 8
    // and 14, so the root is 15 long; without anything after the share the whole path is the root.
    if (end != std::u16string::npos) end = path.find_first_of(u"\\/", end + 1);
    return end == std::u16string::npos ? path.size() : end + 1;
  }
  return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

void dropTrailingSeparators(std::u16string& path) {
  // The root's own separator stays: "C:\a\\" becomes "C:\a", but "C:\" is left alone, since "C:"
  // would mean the drive's current folder.
  const std::size_t root = rootLength(path);
  while (path.size() > root && path.size() > 1 && isSeparator(path.back())) path.pop_back();
}

// "C:\a\\b\.\c\..\" -> "c:\a\b"; compared case-insensitively, as the file
// system does, by folding to lower case.
std::u16string lexicallyNormal(const std::u16string& path) {
  // A path that nativePath refuses is normalized as it stands, so there is always a text to
  // compare.
  std::u16string native = nativePath(path).value_or(path);
  std::u16string normal = std::filesystem::path(native).lexically_normal().u16string();
  // lexically_normal keeps a trailing separator; without this "C:\a\" and "C:\a" would compare as
  // different.
  dropTrailingSeparators(normal);
  for (char16_t& c : normal) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return normal;
}

// Call it directly after the failing function: the next system call may replace the thread's error
// code.
int32_t lastError() { return static_cast<int32_t>(GetLastError()); }

}  // namespace

bool getSpecialFolderPath(SpecialFolder folder, std::u16string& out) {
  if (folder != SpecialFolder::kLocalAppData) return false;
  // The platform asks the shell for the folder's location and then for its
  // default location; the data-folder variable comes first.
  const std::optional<std::string> found = platform::localAppDataFolder();
  if (!found || found->empty()) return false;
  std::u16string path;
  if (!toWide(*found, path)) return false;
  // Keeps the separator of a root such as "D:\", which is part of its meaning.
  if (path.size() > rootLength(path) && isSeparator(path.back())) path.pop_back();
  out = std::move(path);
  return true;
}

bool removeLastPathComponent(std::u16string& path) {
  if (path.empty()) return false;
  std::u16string result = path;
  dropTrailingSeparators(result);
  const std::size_t root = rootLength(result);
  if (result.size() <= root) return false;  // a root has no last component
  // Walks back to just behind the last separator, but never into the root. "C:\a\b" is cut to
  // "C:\a\" and trimmed to "C:\a"; "C:\a" stops at 3 and gives "C:\"; a relative "a" gives an
  // empty path.
  std::size_t cut = result.size();
  while (cut > root && !isSeparator(result[cut - 1])) --cut;
  result.resize(cut);
  dropTrailingSeparators(result);
  path = std::move(result);
  return true;
}

bool appendPathComponent(std::u16string& path, const std::u16string& component) {
  if (path.empty() || component.empty()) return false;
  std::u16string result = path;
  while (!result.empty() && isSeparator(result.back())) result.pop_back();
  std::size_t skip = 0;
  while (skip < component.size() && isSeparator(component[skip])) ++skip;
  result += u'\\';
  // Only the component's slashes are rewritten; those inside `path` stay as the caller wrote them.
  for (std::size_t i = skip; i < component.size(); ++i) result += component[i] == u'/' ? u'\\' : component[i];
  // The limit counts the NUL, so a result of 259 units passes and one of 260 is refused.
  if (result.size() >= kMaxPath) return false;
  path = std::move(result);
  return true;
}

bool ensureDirectory(const std::u16string& path, unsigned /*mode*/, int* error) {
  // Folders take the access list of the folder they are made in: under the
  // user's profile, the user's alone.
  const std::optional<std::u16string> native = nativePath(path);
  if (!native) {
    if (error != nullptr) *error = ERROR_INVALID_NAME;
    logUtils(50, kComponent, u"SHCreateDirectoryEx failed. Error: %d", static_cast<int32_t>(ERROR_INVALID_NAME));
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide(*native));
  // Anything that exists settles the answer here: a folder is a success, a file fails with
  // ERROR_DIRECTORY and without a log line.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
    if (error != nullptr) *error = ERROR_DIRECTORY;
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*native), ec);
  // The folder's presence decides, not `ec`: another process may have made it meanwhile, which is
  // just as good. `ec` only supplies the code to report, with ERROR_PATH_NOT_FOUND when it holds
  // none.
  const DWORD after = GetFileAttributesW(wide(*native));
  if (after == INVALID_FILE_ATTRIBUTES || (after & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const int32_t code = ec ? static_cast<int32_t>(ec.value()) : static_cast<int32_t>(ERROR_PATH_NOT_FOUND);
    if (error != nullptr) *error = code;
    logUtils(50, kComponent, u"SHCreateDirectoryEx failed. Error: %d", code);
    return false;
  }
  return true;
}

bool isSpecialPath(const std::u16string& path) {
  // Both sides of each comparison below go through lexicallyNormal, so case, slash direction and
  // "." or ".." parts make no difference: "c:/WINDOWS/." matches "C:\Windows".
  const std::u16string normal = lexicallyNormal(path);
  // A volume root, with or without its '\'.
  if (!normal.empty() && normal.size() <= rootLength(normal)) {
    logUtils(40, kComponent, u"Path %s is a special path: Volume Root", path);
    return true;
  }
  // The shell is asked for these locations because they differ between machines. As with the home
  // folder below, only the folder itself matches, not what lies in it.
  for (const KNOWNFOLDERID* id : {&FOLDERID_Windows, &FOLDERID_System, &FOLDERID_ProgramFiles,
                                  &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramData, &FOLDERID_UserProfiles}) {
    PWSTR found = nullptr;
    // KF_FLAG_DONT_VERIFY returns the location without checking that the folder exists. A lookup
    // that fails simply counts as no match, and the loop goes on.
    const bool same = SUCCEEDED(SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &found)) && found != nullptr &&
                      normal == lexicallyNormal(std::u16string(reinterpret_cast<const char16_t*>(found)));
    // The caller owns the buffer and must free it even when the lookup failed; a null pointer is
    // allowed. The comparison is finished by now and holds no pointer into it.
    CoTaskMemFree(found);
    if (same) {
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
  const std::optional<std::u16string> native = nativePath(path);
  // A path that cannot be converted is treated like a missing one. The check below then returns
  // for both, so `native` holds a value wherever it is dereferenced further on.
  const DWORD attributes = native ? GetFileAttributesW(wide(*native)) : INVALID_FILE_ATTRIBUTES;
  // A reparse point (a link, a junction) to a folder is not the folder;
  // removing through it would remove its target's contents.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    logUtils(40, kComponent, u"Directory to delete not present at location '%s'", path);
    return false;
  }
  int32_t error = 0;
  if (recursive) {
    std::error_code ec;
    // Reports failure through `ec` instead of throwing a filesystem error; some of the contents
    // may be gone by then.
    std::filesystem::remove_all(std::filesystem::path(*native), ec);
    error = ec.value();
  } else if (!RemoveDirectoryW(wide(*native))) {
    // RemoveDirectoryW removes only an empty folder, so one with contents ends here with an error.
    error = lastError();
  }
  if (error != 0) {
    // Refusals above leave `errors` alone; it lists only removals that were tried and failed.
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
  const std::optional<std::u16string> native = nativePath(path);
  if (!native) {
    logUtils(50, kComponent, u"Failed to delete file: '%s' LastError:%d", path,
             static_cast<int32_t>(ERROR_INVALID_NAME));
    return false;
  }
  if (DeleteFileW(wide(*native))) return true;
  int32_t error = lastError();
  // Either the file or a folder on the way to it is missing; both count as deleted.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;  // nothing there to delete
  if (retryReadOnly && error == ERROR_ACCESS_DENIED) {
    // Access can be denied for other reasons, such as the access list. Without the read-only
    // attribute there is nothing to lift, and the first error is the one logged.
    const DWORD attributes = GetFileAttributesW(wide(*native));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      logUtils(20, kComponent,
               u"File '%s' is with read-only. Its attribute is: '%d'. UnSetting its read-only attr and retry deleting",
               path, static_cast<int32_t>(attributes));
      // FILE_ATTRIBUTE_NORMAL replaces the whole set, so hidden and system flags go along with
      // read-only. If either call fails, the error logged is that of the call that failed last.
      if (SetFileAttributesW(wide(*native), FILE_ATTRIBUTE_NORMAL) && DeleteFileW(wide(*native))) return true;
      error = lastError();
    }
  }
  logUtils(50, kComponent, u"Failed to delete file: '%s' LastError:%d", path, error);
  return false;
}

namespace {

struct ReplaceHook {
  ReplaceStepHook hook = nullptr;
  void* context = nullptr;
};

ReplaceHook& replaceHook() {
  // Made at the first call and shared by the whole process; setReplaceStepHookForTesting
  // overwrites hook and context together.
  static ReplaceHook instance;
  return instance;
}

}  // namespace

void setReplaceStepHookForTesting(ReplaceStepHook hook, void* context) { replaceHook() = ReplaceHook{hook, context}; }

// One move that replaces the target, written through to the disk before it
// returns (the system has no folder sync: the write-through move is its
// durable form).
bool replaceFile(const std::u16string& from, const std::u16string& to, int& error) {
  const std::optional<std::u16string> source = nativePath(from);
  const std::optional<std::u16string> target = nativePath(to);
  if (!source || !target) {
    error = ERROR_INVALID_NAME;
    return false;
  }
  // One copy serves both steps, so they see the same hook and context.
  const ReplaceHook hook = replaceHook();
  // Runs the same two steps as the POSIX code, so a test hook is called in the same order on both.
  // The second step has no work of its own: a hook that fails it gives false with the move already
  // made, like a failed folder sync.
  for (const ReplaceStep step : {ReplaceStep::kMove, ReplaceStep::kFolderSync}) {
    if (hook.hook != nullptr) {
      // The hook gets the caller's paths in UTF-8, before '/' is turned into '\'.
      if (const int injected = hook.hook(step, toUtf8(from), toUtf8(to), hook.context); injected != 0) {
        error = injected;
        return false;
      }
    }
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails rather than turning into a
    // copy, which would not replace the target in one step.
    if (step == ReplaceStep::kMove &&
        !MoveFileExW(wide(*source), wide(*target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = static_cast<int>(GetLastError());
      return false;
    }
  }
  return true;
}

}  // namespace vosk
