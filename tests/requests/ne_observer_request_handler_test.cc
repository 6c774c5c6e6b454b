// Observer registration requests on a real store, with hostsim playing the
// host behind the engine's real applet: what reaches the registry, what is
// refused, and the registration notice to "UNCEngine".
#include "requests/ne_observer_request_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/real_applet_host.h"
#include "support/xml_shape.h"
#include "requests/ne_request.h"
#include "requests/ne_request_handler_factory.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "support/log_capture.h"
#include "store/user_store_fixture.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::RealAppletHost;
using testing::xmlShape;
using wexa_test::LogCapture;

// Expected component of the handler's own log lines. The store logs under a different name, which
// the wildcard test uses to tell which of them refused.
constexpr char16_t kComponent[] = u"NEObserverRequestHandler";
// Expected from the single registration when type or subtype is NULL_TYPE. The list form must not
// log it, so one test counts it as zero.
constexpr char16_t kNullTypeLine[] = u"Cannot register Observer with Notification Type or SubType field as NULL_TYPE.";

// The handlers work on the process-wide instance, so the tests look at the same registry and
// current requestor that the requests change.
NEGlobalData& global() { return NEGlobalData::instance(); }

// Each test sends requests through run() and then compares two results: the registry rows read
// straight from the database, and the notices that reached the host.
class ObserverRequestTest : public testing::UserStoreFixture {
 protected:
  // The base fixture is set up first, so the store is in place before the host and the applet
  // behind it are created.
  void SetUp() override {
    UserStoreFixture::SetUp();
    host_ = std::make_unique<RealAppletHost>();
  }

  // Runs one request from ChatApplet 2.1 through the handler the factory
  // picks for it.
  bool run(const std::u16string& xml, int32_t requestorFlag = 0) {
    // The text is loaded before the factory is called, because the factory picks the handler from
    // the finished request. The requestor's name, version and flag end up in the SourceID,
    // SourceVersion and External columns.
    auto request = std::make_unique<NErequest>();
    request->initFromXml(xml);
    request->setRequestorInfo({u"ChatApplet", u"2.1", requestorFlag});
    std::unique_ptr<IRequestHandler> handler = createRequestHandler(request, global());
    EXPECT_NE(handler, nullptr);
    // A missing handler has already been recorded as a failure above; the test here avoids calling
    // through null and reports the request as not served.
    return handler != nullptr && handler->executeRequest();
  }

  // "Type|SubType|AppID|Observer|SourceID|SourceVersion|External", sorted.
  std::vector<std::string> rows() {
    // The store's lock is held for as long as its database is used directly. ORDER BY 1 sorts by
    // the joined text, so expectations do not depend on the order of insertion.
    platform::CriticalSectionLock guard(global().localDataManager.lock());
    ValueList values;
    (void)global().localDataManager.database()->queryValues(
        values,
        "SELECT Type || '|' || SubType || '|' || AppID || '|' || Observer || '|' || SourceID || '|' || "
        "SourceVersion || '|' || External FROM NotificationListeners ORDER BY 1");
    return values;
  }

  // Returns what was sent since the host was created for this test, so a test with several
  // registrations sees the notices of all of them.
  std::vector<hostsim::SentMessage> notices() const { return host_->messagesTo(u"UNCEngine"); }

  std::unique_ptr<RealAppletHost> host_;
};

// One row is written per application id, with HalvaneDesktop4 translated to the engine's own id.
// The two rows still lead to a single notice, and the requestor flag 1 passed at the end shows up
// as the last column.
TEST_F(ObserverRequestTest, SingleRegistrationWritesItsRowsAndSendsOneNotice) {
  EXPECT_TRUE(run(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
                  u"<type>chat</type><sub-type>mention</sub-type>"
                  u"<app-ids><app-id>A</app-id><app-id>HalvaneDesktop4</app-id></app-ids>"
                  u"<conditions>x</conditions></NEMessage>",
                  1));
  EXPECT_EQ(rows(), (std::vector<std::string>{"chat|mention|A|Chat.Observer|ChatApplet|2.1|1",
                                              "chat|mention|HalvaneDesktopUNC|Chat.Observer|ChatApplet|2.1|1"}));
  EXPECT_EQ(global().currentRequestor.get(), u"Chat.Observer");

  const std::vector<hostsim::SentMessage> sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, u"RegisterObservers");
  EXPECT_EQ(sent[0].targetName, u"UNCEngine");
  EXPECT_EQ(sent[0].targetVersion, u"1.0");
  // The notice names the type and subtype but neither the observer nor the application ids.
  EXPECT_EQ(xmlShape(sent[0].data),
            "data{observersList{type\"chat\" subtype\"mention\"} namespace\"OnReceivingNotification\"}");
}

// An empty subtype is stored as ALL_NOTIFICATION, and without app-ids the row goes under the
// engine's own id.
TEST_F(ObserverRequestTest, SingleRegistrationWithoutAppIdsUsesTheEnginesApplicationId) {
  LogCapture logs;
  EXPECT_TRUE(run(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
                  u"<type>chat</type><sub-type/></NEMessage>"));
  EXPECT_EQ(rows(), std::vector<std::string>{"chat|ALL_NOTIFICATION|HalvaneDesktopUNC|Chat.Observer|ChatApplet|2.1|0"});
  EXPECT_TRUE(logs.contains(10, kComponent, u"Observer Registered Successfully"));
  // A missing conditions element is noted in the log but does not stop the registration.
  EXPECT_TRUE(logs.anyMessageContains(u"\"/NEMessage/conditions\" field absent"));
  // The notice names the type and subtype as they were asked for.
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(xmlShape(notices()[0].data),
            "data{observersList{type\"chat\" subtype} namespace\"OnReceivingNotification\"}");
}

// The requestor column shows the order of steps: the current requestor is replaced before the
// request is checked, so even a refused request changes it, and one without a namespace leaves it
// empty.
TEST_F(ObserverRequestTest, RefusedSingleRegistrationsTouchNothingAndSendNothing) {
  const struct {
    std::u16string xml;
    std::u16string line;
    std::u16string requestor;
  } kCases[] = {
      {u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
       u"<type>NULL_TYPE</type><sub-type>mention</sub-type></NEMessage>",
       kNullTypeLine, u"Chat.Observer"},
      {u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
       u"<type>chat</type><sub-type>NULL_TYPE</sub-type></NEMessage>",
       kNullTypeLine, u"Chat.Observer"},
      {u"<NEMessage action=\"RegisterObserver\"><observer-namespace/><type>chat</type></NEMessage>",
       u"Observer NameSpace field found Empty. Cannot process request", u""},
      {u"<NEMessage action=\"RegisterObserver\"><type>chat</type></NEMessage>",
       u"Observer NameSpace field found Empty. Cannot process request", u""},
  };
  for (const auto& c : kCases) {
    // A known value is put in before each case, so an empty result proves that the request
    // overwrote it and not that it was empty from the start.
    global().currentRequestor.set(u"before");
    LogCapture logs;
    EXPECT_FALSE(run(c.xml));
    EXPECT_TRUE(logs.contains(40, kComponent, c.line));
    EXPECT_EQ(global().currentRequestor.get(), c.requestor);
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(notices().empty());
}

// The four entries give three rows: two for the first with its two application ids, none for the
// two with a NULL_TYPE, and one for the last under the engine's own id.
TEST_F(ObserverRequestTest, ListRegistrationSkipsNullTypesAndSendsNoNotice) {
  LogCapture logs;
  EXPECT_TRUE(run(u"<NEMessage action=\"RegisterObservers\"><observer-namespace>Mail.Observer</observer-namespace>"
                  u"<Observers>"
                  u"<Observer><type>mail</type><sub-type>new</sub-type>"
                  u"<app-ids><app-id>A</app-id><app-id>B</app-id></app-ids></Observer>"
                  u"<Observer><type>NULL_TYPE</type><sub-type>new</sub-type></Observer>"
                  u"<Observer><type>mail</type><sub-type>NULL_TYPE</sub-type></Observer>"
                  u"<Observer><type>mail</type><sub-type>flagged</sub-type></Observer>"
                  u"</Observers></NEMessage>"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"mail|flagged|HalvaneDesktopUNC|Mail.Observer|ChatApplet|2.1|0",
                                              "mail|new|A|Mail.Observer|ChatApplet|2.1|0",
                                              "mail|new|B|Mail.Observer|ChatApplet|2.1|0"}));
  // A NULL_TYPE entry in a list is passed over without the error line that the single form logs,
  // and the request still succeeds.
  EXPECT_EQ(logs.count(kNullTypeLine), 0u);
  EXPECT_TRUE(logs.contains(10, kComponent, u"Observers Registered Successfully"));
  EXPECT_TRUE(notices().empty());

  // Every entry skipped: the store is still asked, with an empty list.
  EXPECT_TRUE(run(u"<NEMessage action=\"RegisterObservers\"><observer-namespace>Mail.Observer</observer-namespace>"
                  u"<Observers><Observer><type>NULL_TYPE</type></Observer></Observers></NEMessage>"));
  // The three rows written before are still there, so an empty list neither adds nor removes
  // anything.
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_TRUE(notices().empty());
}

// The refusals for bad input come first because the store is closed afterwards and is not opened
// again in this test.
TEST_F(ObserverRequestTest, ListRegistrationOutcomes) {
  const struct {
    std::u16string xml;
    bool result;
    int32_t level;
    std::u16string line;
  } kCases[] = {
      {u"<NEMessage action=\"RegisterObservers\"><observer-namespace>M</observer-namespace><Observers/></NEMessage>",
       false, 40, u"Observer list empty"},
      {u"<NEMessage action=\"RegisterObservers\"><Observers><Observer><type>t</type></Observer></Observers>"
       u"</NEMessage>",
       false, 40, u"Observers NameSpace field found Empty. Cannot process request"},
  };
  // The namespace and the list are both required: either one missing makes the request fail with
  // its own line at level 40.
  for (const auto& c : kCases) {
    LogCapture logs;
    EXPECT_EQ(run(c.xml), c.result);
    EXPECT_TRUE(logs.contains(c.level, kComponent, c.line)) << vosk::toUtf8(c.line);
  }

  // A store that is not open refuses the list; the request still counts as served.
  global().localDataManager.closeDatabase();
  LogCapture logs;
  // With the same closed store the list form returns true, while the single registration and the
  // unregistration below return false. In the list form the failure is therefore visible only in
  // the log.
  EXPECT_TRUE(run(u"<NEMessage action=\"RegisterObservers\"><observer-namespace>M</observer-namespace>"
                  u"<Observers><Observer><type>t</type><sub-type>s</sub-type></Observer></Observers></NEMessage>"));
  EXPECT_TRUE(logs.contains(40, kComponent, u"Unable to complete Observers Registration"));
  EXPECT_FALSE(run(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>M</observer-namespace>"
                   u"<type>t</type><sub-type>s</sub-type></NEMessage>"));
  EXPECT_TRUE(logs.contains(40, kComponent, u"Unable to complete Observer Registration"));
  EXPECT_FALSE(run(u"<NEMessage action=\"UnregisterObserver\"><observer-namespace>M</observer-namespace>"
                   u"<type>t</type><sub-type>s</sub-type></NEMessage>"));
  EXPECT_TRUE(logs.contains(40, kComponent, u"Unable to complete Observer Un-Registration"));
  EXPECT_TRUE(notices().empty());
}

// Two subtypes are registered for the same observer, so the remaining row shows that the removal
// matches on the subtype and does not take every row of the observer.
TEST_F(ObserverRequestTest, UnregistrationRemovesTheRowsOfThatSourceAndSendsNoNotice) {
  ASSERT_TRUE(run(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
                  u"<type>chat</type><sub-type>mention</sub-type></NEMessage>"));
  ASSERT_TRUE(run(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
                  u"<type>chat</type><sub-type>reply</sub-type></NEMessage>"));
  // Both registrations above have sent a notice of their own. The mark lets the check at the end
  // look only at messages sent after this point.
  const uint64_t mark = host_->host.mark();

  LogCapture logs;
  EXPECT_TRUE(run(u"<NEMessage action=\"UnregisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
                  u"<type>chat</type><sub-type>mention</sub-type></NEMessage>"));
  EXPECT_TRUE(logs.contains(30, kComponent, u"Processing UnRegister Request"));
  EXPECT_TRUE(logs.contains(20, kComponent, u"Observer UnRegistered Successfully"));
  EXPECT_EQ(rows(), std::vector<std::string>{"chat|reply|HalvaneDesktopUNC|Chat.Observer|ChatApplet|2.1|0"});

  // NULL_TYPE is no reason to refuse an unregistration: it matches no row.
  EXPECT_TRUE(run(u"<NEMessage action=\"UnregisterObserver\"><observer-namespace>Chat.Observer</observer-namespace>"
                  u"<type>NULL_TYPE</type><sub-type>reply</sub-type></NEMessage>"));
  // The request succeeds although nothing was removed: the row for chat and reply stays, because
  // its type is not NULL_TYPE.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(host_->host.messages(hostsim::sentTo(u"UNCEngine", u"*"), mark).empty());
}

TEST_F(ObserverRequestTest, WildcardRulesThroughRequests) {
  // Observer and application id are fixed and only type and subtype vary, so the registrations
  // compete for the same place in the registry.
  const auto registerFor = [this](const std::u16string& type, const std::u16string& subtype) {
    return run(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>O</observer-namespace><type>" + type +
               u"</type><sub-type>" + subtype + u"</sub-type><app-ids><app-id>A</app-id></app-ids></NEMessage>");
  };
  ASSERT_TRUE(registerFor(u"T", u"S"));
  // Registering for every subtype replaces the narrower row for S, so one row remains instead of
  // two.
  ASSERT_TRUE(registerFor(u"T", u""));
  EXPECT_EQ(rows(), std::vector<std::string>{"T|ALL_NOTIFICATION|A|O|ChatApplet|2.1|0"});

  LogCapture logs;
  // After the wildcard a single subtype adds nothing and is turned down. The handler still returns
  // true, so the log line and the unchanged row count are what show the refusal.
  EXPECT_TRUE(registerFor(u"T", u"S2"));  // refused by the registry, which reports no failure
  EXPECT_TRUE(logs.contains(
      40, u"NELocalDataManager",
      u"Observer: %s is already registered for ALL_NOTIFICATION subType. Cannot register Observer for another subtype"));
  EXPECT_EQ(rows().size(), 1u);
}

// Both handlers are built directly, without the factory, so that they can be given requests in a
// form or with an action they must refuse themselves.
TEST_F(ObserverRequestTest, UnparsableTextAndForeignActions) {
  LogCapture logs;
  auto request = std::make_unique<NErequest>(u"RegisterObserver");
  request->initFromXml(u"<NEMessage");
  // Set again after the broken text is loaded, so that the request carries an action this handler
  // serves and the refusal comes from the XML.
  request->setAction(u"RegisterObserver");
  NEObserverRequestHandler unparsable(std::move(request), global());
  EXPECT_FALSE(unparsable.executeRequest());
  EXPECT_TRUE(logs.contains(50, kComponent, u"Could not create the xml from the arguments xml data"));

  // The action is read from the well-formed text and is not one of the observer actions. This
  // handler reports that at level 40 and leaves the registry empty.
  auto foreign = std::make_unique<NErequest>();
  foreign->initFromXml(u"<NEMessage action=\"GetDataByID\"/>");
  NEObserverRequestHandler handler(std::move(foreign), global());
  EXPECT_FALSE(handler.executeRequest());
  EXPECT_TRUE(logs.contains(40, kComponent, u"Requested Incorrect Action. Not able to handle request"));
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
