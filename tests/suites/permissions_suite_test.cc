// Permissions suite: a data folder, or a store, that the user cannot write.
// Each case runs in a child process of its own that is not root (root may
// write anywhere): as root the suite starts the child through setpriv as
// the user nobody, otherwise the child runs as the current user. A child
// that is nobody runs copies of this program and of the plug-in from a
// folder it can reach, with its temporary and working folder in there too,
// since the build and $TMPDIR may lie in folders only root can enter. The
// child loads the real plug-in through its exports and signs a user in. The
// initialisation must fail with its log line and the offline report
// DB_INIT_FAILURE, a store that was there must be left as it was, and no
// file may appear anywhere. Prints one line of figures per case.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hostsim/host.h"
#include "store/schema.h"
#include "store/sqlite_db_wrapper.h"
#include "support/reachable_folder.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

extern char** environ;

namespace zendrel::NotificationEngine {
namespace {

using namespace std::chrono_literals;

constexpr char kCaseVariable[] = "WEXA_PERMISSIONS_CASE";
constexpr uid_t kNobody = 65534;
constexpr auto kBound = 10s;

struct Case {
  const char* name;
  bool storeFolderExists;  // Zendrel/VOSK is there
  bool databaseExists;     // with a store of three notifications
  const char* readOnly;    // "data", "store" or "file"
};

// Names the case in test names and messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Case kCases[] = {
    {"data-folder-read-only", false, false, "data"},
    {"store-folder-read-only", true, false, "store"},
    {"store-folder-read-only-with-a-store", true, true, "store"},
    {"store-file-read-only", true, true, "file"},
};

// path -> file contents ("<dir>" for a folder) of everything under `root`.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->is_directory()) {
      out[path] = "<dir>";
    } else {
      std::ifstream in(path, std::ios::binary);
      out[path] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// The names in `folder`, not looking inside.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Where the child runs: this program and the plug-in it loads, and the
// folder it gets as $TMPDIR and as its working folder (empty: this
// process's own).
struct ChildPlace {
  std::string program;
  std::string plugin;
  std::string folder;
};

// Runs this program again with only the child test, for one case; through
// setpriv as nobody when this process is root. The child's exit status.
int runChild(const Case& c, const ChildPlace& place) {
  std::vector<std::string> args;
  if (geteuid() == 0) {
    args = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups",
            "--"};
  }
  args.push_back(place.program);
  args.push_back("--gtest_filter=PermissionsChild.SignInOnAStoreThatCannotBeWritten");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name == kCaseVariable) continue;
    if (!place.folder.empty() && (name == "TMPDIR" || name == "WEXA_PLUGIN")) continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kCaseVariable) + "=" + c.name);
  if (!place.folder.empty()) {
    env.push_back("TMPDIR=" + place.folder);
    env.push_back("WEXA_PLUGIN=" + place.plugin);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A relative path the engine may use would land here, where the child
  // can look and the parent removes everything.
  if (!place.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, place.folder.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PermissionsSuite : public ::testing::TestWithParam<Case> {};

// Runs one case in a child process: as root from a folder nobody can
// reach, with copies of `program` and of the plug-in.
void runCase(const Case& c, const std::string& program) {
  ChildPlace place{program, {}, {}};
  std::optional<wexa_test::ReachableFolder> shared;
  if (geteuid() == 0) {
    shared.emplace(kNobody, kNobody);
    if (!shared->ok()) GTEST_SKIP() << "the child cannot run as nobody: " << shared->reason();
    place.program = shared->copyIn(program, "permissions-child");
    place.plugin = shared->copyIn(hostsim::defaultPluginPath(), "libwexaclient.so");
    ASSERT_FALSE(place.program.empty() || place.plugin.empty());
    place.folder = shared->userFolder();
  }
  EXPECT_EQ(runChild(c, place), 0) << c.name;
  if (shared) {
    // The child's working folder, where a relative path would have put a
    // file, and its temporary folder, which its own TempDir emptied.
    EXPECT_EQ(namesIn(place.folder), std::vector<std::string>{}) << place.folder;
  }
}

std::string thisProgram() {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  EXPECT_FALSE(ec) << ec.message();
  return self;
}

TEST_P(PermissionsSuite, InitialisationFailsAndNothingIsWritten) { runCase(GetParam(), thisProgram()); }

// The build and $TMPDIR below a folder that only root can enter, as in a
// checkout in root's home: the child still runs as nobody, and nothing is
// written outside the folders the test made.
TEST(PermissionsPrivateFolder, ChildRunsWhenBuildAndTemporaryFolderAreRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives the child another user";
  wexa_test::TempDir privateFolder;
  ASSERT_EQ(::chmod(privateFolder.path().c_str(), 0700), 0);
  const std::string program = privateFolder.file("test_suites");
  std::filesystem::copy_file(thisProgram(), program);
  const char* before = std::getenv("TMPDIR");
  const std::string tmpBefore = before != nullptr ? before : "";
  setenv("TMPDIR", privateFolder.path().c_str(), 1);
  std::string why;
  EXPECT_FALSE(wexa_test::ReachableFolder::searchableBy(privateFolder.path(), kNobody, kNobody, why));
  // The first folder on the way that stops nobody: the private folder, or
  // the temporary folder above it when that is private too.
  const std::string stop = why.substr(0, why.find(' '));
  EXPECT_EQ(privateFolder.path().rfind(stop, 0), 0u) << why;
  EXPECT_NE(why.find("cannot be searched by uid 65534"), std::string::npos) << why;
  {
    const wexa_test::ReachableFolder shared(kNobody, kNobody);
    ASSERT_TRUE(shared.ok()) << shared.reason();
    EXPECT_NE(shared.path().rfind(privateFolder.path(), 0), 0u) << shared.path();
    EXPECT_TRUE(wexa_test::ReachableFolder::searchableBy(shared.userFolder(), kNobody, kNobody, why)) << why;
  }
  runCase(kCases[0], program);
  if (before != nullptr) {
    setenv("TMPDIR", tmpBefore.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::filesystem::remove(program);
  EXPECT_EQ(namesIn(privateFolder.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PermissionsSuite, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// The child: runs only when the parent names a case.
TEST(PermissionsChild, SignInOnAStoreThatCannotBeWritten) {
  const char* caseName = std::getenv(kCaseVariable);
  if (caseName == nullptr) GTEST_SKIP() << "started by PermissionsSuite only";
  ASSERT_NE(geteuid(), 0u) << "the child must not be root";
  const Case* found = nullptr;
  for (const Case& c : kCases) {
    if (std::string(c.name) == caseName) found = &c;
  }
  ASSERT_NE(found, nullptr) << caseName;
  const Case& c = *found;

  wexa_test::TempDir root;
  const std::string data = root.file("data");
  const std::string store = data + "/Zendrel/VOSK";
  const std::string db = store + "/DUVData.db";
  std::filesystem::create_directories(c.storeFolderExists ? store : data);
  if (c.databaseExists) {
    SqliteDBWrapper writer;
    ASSERT_EQ(writer.openConnection(vosk::toWide(db)), 0);
    for (const std::string& s : schema::latestSchema()) ASSERT_EQ(writer.execute(s), 0) << s;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(writer.execute("INSERT INTO NotificationData (NotificationID, Type, SubType, UserID, AppID) VALUES "
                               "('n%d', 'chat', 'mention', 'u-1', 'HalvaneDesktopUNC')",
                               i),
                0);
    }
    ASSERT_EQ(writer.commit(), 0);
  }
  const std::string locked = std::string(c.readOnly) == "data" ? data : std::string(c.readOnly) == "store" ? store : db;
  // Given back before the folder is removed, also when a check below ends
  // the test early: the removal would otherwise leave it all behind.
  struct Unlock {
    const std::string& path;
    ~Unlock() { (void)::chmod(path.c_str(), 0700); }
  } const unlock{locked};
  ASSERT_EQ(::chmod(locked.c_str(), std::string(c.readOnly) == "file" ? 0400 : 0500), 0);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::map<std::string, std::string> before = snapshot(root.path());
  // The working folder, where a relative path would put a file.
  const std::vector<std::string> cwdBefore = namesIn(std::filesystem::current_path().string());

  std::u16string reason;
  bool failedLine = false;
  bool sessionLine = false;
  std::string why = "-";
  {
    hostsim::Host host;
    ASSERT_TRUE(host.load()) << host.loadError();
    host.initialize(hostsim::argumentsXml());
    host.setReply(u"K4Container_BL", u"GetUserProfileXml",
                  hostsim::ScriptedReply::owned(u"<profileData><Name>Ada</Name><Email>ada@example.org</Email>"
                                                u"<UserID>u-1</UserID><AccessToken>t</AccessToken></profileData>"));
    EXPECT_EQ(host.deliver({.name = u"SignInComplete"}).text, u"Success");
    const std::optional<hostsim::SentMessage> report = host.waitForMessage(
        [](const hostsim::SentMessage& m) {
          return m.targetName == u"Analytics_CoreExt" && m.name == u"zamp.analytics.ets.sendEvent";
        },
        kBound);
    if (report) reason = report->xml().text("/event/eventParamData/eventParam[@name='Reason']");
    // Not damage: the line names the store's path and what stops it, the
    // folder's permission or the file opened read-only.
    const std::u16string dbPath = vosk::toWide(db);
    const std::u16string cause = std::string(c.readOnly) == "file" ? u"Attempt to write a readonly database"
                                                                   : u"Permission denied";
    failedLine = host.waitForLog(
                         [&dbPath, &cause](const hostsim::LogLine& l) {
                           return l.level == 50 && l.component == u"NELocalDataManager" &&
                                  l.format == u"Not able to initialize the local db at path ( %s ): %s" &&
                                  l.text.find(dbPath) != std::u16string::npos &&
                                  l.text.find(cause) != std::u16string::npos;
                         },
                         kBound)
                     .has_value();
    sessionLine = host.waitForLog(
                          [](const hostsim::LogLine& l) {
                            return l.level == 50 && l.component == u"NEGlobalData" &&
                                   l.format == u"Failed to initialize the local data manager. Some Unknown error.";
                          },
                          kBound)
                      .has_value();
    for (const hostsim::LogLine& l : host.logLines([](const hostsim::LogLine& l) {
           return l.component == u"NELocalDataManager" && l.level >= 40;
         })) {
      if (l.format.rfind(u"The current db cannot be used now", 0) == 0) why = vosk::toUtf8(l.text);
    }
    host.shutdown();
  }
  const std::map<std::string, std::string> after = snapshot(root.path());
  const std::vector<std::string> cwdAfter = namesIn(std::filesystem::current_path().string());

  std::printf("permissions suite: case %s (uid %u): offline report %s, store log line %s, session log line %s, "
              "entries before %zu after %zu, store kept %s; %s\n",
              c.name, static_cast<unsigned>(geteuid()), vosk::toUtf8(reason).c_str(), failedLine ? "yes" : "no",
              sessionLine ? "yes" : "no", before.size(), after.size(),
              c.databaseExists ? (after.count(db) && after.at(db) == before.at(db) ? "unchanged" : "CHANGED") : "-",
              why.c_str());
  EXPECT_EQ(reason, u"DB_INIT_FAILURE");
  EXPECT_TRUE(failedLine);
  EXPECT_TRUE(sessionLine);
  EXPECT_EQ(after, before);
  EXPECT_EQ(cwdAfter, cwdBefore);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
