// The wiping buffer of key material and tokens, and the wipe of a string's
// transient copy of a secret.
#include "crypt/secret_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/secret_release_log.h"

namespace zendrel::NotificationEngine {
namespace {

class SecretBytesTest : public ::testing::Test {
 protected:
  // Whether the buffer at `data` was let go of, zero, exactly once.
  bool wipedOnce(const unsigned char* data, std::size_t size) const { return releases_.wipes(data, size) == 1; }

  wexa_test::SecretReleaseLog releases_;
};

TEST_F(SecretBytesTest, EveryBufferIsZeroWhenItIsLetGo) {
  const unsigned char* first = nullptr;
  const unsigned char* second = nullptr;
  const unsigned char* moved = nullptr;
  {
    SecretBytes key("0123456789abcdef0123456789abcdef");
    first = key.data();
    EXPECT_EQ(key.view(), "0123456789abcdef0123456789abcdef");
    key.assign(std::u16string_view(u"tok"));  // replaced: the former buffer goes
    second = key.data();
    EXPECT_EQ(key.text(), u"tok");
    EXPECT_TRUE(wipedOnce(first, 32));

    SecretBytes other(std::move(key));  // the buffer moves, nothing is freed
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(other.data(), second);
    EXPECT_FALSE(wipedOnce(second, 6));

    SecretBytes third("x");
    moved = third.data();
    third = std::move(other);  // third's own buffer goes
    EXPECT_TRUE(wipedOnce(moved, 1));
    EXPECT_EQ(third.text(), u"tok");
    third.clear();
    EXPECT_TRUE(third.empty());
    EXPECT_EQ(third.data(), nullptr);
  }
  EXPECT_TRUE(wipedOnce(second, 6));  // by clear(), not once more at the end
  SecretBytes empty;
  EXPECT_EQ(empty.view(), "");
  EXPECT_EQ(empty.text(), u"");
}

// The whole buffer of the string, also past the value it holds now (a
// longer secret that was there before): scanned through a pointer to the
// string's own buffer, which it keeps after the wipe.
TEST(WipeTextTest, LeavesNoCharacterOfTheSecretInTheString) {
  for (const std::size_t length : {std::size_t{5}, std::size_t{300}}) {
    SCOPED_TRACE(length);
    std::string text(length, 'k');
    text.resize(length / 2);  // the rest stays in the buffer
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    wipeText(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;

    std::u16string wide(length, u'k');
    wide.resize(length / 2);
    const char16_t* wideBuffer = wide.data();
    const std::size_t wideCapacity = wide.capacity();
    wipeText(wide);
    ASSERT_EQ(wide.data(), wideBuffer);
    for (std::size_t i = 0; i < wideCapacity; ++i) ASSERT_EQ(wideBuffer[i], u'\0') << i;
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
