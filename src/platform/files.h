// File checks of the Windows layer that the POSIX layer makes with its own
// calls (a no-follow open).
#ifndef WEXA_PLATFORM_FILES_H_
#define WEXA_PLATFORM_FILES_H_

#include <string>

namespace platform {

#if defined(_WIN32)
// Whether the file or folder at `path` is itself a reparse point (a
// symbolic link, a junction, a mount point); false when nothing is there.
[[nodiscard]] bool isReparsePoint(const std::u16string& path);
#endif

}  // namespace platform

#endif  // WEXA_PLATFORM_FILES_H_
