// The three exports of the real plug-in, loaded the way a host loads it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "hostsim/host.h"
#include "hostsim/text.h"
#include "support/temp_dir.h"
#include "support/host_fixture.h"
#include "wexaclient/version.h"

namespace {

using namespace std::chrono_literals;
using hostsim::TextField;
using wexa_test::PluginTest;

constexpr char16_t kInvalidArguments[] = u"InvalidArguments";

TEST(ExportsTest, ExactlyTheThreeEntryPointsAreExported) {
  const std::string command = "nm -D --defined-only '" + hostsim::defaultPluginPath() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::set<std::string> symbols;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (!name.empty()) symbols.insert(name);
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"finalize", "initialize", "processMessage"})) << output;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult runCommand(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) r.output += buffer;
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::filesystem::path sourceDir() {
  if (const char* env = std::getenv("WEXA_SOURCE_DIR"); env != nullptr && *env != 0) return env;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// examples/minimal_host.c, a complete host written in C against the public
// header alone, answers the profile request, signs in, posts, gets the
// acknowledgement, fetches the notification back and stops the engine.
TEST(ExportsTest, HostWrittenInCAgainstThePublicHeader) {
  if (runCommand("cc --version").status != 0) GTEST_SKIP() << "no C compiler";
  wexa_test::TempDir dir;
  const std::filesystem::path program = dir.file("minimal_host");
  // A plug-in built with a sanitizer needs the sanitizer's runtime loaded at
  // start-up: the C host of an AddressSanitizer build is built with it (and
  // with the undefined-behaviour checks that build carries along); under
  // ThreadSanitizer the check belongs to the other builds.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "plain C host against a ThreadSanitizer build";
#endif
#if defined(__SANITIZE_ADDRESS__)
  const std::string sanitize = " -fsanitize=address,undefined -fno-sanitize-recover=undefined";
#else
  const std::string sanitize;
#endif
  const CommandResult build =
      runCommand("cc -std=c11 -Wall -Wextra -Werror" + sanitize + " -I'" + (sourceDir() / "include").string() + "' '" +
                 (sourceDir() / "examples" / "minimal_host.c").string() + "' -ldl -pthread -o '" + program.string() +
                 "'");
  ASSERT_EQ(build.status, 0) << build.output;
  // Its store goes into the test's folder; stderr (log lines of level 40
  // and above) must stay empty: a healthy session fails nothing.
  const CommandResult run = runCommand("XDG_DATA_HOME='" + dir.path() + "' '" + program.string() + "' '" +
                                       hostsim::defaultPluginPath() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::regex expected(
      "initialize 0\n"
      "StartUp Success\n"
      "SignInComplete Success\n"
      "signed in\n"
      "posted \\{[0-9A-F-]{36}\\}\n"
      "fetched the posted notification: Hello from C\n"
      "SignOutComplete Success\n"
      "signed out\n"
      "ShuttingDown Success\n"
      "finalize 0\n");
  EXPECT_TRUE(std::regex_match(run.output, expected)) << run.output;
}

// A Windows host includes <windows.h> before the header: then the
// boundary's SendMessageCallback is a type; the other way round the Windows
// macro renames it and its first use fails, with the error docs/windows.md
// shows.
TEST(ExportsTest, AWindowsHostIncludesWindowsHFirst) {
  if (runCommand("x86_64-w64-mingw32-gcc --version").status != 0) GTEST_SKIP() << "no mingw-w64 compiler";
  wexa_test::TempDir dir;
  const struct {
    const char* first;
    const char* second;
    bool builds;
  } kCases[] = {
      {"<windows.h>", "\"wexaclient/host.h\"", true},
      {"\"wexaclient/host.h\"", "<windows.h>", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first);
    const std::string source = dir.file("order.c");
    std::ofstream(source) << "#include " << c.first << "\n#include " << c.second
                          << "\n"
                             "static const char16_t* WEXACLIENT_CALL onSend(const HostMessageRecord* r, ReleaseTextFn* s) {\n"
                             "  (void)r;\n  (void)s;\n  return 0;\n}\n"
                             "SendMessageCallback callback = onSend;\n"
                             "int main(void) { return callback == 0; }\n";
    const std::string object = dir.file("order.o");
    const CommandResult r = runCommand("x86_64-w64-mingw32-gcc -std=c11 -Wall -Wextra -Werror -I'" +
                                       (sourceDir() / "include").string() + "' -c '" + source + "' -o '" + object +
                                       "'");
    EXPECT_EQ(r.status == 0, c.builds) << r.output;
    if (!c.builds) {
      // The quotes around the name follow the locale.
      EXPECT_NE(r.output.find("unknown type name"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("SendMessageCallbackA"), std::string::npos) << r.output;
    }
    std::filesystem::remove(source);
    std::filesystem::remove(object);
  }
}

TEST(ExportsTest, RecordLayout) {
  // Natural alignment: the 32-bit form is 52 bytes; here the pointers are
  // wider but the order and the packing of the flag bytes are the same.
  EXPECT_EQ(offsetof(HostMessageRecord, version), 0u);
  EXPECT_EQ(offsetof(HostMessageRecord, targetType), sizeof(void*));
  EXPECT_EQ(offsetof(HostMessageRecord, oneWay), 10 * sizeof(void*));
  EXPECT_EQ(offsetof(HostMessageRecord, flagC), 10 * sizeof(void*) + 2);
  EXPECT_EQ(offsetof(HostMessageRecord, extra), 11 * sizeof(void*));
  EXPECT_EQ(offsetof(HostMessageRecord, requestorFlag), 12 * sizeof(void*));
  EXPECT_EQ(offsetof(HostMessageRecord, padding1), 12 * sizeof(void*) + 3);
  EXPECT_EQ(sizeof(HostInitRecord), 5 * sizeof(void*));
  if (sizeof(void*) == 4) {
    EXPECT_EQ(sizeof(HostMessageRecord), 52u);
  }
}

TEST_F(PluginTest, NullArgumentsToInitializeChangeNothing) {
  const HostInitRecord init = host_.initRecord();
  const std::u16string args = hostsim::argumentsXml();
  EXPECT_EQ(host_.initializeRaw(nullptr, &init), 0);
  EXPECT_EQ(host_.initializeRaw(args.c_str(), nullptr), 0);
  EXPECT_EQ(host_.initializeRaw(nullptr, nullptr), 0);
  // No holder was set: a message now writes no line.
  (void)host_.deliver({.name = u"Unknown"});
  EXPECT_TRUE(host_.logLines().empty());

  // And nothing was claimed: the first real call still initialises.
  EXPECT_EQ(host_.initialize(args), 0);
  EXPECT_TRUE(host_.waitForLog(hostsim::logFormat(u"Initialize called: %s"), 0ms));
}

TEST_F(PluginTest, InitializeLogsItsArgumentsWithEmptyComponent) {
  const std::u16string args = hostsim::argumentsXml({.appletID = u"Applet<&>"});
  EXPECT_EQ(host_.initialize(args), 0);
  const auto lines = host_.logLines(hostsim::logFormat(u"Initialize called: %s"));
  ASSERT_EQ(lines.size(), 1u);
  const hostsim::LogLine& l = lines[0];
  EXPECT_EQ(l.level, 30);
  EXPECT_EQ(l.module, u"WexaClient");
  EXPECT_EQ(l.component, u"");
  EXPECT_EQ(l.reserved1, u"");
  EXPECT_EQ(l.reserved2, u"");
  EXPECT_EQ(l.text, u"Initialize called: " + args);
  EXPECT_FALSE(l.formatError);
}

TEST_F(PluginTest, FirstLineOfInitializeNamesTheVersion) {
  EXPECT_EQ(host_.initialize(hostsim::argumentsXml()), 0);
  const auto lines = host_.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, 20);
  EXPECT_EQ(lines[0].component, u"");
  EXPECT_EQ(lines[0].text, u"WexaClient version " WEXACLIENT_VERSION_STRING);
  // The string is the three numbers, as a host compares them.
  EXPECT_EQ(std::to_string(WEXACLIENT_VERSION_MAJOR) + "." + std::to_string(WEXACLIENT_VERSION_MINOR) + "." +
                std::to_string(WEXACLIENT_VERSION_PATCH),
            WEXACLIENT_VERSION_STRING);
}

TEST_F(PluginTest, SecondInitializeIsIgnored) {
  const std::u16string args = hostsim::argumentsXml();
  EXPECT_EQ(host_.initialize(args), 0);
  // A second call that would drop the log callback: the first one stays.
  EXPECT_EQ(host_.initialize(args, {.logCallback = false}), 0);
  EXPECT_EQ(host_.logLines(hostsim::logFormat(u"Initialize called: %s")).size(), 1u);
  EXPECT_EQ(host_.logLines(hostsim::logFormat(u"Initialize called again; ignored")).size(), 1u);
  (void)host_.deliver({.name = u"Unknown", .data = u"<NEMessage action=\"Probe\"/>"});
  EXPECT_EQ(host_.logLines(hostsim::logFormat(u"The message with type: %s has arrived to NE with requestAction = %s"))
                .size(),
            1u);
}

TEST_F(PluginTest, WithoutLogCallbackNothingIsWritten) {
  EXPECT_EQ(host_.initialize(hostsim::argumentsXml(), {.logCallback = false}), 0);
  (void)host_.deliver({.name = u"Unknown"});
  EXPECT_EQ(host_.finalize(u"bye"), 0);
  EXPECT_TRUE(host_.logLines().empty());
}

// A host that names the lowest level it records in the arguments document
// gets no line below it; without a readable level it gets every line.
TEST(LogLevelTest, AHostGetsNoLineBelowTheLevelItNames) {
  struct Case {
    std::optional<std::u16string> logLevel;
    int32_t lowest;  // of the lines written
  };
  const Case cases[] = {{std::nullopt, 10}, {u"30", 30}, {u" 20\n", 20}, {u"10", 10},
                        {u"", 10},          {u"-30", 10}, {u"thirty", 10}, {u"3000", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLevel ? hostsim::utf8(*c.logLevel) : "(none)");
    hostsim::Host host;
    ASSERT_TRUE(host.load()) << host.loadError();
    hostsim::Arguments arguments;
    arguments.logLevel = c.logLevel;
    host.initialize(hostsim::argumentsXml(arguments));
    // On this thread: a level-20 line for a second initialize, a level-10
    // line at the intake of an engine message.
    host.initialize(hostsim::argumentsXml(arguments));
    (void)host.deliver({.sourceId = u"ChatApplet", .name = u"zamp.notifications",
                        .data = u"<NEMessage action=\"Probe\"/>"});
    int32_t lowest = 100;
    for (const hostsim::LogLine& l : host.logLines()) lowest = std::min(lowest, l.level);
    EXPECT_EQ(lowest, c.lowest);
    EXPECT_FALSE(host.logLines(hostsim::logFormat(u"Initialize called: %s")).empty());
    (void)host.shutdown();
  }
}

TEST_F(PluginTest, InvalidRecordsAnswerInvalidArguments) {
  host_.initialize(hostsim::argumentsXml());
  // The worker thread logs once when it starts, then stays quiet.
  ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), 5s));
  const uint64_t from = host_.mark();

  ReleaseTextFn slot = reinterpret_cast<ReleaseTextFn>(0x1);
  const char16_t* r = host_.processRaw(nullptr, &slot);
  EXPECT_EQ(std::u16string(r), kInvalidArguments);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(std::u16string(host_.processRaw(nullptr, nullptr)), kInvalidArguments);

  const TextField kNineTexts[] = {TextField::kTargetType,      TextField::kTargetName,    TextField::kTargetVersion,
                                  TextField::kTargetInstanceId, TextField::kSourceId,      TextField::kSourceVersion,
                                  TextField::kSourceInstanceId, TextField::kName,          TextField::kData};
  for (const TextField field : kNineTexts) {
    for (const int32_t version : {1, 2, 3}) {
      SCOPED_TRACE(std::string(hostsim::fieldName(field)) + " v" + std::to_string(version));
      const hostsim::Reply reply =
          host_.deliver({.version = version, .name = u"StartUp", .nullTexts = hostsim::bit(field)});
      EXPECT_EQ(reply.text, kInvalidArguments);
      EXPECT_FALSE(reply.owned);
      EXPECT_FALSE(reply.slotNotCleared);
    }
  }
  // Nothing was dispatched and nothing logged.
  EXPECT_TRUE(host_.logLines(hostsim::anyLog(), from).empty());
}

TEST_F(PluginTest, RecordsOfEveryVersionAreAccepted) {
  host_.initialize(hostsim::argumentsXml());
  // Behind a version-1 record lies garbage (hostsim fills it with 0xA5): an
  // engine that read `extra` there would fault. A version-2 record may
  // carry a null `extra`.
  const std::u16string kData = u"<NEMessage action=\"Probe\"/>";
  const hostsim::Message kCases[] = {
      {.version = 1, .name = u"V1", .data = kData},
      {.version = 2, .name = u"V2", .data = kData, .extra = u"x", .requestorFlag = 1},
      {.version = 2, .name = u"V2null", .data = kData, .nullTexts = hostsim::bit(TextField::kExtra)},
      {.version = 3, .name = u"V3", .data = kData, .flagE = 1, .flagF = 1},
  };
  for (const hostsim::Message& m : kCases) {
    SCOPED_TRACE(std::string(m.name.begin(), m.name.end()));
    const uint64_t from = host_.mark();
    const hostsim::Reply reply = host_.deliver(m);
    EXPECT_FALSE(reply.null);
    EXPECT_EQ(reply.text, u"");
    EXPECT_FALSE(reply.owned);
    EXPECT_FALSE(reply.slotNotCleared);
    // No container event: the applet hands name and data to the engine.
    const auto arrived = host_.waitForLog(
        hostsim::logFormat(u"The message with type: %s has arrived to NE with requestAction = %s"), 0ms, from);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->level, 10);
    EXPECT_EQ(arrived->component, u"NEManager");
    EXPECT_EQ(arrived->text, u"The message with type: " + m.name + u" has arrived to NE with requestAction = Probe");
  }
}

TEST_F(PluginTest, NullReleaseSlotIsAccepted) {
  host_.initialize(hostsim::argumentsXml());
  const hostsim::DeliveryRecord record({.name = u"Unknown"});
  const char16_t* r = host_.processRaw(record.record(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::u16string(r), u"");
}

TEST_F(PluginTest, FinalizeOnlyLogs) {
  host_.initialize(hostsim::argumentsXml());
  ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), 5s));
  const uint64_t from = host_.mark();
  EXPECT_EQ(host_.finalizeRaw(nullptr), 0);
  EXPECT_TRUE(host_.logLines(hostsim::anyLog(), from).empty());
  EXPECT_EQ(host_.finalize(u"host is closing"), 0);
  const auto lines = host_.logLines(hostsim::logFormat(u"Finalize called: %s"), from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 30);
  EXPECT_EQ(lines[0].component, u"");
  EXPECT_EQ(lines[0].text, u"Finalize called: host is closing");
  // The plug-in still answers afterwards.
  EXPECT_EQ(host_.deliver({.name = u"Unknown"}).text, u"");
}

}  // namespace
