// wexa-host as a command: what it says about bad options and bad files
// before anything runs, and what it leaves in the temporary folder when it
// ends, is interrupted, or was killed before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/host.h"
#include "support/temp_dir.h"
#include "wexaclient/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;

fs::path wexaHost() { return fs::path(hostsim::defaultPluginPath()).parent_path().parent_path() / "bin" / "wexa-host"; }

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs wexa-host with `arguments` (as for sh) and TMPDIR set to `temp`;
// `environment` goes before the command, as in "HOME=/x".
HostRun host(const wexa_test::TempDir& dir, const std::string& arguments, const fs::path& temp,
             const std::string& environment = "") {
  HostRun r;
  const std::string out = dir.file("out.txt");
  const std::string err = dir.file("err.txt");
  const std::string command = environment + " TMPDIR='" + temp.string() + "' '" + wexaHost().string() + "' " +
                              arguments + " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = fileText(out);
  r.err = fileText(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// The entries of a folder, by name.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class WexaHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(wexaHost())) << wexaHost() << " was not built";
    temp_ = dir_.file("tmp");
    fs::create_directory(temp_);
  }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  wexa_test::TempDir dir_;
  fs::path temp_;
};

// Every refusal is one line on stderr that names the cause and the option,
// value or path, with status 2, and comes before any step runs: nothing
// is printed on stdout and no data folder is made.
TEST_F(WexaHostTest, RefusalsNameTheCauseBeforeAnythingRuns) {
  const std::string good = write("good.scn", "initialize\nshutdown\n").string();
  const std::string late = write("late.scn", "initialize\necho one\nfrobnicate now\n").string();
  const std::string bytes = write("bytes.scn", "initialize\necho \x01 ok\nst\xfe\x01p\n").string();
  const std::string binary = write("binary.scn", std::string("initialize\n\0\x7f" "ELF", 15)).string();
  const std::string unkept = write("unkept.scn", "initialize\nwait message xml://id=${later}\n").string();
  const struct {
    std::string arguments;
    std::string error;
  } kCases[] = {
      {"--bogus '" + good + "'", "wexa-host: unknown option --bogus (wexa-host --help lists the options)"},
      {"'" + good + "' --log-level", "wexa-host: --log-level needs a value (wexa-host --help lists the options)"},
      {"--level high '" + good + "'", "wexa-host: --level takes a number, not \"high\" (wexa-host --help lists the "
                                      "options)"},
      {"--data-dir '' '" + good + "'", "wexa-host: --data-dir names no folder (wexa-host --help lists the options)"},
      {"'" + good + "' '" + good + "'",
       "wexa-host: one scenario at a time: " + good + " and " + good + " given (wexa-host --help lists the options)"},
      {"", "wexa-host: no scenario named (wexa-host --help lists the options)"},
      {"'" + dir_.file("nosuch.scn") + "'",
       "wexa-host: cannot open " + dir_.file("nosuch.scn") + ": No such file or directory"},
      {"'" + dir_.path() + "'", "wexa-host: cannot read " + dir_.path() + ": it is a folder, not a scenario"},
      {"'" + late + "'", late + ": line 3: unknown step 'frobnicate'"},
      {"'" + bytes + "'", bytes + ": line 3: unknown step 'st\\xfe\\x01p'"},
      {"'" + binary + "'", "wexa-host: " + binary + " is no scenario: it holds binary data"},
      {"'" + unkept + "'", unkept + ": line 2: no value kept under the name 'later'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    const HostRun r = host(dir_, c.arguments, temp_);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(entries(temp_).empty());
  }
  const HostRun version = host(dir_, "--version", temp_);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("wexa-host ") + WEXACLIENT_VERSION_STRING + "\n");
}

// A plug-in that cannot be loaded is an error of the run: one line on
// stderr naming the path, and where it came from.
TEST_F(WexaHostTest, APlugInThatCannotBeLoadedIsNamedOnStderr) {
  const std::string good = write("good.scn", "initialize\nshutdown\n").string();
  const std::string missing = dir_.file("no-such-plugin.so");
  const struct {
    std::string arguments;
    std::string environment;
    std::string named;
  } kCases[] = {
      {"--plugin '" + missing + "' '" + good + "'", "", "wexa-host: cannot load the plug-in " + missing + ": "},
      {"'" + good + "'", "WEXA_PLUGIN='" + missing + "'",
       "wexa-host: cannot load the plug-in " + missing + " (from WEXA_PLUGIN): "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments + " " + c.environment);
    const HostRun r = host(dir_, c.arguments, temp_, c.environment);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.named, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(entries(temp_).empty());
  }
}

// The temporary data folder goes at the end of a run and when the run is
// interrupted by SIGINT or SIGTERM; the run then ends by that signal.
TEST_F(WexaHostTest, TheTemporaryDataFolderGoesAtTheEndAndOnSigintAndSigterm) {
  const HostRun done = host(dir_, "--quiet '" + write("done.scn", "initialize\nshutdown\n").string() + "'", temp_);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_TRUE(entries(temp_).empty());

  // It waits for a log line that never comes; the echo shows it has begun.
  const fs::path waiting = write("wait.scn", "initialize\necho waiting\nwait log \"never written\" timeout=60\n");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const fs::path out = dir_.file("wait.out");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TMPDIR", temp_.c_str(), 1);
      if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(127);
      ::execl(wexaHost().c_str(), "wexa-host", waiting.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (fileText(out).find("# waiting") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(fileText(out).find("# waiting"), std::string::npos) << fileText(out);
    EXPECT_EQ(entries(temp_).size(), 1u);
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(entries(temp_).empty());
    fs::remove(out);
  }
}

// A run removes the data folders that runs which no longer exist left
// (killed with SIGKILL, say), and nothing else: not the folder of a run
// still alive, not a folder kept with --keep-data, not a folder of another
// name, not a link.
TEST_F(WexaHostTest, ARunRemovesTheFoldersOfRunsThatNoLongerExist) {
  // A pid that is certainly free: a child that has ended and been reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  const auto folder = [this](const std::string& name, const std::string& owner) {
    fs::create_directory(temp_ / name);
    fs::create_directories(temp_ / name / "Zendrel" / "VOSK");
    if (!owner.empty()) std::ofstream(temp_ / name / "wexa-host.pid") << owner << "\n";
  };
  folder("wexa-host-Abc123", std::to_string(gone));                  // abandoned: goes
  folder("wexa-host-Def456", std::to_string(::getpid()));            // its run is alive
  folder("wexa-host-Kept00", "");                                    // kept with --keep-data
  folder("wexa-host-other-name", std::to_string(gone));              // not a name of ours
  fs::create_directory_symlink(temp_ / "wexa-host-Def456", temp_ / "wexa-host-Link00");

  const HostRun r = host(dir_, "--quiet '" + write("done.scn", "initialize\nshutdown\n").string() + "'", temp_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(entries(temp_), (std::vector<std::string>{"wexa-host-Def456", "wexa-host-Kept00", "wexa-host-Link00",
                                                       "wexa-host-other-name"}));
  EXPECT_TRUE(fs::exists(temp_ / "wexa-host-Def456" / "wexa-host.pid"));
}

}  // namespace
