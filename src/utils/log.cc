#include "utils/log.h"

namespace vosk {
namespace {

std::atomic<LogCallback> g_engine_holder{nullptr};
std::atomic<LogCallback> g_utils_holder{nullptr};
std::atomic<int32_t> g_lowest_level{0};

}  // namespace

void setLogHolder(LogModule module, LogCallback callback) {
  (module == LogModule::kEngine ? g_engine_holder : g_utils_holder).store(callback, std::memory_order_release);
}

LogCallback logHolder(LogModule module) {
  return (module == LogModule::kEngine ? g_engine_holder : g_utils_holder).load(std::memory_order_acquire);
}

void setLowestLogLevel(int32_t level) { g_lowest_level.store(level, std::memory_order_release); }

int32_t lowestLogLevel() { return g_lowest_level.load(std::memory_order_acquire); }

bool logWanted(LogModule module, int32_t level) { return level >= lowestLogLevel() && logHolder(module) != nullptr; }

}  // namespace vosk
