/*
 * Makes a uniquely named folder in the constructor and keeps its path for the destructor, which
 * removes the tree, and for the environment variable.
 */
#include "support/scratch_folder.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace wexa_fuzz {

ScratchFolder::ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += "/wexa-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp overwrites the X's in place, hence the writable, null-terminated copy.
  if (mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a temporary folder from %s\n", pattern.c_str());
    std::abort();
  }
  path_ = buffer.data();
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // With the error_code overload, a file system failure does not throw out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::useAsLocalAppData() const { setenv("XDG_DATA_HOME", path_.c_str(), 1); }

}  // namespace wexa_fuzz
