// Every scenario in examples/ runs clean under wexa-host, a failed
// expectation makes wexa-host fail, and wexa-host keeps the engine's store
// away from the user's own data folder.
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

// `environment` goes before the command, as in "HOME=/x".
RunResult run(const fs::path& scenario, const std::string& options = "", const std::string& environment = "") {
  RunResult r;
  // Each run gets a local application data folder of its own as well, in
  // case wexa-host failed to make its own: no scenario sees the store
  // another one left, and none touches the user's.
  static int runs = 0;
  const fs::path data =
      fs::temp_directory_path() / ("wexa-scenario-data-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  fs::create_directories(data);
  const std::string command = "XDG_DATA_HOME='" + data.string() + "' " + environment + " '" + wexaHost().string() +
                              "' " + options + " '" + scenario.string() + "' 2>&1";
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

// The folder named after "data folder " in a transcript.
fs::path dataFolderOf(const std::string& output) {
  const std::string kTag = "data folder ";
  const std::size_t at = output.find(kTag);
  if (at == std::string::npos) return {};
  const std::size_t end = output.find_first_of(" \n", at + kTag.size());
  return output.substr(at + kTag.size(), end - at - kTag.size());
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

// A scenario that signs a user in, so that the engine creates its store.
constexpr char kSignIn[] =
    "initialize\n"
    "reply K4Container_BL GetUserProfileXml owned "
    "\"<profileData><UserID>u-7</UserID><AccessToken>t</AccessToken></profileData>\"\n"
    "deliver SignInComplete\n"
    "wait message zamp.notifications.SessionState xml:/session-state/state=signed-in\n";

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

// A failure says which condition each message seen did not meet, on lines
// of their own.
TEST_F(ScenarioTest, AFailureNamesTheConditionThatDidNotHold) {
  const RunResult r = run(write("state.scn", std::string(kSignIn) +
                                                 "wait message zamp.notifications.SessionState "
                                                 "xml:/session-state/state=signed-out timeout=0.5\n"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.find("\\x0a"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n    seen: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("differs: xml:/session-state/state: expected signed-out, saw \"signed-in\""),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("differs: name: expected zamp.notifications.SessionState, saw \"GetUserProfileXml\""),
            std::string::npos)
      << r.output;
}

TEST_F(ScenarioTest, MalformedScenarioIsRefused) {
  for (const char* text : {"bogus step\n", "deliver X <<END\nno end\n", "expect message nosuchfield=1\n",
                           "initialize colour=blue\n", "wait message x timeout=abc\n", "wait message x timeout=-1\n",
                           "wait message x timeout=0.5s\n", "wait message x xml://a[=1\n",
                           "wait message x keep:v=//b[\n"}) {
    const RunResult r = run(write("bad.scn", std::string("initialize\n") + text));
    EXPECT_EQ(r.status, 2) << text << r.output;
    // The whole scenario is checked before its first step runs.
    EXPECT_NE(r.output.find("bad.scn: line 2: "), std::string::npos) << text << r.output;
    EXPECT_EQ(r.output.find("host calls initialize"), std::string::npos) << text << r.output;
  }
}

TEST_F(ScenarioTest, LevelFilterHidesLowerLines) {
  const fs::path path = write("level.scn",
                              "initialize\ndeliver Unknown data=\"<NEMessage action='Probe'/>\"\n"
                              "expect log level=10 \"has arrived\"\n");
  const std::string kArrived = "The message with type: Unknown has arrived to NE with requestAction = Probe";
  const RunResult all = run(path, "--log-level 10");
  ASSERT_EQ(all.status, 0) << all.output;
  EXPECT_NE(all.output.find(kArrived), std::string::npos) << all.output;
  for (const char* options : {"", "--log-level 30", "--level 30"}) {
    const RunResult filtered = run(path, options);
    ASSERT_EQ(filtered.status, 0) << filtered.output;
    EXPECT_EQ(filtered.output.find(kArrived), std::string::npos) << options << filtered.output;
    EXPECT_NE(filtered.output.find("Initialize called"), std::string::npos) << filtered.output;
  }
  // --quiet: the summary alone.
  const RunResult quiet = run(path, "--quiet");
  ASSERT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_EQ(quiet.output.find("Initialize called"), std::string::npos) << quiet.output;
  EXPECT_EQ(quiet.output.rfind("\nsummary: 1 message from the host to the plug-in, ", 0), 0u) << quiet.output;
  EXPECT_NE(quiet.output.find("; 1 expectation held\n"), std::string::npos) << quiet.output;
}

// The store goes into a temporary folder that is gone afterwards, never
// under $HOME; --data-dir names a folder that is used and kept.
TEST_F(ScenarioTest, StoreStaysOutOfTheUsersDataFolder) {
  const fs::path scenario = write("signin.scn", kSignIn);
  const fs::path home = fs::path(dir_.path()) / "home";
  fs::create_directories(home);
  // Without XDG_DATA_HOME the engine would use $HOME/.local/share.
  const RunResult r = run(scenario, "", "HOME='" + home.string() + "' XDG_DATA_HOME=");
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path used = dataFolderOf(r.output);
  ASSERT_FALSE(used.empty()) << r.output;
  EXPECT_NE(r.output.find("Zendrel/VOSK/DUVData.db"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(used.string() + "/Zendrel/VOSK/DUVData.db"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(used)) << used;
  EXPECT_TRUE(fs::is_empty(home)) << "the store went under $HOME";

  const RunResult kept = run(scenario, "--keep-data", "HOME='" + home.string() + "'");
  ASSERT_EQ(kept.status, 0) << kept.output;
  const fs::path keptFolder = dataFolderOf(kept.output);
  EXPECT_TRUE(fs::exists(keptFolder / "Zendrel/VOSK/DUVData.db")) << kept.output;
  std::error_code ignored;
  fs::remove_all(keptFolder, ignored);

  const fs::path named = fs::path(dir_.path()) / "named data";
  const RunResult inNamed = run(scenario, "--data-dir '" + named.string() + "'");
  ASSERT_EQ(inNamed.status, 0) << inNamed.output;
  EXPECT_TRUE(fs::exists(named / "Zendrel/VOSK/DUVData.db")) << inNamed.output;
}

// A value kept from one message is used by later steps; a name that was
// never kept stops the scenario.
TEST_F(ScenarioTest, KeptValuesFollowAPost) {
  const RunResult r = run(write("keep.scn", std::string(kSignIn) +
                                                "deliver zamp.notifications from=c <<END\n"
                                                "<NEMessage action=\"PostNotification\"><notification><type>t</type>"
                                                "<sub-type>s</sub-type></notification><additional-info>"
                                                "<ack-namespace>c.Acks</ack-namespace></additional-info></NEMessage>\n"
                                                "END\n"
                                                "wait message c.Acks keep:id=/NEMessage/notification-id keep:who=to\n"
                                                "deliver zamp.notifications from=${who} <<END\n"
                                                "<NEMessage action=\"GetDataByID\"><requestor-namespace>c.Page"
                                                "</requestor-namespace><notification-ids><notification-id>${id}"
                                                "</notification-id></notification-ids></NEMessage>\n"
                                                "END\n"
                                                "wait message c.Page to=c <<END\n"
                                                "<notifications><request-context/><notification><app-id>*</app-id>"
                                                "<modifiedTimeStamp>*</modifiedTimeStamp>"
                                                "<notification-id>${id}</notification-id><origin>LOCAL</origin>"
                                                "<priority>*</priority><state>NEW</state><sub-type>s</sub-type>"
                                                "<timestamp>*</timestamp><type>t</type><user-id>u-7</user-id>"
                                                "</notification></notifications>\n"
                                                "END\n"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("kept id = \"{"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("kept who = \"c\""), std::string::npos) << r.output;

  const RunResult unknown = run(write("unknown.scn", "initialize\necho ${nobody}\n"));
  EXPECT_EQ(unknown.status, 2) << unknown.output;
  // Found before the first step runs.
  EXPECT_NE(unknown.output.find("unknown.scn: line 2: no value kept under the name 'nobody'"), std::string::npos)
      << unknown.output;
  EXPECT_EQ(unknown.output.find("host calls initialize"), std::string::npos) << unknown.output;
}

// A document block must match the message's data: one element too many or
// a text that differs fails, and the transcript says where.
TEST_F(ScenarioTest, DocumentPatternFindsTheDifference) {
  const struct {
    const char* pattern;
    int status;
    const char* says;
  } kCases[] = {
      {"<msgTypes><msgType>zamp.notifications</msgType></msgTypes>", 0, "ok wait message"},
      {"<msgTypes><msgType>*</msgType></msgTypes>", 0, "ok wait message"},
      {"<msgTypes><msgType>zamp.other</msgType></msgTypes>", 1, "differs: /msgTypes/msgType: text"},
      {"<msgTypes/>", 1, "differs: /msgTypes: <msgType> that the pattern does not have"},
      {"<msgTypes a=\"1\"><msgType>*</msgType></msgTypes>", 1, "differs: /msgTypes: no attribute a"},
      {"<msgTypes>", 2, "the block is not XML"},
  };
  for (const auto& c : kCases) {
    const RunResult r = run(write("pattern.scn", std::string("initialize\nwait message ZAMP.CmdCntr.registerMsg "
                                                             "timeout=0.2 <<END\n") +
                                                     c.pattern + "\nEND\n"));
    EXPECT_EQ(r.status, c.status) << c.pattern << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.pattern << "\n" << r.output;
  }
}

}  // namespace
