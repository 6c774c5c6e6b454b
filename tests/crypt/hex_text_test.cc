/*
 * Checks the hexadecimal conversion in both directions: each byte value survives the round trip,
 * and text other than whole upper-case bytes is refused.
 */
#include "crypt/hex_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zendrel::NotificationEngine {
namespace {

TEST(HexTextTest, EveryByteRoundTripsInUpperCase) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  const std::string text = toHexText(bytes);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Byte b starts at character 2 * b, so 0x9A is at 308; the step from 9 to A checks the change
  // from digits to letters.
  EXPECT_EQ(text.substr(0x9A * 2, 4), "9A9B");
  EXPECT_EQ(text.substr(496), "F8F9FAFBFCFDFEFF");
  std::string back;
  ASSERT_TRUE(fromHexText(text, back));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(toHexText(""), "");
}

TEST(HexTextTest, OnlyUpperCaseDigitsOfWholeBytesDecode) {
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {"", true},      {"00FF", true}, {"00ff", false}, {"0A0a", false}, {"ABC", false},
      {"0G", false},   {"0 ", false},  {" 0", false},   {"0x1F", false}, {"+1", false},
  };
  for (const auto& c : kCases) {
    // A refused text must leave the output as it was, which the preset value makes visible.
    std::string out = "untouched";
    EXPECT_EQ(fromHexText(c.text, out), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(out, "untouched") << c.text;
    }
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
