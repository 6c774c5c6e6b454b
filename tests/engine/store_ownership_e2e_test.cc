// A store that is not the user's own is never used, end to end: the real
// plug-in loaded through its exports by hostsim. A user signs in, posts and
// signs out, so that a real store exists; then one part of it is spoiled as
// another account could have spoiled it (made writable by everyone, or
// given to nobody, which needs root: those cases are skipped otherwise).
// The next sign-in must fail with one level-50 line naming the part and the
// reason and the offline report DB_INIT_FAILURE, and nothing in the folder
// may change: no content, no mode, no owner, no file added or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "hostsim/host.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr uid_t kNobody = 65534;
constexpr char16_t kRefusedLine[] =
    u"The store at ( %s ) cannot be used: %s. It must belong to this account and be writable by no other; nothing "
    u"in it is changed.";

struct Case {
  const char* name;
  const char* part;  // under the data folder
  mode_t mode;       // 0: chown to nobody instead
  const char* reason;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Case kCases[] = {
    {"folder_0777", "Zendrel/VOSK", 0777, "writable by other accounts (mode 0777)"},
    {"store_0666", "Zendrel/VOSK/DUVData.db", 0666, "writable by other accounts (mode 0666)"},
    {"folder_of_nobody", "Zendrel", 0, "owned by another account (uid 65534)"},
    {"store_of_nobody", "Zendrel/VOSK/DUVData.db", 0, "owned by another account (uid 65534)"},
    // The write-ahead log and its index, left beside the closed store by
    // another program.
    {"log_0666", "Zendrel/VOSK/DUVData.db-wal", 0666, "writable by other accounts (mode 0666)"},
    {"log_index_of_nobody", "Zendrel/VOSK/DUVData.db-shm", 0, "owned by another account (uid 65534)"},
};

struct Entry {
  std::string contents;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const Entry&) const = default;
};

std::map<std::string, Entry> snapshot(const std::string& root) {
  std::map<std::string, Entry> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    Entry entry{.contents = {}, .mode = st.st_mode, .owner = st.st_uid};
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      entry.contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[e.path().string()] = entry;
  }
  return out;
}

class StoreOwnershipTest : public wexa_test::StorePluginTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    StorePluginTest::TearDown();
    // Give every part back to the user so that the folder can go.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      (void)::lchown(e.path().c_str(), ::geteuid(), ::getegid());
      if (e.is_directory()) (void)::chmod(e.path().c_str(), 0700);
    }
  }

};

TEST_P(StoreOwnershipTest, SignInFailsAndNothingChanges) {
  const Case& c = GetParam();
  if (c.mode == 0 && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  started_ = true;
  ASSERT_TRUE(wexa_test::startEngine(host_, kBound));
  ASSERT_TRUE(wexa_test::signInThroughHost(host_, wexa_test::profileXml(u"u1"), kBound));
  const uint64_t posted = host_.mark();
  wexa_test::sendEngineMessage(
      host_, u"ChatApplet",
      u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
      u"<payload>p</payload></notification><additional-info><ack-namespace>Chat.Poster</ack-namespace>"
      u"</additional-info></NEMessage>");
  ASSERT_TRUE(host_.waitForMessage(hostsim::named(u"Chat.Poster"), kBound, posted));
  ASSERT_TRUE(wexa_test::signOutThroughHost(host_, kBound));

  const std::string part = dir_.file(c.part);
  if (!std::filesystem::exists(part)) std::ofstream(part).put('\0');
  if (c.mode == 0) {
    ASSERT_EQ(::lchown(part.c_str(), kNobody, kNobody), 0);
  } else {
    ASSERT_EQ(::chmod(part.c_str(), c.mode), 0);
  }
  const std::map<std::string, Entry> before = snapshot(dir_.path());

  const uint64_t from = host_.mark();
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml",
                 hostsim::ScriptedReply::owned(wexa_test::profileXml(u"u1")));
  EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
  const std::optional<hostsim::LogLine> refused =
      host_.waitForLog(wexa_test::logLine(u"NELocalDataManager", kRefusedLine), kBound, from);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->level, 50);
  EXPECT_NE(refused->text.find(vosk::toWide(part + " ) cannot be used: " + c.reason + ".")), std::u16string::npos)
      << vosk::toUtf8(refused->text);
  const std::optional<hostsim::SentMessage> report = host_.waitForMessage(
      [](const hostsim::SentMessage& m) {
        return m.targetName == u"Analytics_CoreExt" && m.name == u"zamp.analytics.ets.sendEvent";
      },
      kBound, from);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->xml().text("/event/eventParamData/eventParam[@name='Reason']"), u"DB_INIT_FAILURE");
  // The store was never opened: no damage was reported, nothing created.
  EXPECT_TRUE(host_.logLines(wexa_test::logLine(u"NELocalDataManager",
                                                  u"Not able to initialize the current db. DB is corrupted."),
                              from)
                  .empty());
  host_.shutdown();
  started_ = false;
  EXPECT_EQ(snapshot(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreOwnershipTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zendrel::NotificationEngine
