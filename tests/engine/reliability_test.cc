// Faults and load end to end: the real plug-in loaded through its exports by
// hostsim, its worker thread, a user signed in through the container's
// SignInComplete, and the real database file in a temporary local
// application data folder. Each test breaks something a desktop really
// breaks (the database file, the host's send callback, a flood of posts from
// several host threads, a shut-down or a change of user in the middle of
// traffic) and checks that the engine neither crashes nor loses or doubles
// what it was asked to do, and keeps serving afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/host.h"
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
constexpr auto kFloodBound = 180s;
constexpr char16_t kApplet[] = u"ChatApplet";
constexpr char16_t kObserver[] = u"Flood.Observer";
constexpr char16_t kReader[] = u"Chat.Reader";
constexpr char16_t kLogin[] = u"NEUserLoginRequestHandler";
constexpr char16_t kLocal[] = u"NELocalNotificationsRequestHandler";
constexpr char16_t kAcked[] =
    u"Send acknowledgment to the source observer for the successful notification posting request";
constexpr char16_t kNotAcked[] =
    u"Not able to send acknowledgment for the recent notification posting to the source observer";
constexpr char16_t kNotSaved[] = u"Unable to save Notification in DB. Notification Posting request not completed.";
constexpr char16_t kRecreate[] = u"Not able to initialize the current db. Going to delete it and create a new one.";

// Any of the lines that end the handling of one post.
bool postEnded(const hostsim::LogLine& l) {
  return l.component == kLocal && (l.format == kAcked || l.format == kNotAcked || l.format == kNotSaved);
}

std::u16string postXml(const std::u16string& ackNamespace, const std::u16string& context) {
  return u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
         u"<payload>p</payload></notification><additional-info><request-context>" +
         context + u"</request-context><ack-namespace>" + ackNamespace + u"</ack-namespace></additional-info>"
         u"</NEMessage>";
}

std::u16string byTimeXml(const std::u16string& context) {
  return u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
         u"</requestor-namespace><request-context>" + context + u"</request-context></NEMessage>";
}

std::u16string byIdXml(const std::u16string& context, const std::u16string& id) {
  return u"<NEMessage action=\"GetDataByID\"><requestor-namespace>" + std::u16string(kReader) +
         u"</requestor-namespace><request-context>" + context + u"</request-context><notification-ids>"
         u"<notification-id>" + id + u"</notification-id></notification-ids></NEMessage>";
}

hostsim::MessagePredicate namedWithPrefix(std::u16string prefix) {
  return [prefix](const hostsim::SentMessage& m) { return m.name.starts_with(prefix); };
}

class ReliabilityTest : public wexa_test::PluginTest {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    PluginTest::SetUp();
  }
  void TearDown() override {
    if (started_ && !shutDown_) host_.shutdown();
  }

  void start(const hostsim::InitOptions& options = {}) {
    started_ = true;
    ASSERT_TRUE(wexa_test::startEngine(host_, kBound, options));
  }

  // Returns once the worker has completed the sign-in.
  void signIn(const std::u16string& userId) {
    ASSERT_TRUE(wexa_test::signInThroughHost(host_, profileXml(userId), kBound));
  }

  void signOut() { ASSERT_TRUE(wexa_test::signOutThroughHost(host_, kBound)); }

  void shutDown() {
    EXPECT_EQ(host_.shutdown().text, u"Success");
    shutDown_ = true;
  }

  void send(const std::u16string& xml) { wexa_test::sendEngineMessage(host_, kApplet, xml); }

  void registerObserver(const std::u16string& ns) {
    const uint64_t from = host_.mark();
    send(u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + ns +
         u"</observer-namespace><type>chat</type><sub-type></sub-type></NEMessage>");
    ASSERT_TRUE(host_.waitForLog(logLine(u"NEObserverRequestHandler", u"Observer Registered Successfully"), kBound, from));
  }

  // Posts and returns the acknowledged id; empty when no acknowledgement came.
  std::u16string post(const std::u16string& context) {
    const uint64_t from = host_.mark();
    send(postXml(u"Chat.Poster", context));
    const std::optional<hostsim::SentMessage> ack = host_.waitForMessage(hostsim::named(u"Chat.Poster"), kBound, from);
    EXPECT_TRUE(ack.has_value()) << "no acknowledgement for " << vosk::toUtf8(context);
    if (!ack) return {};
    EXPECT_EQ(ack->xml().text("/NEMessage/request-context"), context);
    return ack->xml().text("/NEMessage/notification-id");
  }

  // The reader's answer to a data request.
  std::optional<hostsim::Xml> ask(const std::u16string& xml) {
    const uint64_t from = host_.mark();
    send(xml);
    const std::optional<hostsim::SentMessage> answer =
        host_.waitForMessage(hostsim::sentTo(kApplet, kReader), kBound, from);
    if (!answer) return std::nullopt;
    return answer->xml();
  }

  [[nodiscard]] std::string databaseFile() const { return dir_.file("Zendrel/VOSK/DUVData.db"); }

  // "NotificationID|UserID" of every stored row, read with a connection of
  // the test's own (after the engine has closed the database).
  std::vector<std::string> rows() {
    SqliteDBWrapper db;
    EXPECT_EQ(db.openConnection(dir_.widePath("Zendrel/VOSK/DUVData.db")), 0);
    ValueList values;
    (void)db.queryValues(values, std::string("SELECT NotificationID || '|' || UserID FROM NotificationData"));
    db.closeConnection();
    return values;
  }

  wexa_test::TempDir dir_;
  bool started_ = false;
  bool shutDown_ = false;
};

// Several host threads post at once; each post names its own request context
// and its thread's acknowledgement namespace "Poster.<thread>".
class Flood {
 public:
  Flood(hostsim::Host& host, int threads, int postsPerThread) : host_(host), posts_(postsPerThread) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { run(t); });
  }
  ~Flood() { join(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  [[nodiscard]] int delivered() const { return delivered_.load(); }
  [[nodiscard]] int nonEmptyReplies() const { return nonEmptyReplies_.load(); }

 private:
  void run(int t) {
    const std::u16string ns = u"Poster." + vosk::toWide(std::to_string(t));
    for (int i = 0; i < posts_; ++i) {
      const std::u16string context = u"ctx-" + vosk::toWide(std::to_string(t)) + u"-" + vosk::toWide(std::to_string(i));
      const hostsim::Reply r = host_.deliver(
          {.sourceId = kApplet, .sourceVersion = u"2.1", .name = u"zamp.notifications", .data = postXml(ns, context)});
      if (!r.text.empty()) nonEmptyReplies_.fetch_add(1);
      delivered_.fetch_add(1);
    }
  }

  hostsim::Host& host_;
  const int posts_;
  std::atomic<int> delivered_{0};
  std::atomic<int> nonEmptyReplies_{0};
  std::vector<std::thread> threads_;
};

// The acknowledgements since `from`: request context -> acknowledged ids
// (one each, unless a post was acknowledged twice).
std::map<std::u16string, std::vector<std::u16string>> acknowledgements(const hostsim::Host& host, uint64_t from) {
  std::map<std::u16string, std::vector<std::u16string>> out;
  for (const hostsim::SentMessage& m : host.messages(namedWithPrefix(u"Poster."), from)) {
    const hostsim::Xml xml = m.xml();
    EXPECT_EQ(xml.text("/NEMessage/NEAction"), u"PostNotificationAck");
    out[xml.text("/NEMessage/request-context")].push_back(xml.text("/NEMessage/notification-id"));
  }
  return out;
}

// The notification ids signalled to `ns` since `from`, with repetitions.
std::multiset<std::u16string> signalledIds(const hostsim::Host& host, const std::u16string& ns, uint64_t from) {
  std::multiset<std::u16string> out;
  for (const hostsim::SentMessage& m : host.messages(hostsim::named(ns), from)) {
    for (const std::u16string& id :
         m.xml().texts("/notifications-signal/notification-signal/notification-info/notification-ids/notification-id")) {
      out.insert(id);
    }
  }
  return out;
}

TEST_F(ReliabilityTest, ADatabaseFileTurnedToGarbageBetweenSessionsIsCreatedAnewAndServes) {
  start();
  signIn(u"u-17");
  ASSERT_FALSE(post(u"before").empty());
  signOut();

  // The closed file is overwritten with bytes that are no database.
  {
    std::ofstream out(databaseFile(), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good());
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 131 + 7) & 0xFF));
  }

  const uint64_t from = host_.mark();
  signIn(u"u-17");
  EXPECT_TRUE(host_.waitForLog(logLine(u"NELocalDataManager", kRecreate), kBound, from));
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Not able to initialize the current db. DB is corrupted."), from)
                  .empty());
  EXPECT_FALSE(host_.logLines(hostsim::logFormat(u"Mode is online"), from).empty());

  // The new, empty store takes posts and answers fetches.
  const std::u16string id = post(u"after");
  ASSERT_FALSE(id.empty());
  const std::optional<hostsim::Xml> page = ask(byTimeXml(u"page"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->texts("/notifications/notification/notification-id"), std::vector<std::u16string>{id});

  shutDown();
  std::ifstream in(databaseFile(), std::ios::binary);
  std::string header(16, '\0');
  in.read(header.data(), 16);
  EXPECT_EQ(header, std::string("SQLite format 3\0", 16));
  EXPECT_EQ(rows(), std::vector<std::string>{vosk::toUtf8(id) + "|u-17"});
}

TEST_F(ReliabilityTest, TheDatabaseFolderRemovedWhileSignedInFailsNoRequestForGoodAndTheNextSessionStartsAfresh) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows does not remove a folder whose file is open";
#endif
  start();
  signIn(u"u-17");
  registerObserver(kObserver);
  const uint64_t beforeFirst = host_.mark();
  const std::u16string first = post(u"first");
  ASSERT_FALSE(first.empty());
  // The line that ends the first post follows its acknowledgement: wait for
  // it, or it would be taken for the end of the next post.
  ASSERT_TRUE(host_.waitForLog(postEnded, kBound, beforeFirst).has_value());

  std::error_code error;
  std::filesystem::remove_all(dir_.file("Zendrel"), error);
  ASSERT_FALSE(error) << error.message();

  // A post is either stored on the connection that stays open, or refused
  // with its failure logged; it ends one way or the other.
  uint64_t from = host_.mark();
  send(postXml(u"Chat.Poster", u"orphan"));
  const std::optional<hostsim::LogLine> ended = host_.waitForLog(postEnded, kBound, from);
  ASSERT_TRUE(ended.has_value());
  const std::size_t acks = host_.messages(hostsim::named(u"Chat.Poster"), from).size();
  if (ended->format == kNotSaved) {
    EXPECT_EQ(acks, 0u);
    EXPECT_TRUE(host_.messages(hostsim::named(kObserver), from).empty());
    EXPECT_TRUE(host_.waitForLog(
        logLine(u"NEManager", u"Not able to execute the request for action: %s by requestor: %s"), kBound, from));
  } else {
    // The acknowledgement follows the success line.
    EXPECT_TRUE(host_.waitForMessage(hostsim::named(u"Chat.Poster"), kBound, from).has_value());
  }

  // The worker goes on: a fetch is answered, with a page or an error document.
  const std::optional<hostsim::Xml> page = ask(byTimeXml(u"after-removal"));
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->rootName() == u"notifications" || page->rootName() == u"notification-error")
      << vosk::toUtf8(page->rootName());

  // The next session finds no file and creates one; the engine serves it.
  signOut();
  from = host_.mark();
  signIn(u"u-17");
  EXPECT_TRUE(host_.waitForLog(
      logLine(u"NELocalDataManager", u"Going to create the DUV db at path ( %s ) and apply the latest schema - %s"),
      kBound, from));
  EXPECT_TRUE(std::filesystem::is_regular_file(databaseFile()));
  registerObserver(kObserver);
  from = host_.mark();
  const std::u16string fresh = post(u"fresh");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(signalledIds(host_, kObserver, from), std::multiset<std::u16string>{fresh});
  const std::optional<hostsim::Xml> found = ask(byIdXml(u"by-id", fresh));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->texts("/notifications/notification/notification-id"), std::vector<std::u16string>{fresh});
}

TEST_F(ReliabilityTest, AHostWithoutASendCallbackGetsNoSessionButAnEngineThatAnswersAndStops) {
  start({.sendCallback = false});
  // No profile can be asked for: the sign-in runs with empty texts, which
  // name nobody, so no store is opened and requests wait for a real user.
  const uint64_t from = host_.mark();
  EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
  const std::optional<hostsim::LogLine> nobody =
      host_.waitForLog(logLine(kLogin, u"the user profile has no user id; nobody is signed in"), kBound, from);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->level, 40);
  EXPECT_TRUE(host_.logLines(logLine(kLogin, u"SignIn Request Completed"), from).empty());
  send(postXml(u"Chat.Poster", u"waiting"));
  EXPECT_EQ(host_.deliver({.name = u"canQuit"}).text, u"<response><canQuit>1</canQuit></response>");
  EXPECT_EQ(host_.deliver({.name = u"TAVBrowserRestarted"}).text, u"Success");

  // The shut-down drops the waiting post; nothing was ever sent or stored.
  const uint64_t stop = host_.mark();
  shutDown();
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Clearing Request Queue"), 0ms, stop));
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Processing Notification Posting Request")).empty());
  EXPECT_TRUE(host_.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(databaseFile()));
}

TEST_F(ReliabilityTest, AHostThatAnswersEverySendWithNullIsServedAsUsual) {
  start();
  host_.setDefaultReply(hostsim::ScriptedReply::null());
  signIn(u"u-17");
  registerObserver(kObserver);
  const uint64_t from = host_.mark();
  std::multiset<std::u16string> posted;
  for (const char16_t* context : {u"a", u"b", u"c"}) {
    const std::u16string id = post(context);
    ASSERT_FALSE(id.empty());
    posted.insert(id);
  }
  EXPECT_EQ(signalledIds(host_, kObserver, from), posted);
  for (const hostsim::SentMessage& m : host_.messages(hostsim::named(u"Chat.Poster"), from)) {
    EXPECT_EQ(m.answer.kind, hostsim::ScriptedReply::Kind::kNull);
  }
  EXPECT_EQ(host_.outstandingOwnedReplies(), 0u);
  EXPECT_EQ(host_.releaseFaults(), 0u);
}

TEST_F(ReliabilityTest, AFloodOfPostsFromSeveralThreadsIsAcknowledgedAndSignalledExactlyOnceEach) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  constexpr std::size_t kTotal = kThreads * kPerThread;
  start();
  signIn(u"u-17");
  registerObserver(kObserver);

  const uint64_t from = host_.mark();
  {
    Flood flood(host_, kThreads, kPerThread);
    flood.join();
    EXPECT_EQ(flood.delivered(), static_cast<int>(kTotal));
    EXPECT_EQ(flood.nonEmptyReplies(), 0);
  }
  ASSERT_TRUE(host_.waitForMessageCount(namedWithPrefix(u"Poster."), kTotal, kFloodBound, from));
  ASSERT_TRUE(host_.waitForMessageCount(hostsim::named(kObserver), kTotal, kFloodBound, from));

  // A read queued behind the flood is answered only after all of it: by
  // then every signal and acknowledgement has been sent.
  const std::optional<hostsim::Xml> page = ask(byTimeXml(u"after-flood"));
  ASSERT_TRUE(page.has_value());

  const auto acks = acknowledgements(host_, from);
  EXPECT_EQ(acks.size(), kTotal);
  std::multiset<std::u16string> ids;
  for (const auto& [context, acked] : acks) {
    EXPECT_EQ(acked.size(), 1u) << vosk::toUtf8(context);
    ids.insert(acked.begin(), acked.end());
  }
  EXPECT_EQ(std::set<std::u16string>(ids.begin(), ids.end()).size(), kTotal);
  EXPECT_EQ(signalledIds(host_, kObserver, from), ids);
  EXPECT_TRUE(host_.logLines(logLine(u"NEManager", u"Not able to execute the request for action: %s by requestor: %s"),
                             from)
                  .empty());

  shutDown();
  std::vector<std::string> stored = rows();
  std::vector<std::string> expected;
  for (const std::u16string& id : ids) expected.push_back(vosk::toUtf8(id) + "|u-17");
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

TEST_F(ReliabilityTest, ShuttingDownInTheMiddleOfAFloodEndsTheWorkerAndQueuesNothingAfterwards) {
  start();
  signIn(u"u-17");
  registerObserver(kObserver);

  const uint64_t from = host_.mark();
  Flood flood(host_, 4, 250);
  ASSERT_TRUE(host_.waitForMessageCount(namedWithPrefix(u"Poster."), 50, kFloodBound, from));
  const uint64_t stop = host_.mark();
  shutDown();  // returns once the worker thread has ended
  const std::optional<hostsim::LogLine> closed =
      host_.waitForLog(hostsim::logFormat(u"Handling shutdown event:NEMgrThread closed"), 0ms, stop);
  const std::optional<hostsim::LogLine> finished =
      host_.waitForLog(hostsim::logFormat(u"Handling shutdown event finished"), 0ms, stop);
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(finished.has_value());
  flood.join();
  EXPECT_EQ(flood.nonEmptyReplies(), 0);

  // Nothing ran after the worker ended, and no post was answered twice.
  const uint64_t after = finished->sequence;
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Processing Notification Posting Request"), after).empty());
  EXPECT_TRUE(host_.messages(namedWithPrefix(u"Poster."), after).empty());
  const auto acks = acknowledgements(host_, from);
  EXPECT_GE(acks.size(), 50u);
  EXPECT_LE(acks.size(), 1000u);
  std::multiset<std::u16string> ids;
  for (const auto& [context, acked] : acks) {
    EXPECT_EQ(acked.size(), 1u) << vosk::toUtf8(context);
    ids.insert(acked.begin(), acked.end());
  }
  // Every acknowledged post was signalled first.
  const std::multiset<std::u16string> signalled = signalledIds(host_, kObserver, from);
  EXPECT_TRUE(std::includes(signalled.begin(), signalled.end(), ids.begin(), ids.end()));

  // A message after the shut-down is read but not queued or run.
  const uint64_t late = host_.mark();
  send(postXml(u"Chat.Poster", u"late"));
  EXPECT_FALSE(
      host_.logLines(hostsim::logFormat(u"The message with type: %s has arrived to NE with requestAction = %s"), late)
          .empty());
  EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Processing Notification Posting Request"), late).empty());
  EXPECT_TRUE(host_.messages(hostsim::anyMessage(), late).empty());

  // What was acknowledged is stored.
  std::vector<std::string> stored = rows();
  for (const std::u16string& id : ids) {
    EXPECT_NE(std::find(stored.begin(), stored.end(), vosk::toUtf8(id) + "|u-17"), stored.end()) << vosk::toUtf8(id);
  }
}

TEST_F(ReliabilityTest, AnotherUsersSignInInTheMiddleOfTrafficSwitchesTheOwnerOfLaterPostsOnly) {
  constexpr int kPosts = 300;
  start();
  signIn(u"u-17");

  const uint64_t from = host_.mark();
  Flood flood(host_, 2, kPosts / 2);
  ASSERT_TRUE(host_.waitForMessageCount(namedWithPrefix(u"Poster."), 40, kFloodBound, from));
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml", hostsim::ScriptedReply::owned(profileXml(u"u-42")));
  EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
  flood.join();
  const std::optional<hostsim::LogLine> switched =
      host_.waitForLog(logLine(kLogin, u"SignIn Request Completed"), kBound, from);
  ASSERT_TRUE(switched.has_value());
  // Everything sent has run (or ended) once a page asked for last is
  // answered.
  const uint64_t probe = host_.mark();
  ASSERT_EQ(host_.deliver({.sourceId = u"Prober", .sourceVersion = u"1.0", .name = u"zamp.notifications",
                           .data = u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>Prober.Panel"
                                   u"</requestor-namespace></NEMessage>"})
                .text,
            u"");
  ASSERT_TRUE(host_.waitForMessage(hostsim::sentTo(u"Prober", u"Prober.Panel"), kFloodBound, probe));

  // Posts acknowledged before the switch belong to u-17, all later ones to
  // u-42; none is doubled. Those still waiting when the host announced
  // u-42 ended with u-17's session, unacknowledged and never stored.
  const auto ended = host_.logLines(
      hostsim::logFormat(u"Another user signed in: dropped %d waiting requests of the previous session"), from);
  ASSERT_EQ(ended.size(), 1u);
  const std::size_t dropped = std::stoul(vosk::toUtf8(ended[0].text.substr(ended[0].text.find(u"dropped ") + 8)));
  std::map<std::string, std::string> expected;
  std::size_t before = 0;
  for (const hostsim::SentMessage& m : host_.messages(namedWithPrefix(u"Poster."), from)) {
    const bool early = m.sequence < switched->sequence;
    before += early ? 1 : 0;
    const auto [it, inserted] = expected.emplace(vosk::toUtf8(m.xml().text("/NEMessage/notification-id")),
                                                 early ? "u-17" : "u-42");
    EXPECT_TRUE(inserted) << it->first;
  }
  EXPECT_EQ(expected.size() + dropped, static_cast<std::size_t>(kPosts));
  EXPECT_GE(before, 40u);
  EXPECT_EQ(acknowledgements(host_, from).size(), expected.size());

  shutDown();
  std::map<std::string, std::string> stored;
  for (const std::string& row : rows()) stored.emplace(row.substr(0, row.find('|')), row.substr(row.find('|') + 1));
  EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
