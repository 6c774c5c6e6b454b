#include "platform/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace platform {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A drive path ("C:\...") or a network path ("\\server\share...").
bool isAbsolute(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) return true;
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

// "C:\a\" -> "C:\a"; a drive root keeps its separator ("C:\").
std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 3 && isSeparator(path.back())) path.pop_back();
  return path;
}

std::string toUtf8(const wchar_t* text) {
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 1) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), needed, nullptr, nullptr) != needed) {
    return {};
  }
  out.pop_back();  // the terminating NUL
  return out;
}

// The shell's folder, or, when the shell cannot give its present location,
// its default location.
std::string knownFolder(REFKNOWNFOLDERID id) {
  for (const DWORD flags : {DWORD{KF_FLAG_DONT_VERIFY}, DWORD{KF_FLAG_DEFAULT_PATH | KF_FLAG_DONT_VERIFY}}) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, flags, nullptr, &path);
    std::string out = SUCCEEDED(hr) && path != nullptr ? toUtf8(path) : std::string();
    CoTaskMemFree(path);
    if (!out.empty()) return withoutTrailingSeparator(out);
  }
  return {};
}

}  // namespace

std::string userHomeFolder() { return knownFolder(FOLDERID_Profile); }

namespace detail {
bool isAbsolutePath(const std::string& path) { return isAbsolute(path); }
}  // namespace detail

std::optional<std::string> localAppDataFolder() {
  if (const std::optional<std::string> moved = detail::dataFolderOverride(); moved.has_value()) {
    if (refusedDataFolderOverride().has_value()) return std::nullopt;
    return withoutTrailingSeparator(*moved);
  }
  std::string folder = knownFolder(FOLDERID_LocalAppData);
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace platform
