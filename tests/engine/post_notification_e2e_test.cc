// Posting, updating and deleting notifications end to end: the real plug-in
// loaded through its exports by hostsim, its worker thread, a user signed in
// through the container's SignInComplete with a scripted profile, observers
// registered by their own requests, and the real database file in a
// temporary local application data folder, read back with a connection of
// the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/plugin_session.h"
#include "support/xml_shape.h"
#include "hostsim/host.h"
#include "store/sqlite_db_wrapper.h"
#include "support/host_fixture.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;

using namespace std::chrono_literals;
using testing::xmlShape;

// Passed as the limit to each wait on the worker, so an awaited line or message that never comes
// ends in a failed test and not in a hang.
constexpr auto kBound = 10s;
constexpr char16_t kLocal[] = u"NELocalNotificationsRequestHandler";
constexpr char16_t kDelete[] = u"NEDeleteNotificationsRequestHandler";
// Ends every update request in these tests that finds at least one stored notification; waiting
// for it means the observers' signals are already out and can be counted.
constexpr char16_t kNotified[] = u"Observers are notified for the newly posted notifications";

// Messages to observers and host components; the configuration requests
// that the worker may send to the command centre when it wakes without a
// request are left aside.
bool toObserver(const hostsim::SentMessage& m) { return m.targetType != u"CmdCtr"; }

// Each test starts with u-17 signed in and two observers registered through ChatApplet:
// Chat.Poster for chat/mention exactly, and Mail.Observer for chat with an empty subtype, which
// stands for any subtype. Tests tell the two apart by namespace, since both belong to the same
// applet. Changing either registration changes which signals the tests expect.
class PostNotificationE2ETest : public wexa_test::PluginTest {
 protected:
  void SetUp() override {
    // The folder is redirected before the base set-up and the host's initialization, so that the
    // database is created in the temporary folder, where rows() and storeHolds() look for it.
    dir_.useAsLocalAppData();
    PluginTest::SetUp();
    host_.initialize(hostsim::argumentsXml());
    ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), kBound));
    // Scripted before SignInComplete is delivered, because the sign-in takes the user from this
    // reply. Its UserID is the u-17 that rows() later shows in the fourth field.
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml",
                   hostsim::ScriptedReply::owned(u"<profileData><Name>Ann</Name><Email>ann@example.org</Email>"
                                                 u"<UserID>u-17</UserID><AccessToken>t-17</AccessToken>"
                                                 u"</profileData>"));
    // The mark is taken before the delivery: the worker runs on its own thread and may write the
    // line before the wait begins, and a later mark would miss it.
    const uint64_t from = host_.mark();
    ASSERT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignIn Request Completed"), kBound, from));
    registerObserver(u"Chat.Poster", u"chat", u"mention");
    registerObserver(u"Mail.Observer", u"chat", u"");
  }
  // The host belongs to the base class and so outlives dir_, which is destroyed first. Shutting it
  // down here ends the plug-in's work in the folder while the folder still exists.
  void TearDown() override { host_.shutdown(); }

  // Delivers an engine request from ChatApplet 2.1 and returns once the
  // worker has written `done` for it.
  void request(const std::u16string& xml, const hostsim::LogPredicate& done) {
    const uint64_t from = host_.mark();
    // The empty reply says nothing about the outcome, which the worker decides later; that is why
    // the caller has to name the log line that ends its request.
    EXPECT_EQ(host_.deliver({.sourceId = u"ChatApplet", .sourceVersion = u"2.1", .name = u"zamp.notifications",
                             .data = xml})
                  .text,
              u"");
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller carries
    // on with its next statement after a timeout.
    ASSERT_TRUE(host_.waitForLog(done, kBound, from)) << "request did not end: " << vosk::toUtf8(xml);
  }

  void registerObserver(const std::u16string& ns, const std::u16string& type, const std::u16string& subtype) {
    request(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + ns + u"</observer-namespace><type>" +
                type + u"</type><sub-type>" + subtype + u"</sub-type></NEMessage>",
            logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"));
  }

  // Posts as Chat.Poster and returns the acknowledged id (the acknowledgement
  // is the handler's last send).
  std::u16string post(const std::u16string& notification) {
    const uint64_t from = host_.mark();
    // The request names Chat.Poster as the namespace to acknowledge, and its context ctx-1 must
    // come back unchanged in the acknowledgement.
    request(u"<NEMessage action=\"PostNotification\">" + notification +
                u"<additional-info><request-context>ctx-1</request-context><ack-namespace>Chat.Poster"
                u"</ack-namespace></additional-info></NEMessage>",
            logLine(kLocal, u"Send acknowledgment to the source observer for the successful notification posting "
                         u"request"));
    const std::vector<hostsim::SentMessage> acks = host_.messages(hostsim::named(u"Chat.Poster"), from);
    // The filter goes by message name, so a signal sent to the poster would be counted here as a
    // second message. The check for exactly one therefore also shows that the poster is not told
    // of its own post.
    EXPECT_EQ(acks.size(), 1u);
    // EXPECT_EQ does not stop the function, so this return keeps acks[0] from being read in an
    // empty vector. The caller then gets an empty id.
    if (acks.empty()) return {};
    EXPECT_EQ(acks[0].targetName, u"ChatApplet");
    EXPECT_EQ(acks[0].xml().text("/NEMessage/NEAction"), u"PostNotificationAck");
    EXPECT_EQ(acks[0].xml().text("/NEMessage/request-context"), u"ctx-1");
    return acks[0].xml().text("/NEMessage/notification-id");
  }

  // "NotificationID|Type|SubType|UserID|State|Origin" of every row, by type
  // and subtype, read from the file with a connection of the test's own.
  std::vector<std::string> rows() {
    // A second SQLite connection sees only committed data, so a row found here has really been
    // written by the plug-in and is not just pending in its transaction.
    SqliteDBWrapper db;
    EXPECT_EQ(db.openConnection(dir_.widePath("Zendrel/VOSK/DUVData.db")), 0);
    // The query's result code is dropped: a failed read shows up as a list that lacks the expected
    // rows. Each row becomes one text, such as "{id}|chat|mention|u-17|NEW|LOCAL". Ids differ from
    // run to run, so the order rests on type and subtype first, which puts chat/reply before
    // mail/new.
    ValueList values;
    (void)db.queryValues(values, std::string("SELECT NotificationID || '|' || Type || '|' || SubType || '|' || "
                                             "UserID || '|' || State || '|' || Origin FROM NotificationData "
                                             "ORDER BY Type, SubType, NotificationID"));
    db.closeConnection();
    return values;
  }

  // The signals sent to `ns` since `from`, as shapes.
  std::vector<std::string> signals(const std::u16string& ns, uint64_t from) const {
    std::vector<std::string> out;
    // Messages are chosen by name alone, so an acknowledgement to Chat.Poster would be listed too.
    // For that namespace the tests use this only over updates, with a mark taken after the post.
    for (const hostsim::SentMessage& m : host_.messages(hostsim::named(ns), from)) out.push_back(xmlShape(m.data));
    return out;
  }

  // Whether the store's file or its journal holds `text` as it stands.
  bool storeHolds(const std::string& text) const {
    // The journal is searched as well because SQLite's rollback journal keeps the former content
    // of changed pages, where a text could remain after the database file itself has moved on.
    for (const char* name : {"Zendrel/VOSK/DUVData.db", "Zendrel/VOSK/DUVData.db-journal"}) {
      // Binary mode keeps the bytes as they are on disk; text mode on Windows would translate line
      // ends and could stop early. A file that does not exist, as the journal often does not,
      // reads as empty and matches nothing.
      std::ifstream in(dir_.file(name), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The payload that GetDataByID hands Mail.Observer for `id`; nullopt when
  // no notification came back.
  std::optional<std::u16string> payloadById(const std::u16string& id) {
    const uint64_t from = host_.mark();
    // The request comes from MailApplet although ChatApplet registered Mail.Observer: the answer
    // goes back to the sending applet, under the namespace given as requestor, and that pair is
    // what the wait below looks for.
    EXPECT_EQ(host_.deliver({.sourceId = u"MailApplet", .sourceVersion = u"1.0", .name = u"zamp.notifications",
                             .data = u"<NEMessage action=\"GetDataByID\"><requestor-namespace>Mail.Observer"
                                     u"</requestor-namespace><request-context>read</request-context>"
                                     u"<notification-ids><notification-id>" + id +
                                     u"</notification-id></notification-ids></NEMessage>"})
                  .text,
              u"");
    const auto reply = host_.waitForMessage(hostsim::sentTo(u"MailApplet", u"Mail.Observer"), kBound, from);
    // No answer within the limit and an answer without exactly one notification both give nullopt,
    // so a comparison with an expected payload fails in either case.
    if (!reply.has_value()) return std::nullopt;
    const hostsim::Xml doc = reply->xml();
    if (doc.count("/notifications/notification") != 1) return std::nullopt;
    return doc.text("/notifications/notification/payload");
  }

  wexa_test::TempDir dir_;
};

// The expected signal for exactly one chat notification posted without an application id. The
// updates are compared with the same text, so its reason stays NEW_NOTIFICATION for them too.
std::string newSignal(const std::string& subtype, const std::u16string& id) {
  return "notifications-signal{notification-signal[type=chat,sub-type=" + subtype +
         "]{notification-info[reason=NEW_NOTIFICATION]{notifications-count\"1\" notification-ids{notification-id\"" +
         vosk::toUtf8(id) + "\"} app-id\"HalvaneDesktopUNC\"}}}";
}

TEST_F(PostNotificationE2ETest, APostIsStoredSignalledToTheOthersAndAcknowledgedToThePoster) {
  const uint64_t from = host_.mark();
  // The id {MINE} sent by the poster is not kept. The acknowledged id has to be a braced GUID in
  // upper-case hex, which {MINE} cannot match, and the stored row carries that new id.
  const std::u16string id = post(u"<notification><notification-id>{MINE}</notification-id><type>chat</type>"
                                 u"<sub-type>mention</sub-type><payload>hello</payload></notification>");
  EXPECT_TRUE(std::regex_match(vosk::toUtf8(id), std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
      << vosk::toUtf8(id);
  EXPECT_EQ(rows(), std::vector<std::string>{vosk::toUtf8(id) + "|chat|mention|u-17|NEW|LOCAL"});

  // The signal went out before the acknowledgement, and not to the poster.
  EXPECT_EQ(signals(u"Mail.Observer", from), std::vector<std::string>{newSignal("mention", id)});
  const std::vector<hostsim::SentMessage> signal = host_.messages(hostsim::named(u"Mail.Observer"), from);
  const std::vector<hostsim::SentMessage> ack = host_.messages(hostsim::named(u"Chat.Poster"), from);
  ASSERT_EQ(signal.size(), 1u);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_LT(signal[0].sequence, ack[0].sequence);
  // The payload must not appear in any log line written since the post began.
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"hello"), from).empty());
}

TEST_F(PostNotificationE2ETest, UpdatesSignalEveryoneButTheRequestorAndAMissingIdIsRefused) {
  const std::u16string id = post(u"<notification><type>chat</type><sub-type>mention</sub-type></notification>");
  uint64_t from = host_.mark();
  // Who is left out depends on requestor-namespace, not on the sender, as ChatApplet sends every
  // request here. The update carries only an id and a state; the row keeps its type and subtype.
  request(u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>Mail.Observer</requestor-namespace>"
          u"<notification><notification-id>" + id + u"</notification-id><state>READ</state></notification>"
          u"</NEMessage>",
          logLine(kLocal, kNotified));
  EXPECT_EQ(rows(), std::vector<std::string>{vosk::toUtf8(id) + "|chat|mention|u-17|READ|LOCAL"});
  EXPECT_EQ(signals(u"Chat.Poster", from), std::vector<std::string>{newSignal("mention", id)});
  EXPECT_TRUE(signals(u"Mail.Observer", from).empty());

  from = host_.mark();
  request(u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>Mail.Observer</requestor-namespace>"
          u"<notification><notification-id>{NOT-STORED}</notification-id><state>READ</state></notification>"
          u"</NEMessage>",
          logLine(kLocal, u"Notification for ID: %s does not exist in Database. Notification update failed"));
  // The refusal is also silent: neither observer hears of an update that changed nothing.
  EXPECT_TRUE(host_.messages(toObserver, from).empty());

  // The list form: the good element is updated and signalled, the other one skipped.
  from = host_.mark();
  // The roles are swapped, with Chat.Poster as requestor, so now Mail.Observer gets the signal.
  // The unknown id stands first to show that it does not stop the element after it, and the state
  // goes from READ back to NEW so that the change can be seen in the row.
  request(u"<NEMessage action=\"UpdateNotifications\"><requestor-namespace>Chat.Poster</requestor-namespace>"
          u"<notifications><notification><notification-id>{NOT-STORED}</notification-id></notification>"
          u"<notification><notification-id>" + id + u"</notification-id><state>NEW</state></notification>"
          u"</notifications></NEMessage>",
          logLine(kLocal, kNotified));
  EXPECT_EQ(rows(), std::vector<std::string>{vosk::toUtf8(id) + "|chat|mention|u-17|NEW|LOCAL"});
  EXPECT_EQ(signals(u"Mail.Observer", from), std::vector<std::string>{newSignal("mention", id)});
  EXPECT_TRUE(signals(u"Chat.Poster", from).empty());
}

TEST_F(PostNotificationE2ETest, DeletionsByIdAndByTypeRemoveWhatTheyName) {
  const std::u16string first = post(u"<notification><type>chat</type><sub-type>mention</sub-type></notification>");
  const std::u16string second = post(u"<notification><type>chat</type><sub-type>reply</sub-type></notification>");
  // Neither observer is registered for mail, yet the post is still acknowledged and stored.
  const std::u16string third = post(u"<notification><type>mail</type><sub-type>new</sub-type></notification>");
  ASSERT_EQ(rows().size(), 3u);

  uint64_t from = host_.mark();
  // The unknown id stands last, so its failure line comes after the stored one has been dealt
  // with, and waiting for that line is enough before counting successes.
  request(u"<NEMessage action=\"DeleteNotificationsByID\"><requestor-namespace>Chat.Poster</requestor-namespace>"
          u"<notification-ids><notification-id>" + first + u"</notification-id>"
          u"<notification-id>{NOT-STORED}</notification-id></notification-ids></NEMessage>",
          logLine(kDelete, u"Unable to delete notification for notificationId = %s"));
  EXPECT_EQ(host_.logLines(logLine(kDelete, u"Successfully delete notification of notificationId = %s"), from).size(),
            1u);
  EXPECT_EQ(rows(), (std::vector<std::string>{vosk::toUtf8(second) + "|chat|reply|u-17|NEW|LOCAL",
                                              vosk::toUtf8(third) + "|mail|new|u-17|NEW|LOCAL"}));

  from = host_.mark();
  // With no subtype given, the deletion covers the whole type: chat/reply goes, although only chat
  // is named, and mail/new stays.
  request(u"<NEMessage action=\"DeleteNotificationsByTypeSubtype\"><type>chat</type></NEMessage>",
          logLine(kDelete, u"Successfully delete all the notifications of type = %s and appId = %s"));
  EXPECT_EQ(rows(), std::vector<std::string>{vosk::toUtf8(third) + "|mail|new|u-17|NEW|LOCAL"});
  // Deletions tell nobody.
  EXPECT_TRUE(host_.messages(toObserver, from).empty());
}

// An update never writes a payload in the clear: whatever form it takes and
// wherever a nested `notification` with a payload of its own stands in it,
// the file holds cipher text only and the notification stays readable, with
// the payload the update gave it or the one it had.
TEST_F(PostNotificationE2ETest, NoUpdateFormWritesAPayloadInTheClear) {
  const std::u16string id = post(u"<notification><type>chat</type><sub-type>mention</sub-type>"
                                 u"<payload>first-secret-payload</payload></notification>");
  // Every later step addresses this one notification, so without its id the rest of the test would
  // have no meaning.
  ASSERT_FALSE(id.empty());
  const std::u16string idElement = u"<notification-id>" + id + u"</notification-id>";
  // A decoy: a payload one level too deep, which must neither replace the notification's own
  // payload nor make it unreadable.
  const std::u16string nested = u"<extra><notification><payload>nested-payload</payload></notification></extra>";
  const auto single = [](const std::u16string& notifications) {
    return u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>Mail.Observer</requestor-namespace>" +
           notifications + u"</NEMessage>";
  };
  const auto list = [](const std::u16string& notifications) {
    return u"<NEMessage action=\"UpdateNotifications\"><requestor-namespace>Mail.Observer</requestor-namespace>"
           u"<notifications>" + notifications + u"</notifications></NEMessage>";
  };
  // The cases run in order on the same row, so each payloadAfter depends on those before it: the
  // first three leave the posted payload, the fourth sets the second and the fifth the third. In
  // the fourth the nested element follows the real payload and in the fifth it precedes it, so
  // that neither position can mislead the update.
  const struct {
    const char* form;
    std::u16string request;
    std::u16string payloadAfter;
    std::string secret;  // a payload text the update brings, or none
  } kCases[] = {
      {"single, a payload in a second element", single(u"<notification>" + idElement + u"<state>READ</state>"
                                                        u"</notification><notification><payload>second-element"
                                                        u"</payload></notification>"),
       u"first-secret-payload", "second-element"},
      {"single, a nested notification", single(u"<notification>" + idElement + nested + u"</notification>"),
       u"first-secret-payload", ""},
      {"list, a nested notification", list(u"<notification>" + idElement + nested + u"</notification>"),
       u"first-secret-payload", ""},
      {"single, a new payload", single(u"<notification>" + idElement + u"<payload>second-secret-payload</payload>" +
                                       nested + u"</notification>"),
       u"second-secret-payload", "second-secret-payload"},
      {"list, a new payload", list(u"<notification>" + idElement + nested + u"<payload>third-secret-payload"
                                   u"</payload></notification>"),
       u"third-secret-payload", "third-secret-payload"},
  };
  // The list only grows, so every earlier payload is searched for again after each later update.
  std::vector<std::string> secrets = {"first-secret-payload"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.form);
    // An empty text is found in any content, so adding one would make storeHolds() report a match
    // whenever it is searched for.
    if (!c.secret.empty()) secrets.push_back(c.secret);
    request(c.request, logLine(kLocal, kNotified));
    for (const std::string& secret : secrets) EXPECT_FALSE(storeHolds(secret)) << secret;
    EXPECT_EQ(payloadById(id), std::optional<std::u16string>(c.payloadAfter));
  }

  // The server form goes to UNCEngine, which delivers the change back; the
  // delivery updates the stored row.
  const uint64_t from = host_.mark();
  // request() does not fit here, because this form ends with a message to UNCEngine and not with a
  // log line of the local handler.
  EXPECT_EQ(host_.deliver({.sourceId = u"ChatApplet", .sourceVersion = u"2.1", .name = u"zamp.notifications",
                           .data = u"<NEMessage action=\"UpdateServerNotification\"><requestor-namespace>"
                                   u"Mail.Observer</requestor-namespace><notification>" + idElement + nested +
                                   u"<payload>server-secret-payload</payload></notification></NEMessage>"})
                .text,
            u"");
  ASSERT_TRUE(host_.waitForMessage(hostsim::sentTo(u"UNCEngine", u"UpdateNotifications"), kBound, from));
  // The test plays UNCEngine's part and delivers the change itself. The id is that of the stored
  // notification, so the payload read back below must turn from the third one into this one.
  EXPECT_EQ(host_.deliver({.sourceId = u"UNCEngine", .sourceVersion = u"1.0", .name = u"OnReceivingNotification",
                           .data = u"<response><notifications><notification>" + idElement +
                                   u"<type>chat</type><sub-type>mention</sub-type>" + nested +
                                   u"<payload>server-secret-payload</payload></notification></notifications>"
                                   u"</response>"})
                .text,
            u"Success");
  secrets.push_back("server-secret-payload");
  for (const std::string& secret : secrets) EXPECT_FALSE(storeHolds(secret)) << secret;
  EXPECT_EQ(payloadById(id), std::optional<std::u16string>(u"server-secret-payload"));
  // Taken without a mark, this covers the whole session, including every read made in the loop
  // above.
  EXPECT_TRUE(host_.logLines(hostsim::logContaining(u"found corrupted")).empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
