#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

#if defined(_WIN32)
// A Win32 code is printed with the system's message for it, never read as
// an errno value ("Input/output error" for 5, "Unknown error" for 267).
TEST(ErrorTextTest, Win32CodesCarryTheSystemsMessage) {
  const std::string denied = systemErrorText(5);  // ERROR_ACCESS_DENIED
  EXPECT_NE(denied.find("(error 5)"), std::string::npos) << denied;
  EXPECT_GT(denied.size(), std::string(" (error 5)").size()) << denied;
  EXPECT_EQ(denied.find("Input/output"), std::string::npos) << denied;
  const std::string directory = systemErrorText(267);  // ERROR_DIRECTORY
  EXPECT_NE(directory.find("error 267"), std::string::npos) << directory;
  EXPECT_EQ(directory.find("Unknown error"), std::string::npos) << directory;
  EXPECT_EQ(directory.find('\n'), std::string::npos) << directory;
  // A code without a message still names itself.
  EXPECT_EQ(systemErrorText(0x7FFFFFF0), "error 2147483632");
}
#else
TEST(ErrorTextTest, PosixCodesCarryStrerrorsText) {
  for (const int error : {EACCES, ENOTDIR, ENOSPC}) EXPECT_EQ(systemErrorText(error), std::strerror(error));
}
#endif

}  // namespace
}  // namespace platform
