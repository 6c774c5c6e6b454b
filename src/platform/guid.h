// A new GUID of the operating system, as its 16 bytes in the order of its
// registry text ({00112233-4455-6677-8899-AABBCCDDEEFF}).
#ifndef WEXA_PLATFORM_GUID_H_
#define WEXA_PLATFORM_GUID_H_

namespace platform {

// False when the system could not make one.
[[nodiscard]] bool newGuidBytes(unsigned char (&bytes)[16]);

}  // namespace platform

#endif  // WEXA_PLATFORM_GUID_H_
