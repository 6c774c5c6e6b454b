#include "utils/string_utils.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>

#include "platform/guid.h"

namespace vosk {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The end of the run of ASCII characters that starts at `from`.
template <typename Char>
size_t asciiRun(std::basic_string_view<Char> s, size_t from) {
  while (from < s.size() && static_cast<std::make_unsigned_t<Char>>(s[from]) < 0x80) ++from;
  return from;
}

// Appends ASCII text to a string of another width.
template <typename Out, typename Char>
void appendAscii(Out& out, std::basic_string_view<Char> ascii) {
  const size_t at = out.size();
  out.resize(at + ascii.size());
  std::copy(ascii.begin(), ascii.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

std::u16string_view untilZero(std::u16string_view s) { return s.substr(0, s.find(u'\0')); }
std::string_view untilZero(std::string_view s) { return s.substr(0, s.find('\0')); }

// Decodes one UTF-8 sequence at s[i]; advances i past what it consumed.
// Follows the maximal-subpart rule: an ill-formed sequence yields one
// U+FFFD and consumes only the bytes that could start a valid sequence.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

}  // namespace

bool toUtf8(std::u16string_view wide, std::string& out) {
  try {
    std::string result;
    wide = untilZero(wide);
    result.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
      // A run of ASCII, most of any text here, is copied in one step.
      const size_t run = asciiRun(wide, i);
      if (run > i) {
        appendAscii(result, wide.substr(i, run - i));
        i = run - 1;
        continue;
      }
      char32_t c = wide[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = kReplacement;
      }
      appendUtf8(result, c);
    }
    out = std::move(result);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool toWide(std::string_view utf8, std::u16string& out) {
  try {
    std::u16string result;
    utf8 = untilZero(utf8);
    result.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
      const size_t run = asciiRun(utf8, i);
      if (run > i) {
        appendAscii(result, utf8.substr(i, run - i));
        i = run;
        continue;
      }
      appendUtf16(result, decodeUtf8(utf8, i));
    }
    out = std::move(result);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string toUtf8(std::u16string_view wide) {
  std::string out;
  (void)toUtf8(wide, out);
  return out;
}

std::u16string toWide(std::string_view utf8) {
  std::u16string out;
  (void)toWide(utf8, out);
  return out;
}

int64_t toInt64(std::u16string_view text) {
  text = untilZero(text);
  size_t i = 0;
  if (text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    uint64_t value = 0;
    for (i = 2; i < text.size(); ++i) {
      const char16_t c = text[i];
      int digit;
      if (c >= u'0' && c <= u'9') digit = c - u'0';
      else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
      else break;
      if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return std::numeric_limits<int64_t>::max();
      value = (value << 4) | static_cast<uint64_t>(digit);
    }
    // Sixteen hexadecimal digits may fill the sign bit, as a 64-bit read does.
    return static_cast<int64_t>(value);
  }
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const uint64_t digit = text[i] - u'0';
    if (value > (limit - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

bool newGuidString(std::u16string& out) {
  unsigned char bytes[16];
  if (!platform::newGuidBytes(bytes)) return false;
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string text;
  text.reserve(38);
  text.push_back(u'{');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back(u'-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  text.push_back(u'}');
  out = std::move(text);
  return true;
}

}  // namespace vosk
