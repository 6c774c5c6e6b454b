// The order in which requests run, and what the host's events do while
// requests wait, end to end: the real plug-in loaded through its exports by
// hostsim, its worker thread and a real database in a temporary local
// application data folder. To make the order visible, the worker is held
// inside a host send (hostsim answers it only once the test lets it go)
// while the test delivers more messages; what then runs first shows in the
// order of the messages and log lines the engine writes afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/host.h"
#include "state/ne_global_data.h"
#include "store/sqlite_db_wrapper.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;
using wexa_test::profileXml;

using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr char16_t kLogin[] = u"NEUserLoginRequestHandler";
constexpr char16_t kSignInCompleted[] = u"SignIn Request Completed";
constexpr char16_t kSignOutCompleted[] = u"SignOut Request Completed";
constexpr char16_t kDataSent[] = u"Notification Data successfully sent";
constexpr char16_t kDropped[] = u"Request queue full: dropped the newest waiting request with action: %s from: %s";

std::u16string decimal(int64_t v) { return vosk::toWide(std::to_string(v)); }

// A profile without "RVXGuid": enough to sign in, never enough for a
// profile refresh.
std::u16string postXml(const std::u16string& payload, const std::u16string& ackNamespace) {
  return u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
         u"<payload>" +
         payload + u"</payload></notification><additional-info><request-context>post</request-context>"
                   u"<ack-namespace>" +
         ackNamespace + u"</ack-namespace></additional-info></NEMessage>";
}

std::u16string byIdXml(const std::u16string& requestor, const std::u16string& id) {
  return u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + requestor +
         u"</requestor-namespace><request-context>ctx</request-context><notification-ids><notification-id>" + id +
         u"</notification-id></notification-ids></NEMessage>";
}

std::u16string observerXml(const char16_t* action, const std::u16string& ns, const std::u16string& type,
                           const std::u16string& subtype) {
  return u"<NEMessage action=\"" + std::u16string(action) + u"\"><observer-namespace>" + ns +
         u"</observer-namespace><type>" + type + u"</type><sub-type>" + subtype + u"</sub-type></NEMessage>";
}

std::u16string deliveryXml(const std::u16string& id) {
  return u"<response><notifications><notification><notification-id>" + id +
         u"</notification-id><type>chat</type><sub-type>mention</sub-type><state>NEW</state>"
         u"<payload>from the server</payload><timestamp>1000</timestamp></notification></notifications></response>";
}

// Holds every send to one target on the sending thread until opened.
class SendLatch {
 public:
  void install(hostsim::Host& host, const std::u16string& target, const std::u16string& name) {
    host.setResponder(target, name, [this](const hostsim::SentMessage&) {
      std::unique_lock<std::mutex> lock(mu_);
      ++entered_;
      cv_.notify_all();
      // Bounded, so that a failing test cannot hang the worker for good.
      (void)cv_.wait_for(lock, 3 * kBound, [this] { return open_; });
      return hostsim::ScriptedReply::null();
    });
  }
  [[nodiscard]] bool waitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [this] { return entered_ > 0; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class RequestOrderE2eTest : public wexa_test::PluginTest {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    // A profile refresh that cannot succeed ends after its bounded number
    // of attempts within milliseconds.
    ASSERT_EQ(::setenv("WEXA_PROFILE_RETRY_MS", "1", 1), 0);
    PluginTest::SetUp();
    host_.initialize(hostsim::argumentsXml());
    ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), kBound));
  }
  void TearDown() override {
    latch_.open();
    host_.shutdown();
    ::unsetenv("WEXA_PROFILE_RETRY_MS");
  }

  // The host announces `userId`; the sign-in runs later on the worker.
  void announceSignIn(const std::u16string& userId) {
    host_.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(profileXml(userId)));
    EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
  }
  void signIn(const std::u16string& userId) {
    const uint64_t from = host_.mark();
    announceSignIn(userId);
    ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignInCompleted), kBound, from));
  }

  void send(const std::u16string& sender, const std::u16string& xml, uint8_t requestorFlag = 0) {
    EXPECT_EQ(host_.deliver({.sourceId = sender,
                             .sourceVersion = u"1.0",
                             .name = u"zamp.notifications",
                             .data = xml,
                             .requestorFlag = requestorFlag})
                  .text,
              u"");
  }

  // Posts a notification from "Poster" and returns its id.
  std::u16string post(const std::u16string& payload) {
    const uint64_t from = host_.mark();
    send(u"Poster", postXml(payload, u"Poster.Ack"));
    const auto ack = host_.waitForMessage(hostsim::sentTo(u"Poster", u"Poster.Ack"), kBound, from);
    EXPECT_TRUE(ack.has_value());
    return ack ? ack->xml().text("/NEMessage/notification-id") : std::u16string();
  }

  // An external registration of `sender`, waited for until its notice to
  // "UNCEngine" has gone out.
  void registerExternal(const std::u16string& sender, const std::u16string& ns, const std::u16string& type,
                        const std::u16string& subtype) {
    const uint64_t from = host_.mark();
    send(sender, observerXml(u"RegisterObserver", ns, type, subtype), 1);
    ASSERT_TRUE(host_.waitForMessage(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), kBound, from));
  }

  // Holds the worker inside a send while signed in: an external
  // registration ends with a notice to "UNCEngine", which the host answers
  // only once the latch opens.
  void holdWorker() {
    latch_.install(host_, u"UNCEngine", u"RegisterObservers");
    send(u"Holder", observerXml(u"RegisterObserver", u"Holder.Observer", u"hold", u"held"), 1);
    ASSERT_TRUE(latch_.waitEntered());
  }

  // The answer to `requestor` sent since `from`, waited for.
  std::optional<hostsim::SentMessage> answer(const std::u16string& sender, const std::u16string& requestor,
                                             uint64_t from) {
    return host_.waitForMessage(hostsim::sentTo(sender, requestor), kBound, from);
  }

  // True when the engine runs requests for a signed-in user: a fetch is
  // answered.
  bool answersRequests() {
    const uint64_t from = host_.mark();
    send(u"Prober", byIdXml(u"Prober.Panel", u"{NONE}"));
    return answer(u"Prober", u"Prober.Panel", from).has_value();
  }

  std::size_t profileRequests(uint64_t from) const {
    return host_.messages(hostsim::sentTo(u"K4Container_BL", u"GetUserProfileXml"), from).size();
  }

  // The sequence number of the first line since `from` with this format.
  uint64_t firstLine(const std::u16string& format, uint64_t from) const {
    const auto lines = host_.logLines(hostsim::logFormat(format), from);
    return lines.empty() ? UINT64_MAX : lines.front().sequence;
  }

  wexa_test::TempDir dir_;
  SendLatch latch_;
};

// --- Session requests in the host's order ---------------------------------

TEST_F(RequestOrderE2eTest, ASignOutAndAnotherUsersSignInWhileTheWorkerIsBusyRunInTheirOrder) {
  signIn(u"u-1");
  holdWorker();
  const uint64_t from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  announceSignIn(u"u-2");
  latch_.open();

  ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignInCompleted), kBound, from));
  EXPECT_LT(firstLine(u"Processing Sign-Out Request", from), firstLine(u"Processing SignIn Request", from));
  // The host's last word was a sign-in: requests run.
  EXPECT_TRUE(answersRequests());
}

TEST_F(RequestOrderE2eTest, ASignOutAndASignInWhileNobodyIsSignedInEndSignedIn) {
  // The first sign-in cannot open its store (a file stands where the
  // folder should be); the worker is held in the offline report it sends,
  // with nobody signed in.
  const std::string blocker = dir_.file("Zendrel");
  { std::ofstream(blocker) << "not a folder"; }
  latch_.install(host_, u"Analytics_CoreExt", u"*");
  const uint64_t from = host_.mark();
  announceSignIn(u"u-1");
  ASSERT_TRUE(latch_.waitEntered());

  std::filesystem::remove(blocker);
  EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  announceSignIn(u"u-2");
  latch_.open();

  ASSERT_TRUE(host_.waitForMessageCount(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), 1, kBound, from));
  EXPECT_TRUE(answersRequests());
  // The sign-out ended the failed sign-in's user, and each request told the
  // host where the session stood, in order.
  EXPECT_EQ(host_.logLines(hostsim::logFormat(u"Processing Sign-Out Request"), from).size(), 1u);
  std::vector<std::u16string> states;
  for (const hostsim::SentMessage& m : host_.messages(wexa_test::sessionState(), from)) {
    states.push_back(m.xml().text("/session-state/state"));
  }
  EXPECT_EQ(states, (std::vector<std::u16string>{u"sign-in-failed", u"signed-out", u"signed-in"}));
}

// --- Head requests ----------------------------------------------------------

// A fetch by id that arrives after the host's session event runs after it,
// as the next user: the previous user's notification is not handed out.
// With a sign-out first, the fetch waits for the next sign-in.
class FetchAfterSessionEventTest : public RequestOrderE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FetchAfterSessionEventTest, NeverOvertakesTheSessionChange) {
  const bool signOutFirst = GetParam();
  signIn(u"u-1");
  const std::u16string id = post(u"u-1 private");
  ASSERT_FALSE(id.empty());
  holdWorker();
  const uint64_t from = host_.mark();
  if (signOutFirst) {
    EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  } else {
    announceSignIn(u"u-2");
  }
  send(u"Reader", byIdXml(u"Reader.Panel", id));
  latch_.open();
  if (signOutFirst) {
    ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignOutCompleted), kBound, from));
    announceSignIn(u"u-2");
  }

  const auto reply = answer(u"Reader", u"Reader.Panel", from);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->xml().texts("/notifications/notification/notification-id").empty());
  EXPECT_TRUE(host_.messages([](const hostsim::SentMessage& m) {
                return m.data.find(u"u-1 private") != std::u16string::npos;
              }, from).empty());
  const auto signedIn = host_.logLines(logLine(kLogin, kSignInCompleted), from);
  ASSERT_FALSE(signedIn.empty());
  EXPECT_LT(signedIn.front().sequence, reply->sequence);
}

INSTANTIATE_TEST_SUITE_P(Events, FetchAfterSessionEventTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SignOut" : "AnotherUsersSignIn");
                         });

std::u16string byTimeXml(const std::u16string& requestor) {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + requestor +
         u"</requestor-namespace><request-context>page</request-context></NEMessage>";
}

// Another user's sign-in without a sign-out first ends the requests that
// arrived in the previous user's session, as the sign-out would have: none
// of them runs as the next user. Requests that arrived while nobody was
// signed in still wait for the sign-in.
TEST_F(RequestOrderE2eTest, AnotherUsersSignInEndsTheRequestsOfThePreviousSessionOnly) {
  signIn(u"u-1");
  ASSERT_FALSE(post(u"u-1 private").empty());
  holdWorker();
  const uint64_t from = host_.mark();
  send(u"Reader", byTimeXml(u"Reader.Panel"));
  send(u"Poster", postXml(u"written in u-1's session", u"Poster.Ack"));
  announceSignIn(u"u-2");
  latch_.open();
  ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignInCompleted), kBound, from));
  const auto ended = host_.logLines(
      hostsim::logFormat(u"Another user signed in: dropped %d waiting requests of the previous session"), from);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, 30);
  EXPECT_EQ(ended[0].text, u"Another user signed in: dropped 2 waiting requests of the previous session");

  // A page asked for now, at the tail, is answered; the ended requests,
  // which were ahead of it, never were.
  const uint64_t asked = host_.mark();
  send(u"Prober", byTimeXml(u"Prober.Panel"));
  const auto probe = answer(u"Prober", u"Prober.Panel", asked);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->xml().texts("/notifications/notification/notification-id").empty());
  EXPECT_TRUE(host_.messages(hostsim::sentTo(u"Reader", u"Reader.Panel"), from).empty());
  EXPECT_TRUE(host_.messages(hostsim::sentTo(u"Poster", u"Poster.Ack"), from).empty());

  // Signed out, then a fetch while nobody is signed in: it waits for the
  // next user's sign-in and is answered then.
  const uint64_t out = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignOutCompleted), kBound, out));
  send(u"Reader", byTimeXml(u"Reader.Panel"));
  signIn(u"u-3");
  EXPECT_TRUE(answer(u"Reader", u"Reader.Panel", out).has_value());
}

// From one sender, requests run in the order sent; a head request of
// another sender still passes them all.
TEST_F(RequestOrderE2eTest, ASendersRequestsKeepTheirOrderWhileOthersFetchesPassThem) {
  signIn(u"u-1");
  const std::u16string id = post(u"p");
  ASSERT_FALSE(id.empty());
  registerExternal(u"Watcher", u"Watcher.Observer", u"watch", u"x");
  holdWorker();

  const uint64_t from = host_.mark();
  send(u"Chat", u"<NEMessage action=\"UpdateNotification\"><requestor-namespace>Chat.Panel</requestor-namespace>"
                u"<notification><notification-id>" + id + u"</notification-id><state>READ</state></notification>"
                u"</NEMessage>");
  send(u"Chat", byIdXml(u"Chat.Panel", id));
  send(u"Other", byIdXml(u"Other.Panel", id));
  send(u"Watcher", observerXml(u"UnregisterObserver", u"Watcher.Observer", u"watch", u"x"), 1);
  send(u"Watcher", observerXml(u"RegisterObserver", u"Watcher.Observer", u"watch", u"x"), 1);
  latch_.open();

  const auto own = answer(u"Chat", u"Chat.Panel", from);
  const auto other = answer(u"Other", u"Other.Panel", from);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(own->xml().text("/notifications/notification/state"), u"READ");
  EXPECT_EQ(other->xml().text("/notifications/notification/state"), u"NEW");
  EXPECT_LT(other->sequence, own->sequence);

  // Unregistered, then registered again: the registration stands.
  ASSERT_TRUE(host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Observer UnRegistered Successfully"), kBound,
                               from));
  ASSERT_TRUE(host_.waitForMessage(
      [](const hostsim::SentMessage& m) {
        return m.targetName == u"UNCEngine" && m.name == u"RegisterObservers" &&
               m.data.find(u"watch") != std::u16string::npos;
      },
      kBound, from));
  const uint64_t restart = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"TAVBrowserRestarted"}).text, u"Success");
  const auto notice = host_.messages(hostsim::sentTo(u"UNCEngine", u"RegisterObservers"), restart);
  ASSERT_EQ(notice.size(), 1u);
  const std::vector<std::u16string> types = notice[0].xml().texts("/data/observersList/type");
  EXPECT_NE(std::find(types.begin(), types.end(), u"watch"), types.end());
}

TEST_F(RequestOrderE2eTest, AWaitingPostIsPassedByNoMoreThanTheBoundOfFetches) {
  signIn(u"u-1");
  holdWorker();
  const uint64_t from = host_.mark();
  send(u"Poster", postXml(u"waits", u"Poster.Ack"));
  constexpr int kFetches = NEGlobalData::kMaxHeadOvertakes + 6;
  for (int i = 0; i < kFetches; ++i) send(u"Reader", byIdXml(u"Reader.Panel", u"{F" + decimal(i) + u"}"));
  latch_.open();

  const auto ack = answer(u"Poster", u"Poster.Ack", from);
  ASSERT_TRUE(ack.has_value());
  ASSERT_TRUE(host_.waitForMessageCount(hostsim::sentTo(u"Reader", u"Reader.Panel"), kFetches, kBound, from));
  const auto before = host_.messages(
      [&ack](const hostsim::SentMessage& m) {
        return m.targetName == u"Reader" && m.name == u"Reader.Panel" && m.sequence < ack->sequence;
      },
      from);
  EXPECT_EQ(before.size(), static_cast<std::size_t>(NEGlobalData::kMaxHeadOvertakes));
}

// --- Host events while a session change waits -------------------------------

TEST_F(RequestOrderE2eTest, ADeliveryWhileAnotherUsersSignInWaitsStoresNothingAndFails) {
  signIn(u"u-1");
  const uint64_t registered = host_.mark();
  send(u"ChatApplet", observerXml(u"RegisterObserver", u"Chat.Observer", u"chat", u"mention"));
  ASSERT_TRUE(host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"), kBound,
                               registered));
  holdWorker();
  const uint64_t from = host_.mark();
  announceSignIn(u"u-2");
  EXPECT_EQ(host_.deliver({.sourceId = u"UNCEngine",
                           .sourceVersion = u"1.0",
                           .name = u"OnReceivingNotification",
                           .data = deliveryXml(u"n-1")})
                .text,
            u"Failure");
  latch_.open();
  ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignInCompleted), kBound, from));

  const uint64_t asked = host_.mark();
  send(u"Reader", byIdXml(u"Reader.Panel", u"n-1"));
  const auto reply = answer(u"Reader", u"Reader.Panel", asked);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->xml().texts("/notifications/notification/notification-id").empty());
  EXPECT_TRUE(host_.messages(hostsim::named(u"Chat.Observer"), from).empty());
}

// A delivery is one unit in the store, written under the store's lock: with
// a second host thread signing one user out and another in while the
// delivery is between two of its notifications, the session change waits
// for the delivery's commit, so the whole delivery is stored under the user
// it came for, with that user's key, and never under the next one.
TEST_F(RequestOrderE2eTest, ADeliveryIsNeverStoredUnderTheNextUser) {
  signIn(u"u-1");
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  // The store's look-up of the second notification, with the first one
  // written already.
  host_.setLogGate(
      [](const hostsim::LogLine& l) {
        return l.format.rfind(u"Not able to know if the notification for id (%s)", 0) == 0 &&
               l.text.find(u"srv-2") != std::u16string::npos;
      },
      [&](const hostsim::LogLine&) {
        std::unique_lock<std::mutex> lock(mu);
        held = true;
        cv.notify_all();
        (void)cv.wait_for(lock, 3 * kBound, [&] { return released; });
      });
  hostsim::Reply reply;
  std::thread delivering([&] {
    reply = host_.deliver({.sourceId = u"UNCEngine",
                           .sourceVersion = u"1.0",
                           .name = u"OnReceivingNotification",
                           .data = u"<response><notifications>"
                                   u"<notification><notification-id>srv-1</notification-id><type>chat</type>"
                                   u"<sub-type>mention</sub-type><payload>for u-1</payload></notification>"
                                   u"<notification><notification-id>srv-2</notification-id><type>chat</type>"
                                   u"<sub-type>mention</sub-type><payload>for u-1 too</payload></notification>"
                                   u"</notifications></response>"});
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; }));
  }
  // The second host thread: u-1 signs out (the sign-out then waits for the
  // store), the delivery goes on, and u-2 signs in.
  const uint64_t from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignOutCompleted), kBound, from));
  delivering.join();
  host_.setLogGate({}, {});
  signIn(u"u-2");

  EXPECT_EQ(reply.text, u"Success");
  const auto created =
      host_.logLines(hostsim::logFormat(u"Successfully created notification with notification ID: %s"), from);
  const auto signedOut = host_.logLines(logLine(kLogin, kSignOutCompleted), from);
  ASSERT_EQ(created.size(), 2u);
  ASSERT_EQ(signedOut.size(), 1u);
  EXPECT_LT(created[1].sequence, signedOut[0].sequence) << "the session changed inside the delivery";
  host_.shutdown();

  SqliteDBWrapper db;
  ASSERT_EQ(db.openConnection(dir_.widePath("Zendrel/VOSK/DUVData.db")), 0);
  ValueList rows;
  (void)db.queryValues(rows, std::string("SELECT NotificationID || '|' || UserID FROM NotificationData ORDER BY 1"));
  db.closeConnection();
  EXPECT_EQ(rows, (std::vector<std::string>{"srv-1|u-1", "srv-2|u-1"}));
}

TEST_F(RequestOrderE2eTest, AFreezeSentBeforeTheSignInRunsStandsAndAnotherUsersSignInClearsIt) {
  signIn(u"u-1");
  holdWorker();
  uint64_t from = host_.mark();
  announceSignIn(u"u-2");
  EXPECT_EQ(host_.deliver({.name = u"freezePanel"}).text, u"Success");
  latch_.open();
  ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignInCompleted), kBound, from));

  // Frozen: the refresh asks for nothing.
  from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"UpdateUserProfile"}).text, u"Success");
  EXPECT_EQ(profileRequests(from), 0u);

  // The host announces another user: the freeze was the previous one's.
  signIn(u"u-3");
  from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"UpdateUserProfile"}).text, u"Success");
  EXPECT_GT(profileRequests(from), 0u);
}

// --- The profile refresh ------------------------------------------------------

TEST_F(RequestOrderE2eTest, AProfileRefreshNeedsASignedInUserAndEndsAfterItsAttempts) {
  uint64_t from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"UpdateUserProfile"}).text, u"Success");
  EXPECT_EQ(profileRequests(from), 0u);
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Mode is online"), from).empty());

  // Signed in, with a profile that never carries "RVXGuid".
  signIn(u"u-1");
  from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"UpdateUserProfile"}).text, u"Success");
  EXPECT_EQ(profileRequests(from), 6u);
  const auto gaveUp = host_.logLines(
      hostsim::logFormat(u"Unable to get the user profile with an access token after %d attempts"), from);
  ASSERT_EQ(gaveUp.size(), 1u);
  EXPECT_EQ(gaveUp[0].level, 40);

  // After a sign-out, nothing again.
  const uint64_t out = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
  ASSERT_TRUE(host_.waitForLog(logLine(kLogin, kSignOutCompleted), kBound, out));
  from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"UpdateUserProfile"}).text, u"Success");
  EXPECT_EQ(profileRequests(from), 0u);
}

// --- Bounds and shutdown --------------------------------------------------------

// One sender's flood while requests wait for a sign-in costs that sender
// its own newest requests, each answered with the error reply, and never
// another sender's waiting post.
TEST_F(RequestOrderE2eTest, WhileNobodyIsSignedInAFloodDropsOnlyTheFloodersNewestRequests) {
  const uint64_t from = host_.mark();
  for (std::size_t i = 0; i < NEGlobalData::kMaxQueuedRequests + 2; ++i) {
    const std::u16string sender = i == 0 ? u"First" : i == 1 ? u"Second" : u"Later";
    send(sender, postXml(u"p", sender + u".Ack"));
  }
  ASSERT_TRUE(wexa_test::waitUntil([&] { return host_.logLines(hostsim::logFormat(kDropped), from).size() >= 2; }));
  ASSERT_TRUE(host_.waitForMessageCount(hostsim::sentTo(u"Later", u"Later.Ack"), 2, kBound, from));
  for (const hostsim::SentMessage& m : host_.messages(hostsim::sentTo(u"Later", u"Later.Ack"), from)) {
    EXPECT_EQ(m.xml().text("/notification-error/error/@code"), u"3");
    EXPECT_EQ(m.xml().text("/notification-error/request-context"), u"post");
  }
  for (const hostsim::LogLine& l : host_.logLines(hostsim::logFormat(kDropped), from)) {
    EXPECT_EQ(l.level, 40);
    EXPECT_EQ(l.text, u"Request queue full: dropped the newest waiting request with action: PostNotification "
                      u"from: Later");
  }
  // The first two senders' posts run once a user signs in.
  signIn(u"u-1");
  EXPECT_TRUE(host_.waitForMessage(hostsim::sentTo(u"First", u"First.Ack"), kBound, from));
  EXPECT_TRUE(host_.waitForMessage(hostsim::sentTo(u"Second", u"Second.Ack"), kBound, from));
  host_.shutdown();
}

TEST_F(RequestOrderE2eTest, AfterShuttingDownContainerEventsOnlyReply) {
  signIn(u"u-1");
  registerExternal(u"Watcher", u"Watcher.Observer", u"watch", u"x");
  // ShuttingDown alone: finalize would take the engine back to its state
  // before initialize.
  EXPECT_EQ(host_.deliver({.name = u"ShuttingDown"}).text, u"Success");

  const struct {
    const char16_t* name;
    std::u16string data;
    const char16_t* reply;
  } kCases[] = {
      {u"SignInComplete", u"", u"Success"},
      {u"SignOutComplete", u"", u"Success"},
      {u"TAVBrowserRestarted", u"", u"Success"},
      {u"UpdateUserProfile", u"", u"Success"},
      {u"onInvalidateUserProfile", u"", u"Success"},
      {u"OnReceivingNotification", deliveryXml(u"n-9"), u"Failure"},
  };
  const uint64_t from = host_.mark();
  for (const auto& c : kCases) {
    EXPECT_EQ(host_.deliver({.name = c.name, .data = c.data}).text, c.reply) << vosk::toUtf8(c.name);
  }
  EXPECT_TRUE(host_.messages(hostsim::anyMessage(), from).empty());
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Mode is online"), from).empty());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
