/*
 * Runs the crypt engine through its whole path: initialize with an explicit key, or with an empty
 * one to derive the key from the signed-in user, then encrypt to hexadecimal text and decrypt it
 * again. Fixed digests, keys and cipher texts pin the output, while round trips cover block
 * boundaries and use from several threads. Refusals are checked by status code, by log line and by
 * an output string that keeps its former content. The signed-in user is process-wide state in
 * NEGlobalData, so a test that signs someone in can affect the ones after it.
 */
#include "crypt/crypt_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "crypt/crypt_settings.h"
#include "crypt/hex_text.h"
#include "state/ne_global_data.h"
#include "support/log_capture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;

constexpr char16_t kComponent[] = u"CryptEngine";
// A 32-byte key given explicitly, and "hello" under it with the default
// vector, computed with an independent AES implementation.
constexpr char kExplicitKey[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kHelloUnderExplicitKey[] = "7F31377E5CCC8889F9A9F6151AED033A";

// The default keys of two users under the built-in settings, and "hello"
// under them, computed independently of this code. Databases written so far
// depend on these: a change here means stored data can no longer be read.
constexpr char16_t kSeedText[] = u"1315593836";
// Generated keys are raw bytes, so the tests compare them through toHexText(); 64 digits stand for
// a 32-byte key.
constexpr char kUserKeyHex[] = "7A7F0073767777717603040505010C007407700B7375057F037501077A087001";
constexpr char kUserHello[] = "4EC170489AB411CA0D0C806D1BDDD1AE";
constexpr char kOtherKeyHex[] = "0872097A05090000030473010771010777780D0173070109030178060C710402";
constexpr char kOtherHello[] = "6C606960F380A328F72A2033BD57E720";

// Sets the identity from which initialize("") derives its key. It stays set after the test ends,
// until another call replaces it or clearIdentity() removes it.
void signIn(const std::u16string& userId) {
  NEGlobalData::instance().currentUser.setIdentity(u"Name", u"name@example.com", userId);
}

// Makes n bytes of varied test data without a zero byte, because the cipher ends its plain text at
// the first one. Each value lies in 1 to 255: i = 0 gives 1, i = 1 gives 38, and i = 7 gives 1 +
// 259 % 255 = 5.
std::string patterned(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(1 + (i * 37) % 255));
  return s;
}

class CryptEngineTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs on an engine
  // without a key.
  void SetUp() override { ASSERT_TRUE(engine_.initialize(kExplicitKey)); }
  CryptEngine engine_;
};

TEST_F(CryptEngineTest, RoundTripsInWholeBlocks) {
  // The sizes sit on both sides of the block boundary: 1 and 15 bytes give 32 digits, 16 and 17
  // give 64, and 1000 gives (62 + 1) * 32 = 2016.
  for (std::size_t n : {1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string plain = patterned(n);
    std::string cipher;
    ASSERT_EQ(engine_.encrypt(plain, cipher), CryptStatus::kSuccess);
    // Whole 16-byte blocks, with a full padding block when the input fills
    // whole blocks.
    EXPECT_EQ(cipher.size(), (n / 16 + 1) * 32);
    std::string bytes;
    EXPECT_TRUE(fromHexText(cipher, bytes));  // upper-case hexadecimal
    std::string back;
    ASSERT_EQ(engine_.decrypt(cipher, back), CryptStatus::kSuccess);
    EXPECT_EQ(back, plain);
  }
}

TEST_F(CryptEngineTest, EncryptsWithTheDefaultVector) {
  std::string cipher;
  ASSERT_EQ(engine_.encrypt("hello", cipher), CryptStatus::kSuccess);
  EXPECT_EQ(cipher, kHelloUnderExplicitKey);
}

TEST_F(CryptEngineTest, DecryptRefusesTextItDidNotWrite) {
  std::string cipher;
  ASSERT_EQ(engine_.encrypt(patterned(20), cipher), CryptStatus::kSuccess);
  // 20 bytes fill 20 / 16 + 1 = 2 blocks, hence 64 digits. The cases below cut or extend this
  // text, so their names hold only for this length.
  ASSERT_EQ(cipher.size(), 64u);
  std::string lower = cipher;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Makes sure the text contains a letter. With digits alone, the lower-case copy would equal the
  // original and decrypt normally.
  ASSERT_NE(lower, cipher);
  std::string tampered = cipher;
  // Character 62 is the high digit of the last byte. It is swapped for another valid digit, so the
  // text still decodes, but the whole last block decrypts to something else. Key, vector and input
  // are fixed, so the outcome is the same on each run.
  tampered[62] = tampered[62] == '0' ? '1' : '0';  // the padding no longer checks
  CryptEngine other;
  ASSERT_TRUE(other.initialize(std::string(32, 'z')));
  std::string foreign;
  ASSERT_EQ(other.encrypt(patterned(20), foreign), CryptStatus::kSuccess);

  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"30 characters", cipher.substr(0, 30)}, {"31 characters", cipher.substr(0, 31)},
      {"33 characters", cipher.substr(0, 32) + "0"}, {"65 characters", cipher + "0"},
      {"lower case", lower},                     {"tampered", tampered},
      {"other key", foreign},                    {"not hexadecimal", std::string(64, 'Z')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has its own capture, so a line logged for an earlier case cannot satisfy the
    // check.
    LogCapture logs;
    std::string out = "untouched";
    EXPECT_EQ(engine_.decrypt(c.text, out), CryptStatus::kDecryptFailed);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(logs.contains(40, kComponent, u"Unable to decrypt data error: %s"));
  }
}

TEST(CryptEngineStatusTest, RefusalsHaveTheirCodesAndLines) {
  LogCapture logs;
  CryptEngine engine;
  // This one string is passed to all the refused calls below and compared only at the end, so a
  // write by any of them would show there.
  std::string out = "untouched";
  EXPECT_EQ(engine.encrypt("x", out), CryptStatus::kFailed);  // before initialize
  EXPECT_EQ(engine.decrypt("00", out), CryptStatus::kFailed);
  EXPECT_EQ(logs.count(u"CryptEngine is not initialized..."), 2u);
  // The engine still has no key here, yet the answer is kEmptyInput: the input is checked before
  // the initialisation.
  EXPECT_EQ(engine.encrypt("", out), CryptStatus::kEmptyInput);
  EXPECT_TRUE(logs.contains(40, kComponent, u"invalid arguments to cryptEngine encrypt"));
  EXPECT_EQ(engine.decrypt("", out), CryptStatus::kEmptyInput);
  EXPECT_TRUE(logs.contains(40, kComponent, u"invalid arguments to cryptEngine decrypt"));

  // Keys of a length that is not a multiple of 8 are refused by the cipher;
  // multiples of 8 that AES does not take fail inside it.
  ASSERT_TRUE(engine.initialize(std::string(7, 'k')));
  EXPECT_EQ(engine.encrypt("x", out), CryptStatus::kFailed);
  EXPECT_TRUE(logs.contains(40, kComponent, u"While encrypting ...not able to set key  error: %s"));
  EXPECT_EQ(engine.decrypt("00", out), CryptStatus::kFailed);
  EXPECT_TRUE(logs.contains(40, kComponent, u"While decrypting ...not able to set key  error: %s"));
  ASSERT_TRUE(engine.initialize(std::string(8, 'k')));
  EXPECT_EQ(engine.encrypt("x", out), CryptStatus::kEncryptFailed);
  EXPECT_TRUE(logs.contains(40, kComponent, u"Unable to encrypt data error: %s"));
  EXPECT_TRUE(logs.anyMessageContains(u"8 is not a valid key length"));

  ASSERT_TRUE(engine.initialize(kExplicitKey));
  EXPECT_EQ(engine.encrypt(std::string("\0x", 2), out), CryptStatus::kFailed);  // nothing before the zero
  EXPECT_TRUE(logs.contains(40, kComponent, u"While encrypting ...not able to set plain string  error: %s"));
  EXPECT_TRUE(logs.anyMessageContains(u"No valid Plain String Length"));
  // The literal is split because "\000" would be read as a single octal escape. In two pieces it
  // gives a zero byte followed by two digits, 3 characters in all.
  EXPECT_EQ(engine.decrypt(std::string("\0" "00", 3), out), CryptStatus::kFailed);
  EXPECT_TRUE(logs.contains(40, kComponent, u"While decrypting ...not able to set encrypt key  error: %s"));
  EXPECT_EQ(out, "untouched");
}

TEST(CryptEngineHashTest, Sha256KnownAnswersForAnyType) {
  CryptEngine engine;  // hashing needs no key
  const struct {
    std::string text;
    const char* digest;
  } kCases[] = {
      // FIPS 180-2, B.1 and B.2.
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  for (const auto& c : kCases) {
    // Zero, a positive and a negative type must all give the SHA-256 digest, so the type does not
    // select the algorithm.
    for (int32_t type : {0, 1, -7}) {
      std::string out;
      ASSERT_EQ(engine.getHashStringForType(type, c.text, out), CryptStatus::kSuccess);
      // The message is cut to 10 characters because one of the inputs is a million characters
      // long.
      EXPECT_EQ(out, c.digest) << c.text.substr(0, 10) << " type " << type;
    }
  }
  LogCapture logs;
  std::string out = "untouched";
  EXPECT_EQ(engine.getHashStringForType(0, "", out), CryptStatus::kEmptyInput);
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(logs.contains(40, kComponent, u"Invalid arguments to getHashStringForType"));
}

TEST(CryptEngineKeyTest, EachUserHasOneKeyOfHisOwn) {
  CryptEngine engine;
  std::string key;
  ASSERT_TRUE(engine.generateKeyForUser(kSeedText, u"user@example.com", key));
  EXPECT_EQ(toHexText(key), kUserKeyHex);
  std::string again;
  // A fresh engine must derive the same key: nothing random and nothing held by one engine may
  // enter it, or stored data could not be read by a later engine.
  ASSERT_TRUE(CryptEngine().generateKeyForUser(kSeedText, u"user@example.com", again));
  EXPECT_EQ(again, key);
  std::string other;
  ASSERT_TRUE(engine.generateKeyForUser(kSeedText, u"u-17", other));
  EXPECT_EQ(toHexText(other), kOtherKeyHex);
  EXPECT_NE(other, key);
  std::string otherSeed;
  // Same user with the seed raised by one: the key depends on the seed as well as on the user.
  ASSERT_TRUE(engine.generateKeyForUser(u"1315593837", u"u-17", otherSeed));
  EXPECT_NE(otherSeed, other);

  LogCapture logs;
  std::string none = "untouched";
  EXPECT_FALSE(engine.generateKeyForUser(kSeedText, u"", none));
  EXPECT_EQ(none, "untouched");
  EXPECT_TRUE(logs.contains(40, kComponent, u" Not able to get user name while generating key"));
}

// Needs a process in which no identity is set; the test does not clear one itself.
TEST(CryptEngineKeyTest, InitializeWithNobodySignedInFails) {
  LogCapture logs;
  CryptEngine engine;
  EXPECT_FALSE(engine.initialize(""));
  EXPECT_FALSE(engine.isInitialized());
  EXPECT_TRUE(logs.contains(40, kComponent, u" Not able to get user name while generating key"));
  EXPECT_TRUE(logs.contains(40, kComponent, u"Not able to generate key"));
  std::string out;
  EXPECT_EQ(engine.encrypt("hello", out), CryptStatus::kFailed);
}

TEST(CryptEngineKeyTest, DefaultKeyFollowsTheSignedInUser) {
  signIn(u"user@example.com");
  CryptEngine engine;
  ASSERT_TRUE(engine.initialize(""));
  std::string cipher;
  ASSERT_EQ(engine.encrypt("hello", cipher), CryptStatus::kSuccess);
  EXPECT_EQ(cipher, kUserHello);

  // Another engine of the same user reads it; another user's engine does not.
  CryptEngine same;
  ASSERT_TRUE(same.initialize(""));
  std::string plain;
  ASSERT_EQ(same.decrypt(cipher, plain), CryptStatus::kSuccess);
  EXPECT_EQ(plain, "hello");

  signIn(u"u-17");
  CryptEngine other;
  ASSERT_TRUE(other.initialize(""));
  std::string otherCipher;
  ASSERT_EQ(other.encrypt("hello", otherCipher), CryptStatus::kSuccess);
  EXPECT_EQ(otherCipher, kOtherHello);
  plain.clear();
  // A wrong key normally breaks the padding, but the garbled last block can end in valid padding
  // by chance. Either a failure or a different text is therefore accepted.
  const CryptStatus status = other.decrypt(cipher, plain);
  EXPECT_TRUE(status != CryptStatus::kSuccess || plain != "hello");

  // A failed initialisation leaves no key behind, not even the last user's.
  NEGlobalData::instance().currentUser.clearIdentity();
  EXPECT_FALSE(engine.initialize(""));
  EXPECT_EQ(engine.encrypt("hello", cipher), CryptStatus::kFailed);
  EXPECT_EQ(engine.decrypt(kUserHello, plain), CryptStatus::kFailed);
}

TEST(CryptEngineKeyTest, NoLineCarriesAKeyOrAValue) {
  signIn(u"user@example.com");
  LogCapture logs;
  CryptEngine engine;
  ASSERT_TRUE(engine.initialize(""));
  std::string key;
  ASSERT_TRUE(engine.generateKey(kSeedText, key));
  // The results of the calls below are dropped because only the log lines they cause matter. The
  // plain text, the bad cipher text and both explicit keys contain "secret", so one search covers
  // them all.
  std::string out;
  (void)engine.encrypt("secret-plain-value", out);
  (void)engine.decrypt(out + "00", out);
  (void)engine.decrypt("secret", out);
  CryptEngine weak;
  // 12 bytes are not a multiple of 8, so this key is refused when it is set.
  ASSERT_TRUE(weak.initialize("secret-key-7"));
  (void)weak.encrypt("secret-plain-value", out);
  // 24 bytes are a valid AES key length, so this key gets as far as decrypting a text written
  // under another key.
  ASSERT_TRUE(weak.initialize("secret-key-8secret-key-8"));
  (void)weak.decrypt(kUserHello, out);
  // With no captured lines the loop below would check nothing and still pass.
  ASSERT_FALSE(logs.lines().empty());
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(u"secret"), std::u16string::npos);
    EXPECT_EQ(line.message.find(vosk::toWide(kDefaultCryptPhrase)), std::u16string::npos);
    EXPECT_EQ(line.message.find(vosk::toWide(toHexText(key))), std::u16string::npos);
  }
}

// One engine shared by several threads: every value comes back as written.
TEST_F(CryptEngineTest, ThreadsShareOneEngine) {
  constexpr int kThreads = 4;
  constexpr int kValues = 200;
  // One slot per thread, allocated before the threads start, so each thread writes only its own
  // element and no lock is needed. The slots are read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; failures
    // outlives the threads, which are joined before it is destroyed.
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kValues; ++i) {
        // The thread and value numbers make each text unique, so a result mixed up between threads
        // shows as a mismatch. The tail of 0 to 39 bytes varies the length from 1 to 4 blocks.
        const std::string plain = "value " + std::to_string(t) + "/" + std::to_string(i) + patterned(i % 40);
        std::string cipher;
        std::string back;
        if (engine_.encrypt(plain, cipher) != CryptStatus::kSuccess ||
            engine_.decrypt(cipher, back) != CryptStatus::kSuccess || back != plain) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace zendrel::NotificationEngine
