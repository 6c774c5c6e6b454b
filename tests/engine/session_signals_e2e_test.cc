// Where the session stands, as a host learns it: after every sign-in and
// sign-out request the engine sends "zamp.notifications.SessionState" to
// "K4Container_BL", saying "signed-in", "sign-in-failed" with a reason, or
// "signed-out". End to end through the exports, with real stores in a
// temporary folder: each outcome of a sign-in, the requests that wait while
// nobody is signed in, a sign-out and a new sign-in after a failed one, a
// healthy session that logs no failure, and a delivery whose signals must
// not reach the next user's session.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/host.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;
using wexa_test::logLine;
using wexa_test::profileXml;
using wexa_test::SessionStateSeen;

constexpr auto kBound = 10s;
constexpr char16_t kLogin[] = u"NEUserLoginRequestHandler";
constexpr char16_t kNoUserId[] = u"the user profile has no user id; nobody is signed in";
constexpr char16_t kFolderRefused[] = u"The data folder %s ( %s ) cannot be used: %s. Nobody is signed in.";

std::u16string fetchXml(const std::u16string& requestor) {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + requestor +
         u"</requestor-namespace><notifications-count-limit>5</notifications-count-limit></NEMessage>";
}

class SessionSignalsTest : public wexa_test::StorePluginTest {
 protected:
  void start() { StorePluginTest::start(kBound); }
  // SignInComplete with `reply` as the container's answer to the profile
  // question; the session signal that ends it.
  SessionStateSeen signIn(const hostsim::ScriptedReply& reply) {
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml", reply);
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.sourceId = hostsim::kHostSenderId, .name = u"SignInComplete"}).text, u"Success");
    const std::optional<SessionStateSeen> seen = wexa_test::waitForSessionState(host_, from, kBound);
    EXPECT_TRUE(seen.has_value());
    return seen.value_or(SessionStateSeen{});
  }
  SessionStateSeen signIn(const std::u16string& userId) {
    return signIn(hostsim::ScriptedReply::owned(profileXml(userId)));
  }
  SessionStateSeen signOut() {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.sourceId = hostsim::kHostSenderId, .name = u"SignOutComplete"}).text, u"Success");
    const std::optional<SessionStateSeen> seen = wexa_test::waitForSessionState(host_, from, kBound);
    EXPECT_TRUE(seen.has_value());
    return seen.value_or(SessionStateSeen{});
  }
  void send(const std::u16string& sender, const std::u16string& xml) {
    wexa_test::sendEngineMessage(host_, sender, xml);
  }
};

// Profiles the engine cannot use: each is a failed sign-in with the reason
// "no-user-id" and one level-40 line, and nothing is stored.
TEST_F(SessionSignalsTest, AProfileWithoutAUserIdIsAFailedSignInThatSaysWhy) {
  start();
  const struct {
    const char* name;
    hostsim::ScriptedReply reply;
  } kCases[] = {
      {"another root", hostsim::ScriptedReply::owned(u"<profile><UserID>u-1</UserID></profile>")},
      {"null reply", hostsim::ScriptedReply::null()},
      {"no UserID", hostsim::ScriptedReply::owned(u"<profileData><Name>Ann</Name></profileData>")},
      {"empty UserID", hostsim::ScriptedReply::owned(profileXml(u""))},
      {"no document", hostsim::ScriptedReply::owned(u"not xml")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t from = host_.mark();
    const SessionStateSeen seen = signIn(c.reply);
    EXPECT_EQ(seen.state, u"sign-in-failed");
    EXPECT_EQ(seen.reason, u"no-user-id");
    const auto lines = host_.logLines(logLine(kLogin, kNoUserId), from);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 40);
    EXPECT_TRUE(host_.logLines(logLine(kLogin, u"SignIn Request Completed"), from).empty());
    EXPECT_TRUE(host_.messages(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), from).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("Zendrel/VOSK/DUVData.db")));
  // The engine is ready for a real user all the same.
  EXPECT_EQ(signIn(u"u-1").state, u"signed-in");
}

// A user signed in, then a profile without id: that user is signed out.
TEST_F(SessionSignalsTest, AProfileWithoutAUserIdEndsTheSessionBefore) {
  start();
  ASSERT_EQ(signIn(u"u-1").state, u"signed-in");
  EXPECT_EQ(signIn(hostsim::ScriptedReply::null()).reason, u"no-user-id");
  // Nobody is signed in: a fetch waits, and the next sign-in answers it.
  const uint64_t from = host_.mark();
  send(u"Reader", fetchXml(u"Reader.Inbox"));
  EXPECT_FALSE(host_.waitForMessage(hostsim::named(u"Reader.Inbox"), 200ms, from).has_value());
  EXPECT_EQ(signIn(u"u-1").state, u"signed-in");
  EXPECT_TRUE(host_.waitForMessage(hostsim::named(u"Reader.Inbox"), kBound, from).has_value());
}

// Requests that came while nobody was signed in wait for the sign-in: a
// profile without user id in between does not make them the previous
// session's, to be dropped by the real sign-in.
TEST_F(SessionSignalsTest, RequestsWaitingForASignInOutlastAProfileWithoutAUserId) {
  start();
  const uint64_t from = host_.mark();
  send(u"Reader", fetchXml(u"Reader.Inbox"));
  EXPECT_EQ(signIn(hostsim::ScriptedReply::owned(u"<profile/>")).reason, u"no-user-id");
  EXPECT_EQ(signIn(u"u-1").state, u"signed-in");
  EXPECT_TRUE(host_.waitForMessage(hostsim::named(u"Reader.Inbox"), kBound, from).has_value());
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Another user signed in: dropped %d waiting requests of the "
                                                u"previous session"),
                             from)
                  .empty());
}

// A store that cannot be opened: the sign-in failed, "store-unavailable";
// a sign-out then ends it and a new sign-in opens the store.
TEST_F(SessionSignalsTest, AFailedSignInLeavesTheEngineReadyForASignOutAndANewSignIn) {
  const std::string blocker = dir_.file("Zendrel");
  { std::ofstream(blocker) << "not a folder"; }
  start();
  const uint64_t from = host_.mark();
  const SessionStateSeen failed = signIn(u"u-1");
  EXPECT_EQ(failed.state, u"sign-in-failed");
  EXPECT_EQ(failed.reason, u"store-unavailable");
  EXPECT_TRUE(host_.logLines(logLine(kLogin, u"SignIn Request Completed"), from).empty());

  EXPECT_EQ(signOut().state, u"signed-out");
  EXPECT_FALSE(host_.logLines(logLine(kLogin, u"Processing Sign-Out Request"), from).empty());
  // A sign-out with nobody at all signed in still says so.
  EXPECT_EQ(signOut().state, u"signed-out");

  std::filesystem::remove(blocker);
  EXPECT_EQ(signIn(u"u-1").state, u"signed-in");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("Zendrel/VOSK/DUVData.db")));
}

// A data-folder override that names no folder is refused, with its value
// and the reason, and the store never goes to the real folder instead.
TEST(DataFolderOverrideTest, AnOverrideThatNamesNoFolderFailsTheSignIn) {
  const wexa_test::TempDir dir;
  wexa_test::TempDir realFolder;
  realFolder.useAsLocalAppData();
  const std::string file = dir.file("a-file");
  { std::ofstream(file) << "x"; }
  const struct {
    std::string value;
    const char16_t* reason;
  } kCases[] = {
      {"relative/folder", u"it is not an absolute path"},
      {dir.file("missing"), u"it does not exist"},
      {file, u"it is not a folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // Read by initialize.
    ASSERT_EQ(::setenv("WEXA_DATA_DIR", c.value.c_str(), 1), 0);
    hostsim::Host host;
    ASSERT_TRUE(host.load()) << host.loadError();
    ASSERT_TRUE(wexa_test::startEngine(host, kBound));
    const std::optional<uint64_t> from = wexa_test::signInThroughHost(host, profileXml(u"u-1"), kBound);
    ASSERT_TRUE(from.has_value());
    const std::optional<SessionStateSeen> seen = wexa_test::waitForSessionState(host, *from, 0ms);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->state, u"sign-in-failed");
    EXPECT_EQ(seen->reason, u"data-folder-refused");
    const auto lines = host.logLines(logLine(u"NEGlobalData", kFolderRefused), *from);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 40);
    EXPECT_EQ(lines[0].text, u"The data folder WEXA_DATA_DIR ( " + vosk::toWide(c.value) + u" ) cannot be used: " +
                                 c.reason + u". Nobody is signed in.");
    EXPECT_EQ(host.shutdown().text, u"Success");
    ASSERT_EQ(::unsetenv("WEXA_DATA_DIR"), 0);
    EXPECT_FALSE(std::filesystem::exists(realFolder.file("Zendrel")));
  }
}

// A healthy first session fails nothing: no line at level 40 or above from
// the first sign-in, a post, a fetch, an update, a delete and the sign-out.
TEST_F(SessionSignalsTest, AHealthySessionLogsNoFailure) {
  start();
  const uint64_t from = host_.mark();
  ASSERT_EQ(signIn(u"u-1").state, u"signed-in");
  uint64_t step = host_.mark();
  send(u"ChatApplet",
       u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
       u"<payload>p</payload></notification><additional-info><request-context>c</request-context>"
       u"<ack-namespace>Chat.Acks</ack-namespace>"
       u"</additional-info></NEMessage>");
  const auto ack = host_.waitForMessage(hostsim::named(u"Chat.Acks"), kBound, step);
  ASSERT_TRUE(ack.has_value());
  const std::u16string id = ack->xml().text("/NEMessage/notification-id");

  step = host_.mark();
  send(u"ChatApplet", fetchXml(u"Chat.Inbox"));
  ASSERT_TRUE(host_.waitForMessage(hostsim::named(u"Chat.Inbox"), kBound, step));

  step = host_.mark();
  send(u"ChatApplet", u"<NEMessage action=\"UpdateNotification\"><notification><notification-id>" + id +
                          u"</notification-id><state>READ</state></notification></NEMessage>");
  send(u"ChatApplet", u"<NEMessage action=\"DeleteNotificationsByID\"><notification-ids><notification-id>" + id +
                          u"</notification-id></notification-ids></NEMessage>");
  send(u"ChatApplet", fetchXml(u"Chat.Check"));
  const auto check = host_.waitForMessage(hostsim::named(u"Chat.Check"), kBound, step);
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->xml().texts("/notifications/notification/notification-id").empty());
  EXPECT_EQ(signOut().state, u"signed-out");

  for (const hostsim::LogLine& line : host_.logLines(hostsim::anyLog(), from)) {
    EXPECT_LT(line.level, 40) << vosk::toUtf8(line.component) << ": " << vosk::toUtf8(line.text);
  }
}

// A delivery from "UNCEngine" signals its observers on the host's thread;
// a sign-out and another user's sign-in from a second host thread meanwhile
// must not let observers in the new session hear of it. The first
// observer's signal is held until the host has announced both; whatever
// the other observer hears comes before the sign-out has closed the store.
TEST_F(SessionSignalsTest, ADeliverysSignalsNeverReachTheNextUsersSession) {
  start();
  ASSERT_EQ(signIn(u"u-1").state, u"signed-in");
  for (const char16_t* ns : {u"A.Observer", u"B.Observer"}) {
    const uint64_t from = host_.mark();
    send(u"ChatApplet", u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + std::u16string(ns) +
                            u"</observer-namespace><type>chat</type><sub-type>mention</sub-type></NEMessage>");
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"), kBound,
                                 from));
  }
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(profileXml(u"u-2")));

  const auto signedInAgain = [](const hostsim::SentMessage& m) {
    return m.name == u"zamp.notifications.SessionState" && m.xml().text("/session-state/state") == u"signed-in";
  };
  const uint64_t from = host_.mark();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool switched = false;
  std::u16string heldName;
  // Whichever observer is signalled first is held.
  host_.setResponder(u"ChatApplet", u"*", [&](const hostsim::SentMessage& m) {
    std::unique_lock<std::mutex> lock(mu);
    if (held) return hostsim::ScriptedReply::null();
    held = true;
    heldName = m.name;
    cv.notify_all();
    (void)cv.wait_for(lock, kBound, [&] { return switched; });
    lock.unlock();
    // The host has signed u-1 out and u-2 in; give the worker every chance
    // to complete both before this signal returns. With the signals under
    // the delivery's store session it cannot, and the wait runs out.
    (void)host_.waitForMessage(signedInAgain, 1s, from);
    return hostsim::ScriptedReply::null();
  });
  std::thread switcher([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, kBound, [&] { return held; })) return;
    lock.unlock();
    (void)host_.deliver({.sourceId = hostsim::kHostSenderId, .name = u"SignOutComplete"});
    (void)host_.deliver({.sourceId = hostsim::kHostSenderId, .name = u"SignInComplete"});
    lock.lock();
    switched = true;
    cv.notify_all();
  });

  EXPECT_EQ(host_.deliver({.sourceId = u"UNCEngine",
                           .sourceVersion = u"1.0",
                           .name = u"OnReceivingNotification",
                           .data = u"<response><notifications><notification><notification-id>n-1</notification-id>"
                                   u"<type>chat</type><sub-type>mention</sub-type><state>NEW</state><payload>x"
                                   u"</payload><timestamp>1000</timestamp></notification></notifications></response>"})
                .text,
            u"Success");
  switcher.join();
  ASSERT_TRUE(host_.waitForMessage(signedInAgain, kBound, from));

  const auto signedOut = host_.messages(
      [](const hostsim::SentMessage& m) {
        return m.name == u"zamp.notifications.SessionState" && m.xml().text("/session-state/state") == u"signed-out";
      },
      from);
  ASSERT_EQ(signedOut.size(), 1u);
  ASSERT_TRUE(heldName == u"A.Observer" || heldName == u"B.Observer");
  const std::u16string other = heldName == u"A.Observer" ? u"B.Observer" : u"A.Observer";
  for (const hostsim::SentMessage& m : host_.messages(hostsim::named(other), from)) {
    EXPECT_LT(m.sequence, signedOut[0].sequence) << "a signal of the previous user's delivery after the sign-out";
  }
  EXPECT_EQ(host_.messages(hostsim::named(heldName), from).size(), 1u);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
