#include "text.h"

#include "hostsim/text.h"

namespace wexa_dbus {

std::string utf8(std::u16string_view text) { return hostsim::utf8(text); }

std::u16string utf16(std::string_view text) { return hostsim::utf16(text); }

bool xmlSafe(std::string_view text) {
  // A bad sequence decodes to U+FFFD, which XML allows; characters above
  // U+FFFF become surrogate pairs, which are neither controls nor U+FFFE/F.
  for (const char16_t c : hostsim::utf16(text)) {
    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

}  // namespace wexa_dbus
