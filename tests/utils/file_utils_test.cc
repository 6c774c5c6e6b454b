#include "utils/file_utils.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/reachable_folder.h"
#include "utils/string_utils.h"

namespace vosk {
namespace {

namespace fs = std::filesystem;
using wexa_test::LogCapture;

std::string makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "wexa-files-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::u16string wpath(const std::string& rel) const { return toWide(path(rel)); }

  std::string dir_;
};

TEST(FileUtilsPathTest, RemoveLastPathComponent) {
  const struct {
    std::u16string in;
    bool ok;
    std::u16string out;
  } kCases[] = {
      {u"/a/b/c", true, u"/a/b"}, {u"/a/b/", true, u"/a"},  {u"/a//b", true, u"/a"},
      {u"/a", true, u"/"},        {u"/", false, u"/"},      {u"///", false, u"///"},
      {u"a/b", true, u"a"},       {u"a", true, u""},        {u"", false, u""},
  };
  for (const auto& c : kCases) {
    std::u16string p = c.in;
    EXPECT_EQ(removeLastPathComponent(p), c.ok) << toUtf8(c.in);
    EXPECT_EQ(p, c.out) << toUtf8(c.in);
  }
}

TEST(FileUtilsPathTest, AppendPathComponent) {
  const struct {
    std::u16string path;
    std::u16string component;
    bool ok;
    std::u16string out;
  } kCases[] = {
      {u"/data", u"Zendrel", true, u"/data/Zendrel"},
      {u"/data/", u"Zendrel", true, u"/data/Zendrel"},
      {u"/data//", u"/VOSK/", true, u"/data/VOSK/"},
      {u"/", u"etc", true, u"/etc"},
      {u"a", u"b/c", true, u"a/b/c"},
      {u"", u"x", false, u""},
      {u"/data", u"", false, u"/data"},
      {u"/data", std::u16string(5000, u'x'), false, u"/data"},
  };
  for (const auto& c : kCases) {
    std::u16string p = c.path;
    EXPECT_EQ(appendPathComponent(p, c.component), c.ok) << toUtf8(c.path);
    EXPECT_EQ(p, c.out) << toUtf8(c.path);
  }
}

TEST(FileUtilsPathTest, LocalAppDataFolder) {
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "/srv/data/", 1), 0);
  std::u16string out = u"kept";
  ASSERT_TRUE(getSpecialFolderPath(SpecialFolder::kLocalAppData, out));
  EXPECT_EQ(out, u"/srv/data");

  ASSERT_EQ(::setenv("XDG_DATA_HOME", "relative/data", 1), 0);  // not absolute: ignored
  ASSERT_EQ(::setenv("HOME", "/home/someone", 1), 0);
  ASSERT_TRUE(getSpecialFolderPath(SpecialFolder::kLocalAppData, out));
  EXPECT_EQ(out, u"/home/someone/.local/share");
}

TEST(FileUtilsPathTest, SpecialPaths) {
  ASSERT_EQ(::setenv("HOME", "/home/someone", 1), 0);
  const struct {
    std::u16string path;
    const char16_t* kind;  // null: not special
  } kCases[] = {
      {u"/", u"Path %s is a special path: Volume Root"},
      {u"", u"Path %s is a special path: Volume Root"},  // the root without its '/'
      {u"//", u"Path %s is a special path: Volume Root"},
      {u"/etc/..", u"Path %s is a special path: Volume Root"},
      {u"/usr", u"Path %s is a special path: system folder"},
      {u"/usr/", u"Path %s is a special path: system folder"},
      {u"//var/./", u"Path %s is a special path: system folder"},
      {u"/proc", u"Path %s is a special path: system folder"},
      {u"/home/someone", u"Path %s is a special path: user home folder"},
      {u"/home/someone/", u"Path %s is a special path: user home folder"},
      {u"/home/someone/x/..", u"Path %s is a special path: user home folder"},
      {u"/usr/lib", nullptr},
      {u"/home/someone/.local", nullptr},
      {u"/home/someoneelse", nullptr},
      {u"/home", nullptr},
      {u"usr", nullptr},
      {u"/tmp", nullptr},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    EXPECT_EQ(isSpecialPath(c.path), c.kind != nullptr) << toUtf8(c.path);
    const auto lines = log.lines();
    if (c.kind == nullptr) {
      EXPECT_TRUE(lines.empty()) << toUtf8(c.path);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << toUtf8(c.path);
    EXPECT_EQ(lines[0].level, 40);
    EXPECT_EQ(lines[0].component, u"FileUtils");
    EXPECT_EQ(lines[0].module, u"VOSKUtils");
    EXPECT_EQ(lines[0].format, c.kind);
    EXPECT_NE(lines[0].message.find(u"Path " + c.path + u" is"), std::u16string::npos);
  }
}

TEST_F(FileUtilsTest, EnsureDirectoryCreatesPrivateParents) {
  const std::u16string deep = wpath("a/b/c");
  ASSERT_TRUE(ensureDirectory(deep));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0700u);
  EXPECT_TRUE(ensureDirectory(deep));          // exists
  EXPECT_TRUE(ensureDirectory(wpath("a/b/"))); // exists, written with a trailing '/'
  ASSERT_TRUE(ensureDirectory(wpath("m"), 0750));
  EXPECT_EQ(modeOf(path("m")) & 0700, 0700u);
}

TEST_F(FileUtilsTest, EnsureDirectoryFailures) {
  touch(path("file"));
  LogCapture log;
  EXPECT_FALSE(ensureDirectory(wpath("file")));  // a file is not a directory; nothing to log
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(ensureDirectory(wpath("file/sub")));
  EXPECT_FALSE(ensureDirectory(u""));
  EXPECT_FALSE(ensureDirectory(wpath("x") + std::u16string(1, u'\0') + u"y"));
  EXPECT_FALSE(fs::exists(path("x")));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, 50);
    EXPECT_EQ(l.format, u"SHCreateDirectoryEx failed. Error: %d");
  }
  EXPECT_EQ(lines[0].message, u"SHCreateDirectoryEx failed. Error: " + toWide(std::to_string(ENOTDIR)));
}

TEST_F(FileUtilsTest, DeleteDirectoryRefusals) {
  ASSERT_EQ(::setenv("HOME", dir_.c_str(), 1), 0);
  touch(path("file"));
  fs::create_directory(path("target"));
  touch(path("target/keep"));
  fs::create_directory_symlink(path("target"), path("link"));
  const struct {
    std::u16string path;
    const char16_t* line;
  } kCases[] = {
      {u"", u"DeleteDirectoryAtPath: Path should not be empty."},
      {u"/", u"Directory to delete: %s is a special path, skipping."},
      {toWide(dir_), u"Directory to delete: %s is a special path, skipping."},  // $HOME
      {wpath("missing"), u"Directory to delete not present at location '%s'"},
      {wpath("file"), u"Directory to delete not present at location '%s'"},
      {wpath("link"), u"Directory to delete not present at location '%s'"},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    std::vector<std::u16string> errors;
    EXPECT_FALSE(DeleteDirectoryAtPath(c.path, errors, true, true)) << toUtf8(c.path);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(log.count(c.line), 1u) << toUtf8(c.path);
  }
  EXPECT_TRUE(fs::exists(path("target/keep")));
  EXPECT_TRUE(fs::exists(path("file")));
}

TEST_F(FileUtilsTest, DeleteDirectoryRemovesOnlyEmptyOnesUnlessRecursive) {
  fs::create_directories(path("full/sub"));
  touch(path("full/sub/f"));
  LogCapture log;
  std::vector<std::u16string> errors{u"earlier"};
  EXPECT_FALSE(DeleteDirectoryAtPath(wpath("full"), errors, true));
  EXPECT_EQ(errors, (std::vector<std::u16string>{u"earlier", u"RemoveDirectoryFailed:" + wpath("full")}));
  ASSERT_EQ(log.count(u"Failed to remove directory %s Error %d"), 1u);
  EXPECT_EQ(log.lines().back().level, 30);
  EXPECT_EQ(log.lines().back().message,
            u"Failed to remove directory " + wpath("full") + u" Error " + toWide(std::to_string(ENOTEMPTY)));
  EXPECT_TRUE(fs::exists(path("full/sub/f")));

  log.clear();
  fs::create_directory(path("empty"));
  EXPECT_TRUE(DeleteDirectoryAtPath(wpath("empty"), errors, false));
  EXPECT_TRUE(log.lines().empty());
  fs::create_directory(path("empty"));
  EXPECT_TRUE(DeleteDirectoryAtPath(wpath("empty"), errors, true));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, u"Successfully deleted directory from path: " + wpath("empty") + u". Recursive: 0");
  EXPECT_FALSE(fs::exists(path("empty")));

  // Recursive: removes the contents, and a link inside goes without its target.
  fs::create_directory(path("outside"));
  touch(path("outside/keep"));
  fs::create_directory_symlink(path("outside"), path("full/link"));
  EXPECT_TRUE(DeleteDirectoryAtPath(wpath("full"), errors, true, true));
  EXPECT_FALSE(fs::exists(path("full")));
  EXPECT_TRUE(fs::exists(path("outside/keep")));
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(FileUtilsTest, DeleteFile) {
  LogCapture log;
  EXPECT_TRUE(deleteFile(wpath("missing"), true));
  EXPECT_TRUE(deleteFile(wpath("missing/below"), false));
  EXPECT_TRUE(log.lines().empty());

  touch(path("f"));
  ::chmod(path("f").c_str(), 0400);  // read-only to its owner; the folder decides
  EXPECT_TRUE(deleteFile(wpath("f"), false));
  EXPECT_FALSE(fs::exists(path("f")));

  fs::create_directory(path("d"));
  EXPECT_FALSE(deleteFile(wpath("d"), true));
  EXPECT_FALSE(deleteFile(wpath("f") + std::u16string(1, u'\0') + u"x", true));
  EXPECT_TRUE(fs::exists(path("d")));
  EXPECT_EQ(log.count(u"Failed to delete file: '%s' LastError:%d"), 2u);
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, 50);
}

// Permission checks do not apply to root, so the read-only retry runs in a
// child process that gives up root first. The child reports failed checks
// through its exit status.
TEST(FileUtilsPermissionTest, ReadOnlyRetryLiftsTheProtectionOnce) {
  // As root the folder is the child's user's own, in a place that user can
  // reach: $TMPDIR may be one that only root can enter.
  const passwd* nobody = ::getpwnam("nobody");
  std::optional<wexa_test::ReachableFolder> shared;
  std::string dir;
  if (::geteuid() == 0) {
    ASSERT_NE(nobody, nullptr);
    shared.emplace(nobody->pw_uid, nobody->pw_gid);
    if (!shared->ok()) GTEST_SKIP() << "the child cannot run as nobody: " << shared->reason();
    dir = shared->userFolder();
  } else {
    dir = makeTempDir();
  }
  ASSERT_FALSE(dir.empty());
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    }
    int failed = 0;
    const std::string file = dir + "/DUVData.db";
    touch(file);
    ::chmod(file.c_str(), 0400);
    ::chmod(dir.c_str(), 0500);  // the folder's protection is what stops unlink
    {
      LogCapture log;
      if (deleteFile(toWide(file), false)) failed |= 1;  // no retry asked
      if (log.count(u"Failed to delete file: '%s' LastError:%d") != 1) failed |= 2;
      if (log.lines().empty() || log.lines().back().message.find(u"LastError:" + toWide(std::to_string(EACCES))) ==
                                     std::u16string::npos) {
        failed |= 4;
      }
    }
    {
      LogCapture log;
      if (!deleteFile(toWide(file), true)) failed |= 8;
      const auto lines = log.lines();
      if (lines.size() != 1 || lines[0].level != 20 ||
          lines[0].message != u"File '" + toWide(file) +
                               u"' is with read-only. Its attribute is: '256'. UnSetting its read-only attr and "
                               u"retry deleting") {
        failed |= 16;
      }
    }
    if (::access(file.c_str(), F_OK) == 0) failed |= 32;
    if (modeOf(dir) != 0500) failed |= 64;  // the folder's mode is restored
    ::chmod(dir.c_str(), 0700);
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of failed checks in the child";
}

}  // namespace
}  // namespace vosk
