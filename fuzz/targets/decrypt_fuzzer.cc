// Decrypting arbitrary text with the crypt engine, as it decrypts the Data
// and Value columns it reads back: the input itself as cipher text, and the
// input's bytes written as hexadecimal text, so that the block and padding
// checks see arbitrary cipher bytes too. Whatever decrypts must encrypt and
// decrypt back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypt/crypt_engine.h"
#include "support/fuzz_text.h"

namespace ne = zendrel::NotificationEngine;

namespace {

// 32 bytes: an AES-256 key, as the engine derives for a user.
constexpr char kKey[] = "fuzz-key-0123456789abcdefghijklm";

ne::CryptEngine& engine() {
  static ne::CryptEngine crypt;
  static const bool initialised = crypt.initialize(kKey);
  if (!initialised) {
    std::fprintf(stderr, "decrypt: the crypt engine does not initialise\n");
    std::abort();
  }
  return crypt;
}

void decryptOne(const std::string& cipher) {
  std::string plain;
  if (engine().decrypt(cipher, plain) != ne::CryptStatus::kSuccess) return;
  // encrypt() takes its input up to the first zero byte.
  const std::string text = plain.substr(0, plain.find('\0'));
  if (text.empty()) return;
  std::string again;
  std::string back;
  if (engine().encrypt(text, again) != ne::CryptStatus::kSuccess ||
      engine().decrypt(again, back) != ne::CryptStatus::kSuccess || back != text) {
    std::fprintf(stderr, "decrypt: a decrypted value does not survive encryption\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  decryptOne(std::string(reinterpret_cast<const char*>(data), size));
  decryptOne(wexa_fuzz::hexOf(data, size));
  return 0;
}
