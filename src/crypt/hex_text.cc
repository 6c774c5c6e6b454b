#include "crypt/hex_text.h"

#include <array>
#include <cstdint>

namespace zendrel::NotificationEngine {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// The value of each upper-case hex digit, -1 for every other byte: a page
// of notifications decodes some hundred kilobytes of it.
constexpr std::array<int8_t, 256> kNibbles = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 16; ++i) table[static_cast<unsigned char>(kDigits[i])] = static_cast<int8_t>(i);
  return table;
}();

}  // namespace

std::string toHexText(std::string_view bytes) {
  std::string text(bytes.size() * 2, '\0');
  char* to = text.data();
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *to++ = kDigits[b >> 4];
    *to++ = kDigits[b & 0x0F];
  }
  return text;
}

bool fromHexText(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = kNibbles[static_cast<unsigned char>(text[2 * i])];
    const int low = kNibbles[static_cast<unsigned char>(text[2 * i + 1])];
    if ((high | low) < 0) return false;
    bytes[i] = static_cast<char>((high << 4) | low);
  }
  out = std::move(bytes);
  return true;
}

}  // namespace zendrel::NotificationEngine
