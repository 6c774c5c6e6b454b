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

}  // namespace
}  // namespace zendrel::NotificationEngine
