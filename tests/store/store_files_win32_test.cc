// The Windows form of the store's ownership check: the user's own folders
// and files pass, a link in a folder's place does not.
#if defined(_WIN32)
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/store_files.h"
#include "support/temp_dir.h"

namespace zendrel::NotificationEngine {
namespace {

// Gives paths as UTF-16, the form the check takes them in and reports them in, so a reported path
// can be compared as a whole string.
std::u16string u16(const std::filesystem::path& path) { return path.u16string(); }

TEST(StoreFilesWindowsTest, TheUsersOwnTreePassesAndAMissingPartToo) {
  wexa_test::TempDir dir;
  const std::filesystem::path data(dir.path());
  EXPECT_FALSE(checkStoreOwnership(u16(data), {u"Zendrel", u"VOSK"}, {u"DUVData.db"}));  // nothing there yet
  std::filesystem::create_directories(data / "Zendrel" / "VOSK");
  std::ofstream(data / "Zendrel" / "VOSK" / "DUVData.db") << "x";
  // The journal is named but was never created, so this also covers a missing file beside one that
  // exists.
  const auto problem = checkStoreOwnership(u16(data), {u"Zendrel", u"VOSK"}, {u"DUVData.db", u"DUVData.db-journal"});
  // A narrow stream cannot print a UTF-16 string, so the reason goes through a path to become a
  // std::string.
  EXPECT_FALSE(problem) << std::filesystem::path(problem ? problem->reason : u"").string();
  std::u16string reason;
  EXPECT_TRUE(restrictFileToOwner(u16(data / "Zendrel" / "VOSK" / "DUVData.db"), reason));
}

TEST(StoreFilesWindowsTest, ALinkInAFoldersPlaceIsRefused) {
  wexa_test::TempDir dir;
  const std::filesystem::path data(dir.path());
  // With a VOSK folder in the target, the whole path resolves through the link, and the link is
  // the only thing out of place.
  std::filesystem::create_directories(data / "elsewhere" / "VOSK");
  std::filesystem::create_directories(data / "data");
  const std::filesystem::path link = data / "data" / "Zendrel";
  if (!CreateSymbolicLinkW(link.c_str(), (data / "elsewhere").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "this system makes no symbolic links here (error " << GetLastError() << ")";
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the reparse bit alone would take a failed query
  // for a link.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    RemoveDirectoryW(link.c_str());
    GTEST_SKIP() << "this system does not show its symbolic link as a reparse point";
  }
  const auto problem = checkStoreOwnership(u16(data / "data"), {u"Zendrel", u"VOSK"}, {u"DUVData.db"});
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->path, u16(link));
  EXPECT_EQ(problem->reason, u"is a link or junction, not a folder");
  // Removes the link itself, not the folder it leads to, while the temporary folder still exists.
  RemoveDirectoryW(link.c_str());
}

}  // namespace
}  // namespace zendrel::NotificationEngine
#endif  // _WIN32
