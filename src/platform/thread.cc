#include "platform/thread.h"

#include <system_error>

namespace platform {

Thread::~Thread() {
  // A thread still running at unload would outlive its code.
  if (thread_.joinable()) thread_.detach();
}

bool Thread::start(std::function<void()> body) {
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Thread::join() {
  if (thread_.joinable() && !isCurrent()) thread_.join();
}

}  // namespace platform
