#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/folders.h"
#include "platform/mutex.h"

namespace platform {
namespace {

struct Override {
  Mutex mu;
  bool read = false;
  std::optional<std::string> value;
};

Override& kept() {
  static Override instance;
  return instance;
}

std::optional<std::string> fromEnvironment() {
  const char* value = std::getenv(kDataFolderVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

void readDataFolderOverride() {
  Override& o = kept();
  MutexLock guard(o.mu);
  o.value = fromEnvironment();
  o.read = true;
}

std::optional<RefusedDataFolder> refusedDataFolderOverride() {
  const std::optional<std::string> value = detail::dataFolderOverride();
  if (!value.has_value()) return std::nullopt;
  const char* reason = nullptr;
  if (value->empty()) {
    reason = "it is empty";
  } else if (!detail::isAbsolutePath(*value)) {
    reason = "it is not an absolute path";
  } else {
    std::error_code error;
    const std::filesystem::path path(std::u8string(value->begin(), value->end()));
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
      reason = "it does not exist";
    } else if (error || status.type() != std::filesystem::file_type::directory) {
      reason = "it is not a folder";
    }
  }
  if (reason == nullptr) return std::nullopt;
  return RefusedDataFolder{*value, reason};
}

namespace detail {

std::optional<std::string> dataFolderOverride() {
  Override& o = kept();
  MutexLock guard(o.mu);
  return o.read ? o.value : fromEnvironment();
}

}  // namespace detail
}  // namespace platform
