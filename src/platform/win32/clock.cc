#include "platform/clock.h"

#include <windows.h>

namespace platform {

uint64_t wallClockMillis() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return millisOfSystemTime((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

}  // namespace platform
