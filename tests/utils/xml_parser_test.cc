#include "utils/xml_parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

#include "support/log_capture.h"
#include "support/memory_scan.h"
#include "utils/string_utils.h"

namespace vosk {
namespace {

using wexa_test::LogCapture;

std::unique_ptr<XMLParser> loaded(const std::u16string& xml) {
  auto p = std::make_unique<XMLParser>();
  EXPECT_TRUE(p->initWithXMLString(xml)) << toUtf8(xml);
  return p;
}

std::u16string markup(XMLParser& p) {
  std::u16string out;
  EXPECT_TRUE(p.getXMLString(out));
  return out;
}

std::u16string value(XMLParser& p, const std::u16string& query) {
  std::u16string out = u"<unset>";
  (void)p.stringValueForXQuery(query, out);
  return out;
}

// Runs body on a thread with a small stack, so that code which recurses
// once per nesting level of a document overflows it instead of passing.
void runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto* fn = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
                  (*f)();
                  return nullptr;
                },
                fn),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(XMLParserTest, AcceptsOnlyWellFormedDocumentsWithoutLogging) {
  const struct {
    std::u16string text;
    bool ok;
  } kCases[] = {
      {u"", false},
      {u"   ", false},
      {u"plain text", false},
      {u"<a>", false},
      {u"<a></b>", false},
      {u"</a>", false},
      {u"<a x=1/>", false},
      {u"<a><</a>", false},
      {u"<a/><b/>", false},           // two root elements
      {u"junk<a/>", false},           // text beside the root
      {u"<a/>junk", false},
      {u"<![CDATA[x]]><a/>", false},
      {u"<a/>", true},
      {u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", true},
      {u"<!-- c --><a/>\n  ", true},
      {u"<!DOCTYPE a><a/>", false},   // no format of the engine has a document type
      {std::u16string(u"<a>x</a>\0<b/>", 13), true},  // taken up to the NUL
      {std::u16string(u"<a>\0</a>", 8), false},
  };
  LogCapture log;
  for (const auto& c : kCases) {
    XMLParser p;
    EXPECT_EQ(p.initWithXMLString(c.text), c.ok) << toUtf8(c.text);
    EXPECT_EQ(p.isLoaded(), c.ok);
  }
  EXPECT_TRUE(log.lines().empty());
}

// XML has no character U+0000: a reference to it makes the text no
// document instead of cutting the value short where it stands. The same
// characters in CDATA sections, comments and processing instructions are
// no reference, and other references still decode.
TEST(XMLParserTest, AReferenceToTheNulCharacterIsNoDocument) {
  const struct {
    std::u16string text;
    bool ok;
    const char16_t* value;  // of /a when ok
  } kCases[] = {
      {u"<a>ab&#0;cd</a>", false, nullptr},
      {u"<a>&#000;</a>", false, nullptr},
      {u"<a>&#x0;</a>", false, nullptr},
      {u"<a>&#x0000;cd</a>", false, nullptr},
      {u"<a b=\"x&#0;y\">v</a>", false, nullptr},
      {u"<a><![CDATA[&#0;]]></a>", true, u"&#0;"},
      {u"<!-- &#0; --><a>v</a>", true, u"v"},
      {u"<?pi &#0;?><a>v</a>", true, u"v"},
      {u"<a>&#48;&#x31;&#10;</a>", true, u"01\n"},
#if defined(WEXA_XML_MSXML)
      // MSXML refuses an '&' that starts no reference.
      {u"<a>&#0</a>", false, nullptr},
#else
      {u"<a>&#0</a>", true, u"&#0"},  // no reference without its ';'
#endif
      {u"<a>&amp;#0;</a>", true, u"&#0;"},
  };
  LogCapture log;
  for (const auto& c : kCases) {
    XMLParser p;
    EXPECT_EQ(p.initWithXMLString(c.text), c.ok) << toUtf8(c.text);
    if (!c.ok) continue;
    std::u16string value;
    EXPECT_TRUE(p.stringValueForXQuery(u"/a", value));
    EXPECT_EQ(value, c.value) << toUtf8(c.text);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(XMLParserTest, ReplaceContentKeepsTheAttributesAndDropsEverythingInside) {
  auto p = loaded(u"<r><p k=\"1\">t<c>x</c><![CDATA[y]]></p><q/></r>");
  const XmlNode node = p->getNodeForXQuery(u"/r/p");
  ASSERT_TRUE(p->replaceContentOfNode(node, u"..."));
  EXPECT_EQ(markup(*p), u"<r><p k=\"1\">...</p><q/></r>");
  ASSERT_TRUE(p->replaceContentOfNode(node, u""));
  EXPECT_EQ(markup(*p), u"<r><p k=\"1\"/><q/></r>");
  LogCapture log;
  EXPECT_FALSE(p->replaceContentOfNode(XmlNode(), u"x"));
  EXPECT_FALSE(log.lines().empty());
}

TEST(XMLParserTest, NotLoadedParserAnswersWithFailuresAndLogs) {
  LogCapture log;
  XMLParser p;
  ASSERT_FALSE(p.initWithXMLString(u"<broken"));
  EXPECT_FALSE(p.nodeExistsXQuery(u"/a"));
  EXPECT_TRUE(log.lines().empty());  // nodeExistsXQuery does not log

  std::u16string out = u"kept";
  EXPECT_FALSE(p.stringValueForXQuery(u"/a", out));
  EXPECT_EQ(out, u"kept");
  EXPECT_TRUE(p.getNodeForXQuery(u"/a").empty());
  std::size_t count = 7;
  EXPECT_TRUE(p.getNodeListForXQuery(u"/a", &count).empty());
  EXPECT_EQ(count, 0u);
  XmlNode root;
  EXPECT_FALSE(p.getRootNode(root));
  EXPECT_FALSE(p.addChildToNode(u"x", u"1", root));
  EXPECT_FALSE(p.addAttributeToNode(root, u"k", u"v"));
  EXPECT_FALSE(p.getXMLString(out));
  EXPECT_EQ(out, u"kept");

  const auto lines = log.lines();
  for (const auto& l : lines) {
    EXPECT_EQ(l.module, u"VOSKUtils");
    EXPECT_EQ(l.component, u"XMLParser");
    EXPECT_EQ(l.reserved1, u"");
    EXPECT_EQ(l.reserved2, u"");
  }
  EXPECT_EQ(log.count(u"stringValueForXQuery ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"getNodeForXQuery ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"getNodeListForXQuery ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"getRootNode ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"addChildToNode ... node is null!"), 1u);
  EXPECT_EQ(log.count(u"xmldoc not initialized"), 1u);
  EXPECT_EQ(log.count(u"getXMLString ... XMLParser not Initialized ..."), 1u);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5].level, 50);  // xmldoc not initialized
}

TEST(XMLParserTest, FailedReloadKeepsThePreviousDocument) {
  auto p = loaded(u"<a><b>first</b></a>");
  EXPECT_FALSE(p->initWithXMLString(u"<a><b>second</b>"));
  EXPECT_FALSE(p->initWithXMLString(u""));
  EXPECT_EQ(value(*p, u"/a/b"), u"first");
  EXPECT_TRUE(p->initWithXMLString(u"<c>third</c>"));
  EXPECT_EQ(value(*p, u"/c"), u"third");
  EXPECT_FALSE(p->nodeExistsXQuery(u"/a"));
}

TEST(XMLParserTest, StringValueOfEmptyAndMissingElements) {
  auto p = loaded(u"<NEMessage><type></type><empty/></NEMessage>");
  std::u16string out = u"kept";
  EXPECT_TRUE(p->stringValueForXQuery(u"/NEMessage/type", out));
  EXPECT_EQ(out, u"");
  out = u"kept";
  EXPECT_TRUE(p->stringValueForXQuery(u"/NEMessage/empty", out));
  EXPECT_EQ(out, u"");
  out = u"kept";
  EXPECT_FALSE(p->stringValueForXQuery(u"/NEMessage/missing", out));
  EXPECT_EQ(out, u"kept");
  EXPECT_FALSE(p->stringValueForXQuery(u"/nemessage/type", out));  // names are case-sensitive
}

TEST(XMLParserTest, PositionalPredicatesCountFromZero) {
  std::u16string doc = u"<NEMessage><Observers>";
  for (int i = 0; i < 11; ++i) {
    const std::u16string n = toWide(std::to_string(i));
    doc += u"<Observer k=\"[" + n + u"]\"><type>t" + n + u"</type><sub-type>s" + n + u"</sub-type></Observer>";
  }
  doc += u"</Observers></NEMessage>";
  auto p = loaded(doc);
  const struct {
    std::u16string query;
    std::u16string out;
  } kCases[] = {
      {u"/NEMessage/Observers/Observer[0]/type", u"t0"},
      {u"/NEMessage/Observers/Observer[1]/type", u"t1"},
      {u"/NEMessage/Observers/Observer[1]/sub-type", u"s1"},
      {u"/NEMessage/Observers/Observer[9]/type", u"t9"},    // 9 -> 10: the carry
      {u"/NEMessage/Observers/Observer[10]/type", u"t10"},
      {u"/NEMessage/Observers/Observer[ 2 ]/type", u"t2"},
      {u"/NEMessage/Observers/Observer[11]/type", u"<unset>"},
      {u"/NEMessage/Observers/Observer[99999999999999999999]/type", u"<unset>"},
      {u"/NEMessage/Observers/Observer[@k='[1]']/type", u"t1"},  // literals are left alone
      {u"/NEMessage/Observers/Observer[type=\"t3\"]/sub-type", u"s3"},
      {u"//Observer[0]/type", u"t0"},
  };
  for (const auto& c : kCases) EXPECT_EQ(value(*p, c.query), c.out) << toUtf8(c.query);

  auto two = loaded(u"<NEMessage><Observers><Observer><type>a</type></Observer>"
                    u"<Observer><type>b</type></Observer></Observers></NEMessage>");
  EXPECT_EQ(value(*two, u"/NEMessage/Observers/Observer[0]/type"), u"a");
  EXPECT_EQ(value(*two, u"/NEMessage/Observers/Observer[1]/type"), u"b");
  EXPECT_FALSE(two->nodeExistsXQuery(u"/NEMessage/Observers/Observer[2]/type"));
}

TEST(XMLParserTest, DescendantPathsFindElementsAtAnyDepth) {
  for (const std::u16string doc : {u"<notification><payload>p</payload></notification>",
                                   u"<NEMessage><notification><payload>p</payload></notification></NEMessage>",
                                   u"<NEMessage><notifications><notification><payload>p</payload></notification>"
                                   u"</notifications></NEMessage>"}) {
    auto p = loaded(doc);
    EXPECT_EQ(value(*p, u"//notification/payload"), u"p") << toUtf8(doc);
  }
}

TEST(XMLParserTest, TextContentJoinsAllCharacterDataInDocumentOrder) {
  auto p = loaded(u"<a>x<b>y<![CDATA[<z>&]]><c/>&lt;&amp;&#x20AC;</b>w</a>");
  EXPECT_EQ(value(*p, u"/a"), u"xy<z>&<&\u20ACw");
  EXPECT_EQ(value(*p, u"/a/b"), u"y<z>&<&\u20AC");
  EXPECT_EQ(XMLParser::textOf(p->getNodeForXQuery(u"/a/b")), u"y<z>&<&\u20AC");
}

// A text comes back exactly as it was written, its white space included,
// whether it is read from a parsed document, from the maps or from a
// document built and serialised: both builds share one store, so a payload
// must read the same under either backend. White space between elements
// only lays the markup out and is no text of theirs.
TEST(XMLParserTest, TextsKeepTheirWhiteSpaceExactly) {
  const std::u16string kTexts[] = {
      u"  two leading, two trailing  ", u"line1\n   line2\n", u" ", u"\n", u"\t tab \t", u"\n\n  x  \n\n", u"plain",
  };
  for (const std::u16string& text : kTexts) {
    SCOPED_TRACE(toUtf8(text));
    auto parsed = loaded(u"<r>\n  <payload>" + text + u"</payload>\n  <other>o</other>\n</r>");
    EXPECT_EQ(value(*parsed, u"/r/payload"), text);
    EXPECT_EQ(parsed->getMapOfNode(parsed->getNodeForXQuery(u"/r/payload")), (StringMap{{u"payload", text}}));
    EXPECT_EQ(parsed->getMapFromNode(parsed->getNodeForXQuery(u"/r")),
              (StringMap{{u"other", u"o"}, {u"payload", text}}));
    EXPECT_EQ(value(*parsed, u"/r"), text + u"o");

    XMLParser built;
    ASSERT_TRUE(built.initWithXMLString(u"<r/>"));
    XmlNode root;
    ASSERT_TRUE(built.getRootNode(root));
    ASSERT_TRUE(built.addChildToNode(u"payload", text, root));
    auto again = loaded(markup(built));
    EXPECT_EQ(value(*again, u"/r/payload"), text);
  }
}

// No document type declaration is taken, wherever the text hides it: after
// a comment or a processing instruction that holds "<!DOCTYPE x>" itself,
// with or without an internal subset; an entity it declares is never
// expanded. The same words inside the root element are only text.
TEST(XMLParserTest, ADocumentTypeIsRefusedWhereverItHides) {
  const std::u16string subset = u"<!DOCTYPE a [<!ENTITY e \"EXPANDED\">]><a>&e;</a>";
  const std::u16string kRefused[] = {
      subset,
      u"<!-- <!DOCTYPE x> -->" + subset,
      u"<?pi <!DOCTYPE x> ?>" + subset,
      u"<?xml version=\"1.0\"?>\n<!-- <!DOCTYPE x> -->\n<?pi <!DOCTYPE x>?>" + subset,
      u"<!-- <!DOCTYPE x> --><!DOCTYPE a SYSTEM \"a.dtd\"><a/>",
  };
  LogCapture log;
  for (const std::u16string& text : kRefused) {
    XMLParser p;
    EXPECT_FALSE(p.initWithXMLString(text)) << toUtf8(text);
    EXPECT_FALSE(p.isLoaded());
  }
  EXPECT_TRUE(log.lines().empty());
  auto inside = loaded(u"<!-- c --><a><![CDATA[<!DOCTYPE x>]]><!-- <!DOCTYPE y> --></a>");
  EXPECT_EQ(value(*inside, u"/a"), u"<!DOCTYPE x>");
}

TEST(XMLParserTest, MapsKeepTheFirstEntryOfAName) {
#if defined(WEXA_XML_MSXML)
  // MSXML refuses a repeated attribute, as XML does.
  XMLParser refused;
  EXPECT_FALSE(refused.initWithXMLString(u"<e k=\"1\" k=\"2\"/>"));
  auto p = loaded(u"<e k=\"1\" j=\"3\"><x>1</x><y></y><x>2</x><z><i>n</i><i>m</i></z>text</e>");
#else
  auto p = loaded(u"<e k=\"1\" k=\"2\" j=\"3\"><x>1</x><y></y><x>2</x><z><i>n</i><i>m</i></z>text</e>");
#endif
  const XmlNode e = p->getNodeForXQuery(u"/e");
  EXPECT_EQ(p->getMapFromNode(e), (StringMap{{u"x", u"1"}, {u"z", u"nm"}, {u"#text", u"text"}}));
  EXPECT_EQ(p->getAttrsMapOfNode(e), (StringMap{{u"j", u"3"}, {u"k", u"1"}}));
  EXPECT_EQ(p->getMapOfNode(p->getNodeForXQuery(u"/e/x")), (StringMap{{u"x", u"1"}}));
  EXPECT_TRUE(p->getMapOfNode(p->getNodeForXQuery(u"/e/y")).empty());
  EXPECT_TRUE(p->getMapFromNode(p->getNodeForXQuery(u"/e/y")).empty());
  EXPECT_EQ(p->getMapOfNode(p->getNodeForXQuery(u"/e/@j")), (StringMap{{u"j", u"3"}}));
}

TEST(XMLParserTest, MapsOfEmptyOrUnsuitableNodesAreEmptyAndLogged) {
  LogCapture log;
  auto p = loaded(u"<e k=\"1\">t</e>");
  EXPECT_TRUE(p->getMapFromNode(XmlNode()).empty());
  EXPECT_TRUE(p->getMapOfNode(XmlNode()).empty());
  EXPECT_TRUE(p->getAttrsMapOfNode(XmlNode()).empty());
  EXPECT_TRUE(p->getAttrsMapOfNode(p->getNodeForXQuery(u"/e/@k")).empty());
  EXPECT_TRUE(p->getAttrsMapOfNode(p->getNodeForXQuery(u"/e/text()")).empty());
  EXPECT_EQ(log.count(u"getMapFromNode ... Node is null."), 1u);
  EXPECT_EQ(log.count(u"getMapOfNode ... Node is null."), 1u);
  EXPECT_EQ(log.count(u"getAttrsMapOfNode ... Node is null."), 1u);
  EXPECT_EQ(log.count(u"Failed to get Attributes from the Node :%d"), 2u);
}

TEST(XMLParserTest, NodeListsComeInDocumentOrder) {
  LogCapture log;
  auto p = loaded(u"<r><i>1</i><g><i>2</i></g><i>3</i></r>");
  std::size_t count = 0;
  const XmlNodeList list = p->getNodeListForXQuery(u"//i", &count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(list.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(XMLParser::textOf(p->getNodeAtIndexFromNodeList(list, i)), toWide(std::to_string(i + 1)));
  }
  EXPECT_TRUE(p->getNodeAtIndexFromNodeList(list, 3).empty());

  count = 9;
  const XmlNodeList none = p->getNodeListForXQuery(u"/r/missing", &count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(p->getNodeAtIndexFromNodeList(none, 0).empty());
  EXPECT_TRUE(log.lines().empty());  // an empty result is not logged

  EXPECT_TRUE(p->getNodeAtIndexFromNodeList(XmlNodeList(), 0).empty());
  EXPECT_EQ(log.count(u"getNodeAtIndexFromNodeList ... NodeList is null."), 1u);
}

TEST(XMLParserTest, QueriesPugixmlRejectsAreLoggedFailures) {
  LogCapture log;
  auto p = loaded(u"<r><o/></r>");
  std::u16string out = u"kept";
  EXPECT_FALSE(p->nodeExistsXQuery(u"/r/o["));
  EXPECT_FALSE(p->stringValueForXQuery(u"", out));
  EXPECT_EQ(out, u"kept");
  EXPECT_TRUE(p->getNodeForXQuery(u"1+1").empty());
  std::size_t count = 5;
  EXPECT_TRUE(p->getNodeListForXQuery(u"count(/r)", &count).empty());
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(log.count(u"Caught exception in ... nodeExistsXQuery. com error:%x  system error:%d"), 1u);
  EXPECT_EQ(log.count(u"Caught exception in ... stringValueForXQuery. com error:%x  system error:%d"), 1u);
  EXPECT_EQ(log.count(u"Caught exception in ... getNodeForXQuery. com error:%x  system error:%d"), 1u);
  EXPECT_EQ(log.count(u"Caught exception in ... getNodeListForXQuery. com error:%x  system error:%d"), 1u);
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.level, l.format.starts_with(u"Caught exception in ... stringValueForXQuery") ? 20 : 40);
  }
}

// The same query text asked of different documents, again after it was
// refused, and among more distinct queries than a thread keeps compiled:
// every answer is the asking document's own.
TEST(XMLParserTest, RepeatedQueriesAnswerForTheDocumentAsked) {
  auto a = loaded(u"<r><v>a</v><n><v>deep</v></n></r>");
  auto b = loaded(u"<r><v>b</v></r>");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(value(*a, u"/r/v"), u"a");
    EXPECT_EQ(value(*b, u"/r/v"), u"b");
    std::size_t count = 0;
    (void)a->getNodeListForXQuery(u"//v", &count);
    EXPECT_EQ(count, 2u);
    (void)b->getNodeListForXQuery(u"//v", &count);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(a->nodeExistsXQuery(u"/r/v["));
  }
  auto many = loaded(u"<r><v>x</v></r>");
  for (int i = 0; i < 600; ++i) {
    const std::u16string query = u"/r/v[" + toWide(std::to_string(i % 300)) + u"]";
    EXPECT_EQ(value(*many, query), i % 300 == 0 ? u"x" : u"<unset>") << toUtf8(query);
  }
}

TEST(XMLParserTest, BuildsDocumentsWithoutDeclarationAndWithEscaping) {
  auto p = loaded(u"<?xml version=\"1.0\"?><notification-info/>");
  XmlNode root;
  ASSERT_TRUE(p->getRootNode(root));
  EXPECT_EQ(XMLParser::nameOf(root), u"notification-info");
  XmlNode id;
  ASSERT_TRUE(p->addChildToNode(u"notification-id", u"{A}", root, &id));
  ASSERT_TRUE(p->addChildToNode(u"payload", u"a<b&c\"d]]>\u00e9\U0001F600", root));
  ASSERT_TRUE(p->addChildToNode(u"empty", u"", root));
  ASSERT_TRUE(p->addAttributeToNode(id, u"state", u"NEW"));
  ASSERT_TRUE(p->addAttributeToNode(id, u"state", u"<\"&'>"));  // replaces
  ASSERT_TRUE(p->addAttributeToNode(root, u"version", u"1"));
  const std::u16string xml = markup(*p);
  EXPECT_EQ(xml,
            u"<notification-info version=\"1\"><notification-id state=\"&lt;&quot;&amp;'>\">{A}</notification-id>"
            u"<payload>a&lt;b&amp;c\"d]]&gt;\u00e9\U0001F600</payload><empty/></notification-info>");

  auto back = loaded(xml);
  EXPECT_EQ(value(*back, u"/notification-info/payload"), u"a<b&c\"d]]>\u00e9\U0001F600");
  EXPECT_EQ(value(*back, u"/notification-info/notification-id/@state"), u"<\"&'>");

  std::u16string part;
  ASSERT_TRUE(p->getXMLStringOfNode(id, part));
  EXPECT_EQ(part, u"<notification-id state=\"&lt;&quot;&amp;'>\">{A}</notification-id>");
  ASSERT_TRUE(p->getXMLStringOfNode(p->getNodeForXQuery(u"//@version"), part));
  EXPECT_EQ(part, u"version=\"1\"");
}

TEST(XMLParserTest, TextsAreTakenUpToTheirFirstNul) {
  auto p = loaded(u"<r/>");
  XmlNode root;
  ASSERT_TRUE(p->getRootNode(root));
  ASSERT_TRUE(p->addChildToNode(u"v", std::u16string(u"ab\0cd", 5), root));
  ASSERT_TRUE(p->addChildToNode(u"s", std::u16string(1, u'\xD800'), root));  // lone surrogate
  EXPECT_EQ(markup(*p), u"<r><v>ab</v><s>\uFFFD</s></r>");
}

TEST(XMLParserTest, RefusesNamesThatWouldBreakTheMarkup) {
  LogCapture log;
  auto p = loaded(u"<r/>");
  XmlNode root;
  ASSERT_TRUE(p->getRootNode(root));
  for (const std::u16string name : {u"", u"a b", u"1a", u"<x", u"a>", u"a=\"1\"", u"-a"}) {
    EXPECT_FALSE(p->addChildToNode(name, u"t", root)) << toUtf8(name);
    EXPECT_FALSE(p->addAttributeToNode(root, name, u"v")) << toUtf8(name);
  }
  EXPECT_FALSE(p->addChildToNode(std::u16string(u"a\0b", 3), u"t", root));
  EXPECT_EQ(markup(*p), u"<r/>");
  EXPECT_EQ(log.count(u"Caught exception in ... addChildToNode. com error:%x  system error:%d"), 8u);
  EXPECT_EQ(log.count(u"Error Occured. com error:%x system error:%d\n"), 7u);
  for (const std::u16string name : {u"a", u"_a.b-c", u"ns:a", u"\u00e9l\u00e9ment", u"a1"}) {
    EXPECT_TRUE(p->addChildToNode(name, u"", root)) << toUtf8(name);
  }
}

TEST(XMLParserTest, GraftAppendsACopyAfterEarlierChildren) {
  auto target = loaded(u"<notification-ids/>");
  XmlNode root;
  ASSERT_TRUE(target->getRootNode(root));
  ASSERT_TRUE(target->addChildToNode(u"notification-id", u"1", root));
  ASSERT_TRUE(target->addChildToNode(u"notification-id", u"2", root));
  XmlNode innerRoot;
  {
    XMLParser source;
    ASSERT_TRUE(source.initWithXMLString(u"<observers/>"));
    ASSERT_TRUE(source.getRootNode(innerRoot));
    ASSERT_TRUE(source.addChildToNode(u"observer", u"ns", innerRoot));
  }  // the source parser is gone; its root handle keeps the document alive
  ASSERT_TRUE(target->addChildToNode(innerRoot, root));
  const std::u16string expected =
      u"<notification-ids><notification-id>1</notification-id><notification-id>2</notification-id>"
      u"<observers><observer>ns</observer></observers></notification-ids>";
  EXPECT_EQ(markup(*target), expected);

  // A copy: changing the source afterwards leaves the target as it was.
  XMLParser other;
  ASSERT_TRUE(other.initWithXMLString(u"<x/>"));
  ASSERT_TRUE(other.addChildToNode(u"late", u"", innerRoot));
  EXPECT_EQ(markup(*target), expected);
  std::u16string sourceXml;
  ASSERT_TRUE(other.getXMLStringOfNode(innerRoot, sourceXml));
  EXPECT_EQ(sourceXml, u"<observers><observer>ns</observer><late/></observers>");
}

TEST(XMLParserTest, GraftIntoItsOwnSubtreeAndRefusedGrafts) {
  LogCapture log;
  auto p = loaded(u"<r><c/></r>");
  XmlNode root;
  ASSERT_TRUE(p->getRootNode(root));
  ASSERT_TRUE(p->addChildToNode(root, p->getNodeForXQuery(u"/r/c")));
  EXPECT_EQ(markup(*p), u"<r><c><r><c/></r></c></r>");

  EXPECT_FALSE(p->addChildToNode(XmlNode(), root));
  EXPECT_FALSE(p->addChildToNode(root, XmlNode()));
  EXPECT_EQ(log.count(u"addChildToNode ... newNode or node is null!"), 2u);
  EXPECT_FALSE(p->addChildToNode(root, p->getNodeForXQuery(u"/")));  // a second root element
  EXPECT_FALSE(p->addChildToNode(u"second", u"", p->getNodeForXQuery(u"/")));
  EXPECT_TRUE(p->addChildToNode(u"x", u"", p->getNodeForXQuery(u"/r/c/r/c")));
  EXPECT_EQ(log.count(u"Caught exception in ... addChildToNode. com error:%x  system error:%d"), 2u);
}

TEST(XMLParserTest, HandlesOutliveTheirParser) {
  XmlNode node;
  XmlNodeList list;
  {
    XMLParser p;
    ASSERT_TRUE(p.initWithXMLString(u"<r><i>1</i><i>2</i></r>"));
    node = p.getNodeForXQuery(u"/r/i");
    list = p.getNodeListForXQuery(u"/r/i");
  }
  EXPECT_EQ(XMLParser::textOf(node), u"1");
  EXPECT_EQ(XMLParser::nameOf(node), u"i");
  XMLParser other;
  ASSERT_TRUE(other.initWithXMLString(u"<o/>"));
  const XmlNode second = other.getNodeAtIndexFromNodeList(list, 1);
  list = XmlNodeList();
  EXPECT_EQ(XMLParser::textOf(second), u"2");
  std::u16string xml;
  ASSERT_TRUE(other.getXMLStringOfNode(second, xml));
  EXPECT_EQ(xml, u"<i>2</i>");
}

TEST(XMLParserTest, ForeignHandlesNeedALoadedParser) {
  auto owner = loaded(u"<r a=\"1\"><i>1</i></r>");
  const XmlNode node = owner->getNodeForXQuery(u"/r");
  const XmlNodeList list = owner->getNodeListForXQuery(u"/r/i");
  LogCapture log;
  XMLParser empty;
  std::u16string out = u"kept";
  EXPECT_TRUE(empty.getNodeAtIndexFromNodeList(list, 0).empty());
  EXPECT_TRUE(empty.getAttrsMapOfNode(node).empty());
  EXPECT_TRUE(empty.getMapFromNode(node).empty());
  EXPECT_TRUE(empty.getMapOfNode(node).empty());
  EXPECT_FALSE(empty.addChildToNode(u"x", u"", node));
  EXPECT_FALSE(empty.addChildToNode(node, node));
  EXPECT_FALSE(empty.getXMLStringOfNode(node, out));
  EXPECT_EQ(out, u"kept");
  EXPECT_EQ(log.count(u"getNodeAtIndexFromNodeList ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"getAttrsMapOfNode ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"getMapFromNode ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"getMapOfNode ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.count(u"addChildToNode ... XMLParser not Initialized ..."), 2u);
  EXPECT_EQ(log.count(u"getXMLStringOfNode ... XMLParser not Initialized ..."), 1u);
  EXPECT_EQ(log.lines().size(), 7u);
  EXPECT_EQ(markup(*owner), u"<r a=\"1\"><i>1</i></r>");
}

TEST(XMLParserTest, DeeplyNestedDocumentDoesNotExhaustTheStack) {
  constexpr int kDepth = 100000;
  std::u16string doc;
  doc.reserve(kDepth * 7 + 16);
  for (int i = 0; i < kDepth; ++i) doc += u"<a>";
  doc += u"leaf";
  for (int i = 0; i < kDepth; ++i) doc += u"</a>";
  bool done = false;
  runOnSmallStack([&] {
    XMLParser p;
#if defined(WEXA_XML_MSXML)
    // MSXML may refuse a nesting beyond its limit; a refusal is no crash.
    if (!p.initWithXMLString(doc)) {
      EXPECT_FALSE(p.isLoaded());
      done = true;
      return;
    }
#else
    ASSERT_TRUE(p.initWithXMLString(doc));
#endif
    std::u16string out;
    ASSERT_TRUE(p.stringValueForXQuery(u"/a", out));
    EXPECT_EQ(out, u"leaf");
    std::size_t count = 0;
    (void)p.getNodeListForXQuery(u"//a", &count);
    EXPECT_EQ(count, static_cast<std::size_t>(kDepth));
    EXPECT_TRUE(p.nodeExistsXQuery(u"//a[0]/a/a"));
    EXPECT_EQ(p.getMapFromNode(p.getNodeForXQuery(u"/a")), (StringMap{{u"a", u"leaf"}}));
    ASSERT_TRUE(p.getXMLString(out));
    EXPECT_EQ(out, doc);

    XMLParser target;
    ASSERT_TRUE(target.initWithXMLString(u"<t/>"));
    XmlNode troot;
    ASSERT_TRUE(target.getRootNode(troot));
    XmlNode root;
    ASSERT_TRUE(p.getRootNode(root));
    ASSERT_TRUE(target.addChildToNode(root, troot));
    ASSERT_TRUE(target.getXMLString(out));
    EXPECT_EQ(out.size(), doc.size() + 7);
    done = true;
  });
  EXPECT_TRUE(done);
}

TEST(XMLParserTest, TenMegabyteDocument) {
  std::u16string doc = u"<notifications>";
  const std::u16string item = u"<notification><notification-id>{0}</notification-id><payload>" +
                              std::u16string(64, u'x') + u"</payload></notification>";
  int items = 0;
  while (doc.size() * 2 < 10u * 1024 * 1024) {
    doc += item;
    ++items;
  }
  doc += u"</notifications>";
  auto p = loaded(doc);
  std::size_t count = 0;
  const XmlNodeList list = p->getNodeListForXQuery(u"//notification/payload", &count);
  EXPECT_EQ(count, static_cast<std::size_t>(items));
  EXPECT_EQ(XMLParser::textOf(p->getNodeAtIndexFromNodeList(list, count - 1)), std::u16string(64, u'x'));
  std::u16string out;
  ASSERT_TRUE(p->getXMLString(out));
  EXPECT_EQ(out, doc);
}

// A document parsed as a secret leaves no copy of the secret in memory once
// the text read from it is wiped and the document is gone: not the copies
// made to parse it, not the document's own, wherever the secret lies in it.
TEST(XMLParserSecretTest, ASecretDocumentLeavesNoCopyOnceItIsGone) {
#if defined(WEXA_XML_MSXML)
  GTEST_SKIP() << "MSXML keeps the document's text in memory of its own, which the engine cannot overwrite";
#endif
  const wexa_test::MarkerText marker("facade-secret-0815-marker");
  const struct {
    const char16_t* head;
    const char16_t* tail;
    const char16_t* query;
  } kCases[] = {
      {u"<a><p>", u"</p></a>", u"//p"},
      {u"<a><p><![CDATA[", u"]]></p></a>", u"//p"},
      {u"<a><p v=\"", u"\"/></a>", u"//p/@v"},
  };
  // A first call of a library function binds it, and the binder saves the
  // vector registers on the stack, where the last text they held stays: the
  // cases run once with another text first, so that the scan sees only what
  // the parser leaves.
  for (const auto& c : kCases) {
    XMLParser parser;
    std::u16string value;
    ASSERT_TRUE(parser.initWithSecretXMLString(std::u16string(c.head) + u"warm-up text, long enough" + c.tail));
    ASSERT_TRUE(parser.stringValueForXQuery(c.query, value));
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::u16string_view(c.query).size());
    const std::u16string head = c.head;
    const std::u16string tail = c.tail;
    std::u16string xml(head.size() + marker.size() + tail.size(), u' ');
    xml.replace(0, head.size(), head);
    marker.writeTo(xml, head.size());
    xml.replace(head.size() + marker.size(), tail.size(), tail);
    std::u16string value;
    {
      XMLParser parser;
      ASSERT_TRUE(parser.initWithSecretXMLString(xml));
      ASSERT_TRUE(parser.stringValueForXQuery(c.query, value));
    }
    EXPECT_EQ(value.size(), marker.size());
    wexa_test::wipeString(value);
    wexa_test::wipeString(xml);
    EXPECT_EQ(marker.copiesInMemory(), 0u);
  }
}

}  // namespace
}  // namespace vosk
