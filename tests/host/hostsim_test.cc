// The host simulator itself: log formatting, records and waiting, scripted
// replies and the XML helpers.
#include "hostsim/host.h"

#include <gtest/gtest.h>

#include <thread>

#include "hostsim/text.h"
#include "hostsim/xml.h"

namespace hostsim {
namespace {

// Exercises the simulated host without loading a plug-in. Some tests create a Host, take the init
// record a plug-in would be given, call its sendMessage and log callbacks directly and read back
// what the Host recorded or answered. The others need no Host and check the log formatter,
// delivery records, XML queries and patterns, and text conversion. Two Host objects may not exist
// at once, so a test that needs one keeps it as a local and lets it go at the end of its scope.
TEST(HostsimTest, LogFormatting) {
  // Starts as true, so the first check proves that a good format clears the flag and does not
  // merely leave it alone.
  bool error = true;
  EXPECT_EQ(formatLogText(&error, u"plain"), u"plain");
  EXPECT_FALSE(error);
  EXPECT_EQ(formatLogText(&error, u"%s|%d|%x|%llu|%%", u"t\u00e9xt", int32_t{-42}, uint32_t{0xBEEF},
                          static_cast<unsigned long long>(18446744073709551615ull)),
            u"t\u00e9xt|-42|beef|18446744073709551615|%");
  EXPECT_FALSE(error);
  // The lowest 32-bit value, written as a difference because 2147483648 does not fit an int. The
  // empty text adds nothing after it.
  EXPECT_EQ(formatLogText(&error, u"%d%s", int32_t{-2147483647 - 1}, u""), u"-2147483648");
  EXPECT_EQ(formatLogText(&error, u"100%% sure"), u"100% sure");
  EXPECT_EQ(formatLogText(&error, u"a %q b"), u"a %q b");
  EXPECT_TRUE(error);
}

TEST(HostsimTest, OnlyOneHostAtATime) {
  Host host;
  EXPECT_EQ(Host::current(), &host);
  EXPECT_THROW(Host(), std::logic_error);
}

TEST(HostsimTest, WaitReturnsWhenTheMessageArrivesOrTheBoundPasses) {
  Host host;
  const HostInitRecord init = host.initRecord();
  EXPECT_FALSE(host.waitForMessage(named(u"Late"), 20ms));

  std::thread sender([&init] {
    const char16_t* e = u"";
    HostMessageRecord r{3, e, e, e, e, e, e, e, u"Late", e, 1, 1, 0, 0, e, 0, 0, 0, 0};
    ReleaseTextFn slot = nullptr;
    (void)init.sendMessage(&r, &slot);
    init.log(30, u"WexaClient", u"C", u"", u"", u"after %s", u"send");
  });
  const auto m = host.waitForMessage(named(u"Late"), 10s);
  const auto l = host.waitForLog(logFormat(u"after %s"), 10s);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(m);
  ASSERT_TRUE(l);
  // Messages and log lines draw their numbers from one sequence, so the line logged after the send
  // must have the higher one.
  EXPECT_LT(m->sequence, l->sequence);
  EXPECT_NE(m->thread, std::this_thread::get_id());
  EXPECT_EQ(l->text, u"after send");
  // `from` hides what came before.
  EXPECT_FALSE(host.waitForMessage(named(u"Late"), 0ms, host.mark()));
}

TEST(HostsimTest, ScriptedRepliesInOrder) {
  Host host;
  const HostInitRecord init = host.initRecord();
  host.setReply(u"T", u"N", ScriptedReply::constant(u"standing"));
  // A queued reply serves one send and goes ahead of the standing one: the first send to T gets
  // "once", the second "standing". The "*" entry below answers only for targets without an entry
  // of their own, such as U.
  host.queueReply(u"T", u"N", ScriptedReply::owned(u"once"));
  host.setReply(u"*", u"N", ScriptedReply::constant(u"any target"));
  host.setDefaultReply(ScriptedReply::null());

  auto send = [&init](const char16_t* target, const char16_t* name) {
    const char16_t* e = u"";
    HostMessageRecord r{3, e, target, e, e, e, e, e, name, e, 0, 1, 0, 0, e, 0, 0, 0, 0};
    ReleaseTextFn slot = nullptr;
    const char16_t* answer = init.sendMessage(&r, &slot);
    // Copied before the slot is called, because an owned answer may not be read once it has been
    // given back.
    std::u16string text = answer == nullptr ? u"<null>" : answer;
    if (slot != nullptr) {
      text += u" (owned)";
      slot(answer);
    }
    return text;
  };
  EXPECT_EQ(send(u"T", u"N"), u"once (owned)");
  EXPECT_EQ(send(u"T", u"N"), u"standing");
  EXPECT_EQ(send(u"U", u"N"), u"any target");
  EXPECT_EQ(send(u"T", u"Other"), u"<null>");
  host.setResponder(u"T", u"N", [](const SentMessage& m) { return ScriptedReply::owned(u"for " + m.targetName); });
  EXPECT_EQ(send(u"T", u"N"), u"for T (owned)");
  EXPECT_EQ(host.outstandingOwnedReplies(), 0u);
  EXPECT_EQ(host.releaseFaults(), 0u);

  // A foreign pointer, or one given back twice, is a fault.
  ReleaseTextFn slot = nullptr;
  const char16_t* e = u"";
  HostMessageRecord r{3, e, u"T", e, e, e, e, e, u"N", e, 0, 1, 0, 0, e, 0, 0, 0, 0};
  const char16_t* owned = init.sendMessage(&r, &slot);
  ASSERT_NE(slot, nullptr);
  slot(owned);
  // The release above was the proper one. This repeat is the first fault and the foreign pointer
  // the second, which makes the 2 expected below.
  slot(owned);
  slot(u"foreign");
  EXPECT_EQ(host.releaseFaults(), 2u);
}

TEST(HostsimTest, DeliveryRecordHoldsOnlyWhatItsVersionHas) {
  const DeliveryRecord v1({.version = 1, .name = u"N", .extra = u"x", .requestorFlag = 1});
  const HostMessageRecord& r1 = *v1.record();
  EXPECT_EQ(r1.version, 1);
  EXPECT_EQ(std::u16string(r1.name), u"N");
  EXPECT_EQ(r1.requestorFlag, 0xA5);
  // The low byte is enough to recognise the filler at either pointer width. The pointer itself
  // must not be followed.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r1.extra) & 0xFF, 0xA5u);

  const DeliveryRecord v2({.version = 2, .extra = u"x", .requestorFlag = 1, .flagE = 1});
  EXPECT_EQ(std::u16string(v2.record()->extra), u"x");
  EXPECT_EQ(v2.record()->requestorFlag, 1);
  // flagE came with version 3, so a version-2 record keeps the filler there although the message
  // asked for 1.
  EXPECT_EQ(v2.record()->flagE, 0xA5);

  const DeliveryRecord nulls({.nullTexts = bit(TextField::kData) | bit(TextField::kTargetType)});
  EXPECT_EQ(nulls.record()->data, nullptr);
  EXPECT_EQ(nulls.record()->targetType, nullptr);
  EXPECT_NE(nulls.record()->name, nullptr);
}

TEST(HostsimTest, XmlHelpers) {
  const Xml doc = Xml::parse(
      u"<notifications><notification id=\"a\"><state>NEW</state></notification>"
      u"<notification id=\"b\"><state><![CDATA[READ]]></state><payload>x<b>y</b></payload></notification>"
      u"</notifications>");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc.rootName(), u"notifications");
  EXPECT_EQ(doc.count("/notifications/notification"), 2u);
  EXPECT_EQ(doc.text("//notification[2]/state"), u"READ");
  // The text of an element includes that of its descendants: "x" and the "y" inside b give "xy".
  EXPECT_EQ(doc.text("//payload"), u"xy");
  EXPECT_EQ(doc.texts("//notification/@id"), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_FALSE(doc.has("//missing"));
  // A malformed expression counts as finding nothing; it does not throw.
  EXPECT_EQ(doc.count("//bad[["), 0u);
  EXPECT_FALSE(Xml::parse(u"<a>").ok());
  EXPECT_FALSE(Xml::parse(u"").ok());
  EXPECT_EQ(Xml::parse(u"").text("/a"), u"");
}

TEST(HostsimTest, DocumentPatterns) {
  const Xml doc = Xml::parse(u"<a x=\"1\" y=\"2\"><b>one</b><c><d>two</d></c></a>");
  const struct {
    const char16_t* pattern;
    bool matches;
  } kCases[] = {
      {u"<a y=\"2\" x=\"1\">\n  <b> one </b>\n  <c><d>two</d></c>\n</a>", true},  // attribute order, blanks
      {u"<a x=\"*\" y=\"2\"><b>*</b><c>*</c></a>", true},                             // wildcards
      {u"<a x=\"1\"><b>one</b><c><d>two</d></c></a>", false},                           // an attribute missing
      {u"<a x=\"1\" y=\"2\"><b>one</b></a>", false},                                    // an element more
      {u"<a x=\"1\" y=\"2\"><c><d>two</d></c><b>one</b></a>", false},                   // another order
      {u"<a x=\"1\" y=\"2\"><b>one</b><c><d>three</d></c></a>", false},                 // another text
      {u"<z/>", false},
  };
  for (const auto& c : kCases) {
    std::string why;
    EXPECT_EQ(doc.matches(Xml::parse(c.pattern), &why), c.matches) << utf8(c.pattern) << ": " << why;
    // The explanation is filled in exactly when the pattern does not match.
    EXPECT_EQ(why.empty(), c.matches) << why;
  }
  // A document that failed to parse matches nothing, and the explanation may be left out with a
  // null pointer.
  EXPECT_FALSE(Xml::parse(u"<a>").matches(doc, nullptr));
  EXPECT_EQ(doc.pretty(), "<a x=\"1\" y=\"2\">\n  <b>one</b>\n  <c>\n    <d>two</d>\n  </c>\n</a>");
}

TEST(HostsimTest, ArgumentsDocumentEscapesValues) {
  const Xml doc = Xml::parse(argumentsXml({.appletDIR = u"C:\\a&b <c>", .isHighDPI = u"1"}));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.text("/CommandLineArguments/appletDIR"), u"C:\\a&b <c>");
  EXPECT_EQ(doc.text("/CommandLineArguments/isHighDPI"), u"1");
  EXPECT_EQ(doc.text("/CommandLineArguments/appletID"), u"WexaClient");
}

TEST(HostsimTest, TextConversions) {
  EXPECT_EQ(utf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
  // A high surrogate without its partner has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD.
  // The stray byte below is replaced by the same character.
  EXPECT_EQ(utf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");
  EXPECT_EQ(utf16("\xff"), u"\uFFFD");
}

}  // namespace
}  // namespace hostsim
