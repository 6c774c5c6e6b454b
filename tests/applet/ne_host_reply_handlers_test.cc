// The host replies that carry data to the engine's real applet, delivered by
// hostsim through the plug-in's entry-point code: the proxy credentials and
// the feature response, as they land in the engine's global data. (The
// delivered notifications are tested end to end with a signed-in user in
// tests/engine/.)
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "applet/applet_fixture.h"
#include "host/plugin_entry.h"
#include "support/real_applet_host.h"
#include "hostsim/host.h"
#include "state/ne_global_data.h"
#include "support/memory_scan.h"
#include "support/secret_release_log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kContrast[] = u"com.zendrel.vosk.zam.v1.notificationContrast";
constexpr char16_t kLongPoll[] = u"com.zendrel.vosk.zam.v1.ne.longpoll";
constexpr int64_t kDefaultMigration = NEGlobalData::kDefaultMigrationTimestamp;

NEGlobalData& global() { return NEGlobalData::instance(); }

std::u16string features(const std::u16string& entries) {
  return u"<user-context><feature-response>" + entries + u"</feature-response></user-context>";
}
std::u16string entry(const std::u16string& id, const std::u16string& rest = u"") {
  return u"<feature-entry id=\"" + id + u"\"" + rest + u"</feature-entry>";
}
// A notification-contrast entry whose data document holds `inner`, escaped
// as element text.
std::u16string contrast(const std::u16string& inner) {
  std::u16string escaped;
  for (const char16_t c : inner) {
    if (c == u'<') {
      escaped += u"&lt;";
    } else if (c == u'>') {
      escaped += u"&gt;";
    } else {
      escaped += c;
    }
  }
  return entry(kContrast, u"><data>" + escaped + u"</data>");
}
std::u16string longPoll(const std::u16string& state) { return entry(kLongPoll, u" state=\"" + state + u"\">"); }

class HostReplyHandlersTest : public wexa_test::AppletTest {
 protected:
  void SetUp() override { initialize(); }
  void TearDown() override { host_.shutdown(); }
};

TEST_F(HostReplyHandlersTest, ProxyCredentialsAreReplacedAndNeverLeaveTheEngine) {
  const struct {
    std::u16string data;
    std::u16string user;
    std::u16string password;
  } kCases[] = {
      {u"<proxy><proxy-user>alice</proxy-user><proxy-password>pw-1&amp;x</proxy-password></proxy>", u"alice",
       u"pw-1&x"},
      // Found anywhere in the document.
      {u"<a><b><proxy-password>pw-2</proxy-password></b><proxy-user>bob</proxy-user></a>", u"bob", u"pw-2"},
      // Only the user: the password is cleared.
      {u"<proxy><proxy-user>carol</proxy-user></proxy>", u"carol", u""},
      {u"<proxy><proxy-user>dave</proxy-user><proxy-password>pw-3</proxy-password></proxy>", u"dave", u"pw-3"},
      // A document that does not parse clears both.
      {u"<proxy><proxy-user>eve</proxy-user><proxy-password>pw-4", u"", u""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(deliver(u"proxyCredentialsUpdated", c.data).text, u"Success") << vosk::toUtf8(c.data);
    EXPECT_EQ(global().proxyUser.get(), c.user) << vosk::toUtf8(c.data);
    EXPECT_EQ(global().proxyPassword.get(), c.password) << vosk::toUtf8(c.data);
  }
  for (const char16_t* password : {u"pw-1", u"pw-2", u"pw-3", u"pw-4"}) {
    EXPECT_TRUE(host_.logLines(hostsim::logContaining(password)).empty()) << vosk::toUtf8(password);
    EXPECT_TRUE(host_.messages([password](const hostsim::SentMessage& m) {
                  return m.data.find(password) != std::u16string::npos;
                }).empty());
  }
}

// The proxy password is held as the access token is: the buffer that holds
// it is zero when it is let go of, when a new password replaces it, at
// sign-out and at shutdown.
TEST_F(HostReplyHandlersTest, TheProxyPasswordIsWipedWhenReplacedAtSignOutAndAtShutdown) {
  const auto credentials = [this](const std::u16string& password) {
    EXPECT_EQ(deliver(u"proxyCredentialsUpdated",
                      u"<proxy><proxy-user>alice</proxy-user><proxy-password>" + password +
                          u"</proxy-password></proxy>")
                  .text,
              u"Success");
    std::size_t size = 0;
    const unsigned char* buffer = global().proxyPassword.bufferForTesting(size);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer), size / sizeof(char16_t)), password);
    return std::make_pair(buffer, size);
  };
  const struct {
    const char* when;
    std::function<void()> event;
  } kCases[] = {
      {"replaced", [&] { (void)credentials(u"proxy-password-two"); }},
      {"at sign-out", [this] { EXPECT_EQ(deliver(u"SignOutComplete").text, u"Success"); }},
      {"at shutdown", [this] { host_.shutdown(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.when);
    const auto [buffer, size] = credentials(u"proxy-password-one");
    const wexa_test::SecretReleaseLog releases;
    c.event();
    EXPECT_EQ(releases.wipes(buffer, size), 1);
  }
  EXPECT_TRUE(global().proxyPassword.empty());
}

// No copy of the proxy password stays in memory, the message the engine
// read it from and the document it parsed included: after the event only
// the password's own buffer holds it, and after sign-out and shutdown
// nothing does. The event goes through the plug-in's entry with a record
// whose texts the test wipes itself.
TEST_F(HostReplyHandlersTest, NoCopyOfTheProxyPasswordStaysAfterTheEventAtSignOutAndAtShutdown) {
#if defined(WEXA_XML_MSXML)
  GTEST_SKIP() << "MSXML keeps the document's text in memory of its own, which the engine cannot overwrite";
#endif
  // The first delivery binds the library functions the event calls, and the
  // binder saves the vector registers on the stack: it carries another
  // password, so that the scans see only what the engine leaves.
  const wexa_test::MarkerText warmUp("warm-up-password-of-the-host");
  const wexa_test::MarkerText marker("proxy-secret-4711-marker");
  const auto credentials = [](const wexa_test::MarkerText& password) {
    const std::u16string head = u"<proxy><proxy-user>alice</proxy-user><proxy-password>";
    const std::u16string tail = u"</proxy-password></proxy>";
    std::u16string data(head.size() + password.size() + tail.size(), u' ');
    data.replace(0, head.size(), head);
    password.writeTo(data, head.size());
    data.replace(head.size() + password.size(), tail.size(), tail);
    const std::u16string empty;
    const std::u16string name = u"proxyCredentialsUpdated";
    const std::u16string sender = hostsim::kHostSenderId;
    const std::u16string applet = u"Applet";
    HostMessageRecord record{};
    record.version = 3;
    record.targetType = applet.c_str();
    record.targetName = record.targetVersion = record.targetInstanceId = empty.c_str();
    record.sourceId = sender.c_str();
    record.sourceVersion = record.sourceInstanceId = record.extra = empty.c_str();
    record.name = name.c_str();
    record.data = data.c_str();
    ReleaseTextFn release = nullptr;
    const char16_t* reply = testing::realAppletEntryPoints().processMessage(&record, &release);
    EXPECT_EQ(std::u16string(reply), u"Success");
    EXPECT_EQ(release, nullptr);
    wexa_test::wipeString(data);
  };
  const struct {
    const char* when;
    std::function<void()> event;
  } kCases[] = {
      {"after the event", [] {}},
      {"at sign-out", [this] { EXPECT_EQ(deliver(u"SignOutComplete").text, u"Success"); }},
      {"at shutdown", [this] { host_.shutdown(); }},
  };
  credentials(warmUp);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.when);
    credentials(marker);
    c.event();
    std::size_t size = 0;
    const unsigned char* held = global().proxyPassword.bufferForTesting(size);
    EXPECT_EQ(marker.copiesInMemory(held, size), 0u);
    EXPECT_EQ(held != nullptr, std::string(c.when) == "after the event");
  }
}

TEST_F(HostReplyHandlersTest, TheFeatureResponseSetsTheMigrationTimeStampAndTheLongPollFlag) {
  const struct {
    const char* what;
    std::u16string data;
    bool longPollBefore;
    const char16_t* reply;
    int64_t migration;
    bool longPoll;
  } kCases[] = {
      {"time stamp 500", features(contrast(u"<d><migrationTimestamp>500</migrationTimestamp></d>")), true,
       u"Success", 500, true},
      {"hexadecimal in CDATA",
       features(entry(kContrast, u"><data><![CDATA[<d><x><migrationTimestamp>0x1F4</migrationTimestamp></x></d>]]>"
                                 u"</data>")),
       true, u"Success", 500, true},
      {"time stamp 0", features(contrast(u"<d><migrationTimestamp>0</migrationTimestamp></d>")), true, u"Success",
       kDefaultMigration, true},
      {"no time stamp element", features(contrast(u"<d><other>7</other></d>")), true, u"Success", kDefaultMigration,
       true},
      {"data that does not parse", features(contrast(u"<d><migrationTimestamp>9")), true, u"Success",
       kDefaultMigration, true},
      {"no children", features(entry(kContrast, u">")), true, u"Success", kDefaultMigration, true},
      {"last non-zero entry wins",
       features(contrast(u"<d><migrationTimestamp>500</migrationTimestamp></d>") +
                contrast(u"<d><migrationTimestamp>700</migrationTimestamp></d>") +
                contrast(u"<d><migrationTimestamp>0</migrationTimestamp></d>")),
       true, u"Success", 700, true},
      {"long poll enabled", features(longPoll(u"ENABLED")), false, u"Success", kDefaultMigration, true},
      {"long poll disabled", features(longPoll(u"DISABLED")), true, u"Success", kDefaultMigration, false},
      {"long poll in lower case", features(longPoll(u"enabled")), true, u"Success", kDefaultMigration, false},
      {"long poll without state", features(entry(kLongPoll, u">")), true, u"Success", kDefaultMigration, false},
      {"both features", features(longPoll(u"DISABLED") + contrast(u"<migrationTimestamp>42</migrationTimestamp>")),
       true, u"Success", 42, false},
      {"only unknown ids",
       features(entry(u"com.zendrel.other", u" state=\"DISABLED\"><data>&lt;migrationTimestamp&gt;5"
                                            u"&lt;/migrationTimestamp&gt;</data>")),
       true, u"Success", kDefaultMigration, true},
      {"entries without id",
       features(u"<feature-entry state=\"DISABLED\"><data>&lt;migrationTimestamp&gt;5&lt;/migrationTimestamp&gt;"
                u"</data></feature-entry><feature-entry id=\"\" state=\"DISABLED\"/>"),
       true, u"Success", kDefaultMigration, true},
      {"entries outside a feature response",
       u"<user-context><feature-entry id=\"com.zendrel.vosk.zam.v1.ne.longpoll\" state=\"DISABLED\"/>"
       u"</user-context>",
       true, u"Success", kDefaultMigration, true},
      {"a document that does not parse", features(longPoll(u"DISABLED")).substr(1), true, u"Failure",
       kDefaultMigration, true},
  };
  for (const auto& c : kCases) {
    global().migrationTimestamp = kDefaultMigration;
    global().longPollEnabled = c.longPollBefore;
    EXPECT_EQ(deliver(u"UserContextData", c.data).text, c.reply) << c.what;
    EXPECT_EQ(global().migrationTimestamp.load(), c.migration) << c.what;
    EXPECT_EQ(global().longPollEnabled.load(), c.longPoll) << c.what;
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
