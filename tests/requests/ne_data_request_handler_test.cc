// Notification data requests on a real store in a temporary folder, with
// hostsim playing the host behind the engine's real applet: what the
// requestor receives for a list of ids and for a page by time, the page
// limits, the "no more notifications" error and the refusals.
#include "requests/ne_data_request_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/real_applet_host.h"
#include "hostsim/host.h"
#include "notifications/notification_object.h"
#include "requests/ne_request.h"
#include "requests/ne_request_handler_factory.h"
#include "state/ne_global_data.h"
#include "store/ne_local_data_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::RealAppletHost;
using wexa_test::LogCapture;
using wexa_test::TempDir;

constexpr char16_t kComponent[] = u"NEDataRequestHandler";
constexpr char16_t kRequestor[] = u"Chat.Panel";
constexpr int64_t kT0 = 1700000000000;  // creation time of notification n1; n<k> is k-1 seconds later

NEGlobalData& global() { return NEGlobalData::instance(); }
NELocalDataManager& store() { return global().localDataManager; }

std::u16string wide(const std::string& s) { return vosk::toWide(s); }
std::u16string decimal(int64_t v) { return wide(std::to_string(v)); }

std::u16string byIdXml(const std::vector<std::u16string>& ids, const std::u16string& extra = u"") {
  std::u16string xml = u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + std::u16string(kRequestor) +
                       u"</requestor-namespace><request-context>ctx-id</request-context>" + extra +
                       u"<notification-ids>";
  for (const std::u16string& id : ids) xml += u"<notification-id>" + id + u"</notification-id>";
  return xml + u"</notification-ids></NEMessage>";
}

std::u16string byTimeXml(const std::u16string& fields) {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kRequestor) +
         u"</requestor-namespace><request-context>ctx-time</request-context>" + fields + u"</NEMessage>";
}

class DataRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    (void)global().configurationManager.setDefaultConfiguration();
    const NEUserInfo user(u"Ann", u"ann@example.org", u"u-17");
    global().currentUser = user;
    global().currentUser.setSignInState(NEUserInfo::kSignedIn);
    ASSERT_TRUE(store().initializeDatabase(user));
    host_ = std::make_unique<RealAppletHost>();
  }
  void TearDown() override { store().closeDatabase(); }

  // Stores notification n<k> of the signed-in user, created at kT0 + (k-1) s.
  static void add(int k, const std::u16string& type = u"chat", const std::u16string& appId = u"HalvaneDesktopUNC",
                  const std::u16string& userId = u"u-17") {
    NotificationObject n;
    ASSERT_TRUE(n.fromXml(u"<notification><notification-id>n" + decimal(k) + u"</notification-id><type>" + type +
                          u"</type><sub-type>mention</sub-type><state>NEW</state><payload>payload " + decimal(k) +
                          u"</payload></notification>"));
    n.userId = userId;
    n.appId = appId;
    n.creationTime = kT0 + (k - 1) * 1000;
    n.modificationTime = n.creationTime;
    ASSERT_TRUE(store().createNotification(n));
  }

  // Stores notification `id` of the signed-in user created at `creationTime`.
  static void addAt(const std::u16string& id, int64_t creationTime, const std::u16string& type = u"chat",
                    const std::u16string& appId = u"HalvaneDesktopUNC", const std::u16string& userId = u"u-17") {
    NotificationObject n;
    ASSERT_TRUE(n.fromXml(u"<notification><notification-id>" + id + u"</notification-id><type>" + type +
                          u"</type><sub-type>mention</sub-type><state>NEW</state><payload>p</payload></notification>"));
    n.userId = userId;
    n.appId = appId;
    n.creationTime = creationTime;
    n.modificationTime = creationTime;
    ASSERT_TRUE(store().createNotification(n));
  }

  // Runs one request from ChatApplet 2.1 through the handler the factory
  // picks for it, as the engine manager would.
  bool run(const std::u16string& xml) {
    auto request = std::make_unique<NErequest>();
    request->initFromXml(xml);
    request->setRequestorInfo({u"ChatApplet", u"2.1", 0});
    std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, global());
    EXPECT_NE(dynamic_cast<NEDataRequestHandler*>(handler.get()), nullptr);
    return handler != nullptr && handler->executeRequest();
  }

  // The messages the requestor received since `from`.
  [[nodiscard]] std::vector<hostsim::SentMessage> replies(uint64_t from) const {
    return host_->host.messages(hostsim::sentTo(u"ChatApplet", kRequestor), from);
  }

  // Runs the request and returns the one reply it produced.
  hostsim::Xml reply(const std::u16string& xml, bool expectedResult = true) {
    const uint64_t from = host_->host.mark();
    EXPECT_EQ(run(xml), expectedResult);
    const std::vector<hostsim::SentMessage> sent = replies(from);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return hostsim::Xml::parse(u"");
    EXPECT_EQ(sent[0].targetVersion, u"2.1");
    EXPECT_EQ(host_->host.messages(hostsim::anyMessage(), from).size(), 1u);  // nobody else hears of it
    return sent[0].xml();
  }

  // The ids of a notifications reply, in order.
  static std::vector<std::u16string> ids(const hostsim::Xml& doc) {
    EXPECT_EQ(doc.rootName(), u"notifications");
    return doc.texts("/notifications/notification/notification-id");
  }

  TempDir dir_;
  std::unique_ptr<RealAppletHost> host_;
};

TEST(DataRequestPageLimitTest, RequestedCountsAgainstTheConfiguredMaximum) {
  const struct {
    const char16_t* text;
    int32_t maximum;
    int32_t limit;
  } kCases[] = {
      {u"", 100, 100},            // absent or empty: the maximum
      {u"0", 100, 100},           //
      {u"20", 100, 20},           // a smaller count is used
      {u"100", 100, 100},         //
      {u"101", 100, 100},         // a larger one is cut to the maximum
      {u"  +7 rows", 100, 7},     // blanks, a sign, digits up to the first other character
      {u"0x10", 100, 100},        // decimal only: reads as 0
      {u"abc", 100, 100},         //
      {u"-5", 100, 100},          // negative: the maximum, never an unbounded page
      {u"-2147483648", 100, 100}, //
      {u"99999999999", 100, 100}, // out of range
      {u"5000", 2147483647, 5000}, // "INF" as the maximum
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NEDataRequestHandler::pageLimit(c.text, c.maximum), c.limit) << vosk::toUtf8(c.text);
  }
}

TEST_F(DataRequestTest, GetDataByIdSendsTheStoredNotificationsOfTheApplicationInTheOrderAsked) {
  for (int k = 1; k <= 3; ++k) add(k);
  add(4, u"chat", u"OtherApp");
  add(5, u"chat", u"HalvaneDesktopUNC", u"u-42");  // another user's
  global().serverHistoryAvailable = false;  // has no say over a list of ids

  LogCapture logs;
  const hostsim::Xml doc = reply(byIdXml({u"n3", u"missing", u"n1", u"n4", u"n5"}));
  EXPECT_EQ(ids(doc), (std::vector<std::u16string>{u"n3", u"n1"}));
  EXPECT_EQ(doc.text("/notifications/request-context"), u"ctx-id");
  EXPECT_EQ(doc.count("/notifications/*"), 3u);  // request-context first, then the two
  EXPECT_EQ(doc.text("/notifications/*[1]"), u"ctx-id");
  // The payload goes out decrypted, the creation time as `timestamp`.
  EXPECT_EQ(doc.texts("/notifications/notification/payload"),
            (std::vector<std::u16string>{u"payload 3", u"payload 1"}));
  EXPECT_EQ(doc.text("/notifications/notification[1]/timestamp"), decimal(kT0 + 2000));
  EXPECT_EQ(global().currentRequestor.get(), kRequestor);
  EXPECT_TRUE(logs.contains(30, kComponent,
                            u"Successfully get the Notification Data for the requested Notification IDs. No. of "
                            u"notifications fetched from DB = %d"));
  EXPECT_TRUE(logs.anyMessageContains(u"No. of notifications fetched from DB = 2"));
  EXPECT_EQ(logs.count(u"Get Notification Data Request for Notification ID: %s"), 5u);
  EXPECT_TRUE(logs.contains(20, kComponent, u"Notification Data successfully sent"));
}

TEST_F(DataRequestTest, GetDataByIdWithTheOlderApplicationIdReadsTheEnginesOwn) {
  add(1);
  EXPECT_EQ(ids(reply(byIdXml({u"n1"}, u"<app-id>HalvaneDesktop4</app-id>"))), std::vector<std::u16string>{u"n1"});
  EXPECT_TRUE(ids(reply(byIdXml({u"n1"}, u"<app-id>OtherApp</app-id>"))).empty());
}

TEST_F(DataRequestTest, GetDataByIdThatFindsNothingSendsAnEmptyListNeverTheError) {
  add(1);
  for (bool history : {true, false}) {
    global().serverHistoryAvailable = history;
    const struct {
      const char* name;
      std::u16string xml;
    } kCases[] = {
        {"no notification-ids", u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" +
                                    std::u16string(kRequestor) + u"</requestor-namespace></NEMessage>"},
        {"unknown ids", byIdXml({u"x1", u"x2"})},
        {"an empty id", byIdXml({u""})},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      LogCapture logs;
      const hostsim::Xml doc = reply(c.xml);
      EXPECT_TRUE(ids(doc).empty());
      EXPECT_EQ(doc.count("/notifications/request-context"), 1u);
      EXPECT_EQ(doc.count("/notifications/*"), 1u);
      EXPECT_FALSE(logs.anyMessageContains(u"No more notifications available"));
    }
  }
}

TEST_F(DataRequestTest, GetDataByTimePagesNewestFirstUpToTheTimestamp) {
  for (int k = 1; k <= 6; ++k) add(k, k % 2 == 0 ? u"mail" : u"chat");
  add(7, u"chat", u"OtherApp");
  const std::u16string upToN4 = decimal(kT0 + 3000);
  const struct {
    const char* name;
    std::u16string fields;
    std::vector<std::u16string> ids;
  } kCases[] = {
      {"no timestamp: the newest", u"<notifications-count-limit>2</notifications-count-limit>", {u"n6", u"n5"}},
      {"timestamp 0: the newest", u"<timestamp>0</timestamp>", {u"n6", u"n5", u"n4", u"n3", u"n2", u"n1"}},
      {"up to n4, inclusive", u"<timestamp>" + upToN4 + u"</timestamp><notifications-count-limit>2</notifications-count-limit>",
       {u"n4", u"n3"}},
      {"the next page", u"<timestamp>" + decimal(kT0 + 1999) + u"</timestamp><notifications-count-limit>2</notifications-count-limit>",
       {u"n2", u"n1"}},
      {"hexadecimal timestamp",
       u"<timestamp>0x18bcfe573b8</timestamp><notifications-count-limit>1</notifications-count-limit>", {u"n4"}},
      {"upper-case prefix",
       u"<timestamp>0X18BCFE573B8</timestamp><notifications-count-limit>1</notifications-count-limit>", {u"n4"}},
      {"type filter", u"<type>mail</type>", {u"n6", u"n4", u"n2"}},
      {"type filter with time bound", u"<type>chat</type><timestamp>" + upToN4 + u"</timestamp>", {u"n3", u"n1"}},
      {"other application", u"<app-id>OtherApp</app-id>", {u"n7"}},
  };
  static_assert(kT0 + 3000 == 0x18bcfe573b8);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const hostsim::Xml doc = reply(byTimeXml(c.fields));
    EXPECT_EQ(ids(doc), c.ids);
    EXPECT_EQ(doc.text("/notifications/request-context"), u"ctx-time");
  }
}

TEST_F(DataRequestTest, GetDataByTimeUsesTheConfiguredMaximumUnlessASmallerPositiveCountIsAsked) {
  ASSERT_TRUE(global().configurationManager.applyConfigurationXml(
      u"<notification-configuration version=\"2\"><config-params>"
      u"<config-param key=\"NEMaxLocalDbRecordsFetchLimit\">3</config-param>"
      u"</config-params></notification-configuration>"));
  for (int k = 1; k <= 5; ++k) add(k);
  const struct {
    const char* name;
    std::u16string fields;
    std::size_t count;
  } kCases[] = {
      {"absent", u"", 3},
      {"empty", u"<notifications-count-limit/>", 3},
      {"zero", u"<notifications-count-limit>0</notifications-count-limit>", 3},
      {"larger than the maximum", u"<notifications-count-limit>10</notifications-count-limit>", 3},
      {"smaller", u"<notifications-count-limit>2</notifications-count-limit>", 2},
      {"negative", u"<notifications-count-limit>-1</notifications-count-limit>", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(reply(byTimeXml(c.fields))).size(), c.count);
  }
}

TEST_F(DataRequestTest, AnEmptyPageIsAnEmptyListWhileTheServerHasHistoryAndTheErrorOnceItHasNone) {
  add(1);
  const std::u16string beforeAll = byTimeXml(u"<timestamp>" + decimal(kT0 - 1) + u"</timestamp>");

  global().serverHistoryAvailable = true;
  hostsim::Xml doc = reply(beforeAll);
  EXPECT_TRUE(ids(doc).empty());
  EXPECT_EQ(doc.text("/notifications/request-context"), u"ctx-time");

  global().serverHistoryAvailable = false;
  LogCapture logs;
  doc = reply(beforeAll);
  EXPECT_EQ(doc.rootName(), u"notification-error");
  EXPECT_EQ(doc.text("/notification-error/request-context"), u"ctx-time");
  EXPECT_EQ(doc.count("/notification-error/error"), 1u);
  EXPECT_EQ(doc.text("/notification-error/error/@code"), u"1");
  EXPECT_EQ(doc.text("/notification-error/error/@desc"), u"No more notifications available");
  EXPECT_TRUE(logs.contains(20, kComponent, u"Sending Notification Limit Reached error"));
  EXPECT_TRUE(logs.contains(10, kComponent,
                            u"Unable to get Notification Data from database for the requested timestamps"));

  // A page that finds something is sent whatever the server holds.
  EXPECT_EQ(ids(reply(byTimeXml(u""))), std::vector<std::u16string>{u"n1"});
}

TEST_F(DataRequestTest, PagingAfterTheLastIdReachesEveryNotificationOnceWhenAThousandShareOneMillisecond) {
  // One newer and one older notification around a thousand of one
  // millisecond; the page size divides none of the counts.
  constexpr int kSame = 1000;
  addAt(u"older", kT0 - 1);
  std::vector<std::u16string> expected{u"newer"};
  for (int i = 0; i < kSame; ++i) addAt(u"s" + decimal(i), kT0);
  for (int i = kSame - 1; i >= 0; --i) expected.push_back(u"s" + decimal(i));  // latest stored first
  addAt(u"newer", kT0 + 1);
  expected.push_back(u"older");

  global().serverHistoryAvailable = true;  // the page after the last is an empty list
  std::vector<std::u16string> seen;
  std::u16string fields = u"<notifications-count-limit>37</notifications-count-limit>";
  for (int page = 0; page < 100; ++page) {
    const hostsim::Xml doc = reply(byTimeXml(fields));
    const std::vector<std::u16string> got = ids(doc);
    if (got.empty()) break;
    EXPECT_LE(got.size(), 37u);
    seen.insert(seen.end(), got.begin(), got.end());
    fields = u"<notifications-count-limit>37</notifications-count-limit><after-notification-id>" + got.back() +
             u"</after-notification-id>";
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(DataRequestTest, APageAfterANotificationKeepsTheFiltersAndIgnoresTheTimeBound) {
  addAt(u"a", kT0, u"chat");
  addAt(u"b", kT0, u"mail");
  addAt(u"c", kT0, u"chat");
  addAt(u"d", kT0 + 5, u"chat");
  addAt(u"x", kT0, u"chat", u"OtherApp");
  addAt(u"y", kT0, u"chat", u"HalvaneDesktopUNC", u"u-42");  // another user's, in every page's range
  const struct {
    const char* name;
    std::u16string fields;
    std::vector<std::u16string> ids;
  } kCases[] = {
      {"after the newest", u"<after-notification-id>d</after-notification-id>", {u"c", u"b", u"a"}},
      {"inside one millisecond", u"<after-notification-id>c</after-notification-id>", {u"b", u"a"}},
      {"with a type filter", u"<type>chat</type><after-notification-id>d</after-notification-id>", {u"c", u"a"}},
      {"the anchor need not match the filter", u"<type>chat</type><after-notification-id>b</after-notification-id>",
       {u"a"}},
      {"the time bound is not used",
       u"<timestamp>" + decimal(kT0 - 100) + u"</timestamp><after-notification-id>d</after-notification-id>",
       {u"c", u"b", u"a"}},
      {"an empty element is no anchor", u"<after-notification-id/>", {u"d", u"c", u"b", u"a"}},
      {"other application", u"<app-id>OtherApp</app-id><after-notification-id>x</after-notification-id>", {}},
  };
  global().serverHistoryAvailable = true;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(reply(byTimeXml(c.fields))), c.ids);
  }
}

TEST_F(DataRequestTest, APageAfterAnIdThatIsNotStoredForTheUserAndApplicationIsTheErrorReply) {
  addAt(u"a", kT0);
  addAt(u"x", kT0, u"chat", u"OtherApp");
  addAt(u"y", kT0, u"chat", u"HalvaneDesktopUNC", u"u-42");
  global().serverHistoryAvailable = true;  // an empty list would say "ask the server"
  const struct {
    const char* name;
    std::u16string fields;
  } kCases[] = {
      {"never stored", u"<after-notification-id>nosuch</after-notification-id>"},
      {"of another application", u"<after-notification-id>x</after-notification-id>"},
      {"of another user", u"<after-notification-id>y</after-notification-id>"},
      {"quote in the id", u"<after-notification-id>a' OR ''='</after-notification-id>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const hostsim::Xml doc = reply(byTimeXml(c.fields));
    EXPECT_EQ(doc.rootName(), u"notification-error");
    EXPECT_EQ(doc.text("/notification-error/request-context"), u"ctx-time");
    EXPECT_EQ(doc.text("/notification-error/error/@code"), u"4");
    EXPECT_EQ(doc.text("/notification-error/error/@desc"), u"Unknown after-notification-id");
    EXPECT_TRUE(logs.contains(40, kComponent, u"No stored notification %s to start the page after"));
  }
}

TEST_F(DataRequestTest, RefusedRequestsSendNothing) {
  add(1);
  const struct {
    const char* name;
    std::u16string xml;
    int32_t level;
    std::u16string line;
  } kCases[] = {
      {"empty requestor", u"<NEMessage action=\"GetDataByID\"><requestor-namespace/></NEMessage>", 40,
       u"Requester NameSpace field found Empty. Cannot process request"},
      {"no requestor", u"<NEMessage action=\"GetDataByTime\"><timestamp>1</timestamp></NEMessage>", 40,
       u"Requester NameSpace field found Empty. Cannot process request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    global().currentRequestor.set(u"before");
    LogCapture logs;
    const uint64_t from = host_->host.mark();
    EXPECT_FALSE(run(c.xml));
    EXPECT_TRUE(logs.contains(c.level, kComponent, c.line));
    // The requestor was recorded before it was checked.
    EXPECT_EQ(global().currentRequestor.get(), u"");
    EXPECT_TRUE(host_->host.messages(hostsim::anyMessage(), from).empty());
  }

  // Text that does not load, and an action that is not a data request.
  LogCapture logs;
  const uint64_t from = host_->host.mark();
  NEDataRequestHandler unparsable(std::make_unique<NErequest>(u"GetDataByID"), global());
  EXPECT_FALSE(unparsable.executeRequest());
  EXPECT_TRUE(logs.contains(50, kComponent, u"Could not create the xml from the arguments xml data"));
  auto other = std::make_unique<NErequest>();
  other->initFromXml(u"<NEMessage action=\"DeleteNotificationsByID\"><requestor-namespace>" +
                     std::u16string(kRequestor) + u"</requestor-namespace></NEMessage>");
  NEDataRequestHandler wrongAction(std::move(other), global());
  EXPECT_FALSE(wrongAction.executeRequest());
  EXPECT_TRUE(host_->host.messages(hostsim::anyMessage(), from).empty());
}

TEST_F(DataRequestTest, CancellingStopsAProfileRefreshInProgressOnly) {
  auto request = std::make_unique<NErequest>();
  request->initFromXml(byIdXml({}));
  request->setRequestorInfo({u"ChatApplet", u"2.1", 0});
  NEDataRequestHandler handler(std::move(request), global());

  global().profileRefreshInProgress = false;
  global().profileRefreshStop = false;
  EXPECT_TRUE(handler.cancelCurrentRequest());
  EXPECT_TRUE(handler.cancelled());
  EXPECT_FALSE(global().profileRefreshStop);

  global().profileRefreshInProgress = true;
  EXPECT_TRUE(handler.cancelCurrentRequest());
  EXPECT_TRUE(global().profileRefreshStop);
  global().profileRefreshInProgress = false;

  // A cancelled data request still runs to its end and answers.
  const uint64_t from = host_->host.mark();
  EXPECT_TRUE(handler.executeRequest());
  EXPECT_EQ(replies(from).size(), 1u);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
