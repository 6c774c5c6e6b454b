/*
 * Creates a uniquely named folder, builds paths inside it and removes it at the end. It can also
 * redirect XDG_DATA_HOME, a setting of the whole process, which the destructor restores before it
 * deletes the folder.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "utils/string_utils.h"

namespace wexa_test {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += "/wexa-test-XXXXXX";
  // mkdtemp writes the final name into this copy, so `pattern` still shows the template in the
  // error message.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  if (made == nullptr) {
    // An empty path would turn file("data") into "/data": the test must not
    // go on to write anything.
    throw std::runtime_error("cannot create a temporary folder from " + pattern + ": " + std::strerror(errno));
  }
  path_ = made;
}

TempDir::~TempDir() {
  if (xdgChanged_) {
    // A variable that was set but empty is put back as empty, not unset.
    if (xdgWasSet_) {
      setenv("XDG_DATA_HOME", xdgBefore_.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
  std::string result = path_;
  result += '/';
  result += name;
  return result;
}

std::u16string TempDir::widePath(std::string_view name) const { return vosk::toWide(file(name)); }

void TempDir::useAsLocalAppData() {
  // Only the first call saves the old value; a second would otherwise save this folder as the one
  // to restore.
  if (!xdgChanged_) {
    const char* before = std::getenv("XDG_DATA_HOME");
    xdgWasSet_ = before != nullptr;
    if (xdgWasSet_) xdgBefore_ = before;
    xdgChanged_ = true;
  }
  setenv("XDG_DATA_HOME", path_.c_str(), 1);
}

}  // namespace wexa_test
