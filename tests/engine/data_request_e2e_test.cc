// Notification data requests end to end: the real plug-in loaded through its
// exports by hostsim, its worker thread, and a real database in a temporary
// local application data folder. The user's database is written by this
// test process's own store before the plug-in signs the user in (the
// plug-in's engine state is its own); the plug-in then reads it with the
// user's key, so what the requestor receives went through the whole road:
// intake, queue, handler, store, decryption, dispatcher and host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/host.h"
#include "notifications/notification_object.h"
#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "store/sqlite_db_wrapper.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;
using wexa_test::profileXml;

using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr char16_t kUserId[] = u"u-17";
constexpr char16_t kApplet[] = u"ChatApplet";
constexpr char16_t kRequestor[] = u"Chat.Panel";
constexpr char16_t kHandler[] = u"NEDataRequestHandler";
constexpr int64_t kT0 = 1700000000000;  // creation time of n1; n<k> is k-1 seconds later

std::u16string decimal(int64_t v) { return vosk::toWide(std::to_string(v)); }
int64_t createdAt(int k) { return kT0 + (k - 1) * 1000; }

std::u16string byTimeXml(const std::u16string& context, const std::u16string& fields) {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kRequestor) +
         u"</requestor-namespace><request-context>" + context + u"</request-context>" + fields + u"</NEMessage>";
}

std::u16string byIdXml(const std::u16string& context, const std::vector<std::u16string>& ids) {
  std::u16string xml = u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + std::u16string(kRequestor) +
                       u"</requestor-namespace><request-context>" + context + u"</request-context><notification-ids>";
  for (const std::u16string& id : ids) xml += u"<notification-id>" + id + u"</notification-id>";
  return xml + u"</notification-ids></NEMessage>";
}

// Writes the user's database the way the engine would have left it.
class SeededStore {
 public:
  SeededStore() {
    NEGlobalData& global = NEGlobalData::instance();
    (void)global.configurationManager.setDefaultConfiguration();
    // The key is made for the current user, as at the plug-in's sign-in.
    const NEUserInfo user(u"Name of u-17", u"u-17@example.org", kUserId);
    global.currentUser = user;
    ok_ = store().initializeDatabase(user);
  }
  ~SeededStore() { store().closeDatabase(); }
  SeededStore(const SeededStore&) = delete;
  SeededStore& operator=(const SeededStore&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

  // Notifications n<first> to n<last>, created at createdAt(k).
  void notifications(int first, int last) {
    for (int k = first; k <= last; ++k) {
      NotificationObject n;
      ASSERT_TRUE(n.fromXml(u"<notification><notification-id>n" + decimal(k) +
                            u"</notification-id><type>chat</type><sub-type>mention</sub-type><state>NEW</state>"
                            u"<payload>secret payload " +
                            decimal(k) + u"</payload></notification>"));
      n.userId = kUserId;
      n.creationTime = createdAt(k);
      n.modificationTime = createdAt(k);
      ASSERT_TRUE(store().createNotification(n));
    }
  }

  // A setting of the user, stored encrypted.
  void setting(const std::string& appId, const std::string& key, const std::string& value) {
    platform::CriticalSectionLock guard(store().lock());
    EncryptedSqliteDbWrapper* db = store().database();
    ASSERT_NE(db, nullptr);
    std::string cipher;
    ASSERT_TRUE(db->encryptValue(value, cipher));
    ColumnMap row{{"AppID", appId}, {"Key", key}, {"UserID", vosk::toUtf8(kUserId)}, {"Value", cipher}};
    SqliteDBWrapper::quoteColumnValues(row);
    ASSERT_TRUE(db->insertOrReplaceRow(row, "NotificationSettings")) << db->lastError();
    (void)db->commit();
  }

  // The stored configuration, in force while the host has delivered none.
  void fetchLimit(int limit) {
    setting("HalvaneDesktopUNC", "NEConfiguration",
            "<notification-configuration version=\"7\"><config-params><config-param "
            "key=\"NEMaxLocalDbRecordsFetchLimit\">" +
                std::to_string(limit) + "</config-param></config-params></notification-configuration>");
  }

  // The server has told the engine that it holds nothing older.
  void noOlderHistory() {
    setting("NA", "KLastNotificationResponseOlderTimestamp", std::to_string(std::numeric_limits<int64_t>::max()));
  }

 private:
  static NELocalDataManager& store() { return NEGlobalData::instance().localDataManager; }
  bool ok_ = false;
};

class DataRequestE2eTest : public wexa_test::StorePluginTest {
 protected:

  // Starts the plug-in; when `signIn`, the container reports the user and
  // this returns once the worker has completed the sign-in.
  void start(bool signIn = true) {
    host_.initialize(hostsim::argumentsXml());
    started_ = true;
    ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), kBound));
    if (signIn) this->signIn();
  }
  void signIn() {
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(profileXml(kUserId, u"t")));
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEUserLoginRequestHandler", u"SignIn Request Completed"), kBound, from));
  }

  // Delivers an engine request from ChatApplet 2.1; the reply to engine
  // messages is always empty.
  void send(const std::u16string& xml, uint8_t requestorFlag = 0) {
    EXPECT_EQ(host_.deliver({.sourceId = kApplet,
                             .sourceVersion = u"2.1",
                             .name = u"zamp.notifications",
                             .data = xml,
                             .requestorFlag = requestorFlag})
                  .text,
              u"");
  }

  // Sends the request and waits for the requestor's answer.
  hostsim::Xml ask(const std::u16string& xml) {
    const uint64_t from = host_.mark();
    send(xml);
    const std::optional<hostsim::SentMessage> answer =
        host_.waitForMessage(hostsim::sentTo(kApplet, kRequestor), kBound, from);
    EXPECT_TRUE(answer.has_value()) << "no answer to " << vosk::toUtf8(xml);
    if (!answer) return hostsim::Xml::parse(u"");
    EXPECT_EQ(answer->targetVersion, u"2.1");
    EXPECT_EQ(answer->oneWay, 1);
    return answer->xml();
  }

  static std::vector<std::u16string> ids(const hostsim::Xml& doc) {
    EXPECT_EQ(doc.rootName(), u"notifications");
    return doc.texts("/notifications/notification/notification-id");
  }
  static std::vector<std::u16string> range(int newest, int oldest) {
    std::vector<std::u16string> out;
    for (int k = newest; k >= oldest; --k) out.push_back(u"n" + decimal(k));
    return out;
  }

};

TEST_F(DataRequestE2eTest, PagesByTimeWalkTheWholeStoreInPagesOfTheConfiguredSize) {
  {
    SeededStore seed;
    ASSERT_TRUE(seed.ok());
    seed.notifications(1, 25);
    seed.fetchLimit(10);
  }
  start();

  // Each next page asks for what is older than the oldest one received.
  std::u16string fields;
  const std::vector<std::vector<std::u16string>> kPages = {range(25, 16), range(15, 6), range(5, 1), {}};
  for (std::size_t page = 0; page < kPages.size(); ++page) {
    SCOPED_TRACE(page);
    const std::u16string context = u"page-" + decimal(static_cast<int64_t>(page));
    const hostsim::Xml doc = ask(byTimeXml(context, fields));
    EXPECT_EQ(doc.text("/notifications/request-context"), context);
    const std::vector<std::u16string> got = ids(doc);
    EXPECT_EQ(got, kPages[page]);
    if (got.empty()) break;
    // Decrypted by the plug-in with the user's key; creation time as `timestamp`.
    EXPECT_EQ(doc.text("/notifications/notification[1]/payload"), u"secret payload " + got.front().substr(1));
    const std::u16string oldest = doc.texts("/notifications/notification/timestamp").back();
    fields = u"<timestamp>" + decimal(vosk::toInt64(oldest) - 1) + u"</timestamp>";
  }

  // A smaller count is honoured, a larger one is cut to the configured size.
  EXPECT_EQ(ids(ask(byTimeXml(u"small", u"<notifications-count-limit>3</notifications-count-limit>"))), range(25, 23));
  EXPECT_EQ(ids(ask(byTimeXml(u"large", u"<notifications-count-limit>50</notifications-count-limit>"))).size(), 10u);
  // Hexadecimal timestamp: n12 and older.
  EXPECT_EQ(ids(ask(byTimeXml(u"hex", u"<timestamp>0x18bcfe592f8</timestamp>"
                                      u"<notifications-count-limit>2</notifications-count-limit>"))),
            range(12, 11));
  static_assert(kT0 + 11 * 1000 == 0x18bcfe592f8);
}

TEST_F(DataRequestE2eTest, OnceTheServerHasNoOlderHistoryAnEmptyPageIsTheNoMoreNotificationsError) {
  {
    SeededStore seed;
    ASSERT_TRUE(seed.ok());
    seed.notifications(1, 3);
    seed.noOlderHistory();
  }
  start();

  EXPECT_EQ(ids(ask(byTimeXml(u"first", u""))), range(3, 1));
  const hostsim::Xml error = ask(byTimeXml(u"beyond", u"<timestamp>" + decimal(kT0 - 1) + u"</timestamp>"));
  EXPECT_EQ(error.rootName(), u"notification-error");
  EXPECT_EQ(error.text("/notification-error/request-context"), u"beyond");
  EXPECT_EQ(error.text("/notification-error/error/@code"), u"1");
  EXPECT_EQ(error.text("/notification-error/error/@desc"), u"No more notifications available");

  // A list of ids is never answered with the error, found or not.
  EXPECT_EQ(ids(ask(byIdXml(u"ids", {u"n2", u"gone", u"n3"}))), (std::vector<std::u16string>{u"n2", u"n3"}));
  const hostsim::Xml none = ask(byIdXml(u"none", {u"gone"}));
  EXPECT_TRUE(ids(none).empty());
  EXPECT_EQ(none.text("/notifications/request-context"), u"none");
}

TEST_F(DataRequestE2eTest, ARequestBeforeSignInIsAnsweredAfterItAndARefusedOneIsNotAnsweredAtAll) {
  {
    SeededStore seed;
    ASSERT_TRUE(seed.ok());
    seed.notifications(1, 2);
  }
  start(/*signIn=*/false);
  const uint64_t from = host_.mark();
  send(byIdXml(u"early", {u"n1"}));
  signIn();
  const std::optional<hostsim::SentMessage> early =
      host_.waitForMessage(hostsim::sentTo(kApplet, kRequestor), kBound, from);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->xml().texts("/notifications/notification/notification-id"), std::vector<std::u16string>{u"n1"});
  const auto completed = host_.logLines(logLine(u"NEUserLoginRequestHandler", u"SignIn Request Completed"), from);
  ASSERT_FALSE(completed.empty());
  EXPECT_GT(early->sequence, completed.front().sequence);

  // No requestor: refused, nothing sent to anyone.
  const uint64_t refused = host_.mark();
  send(u"<NEMessage action=\"GetDataByTime\"><requestor-namespace/><request-context>x</request-context></NEMessage>");
  ASSERT_TRUE(host_.waitForLog(logLine(kHandler, u"Requester NameSpace field found Empty. Cannot process request"),
                               kBound, refused));
  EXPECT_TRUE(host_.messages(hostsim::sentTo(kApplet, u"*"), refused).empty());
}

TEST_F(DataRequestE2eTest, ANotificationPostedThroughThePlugInIsReadBackByIdAndByTime) {
  start();
  const uint64_t from = host_.mark();
  send(u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
       u"<payload>posted &amp; stored</payload></notification><additional-info><request-context>post</request-context>"
       u"<ack-namespace>Chat.Poster</ack-namespace></additional-info></NEMessage>");
  const std::optional<hostsim::SentMessage> ack = host_.waitForMessage(hostsim::sentTo(kApplet, u"Chat.Poster"),
                                                                       kBound, from);
  ASSERT_TRUE(ack.has_value());
  const std::u16string id = ack->xml().text("/NEMessage/notification-id");
  ASSERT_FALSE(id.empty());

  // Stored for the signed-in user: both reads find it.
  const hostsim::Xml byId = ask(byIdXml(u"by-id", {id}));
  EXPECT_EQ(ids(byId), std::vector<std::u16string>{id});
  EXPECT_EQ(byId.text("/notifications/notification/payload"), u"posted & stored");
  EXPECT_EQ(byId.text("/notifications/notification/origin"), u"LOCAL");
  EXPECT_EQ(byId.text("/notifications/notification/state"), u"NEW");
  EXPECT_EQ(ids(ask(byTimeXml(u"by-time", u"<type>chat</type>"))), std::vector<std::u16string>{id});
}

}  // namespace
}  // namespace zendrel::NotificationEngine
