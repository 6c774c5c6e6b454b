#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string userHomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return withoutTrailingSlash(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return withoutTrailingSlash(pw->pw_dir);
  }
  return {};
}

namespace detail {
bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }
}  // namespace detail

std::optional<std::string> localAppDataFolder() {
  if (const std::optional<std::string> moved = detail::dataFolderOverride(); moved.has_value()) {
    if (refusedDataFolderOverride().has_value()) return std::nullopt;
    return withoutTrailingSlash(*moved);
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return withoutTrailingSlash(xdg);
  const std::string home = userHomeFolder();
  if (home.empty()) return std::nullopt;
  return (home == "/" ? std::string() : home) + "/.local/share";
}

}  // namespace platform
