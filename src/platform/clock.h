// The system's wall clock, in milliseconds since 1970-01-01 00:00 UTC: the
// engine's timestamps (received, expiry, read times) come from here.
//
// The C and C++ runtimes' clocks are not used on Windows: the 32-bit
// runtime keeps seconds in a 32-bit time_t, and its system_clock wraps in
// January 2038. Windows counts its system time in 100-nanosecond intervals
// since 1601 in 64 bits; millisOfSystemTime turns that count into the
// engine's milliseconds.
//
//   const uint64_t now = platform::wallClockMillis();
#ifndef WEXA_PLATFORM_CLOCK_H_
#define WEXA_PLATFORM_CLOCK_H_

#include <cstdint>

namespace platform {

// Any thread.
[[nodiscard]] uint64_t wallClockMillis();

// 100-nanosecond intervals since 1601-01-01 00:00 UTC (a FILETIME) as
// milliseconds since 1970-01-01 00:00 UTC, rounded down; 0 for an instant
// before 1970.
[[nodiscard]] constexpr uint64_t millisOfSystemTime(uint64_t intervals) {
  constexpr uint64_t kIntervalsTo1970 = 116444736000000000ULL;
  constexpr uint64_t kIntervalsPerMilli = 10000;
  return intervals < kIntervalsTo1970 ? 0 : (intervals - kIntervalsTo1970) / kIntervalsPerMilli;
}

}  // namespace platform

#endif  // WEXA_PLATFORM_CLOCK_H_
