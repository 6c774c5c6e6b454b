// Every scenario in examples/ runs clean under wexa-host, and a failed
// expectation makes wexa-host fail.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hostsim/host.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

fs::path sourceDir() {
  if (const char* env = std::getenv("WEXA_SOURCE_DIR"); env != nullptr && *env != 0) return env;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// wexa-host sits in bin/ beside the lib/ of the plug-in.
fs::path wexaHost() { return fs::path(hostsim::defaultPluginPath()).parent_path().parent_path() / "bin" / "wexa-host"; }

struct RunResult {
  int status = -1;
  std::string output;
};

RunResult run(const fs::path& scenario, const std::string& options = "") {
  RunResult r;
  // Each run gets a local application data folder of its own: no scenario
  // sees the store another one left, and none touches the user's.
  static int runs = 0;
  const fs::path data =
      fs::temp_directory_path() / ("wexa-scenario-data-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  fs::create_directories(data);
  const std::string command = "XDG_DATA_HOME='" + data.string() + "' '" + wexaHost().string() + "' " + options +
                              " '" + scenario.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[1024];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) r.output += buffer;
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::error_code ignored;
  fs::remove_all(data, ignored);
  return r;
}

class ScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(wexaHost())) << wexaHost() << " was not built"; }

  // A scenario file in the test's own folder, removed with it.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }

  wexa_test::TempDir dir_;
};

TEST_F(ScenarioTest, ExamplesRunClean) {
  int count = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(sourceDir() / "examples")) {
    if (e.path().extension() != ".scn") continue;
    ++count;
    const RunResult r = run(e.path());
    EXPECT_EQ(r.status, 0) << e.path() << "\n" << r.output;
  }
  EXPECT_GT(count, 0) << "no scenarios in " << sourceDir() / "examples";
}

TEST_F(ScenarioTest, FailedExpectationFailsTheRun) {
  const RunResult r = run(write("fail.scn",
                          "initialize\n"
                          "deliver Unknown\n"
                          "expect reply constant \"Success\"\n"
                          "echo never reached\n"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("FAIL line 3"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("never reached"), std::string::npos) << r.output;

  const RunResult waited = run(write("wait.scn", "initialize\nwait message name=Never timeout=0.05\n"));
  EXPECT_EQ(waited.status, 1) << waited.output;
  const RunResult none =
      run(write("none.scn", "initialize\ndeliver onInvalidateUserProfile\nexpect no log level>=20\n"));
  EXPECT_EQ(none.status, 1) << none.output;
}

TEST_F(ScenarioTest, MalformedScenarioIsRefused) {
  for (const char* text : {"bogus step\n", "deliver X <<END\nno end\n", "expect message nosuchfield=1\n",
                           "initialize colour=blue\n"}) {
    const RunResult r = run(write("bad.scn", std::string("initialize\n") + text));
    EXPECT_EQ(r.status, 2) << text << r.output;
  }
}

TEST_F(ScenarioTest, LevelFilterHidesLowerLines) {
  const fs::path path = write("level.scn",
                              "initialize\ndeliver Unknown data=\"<NEMessage action='Probe'/>\"\n"
                              "expect log level=10 \"has arrived\"\n");
  const std::string kArrived = "The message with type: Unknown has arrived to NE with requestAction = Probe";
  const RunResult all = run(path);
  ASSERT_EQ(all.status, 0) << all.output;
  EXPECT_NE(all.output.find(kArrived), std::string::npos) << all.output;
  const RunResult filtered = run(path, "--level 30");
  ASSERT_EQ(filtered.status, 0) << filtered.output;
  EXPECT_EQ(filtered.output.find(kArrived), std::string::npos) << filtered.output;
  EXPECT_NE(filtered.output.find("Initialize called"), std::string::npos) << filtered.output;
}

}  // namespace
