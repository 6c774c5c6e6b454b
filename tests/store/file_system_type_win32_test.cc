// The Windows form of the store's file-system test: the drive types, and the
// drive of a temporary folder, which is a local one.
#if defined(_WIN32)
#include <windows.h>

#include <gtest/gtest.h>

#include "store/journal_mode.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

TEST(FileSystemTypeWindowsTest, ClassifiesTheDriveTypes) {
  const struct {
    uint64_t type;
    FileSystemKind kind;
  } kCases[] = {
      {DRIVE_FIXED, FileSystemKind::kLocal},      {DRIVE_REMOVABLE, FileSystemKind::kLocal},
      {DRIVE_RAMDISK, FileSystemKind::kLocal},    {DRIVE_REMOTE, FileSystemKind::kNetwork},
      {DRIVE_UNKNOWN, FileSystemKind::kUnknown},  {DRIVE_NO_ROOT_DIR, FileSystemKind::kUnknown},
      {DRIVE_CDROM, FileSystemKind::kUnknown},
  };
  for (const auto& c : kCases) EXPECT_EQ(classifyFileSystemType(c.type).kind, c.kind) << c.type;
  wexa_test::TempDir dir;
  EXPECT_EQ(fileSystemOf(dir.widePath("")).kind, FileSystemKind::kLocal);
  std::u16string reason;
  EXPECT_TRUE(walIsSafeFor(dir.widePath(""), reason)) << vosk::toUtf8(reason);
  // A share is a remote drive.
  setFileSystemTypeForTesting(DRIVE_REMOTE);
  EXPECT_FALSE(walIsSafeFor(dir.widePath(""), reason));
  EXPECT_EQ(reason, u"its folder is on a network file system (remote drive)");
  setFileSystemTypeForTesting(std::nullopt);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
#endif
