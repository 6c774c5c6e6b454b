/*
 * Keeps a process-wide list of released secret buffers, filled by a hook and queried by address
 * and size. The list is emptied before the hook is installed, so entries of an earlier log do not
 * count.
 */
#include "support/secret_release_log.h"

#include <mutex>
#include <vector>

#include "crypt/secret_bytes.h"

namespace wexa_test {
namespace {

struct Released {
  const unsigned char* data;
  std::size_t size;
  bool zero;
};

std::mutex releasedMu;
std::vector<Released> released;

// Reads the bytes during the call; afterwards the stored pointer serves only for comparison and is
// not dereferenced.
void record(const unsigned char* data, std::size_t size) {
  bool zero = true;
  for (std::size_t i = 0; i < size; ++i) zero = zero && data[i] == 0;
  std::lock_guard<std::mutex> guard(releasedMu);
  released.push_back({data, size, zero});
}

}  // namespace

SecretReleaseLog::SecretReleaseLog() {
  {
    std::lock_guard<std::mutex> guard(releasedMu);
    released.clear();
  }
  zendrel::NotificationEngine::SecretBytes::setReleaseHookForTesting(&record);
}

SecretReleaseLog::~SecretReleaseLog() { zendrel::NotificationEngine::SecretBytes::setReleaseHookForTesting(nullptr); }

int SecretReleaseLog::wipes(const unsigned char* data, std::size_t size) const {
  std::lock_guard<std::mutex> guard(releasedMu);
  int count = 0;
  for (const Released& r : released) {
    if (r.data != data || r.size != size) continue;
    // One unwiped release outweighs any number of wiped ones at the same address.
    if (!r.zero) return -1;
    ++count;
  }
  return count;
}

}  // namespace wexa_test
