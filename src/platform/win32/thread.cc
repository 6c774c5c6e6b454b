#include "platform/thread.h"

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <new>

namespace platform {
namespace {

// The worker's body on a thread of the system. COM is initialised there for
// the thread's whole life: the XML facade's documents live in it.
DWORD WINAPI threadEntry(void* parameter) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    (*body)();
  } catch (...) {
    // Nothing may leave a thread of the system.
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

}  // namespace

Thread::~Thread() {
  // A thread still running at unload would outlive its code; its handle is
  // let go, the thread itself is not stopped.
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool Thread::start(std::function<void()> body) {
  if (handle_ != nullptr) return false;
  auto* owned = new (std::nothrow) std::function<void()>(std::move(body));
  if (owned == nullptr) return false;
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, threadEntry, owned, 0, &id);
  if (handle == nullptr) {
    delete owned;
    return false;
  }
  handle_ = handle;
  id_ = id;
  return true;
}

void Thread::join() {
  if (handle_ == nullptr || isCurrent()) return;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
}

bool Thread::isCurrent() const { return handle_ != nullptr && id_ == GetCurrentThreadId(); }

}  // namespace platform
