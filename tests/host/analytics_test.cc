/*
 * Checks how an analytics event is turned into XML and how it leaves through the host. The payload
 * tests fill an AnalyticsEvent, build one of its two forms through ets() or ingest(), and compare
 * the whole text that xmlShape makes of it, so names, values and order all count. The ETS form
 * gives the code and the optional fields elements of their own; the ingest form turns them into
 * further eventParam entries and adds context parameters. The sending tests call
 * sendAnalyticsEvent and read back what a simulated host recorded.
 */
#include "host/analytics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/real_applet_host.h"
#include "support/xml_shape.h"

namespace zendrel::NotificationEngine {
namespace {

using testing::RealAppletHost;
using testing::xmlShape;

// The context parameters the ingest form adds by itself. They stand last and, unlike the event's
// own parameters, carry no "hvd." prefix.
const std::string kDefaultContext =
    "eventParam[name=event.workflow]\"Debug\" eventParam[name=event.subtype]\"log\" "
    "eventParam[name=event.subcategory]\"HVD\" eventParam[name=event.type]\"debug\"";

// EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. If
// building fails, the failure is recorded and the shape of whatever is in xml is still returned.
std::string ets(const AnalyticsEvent& event) {
  std::u16string xml;
  EXPECT_TRUE(buildEtsPayload(event, xml));
  return xmlShape(xml);
}

std::string ingest(const AnalyticsEvent& event) {
  std::u16string xml;
  EXPECT_TRUE(buildIngestPayload(event, xml));
  return xmlShape(xml);
}

TEST(AnalyticsEventTest, AddingNeedsBothTexts) {
  AnalyticsEvent event(u"E");
  EXPECT_FALSE(event.addParameter(nullptr, u"v"));
  EXPECT_FALSE(event.addParameter(u"n", nullptr));
  EXPECT_FALSE(event.addContextParameter(nullptr, u"v"));
  // A refused call must not leave a half-filled parameter behind.
  EXPECT_TRUE(event.parameters.empty());
  EXPECT_TRUE(event.contextParameters.empty());
  EXPECT_TRUE(event.addParameter(u"n", u""));  // an empty text is a text
  EXPECT_EQ(event.parameters.size(), 1u);
}

TEST(AnalyticsPayloadTest, OfflineReportInBothForms) {
  AnalyticsEvent event(u"ZAMP_NOTIFICATIONS_OFFLINE");
  ASSERT_TRUE(event.addParameter(u"Reason", u"DB_INIT_FAILURE"));
  EXPECT_EQ(ets(event),
            "event{eventCode\"ZAMP_NOTIFICATIONS_OFFLINE\" "
            "eventParamData{eventParam[name=Reason]\"DB_INIT_FAILURE\"}}");
  // The event's own parameters come first here and gain the prefix, so Reason becomes hvd.Reason;
  // the code follows them as hvd.event_code.
  EXPECT_EQ(ingest(event),
            "event{eventParamData{eventParam[name=hvd.Reason]\"DB_INIT_FAILURE\" "
            "eventParam[name=hvd.event_code]\"ZAMP_NOTIFICATIONS_OFFLINE\" " +
                kDefaultContext + "}}");
}

TEST(AnalyticsPayloadTest, EventWithoutParametersOrCode) {
  // An empty code is no error: both builders still return true, and the code's element or entry
  // stays in place without a text.
  const struct {
    std::u16string code;
    std::string ets;
    std::string ingest;
  } kCases[] = {
      {u"E1", "event{eventCode\"E1\" eventParamData}",
       "event{eventParamData{eventParam[name=hvd.event_code]\"E1\" " + kDefaultContext + "}}"},
      {u"", "event{eventCode eventParamData}",
       "event{eventParamData{eventParam[name=hvd.event_code] " + kDefaultContext + "}}"},
  };
  for (const auto& c : kCases) {
    const AnalyticsEvent event(c.code);
    EXPECT_EQ(ets(event), c.ets);
    EXPECT_EQ(ingest(event), c.ingest);
  }
}

TEST(AnalyticsPayloadTest, OptionalFieldsInTheirOrder) {
  // The fields are set in the reverse of the order expected in the output, blob first and
  // eventSubCode last, so a builder that followed the order of assignment would fail.
  AnalyticsEvent event(u"E");
  event.blob = u"b";
  event.userTID = u"t";
  event.eventReqActionCode = u"a";
  event.userGuid = u"g";
  event.eventSubCode = u"s";
  ASSERT_TRUE(event.addParameter(u"p", u"1"));
  EXPECT_EQ(ets(event),
            "event{eventCode\"E\" eventSubCode\"s\" userGuid\"g\" eventReqActionCode\"a\" userTID\"t\" blob\"b\" "
            "eventParamData{eventParam[name=p]\"1\"}}");
  // The parameter p is added last but comes before the code and the optional fields. eventSubCode
  // is the one optional field renamed, to event_subcode.
  EXPECT_EQ(ingest(event),
            "event{eventParamData{eventParam[name=hvd.p]\"1\" eventParam[name=hvd.event_code]\"E\" "
            "eventParam[name=hvd.event_subcode]\"s\" eventParam[name=hvd.userGuid]\"g\" "
            "eventParam[name=hvd.eventReqActionCode]\"a\" eventParam[name=hvd.userTID]\"t\" "
            "eventParam[name=hvd.blob]\"b\" " +
                kDefaultContext + "}}");
}

TEST(AnalyticsPayloadTest, DefaultContextOnlyWhenTheEventBringsTooLittle) {
  // The defaults are added whole, not topped up: one own context parameter plus four defaults
  // gives five. With four of its own, as below, the event gets none.
  AnalyticsEvent few(u"E");
  ASSERT_TRUE(few.addContextParameter(u"ctx", u"1"));
  EXPECT_EQ(ingest(few),
            "event{eventParamData{eventParam[name=hvd.event_code]\"E\" eventParam[name=ctx]\"1\" " + kDefaultContext +
                "}}");

  AnalyticsEvent enough(u"E");
  for (const char16_t* name : {u"c1", u"c2", u"c3", u"c4"}) ASSERT_TRUE(enough.addContextParameter(name, u"v"));
  EXPECT_EQ(ingest(enough),
            "event{eventParamData{eventParam[name=hvd.event_code]\"E\" eventParam[name=c1]\"v\" "
            "eventParam[name=c2]\"v\" eventParam[name=c3]\"v\" eventParam[name=c4]\"v\"}}");
}

// The prefixed entries and the defaults belong to the output alone. Were they stored in the event,
// a second build would repeat them.
TEST(AnalyticsPayloadTest, BuildingLeavesTheEventAsItWas) {
  AnalyticsEvent event(u"E");
  ASSERT_TRUE(event.addParameter(u"Reason", u"x"));
  const std::string first = ingest(event);
  EXPECT_EQ(ingest(event), first);
  EXPECT_EQ(event.parameters.size(), 1u);
  EXPECT_TRUE(event.contextParameters.empty());
}

TEST(AnalyticsPayloadTest, TextsAreEscaped) {
  // The expected shape shows the plain characters. Written raw into the payload, a text such as
  // <E&> would not be well-formed XML.
  AnalyticsEvent event(u"<E&>");
  ASSERT_TRUE(event.addParameter(u"a\"b", u"<v&\"'>"));
  EXPECT_EQ(ets(event), "event{eventCode\"<E&>\" eventParamData{eventParam[name=a\"b]\"<v&\"'>\"}}");
}

TEST(SendAnalyticsEventTest, EtsThenIngestOneWayToTheAnalyticsComponentWithParametersByName) {
  RealAppletHost host;
  std::map<std::u16string, std::u16string> parameters;
  // Inserted out of order on purpose. The map sorts by code unit, so the capital A puts Alpha
  // before beta and zeta in both payloads.
  parameters.emplace(u"zeta", u"3");
  parameters.emplace(u"Alpha", u"1");
  parameters.emplace(u"beta", u"2");
  sendAnalyticsEvent(u"E", parameters);

  const auto sent = host.all();
  // ASSERT, because sent[0] and sent[1] are read below.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) {
    EXPECT_EQ(m.targetType, u"Applet");
    EXPECT_EQ(m.targetName, u"Analytics_CoreExt");
    EXPECT_EQ(m.targetVersion, u"1.0");
    EXPECT_EQ(m.oneWay, 1);
  }
  EXPECT_EQ(sent[0].name, u"zamp.analytics.ets.sendEvent");
  EXPECT_EQ(xmlShape(sent[0].data),
            "event{eventCode\"E\" eventParamData{eventParam[name=Alpha]\"1\" eventParam[name=beta]\"2\" "
            "eventParam[name=zeta]\"3\"}}");
  EXPECT_EQ(sent[1].name, u"zamp.analytics.ingest.sendEvent");
  EXPECT_EQ(xmlShape(sent[1].data),
            "event{eventParamData{eventParam[name=hvd.Alpha]\"1\" eventParam[name=hvd.beta]\"2\" "
            "eventParam[name=hvd.zeta]\"3\" eventParam[name=hvd.event_code]\"E\" " +
                kDefaultContext + "}}");
}

TEST(SendAnalyticsEventTest, NoSendCallbackLosesTheEventQuietly) {
  hostsim::Host host;
  host.attach(testing::realAppletEntryPoints());
  hostsim::InitOptions options;
  // Only sending is switched off; the host still receives log lines, which the wait and the last
  // check rely on.
  options.sendCallback = false;
  host.initialize(hostsim::argumentsXml(), options);
  // The worker thread logs once when it starts, then stays quiet.
  ASSERT_TRUE(host.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), std::chrono::seconds(5)));
  // Taken after the worker's line has arrived; a mark taken earlier could let that line fail the
  // check for an empty log.
  const uint64_t from = host.mark();
  sendAnalyticsEvent(u"E", {{u"Reason", u"x"}});
  EXPECT_TRUE(host.messages(hostsim::anyMessage(), from).empty());
  EXPECT_TRUE(host.logLines(hostsim::anyLog(), from).empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
