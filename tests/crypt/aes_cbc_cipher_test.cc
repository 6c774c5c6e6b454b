/*
 * Checks the AES-CBC cipher object against a published vector, its default vector, its error texts
 * and its treatment of zero bytes. Each pass through the object keeps one order: reset, then the
 * input, the key and, where wanted, the vector, then encrypt or decrypt, and last the result or
 * the error text. Encryption takes raw bytes and yields hexadecimal text; the decrypting passes
 * switch both raw flags, so hexadecimal goes in and raw bytes come out. A failed step sticks until
 * the next reset, so an object is reused only after one.
 */
#include "crypt/aes_cbc_cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "crypt/crypt_settings.h"
#include "crypt/hex_text.h"

namespace zendrel::NotificationEngine {
namespace {

// Turns a hexadecimal literal into raw bytes. EXPECT_TRUE is used because ASSERT_TRUE works only
// in functions that return void; a malformed literal is printed and the test goes on to fail.
std::string bytes(const char* hex) {
  std::string out;
  EXPECT_TRUE(fromHexText(hex, out)) << hex;
  return out;
}

// NIST SP 800-38A F.2.5 / F.2.6 (CBC-AES256). The four blocks are NIST's;
// the fifth is the PKCS #7 padding block that a full last block adds.
constexpr char kKey[] = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
constexpr char kIv[] = "000102030405060708090A0B0C0D0E0F";
constexpr char kPlain[] =
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";
// 160 digits for 80 bytes: the 64 plain bytes give 64 / 16 + 1 = 5 blocks.
constexpr char kCipher[] =
    "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D"
    "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B"
    "3F461796D6B0D6B2E0C2A72B4D80E644";

TEST(AesCbcCipherTest, Aes256CbcKnownAnswer) {
  AesCbcCipher cipher;
  cipher.reset();
  ASSERT_TRUE(cipher.setPlainText(bytes(kPlain)));
  ASSERT_TRUE(cipher.setKey(bytes(kKey)));
  cipher.setIv(bytes(kIv));
  ASSERT_TRUE(cipher.encrypt()) << cipher.errorText();
  EXPECT_EQ(cipher.cipherText(), kCipher);

  cipher.reset();
  cipher.setRawInput(false);
  cipher.setRawOutput(true);
  ASSERT_TRUE(cipher.setCipherText(kCipher));
  ASSERT_TRUE(cipher.setKey(bytes(kKey)));
  cipher.setIv(bytes(kIv));
  ASSERT_TRUE(cipher.decrypt()) << cipher.errorText();
  EXPECT_EQ(cipher.plainText(), bytes(kPlain));
}

TEST(AesCbcCipherTest, DefaultVectorIsTheFillCharacterSixteenTimes) {
  EXPECT_EQ(AesCbcCipher::defaultIv(), std::string(16, kDefaultCryptIvFill));
  const std::string key(32, 'k');
  AesCbcCipher a;
  a.reset();
  ASSERT_TRUE(a.setPlainText("value") && a.setKey(key) && a.encrypt());
  AesCbcCipher b;
  b.reset();
  // Only b sets the vector; a leaves it alone after reset(). Equal cipher texts therefore show
  // that a skipped setIv() means defaultIv().
  b.setIv(AesCbcCipher::defaultIv());
  ASSERT_TRUE(b.setPlainText("value") && b.setKey(key) && b.encrypt());
  EXPECT_EQ(a.cipherText(), b.cipherText());
}

TEST(AesCbcCipherTest, StepsFailWithTheirTextsAndTheErrorSticks) {
  AesCbcCipher cipher;
  cipher.reset();
  EXPECT_FALSE(cipher.setPlainText(std::string("\0abc", 4)));  // nothing before the zero byte
  EXPECT_EQ(cipher.errorText(), "No valid Plain String Length");
  EXPECT_FALSE(cipher.setPlainText("abc"));  // sticks until reset
  EXPECT_FALSE(cipher.encrypt());
  EXPECT_EQ(cipher.errorText(), "No valid Plain String Length");

  cipher.reset();
  EXPECT_FALSE(cipher.failed());
  EXPECT_FALSE(cipher.setCipherText(""));
  EXPECT_EQ(cipher.errorText(), "No valid Encrypted String Length");

  // 7, 12 and 33 are not multiples of 8; 0 is one, but is refused as well.
  for (std::size_t length : {0u, 7u, 12u, 33u}) {
    cipher.reset();
    EXPECT_FALSE(cipher.setKey(std::string(length, 'k'))) << length;
    EXPECT_EQ(cipher.errorText(), "No valid Key Length");
  }

  // A multiple of 8 that AES does not take fails in the cipher itself.
  cipher.reset();
  ASSERT_TRUE(cipher.setPlainText("abc"));
  ASSERT_TRUE(cipher.setKey(std::string(8, 'k')));
  EXPECT_FALSE(cipher.encrypt());
  EXPECT_NE(cipher.errorText().find("8 is not a valid key length"), std::string::npos) << cipher.errorText();

  cipher.reset();
  EXPECT_FALSE(cipher.encrypt());
  EXPECT_EQ(cipher.errorText(), "You need to set key and/or plain text");
}

TEST(AesCbcCipherTest, PlainTextEndsAtItsFirstZeroByte) {
  const std::string key(16, 'k');
  AesCbcCipher cipher;
  cipher.reset();
  // The explicit length 5 carries the zero byte into the string; built from the literal alone, it
  // would already end at "ab".
  ASSERT_TRUE(cipher.setPlainText(std::string("ab\0cd", 5)) && cipher.setKey(key) && cipher.encrypt());
  const std::string text = cipher.cipherText();
  cipher.reset();
  cipher.setRawInput(false);
  cipher.setRawOutput(true);
  ASSERT_TRUE(cipher.setCipherText(text) && cipher.setKey(key) && cipher.decrypt());
  EXPECT_EQ(cipher.plainText(), "ab");
}

}  // namespace
}  // namespace zendrel::NotificationEngine
