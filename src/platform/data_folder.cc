#include <cstdlib>

#include "platform/folders.h"
#include "platform/mutex.h"

namespace platform {
namespace {

struct Override {
  Mutex mu;
  bool read = false;
  std::string value;
};

Override& kept() {
  static Override instance;
  return instance;
}

std::string fromEnvironment() {
  const char* value = std::getenv(kDataFolderVariable);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

void readDataFolderOverride() {
  Override& o = kept();
  MutexLock guard(o.mu);
  o.value = fromEnvironment();
  o.read = true;
}

namespace detail {

std::string dataFolderOverride() {
  Override& o = kept();
  MutexLock guard(o.mu);
  return o.read ? o.value : fromEnvironment();
}

}  // namespace detail
}  // namespace platform
