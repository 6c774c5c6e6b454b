// Folders of the operating system, as UTF-8 paths without a trailing
// separator ('/' on Linux, '\' on Windows).
#ifndef WEXA_PLATFORM_FOLDERS_H_
#define WEXA_PLATFORM_FOLDERS_H_

#include <optional>
#include <string>

namespace platform {

// The environment variable that moves the engine's data folder (the folder
// that takes the place of the local application-data folder) elsewhere, on
// every platform.
inline constexpr char kDataFolderVariable[] = "WEXA_DATA_DIR";

// Reads the data-folder variable and keeps its value for the rest of the
// process; the plug-in's initialisation calls it once. Before that call the
// variable is read at every lookup (the tools and the store's own users).
void readDataFolderOverride();

// The data-folder variable when it is set; then nothing else, and no
// folder at all while refusedDataFolderOverride() refuses it (a store that
// was asked to live elsewhere never goes to the user's real folder).
// Otherwise on Linux $XDG_DATA_HOME when it is set and absolute, else
// $HOME/.local/share; on Windows the shell's local application-data folder.
// Empty when none can be found.
[[nodiscard]] std::optional<std::string> localAppDataFolder();
// The data-folder variable's value, when it is set and cannot be used, and
// why: it is empty, not an absolute path, or names nothing or no folder.
// nullopt when it is unset or names a folder.
struct RefusedDataFolder {
  std::string value;
  const char* reason;  // a constant text
};
[[nodiscard]] std::optional<RefusedDataFolder> refusedDataFolderOverride();

// Linux: $HOME, or the password database's home folder. Windows: the
// user's profile folder. Empty when unknown.
[[nodiscard]] std::string userHomeFolder();

namespace detail {
// The override's value: the kept one after readDataFolderOverride, else the
// environment's now; nullopt when unset. Shared by both platforms' lookups.
[[nodiscard]] std::optional<std::string> dataFolderOverride();
// An absolute path of the platform: "/..." on Linux, a drive or network
// path on Windows.
[[nodiscard]] bool isAbsolutePath(const std::string& path);
}  // namespace detail

}  // namespace platform

#endif  // WEXA_PLATFORM_FOLDERS_H_
