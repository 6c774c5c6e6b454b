// The few POSIX calls that the tests make, on Windows (force-included into
// the Windows test programs by cmake/WindowsTests.cmake).
//
// A test that points XDG_DATA_HOME at a folder means the engine's data
// folder: on Windows the engine reads WEXA_DATA_DIR, which is set with it
// (as an absolute path). Temporary folders named under /tmp are made in the
// system's temporary folder.
#ifndef WEXA_TESTS_SUPPORT_WINDOWS_COMPAT_H_
#define WEXA_TESTS_SUPPORT_WINDOWS_COMPAT_H_

#if defined(_WIN32) && defined(__cplusplus)

#include <direct.h>
#include <malloc.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// The size of a block of the C heap.
inline size_t malloc_usable_size(void* block) { return _msize(block); }

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  if (_putenv_s(name, value) != 0) return -1;
  if (std::strcmp(name, "XDG_DATA_HOME") == 0) {
    std::error_code ec;
    std::string folder = *value != 0 ? std::filesystem::absolute(value, ec).string() : std::string();
    if (ec) folder = value;
    if (_putenv_s("WEXA_DATA_DIR", folder.c_str()) != 0) return -1;
  }
  return 0;
}

inline int unsetenv(const char* name) {
  if (_putenv_s(name, "") != 0) return -1;
  if (std::strcmp(name, "XDG_DATA_HOME") == 0 && _putenv_s("WEXA_DATA_DIR", "") != 0) return -1;
  return 0;
}

// The trailing XXXXXX of `pattern` become random characters; a pattern in
// /tmp moves to the system's temporary folder, and the buffer must have
// room for that longer path (std::string::data() of a pattern that the
// caller then reads back up to the NUL: it is reassigned here).
inline char* mkdtemp(char* pattern) {
  std::string text = pattern;
  if (text.size() < 6 || text.compare(text.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::string prefix = text.substr(0, text.size() - 6);
  if (prefix.rfind("/tmp/", 0) == 0) {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) return nullptr;
    prefix = (temp / prefix.substr(5)).string();
  }
  static thread_local std::mt19937 random{std::random_device{}()};
  static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::string made;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (int i = 0; i < 6; ++i) candidate += kCharacters[random() % (sizeof kCharacters - 1)];
    if (_mkdir(candidate.c_str()) == 0) {
      made = candidate;
      // The caller's buffer holds the original pattern's length; a folder
      // that moved is handed back through thread-local storage.
      if (candidate.size() <= text.size()) {
        std::memcpy(pattern, candidate.c_str(), candidate.size() + 1);
        return pattern;
      }
      return made.data();
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

#endif  // _WIN32 && __cplusplus

#endif  // WEXA_TESTS_SUPPORT_WINDOWS_COMPAT_H_
