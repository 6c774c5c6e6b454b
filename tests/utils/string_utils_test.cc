#include "utils/string_utils.h"

#include <gtest/gtest.h>

#include <set>

namespace vosk {
namespace {

TEST(StringUtilsTest, ToUtf8) {
  const struct {
    std::u16string in;
    std::string out;
  } kCases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, u'\xD800'), "\xef\xbf\xbd"},            // lone high surrogate
      {std::u16string(u"a\xDC00" "b", 3), "a\xef\xbf\xbd" "b"},  // lone low surrogate
      {std::u16string(u"ab\0cd", 5), "ab"},                      // stops at zero
      // Runs of ASCII between other characters, at either end and alone.
      {u"ab\u00e9cd\U0001F600ef\u20ac", "ab\xc3\xa9" "cd\xf0\x9f\x98\x80" "ef\xe2\x82\xac"},
      {u"\u00e9" "abc", "\xc3\xa9" "abc"},
      {std::u16string(u"xy\xD800" "z", 4), "xy\xef\xbf\xbd" "z"},
      {u"\x7f\x80", "\x7f\xc2\x80"},
  };
  for (const auto& c : kCases) EXPECT_EQ(toUtf8(c.in), c.out);
}

TEST(StringUtilsTest, ToWide) {
  const struct {
    std::string in;
    std::u16string out;
  } kCases[] = {
      {"", u""},
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff" "b", u"a\uFFFD" "b"},
      {"\xc3", u"\uFFFD"},                  // truncated sequence
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xe2\x82" "x", u"\uFFFDx"},         // maximal subpart
      {std::string("x\0y", 3), u"x"},
      // Runs of ASCII between other sequences, at either end and alone.
      {"ab\xc3\xa9" "cd\xf0\x9f\x98\x80" "ef", u"ab\u00e9cd\U0001F600ef"},
      {"abc\xe2\x82", u"abc\uFFFD"},
      {"\x7f\xc2\x80" "a", u"\x7f\x80" "a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(toWide(c.in), c.out) << c.in;
}

TEST(StringUtilsTest, ToInt64) {
  const struct {
    std::u16string in;
    int64_t out;
  } kCases[] = {
      {u"", 0},          {u"0x1F", 31},   {u"0X1f", 31},         {u"-5", -5},
      {u"12ab", 12},     {u"abc", 0},     {u"  +42", 42},        {u"\t-7x", -7},
      {u"0x", 0},        {u"1465798628000", 1465798628000},      {u"-", 0},
      {u"99999999999999999999", INT64_MAX}, {u"-99999999999999999999", INT64_MIN},
      {u"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : kCases) EXPECT_EQ(toInt64(c.in), c.out) << toUtf8(c.in);
}

TEST(StringUtilsTest, NewGuidStringIsVersion4InBraces) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 100; ++i) {
    std::u16string guid;
    ASSERT_TRUE(newGuidString(guid));
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), u'{');
    EXPECT_EQ(guid.back(), u'}');
    for (size_t k : {9u, 14u, 19u, 24u}) EXPECT_EQ(guid[k], u'-');
    EXPECT_EQ(guid[15], u'4');
    EXPECT_NE(std::u16string(u"89AB").find(guid[20]), std::u16string::npos);
    for (char16_t c : guid.substr(1, 36)) {
      EXPECT_TRUE(c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
    }
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vosk
