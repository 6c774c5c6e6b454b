// The threads the engine started in this process, and whether they all
// wait. A worker pass counts itself before it reads its polling interval
// and waits again, so the pass counter alone cannot tell that nothing of the
// engine still runs: the state the kernel gives each thread can.
//
//   const EngineThreads before = EngineThreads::ofThisProcess();
//   host.initialize(...);                                  // starts the worker
//   EngineThreads engine = EngineThreads::ofThisProcess().startedSince(before);
//   while (!engine.allWaiting()) std::this_thread::yield();
//
// Thread model: one thread uses an object at a time. Linux only (it reads
// /proc/self/task).
#ifndef WEXA_FUZZ_SUPPORT_ENGINE_THREADS_H_
#define WEXA_FUZZ_SUPPORT_ENGINE_THREADS_H_

#include <sys/types.h>

#include <vector>

namespace wexa_fuzz {

class EngineThreads {
 public:
  EngineThreads() = default;
  ~EngineThreads();
  EngineThreads(EngineThreads&& other) noexcept;
  EngineThreads& operator=(EngineThreads&& other) noexcept;
  EngineThreads(const EngineThreads&) = delete;
  EngineThreads& operator=(const EngineThreads&) = delete;

  // Every thread of this process now, each with its state file open.
  [[nodiscard]] static EngineThreads ofThisProcess();
  // The threads of this set that `earlier` does not hold.
  [[nodiscard]] EngineThreads startedSince(const EngineThreads& earlier) &&;

  [[nodiscard]] bool empty() const { return threads_.empty(); }
  [[nodiscard]] std::size_t size() const { return threads_.size(); }
  // True when every thread is asleep (state S: in a wait, since nothing the
  // engine locks is held elsewhere) or has ended.
  [[nodiscard]] bool allWaiting() const;

 private:
  struct Thread {
    pid_t id;
    int stateFile;  // /proc/self/task/<id>/stat, read again at offset 0
  };
  void closeAll();

  std::vector<Thread> threads_;
};

}  // namespace wexa_fuzz

#endif  // WEXA_FUZZ_SUPPORT_ENGINE_THREADS_H_
