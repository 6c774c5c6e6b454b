#include "platform/clock.h"

#include <chrono>

namespace platform {

// The C++ system clock: on Linux a 64-bit count of nanoseconds.
uint64_t wallClockMillis() {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(millis.count());
}

}  // namespace platform
