// A full disk under the real engine, two ways: the store's connection
// limited to a few pages more than the file has (PRAGMA max_page_count), and
// a small tmpfs in a private mount namespace (root only; skipped elsewhere).
// Posts that do not fit get no acknowledgement and no signal and leave a
// level-40 line; a delete that cannot be written is reported as not done;
// once room is made the next post works and nothing stored earlier is lost.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/store_journal.h"
#include "platform/mutex.h"
#include "reliability/engine_session.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"

namespace wexa_reliability {
namespace {

using zendrel::NotificationEngine::NEGlobalData;
using zendrel::NotificationEngine::NELocalDataManager;

constexpr int kExitNoNamespace = 77;

// Posts until one is refused (or `cap` posts); every acknowledged id goes to
// `acked`. Returns the number refused, each checked for its failure line
// and for the absence of acknowledgement and signal.
int64_t postUntilFull(EngineSession* session, const std::function<PostOutcome(const std::u16string&)>& post,
                      std::set<std::u16string>& acked, int cap, int64_t& serial) {
  (void)session;
  int64_t refused = 0;
  for (int i = 0; i < cap && refused < 3; ++i) {
    const std::u16string context = u"full-" + number(++serial);
    // A payload of some size, so that the disk fills within a few posts.
    const PostOutcome outcome = post(context);
    EXPECT_TRUE(outcome.ended);
    if (outcome.acked) {
      acked.insert(outcome.id);
      continue;
    }
    ++refused;
    EXPECT_TRUE(outcome.failureLogged) << "a refused post logged nothing at level 40";
    EXPECT_FALSE(outcome.signalled) << "observers heard of a post that was not stored";
  }
  return refused;
}

std::u16string bulkyPayload(int64_t serial) { return u"payload " + number(serial) + std::u16string(1500, u'x'); }

class DiskFullPageLimitTest : public wexa_test::InBothJournals<EngineSession> {
 protected:
  DiskFullPageLimitTest() : InBothJournals(Engine::kInProcess) {}

  // Runs a pragma on the engine's own connection.
  std::string pragma(const std::string& text) {
    NELocalDataManager& store = NEGlobalData::instance().localDataManager;
    platform::CriticalSectionLock guard(store.lock());
    EXPECT_TRUE(store.isReady());
    if (!store.isReady()) return {};
    ValueList values;
    EXPECT_EQ(store.database()->queryValues(values, text), 0) << text;
    return values.empty() ? std::string() : values.front();
  }
};

TEST_P(DiskFullPageLimitTest, PostsThatDoNotFitAreRefusedAndTheNextOneAfterRoomIsMadeIsStored) {
  if (delegated_) return;
  start();
  signIn(u"u-17");
  registerObserver(kObserver);
  std::set<std::u16string> acked;
  int64_t serial = 0;
  for (int i = 0; i < 3; ++i) {
    const PostOutcome before = post(u"before-" + number(i), bulkyPayload(++serial));
    ASSERT_TRUE(before.acked);
    acked.insert(before.id);
  }

  const std::string pages = pragma("PRAGMA page_count");
  ASSERT_FALSE(pages.empty());
  pragma("PRAGMA max_page_count = " + std::to_string(std::stoll(pages) + 2));
  const int64_t refused = postUntilFull(
      this, [&](const std::u16string& context) { return post(context, bulkyPayload(++serial)); }, acked, 200, serial);
  EXPECT_GT(refused, 0) << "the page limit was never reached";

  pragma("PRAGMA max_page_count = 1073741823");
  const PostOutcome after = post(u"after", bulkyPayload(++serial));
  EXPECT_TRUE(after.acked) << "no post after room was made";
  if (after.acked) acked.insert(after.id);
  const std::optional<std::set<std::u16string>> found = fetch({acked.begin(), acked.end()});
  ASSERT_TRUE(found.has_value());
  int64_t lost = 0;
  for (const std::u16string& id : acked) lost += found->count(id) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0);
  shutDown();
  EXPECT_EQ(integrityCheck(databasePath()), "ok");
  reportFigures("disk_full.page_limit",
                {{"acknowledged", static_cast<int64_t>(acked.size())}, {"refused", refused}, {"lost", lost}});
}

// Fills the file system of `folder` with a file of its own until no byte is
// left (or `leave` bytes are); the file is removed to make room again.
bool fill(const std::string& path, uint64_t leave) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return false;
  const std::string block(4096, 'f');
  for (;;) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return false;
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free <= leave) return true;
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), free - leave)));
    out.flush();
    if (!out) return true;  // ENOSPC: nothing is left
  }
}

class DiskFullTmpfsTest : public wexa_test::InBothJournals<EngineSession> {
 protected:
  DiskFullTmpfsTest() : InBothJournals(Engine::kManual) {}

  // The body of the child process, inside its own mount namespace.
  void runOnSmallFileSystem(const std::string& mountPoint) {
    setenv("XDG_DATA_HOME", mountPoint.c_str(), 1);
    dataHome_ = mountPoint;
    ASSERT_TRUE(host_.load()) << host_.loadError();
    start();
    signIn(u"u-17");
    registerObserver(kObserver);
    std::set<std::u16string> acked;
    int64_t serial = 0;
    for (int i = 0; i < 3; ++i) {
      const PostOutcome before = post(u"before-" + number(i), bulkyPayload(++serial));
      ASSERT_TRUE(before.acked);
      acked.insert(before.id);
    }
    const std::u16string keep = *acked.begin();

    const std::string filler = mountPoint + "/filler";
    ASSERT_TRUE(fill(filler, 24 * 1024));
    const int64_t refused = postUntilFull(
        this, [&](const std::u16string& context) { return post(context, bulkyPayload(++serial)); }, acked, 200, serial);
    EXPECT_GT(refused, 0) << "the file system never filled up";

    // Not a byte left: a delete cannot write its journal.
    ASSERT_TRUE(fill(filler + "2", 0));
    const uint64_t from = host_.mark();
    send(deleteByIdXml(keep));
    const auto ended = [](const hostsim::LogLine& l) {
      return l.component == kDelete && (l.format == kDeleted || l.format == kNotDeleted);
    };
    const std::optional<hostsim::LogLine> end = host_.waitForLog(ended, kBound, from);
    ASSERT_TRUE(end.has_value());
    const bool deleteReportedDone = end->format == kDeleted;
    EXPECT_FALSE(deleteReportedDone) << "a delete on a full disk was reported as done";
    EXPECT_TRUE(failureSince(from));
    if (deleteReportedDone) acked.erase(keep);

    std::filesystem::remove(filler);
    std::filesystem::remove(filler + "2");
    const PostOutcome after = post(u"after", bulkyPayload(++serial));
    EXPECT_TRUE(after.acked) << "no post after room was made";
    if (after.acked) acked.insert(after.id);
    const std::optional<std::set<std::u16string>> found = fetch({acked.begin(), acked.end()});
    ASSERT_TRUE(found.has_value());
    int64_t lost = 0;
    for (const std::u16string& id : acked) lost += found->count(id) == 0 ? 1 : 0;
    EXPECT_EQ(lost, 0);
    shutDown();
    EXPECT_EQ(integrityCheck(databasePath()), "ok");
    reportFigures("disk_full.tmpfs", {{"acknowledged", static_cast<int64_t>(acked.size())},
                                      {"refused", refused},
                                      {"delete_reported_done", deleteReportedDone ? 1 : 0},
                                      {"lost", lost}});
  }
};

TEST_P(DiskFullTmpfsTest, PostsAndDeletesOnAFullFileSystemAreRefusedAndTheStoreServesOnceRoomIsMade) {
  if (delegated_) return;
  const std::string mountPoint = dir_.file("small");
  ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mount namespace of its own: the tmpfs goes away with this process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      std::printf("no private tmpfs here: %s\n", std::strerror(errno));
      std::fflush(stdout);
      ::_exit(kExitNoNamespace);
    }
    runOnSmallFileSystem(mountPoint);
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the engine's process ended with signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kExitNoNamespace) {
    GTEST_SKIP() << "a tmpfs needs a private mount namespace (root): not allowed here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks on the small file system failed (see above)";
}

INSTANTIATE_TEST_SUITE_P(Journals, DiskFullPageLimitTest, wexa_test::kStoreJournals, wexa_test::journalName);
INSTANTIATE_TEST_SUITE_P(Journals, DiskFullTmpfsTest, wexa_test::kStoreJournals, wexa_test::journalName);

}  // namespace
}  // namespace wexa_reliability
