#include "requests/ne_base_request_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "state/ne_global_data.h"
#include "support/log_capture.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kFieldAbsent[] = u"\"%s\" field absent";

// A request that reports its own destruction.
class TrackedRequest : public NErequest {
 public:
  explicit TrackedRequest(bool* destroyed) : destroyed_(destroyed) {}
  ~TrackedRequest() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

class ProbeHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;
  bool executeRequest() override { return true; }

  using NEBaseRequestHandler::getAppId;
  using NEBaseRequestHandler::getAppIds;
  using NEBaseRequestHandler::getFieldValue;
  using NEBaseRequestHandler::loadRequestXml;
  using NEBaseRequestHandler::makeObserverTarget;
  using NEBaseRequestHandler::recordRequestor;
};

std::unique_ptr<ProbeHandler> handlerFor(const std::u16string& xml, RequestorInfo info = {}) {
  auto request = std::make_unique<NErequest>();
  request->initFromXml(xml);
  request->setRequestorInfo(std::move(info));
  return std::make_unique<ProbeHandler>(std::move(request), NEGlobalData::instance());
}

vosk::XMLParser& load(vosk::XMLParser& parser, const std::u16string& xml) {
  EXPECT_TRUE(parser.initWithXMLString(xml));
  return parser;
}

TEST(NEBaseRequestHandlerTest, GetFieldValueLogsOnlyAnAbsentField) {
  wexa_test::LogCapture logs;
  auto handler = handlerFor(u"<NEMessage action=\"GetDataByID\"/>");
  vosk::XMLParser parser;
  load(parser, u"<NEMessage><requestor-namespace>ns.one</requestor-namespace><empty/></NEMessage>");

  std::u16string value = u"old";
  handler->getFieldValue(parser, u"/NEMessage/requestor-namespace", value);
  EXPECT_EQ(value, u"ns.one");
  handler->getFieldValue(parser, u"/NEMessage/empty", value);
  EXPECT_EQ(value, u"");
  EXPECT_EQ(logs.count(kFieldAbsent), 0u);

  value = u"old";
  handler->getFieldValue(parser, u"/NEMessage/request-context", value);
  EXPECT_EQ(value, u"");
  EXPECT_TRUE(logs.contains(20, u"NEBaseRequestHandler", kFieldAbsent));
  EXPECT_TRUE(logs.anyMessageContains(u"\"/NEMessage/request-context\" field absent"));
}

TEST(NEBaseRequestHandlerTest, GetAppIdDefaultsAndMapsTheOlderId) {
  const struct {
    std::u16string xml;
    std::u16string appId;
    bool logged;
  } kCases[] = {
      {u"<NEMessage/>", u"HalvaneDesktopUNC", true},
      {u"<NEMessage><app-id/></NEMessage>", u"", false},
      {u"<NEMessage><app-id>HalvaneDesktop4</app-id></NEMessage>", u"HalvaneDesktopUNC", false},
      {u"<NEMessage><app-id>OtherApp</app-id></NEMessage>", u"OtherApp", false},
      {u"<NEMessage><app-id>halvanedesktop4</app-id></NEMessage>", u"halvanedesktop4", false},
  };
  auto handler = handlerFor(u"<NEMessage action=\"GetDataByID\"/>");
  for (const auto& c : kCases) {
    wexa_test::LogCapture logs;
    vosk::XMLParser parser;
    load(parser, c.xml);
    std::u16string appId = u"old";
    EXPECT_TRUE(handler->getAppId(parser, u"/NEMessage/app-id", appId));
    EXPECT_EQ(appId, c.appId);
    EXPECT_EQ(logs.count(kFieldAbsent), c.logged ? 1u : 0u);
  }
}

TEST(NEBaseRequestHandlerTest, GetAppIdsReadsEveryElementInOrder) {
  const struct {
    std::u16string xml;
    std::vector<std::u16string> appIds;
  } kCases[] = {
      {u"<NEMessage/>", {u"HalvaneDesktopUNC"}},
      {u"<NEMessage><app-ids/></NEMessage>", {u"HalvaneDesktopUNC"}},
      {u"<NEMessage><app-ids><app-id>HalvaneDesktop4</app-id><app-id>Other</app-id></app-ids></NEMessage>",
       {u"HalvaneDesktopUNC", u"Other"}},
      {u"<NEMessage><app-ids><app-id/><app-id>Other</app-id></app-ids></NEMessage>", {u"", u"Other"}},
  };
  auto handler = handlerFor(u"<NEMessage action=\"RegisterObserver\"/>");
  for (const auto& c : kCases) {
    vosk::XMLParser parser;
    load(parser, c.xml);
    std::vector<std::u16string> appIds = {u"kept"};
    EXPECT_TRUE(handler->getAppIds(parser, u"/NEMessage/app-ids/app-id", u"app-id", appIds));
    std::vector<std::u16string> expected = {u"kept"};
    expected.insert(expected.end(), c.appIds.begin(), c.appIds.end());
    EXPECT_EQ(appIds, expected);
  }
}

TEST(NEBaseRequestHandlerTest, GetAppIdsReadsTheIndexedObserverForm) {
  auto handler = handlerFor(u"<NEMessage action=\"RegisterObservers\"/>");
  vosk::XMLParser parser;
  load(parser,
       u"<NEMessage><Observers>"
       u"<Observer><app-ids><app-id>A</app-id></app-ids></Observer>"
       u"<Observer><app-ids><app-id>B</app-id><app-id>HalvaneDesktop4</app-id></app-ids></Observer>"
       u"</Observers></NEMessage>");
  std::vector<std::u16string> second;
  handler->getAppIds(parser, u"/NEMessage/Observers/Observer[1]/app-ids/app-id", u"app-id", second);
  EXPECT_EQ(second, (std::vector<std::u16string>{u"B", u"HalvaneDesktopUNC"}));
}

TEST(NEBaseRequestHandlerTest, AddressesRepliesWithTheRequestsRoutingValues) {
  auto handler = handlerFor(u"<NEMessage action=\"GetDataByID\"/>", {u"SenderApplet", u"3.2", 1});
  const ObserverTarget target = handler->makeObserverTarget(u"reply.ns");
  EXPECT_EQ(target.observerNamespace, u"reply.ns");
  EXPECT_EQ(target.sourceId, u"SenderApplet");
  EXPECT_EQ(target.sourceVersion, u"3.2");
  EXPECT_EQ(target.requestorFlag, 1);

  handler->recordRequestor(u"reply.ns");
  EXPECT_EQ(NEGlobalData::instance().currentRequestor.get(), u"reply.ns");
}

TEST(NEBaseRequestHandlerTest, LoadRequestXmlReportsAnUnreadableRequestWithTheHandlersComponent) {
  wexa_test::LogCapture logs;
  auto good = handlerFor(u"<NEMessage action=\"GetDataByID\"><app-id>X</app-id></NEMessage>");
  vosk::XMLParser parser;
  ASSERT_TRUE(good->loadRequestXml(parser, u"ProbeHandler"));
  EXPECT_TRUE(parser.nodeExistsXQuery(u"/NEMessage/app-id"));

  auto bad = handlerFor(u"<NEMessage action=\"GetDataByID\">");
  vosk::XMLParser other;
  EXPECT_FALSE(bad->loadRequestXml(other, u"ProbeHandler"));
  EXPECT_TRUE(logs.contains(50, u"ProbeHandler", u"Could not create the xml from the arguments xml data"));
}

TEST(NEBaseRequestHandlerTest, DestroyingTheHandlerDestroysItsRequest) {
  bool destroyed = false;
  auto request = std::make_unique<TrackedRequest>(&destroyed);
  auto handler = std::make_unique<ProbeHandler>(std::move(request), NEGlobalData::instance());
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(handler->cancelCurrentRequest());
  handler.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
