#include "crypt/aes_cbc_cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <exception>
#include <utility>

#include "crypt/crypt_settings.h"
#include "crypt/hex_text.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char kNoPlainText[] = "No valid Plain String Length";
constexpr char kNoCipherText[] = "No valid Encrypted String Length";
constexpr char kNoKey[] = "No valid Key Length";
constexpr char kMissingInput[] = "You need to set key and/or plain text";
constexpr char kNotHexText[] = "Input is not hexadecimal text of whole bytes";

std::string_view beforeZero(std::string_view text) { return text.substr(0, text.find('\0')); }

const CryptoPP::byte* bytesOf(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }

// Runs `bytes` through a padding stream filter on `mode`; throws what the
// library throws.
std::string transform(CryptoPP::StreamTransformation& mode, const std::string& bytes) {
  CryptoPP::StreamTransformationFilter filter(mode);  // default padding: PKCS #7
  filter.Put(bytesOf(bytes), bytes.size());
  filter.MessageEnd();
  std::string out(static_cast<std::size_t>(filter.MaxRetrievable()), '\0');
  filter.Get(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size());
  return out;
}

// Wipes a string when the scope ends, whichever way it ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipeText(text); }
};

}  // namespace

AesCbcCipher::AesCbcCipher() = default;

AesCbcCipher::~AesCbcCipher() { reset(); }

void AesCbcCipher::reset() {
  key_.clear();
  wipeText(plainText_);
  wipeText(cipherText_);
  iv_.clear();
  errorText_.clear();
  error_ = false;
  ivGiven_ = false;
  rawOutput_ = false;
  rawInput_ = true;
}

bool AesCbcCipher::fail(std::string text) {
  error_ = true;
  errorText_ = std::move(text);
  return false;
}

bool AesCbcCipher::setPlainText(std::string_view text) {
  if (error_) return false;
  plainText_ = beforeZero(text);
  return plainText_.empty() ? fail(kNoPlainText) : true;
}

bool AesCbcCipher::setCipherText(std::string_view text) {
  if (error_) return false;
  cipherText_ = beforeZero(text);
  return cipherText_.empty() ? fail(kNoCipherText) : true;
}

bool AesCbcCipher::setKey(std::string_view key) {
  if (error_) return false;
  if (key.empty() || key.size() % 8 != 0) return fail(kNoKey);
  key_.assign(key);
  return true;
}

void AesCbcCipher::setIv(std::string_view iv) {
  iv_ = iv;
  ivGiven_ = true;
}

std::string AesCbcCipher::defaultIv() { return std::string(kBlockSize, cryptSettings().ivFill); }

bool AesCbcCipher::decodeInput(const std::string& input, std::string& bytes) {
  if (rawInput_) {
    bytes = input;
    return true;
  }
  return fromHexText(input, bytes) ? true : fail(kNotHexText);
}

void AesCbcCipher::storeOutput(std::string bytes, std::string& output) const {
  output = rawOutput_ ? std::move(bytes) : toHexText(bytes);
}

bool AesCbcCipher::encrypt() {
  if (error_) return false;
  if (key_.empty() || plainText_.empty()) return fail(kMissingInput);
  std::string input;
  const WipeOnExit wipeInput{input};  // a copy of the plain text
  if (!decodeInput(plainText_, input)) return false;
  if (!ivGiven_) iv_ = defaultIv();
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption mode;
    mode.SetKeyWithIV(key_.data(), key_.size(), bytesOf(iv_), iv_.size());
    storeOutput(transform(mode, input), cipherText_);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return true;
}

bool AesCbcCipher::decrypt() {
  if (error_) return false;
  if (key_.empty() || cipherText_.empty()) return fail(kMissingInput);
  std::string input;
  if (!decodeInput(cipherText_, input)) return false;
  if (!ivGiven_) iv_ = defaultIv();
  try {
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption mode;
    mode.SetKeyWithIV(key_.data(), key_.size(), bytesOf(iv_), iv_.size());
    storeOutput(transform(mode, input), plainText_);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
