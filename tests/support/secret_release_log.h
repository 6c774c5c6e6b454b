// Records every wiping buffer (SecretBytes) let go of while it lives: where
// it was, how long, and whether every byte was zero at that moment. One at
// a time per process.
//
//   SecretReleaseLog releases;            // installs the hook
//   store.closeDatabase();
//   EXPECT_EQ(releases.wipes(key, size), 1);
#ifndef WEXA_TESTS_SUPPORT_SECRET_RELEASE_LOG_H_
#define WEXA_TESTS_SUPPORT_SECRET_RELEASE_LOG_H_

#include <cstddef>

namespace wexa_test {

class SecretReleaseLog {
 public:
  SecretReleaseLog();
  ~SecretReleaseLog();
  SecretReleaseLog(const SecretReleaseLog&) = delete;
  SecretReleaseLog& operator=(const SecretReleaseLog&) = delete;

  // How often the buffer at `data` of `size` bytes was let go of zeroed;
  // -1 when it was let go of at least once with a byte that was not zero.
  [[nodiscard]] int wipes(const unsigned char* data, std::size_t size) const;
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_SECRET_RELEASE_LOG_H_
