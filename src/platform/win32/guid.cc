#include "platform/guid.h"

#include <objbase.h>

namespace platform {

bool newGuidBytes(unsigned char (&bytes)[16]) {
  GUID guid;
  if (FAILED(CoCreateGuid(&guid))) return false;
  // The registry text writes the first three fields as numbers.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(guid.Data1 >> (24 - 8 * i));
  bytes[4] = static_cast<unsigned char>(guid.Data2 >> 8);
  bytes[5] = static_cast<unsigned char>(guid.Data2);
  bytes[6] = static_cast<unsigned char>(guid.Data3 >> 8);
  bytes[7] = static_cast<unsigned char>(guid.Data3);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
  return true;
}

}  // namespace platform
