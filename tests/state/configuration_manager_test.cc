/*
 * Exercises the ConfigurationManager inside the process-wide NEGlobalData: its defaults, the XML
 * documents that change them, integer reading, server redirection and the log lines these write.
 * The tests share that one object, so what a test changes stays for the next one in the same
 * process. The fixture reloads the defaults before each of its tests, which restores the
 * parameters but not a redirected server URL. Two flags next to the manager matter as well:
 * configurationPending decides whether a document's parameters are taken, and longPollEnabled is
 * raised by the defaults or by a document.
 */
#include "state/configuration_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "state/ne_global_data.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;
using wexa_test::LogLine;

// Compared with LogLine::format, the text before its arguments are filled in, so a changed log
// text in the engine must be changed here too.
constexpr char16_t kParameterLine[] = u"Parameter \"%s\" = \"%s\"";
constexpr char16_t kLongPollLine[] = u"NEGlobalData::setLongPollEnabledLocal : long poll state : %d";

// Version and parameters are pasted in unescaped, so callers must pass text that is already valid
// XML.
std::u16string configDocument(const std::u16string& version, const std::u16string& params) {
  return u"<notification-configuration version=\"" + version + u"\"><config-params>" + params +
         u"</config-params></notification-configuration>";
}

// The filled-in form of kParameterLine, for comparison with LogLine::message.
std::u16string parameterMessage(const std::u16string& name, const std::u16string& value) {
  return u"Parameter \"" + name + u"\" = \"" + value + u"\"";
}

// The engine's own lines (not those of the utility library) with this format.
std::vector<LogLine> engineLines(const LogCapture& log, const std::u16string& format = u"") {
  std::vector<LogLine> found;
  for (LogLine& line : log.lines()) {
    // An empty format accepts every line of the module, which lets a test count all that the
    // engine logged.
    if (line.module == u"WexaClient" && (format.empty() || line.format == format)) found.push_back(std::move(line));
  }
  return found;
}

std::u16string param(const std::u16string& key, const std::u16string& value) {
  return u"<config-param key=\"" + key + u"\">" + value + u"</config-param>";
}

class ConfigurationManagerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on leftover parameters.
  void SetUp() override { ASSERT_TRUE(config().setDefaultConfiguration()); }

  static NEGlobalData& global() { return NEGlobalData::instance(); }
  static ConfigurationManager& config() { return global().configurationManager; }
  // The marker separates a name that is not held from one held with empty text; both occur in
  // these tests.
  static std::u16string value(const std::u16string& name) { return config().stringValue(name).value_or(u"<absent>"); }
};

// Uses no fixture, because its SetUp would already have filled the parameters. It holds only while
// nothing earlier in the process has loaded a configuration or redirected the server.
TEST(ConfigurationManagerFreshTest, StartsWithoutParametersAndTheDefaultServerUrl) {
  ConfigurationManager& config = NEGlobalData::instance().configurationManager;
  EXPECT_TRUE(config.parameters().empty());
  EXPECT_EQ(config.serverUrl(), defaultServerUrl());
  const std::u16string base = vosk::toWide(WEXA_DEFAULT_SERVER_BASE_URL);
  EXPECT_EQ(defaultServerBaseUrl(), base);
  EXPECT_EQ(defaultServerUrl(), base + u"/wexa/v1/notifications");
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(base.rfind(u"https://", 0), 0u);
}

TEST_F(ConfigurationManagerTest, DefaultsHoldEveryParameterWithItsValue) {
  // The whole map is compared, so an added, missing or renamed default fails here. The URLs are
  // tied together: NEServerURL is the base URL followed by NEServerURI.
  const std::map<std::u16string, std::u16string> expected = {
      {u"NEStorageLimit", u"1000"},
      {u"NEDispatchLimit", u"100"},
      {u"NEPollingInterval", u"60"},
      {u"NEFetchingInterval", u"10"},
      {u"NEPersistLimit", u"1200"},
      {u"NEDBPurgingTriggerLimit", u"1500"},
      {u"NEMaxLocalDbRecordsFetchLimit", u"100"},
      {u"NEPageSize", u"10"},
      {u"NEPayloadSize", u"8192"},
      {u"NELongPollEnabled", u"1"},
      {u"NELongPollTimeout", u"900"},
      {u"NEMaxNotificationFetchCountLimit", u"INF"},
      {u"NEServerURL", defaultServerUrl()},
      {u"version", u"1"},
      {u"NEServerBaseURL", defaultServerBaseUrl()},
      {u"NEServerURI", u"/wexa/v1/notifications"},
      {u"NEServerURILongPoll", u"/wexa/v2/notifications/longpoll"},
  };
  EXPECT_EQ(config().parameters(), expected);
  EXPECT_EQ(config().getIntValue(u"NEPollingInterval"), 60);
  // "INF" stays text in the map and becomes the largest 32-bit value only when read as an integer.
  EXPECT_EQ(config().getIntValue(u"NEMaxNotificationFetchCountLimit"), 2147483647);
}

TEST_F(ConfigurationManagerTest, DefaultsReplaceEverythingAndLogEachParameterInNameOrder) {
  // Gives the reset something to undo: a changed value, another version and a name the defaults do
  // not have.
  ASSERT_TRUE(config().applyConfigurationXml(
      configDocument(u"7", param(u"NEPollingInterval", u"5") + param(u"ExtraKey", u"x"))));
  global().longPollEnabled = false;

  // The capture starts after the document is applied, so the parameter lines logged for that
  // document are not counted below.
  LogCapture log;
  EXPECT_TRUE(config().setDefaultConfiguration());
  EXPECT_EQ(value(u"NEPollingInterval"), u"60");
  EXPECT_EQ(value(u"version"), u"1");
  EXPECT_EQ(value(u"ExtraKey"), u"<absent>");
  EXPECT_TRUE(global().longPollEnabled);

  const auto lines = engineLines(log);
  // One long poll line, one heading and one line for each of the 17 defaults.
  ASSERT_EQ(lines.size(), 2u + 17u);
  EXPECT_EQ(lines[0].level, 10);
  EXPECT_EQ(lines[0].component, u"NEGlobalData");
  EXPECT_EQ(lines[0].format, kLongPollLine);
  EXPECT_EQ(lines[0].message, u"NEGlobalData::setLongPollEnabledLocal : long poll state : 1");
  EXPECT_EQ(lines[1].level, 10);
  EXPECT_EQ(lines[1].component, u"ConfigurationHandler");
  EXPECT_EQ(lines[1].format, u"Setting default Configuration Parameters");
  // Parameter lines start after the first two. The map iterates in name order, so
  // NEDBPurgingTriggerLimit is expected at index 2 and version at index 18.
  std::size_t i = 2;
  for (const auto& [name, text] : config().parameters()) {
    EXPECT_EQ(lines[i].level, 10);
    EXPECT_EQ(lines[i].component, u"ConfigurationHandler");
    EXPECT_EQ(lines[i].format, kParameterLine);
    EXPECT_EQ(lines[i].message, parameterMessage(name, text));
    ++i;
  }
}

// Leading blanks and one sign are accepted, then digits up to the first other character. The
// number is read in 64 bits and cut to 32: 4294967297 is 2^32 + 1 and leaves 1, while twenty nines
// stop at the 64-bit maximum, whose low 32 bits are all ones, giving -1.
TEST(ConfigIntTest, ReadsDecimalTextAndKeepsTheLow32Bits) {
  const struct {
    std::u16string text;
    int32_t value;
  } kCases[] = {
      {u"", 0},
      {u"abc", 0},
      {u"42", 42},
      {u"  \t42", 42},
      {u"+8", 8},
      {u"-7", -7},
      {u"12ab", 12},
      {u" -3x", -3},
      {u"- 3", 0},
      {u"0x10", 0},  // decimal only
      {u"2147483647", 2147483647},
      {u"2147483648", -2147483647 - 1},  // low 32 bits of a 64-bit reading
      {u"4294967297", 1},
      {u"-4294967296", 0},
      {u"99999999999999999999", -1},  // saturates at the 64-bit maximum first
      {u"INF", 0},                    // the "INF" rule belongs to getIntValue
  };
  for (const auto& c : kCases) EXPECT_EQ(parseConfigInt(c.text), c.value) << vosk::toUtf8(c.text);
}

TEST_F(ConfigurationManagerTest, InfInAnyLetterCaseMeansNoLimit) {
  const std::u16string kTexts[] = {u"INF", u"inf", u"Inf", u"iNf"};
  for (const std::u16string& text : kTexts) {
    ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"2", param(u"NEPersistLimit", text))));
    EXPECT_EQ(config().getIntValue(u"NEPersistLimit"), ConfigurationManager::kUnlimited) << vosk::toUtf8(text);
  }
  // The whole text must be INF; a longer word falls through to the decimal reading, which finds no
  // digits and gives 0.
  ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"2", param(u"NEPersistLimit", u"INFINITE"))));
  EXPECT_EQ(config().getIntValue(u"NEPersistLimit"), 0);
}

TEST_F(ConfigurationManagerTest, UnknownNameReadsZeroAndIsAddedEmpty) {
  // The order of the calls matters: stringValue reports the name as absent, getIntValue then adds
  // it with empty text, and the last call finds that entry.
  EXPECT_EQ(config().stringValue(u"NoSuchParameter"), std::nullopt);
  EXPECT_EQ(config().getIntValue(u"NoSuchParameter"), 0);
  EXPECT_EQ(config().stringValue(u"NoSuchParameter"), std::u16string());
}

TEST_F(ConfigurationManagerTest, PendingDocumentReplacesAddsAndSetsVersion) {
  LogCapture log;
  // Covers a known name, a new name, an element without a key and an element without text. The
  // values are taken only while configurationPending is set.
  ASSERT_TRUE(config().applyConfigurationXml(configDocument(
      u"12", param(u"NEPollingInterval", u"120") + param(u"NEBrandNew", u"abc") + u"<config-param>v</config-param>" +
                 u"<config-param key=\"NEPageSize\"/>")));
  EXPECT_EQ(config().getIntValue(u"NEPollingInterval"), 120);
  EXPECT_EQ(value(u"NEBrandNew"), u"abc");
  EXPECT_EQ(value(u""), u"v");  // no key: stored under the empty name
  EXPECT_EQ(value(u"NEPageSize"), u"");
  EXPECT_EQ(value(u"version"), u"12");
  EXPECT_EQ(value(u"NEStorageLimit"), u"1000");  // not named, kept

  // Lines follow the order of the document, not of the names, and version comes last although it
  // is an attribute of the root. They are logged at level 30, where a reset to defaults uses 10.
  const auto lines = engineLines(log, kParameterLine);
  ASSERT_EQ(lines.size(), 5u);
  const std::u16string expected[] = {parameterMessage(u"NEPollingInterval", u"120"),
                                     parameterMessage(u"NEBrandNew", u"abc"), parameterMessage(u"", u"v"),
                                     parameterMessage(u"NEPageSize", u""), parameterMessage(u"version", u"12")};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, 30);
    EXPECT_EQ(lines[i].component, u"ConfigurationHandler");
    EXPECT_EQ(lines[i].message, expected[i]);
  }
}

TEST_F(ConfigurationManagerTest, LongPollFlagFollowsOnlyAnExactOne) {
  // The flag is set by hand before the steps so that a document that leaves it alone can be told
  // from one that writes it. Only the exact text "1" raises it, and no document here lowers it.
  global().longPollEnabled = false;
  ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"3", param(u"NELongPollEnabled", u"0"))));
  EXPECT_EQ(value(u"NELongPollEnabled"), u"0");
  EXPECT_FALSE(global().longPollEnabled);

  global().longPollEnabled = true;
  ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"3", param(u"NELongPollEnabled", u"0"))));
  EXPECT_TRUE(global().longPollEnabled);  // "0" does not switch it off

  global().longPollEnabled = false;
  ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"3", param(u"NELongPollEnabled", u" 1"))));
  EXPECT_FALSE(global().longPollEnabled);  // the text is kept as it is, its blank included
  ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"3", param(u"NELongPollEnabled", u"1x"))));
  EXPECT_FALSE(global().longPollEnabled);
  ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"3", param(u"NELongPollEnabled", u"1"))));
  EXPECT_TRUE(global().longPollEnabled);
}

TEST_F(ConfigurationManagerTest, DocumentAfterTheServerConfigurationChangesOnlyVersion) {
  // With the flag cleared, parameters in a document are ignored: NEPollingInterval stays as it was
  // and NEBrandNew is not added, yet the root's version is still stored.
  global().configurationPending = false;
  const auto before = config().parameters();
  ASSERT_TRUE(config().applyConfigurationXml(
      configDocument(u"9", param(u"NEPollingInterval", u"5") + param(u"NEBrandNew", u"x"))));
  auto expected = before;
  expected[u"version"] = u"9";
  EXPECT_EQ(config().parameters(), expected);
}

TEST_F(ConfigurationManagerTest, UnusableDocumentsAreRefusedAndLogged) {
  // Empty text, a cut-off tag, and well-formed XML with the wrong root. The last one carries a
  // usable parameter, to show that a refused document changes nothing.
  const struct {
    std::u16string xml;
    std::u16string line;
  } kCases[] = {
      {u"", u"Could not create the xml from the arguments xml data"},
      {u"<notification-configuration", u"Could not create the xml from the arguments xml data"},
      {u"<other><config-params>" + param(u"NEPollingInterval", u"5") + u"</config-params></other>",
       u"getAttrsMapOfNode: returns null while parsing ConfigVersion"},
  };
  for (const auto& c : kCases) {
    const auto before = config().parameters();
    // A new capture for each case, so the single expected line cannot come from the case before.
    LogCapture log;
    EXPECT_FALSE(config().applyConfigurationXml(c.xml));
    EXPECT_EQ(config().parameters(), before);
    const auto lines = engineLines(log, c.line);
    ASSERT_EQ(lines.size(), 1u) << vosk::toUtf8(c.line);
    EXPECT_EQ(lines[0].level, 50);
    EXPECT_EQ(lines[0].component, u"ConfigurationHandler");
  }
}

TEST_F(ConfigurationManagerTest, RootWithoutVersionSetsAnEmptyVersion) {
  // The document is accepted, and the missing attribute overwrites the "1" that SetUp stored
  // instead of keeping it.
  ASSERT_TRUE(config().applyConfigurationXml(u"<notification-configuration/>"));
  EXPECT_EQ(value(u"version"), u"");
}

TEST_F(ConfigurationManagerTest, RedirectionSurvivesAResetToDefaults) {
  const std::u16string kUrl = u"https://elsewhere.example.org/wexa/v1/notifications";
  LogCapture log;
  config().setServerUrl(kUrl);
  EXPECT_EQ(config().serverUrl(), kUrl);
  EXPECT_EQ(value(u"NEServerURL"), kUrl);
  const auto lines = engineLines(log, u"redirecting server url to: %s");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 10);
  EXPECT_EQ(lines[0].component, u"ConfigurationHandler");
  EXPECT_EQ(lines[0].message, u"redirecting server url to: " + kUrl);

  // The reset fills NEServerURL from the redirected URL but NEServerBaseURL from the built-in one,
  // so after a redirection the first no longer starts with the second.
  ASSERT_TRUE(config().setDefaultConfiguration());
  EXPECT_EQ(value(u"NEServerURL"), kUrl);
  EXPECT_EQ(value(u"NEServerBaseURL"), defaultServerBaseUrl());
}

// The worker reads limits while the host's thread applies documents.
TEST_F(ConfigurationManagerTest, ReadersAndWritersOnTwoThreads) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const int32_t v = config().getIntValue(u"NEPollingInterval");
      // 60 comes from the defaults and 30 from the document. Any other value, such as the 0 of a
      // missing name, would mean that the reader saw a reset half done.
      EXPECT_TRUE(v == 60 || v == 30) << v;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(config().applyConfigurationXml(configDocument(u"4", param(u"NEPollingInterval", u"30"))));
    ASSERT_TRUE(config().setDefaultConfiguration());
    config().setServerUrl(u"https://a.example.org");
  }
  // Must come before join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
}

// The server's answer clears the pending flag in the same step that applies
// it, and a reset that tests the flag leaves the answer alone from then on;
// an answer that cannot be read leaves the flag set.
TEST_F(ConfigurationManagerTest, TheServerAnswerEndsThePendingResets) {
  // Set here rather than assumed, because an earlier test in the same process may have left it
  // cleared.
  global().configurationPending = true;
  EXPECT_FALSE(config().applyServerConfigurationXml(u"<other/>"));
  EXPECT_TRUE(global().configurationPending);
  EXPECT_TRUE(config().setDefaultConfigurationIfPending());

  ASSERT_TRUE(config().applyServerConfigurationXml(configDocument(u"2", param(u"NEMaxLocalDbRecordsFetchLimit", u"2"))));
  EXPECT_FALSE(global().configurationPending);
  EXPECT_FALSE(config().setDefaultConfigurationIfPending());
  // Still the server's 2 and not the default 100, so the declined reset touched nothing.
  EXPECT_EQ(config().getIntValue(u"NEMaxLocalDbRecordsFetchLimit"), 2);
  // Puts the shared flag back, so that tests run later in this process can apply parameters again.
  global().configurationPending = true;
}

}  // namespace
}  // namespace zendrel::NotificationEngine
