// CryptEngine: turns column values into stored cipher text and back, and
// derives its key from the signed-in user's id.
//
// Values are encrypted with AES-CBC and PKCS #7 padding under the engine's
// key and the default vector (crypt_settings.h); cipher text leaves the
// engine as upper-case hexadecimal text. The default key is AES-256: 32
// bytes derived from the built-in seed and phrase and the user's id, so each
// user's database has its own key and the same user always gets the same
// one. Keys, phrases and plain values are never logged.
//
// Thread model: any thread. encrypt(), decrypt() and initialize() serialise
// on the engine's own lock; callers that hold the store's lock take it
// inside that one, never the other way round. getHashStringForType() and
// generateKey() use no shared state.
//
//   CryptEngine engine;
//   if (!engine.initialize("")) return offline();       // the current user's key
//   std::string cipher;
//   if (engine.encrypt(payload, cipher) != CryptStatus::kSuccess) ...
#ifndef WEXA_CRYPT_CRYPT_ENGINE_H_
#define WEXA_CRYPT_CRYPT_ENGINE_H_

#include <cstdint>
#include <string>

#include "crypt/aes_cbc_cipher.h"
#include "crypt/secret_bytes.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zendrel::NotificationEngine {

// Results of encrypt(), decrypt() and getHashStringForType(); the values are
// the engine's status codes, which callers log with %d.
enum class CryptStatus : int32_t {
  kSuccess = 0,
  kFailed = 1,          // not initialised, or the cipher refused the input or the key
  kNoKey = 2,           // no key is set
  kEmptyInput = 3,      // the input is empty
  kEncryptFailed = 4,   // encrypt: the cipher failed (getHashStringForType: the hash failed)
  kDecryptFailed = 5,   // decrypt: the cipher failed
};

class CryptEngine {
 public:
  // `key` becomes the key when not empty; the engine is not initialised.
  // The key is kept in a wiping buffer (secret_bytes.h) and wiped when the
  // engine goes or takes another key; `key` itself is wiped.
  explicit CryptEngine(std::string key = {});
  ~CryptEngine();
  CryptEngine(const CryptEngine&) = delete;
  CryptEngine& operator=(const CryptEngine&) = delete;

  // A non-empty `keyText` becomes the key. An empty one derives the default
  // key of the current user (NEGlobalData::currentUser) with generateKey().
  // False, logged, when nobody is signed in, when the key cannot be derived
  // or when the crypt settings were refused; the engine is then not
  // initialised and holds no key.
  [[nodiscard]] bool initialize(const std::string& keyText) EXCLUDES(lock_);

  // Encrypts `plain` (up to its first zero byte) into hexadecimal text in
  // `out`, a whole number of 32-character blocks. `out` is written only on
  // success.
  [[nodiscard]] CryptStatus encrypt(const std::string& plain, std::string& out) EXCLUDES(lock_);
  // Decrypts text written by encrypt() into `out`. Text that is not upper-case
  // hexadecimal of whole blocks with valid padding fails with kDecryptFailed;
  // `out` is written only on success.
  [[nodiscard]] CryptStatus decrypt(const std::string& cipher, std::string& out) EXCLUDES(lock_);

  // SHA-256 of the bytes of `text` as 64 hexadecimal characters. `type` is
  // accepted and does not change the result. kEmptyInput for empty text.
  [[nodiscard]] CryptStatus getHashStringForType(int32_t type, const std::string& text, std::string& out) const;

  // The key of the current user (NEGlobalData::currentUser) for `seed`:
  // generateKeyForUser() with that user's id. False, logged, when nobody is
  // signed in.
  [[nodiscard]] bool generateKey(const std::u16string& seed, std::string& key) const;
  // The 32-byte key for `seed` and `userId` under the crypt settings'
  // phrase. False, logged, for an empty user id or a failing step. The
  // steps' intermediate values are wiped; the caller owns `key`.
  [[nodiscard]] bool generateKeyForUser(const std::u16string& seed, const std::u16string& userId,
                                        std::string& key) const;
  [[nodiscard]] bool generateKeyForUser(const std::u16string& seed, const std::u16string& userId,
                                        SecretBytes& key) const;
  // Where the engine's key is held: its buffer and size, for tests that
  // show the buffer is wiped when the engine goes. Null when there is none.
  [[nodiscard]] const unsigned char* keyBufferForTesting(std::size_t& size) const EXCLUDES(lock_);

  [[nodiscard]] bool isInitialized() const EXCLUDES(lock_);

 private:
  mutable platform::CriticalSection lock_;
  SecretBytes key_ GUARDED_BY(lock_);
  AesCbcCipher cipher_ GUARDED_BY(lock_);
  bool initialised_ GUARDED_BY(lock_) = false;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_CRYPT_CRYPT_ENGINE_H_
