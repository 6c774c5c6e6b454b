// The built-in values of the crypt engine, and their run-time override.
//
// This header is the one place where the built-in values are written. Data
// stored under one set of values can only be read back with the same set:
// once released, the defaults never change, and an override must be set the
// same way for every run that reads the same database (docs/crypt.md).
//
//   phrase  24 ASCII letters      key of the key derivation      WEXA_CRYPT_PHRASE
//   seed    ten decimal digits    seed of every user's key        WEXA_CRYPT_SEED
//   ivFill  one printable ASCII   fills the 16-byte vector        WEXA_CRYPT_IV_FILL
//           character other than the blank
//
// The variables are read once per process, on first use. A variable that is
// unset or empty leaves the built-in value; one that is set to a value of
// the wrong shape makes the settings invalid, and the crypt engine then
// refuses to initialise instead of falling back to another key. Values are
// never logged; only the names of refused variables are.
#ifndef WEXA_CRYPT_CRYPT_SETTINGS_H_
#define WEXA_CRYPT_CRYPT_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zendrel::NotificationEngine {

inline constexpr char kDefaultCryptPhrase[] = "uqCfHlFznWtgRgRCqmzSswAj";
inline constexpr int32_t kDefaultCryptSeed = 1315593836;
inline constexpr char kDefaultCryptIvFill = '+';

inline constexpr char kCryptPhraseVariable[] = "WEXA_CRYPT_PHRASE";
inline constexpr char kCryptSeedVariable[] = "WEXA_CRYPT_SEED";
inline constexpr char kCryptIvFillVariable[] = "WEXA_CRYPT_IV_FILL";

inline constexpr std::size_t kCryptPhraseLength = 24;
inline constexpr std::size_t kCryptSeedDigits = 10;

// Shape checks shared by the defaults (at compile time) and the overrides.
[[nodiscard]] constexpr bool isValidCryptPhrase(std::string_view phrase) {
  if (phrase.size() != kCryptPhraseLength) return false;
  for (const char c : phrase) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}
[[nodiscard]] constexpr bool isValidCryptSeed(int64_t seed) { return seed >= 1000000000 && seed <= INT32_MAX; }
[[nodiscard]] constexpr bool isValidCryptIvFill(char c) { return c > ' ' && c <= '~'; }

static_assert(isValidCryptPhrase(kDefaultCryptPhrase));
static_assert(isValidCryptSeed(kDefaultCryptSeed));
static_assert(isValidCryptIvFill(kDefaultCryptIvFill));

struct CryptSettings {
  std::string phrase = kDefaultCryptPhrase;
  int32_t seed = kDefaultCryptSeed;
  char ivFill = kDefaultCryptIvFill;
  // Names of the variables whose values were refused; empty when valid.
  std::vector<std::string> refused;

  [[nodiscard]] bool valid() const { return refused.empty(); }
};

// The settings for the given override texts (null or empty: not set).
[[nodiscard]] CryptSettings cryptSettingsFrom(const char* phrase, const char* seed, const char* ivFill);
// The settings from the environment as it is now.
[[nodiscard]] CryptSettings readCryptSettings();
// The settings of this process: readCryptSettings() on the first call, the
// same object afterwards. Any thread.
[[nodiscard]] const CryptSettings& cryptSettings();

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_CRYPT_CRYPT_SETTINGS_H_
