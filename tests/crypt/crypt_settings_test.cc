/*
 * Checks how the phrase, the seed and the fill character are taken from optional overrides.
 * cryptSettingsFrom() receives them as C strings, so the rules can be tried without touching the
 * process, while readCryptSettings() takes them from environment variables. Overrides stand or
 * fall together: one bad value brings back all three defaults, and refused names each offending
 * variable.
 */
#include "crypt/crypt_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace zendrel::NotificationEngine {
namespace {

TEST(CryptSettingsTest, DefaultsHaveTheirShape) {
  const CryptSettings settings = cryptSettingsFrom(nullptr, nullptr, nullptr);
  EXPECT_TRUE(settings.valid());
  EXPECT_EQ(settings.phrase, kDefaultCryptPhrase);
  EXPECT_EQ(settings.phrase.size(), 24u);
  EXPECT_EQ(std::to_string(settings.seed).size(), 10u);
  EXPECT_EQ(settings.ivFill, kDefaultCryptIvFill);
  // Unset and empty are the same.
  EXPECT_TRUE(cryptSettingsFrom("", "", "").valid());
  EXPECT_EQ(cryptSettingsFrom("", "", "").phrase, kDefaultCryptPhrase);
}

TEST(CryptSettingsTest, OverridesAreValidated) {
  const char* kPhrase = "AbcdefghijklmnopqrstuvwX";
  // An empty refused list marks an accepted set; otherwise the names come in the order phrase,
  // seed, fill. The seeds bracket the range: 1000000000 and 2147483647 pass, 0999999999 and
  // 2147483648 do not. The non-ASCII phrase is 22 letters plus 2 bytes, so its length of 24 is
  // right and only its content is refused.
  const struct {
    const char* phrase;
    const char* seed;
    const char* fill;
    std::vector<std::string> refused;
  } kCases[] = {
      {kPhrase, "2147483647", "#", {}},
      {nullptr, "1000000000", nullptr, {}},
      {"AbcdefghijklmnopqrstuvwXY", nullptr, nullptr, {kCryptPhraseVariable}},   // 25 letters
      {"Abcdefghijklmnopqrstuvw", nullptr, nullptr, {kCryptPhraseVariable}},     // 23
      {"Abcdefghijklmnopqrstuvw1", nullptr, nullptr, {kCryptPhraseVariable}},    // a digit
      {"Abcdefghijklmnopqrstuv\xc3\xa9", nullptr, nullptr, {kCryptPhraseVariable}},  // not ASCII
      {nullptr, "2147483648", nullptr, {kCryptSeedVariable}},  // beyond 32 bits
      {nullptr, "0999999999", nullptr, {kCryptSeedVariable}},  // not ten significant digits
      {nullptr, "123456789", nullptr, {kCryptSeedVariable}},
      {nullptr, "12345678901", nullptr, {kCryptSeedVariable}},
      {nullptr, "-123456789", nullptr, {kCryptSeedVariable}},
      {nullptr, "12345 6789", nullptr, {kCryptSeedVariable}},
      {nullptr, nullptr, "##", {kCryptIvFillVariable}},
      {nullptr, nullptr, " ", {kCryptIvFillVariable}},
      {nullptr, nullptr, "\x7f", {kCryptIvFillVariable}},
      {"short", "1", "ab", {kCryptPhraseVariable, kCryptSeedVariable, kCryptIvFillVariable}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.phrase ? c.phrase : "-") + " " + (c.seed ? c.seed : "-") + " " +
                 (c.fill ? c.fill : "-"));
    const CryptSettings settings = cryptSettingsFrom(c.phrase, c.seed, c.fill);
    EXPECT_EQ(settings.refused, c.refused);
    if (settings.valid()) {
      EXPECT_EQ(settings.phrase, c.phrase ? c.phrase : kDefaultCryptPhrase);
      // std::stoi cannot throw here, since an accepted seed is all digits and fits 32 bits.
      EXPECT_EQ(settings.seed, c.seed ? std::stoi(c.seed) : kDefaultCryptSeed);
      EXPECT_EQ(settings.ivFill, c.fill ? c.fill[0] : kDefaultCryptIvFill);
    } else {
      // A refused set keeps no part of the overrides.
      EXPECT_EQ(settings.phrase, kDefaultCryptPhrase);
      EXPECT_EQ(settings.seed, kDefaultCryptSeed);
      EXPECT_EQ(settings.ivFill, kDefaultCryptIvFill);
    }
  }
}

TEST(CryptSettingsTest, ReadsTheEnvironment) {
  // The last argument, 1, replaces a value that the variable may already have.
  setenv(kCryptPhraseVariable, "ZyxwvutsrqponmlkjihgfedC", 1);
  setenv(kCryptSeedVariable, "1999999999", 1);
  setenv(kCryptIvFillVariable, "@", 1);
  CryptSettings settings = readCryptSettings();
  EXPECT_TRUE(settings.valid());
  EXPECT_EQ(settings.phrase, "ZyxwvutsrqponmlkjihgfedC");
  EXPECT_EQ(settings.seed, 1999999999);
  EXPECT_EQ(settings.ivFill, '@');

  // Eleven digits. The phrase and fill variables stay good, so only the seed is named, and the
  // second call must read the environment anew.
  setenv(kCryptSeedVariable, "19999999999", 1);
  settings = readCryptSettings();
  EXPECT_EQ(settings.refused, std::vector<std::string>{kCryptSeedVariable});
  // Later tests in this process would otherwise see the overrides. The checks above are EXPECT,
  // not ASSERT, so a failed one does not return before this cleanup.
  unsetenv(kCryptPhraseVariable);
  unsetenv(kCryptSeedVariable);
  unsetenv(kCryptIvFillVariable);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
