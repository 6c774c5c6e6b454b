// Hexadecimal text of the crypt engine: two characters per byte, high half
// first, digits "0"-"9" and upper-case "A"-"F". Stateless; any thread.
#ifndef WEXA_CRYPT_HEX_TEXT_H_
#define WEXA_CRYPT_HEX_TEXT_H_

#include <string>
#include <string_view>

namespace zendrel::NotificationEngine {

[[nodiscard]] std::string toHexText(std::string_view bytes);

// Decodes text written by toHexText(). False, with `out` untouched, for an
// odd length or any character other than "0"-"9" and "A"-"F" (lower-case
// digits included): such text was not written by the engine.
[[nodiscard]] bool fromHexText(std::string_view text, std::string& out);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_CRYPT_HEX_TEXT_H_
