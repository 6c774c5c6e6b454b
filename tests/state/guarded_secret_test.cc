#include "state/guarded_secret.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace zendrel::NotificationEngine {
namespace {

// Whether any code unit of the string's whole buffer (its capacity, past
// its length) still holds one of `secret`'s characters.
bool holdsAnyOf(const std::u16string& text, const std::u16string& secret) {
  for (std::size_t i = 0; i < text.capacity(); ++i) {
    if (text.data()[i] != u'\0' && secret.find(text.data()[i]) != std::u16string::npos) return true;
  }
  return false;
}

// The string a secret comes in is wiped by set(), whether its characters
// live in the string object itself (a short text, which a move copies and
// leaves behind) or on the heap.
TEST(GuardedSecretTest, SetWipesTheStringItIsGiven) {
  const std::u16string kSecrets[] = {u"pw-7", u"a long proxy password, far too long to fit in the string object"};
  for (const std::u16string& secret : kSecrets) {
    SCOPED_TRACE(std::string(secret.begin(), secret.end()));
    GuardedSecret guarded;
    std::u16string given = secret;
    guarded.set(std::move(given));
    EXPECT_TRUE(given.empty());
    EXPECT_FALSE(holdsAnyOf(given, secret));
    EXPECT_EQ(guarded.get(), secret);
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
