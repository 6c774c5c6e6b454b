// The engine's worker thread. start() runs the function on a new thread;
// join() waits for it to end (a no-op when it never started or already
// ended). The owner joins before it is destroyed.
#ifndef WEXA_PLATFORM_THREAD_H_
#define WEXA_PLATFORM_THREAD_H_

#include <functional>
#include <thread>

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
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] bool isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  std::thread thread_;
};

}  // namespace platform

#endif  // WEXA_PLATFORM_THREAD_H_
