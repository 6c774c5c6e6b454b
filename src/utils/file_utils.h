// File-system helpers of the utility library: the folder of the local
// store, path editing, folder creation and the guarded deletion of the
// store's folder and files. Stateless; any thread.
//
// Paths are UTF-16 with '/' between components. A path that holds a NUL
// character names no file: the operations refuse it rather than act on the
// part before the NUL. Lines go to the utility-library sink (module
// "VOSKUtils", component "FileUtils").
//
//   std::u16string path;
//   if (getSpecialFolderPath(SpecialFolder::kLocalAppData, path) &&
//       appendPathComponent(path, u"Zendrel/VOSK") && ensureDirectory(path)) { ... }
#ifndef WEXA_UTILS_FILE_UTILS_H_
#define WEXA_UTILS_FILE_UTILS_H_

#include <string>
#include <vector>

namespace vosk {

// Shell folder identifiers the engine asks for.
enum class SpecialFolder {
  kLocalAppData = 28,  // $XDG_DATA_HOME, else $HOME/.local/share
};

// The folder's path without a trailing '/'. False when it cannot be found.
[[nodiscard]] bool getSpecialFolderPath(SpecialFolder folder, std::u16string& out);

// Removes trailing '/' and then the last component, leaving its parent
// ("/a/b/" -> "/a", "/a" -> "/", "a" -> ""). False for an empty path or when
// nothing could be removed ("/"); the path is then unchanged.
[[nodiscard]] bool removeLastPathComponent(std::u16string& path);

// Joins path and component with exactly one '/'. False (path unchanged)
// when either is empty or the result would exceed the system's path limit.
[[nodiscard]] bool appendPathComponent(std::u16string& path, const std::u16string& component);

// True when path is a directory, false when it is something else. A missing
// path is created with all missing parents, each with `mode` (private to
// the user by default); failure is logged and returns false.
// `error`, when given, gets the system's error number of a failure.
[[nodiscard]] bool ensureDirectory(const std::u16string& path, unsigned mode = 0700, int* error = nullptr);

// True (with a level-40 line) for the volume root "/", the system folders
// /bin /boot /dev /etc /lib /proc /sys /usr /var, and exactly the user's
// home folder. The test is lexical: "//usr/./" is /usr; symbolic links are
// not followed.
[[nodiscard]] bool isSpecialPath(const std::u16string& path);

// Removes the directory at path: only an empty one unless `recursive` is
// set, then with everything in it (links inside are removed, not followed).
// Refuses empty and special paths and anything that is not a directory.
// When removal fails, appends "RemoveDirectoryFailed:<path>" to `errors`.
// Every outcome is logged; success only when `logSuccess` is set.
bool DeleteDirectoryAtPath(const std::u16string& path, std::vector<std::u16string>& errors, bool logSuccess,
                           bool recursive = false);

// Deletes one file; a missing file counts as deleted. When permission is
// denied, `retryReadOnly` is set and the file or its folder is write
// protected, the protection is lifted and the deletion tried once more
// (the folder gets its former mode back afterwards). Failure is logged.
bool deleteFile(const std::u16string& path, bool retryReadOnly);

// Moves the file `from` over `to` (both in one folder), replacing it in one
// step, then syncs the folder so that the move survives a power loss: once
// it returns true, the file at `to` is the one that was at `from`, on the
// disk. False, with `error` the system's error number, when the move or
// the sync failed; after a failed sync the move may or may not be on the
// disk. Nothing is logged: the caller knows what the file is.
[[nodiscard]] bool replaceFile(const std::u16string& from, const std::u16string& to, int& error);

// Test hook of replaceFile(): `hook` is called before the move and before
// the folder's sync with the step, the paths (UTF-8) and `context`; a
// non-zero result fails that step with that error number instead of
// running it. Null removes the hook. One hook per process.
enum class ReplaceStep { kMove, kFolderSync };
using ReplaceStepHook = int (*)(ReplaceStep step, const std::string& from, const std::string& to, void* context);
void setReplaceStepHookForTesting(ReplaceStepHook hook, void* context);

}  // namespace vosk

#endif  // WEXA_UTILS_FILE_UTILS_H_
