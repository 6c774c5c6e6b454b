#include "support/engine_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace wexa_fuzz {
namespace {

// The state letter of a /proc/<pid>/task/<tid>/stat line: the field after
// the command name, which is in parentheses and may itself hold any
// character, so the last ')' ends it. 0 when the line cannot be read.
char stateOf(int stateFile) {
  char line[512];
  const ssize_t n = pread(stateFile, line, sizeof line - 1, 0);
  if (n <= 0) return 0;
  line[n] = '\0';
  const char* close = std::strrchr(line, ')');
  if (close == nullptr || close[1] != ' ') return 0;
  return close[2];
}

}  // namespace

EngineThreads::~EngineThreads() { closeAll(); }

EngineThreads::EngineThreads(EngineThreads&& other) noexcept : threads_(std::move(other.threads_)) {
  other.threads_.clear();
}

EngineThreads& EngineThreads::operator=(EngineThreads&& other) noexcept {
  if (this != &other) {
    closeAll();
    threads_ = std::move(other.threads_);
    other.threads_.clear();
  }
  return *this;
}

void EngineThreads::closeAll() {
  for (const Thread& t : threads_) (void)close(t.stateFile);
  threads_.clear();
}

EngineThreads EngineThreads::ofThisProcess() {
  EngineThreads all;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return all;
  while (const dirent* entry = readdir(tasks)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0) all.threads_.push_back({static_cast<pid_t>(id), file});
  }
  closedir(tasks);
  return all;
}

EngineThreads EngineThreads::startedSince(const EngineThreads& earlier) && {
  EngineThreads started;
  for (const Thread& t : threads_) {
    const bool known = std::any_of(earlier.threads_.begin(), earlier.threads_.end(),
                                   [&t](const Thread& e) { return e.id == t.id; });
    if (known) {
      (void)close(t.stateFile);
    } else {
      started.threads_.push_back(t);
    }
  }
  threads_.clear();
  return started;
}

bool EngineThreads::allWaiting() const {
  for (const Thread& t : threads_) {
    const char state = stateOf(t.stateFile);
    // An ended thread's file reads nothing (or the zombie state).
    if (state != 'S' && state != 0 && state != 'Z' && state != 'X') return false;
  }
  return true;
}

}  // namespace wexa_fuzz
