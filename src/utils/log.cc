#include "utils/log.h"

namespace vosk {
namespace {

std::atomic<LogCallback> g_engine_holder{nullptr};
std::atomic<LogCallback> g_utils_holder{nullptr};

}  // namespace

void setLogHolder(LogModule module, LogCallback callback) {
  (module == LogModule::kEngine ? g_engine_holder : g_utils_holder).store(callback, std::memory_order_release);
}

LogCallback logHolder(LogModule module) {
  return (module == LogModule::kEngine ? g_engine_holder : g_utils_holder).load(std::memory_order_acquire);
}

}  // namespace vosk
