#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace platform {

// A random (version 4) GUID from the kernel's generator.
bool newGuidBytes(unsigned char (&bytes)[16]) {
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}

}  // namespace platform
