// The text of an operating-system error code, for log lines and the
// reasons a store gives: the code that the platform's file calls report
// (errno on POSIX, a Win32 error code on Windows) with the system's own
// message for it.
//
//   int error = 0;
//   if (!vosk::ensureDirectory(folder, 0700, &error)) reason = platform::systemErrorText(error);
#ifndef WEXA_PLATFORM_ERROR_TEXT_H_
#define WEXA_PLATFORM_ERROR_TEXT_H_

#include <string>

namespace platform {

// UTF-8. POSIX: strerror's text. Windows: the system's message for the
// Win32 code followed by the code ("Access is denied. (error 5)"), or
// "error N" when the system has none. Any thread.
[[nodiscard]] std::string systemErrorText(int error);

}  // namespace platform

#endif  // WEXA_PLATFORM_ERROR_TEXT_H_
