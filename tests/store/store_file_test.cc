// StoreFile's own rules: the wait of a heal that failed, and the names and
// identities of the files it sets aside, on real files in a temporary
// folder.
#include "store/store_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/db_damage.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using Schedule = StoreFile::HealSchedule;

// The times at which a heal that fails every time starts, over `spanMs`
// of passes `stepMs` apart.
std::vector<int64_t> triesOver(Schedule& schedule, int64_t fromMs, int64_t spanMs, int64_t stepMs) {
  std::vector<int64_t> tries;
  for (int64_t now = fromMs; now < fromMs + spanMs; now += stepMs) {
    if (!schedule.due(now)) continue;
    schedule.started(now);
    schedule.failed(now);
    tries.push_back(now - fromMs);
  }
  return tries;
}

TEST(StoreFileTest, AFailingHealWaitsOneMinuteDoublingToAnHourAndAtMostThreeTimesInTenMinutes) {
  Schedule schedule;
  constexpr int64_t kMinute = 60'000;
  // 0, 1, 3 minutes; the try of minute 7 waits until the one of minute 0 is
  // ten minutes old; then 8, 16, 32 minutes, and an hour from then on.
  EXPECT_EQ(triesOver(schedule, 0, 6 * 60 * kMinute, 1000),
            (std::vector<int64_t>{0, 1 * kMinute, 3 * kMinute, 10 * kMinute, 18 * kMinute, 34 * kMinute,
                                  66 * kMinute, 126 * kMinute, 186 * kMinute, 246 * kMinute, 306 * kMinute}));
  // A sign-in lets the next try start at once; the ten-minute limit stays.
  schedule.reset();
  EXPECT_TRUE(schedule.due(307 * kMinute));
  EXPECT_FALSE(schedule.retrying());
}

TEST(StoreFileTest, ASetAsideFileKeepsItsBytesAndItsJournalAndTheNewestThreeStay) {
  wexa_test::TempDir dir;
  const std::string path = dir.file("DUVData.db");
  const std::u16string widePath = vosk::toWide(path);
  std::vector<std::string> contents;
  for (int i = 0; i < 5; ++i) {
    contents.push_back("file " + std::to_string(i));
    std::ofstream(path) << contents.back();
    std::ofstream(path + "-journal") << "journal " << i;
    const std::optional<StoreFile::Identity> before = StoreFile::identityOf(widePath);
    const std::u16string aside = StoreFile::setAside(widePath, "a test");
    ASSERT_FALSE(aside.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    // The same file under its new name, not a copy.
    EXPECT_EQ(StoreFile::identityOf(aside), before);
    EXPECT_EQ(wexa_test::fileBytes(vosk::toUtf8(aside) + "-journal"), "journal " + std::to_string(i));
  }
  const std::vector<std::u16string> kept = StoreFile::setAsideFiles(widePath);
  ASSERT_EQ(kept.size(), StoreFile::kSetAsideKept);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(wexa_test::fileBytes(vosk::toUtf8(kept[i])), contents[i + 2]);
    EXPECT_TRUE(std::filesystem::exists(vosk::toUtf8(kept[i]) + "-journal"));
  }
  // A file kept aside stays in its place too: a second name of the same file.
  std::ofstream(path) << "in use";
  const std::u16string second = StoreFile::keepAside(widePath);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(StoreFile::identityOf(second), StoreFile::identityOf(widePath));
  StoreFile::notKeptAside(widePath, second);
  EXPECT_FALSE(std::filesystem::exists(vosk::toUtf8(second)));
  EXPECT_EQ(wexa_test::fileBytes(path), "in use");
}

}  // namespace
}  // namespace zendrel::NotificationEngine
