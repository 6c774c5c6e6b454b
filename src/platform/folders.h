// Folders of the operating system, as UTF-8 paths without a trailing '/'.
#ifndef WEXA_PLATFORM_FOLDERS_H_
#define WEXA_PLATFORM_FOLDERS_H_

#include <optional>
#include <string>

namespace platform {

// $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share.
// Empty when neither can be found.
[[nodiscard]] std::optional<std::string> localAppDataFolder();
// $HOME, or the password database's home folder; empty when unknown.
[[nodiscard]] std::string userHomeFolder();

}  // namespace platform

#endif  // WEXA_PLATFORM_FOLDERS_H_
