// The ownership check of the store's folders and files, on real folders and
// files in a temporary folder. The cases with another account's folder or
// file chown it to nobody (65534), which only root may do: they are skipped
// with a printed reason when the tests do not run as root.
#include "store/store_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr uid_t kNobody = 65534;
const std::vector<std::u16string> kFolders = {u"Zendrel", u"VOSK"};
const std::vector<std::u16string> kFiles = {u"DUVData.db", u"DUVData.db-journal"};

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StoreFilesTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string store() const { return dir_.file("Zendrel/VOSK"); }
  [[nodiscard]] std::string db() const { return store() + "/DUVData.db"; }
  [[nodiscard]] std::string journal() const { return store() + "/DUVData.db-journal"; }

  void makeStore(bool withJournal) {
    std::filesystem::create_directories(store());
    ASSERT_EQ(::chmod(dir_.file("Zendrel").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(store().c_str(), 0700), 0);
    std::ofstream(db()) << "db";
    ASSERT_EQ(::chmod(db().c_str(), 0600), 0);
    if (withJournal) {
      std::ofstream(journal()) << "journal";
      ASSERT_EQ(::chmod(journal().c_str(), 0600), 0);
    }
  }

  [[nodiscard]] std::optional<StoreFileProblem> check() const {
    return checkStoreOwnership(vosk::toWide(dir_.path()), kFolders, kFiles);
  }

  wexa_test::TempDir dir_;
};

TEST_F(StoreFilesTest, TheUsersOwnPrivateStorePasses) {
  EXPECT_FALSE(check().has_value()) << "nothing there yet";
  std::filesystem::create_directories(dir_.file("Zendrel"));
  ASSERT_EQ(::chmod(dir_.file("Zendrel").c_str(), 0700), 0);
  EXPECT_FALSE(check().has_value()) << "only the top folder";
  makeStore(/*withJournal=*/true);
  EXPECT_FALSE(check().has_value());
  // Folders others may read and enter are no danger; a read-only store is
  // the user's choice and stays read-only.
  ASSERT_EQ(::chmod(store().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db().c_str(), 0400), 0);
  EXPECT_FALSE(check().has_value());
  EXPECT_EQ(modeOf(db()), 0400u);
}

TEST_F(StoreFilesTest, AFileOthersMayReadIsMadePrivateOnItsDescriptor) {
  makeStore(/*withJournal=*/true);
  ASSERT_EQ(::chmod(db().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(journal().c_str(), 0640), 0);
  EXPECT_FALSE(check().has_value());
  EXPECT_EQ(modeOf(db()), 0600u);
  EXPECT_EQ(modeOf(journal()), 0600u);
}

// Each case spoils one part of a private store; the check must name that
// part and the reason, and change nothing.
TEST_F(StoreFilesTest, APartOthersMayWriteOrOwnIsRefused) {
  struct Case {
    const char* name;
    const char* part;  // under the temporary folder
    mode_t mode;       // 0: keep the mode, chown to nobody
    const char* reason;
  };
  const Case kCases[] = {
      {"folder 0777", "Zendrel", 0777, "writable by other accounts (mode 0777)"},
      {"store folder 0777", "Zendrel/VOSK", 0777, "writable by other accounts (mode 0777)"},
      {"store folder group-writable", "Zendrel/VOSK", 0770, "writable by other accounts (mode 0770)"},
      {"store 0666", "Zendrel/VOSK/DUVData.db", 0666, "writable by other accounts (mode 0666)"},
      {"journal 0622", "Zendrel/VOSK/DUVData.db-journal", 0622, "writable by other accounts (mode 0622)"},
      {"folder of another account", "Zendrel", 0, "owned by another account (uid 65534)"},
      {"store folder of another account", "Zendrel/VOSK", 0, "owned by another account (uid 65534)"},
      {"store of another account", "Zendrel/VOSK/DUVData.db", 0, "owned by another account (uid 65534)"},
      {"journal of another account", "Zendrel/VOSK/DUVData.db-journal", 0, "owned by another account (uid 65534)"},
  };
  int skipped = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.file("Zendrel"));
    makeStore(/*withJournal=*/true);
    const std::string part = dir_.file(c.part);
    if (c.mode == 0) {
      if (::geteuid() != 0) {
        ++skipped;
        continue;
      }
      ASSERT_EQ(::lchown(part.c_str(), kNobody, kNobody), 0);
    } else {
      ASSERT_EQ(::chmod(part.c_str(), c.mode), 0);
    }
    const mode_t before = modeOf(db());
    const std::optional<StoreFileProblem> problem = check();
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(vosk::toUtf8(problem->path), part);
    EXPECT_EQ(vosk::toUtf8(problem->reason), c.reason);
    EXPECT_EQ(modeOf(db()), before);
    EXPECT_TRUE(std::filesystem::exists(journal()));
    if (c.mode == 0) {
      ASSERT_EQ(::lchown(part.c_str(), ::geteuid(), ::getegid()), 0);
    }
  }
  if (skipped > 0) {
    std::printf("store files: %d cases of another account's folder or file skipped: they need root to chown\n",
                skipped);
  }
}

// Links: the store never follows one in a file's place (it removes it), so
// such a link only has to be the user's own; a folder linked by the user is
// followed and its target checked as the folder itself would be.
TEST_F(StoreFilesTest, LinksAreCheckedThemselvesAndLinkedFoldersThroughTheirTarget) {
  std::filesystem::create_directories(dir_.file("Zendrel"));
  ASSERT_EQ(::chmod(dir_.file("Zendrel").c_str(), 0700), 0);
  std::filesystem::create_directories(dir_.file("elsewhere"));
  ASSERT_EQ(::chmod(dir_.file("elsewhere").c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(dir_.file("elsewhere"), store());
  std::filesystem::create_symlink(dir_.file("outside"), journal());
  EXPECT_FALSE(check().has_value());

  ASSERT_EQ(::chmod(dir_.file("elsewhere").c_str(), 0777), 0);
  std::optional<StoreFileProblem> problem = check();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(vosk::toUtf8(problem->path), store());
  ASSERT_EQ(::chmod(dir_.file("elsewhere").c_str(), 0700), 0);

  // A plain file where a folder belongs.
  std::filesystem::remove(journal());
  std::filesystem::remove(store());
  std::ofstream(store()) << "x";
  problem = check();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(vosk::toUtf8(problem->reason), "not a folder");

  if (::geteuid() != 0) {
    std::printf("store files: a link of another account not tried: it needs root to chown\n");
    return;
  }
  std::filesystem::remove(store());
  std::filesystem::create_directories(store());
  ASSERT_EQ(::chmod(store().c_str(), 0700), 0);
  std::filesystem::create_symlink(dir_.file("outside"), db());
  ASSERT_EQ(::lchown(db().c_str(), kNobody, kNobody), 0);
  problem = check();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(vosk::toUtf8(problem->path), db());
  EXPECT_EQ(vosk::toUtf8(problem->reason), "owned by another account (uid 65534)");
}

// A store folder that is a link owned by another account is refused, even
// when the folder it leads to is the user's own and private: whoever owns
// the link may point it elsewhere at any time.
TEST_F(StoreFilesTest, AFolderLinkOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) {
    std::printf("store files: a folder link of another account not tried: it needs root to chown\n");
    return;
  }
  std::filesystem::create_directories(dir_.file("Zendrel"));
  ASSERT_EQ(::chmod(dir_.file("Zendrel").c_str(), 0700), 0);
  std::filesystem::create_directories(dir_.file("elsewhere"));
  ASSERT_EQ(::chmod(dir_.file("elsewhere").c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(dir_.file("elsewhere"), store());
  ASSERT_EQ(::lchown(store().c_str(), kNobody, kNobody), 0);
  const std::optional<StoreFileProblem> problem = check();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(vosk::toUtf8(problem->path), store());
  EXPECT_EQ(vosk::toUtf8(problem->reason), "owned by another account (uid 65534)");
}

TEST_F(StoreFilesTest, RestrictFileToOwnerSetsThePrivateModeOrSaysWhyNot) {
  makeStore(/*withJournal=*/false);
  ASSERT_EQ(::chmod(db().c_str(), 0644), 0);
  std::u16string reason;
  EXPECT_TRUE(restrictFileToOwner(vosk::toWide(db()), reason));
  EXPECT_EQ(modeOf(db()), 0600u);
  EXPECT_TRUE(restrictFileToOwner(vosk::toWide(journal()), reason)) << "a missing file";
  std::filesystem::create_symlink(db(), journal());
  EXPECT_TRUE(restrictFileToOwner(vosk::toWide(journal()), reason)) << "a link is left alone";
  // A file whose mode cannot be set: one the effective user does not own.
  if (::geteuid() == 0) {
    std::printf("store files: a chmod that fails not tried as root, who may chmod any file\n");
    return;
  }
  const std::string foreign = "/etc/hostname";
  if (!std::filesystem::exists(foreign) || (modeOf(foreign) & 07777) == 0600) {
    std::printf("store files: no file of another account to try a failing chmod on\n");
    return;
  }
  EXPECT_FALSE(restrictFileToOwner(vosk::toWide(foreign), reason));
  EXPECT_NE(vosk::toUtf8(reason).find("its mode cannot be set"), std::string::npos) << vosk::toUtf8(reason);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
