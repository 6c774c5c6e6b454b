// One AES-CBC encryption or decryption with PKCS #7 padding, in steps:
// reset, set the input and the key, run.
//
// Any failed step sets the cipher's error and its errorText(); once the error
// is set every later step fails at once, until reset(). Unless setIv() was
// called, the vector is the crypt settings' fill character repeated 16 times
// (crypt_settings.h). By default the input of encrypt() is bytes and its
// output hexadecimal text (hex_text.h); decryption normally takes
// hexadecimal text and gives bytes (setRawInput(false), setRawOutput(true)).
//
// Not thread-safe: one owner at a time (the crypt engine holds its lock).
//
//   AesCbcCipher cipher;
//   cipher.reset();
//   if (!cipher.setPlainText(text) || !cipher.setKey(key) || !cipher.encrypt()) fail(cipher.errorText());
//   use(cipher.cipherText());
#ifndef WEXA_CRYPT_AES_CBC_CIPHER_H_
#define WEXA_CRYPT_AES_CBC_CIPHER_H_

#include <string>
#include <string_view>

#include "crypt/secret_bytes.h"

namespace zendrel::NotificationEngine {

class AesCbcCipher {
 public:
  static constexpr std::size_t kBlockSize = 16;

  AesCbcCipher();
  ~AesCbcCipher();
  AesCbcCipher(const AesCbcCipher&) = delete;
  AesCbcCipher& operator=(const AesCbcCipher&) = delete;

  // Clears key, texts, vector and error; raw input, hexadecimal output. The
  // key and both texts are wiped, not only emptied: they are a key and a
  // user's plain values.
  void reset();

  // The input of encrypt(), up to its first zero byte; fails with "No valid
  // Plain String Length" when that leaves nothing.
  bool setPlainText(std::string_view text);
  // The input of decrypt(), up to its first zero byte; fails with "No valid
  // Encrypted String Length" when that leaves nothing.
  bool setCipherText(std::string_view text);
  // Fails with "No valid Key Length" for a key of 0 bytes or of a length that
  // is not a multiple of 8. AES itself takes 16, 24 or 32 bytes; other
  // lengths fail when the cipher runs.
  bool setKey(std::string_view key);
  // Replaces the default vector for this operation (16 bytes).
  void setIv(std::string_view iv);
  // Input as bytes (true) or hexadecimal text that is decoded first (false).
  void setRawInput(bool raw) { rawInput_ = raw; }
  // Output as bytes (true) or as hexadecimal text (false).
  void setRawOutput(bool raw) { rawOutput_ = raw; }

  // Encrypts plainText() into cipherText(). On failure errorText() holds the
  // reason (the cipher library's own message for a refused key or vector).
  bool encrypt();
  // Decrypts cipherText() into plainText(); bad padding, a length that is not
  // whole blocks and text that is not hexadecimal fail.
  bool decrypt();

  [[nodiscard]] const std::string& plainText() const { return plainText_; }
  [[nodiscard]] const std::string& cipherText() const { return cipherText_; }
  [[nodiscard]] const std::string& errorText() const { return errorText_; }
  [[nodiscard]] bool failed() const { return error_; }

  // The vector used when none is given: the fill character 16 times.
  [[nodiscard]] static std::string defaultIv();

 private:
  bool fail(std::string text);
  bool decodeInput(const std::string& input, std::string& bytes);
  void storeOutput(std::string bytes, std::string& output) const;

  bool error_ = false;
  SecretBytes key_;
  std::string plainText_;
  std::string cipherText_;
  std::string iv_;
  std::string errorText_;
  bool ivGiven_ = false;
  bool rawOutput_ = false;
  bool rawInput_ = true;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_CRYPT_AES_CBC_CIPHER_H_
