// The intake limits end to end: the real plug-in loaded through its exports
// by hostsim, its worker thread and a real database in a temporary local
// application data folder. A request beyond a limit is refused as a whole,
// answered with the error reply where it names a namespace, and takes no
// one's place; one at the limit is served.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/ne_intake_limits.h"
#include "hostsim/host.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::profileXml;

using namespace std::chrono_literals;

// An upper limit handed to the waits of this test; it is no pause.
constexpr auto kBound = 20s;
// The unformatted log text: refusals are looked up by this format whatever is filled in, and the
// filled-in text is compared separately. The first %s takes the name of the limit, the second the
// sender's id.
constexpr char16_t kRefused[] = u"Refused engine message beyond the intake limits (%s) from: %s";

// With n = 0 the result is empty. The space is reserved up front, so a list at the bound is built
// without copying the text again as it grows.
std::u16string repeat(const std::u16string& unit, std::size_t n) {
  std::u16string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The three values go into the XML unescaped, so callers must pass text without markup characters.
// The request context is fixed to "ctx", which the refusal test expects to find again in the error
// reply.
std::u16string postXml(const std::u16string& type, const std::u16string& payload, const std::u16string& ack) {
  return u"<NEMessage action=\"PostNotification\"><notification><type>" + type +
         u"</type><sub-type>mention</sub-type><payload>" + payload +
         u"</payload></notification><additional-info><request-context>ctx</request-context><ack-namespace>" + ack +
         u"</ack-namespace></additional-info></NEMessage>";
}

// All entries carry the same id "{N}": the list bound is about the number of entries, not about
// how many different ids they name.
std::u16string byIdXml(const std::u16string& requestor, std::size_t ids) {
  return u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + requestor +
         u"</requestor-namespace><request-context>ctx</request-context><notification-ids>" +
         repeat(u"<notification-id>{N}</notification-id>", ids) + u"</notification-ids></NEMessage>";
}

// `ns` serves two purposes: it is the name to be registered and also where an error reply would
// go. That is why a case with an overlong `ns` expects no answer, while one with an overlong type
// does.
std::u16string registerXml(const std::u16string& ns, const std::u16string& type) {
  return u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + ns + u"</observer-namespace><type>" + type +
         u"</type><sub-type>s</sub-type><request-context>ctx</request-context></NEMessage>";
}

// Gives the tests a running engine with "u-1" signed in and a data folder of their own, so that
// nothing stored by one test can show up in the pages of another.
class IntakeLimitsE2eTest : public wexa_test::PluginTest {
 protected:
  void SetUp() override {
    // Comes before the engine starts, because the database has to be created in the temporary
    // folder.
    dir_.useAsLocalAppData();
    PluginTest::SetUp();
    ASSERT_TRUE(wexa_test::startEngine(host_, kBound));
    // The acknowledgement and the pages the tests wait for need a signed-in user; without one the
    // requests would stay in the queue until the bound ran out.
    ASSERT_TRUE(wexa_test::signInThroughHost(host_, profileXml(u"u-1"), kBound).has_value());
  }
  // Stops the engine while `dir_` still exists; the member is destroyed with the fixture, after
  // TearDown.
  void TearDown() override { host_.shutdown(); }

  // The reply text is expected to be empty for refused requests too. A refusal therefore shows in
  // the log and in the error message, not in what the call returns.
  void send(const std::u16string& sender, const std::u16string& xml) {
    EXPECT_EQ(host_.deliver({.sourceId = sender, .sourceVersion = u"1.0", .name = u"zamp.notifications", .data = xml})
                  .text,
              u"");
  }

  wexa_test::TempDir dir_;
};

TEST_F(IntakeLimitsE2eTest, ARequestBeyondALimitIsRefusedAndAnsweredWithTheErrorReply) {
  // One character beyond the bound, the smallest length that must be refused. It is used as a type
  // and as a namespace, which share the limit reported as "name length".
  const std::u16string longName(intake::kMaxNameChars + 1, u'n');
  // The "message" case puts kMaxMessageChars into the payload alone, so the markup around it takes
  // the whole text over the limit. It is reported as "message size", and although it names App.Ack
  // no answer is expected.
  const struct {
    const char* label;
    std::u16string xml;
    const char16_t* limit;
    std::u16string answerTo;  // empty: nobody to answer
  } kCases[] = {
      {"payload", postXml(u"chat", std::u16string(intake::kMaxPayloadChars + 1, u'p'), u"App.Ack"), u"payload size",
       u"App.Ack"},
      {"type", postXml(longName, u"p", u"App.Ack"), u"name length", u"App.Ack"},
      {"observer namespace", registerXml(longName, u"chat"), u"name length", u""},
      {"registered type", registerXml(u"App.Observer", longName), u"name length", u"App.Observer"},
      {"id list", byIdXml(u"App.Panel", intake::kMaxListEntries + 1), u"list length", u"App.Panel"},
      {"message", postXml(u"chat", std::u16string(intake::kMaxMessageChars, u'p'), u"App.Ack"), u"message size",
       u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case, so that the counts below see the log lines and messages of this
    // request alone.
    const uint64_t from = host_.mark();
    send(u"App", c.xml);
    const auto refused = host_.logLines(hostsim::logFormat(kRefused), from);
    // Exactly one line per request. The ASSERT also ends the test before refused[0] would be read
    // from an empty list.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 40);
    EXPECT_EQ(refused[0].text, u"Refused engine message beyond the intake limits (" + std::u16string(c.limit) +
                                   u") from: App");
    // Refused on the host's thread, before the queue: the answer (if any)
    // is there when processMessage returns, and nothing else is sent.
    const auto sent = host_.messages(hostsim::anyMessage(), from);
    // Nothing at all may leave the engine here, to no receiver, since the list was taken with
    // anyMessage().
    if (c.answerTo.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].name, c.answerTo);
      EXPECT_EQ(sent[0].targetName, u"App");
      EXPECT_EQ(sent[0].xml().text("/notification-error/error/@code"), u"2");
      // The context the sender put into its request comes back, so it can tell which of its
      // requests failed.
      EXPECT_EQ(sent[0].xml().text("/notification-error/request-context"), u"ctx");
    }
    // The intake logs this line for a message whose action it looks at. Its absence shows that the
    // limits are checked earlier than that.
    EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"The message with type: %s has arrived to NE with requestAction = %s"),
                               from)
                    .empty());
  }

  // Nothing of them was stored or registered: the type "chat" holds nothing.
  const uint64_t from = host_.mark();
  // The "payload" and "message" cases posted under the type "chat", so a post of theirs that got
  // through would be listed in this page.
  send(u"App", u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>App.Panel</requestor-namespace>"
               u"<type>chat</type></NEMessage>");
  const auto page = host_.waitForMessage(hostsim::sentTo(u"App", u"App.Panel"), kBound, from);
  // The page must really arrive: an empty list proves something only if the engine still answers
  // after the six refusals.
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->xml().texts("/notifications/notification/notification-id").empty());
}

TEST_F(IntakeLimitsE2eTest, ARequestAtTheLimitsIsServed) {
  // Type and payload are both exactly as long as allowed, in one post. Together with the cases one
  // character longer this pins the bounds as inclusive.
  const std::u16string type(intake::kMaxNameChars, u't');
  const std::u16string payload(intake::kMaxPayloadChars, u'p');
  uint64_t from = host_.mark();
  send(u"App", postXml(type, payload, u"App.Ack"));
  const auto ack = host_.waitForMessage(hostsim::sentTo(u"App", u"App.Ack"), kBound, from);
  ASSERT_TRUE(ack.has_value());
  // The id is assigned by the engine and known only from the acknowledgement; the fetch below
  // needs it.
  const std::u16string id = ack->xml().text("/NEMessage/notification-id");
  ASSERT_FALSE(id.empty());

  from = host_.mark();
  // kMaxListEntries - 1 ids that match nothing plus the real one make a list of exactly the bound.
  // The real id stands last, so the list has to be read to its end to find it.
  send(u"App", u"<NEMessage action=\"GetDataByID\"><requestor-namespace>App.Panel</requestor-namespace>"
               u"<notification-ids>" +
                   repeat(u"<notification-id>{NONE}</notification-id>", intake::kMaxListEntries - 1) +
                   u"<notification-id>" + id + u"</notification-id></notification-ids></NEMessage>");
  const auto reply = host_.waitForMessage(hostsim::sentTo(u"App", u"App.Panel"), kBound, from);
  ASSERT_TRUE(reply.has_value());
  // A payload cut on its way into or out of the database would come back shorter.
  EXPECT_EQ(reply->xml().text("/notifications/notification/payload").size(), payload.size());
  // Mark 0 covers the log from its beginning, the start and the sign-in included.
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(kRefused), 0).empty());
}

// Every list of every request format counts against the list bound: one
// entry beyond it refuses the request, as many as it allows pass the intake.
// A list that an element carries is counted element by element.
TEST_F(IntakeLimitsE2eTest, EveryListOfEveryRequestFormatIsBounded) {
  const std::u16string appId = u"<app-id>A</app-id>";
  const std::u16string entry = u"<entry key-name=\"k\" key-value=\"v\"/>";
  // The table entries below capture these helpers by reference; that works because they live as
  // long as the table does.
  const auto metadata = [&](std::size_t n) { return u"<metadata>" + repeat(entry, n) + u"</metadata>"; };
  // `inner` follows the type and sub-type, so one text serves both registering and unregistering
  // with a list of application ids.
  const auto registerOne = [](const std::u16string& action, const std::u16string& inner) {
    return u"<NEMessage action=\"" + action + u"\"><observer-namespace>App.Observer</observer-namespace><type>t"
           u"</type><sub-type>s</sub-type>" + inner + u"</NEMessage>";
  };
  const auto update = [](const std::u16string& notifications) {
    return u"<NEMessage action=\"UpdateNotifications\"><requestor-namespace>App.Panel</requestor-namespace>"
           u"<notifications>" + notifications + u"</notifications></NEMessage>";
  };
  const struct {
    const char* list;
    std::function<std::u16string(std::size_t)> request;  // the request with n entries in the list
  } kCases[] = {
      {"ids of a fetch", [](std::size_t n) { return byIdXml(u"App.Panel", n); }},
      {"ids of a delete",
       [](std::size_t n) {
         return u"<NEMessage action=\"DeleteNotificationsByID\"><requestor-namespace>App.Panel</requestor-namespace>"
                u"<notification-ids>" + repeat(u"<notification-id>{N}</notification-id>", n) +
                u"</notification-ids></NEMessage>";
       }},
      {"notifications of an update",
       [&](std::size_t n) { return update(repeat(u"<notification><notification-id>{N}</notification-id></notification>", n)); }},
      {"observers of a registration",
       [](std::size_t n) {
         return u"<NEMessage action=\"RegisterObservers\"><observer-namespace>App.Observer</observer-namespace>"
                u"<Observers>" + repeat(u"<Observer><type>t</type></Observer>", n) + u"</Observers></NEMessage>";
       }},
      {"application ids of a registration",
       [&](std::size_t n) { return registerOne(u"RegisterObserver", u"<app-ids>" + repeat(appId, n) + u"</app-ids>"); }},
      {"application ids of an unregistration",
       [&](std::size_t n) { return registerOne(u"UnregisterObserver", u"<app-ids>" + repeat(appId, n) + u"</app-ids>"); }},
      {"application ids of one entry of a list registration",
       [&](std::size_t n) {
         // The first observer has no application ids and the second carries them all. A check that
         // looked at the first element alone would let this request through.
         return u"<NEMessage action=\"RegisterObservers\"><observer-namespace>App.Observer</observer-namespace>"
                u"<Observers><Observer><type>t</type></Observer><Observer><type>u</type><app-ids>" +
                repeat(appId, n) + u"</app-ids></Observer></Observers></NEMessage>";
       }},
      {"application ids of a post",
       [&](std::size_t n) {
         // In a notification the app-id elements stand directly under it, without the <app-ids>
         // element that registrations use, so the two forms need cases of their own.
         return u"<NEMessage action=\"PostNotification\"><notification><type>t</type>" + repeat(appId, n) +
                u"</notification></NEMessage>";
       }},
      {"metadata entries of a post",
       [&](std::size_t n) {
         return u"<NEMessage action=\"PostNotification\"><notification><type>t</type>" + metadata(n) +
                u"</notification></NEMessage>";
       }},
      {"metadata entries of an update",
       [&](std::size_t n) {
         return u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>App.Panel</requestor-namespace>"
                u"<notification><notification-id>{N}</notification-id>" + metadata(n) + u"</notification></NEMessage>";
       }},
      {"metadata entries of one notification of an update",
       [&](std::size_t n) {
         // As with the list registration, the long list sits in the second notification, behind
         // one that has none.
         return update(u"<notification><notification-id>{N}</notification-id></notification><notification>"
                       u"<notification-id>{M}</notification-id>" + metadata(n) + u"</notification>");
       }},
      {"application ids of one notification of an update",
       [&](std::size_t n) {
         return update(u"<notification><notification-id>{N}</notification-id></notification><notification>"
                       u"<notification-id>{M}</notification-id>" + repeat(appId, n) + u"</notification>");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    uint64_t from = host_.mark();
    // One entry too many. The update and the list registration hold just one or two outer elements
    // in the nested cases, so it is the inner list that breaks the bound.
    send(u"App", c.request(intake::kMaxListEntries + 1));
    const auto refused = host_.logLines(hostsim::logFormat(kRefused), from);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text, u"Refused engine message beyond the intake limits (list length) from: App");
    from = host_.mark();
    // Only the intake is checked here. What the worker later does with the request, such as
    // finding no notification "{N}", is not waited for and does not matter.
    send(u"App", c.request(intake::kMaxListEntries));
    EXPECT_TRUE(host_.logLines(hostsim::logFormat(kRefused), from).empty());
  }

  // Entries of two elements are not added up: each entry of a list
  // registration may hold as many application ids as the bound allows.
  const uint64_t from = host_.mark();
  // Two lists of kMaxListEntries ids make twice the bound in one message. Adding them up would
  // refuse it; counting each element by itself does not.
  send(u"App", u"<NEMessage action=\"RegisterObservers\"><observer-namespace>App.Observer</observer-namespace>"
               u"<Observers><Observer><type>t</type><app-ids>" + repeat(appId, intake::kMaxListEntries) +
                   u"</app-ids></Observer><Observer><type>u</type><app-ids>" + repeat(appId, intake::kMaxListEntries) +
                   u"</app-ids></Observer></Observers></NEMessage>");
  // The format matches a refusal for whichever limit, so this also shows that the message stays
  // within the whole-message size.
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(kRefused), from).empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
