// Fuzz input bytes as the UTF-16 text a host hands the engine.
//
// The bytes are read as UTF-8, so that a seed file is the document as one
// would write it. A byte that does not start a valid sequence becomes the
// lone surrogate 0xDC00 + byte, which a well-behaved host never sends but
// a careless one may: every input maps to some text, and the engine's own
// conversions meet broken UTF-16 too. A zero unit ends the text, as it ends
// the host's terminated texts.
#ifndef WEXA_FUZZ_SUPPORT_FUZZ_TEXT_H_
#define WEXA_FUZZ_SUPPORT_FUZZ_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace wexa_fuzz {

[[nodiscard]] std::u16string textFromBytes(const uint8_t* data, std::size_t size);

// Upper-case hexadecimal text of the bytes, two characters each.
[[nodiscard]] std::string hexOf(const uint8_t* data, std::size_t size);

}  // namespace wexa_fuzz

#endif  // WEXA_FUZZ_SUPPORT_FUZZ_TEXT_H_
