#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform {
namespace {

// The system time's count past January 2038, where a 32-bit count of
// seconds since 1970 ends, and past 2106, where an unsigned one ends.
TEST(ClockTest, SystemTimeBecomesMillisecondsSince1970) {
  constexpr uint64_t k1970 = 116444736000000000ULL;
  const struct {
    uint64_t intervals;
    uint64_t millis;
  } kCases[] = {
      {0, 0},                                              // 1601
      {k1970 - 1, 0},                                      // before 1970
      {k1970, 0},
      {k1970 + 9999, 0},                                   // rounded down
      {k1970 + 10000, 1},
      {k1970 + 17040672000000000ULL, 1704067200000ULL},    // 2024-01-01
      {k1970 + 21474836470000000ULL, 2147483647000ULL},    // 2038-01-19 03:14:07
      {k1970 + 21474836480000000ULL, 2147483648000ULL},    // one second later
      {k1970 + 42949672960000000ULL, 4294967296000ULL},    // 2106-02-07 06:28:16
      {UINT64_MAX, (UINT64_MAX - k1970) / 10000},
  };
  for (const auto& c : kCases) EXPECT_EQ(millisOfSystemTime(c.intervals), c.millis) << c.intervals;
}

TEST(ClockTest, WallClockReadsThisCentury) {
  // A clock that wrapped or counts from another origin is far off.
  EXPECT_GT(wallClockMillis(), 1704067200000ULL);  // 2024-01-01
  EXPECT_LT(wallClockMillis(), 4102444800000ULL);  // 2100-01-01
}

}  // namespace
}  // namespace platform
