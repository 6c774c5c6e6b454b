#include "requests/payload_log.h"

#include <gtest/gtest.h>

#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

TEST(PayloadLogTest, PayloadContentIsHidden) {
  const struct {
    std::u16string in;
    std::u16string out;
  } kCases[] = {
      {u"<n><payload>secret</payload><state>NEW</state></n>", u"<n><payload>...</payload><state>NEW</state></n>"},
      {u"<n><payload a=\"1\">x</payload><payload>y</payload></n>", u"<n><payload a=\"1\">...</payload><payload>...</payload></n>"},
      {u"<n><payload/><state>NEW</state></n>", u"<n><payload/><state>NEW</state></n>"},
      {u"<n><payload><![CDATA[a</payload>b]]></payload></n>", u"<n><payload>...</payload></n>"},
      {u"<n><payloads>kept</payloads></n>", u"<n><payloads>kept</payloads></n>"},
      {u"<n><payload>unterminated", u"<n><payload>..."},
      {u"no markup", u"no markup"},
  };
  for (const auto& c : kCases) EXPECT_EQ(withoutPayloads(c.in), c.out) << vosk::toUtf8(c.in);
  EXPECT_EQ(payloadSummary(u"abcd"), u"(4 characters)");
}

// Markup that a search for tags takes for the end of a payload: what the
// parser reads as the payload is what is hidden, and a text that is no
// document still never shows what follows a payload's open tag.
TEST(PayloadLogTest, MarkupInsideThePayloadDoesNotFoolTheMask) {
  const struct {
    std::u16string in;
    std::u16string out;
  } kCases[] = {
      {u"<n><payload a=\"/>\">secret</payload></n>", u"<n><payload a=\"/>\">...</payload></n>"},
      {u"<n><payload a='x>y'>secret</payload></n>", u"<n><payload a=\"x>y\">...</payload></n>"},
      {u"<n><payload><!-- </payload> -->secret</payload></n>", u"<n><payload>...</payload></n>"},
      {u"<n><payload><inner>secret</inner><payload>deeper</payload></payload></n>", u"<n><payload>...</payload></n>"},
      {u"<?xml version=\"1.0\"?><n><payload>secret</payload></n>", u"<n><payload>...</payload></n>"},
      // No document (no end tag of n): masked by its markup.
      {u"<n><payload a=\"/>\">secret</payload>", u"<n><payload a=\"/>\">...</payload>"},
      {u"<n><payload a=\"never closed>secret", u"<n><payload..."},
  };
  for (const auto& c : kCases) {
    const std::u16string masked = withoutPayloads(c.in);
    EXPECT_EQ(masked, c.out) << vosk::toUtf8(c.in);
    EXPECT_EQ(masked.find(u"secret"), std::u16string::npos) << vosk::toUtf8(c.in);
  }
}

// A payload inside a payload is hidden with the outer one; the mask never
// goes back to an element that hiding the outer one has already removed.
// The large inner texts live in pages of their own, which that removal
// frees.
TEST(PayloadLogTest, NestedPayloadsAreHiddenOnceWithTheOuterOne) {
  const std::u16string big(40000, u's');
  std::u16string in = u"<NEMessage><notification><payload>a";
  for (int depth = 0; depth < 3; ++depth) in += u"<payload>" + big + u"<x>" + big + u"</x>";
  for (int depth = 0; depth < 3; ++depth) in += u"</payload>";
  in += u"</payload><payload>second</payload></notification></NEMessage>";
  EXPECT_EQ(withoutPayloads(in),
            u"<NEMessage><notification><payload>...</payload><payload>...</payload></notification></NEMessage>");
}

}  // namespace
}  // namespace zendrel::NotificationEngine
