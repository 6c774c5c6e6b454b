// The engine's worker thread. start() runs the function on a new thread;
// join() waits for it to end (a no-op when it never started or already
// ended). The owner joins before it is destroyed.
#ifndef WEXA_PLATFORM_THREAD_H_
#define WEXA_PLATFORM_THREAD_H_

#include <functional>
#if !defined(_WIN32)
#include <thread>
#endif

namespace platform {

class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False when a thread is already running or cannot be created.
  [[nodiscard]] bool start(std::function<void()> body);
  void join();
#if defined(_WIN32)
  [[nodiscard]] bool joinable() const { return handle_ != nullptr; }
  [[nodiscard]] bool isCurrent() const;

 private:
  void* handle_ = nullptr;  // the thread's handle while it is joinable
  unsigned long id_ = 0;
#else
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  std::thread thread_;
#endif
};

}  // namespace platform

#endif  // WEXA_PLATFORM_THREAD_H_
