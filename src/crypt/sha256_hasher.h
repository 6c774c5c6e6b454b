// SHA-256 of one input, in steps: reset, set the input, update, finish.
// The result is the digest as 64 characters of hexadecimal text
// (hex_text.h). A failed step sets errorText() and every later step fails
// until reset().
//
// Not thread-safe: one owner at a time.
//
//   Sha256Hasher hasher;
//   if (!hasher.setInput(text) || !hasher.update() || !hasher.finish()) fail(hasher.errorText());
//   use(hasher.result());
#ifndef WEXA_CRYPT_SHA256_HASHER_H_
#define WEXA_CRYPT_SHA256_HASHER_H_

#include <memory>
#include <string>
#include <string_view>

namespace zendrel::NotificationEngine {

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // Clears input, result and error and restarts the digest.
  void reset();
  // Fails with "No valid Plain String Length" for an empty input.
  bool setInput(std::string_view bytes);
  // Feeds the input into the digest.
  bool update();
  // Finishes the digest into result().
  bool finish();

  [[nodiscard]] const std::string& result() const { return result_; }
  [[nodiscard]] const std::string& errorText() const { return errorText_; }
  [[nodiscard]] bool done() const { return done_; }

 private:
  struct Digest;
  bool fail(std::string text);

  std::string input_;
  std::string result_;
  std::string errorText_;
  bool error_ = false;
  bool done_ = false;
  std::unique_ptr<Digest> digest_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_CRYPT_SHA256_HASHER_H_
