// Posts that wait one behind the other share one commit, under the real
// engine: the worker is held inside a page request (the test holds the
// store's lock), the posts queue up behind it, and the lock is let go. Each
// post of a group must be acknowledged and signalled only after the commit
// that holds it, in arrival order; a request that is not a post ends a
// group; and a group whose commit fails (an I/O error, a full disk) has
// nothing of it acknowledged or signalled, every post logging its failure,
// while the engine goes on and loses nothing acknowledged before. A
// delivery from "UNCEngine" is one transaction too: stored whole or not at
// all.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/store_journal.h"
#include "platform/mutex.h"
#include "reliability/engine_session.h"
#include "requests/ne_post_group_request_handler.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "support/fault_vfs.h"

namespace wexa_reliability {
namespace {

using wexa_test::FaultVfs;
using zendrel::NotificationEngine::NEGlobalData;
using zendrel::NotificationEngine::NELocalDataManager;
using zendrel::NotificationEngine::NEPostGroupRequestHandler;

constexpr char16_t kGrouped[] = u"Storing %d posted notifications in one transaction";
constexpr char16_t kNotExecuted[] = u"Not able to execute the request for action: %s by requestor: %s";

// The VFS lives as long as the process: the engine's connection stays open
// until the process ends.
FaultVfs& processVfs() {
  static FaultVfs* vfs = new FaultVfs();
  return *vfs;
}

NELocalDataManager& store() { return NEGlobalData::instance().localDataManager; }

class GroupCommitTest : public wexa_test::InBothJournals<EngineSession> {
 protected:
  GroupCommitTest() : InBothJournals(Engine::kInProcess) {}

  void SetUp() override {
    InBothJournals::SetUp();
    if (delegated_) return;
    (void)processVfs();
    start();
    signIn(u"u-17");
    registerObserver(kObserver);
  }

  // Runs `queue` while the worker is held inside a page request (which it
  // may take before or after; it is ahead of everything `queue` sends
  // either way), then lets the worker go. `beforeRelease` runs last, with
  // the worker still held.
  void whileWorkerHeld(const std::function<void()>& queue, const std::function<void()>& beforeRelease = {}) {
    platform::CriticalSectionLock guard(store().lock());
    send(byTimeXml(u"blocker"));
    queue();
    if (beforeRelease) beforeRelease();
  }

  std::vector<std::u16string> ackContexts(uint64_t from) const {
    std::vector<std::u16string> out;
    for (const hostsim::SentMessage& m : host_.messages(hostsim::named(kPoster), from)) {
      out.push_back(m.xml().text("/NEMessage/request-context"));
    }
    return out;
  }

  std::vector<std::u16string> ackIds(uint64_t from) const {
    std::vector<std::u16string> out;
    for (const hostsim::SentMessage& m : host_.messages(hostsim::named(kPoster), from)) {
      out.push_back(m.xml().text("/NEMessage/notification-id"));
    }
    return out;
  }

  std::vector<int64_t> groupSizes(uint64_t from) const {
    std::vector<int64_t> out;
    for (const hostsim::LogLine& l :
         host_.logLines([](const hostsim::LogLine& l) { return l.format == kGrouped; }, from)) {
      out.push_back(std::stoll(vosk::toUtf8(l.text.substr(std::u16string(u"Storing ").size()))));
    }
    return out;
  }

  // Waits until `count` lines since `from` match, each within the bound of
  // the one before (a group of large posts under a sanitizer takes a while).
  bool waitForLogCount(const hostsim::LogPredicate& match, std::size_t count, uint64_t from) {
    uint64_t next = from;
    for (std::size_t seen = 0; seen < count; ++seen) {
      const std::optional<hostsim::LogLine> line = host_.waitForLog(match, kBound, next);
      if (!line) return false;
      next = line->sequence + 1;
    }
    return true;
  }

  // Waits until `count` posts since `from` have ended (acknowledged or
  // refused).
  bool waitForPostsEnded(std::size_t count, uint64_t from) {
    return waitForLogCount(
        [](const hostsim::LogLine& l) {
          return l.component == kLocal && (l.format == kAcked || l.format == kNotAcked || l.format == kNotSaved);
        },
        count, from);
  }

  std::u16string context(const char16_t* prefix, int i) const { return prefix + number(i); }
};

TEST_P(GroupCommitTest, WaitingPostsShareOneCommitAndAreAcknowledgedInArrivalOrderAfterIt) {
  if (delegated_) return;
  const uint64_t from = host_.mark();
  const uint64_t syncsBefore = processVfs().count(FaultVfs::Op::kSync);
  whileWorkerHeld([&] {
    for (int i = 0; i < 4; ++i) send(postXml(kPoster, context(u"a", i), u"first " + number(i)));
    send(byTimeXml(u"between"));
    for (int i = 0; i < 4; ++i) send(postXml(kPoster, context(u"b", i), u"second " + number(i)));
  });
  ASSERT_TRUE(waitForPostsEnded(8, from));

  // A page request ends the first group: two groups of four.
  EXPECT_EQ(groupSizes(from), (std::vector<int64_t>{4, 4}));
  EXPECT_EQ(ackContexts(from), (std::vector<std::u16string>{u"a0", u"a1", u"a2", u"a3", u"b0", u"b1", u"b2", u"b3"}));
  // Two commits, each a few syncs (journal and file), not eight.
  const uint64_t syncs = processVfs().count(FaultVfs::Op::kSync) - syncsBefore;
  EXPECT_LE(syncs, 2u * 4u) << "eight posts took " << syncs << " syncs";

  // Every acknowledgement and signal of a group comes after its commit's
  // line, and the page between the groups sees the first group and not
  // the second: nothing was reordered.
  const std::vector<hostsim::LogLine> grouped =
      host_.logLines([](const hostsim::LogLine& l) { return l.format == kGrouped; }, from);
  ASSERT_EQ(grouped.size(), 2u);
  const std::vector<hostsim::SentMessage> acks = host_.messages(hostsim::named(kPoster), from);
  const std::vector<hostsim::SentMessage> signals = host_.messages(hostsim::named(kObserver), from);
  ASSERT_EQ(acks.size(), 8u);
  ASSERT_EQ(signals.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const uint64_t commitLine = grouped[i < 4 ? 0 : 1].sequence;
    EXPECT_GT(acks[i].sequence, commitLine) << i;
    EXPECT_GT(signals[i].sequence, commitLine) << i;
    EXPECT_LT(signals[i].sequence, acks[i].sequence) << i;
  }
  const std::vector<hostsim::SentMessage> pages = host_.messages(hostsim::named(kReader), from);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_GT(pages[1].sequence, acks[3].sequence);
  EXPECT_LT(pages[1].sequence, acks[4].sequence);
  const std::vector<std::u16string> onPage = pages[1].xml().texts("/notifications/notification/notification-id");
  const std::vector<std::u16string> ids = ackIds(from);
  const std::set<std::u16string> page(onPage.begin(), onPage.end());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(page.count(ids[i]), i < 4 ? 1u : 0u) << i;

  const std::optional<std::set<std::u16string>> found = fetch(ids);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 8u);
  EXPECT_TRUE(host_.logLines([](const hostsim::LogLine& l) { return l.level >= 40; }, from).empty());
}

// A post taken alone while others are still on their way: the posts that
// arrive while it is being read join it, and all share its commit.
TEST_P(GroupCommitTest, PostsThatArriveWhileAGroupIsReadJoinIt) {
  if (delegated_) return;
  const uint64_t from = host_.mark();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  // The worker is held as it starts to read the first post.
  host_.setLogGate(
      [](const hostsim::LogLine& l) { return l.format == u"Processing Notification Posting Request"; },
      [&](const hostsim::LogLine&) {
        std::unique_lock<std::mutex> lock(mu);
        if (held) return;
        held = true;
        cv.notify_all();
        (void)cv.wait_for(lock, 3 * kBound, [&] { return released; });
      });
  send(postXml(kPoster, context(u"c", 0), u"alone"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; }));
  }
  for (int i = 1; i < 4; ++i) send(postXml(kPoster, context(u"c", i), u"later " + number(i)));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitForPostsEnded(4, from));
  host_.setLogGate({}, {});
  EXPECT_EQ(groupSizes(from), (std::vector<int64_t>{4}));
  EXPECT_EQ(ackContexts(from), (std::vector<std::u16string>{u"c0", u"c1", u"c2", u"c3"}));
  const std::optional<std::set<std::u16string>> found = fetch(ackIds(from));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 4u);
}

TEST_P(GroupCommitTest, AGroupIsBoundedByItsNumberOfPostsAndItsBytes) {
  if (delegated_) return;
  struct Case {
    const char* name;
    int posts;
    std::size_t payloadChars;
  };
  const Case cases[] = {{"many small posts", static_cast<int>(NEPostGroupRequestHandler::kMaxPosts) + 6, 10},
                        {"large posts", 12, 200 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string payload(c.payloadChars, u'x');
    const std::size_t bytes = postXml(kPoster, context(u"n", 0), payload).size() * sizeof(char16_t);
    const std::size_t perGroup =
        std::min<std::size_t>(NEPostGroupRequestHandler::kMaxPosts, NEPostGroupRequestHandler::kMaxBytes / bytes);
    ASSERT_GT(perGroup, 1u);
    ASSERT_LT(perGroup, static_cast<std::size_t>(c.posts));
    const uint64_t from = host_.mark();
    whileWorkerHeld([&] {
      // Contexts of one width, so that every request has the same size.
      for (int i = 0; i < c.posts; ++i) send(postXml(kPoster, context(u"n", i % 10), payload));
    });
    ASSERT_TRUE(waitForPostsEnded(static_cast<std::size_t>(c.posts), from));
    std::vector<int64_t> expected;
    for (std::size_t left = static_cast<std::size_t>(c.posts); left > 0; left -= std::min(left, perGroup)) {
      expected.push_back(static_cast<int64_t>(std::min(left, perGroup)));
    }
    EXPECT_EQ(groupSizes(from), expected);
    EXPECT_EQ(ackContexts(from).size(), static_cast<std::size_t>(c.posts));
  }
}

// A group whose commit fails, three ways: its journal's sync fails once,
// every write fails as on a full disk, and the file may not grow by more
// than a page (the first rows fit, the others do not).
TEST_P(GroupCommitTest, AGroupThatCannotBeCommittedIsNeitherAcknowledgedNorSignalled) {
  if (delegated_) return;
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<void()> lift;
  };
  std::string pages;
  const auto pragma = [](const std::string& text) {
    platform::CriticalSectionLock guard(store().lock());
    ValueList values;
    EXPECT_EQ(store().database()->queryValues(values, text), 0) << text;
    return values.empty() ? std::string() : values.front();
  };
  const Case cases[] = {
      {"sync fails once", [] { processVfs().failAt(FaultVfs::Op::kSync, 1, FaultVfs::Mode::kOnce); },
       [] { processVfs().lift(); }},
      {"disk full", [] { processVfs().failAt(FaultVfs::Op::kWrite, 1, FaultVfs::Mode::kFromThenOn, SQLITE_FULL); },
       [] { processVfs().lift(); }},
      {"page limit",
       [&] { pragma("PRAGMA max_page_count = " + std::to_string(std::stoll(pragma("PRAGMA page_count")) + 3)); },
       [&] { pragma("PRAGMA max_page_count = 1073741823"); }},
  };
  std::set<std::u16string> acked;
  int serial = 0;
  const PostOutcome first = post(u"before");
  ASSERT_TRUE(first.acked);
  acked.insert(first.id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kPosts = 6;
    const uint64_t from = host_.mark();
    whileWorkerHeld(
        [&] {
          for (int i = 0; i < kPosts; ++i) {
            send(postXml(kPoster, context(u"f", ++serial), u"bulky " + std::u16string(3000, u'y')));
          }
        },
        c.arm);
    ASSERT_TRUE(waitForPostsEnded(kPosts, from));
    c.lift();

    const std::vector<std::u16string> ids = ackIds(from);
    const auto notSaved = host_.logLines(
        [](const hostsim::LogLine& l) { return l.component == kLocal && l.format == kNotSaved; }, from);
    // The engine manager's line for each post that failed, after the group.
    const auto isNotExecuted = [](const hostsim::LogLine& l) { return l.format == kNotExecuted; };
    EXPECT_TRUE(waitForLogCount(isNotExecuted, notSaved.size(), from));
    const auto notExecuted = host_.logLines(isNotExecuted, from);
    // Every post either was acknowledged or logged its failure, never both.
    EXPECT_EQ(ids.size() + notSaved.size(), static_cast<std::size_t>(kPosts));
    EXPECT_EQ(notExecuted.size(), notSaved.size());
    EXPECT_EQ(host_.messages(hostsim::named(kObserver), from).size(), ids.size())
        << "a post that was not stored was signalled";
    if (std::string(c.name) != "page limit") {
      EXPECT_TRUE(ids.empty()) << "a post of a group whose commit failed was acknowledged";
    }
    acked.insert(ids.begin(), ids.end());

    const PostOutcome again = post(u"after " + number(serial));
    EXPECT_TRUE(again.acked) << "no post went through after the fault";
    if (again.acked) acked.insert(again.id);
  }

  const std::optional<std::set<std::u16string>> found = fetch({acked.begin(), acked.end()});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, acked) << "an acknowledged notification is not in the store";
  shutDown();
  // Only acknowledged posts are in the file.
  const std::set<std::string> rows = storedIds(databasePath());
  std::set<std::string> expected;
  for (const std::u16string& id : acked) expected.insert(vosk::toUtf8(id));
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(integrityCheck(databasePath()), "ok");
}

// A delivery from "UNCEngine" is stored as one unit: a fault at any write or
// sync of it leaves the store as it was before the delivery (no new row,
// no stored row changed), signals nobody and answers "Failure"; a delivery
// that answers "Success" is stored whole.
class DeliveryAsOneUnitTest : public GroupCommitTest {
 protected:
  static std::u16string deliveryXml(const std::vector<std::u16string>& ids, const std::u16string& state) {
    std::u16string xml = u"<response><notifications>";
    for (const std::u16string& id : ids) {
      xml += u"<notification><notification-id>" + id + u"</notification-id><type>chat</type><sub-type>mention"
             u"</sub-type><state>" + state + u"</state><payload>payload of " + id +
             u"</payload><timestamp>1000</timestamp></notification>";
    }
    return xml + u"</notifications></response>";
  }

  std::u16string deliver(const std::vector<std::u16string>& ids, const std::u16string& state) {
    return host_
        .deliver({.sourceId = u"UNCEngine", .sourceVersion = u"1.0", .name = u"OnReceivingNotification",
                  .data = deliveryXml(ids, state)})
        .text;
  }

  // NotificationID -> State of every row, over a connection of the test's own.
  std::map<std::string, std::string> states() const {
    SqliteDBWrapper db;
    std::map<std::string, std::string> out;
    if (db.openConnection(databasePath()) != 0) return out;
    ValueList values;
    if (db.queryValues(values, std::string("SELECT NotificationID, State FROM NotificationData")) == 0) {
      for (std::size_t i = 0; i + 1 < values.size(); i += 2) out[values[i]] = values[i + 1];
    }
    return out;
  }
};

TEST_P(DeliveryAsOneUnitTest, ADeliveryIsStoredWholeOrNotAtAll) {
  if (delegated_) return;
  std::vector<std::u16string> old;
  for (int i = 0; i < 10; ++i) old.push_back(u"old-" + number(i));
  ASSERT_EQ(deliver(old, u"NEW"), u"Success");

  // One delivery of 200 is one commit.
  std::vector<std::u16string> many;
  for (int i = 0; i < 200; ++i) many.push_back(u"many-" + number(i));
  uint64_t syncs = processVfs().count(FaultVfs::Op::kSync);
  ASSERT_EQ(deliver(many, u"NEW"), u"Success");
  syncs = processVfs().count(FaultVfs::Op::kSync) - syncs;
  EXPECT_LE(syncs, 4u) << "a delivery of 200 took " << syncs << " syncs";

  struct Kind {
    const char* name;
    FaultVfs::Op op;
  };
  const Kind kinds[] = {{"write", FaultVfs::Op::kWrite}, {"sync", FaultVfs::Op::kSync}};
  int points = 0;
  int round = 0;
  for (const Kind& kind : kinds) {
    for (uint64_t n = 1; n <= 40; ++n) {
      SCOPED_TRACE(std::string(kind.name) + " n=" + std::to_string(n));
      // The ten stored ones again, read, and ten new ones.
      std::vector<std::u16string> ids = old;
      for (int i = 0; i < 10; ++i) ids.push_back(u"new-" + number(round) + u"-" + number(i));
      ++round;
      const std::map<std::string, std::string> before = states();
      const uint64_t injected = processVfs().faultsInjected();
      const uint64_t from = host_.mark();
      processVfs().failAt(kind.op, n, FaultVfs::Mode::kOnce);
      const std::u16string reply = deliver(ids, u"READ");
      processVfs().lift();
      if (processVfs().faultsInjected() == injected) {
        EXPECT_EQ(reply, u"Success");
        break;  // past the delivery's last write or sync
      }
      ++points;
      const std::size_t signalled = host_.messages(hostsim::named(kObserver), from).size();
      const std::map<std::string, std::string> after = states();
      if (reply == u"Success") {
        for (const std::u16string& id : ids) EXPECT_EQ(after.count(vosk::toUtf8(id)) ? after.at(vosk::toUtf8(id)) : "", "READ");
        EXPECT_GT(signalled, 0u);
      } else {
        EXPECT_EQ(reply, u"Failure");
        EXPECT_EQ(after, before) << "a delivery answered \"Failure\" changed the store";
        EXPECT_EQ(signalled, 0u) << "observers heard of a delivery that was not stored";
        EXPECT_TRUE(host_.logLines(hostsim::logFormat(u"Successfully created notification with notification ID: %s"),
                                   from)
                        .empty());
      }
      // Put the stored ones back to NEW for the next point.
      ASSERT_EQ(deliver(old, u"NEW"), u"Success");
    }
  }
  EXPECT_GT(points, 2);
}

INSTANTIATE_TEST_SUITE_P(Journals, GroupCommitTest, wexa_test::kStoreJournals, wexa_test::journalName);
INSTANTIATE_TEST_SUITE_P(Journals, DeliveryAsOneUnitTest, wexa_test::kStoreJournals, wexa_test::journalName);

}  // namespace
}  // namespace wexa_reliability
