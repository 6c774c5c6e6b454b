// Notifications of the server side, end to end: the real plug-in loaded
// through its exports by hostsim, its worker thread, and a real database in
// a temporary local application data folder. "UNCEngine" delivers
// notifications ("OnReceivingNotification"), which are stored for the
// signed-in user and signalled to the registered observers; an observer's
// update of one goes back to "UNCEngine" as "UpdateNotifications".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/plugin_session.h"
#include "support/xml_shape.h"
#include "hostsim/host.h"
#include "support/host_fixture.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;
using wexa_test::profileXml;

using namespace std::chrono_literals;
using testing::xmlShape;

constexpr auto kBound = 10s;
constexpr char16_t kApplet[] = u"NEAppletInterface";
constexpr char16_t kObserver[] = u"Chat.Observer";
constexpr char16_t kNotifyFailed[] = u"Error occurred while notify observers for the new notifications";
constexpr char16_t kProcessFailed[] = u"Unable to complete Notification process operation";

// One delivered notification of type chat / mention.
std::u16string notificationXml(const std::u16string& id, const std::vector<std::u16string>& appIds,
                               const std::u16string& state, const std::u16string& payload,
                               const std::u16string& times) {
  std::u16string xml = u"<notification><notification-id>" + id + u"</notification-id><type>chat</type>"
                       u"<sub-type>mention</sub-type><state>" + state + u"</state>";
  for (const std::u16string& appId : appIds) xml += u"<app-id>" + appId + u"</app-id>";
  return xml + u"<payload>" + payload + u"</payload>" + times + u"</notification>";
}

std::u16string delivery(const std::u16string& notifications) {
  return u"<response><notifications>" + notifications + u"</notifications></response>";
}

std::string signal(const std::string& reason, const std::vector<std::string>& ids, const std::string& appId) {
  std::string out = "notifications-signal{notification-signal[type=chat,sub-type=mention]{notification-info[reason=" +
                    reason + "]{notifications-count\"" + std::to_string(ids.size()) + "\" notification-ids{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "" : " ") + ("notification-id\"" + ids[i] + "\"");
  return out + "} app-id\"" + appId + "\"}}}";
}

struct Row {
  std::string id;
  std::string appId;
  std::string userId;
  std::string state;
  int64_t created = 0;
  int64_t modified = 0;
  std::string data;
};

class ServerNotificationsSessionTest : public wexa_test::PluginTest {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    PluginTest::SetUp();
    host_.initialize(hostsim::argumentsXml());
    ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), kBound));
  }
  void TearDown() override { host_.shutdown(); }

  void signIn(const std::u16string& userId) {
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml",
                   hostsim::ScriptedReply::owned(profileXml(userId, u"token-" + userId)));
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignIn Request Completed"), kBound, from));
  }

  // An engine request from ChatApplet 2.1; returns once the worker has
  // written the line that ends it.
  void request(const std::u16string& xml, const hostsim::LogPredicate& done) {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.sourceId = u"ChatApplet",
                             .sourceVersion = u"2.1",
                             .name = u"zamp.notifications",
                             .data = xml})
                  .text,
              u"");
    ASSERT_TRUE(host_.waitForLog(done, kBound, from)) << "request did not end: " << vosk::toUtf8(xml);
  }

  // Chat.Observer of ChatApplet 2.1 for chat / mention in the applications A and B.
  void registerObserver() {
    request(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
            u"<type>chat</type><sub-type>mention</sub-type><app-ids><app-id>A</app-id><app-id>B</app-id></app-ids>"
            u"</NEMessage>",
            logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"));
  }

  // "UNCEngine" hands the engine a delivery; the reply comes once it has
  // been stored and dispatched.
  std::u16string deliver(const std::u16string& data) {
    return host_.deliver({.sourceId = u"UNCEngine", .sourceVersion = u"1.0", .name = u"OnReceivingNotification",
                          .data = data})
        .text;
  }

  // The shapes of the signals Chat.Observer received since `from`.
  std::vector<std::string> signals(uint64_t from) const {
    std::vector<std::string> out;
    for (const hostsim::SentMessage& m : host_.messages(hostsim::named(kObserver), from)) {
      EXPECT_EQ(m.targetName, u"ChatApplet");
      EXPECT_EQ(m.targetVersion, u"2.1");
      out.push_back(xmlShape(m.data));
    }
    return out;
  }

  // The rows of the user's database, read beside the engine's connection.
  std::vector<Row> rows() const {
    std::vector<Row> out;
    sqlite3* db = nullptr;
    const std::string path = dir_.file("Zendrel/VOSK/DUVData.db");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    const char kQuery[] =
        "SELECT NotificationID, AppID, UserID, State, CreationTime, ModifiedTime, Data FROM NotificationData "
        "ORDER BY NotificationID, AppID";
    EXPECT_EQ(sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const auto text = [stmt](int column) {
      const unsigned char* t = sqlite3_column_text(stmt, column);
      return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    };
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back(Row{text(0), text(1), text(2), text(3), sqlite3_column_int64(stmt, 4),
                        sqlite3_column_int64(stmt, 5), text(6)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  wexa_test::TempDir dir_;
};

TEST_F(ServerNotificationsSessionTest, DeliveredNotificationsAreStoredForTheUserAndSignalledPerApplication) {
  signIn(u"u-17");
  registerObserver();

  // Three notifications, two applications: n-1 is for both.
  uint64_t from = host_.mark();
  EXPECT_EQ(deliver(delivery(notificationXml(u"n-1", {u"A", u"B"}, u"NEW", u"secret one",
                                             u"<timestamp>2000</timestamp>") +
                             notificationXml(u"n-2", {u"A"}, u"NEW", u"two",
                                             u"<created-timestamp>1500</created-timestamp><timestamp>2500</timestamp>") +
                             notificationXml(u"n-3", {u"B"}, u"NEW", u"three", u"<timestamp>3000</timestamp>"))),
            u"Success");
  EXPECT_EQ(signals(from), (std::vector<std::string>{signal("NEW_NOTIFICATION", {"n-1", "n-2"}, "A"),
                                                      signal("NEW_NOTIFICATION", {"n-1", "n-3"}, "B")}));
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(kNotifyFailed), from).empty());
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(kProcessFailed), from).empty());

  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  const struct {
    const char* id;
    const char* appId;
    int64_t created;
    int64_t modified;
  } kExpected[] = {{"n-1", "A", 2000, 2000}, {"n-1", "B", 2000, 2000}, {"n-2", "A", 1500, 2500},
                   {"n-3", "B", 3000, 3000}};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].id, kExpected[i].id);
    EXPECT_EQ(stored[i].appId, kExpected[i].appId);
    EXPECT_EQ(stored[i].userId, "u-17");
    EXPECT_EQ(stored[i].state, "NEW");
    // A notification without a creation time is created at its modification time.
    EXPECT_EQ(stored[i].created, kExpected[i].created) << stored[i].id;
    EXPECT_EQ(stored[i].modified, kExpected[i].modified) << stored[i].id;
    // The payload is kept encrypted.
    EXPECT_FALSE(stored[i].data.empty());
    EXPECT_EQ(stored[i].data.find("secret"), std::string::npos);
    EXPECT_EQ(stored[i].data.find("two"), std::string::npos);
  }

  // The server delivers n-1 of A again, read: stored over, signalled as changed.
  from = host_.mark();
  EXPECT_EQ(deliver(delivery(notificationXml(u"n-1", {u"A"}, u"READ", u"secret one, read",
                                             u"<timestamp>4000</timestamp>"))),
            u"Success");
  EXPECT_EQ(signals(from), std::vector<std::string>{signal("NOTIFICATION_DATA_CHANGED", {"n-1"}, "A")});
  stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].state, "READ");
  EXPECT_EQ(stored[0].modified, 4000);
  EXPECT_EQ(stored[1].state, "NEW");  // n-1 of B is another notification
}

TEST_F(ServerNotificationsSessionTest, ObserversHearOnlyOfTheNotificationsThatWereStored) {
  signIn(u"u-17");
  registerObserver();
  // A delivery is stored as one unit. The one without an id cannot be
  // stored, so nothing of the delivery is, in either application, nobody
  // is signalled, and the host hears "Failure" (and may deliver it again).
  uint64_t from = host_.mark();
  EXPECT_EQ(deliver(delivery(notificationXml(u"n-1", {u"A"}, u"NEW", u"one", u"<timestamp>1000</timestamp>") +
                             notificationXml(u"", {u"A"}, u"NEW", u"none", u"<timestamp>1000</timestamp>") +
                             notificationXml(u"n-3", {u"A", u"B"}, u"NEW", u"three", u"<timestamp>1000</timestamp>"))),
            u"Failure");
  EXPECT_EQ(host_.logLines(logLine(kApplet, kProcessFailed), from).size(), 1u);
  EXPECT_TRUE(signals(from).empty());
  EXPECT_TRUE(rows().empty());

  // Delivered again without the one that cannot be stored: all of it is.
  from = host_.mark();
  EXPECT_EQ(deliver(delivery(notificationXml(u"n-1", {u"A"}, u"NEW", u"one", u"<timestamp>1000</timestamp>") +
                             notificationXml(u"n-3", {u"A", u"B"}, u"NEW", u"three", u"<timestamp>1000</timestamp>"))),
            u"Success");
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(signals(from).size(), 2u);
}

TEST_F(ServerNotificationsSessionTest, ADeliveryUnderTheOlderApplicationIdIsReadBackUnderTheEnginesId) {
  signIn(u"u-17");
  EXPECT_EQ(deliver(delivery(notificationXml(u"n-1", {u"HalvaneDesktop4"}, u"NEW", u"one",
                                             u"<timestamp>1000</timestamp>"))),
            u"Success");
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].appId, "HalvaneDesktopUNC");

  // An observer reading it with either id, or none, finds it.
  for (const std::u16string appId : {u"", u"<app-id>HalvaneDesktop4</app-id>", u"<app-id>HalvaneDesktopUNC</app-id>"}) {
    const uint64_t from = host_.mark();
    request(u"<NEMessage action=\"GetDataByID\"><requestor-namespace>Chat.Observer</requestor-namespace>" + appId +
                u"<notification-ids><notification-id>n-1</notification-id></notification-ids></NEMessage>",
            logLine(u"NEDataRequestHandler", u"Notification Data successfully sent"));
    const std::vector<hostsim::SentMessage> replies = host_.messages(hostsim::named(kObserver), from);
    ASSERT_EQ(replies.size(), 1u) << vosk::toUtf8(appId);
    EXPECT_NE(replies[0].data.find(u"<notification-id>n-1</notification-id>"), std::u16string::npos)
        << vosk::toUtf8(appId);
  }
}

TEST_F(ServerNotificationsSessionTest, DeliveriesWithNothingToStore) {
  signIn(u"u-17");
  registerObserver();
  const struct {
    const char* what;
    std::u16string data;
    bool parseFailure;
  } kCases[] = {
      {"an empty notifications element", u"<response><notifications/></response>", false},
      {"notifications outside a notifications element",
       u"<response>" + notificationXml(u"n-9", {u"A"}, u"NEW", u"x", u"") + u"</response>", false},
      {"a document that does not parse", u"<response><notifications>", true},
  };
  for (const auto& c : kCases) {
    const uint64_t from = host_.mark();
    EXPECT_EQ(deliver(c.data), u"Success") << c.what;
    EXPECT_EQ(host_.logLines(logLine(kApplet, kNotifyFailed), from).size(), 1u) << c.what;
    EXPECT_EQ(host_.logLines(logLine(kApplet, u"Could not create the xml from the arguments xml data"), from).size(),
              c.parseFailure ? 1u : 0u)
        << c.what;
    EXPECT_TRUE(signals(from).empty()) << c.what;
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(ServerNotificationsSessionTest, ADeliveryWhileNobodyIsSignedInStoresNothingAndFails) {
  constexpr char16_t kNoUser[] = u"No signed-in user to take the delivered notifications; nothing stored";
  const auto deliveredWithoutUser = [this, kNoUser](const char* when) {
    SCOPED_TRACE(when);
    const uint64_t from = host_.mark();
    EXPECT_EQ(deliver(delivery(notificationXml(u"n-1", {u"A"}, u"NEW", u"", u"<timestamp>1000</timestamp>"))),
              u"Failure");
    EXPECT_EQ(host_.logLines(logLine(kApplet, kNoUser), from).size(), 1u);
    EXPECT_TRUE(host_.logLines(logLine(kApplet, kProcessFailed), from).empty());
    EXPECT_TRUE(host_.messages(hostsim::anyMessage(), from).empty());
  };
  deliveredWithoutUser("before any sign-in");

  signIn(u"u-17");
  registerObserver();
  const uint64_t from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  ASSERT_TRUE(host_.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignOut Request Completed"), kBound, from));
  deliveredWithoutUser("after a sign-out");

  // Signed in again: n-1 was never stored, and a delivery is taken again.
  signIn(u"u-17");
  const uint64_t again = host_.mark();
  request(u"<NEMessage action=\"GetDataByID\"><requestor-namespace>Chat.Reader</requestor-namespace>"
          u"<app-id>A</app-id><notification-ids><notification-id>n-1</notification-id></notification-ids>"
          u"<request-context>r</request-context></NEMessage>",
          logLine(u"NEDataRequestHandler", u"Notification Data successfully sent"));
  const std::vector<hostsim::SentMessage> replies = host_.messages(hostsim::named(u"Chat.Reader"), again);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].xml().texts("/notifications/notification/notification-id").empty());
  EXPECT_EQ(deliver(delivery(notificationXml(u"n-2", {u"A"}, u"NEW", u"", u"<timestamp>1000</timestamp>"))),
            u"Success");
}

TEST_F(ServerNotificationsSessionTest, TheFeatureResponsesMigrationTimeStampDecidesWhatObserversReadAsNew) {
  signIn(u"u-17");
  EXPECT_EQ(deliver(delivery(notificationXml(u"n-1", {u"A"}, u"NEW", u"x",
                                             u"<created-timestamp>1000</created-timestamp><timestamp>1000</timestamp>"))),
            u"Success");
  // The state an observer reads for n-1.
  const auto readState = [this] {
    const uint64_t from = host_.mark();
    request(u"<NEMessage action=\"GetDataByID\"><requestor-namespace>Chat.Reader</requestor-namespace>"
            u"<app-id>A</app-id><notification-ids><notification-id>n-1</notification-id></notification-ids>"
            u"<request-context>r</request-context></NEMessage>",
            logLine(u"NEDataRequestHandler", u"Notification Data successfully sent"));
    const std::vector<hostsim::SentMessage> replies = host_.messages(hostsim::named(u"Chat.Reader"), from);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? std::u16string(u"-") : replies[0].xml().text("/notifications/notification/state");
  };
  // Created before the default cut-off: read as READ.
  EXPECT_EQ(readState(), u"READ");

  const std::u16string contrast =
      u"<user-context><feature-response><feature-entry id=\"com.zendrel.vosk.zam.v1.notificationContrast\">"
      u"<data>&lt;d&gt;&lt;migrationTimestamp&gt;TS&lt;/migrationTimestamp&gt;&lt;/d&gt;</data>"
      u"</feature-entry></feature-response></user-context>";
  const auto withTimestamp = [&contrast](const std::u16string& ts) {
    std::u16string data = contrast;
    data.replace(data.find(u"TS"), 2, ts);
    return data;
  };
  EXPECT_EQ(host_.deliver({.name = u"UserContextData", .data = withTimestamp(u"500")}).text, u"Success");
  EXPECT_EQ(readState(), u"NEW");
  // 0 keeps the cut-off.
  EXPECT_EQ(host_.deliver({.name = u"UserContextData", .data = withTimestamp(u"0")}).text, u"Success");
  EXPECT_EQ(readState(), u"NEW");
  EXPECT_EQ(host_.deliver({.name = u"UserContextData", .data = withTimestamp(u"0x7D0")}).text, u"Success");
  EXPECT_EQ(readState(), u"READ");
  // The stored state itself stays NEW.
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, "NEW");
}

TEST_F(ServerNotificationsSessionTest, AnObserversUpdateIsAcknowledgedAndGoesToUncEngine) {
  signIn(u"u-17");
  const uint64_t from = host_.mark();
  request(u"<NEMessage action=\"UpdateServerNotification\"><requestor-namespace>Chat.Observer</requestor-namespace>"
          u"<notification><notification-id>n-1</notification-id><state>READ</state></notification>"
          u"<additional-info><request-context>c-9</request-context><ack-namespace>Chat.Ack</ack-namespace>"
          u"</additional-info></NEMessage>",
          hostsim::logFormat(u"Processing Notification Update Request for Notification id: %s"));
  const std::optional<hostsim::SentMessage> update =
      host_.waitForMessage(hostsim::sentTo(u"UNCEngine", u"UpdateNotifications"), kBound, from);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->targetVersion, u"1.0");
  EXPECT_EQ(update->oneWay, 1);
  EXPECT_EQ(xmlShape(update->data),
            "data{target\"server\" content\"{\"notifications\":{\"notification\":[{\"notification-id\":\"n-1\","
            "\"state\":\"READ\"}]}}\n\"}");
  const std::vector<hostsim::SentMessage> acks = host_.messages(hostsim::named(u"Chat.Ack"), from);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].targetName, u"ChatApplet");
  EXPECT_LT(acks[0].sequence, update->sequence);
  EXPECT_EQ(xmlShape(acks[0].data),
            "NEMessage{NEAction\"UpdateServerNotificationAck\" request-context\"c-9\" notification-id\"n-1\"}");
  // The local copy does not change until the server delivers it back.
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
