#include "platform/event.h"

#include <windows.h>

#include <system_error>

namespace platform {

AutoResetEvent::AutoResetEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (handle_ == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEventW");
  }
}

AutoResetEvent::~AutoResetEvent() { CloseHandle(handle_); }

void AutoResetEvent::signal() { SetEvent(handle_); }

void AutoResetEvent::reset() { ResetEvent(handle_); }

WaitResult AutoResetEvent::wait(int64_t timeoutMs) {
  // The system's waits take at most INFINITE - 1 milliseconds (about 49
  // days); longer bounds are waited out in slices of that length.
  constexpr int64_t kSlice = static_cast<int64_t>(INFINITE) - 1;
  DWORD rc;
  if (timeoutMs == kInfinite) {
    rc = WaitForSingleObject(handle_, INFINITE);
  } else {
    int64_t left = timeoutMs < 0 ? 0 : timeoutMs;
    for (;;) {
      const int64_t slice = left > kSlice ? kSlice : left;
      rc = WaitForSingleObject(handle_, static_cast<DWORD>(slice));
      left -= slice;
      if (rc != WAIT_TIMEOUT || left <= 0) break;
    }
  }
  // An auto-reset event is non-signalled once a wait on it returned
  // signalled; after a time-out it was not signalled.
  switch (rc) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      ResetEvent(handle_);
      return WaitResult::kFailed;
  }
}

}  // namespace platform
