// Text helpers of the session-bus host: the engine speaks UTF-16, the bus
// speaks UTF-8.
#ifndef WEXA_TOOLS_DBUS_HOST_TEXT_H_
#define WEXA_TOOLS_DBUS_HOST_TEXT_H_

#include <string>
#include <string_view>

namespace wexa_dbus {

// Invalid input (a lone surrogate, a bad UTF-8 sequence) becomes U+FFFD.
[[nodiscard]] std::string utf8(std::u16string_view text);
[[nodiscard]] std::u16string utf16(std::string_view text);

// True when every character of the UTF-8 text may stand in an XML 1.0
// document (no control characters other than tab, line feed and carriage
// return).
[[nodiscard]] bool xmlSafe(std::string_view text);

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_TEXT_H_
