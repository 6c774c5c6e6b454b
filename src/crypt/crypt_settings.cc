#include "crypt/crypt_settings.h"

#include <cstdlib>

namespace zendrel::NotificationEngine {
namespace {

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

// Exactly ten decimal digits of a positive 32-bit value.
bool parseSeed(std::string_view text, int32_t& out) {
  if (text.size() != kCryptSeedDigits) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (!isValidCryptSeed(value)) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

CryptSettings cryptSettingsFrom(const char* phrase, const char* seed, const char* ivFill) {
  CryptSettings settings;
  if (isSet(phrase)) {
    if (isValidCryptPhrase(phrase)) {
      settings.phrase = phrase;
    } else {
      settings.refused.emplace_back(kCryptPhraseVariable);
    }
  }
  if (isSet(seed) && !parseSeed(seed, settings.seed)) settings.refused.emplace_back(kCryptSeedVariable);
  if (isSet(ivFill)) {
    if (ivFill[1] == '\0' && isValidCryptIvFill(ivFill[0])) {
      settings.ivFill = ivFill[0];
    } else {
      settings.refused.emplace_back(kCryptIvFillVariable);
    }
  }
  if (!settings.valid()) {
    // Nothing of a refused set is used; keep no part of the overrides around.
    settings.phrase = kDefaultCryptPhrase;
    settings.seed = kDefaultCryptSeed;
    settings.ivFill = kDefaultCryptIvFill;
  }
  return settings;
}

CryptSettings readCryptSettings() {
  return cryptSettingsFrom(std::getenv(kCryptPhraseVariable), std::getenv(kCryptSeedVariable),
                           std::getenv(kCryptIvFillVariable));
}

const CryptSettings& cryptSettings() {
  static const CryptSettings settings = readCryptSettings();
  return settings;
}

}  // namespace zendrel::NotificationEngine
