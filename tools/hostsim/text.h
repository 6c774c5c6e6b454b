// Text helpers of the host simulator: UTF-16 <-> UTF-8 and XML escaping.
// The simulator is a host and keeps to its own helpers.
#ifndef WEXA_TOOLS_HOSTSIM_TEXT_H_
#define WEXA_TOOLS_HOSTSIM_TEXT_H_

#include <string>
#include <string_view>

namespace hostsim {

// Invalid input (a lone surrogate, a bad UTF-8 sequence) becomes U+FFFD.
[[nodiscard]] std::string utf8(std::u16string_view text);
[[nodiscard]] std::u16string utf16(std::string_view text);

// Escapes &, <, >, " and ' for element text and attribute values.
[[nodiscard]] std::u16string xmlEscape(std::u16string_view text);

}  // namespace hostsim

#endif  // WEXA_TOOLS_HOSTSIM_TEXT_H_
