// Two users of one account share one store file, end to end: the real
// plug-in loaded through its exports by hostsim, users signed in through the
// container's SignInComplete. In the second user's session an application
// deletes the first user's notification by its id and posts past the purge
// trigger; the first user's rows must all stay, while the second user's own
// are purged to the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "hostsim/host.h"
#include "store/sqlite_db_wrapper.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;
constexpr char16_t kApplet[] = u"ChatApplet";
// The default "NEDBPurgingTriggerLimit" and "NEPersistLimit".
constexpr int kTrigger = 1500;
constexpr int kKeep = 1200;

class TwoUsersTest : public wexa_test::StorePluginTest {
 protected:

  // Posts one chat mention; its id from the acknowledgement.
  std::u16string post() {
    const uint64_t from = host_.mark();
    wexa_test::sendEngineMessage(
        host_, kApplet,
        u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
        u"<payload>p</payload></notification><additional-info><ack-namespace>Chat.Poster</ack-namespace>"
        u"</additional-info></NEMessage>");
    const std::optional<hostsim::SentMessage> ack = host_.waitForMessage(hostsim::named(u"Chat.Poster"), kBound, from);
    EXPECT_TRUE(ack.has_value());
    return ack ? ack->xml().text("/NEMessage/notification-id") : std::u16string();
  }

  [[nodiscard]] std::u16string dbFile() const { return dir_.widePath("Zendrel/VOSK/DUVData.db"); }

  // Rows of `user` of chat mentions, older than anything posted, written
  // over a connection of the test's own while nobody is signed in.
  void seedRows(const std::string& user, int count) {
    SqliteDBWrapper writer;
    ASSERT_EQ(writer.openConnection(dbFile()), 0);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(writer.execute("INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, AppID, State, "
                               "CreationTime, ModifiedTime, Data) VALUES ('%q-%d', 'chat', 'mention', '%q', "
                               "'HalvaneDesktopUNC', 'NEW', %d, %d, '')",
                               user, i, user, i + 1, i + 1),
                0);
    }
    ASSERT_EQ(writer.commit(), 0);
  }

  int64_t rowsOf(const std::string& user, const std::string& andWhere = "1") {
    SqliteDBWrapper reader;
    EXPECT_EQ(reader.openConnection(dbFile()), 0);
    ValueList values;
    EXPECT_EQ(reader.queryValues(values, "SELECT COUNT(*) FROM NotificationData WHERE UserID = '%q' AND %s", user,
                                 andWhere),
              0);
    return values.empty() ? -1 : std::stoll(values[0]);
  }

};

TEST_F(TwoUsersTest, ADeleteByIdAndAPurgeInOneSessionLeaveTheOtherUsersRows) {
  started_ = true;
  ASSERT_TRUE(wexa_test::startEngine(host_, kBound));
  ASSERT_TRUE(wexa_test::signInThroughHost(host_, wexa_test::profileXml(u"u1"), kBound));
  const std::u16string first = post();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(wexa_test::signOutThroughHost(host_, kBound));
  // The first user is at the trigger with one row more; the second one row
  // short of it.
  seedRows("u1", kTrigger);
  seedRows("u2", kTrigger);

  ASSERT_TRUE(wexa_test::signInThroughHost(host_, wexa_test::profileXml(u"u2"), kBound));
  // By the first user's id, as an application in the second user's session
  // may send it.
  uint64_t from = host_.mark();
  wexa_test::sendEngineMessage(host_, kApplet,
                               u"<NEMessage action=\"DeleteNotificationsByID\"><requestor-namespace>Chat.Observer"
                               u"</requestor-namespace><notification-ids><notification-id>" +
                                   first + u"</notification-id></notification-ids></NEMessage>");
  const std::optional<hostsim::LogLine> outcome = host_.waitForLog(
      [](const hostsim::LogLine& l) {
        return l.component == u"NEDeleteNotificationsRequestHandler" &&
               (l.format == u"Unable to delete notification for notificationId = %s" ||
                l.format == u"Successfully delete notification of notificationId = %s");
      },
      kBound, from);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->format, u"Unable to delete notification for notificationId = %s");
  // The second user's post that passes the trigger: their own rows are
  // purged to the limit.
  from = host_.mark();
  ASSERT_FALSE(post().empty());
  EXPECT_TRUE(host_.waitForLog(wexa_test::logLine(u"NELocalDataManager",
                                                  u"Going to purge the db for notification type:%s and SubType: %s."),
                               kBound, from));
  ASSERT_TRUE(wexa_test::signOutThroughHost(host_, kBound));
  host_.shutdown();
  started_ = false;

  EXPECT_EQ(rowsOf("u1"), kTrigger + 1);
  EXPECT_EQ(rowsOf("u1", "NotificationID = '" + vosk::toUtf8(first) + "'"), 1);
  EXPECT_EQ(rowsOf("u2"), kKeep + 1);
}

// The descriptors of this process that lead to `path`, or to a file beside
// it whose name starts with its own (the journal): the links of /proc/self/fd.
std::vector<std::string> descriptorsOf(const std::string& path) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.rfind(path, 0) == 0) found.push_back(entry.path().filename().string() + " -> " + target);
  }
  return found;
}

// Once the user has signed out, nothing of the process holds the store file
// or its journal open: another account's session, a backup or a removal of
// the user's folder finds it closed.
TEST_F(TwoUsersTest, AfterSignOutNoDescriptorOfTheProcessLeadsToTheStore) {
#if defined(_WIN32)
  GTEST_SKIP() << "the descriptors of a POSIX process";
#endif
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  ASSERT_TRUE(wexa_test::startEngine(host_, kBound));
  started_ = true;
  ASSERT_TRUE(wexa_test::signInThroughHost(host_, wexa_test::profileXml(u"u-1"), kBound).has_value());
  ASSERT_FALSE(post().empty());
  const std::string file = std::filesystem::canonical(vosk::toUtf8(dbFile())).string();
  ASSERT_FALSE(descriptorsOf(file).empty());  // the check sees the open store
  ASSERT_TRUE(wexa_test::signOutThroughHost(host_, kBound));
  EXPECT_EQ(descriptorsOf(file), std::vector<std::string>{});
}

}  // namespace
}  // namespace zendrel::NotificationEngine
