/*
 * Input bytes become text in one pass: textFromBytes asks decodeOne for the sequence at each
 * position and writes it as one or two UTF-16 units, or escapes a single byte when none is valid
 * there. hexOf works independently and keeps zero bytes.
 */
#include "support/fuzz_text.h"

namespace wexa_fuzz {
namespace {

// The length of the valid UTF-8 sequence at `p` and its code point; 0 when
// there is none (bad lead byte, missing or bad continuation, overlong form,
// surrogate or beyond U+10FFFF).
std::size_t decodeOne(const uint8_t* p, std::size_t left, char32_t& out) {
  const uint8_t lead = p[0];
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (length > left) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms must fail here: C0 80 decodes to 0, below the minimum 0x80, and would otherwise
  // end the text.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return length;
}

}  // namespace

std::u16string textFromBytes(const uint8_t* data, std::size_t size) {
  std::u16string text;
  text.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    char32_t cp = 0;
    const std::size_t length = decodeOne(data + i, size - i, cp);
    if (length == 0) {
      // Only bytes from 0x80 up get here, giving 0xDC80 to 0xDCFF; decoding resumes at the very
      // next byte, so E2 82 41 yields DCE2, DC82 and 'A'.
      text.push_back(static_cast<char16_t>(0xDC00 + data[i]));
      ++i;
      continue;
    }
    i += length;
    if (cp == 0) break;
    if (cp < 0x10000) {
      text.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return text;
}

std::string hexOf(const uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace wexa_fuzz
