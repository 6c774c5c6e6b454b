// Text helpers of the utility library: UTF-16 <-> UTF-8, number reading and
// GUID texts. Stateless; any thread.
//
// Conversions stop at the first zero character and never fail on bad input:
// a lone surrogate or an invalid UTF-8 sequence becomes U+FFFD.
#ifndef WEXA_UTILS_STRING_UTILS_H_
#define WEXA_UTILS_STRING_UTILS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vosk {

// Out-parameter forms; true unless memory ran out (the out text is then
// left as it was).
[[nodiscard]] bool toUtf8(std::u16string_view wide, std::string& out);
[[nodiscard]] bool toWide(std::string_view utf8, std::u16string& out);

// Value forms of the same conversions.
[[nodiscard]] std::string toUtf8(std::u16string_view wide);
[[nodiscard]] std::u16string toWide(std::string_view utf8);

// Empty text gives 0; "0x"/"0X" reads hexadecimal; otherwise optional
// leading white space and sign, then decimal digits up to the first
// non-digit (0 when there are none). Out-of-range values saturate.
[[nodiscard]] int64_t toInt64(std::u16string_view text);

// A new version-4 GUID from a cryptographically seeded source, written as
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case (38 characters).
// False when no random bytes could be obtained.
[[nodiscard]] bool newGuidString(std::u16string& out);

}  // namespace vosk

#endif  // WEXA_UTILS_STRING_UTILS_H_
