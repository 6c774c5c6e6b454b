#include "crypt/crypt_engine.h"

#include <array>
#include <string_view>
#include <utility>

#include "crypt/crypt_settings.h"
#include "crypt/sha256_hasher.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"CryptEngine";
constexpr int32_t kLevel = 40;
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kShortestFold = 16;

// Swaps bytes 1 and 2, 3 and 4, and so on; a last odd byte stays in place.
void swapNeighbours(std::string& bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// XORs every following block of up to 32 bytes into the first 32 bytes and
// keeps those; a text shorter than 16 bytes is filled up with `filler`.
std::string fold(const std::string& hash, const std::string& filler) {
  std::string folded = hash.substr(0, kKeyLength);
  for (std::size_t pos = kKeyLength; pos < hash.size(); pos += kKeyLength) {
    for (std::size_t i = 0; i < kKeyLength && pos + i < hash.size(); ++i) folded[i] ^= hash[pos + i];
  }
  if (folded.size() < kShortestFold) {
    folded += filler.substr(0, kShortestFold - folded.size());
  }
  return folded;
}

// Wipes the strings it names when the scope ends.
struct WipeAtEnd {
  std::array<std::string*, 4> texts;
  ~WipeAtEnd() {
    for (std::string* text : texts) wipeText(*text);
  }
};

std::u16string joined(const std::vector<std::string>& names) {
  std::u16string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += u", ";
    text += vosk::toWide(name);
  }
  return text;
}

}  // namespace

CryptEngine::CryptEngine(std::string key) {
  platform::CriticalSectionLock guard(lock_);
  key_.assign(key);
  wipeText(key);
}

CryptEngine::~CryptEngine() = default;

bool CryptEngine::isInitialized() const {
  platform::CriticalSectionLock guard(lock_);
  return initialised_;
}

const unsigned char* CryptEngine::keyBufferForTesting(std::size_t& size) const {
  platform::CriticalSectionLock guard(lock_);
  size = key_.size();
  return key_.data();
}

bool CryptEngine::initialize(const std::string& keyText) {
  const CryptSettings& settings = cryptSettings();
  SecretBytes key(keyText);
  bool ok = true;
  if (!settings.valid()) {
    // Running on built-in values that were meant to be replaced would write
    // data that the intended values cannot read, so nothing runs at all.
    vosk::logEngine(kLevel, kComponent, u"Refused crypt settings in the environment: %s", joined(settings.refused));
    ok = false;
  } else if (key.empty() && !generateKeyForUser(vosk::toWide(std::to_string(settings.seed)),
                                                NEGlobalData::instance().currentUser.userId(), key)) {
    vosk::logEngine(kLevel, kComponent, u"Not able to generate key");
    ok = false;
  }
  platform::CriticalSectionLock guard(lock_);
  if (!ok) {
    key_.clear();
    initialised_ = false;
    return false;
  }
  key_ = std::move(key);
  initialised_ = true;
  return true;
}

CryptStatus CryptEngine::encrypt(const std::string& plain, std::string& out) {
  if (plain.empty()) {
    vosk::logEngine(kLevel, kComponent, u"invalid arguments to cryptEngine encrypt");
    return CryptStatus::kEmptyInput;
  }
  platform::CriticalSectionLock guard(lock_);
  if (!initialised_) {
    vosk::logEngine(kLevel, kComponent, u"CryptEngine is not initialized...");
    return CryptStatus::kFailed;
  }
  if (key_.empty()) {
    vosk::logEngine(kLevel, kComponent, u"key should be set before proceeding for encryption...");
    return CryptStatus::kNoKey;
  }
  cipher_.reset();
  CryptStatus status = CryptStatus::kSuccess;
  if (!cipher_.setPlainText(plain)) {
    vosk::logEngine(kLevel, kComponent, u"While encrypting ...not able to set plain string  error: %s",
                    vosk::toWide(cipher_.errorText()));
    status = CryptStatus::kFailed;
  } else if (!cipher_.setKey(key_.view())) {
    vosk::logEngine(kLevel, kComponent, u"While encrypting ...not able to set key  error: %s",
                    vosk::toWide(cipher_.errorText()));
    status = CryptStatus::kFailed;
  } else if (!cipher_.encrypt()) {
    vosk::logEngine(kLevel, kComponent, u"Unable to encrypt data error: %s", vosk::toWide(cipher_.errorText()));
    status = CryptStatus::kEncryptFailed;
  } else {
    out = cipher_.cipherText();
  }
  cipher_.reset();  // keeps neither the plain text nor the key
  return status;
}

CryptStatus CryptEngine::decrypt(const std::string& cipher, std::string& out) {
  if (cipher.empty()) {
    vosk::logEngine(kLevel, kComponent, u"invalid arguments to cryptEngine decrypt");
    return CryptStatus::kEmptyInput;
  }
  platform::CriticalSectionLock guard(lock_);
  if (!initialised_) {
    vosk::logEngine(kLevel, kComponent, u"CryptEngine is not initialized...");
    return CryptStatus::kFailed;
  }
  if (key_.empty()) {
    vosk::logEngine(kLevel, kComponent, u"key should be set before proceeding for decryption...");
    return CryptStatus::kNoKey;
  }
  cipher_.reset();
  cipher_.setRawInput(false);
  cipher_.setRawOutput(true);
  CryptStatus status = CryptStatus::kSuccess;
  if (!cipher_.setCipherText(cipher)) {
    vosk::logEngine(kLevel, kComponent, u"While decrypting ...not able to set encrypt key  error: %s",
                    vosk::toWide(cipher_.errorText()));
    status = CryptStatus::kFailed;
  } else if (!cipher_.setKey(key_.view())) {
    vosk::logEngine(kLevel, kComponent, u"While decrypting ...not able to set key  error: %s",
                    vosk::toWide(cipher_.errorText()));
    status = CryptStatus::kFailed;
  } else if (!cipher_.decrypt()) {
    vosk::logEngine(kLevel, kComponent, u"Unable to decrypt data error: %s", vosk::toWide(cipher_.errorText()));
    status = CryptStatus::kDecryptFailed;
  } else {
    out = cipher_.plainText();
  }
  cipher_.reset();
  return status;
}

CryptStatus CryptEngine::getHashStringForType(int32_t /*type*/, const std::string& text, std::string& out) const {
  if (text.empty()) {
    vosk::logEngine(kLevel, kComponent, u"Invalid arguments to getHashStringForType");
    return CryptStatus::kEmptyInput;
  }
  // A hasher per call: hashing shares nothing between threads.
  Sha256Hasher hasher;
  hasher.reset();
  if (!hasher.setInput(text)) {
    vosk::logEngine(kLevel, kComponent, u"While hashing ...not able to set plain string  error: %s",
                    vosk::toWide(hasher.errorText()));
    return CryptStatus::kFailed;
  }
  if (!hasher.update()) {
    vosk::logEngine(kLevel, kComponent, u"While hashing ...not able to update string  error: %s",
                    vosk::toWide(hasher.errorText()));
    return CryptStatus::kFailed;
  }
  if (!hasher.finish()) {
    vosk::logEngine(kLevel, kComponent, u"Unable to hash data  error: %s", vosk::toWide(hasher.errorText()));
    return CryptStatus::kEncryptFailed;
  }
  out = hasher.result();
  return CryptStatus::kSuccess;
}

bool CryptEngine::generateKey(const std::u16string& seed, std::string& key) const {
  return generateKeyForUser(seed, NEGlobalData::instance().currentUser.userId(), key);
}

bool CryptEngine::generateKeyForUser(const std::u16string& seed, const std::u16string& userId,
                                     std::string& key) const {
  SecretBytes derived;
  if (!generateKeyForUser(seed, userId, derived)) return false;
  key.assign(derived.view());
  return true;
}

bool CryptEngine::generateKeyForUser(const std::u16string& seed, const std::u16string& userId,
                                     SecretBytes& key) const {
  if (userId.empty()) {
    vosk::logEngine(kLevel, kComponent, u" Not able to get user name while generating key");
    return false;
  }
  // Halves of the seed and of the user id, interleaved.
  const std::size_t seedHalf = seed.size() / 2;
  const std::size_t userHalf = userId.size() / 2;
  std::u16string mixed = seed.substr(0, seedHalf);
  mixed += userId.substr(0, userHalf);
  mixed += seed.substr(seedHalf);
  mixed += userId.substr(userHalf);
  // Every step's value leads to the key: none may stay behind in freed
  // memory, whichever way the derivation ends.
  std::string material;
  std::string phrase;
  std::string hash;
  std::string folded;
  const WipeAtEnd wipe{{&material, &phrase, &hash, &folded}};
  material = vosk::toUtf8(mixed);
  wipeText(mixed);
  swapNeighbours(material);

  phrase = cryptSettings().phrase;
  swapNeighbours(phrase);

  AesCbcCipher cipher;  // wipes its key and texts when it goes
  cipher.reset();
  if (!cipher.setPlainText(material)) {
    vosk::logEngine(kLevel, kComponent, u"While encrypting ...unable to set plain string  error: %s",
                    vosk::toWide(cipher.errorText()));
    return false;
  }
  if (!cipher.setKey(phrase)) {
    vosk::logEngine(kLevel, kComponent, u"While encrypting ...unable to set key  error: %s",
                    vosk::toWide(cipher.errorText()));
    return false;
  }
  if (!cipher.encrypt()) {
    vosk::logEngine(kLevel, kComponent, u"Unable to encrypt data  error: %s", vosk::toWide(cipher.errorText()));
    return false;
  }

  if (getHashStringForType(0, cipher.cipherText(), hash) != CryptStatus::kSuccess) return false;
  folded = fold(hash, phrase);
  swapNeighbours(folded);
  key.assign(folded);
  return true;
}

}  // namespace zendrel::NotificationEngine
