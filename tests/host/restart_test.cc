// The engine restarts in one process: after finalize a new initialize starts
// it afresh, with the library kept loaded or unloaded and loaded again
// (dlclose and dlopen, FreeLibrary and LoadLibrary), as a host that restarts
// its plug-in does. The post of the first run is found by the second.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "hostsim/host.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;
constexpr char16_t kApplet[] = u"ChatApplet";

// The plug-in's file, loaded and unloaded by the test itself.
class Library {
 public:
  explicit Library(std::string path) : path_(std::move(path)) {}
  ~Library() { close(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool open() {
#if defined(_WIN32)
    handle_ = reinterpret_cast<void*>(LoadLibraryW(std::filesystem::path(path_).c_str()));
#else
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (handle_ == nullptr) return false;
    entries_.initialize = reinterpret_cast<decltype(entries_.initialize)>(symbol("initialize"));
    entries_.processMessage = reinterpret_cast<decltype(entries_.processMessage)>(symbol("processMessage"));
    entries_.finalize = reinterpret_cast<decltype(entries_.finalize)>(symbol("finalize"));
    return entries_.initialize != nullptr && entries_.processMessage != nullptr && entries_.finalize != nullptr;
  }
  void close() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }
  [[nodiscard]] const hostsim::EntryPoints& entries() const { return entries_; }

 private:
  void* symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
  }

  std::string path_;
  void* handle_ = nullptr;
  hostsim::EntryPoints entries_;
};

struct RestartCase {
  const char* name;
  bool shutDownFirst;  // "ShuttingDown" before finalize, as a well-behaved host
  bool reload;         // the library unloaded and loaded again in between
};

class RestartTest : public ::testing::TestWithParam<RestartCase> {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    // A copy of its own, so that no other host of this process shares it.
    std::filesystem::path source = hostsim::defaultPluginPath();
#if defined(_WIN32)
    // A bare name is found beside the test program.
    if (!source.has_parent_path()) {
      wchar_t self[MAX_PATH];
      const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
      ASSERT_TRUE(n > 0 && n < MAX_PATH);
      source = std::filesystem::path(self).parent_path() / source;
    }
#endif
    pluginPath_ = dir_.file(source.filename().string());
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(source, pluginPath_, ec)) << ec.message();
  }

  // One run of a host: starts the engine and signs u-1 in.
  static void startAndSignIn(hostsim::Host& host) {
    ASSERT_TRUE(wexa_test::startEngine(host, kBound));
    const std::optional<uint64_t> from = wexa_test::signInThroughHost(host, wexa_test::profileXml(u"u-1"), kBound);
    ASSERT_TRUE(from.has_value());
    const std::optional<wexa_test::SessionStateSeen> seen = wexa_test::waitForSessionState(host, *from, 0ms);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->state, u"signed-in");
    EXPECT_TRUE(host.logLines(hostsim::logFormat(u"Initialize called again; ignored")).empty());
  }

  wexa_test::TempDir dir_;
  std::string pluginPath_;
};

TEST_P(RestartTest, ANewInitializeAfterFinalizeFindsWhatTheFirstRunStored) {
  const RestartCase& c = GetParam();
  Library library(pluginPath_);
  ASSERT_TRUE(library.open());

  std::u16string posted;
  {
    hostsim::Host host;
    host.attach(library.entries());
    host.setAutoShutdown(false);
    startAndSignIn(host);
    const uint64_t from = host.mark();
    wexa_test::sendEngineMessage(
        host, kApplet,
        u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
        u"<payload>first run</payload></notification><additional-info><ack-namespace>Chat.Acks</ack-namespace>"
        u"</additional-info></NEMessage>");
    const std::optional<hostsim::SentMessage> ack = host.waitForMessage(hostsim::named(u"Chat.Acks"), kBound, from);
    ASSERT_TRUE(ack.has_value());
    posted = ack->xml().text("/NEMessage/notification-id");
    ASSERT_FALSE(posted.empty());
    if (c.shutDownFirst) {
      EXPECT_EQ(host.deliver({.name = u"ShuttingDown"}).text, u"Success");
    }
    // Returns once the worker has ended, with or without ShuttingDown.
    EXPECT_EQ(host.finalize(u"restart"), 0);
    if (!c.shutDownFirst) {
      EXPECT_FALSE(host.logLines(hostsim::logFormat(u"Handling shutdown event finished")).empty());
    }
  }
  if (c.reload) {
    library.close();
    ASSERT_TRUE(library.open());
  }

  hostsim::Host host;
  host.attach(library.entries());
  startAndSignIn(host);
  const uint64_t from = host.mark();
  wexa_test::sendEngineMessage(host, kApplet,
                               u"<NEMessage action=\"GetDataByID\"><requestor-namespace>Chat.Inbox"
                               u"</requestor-namespace><notification-ids><notification-id>" +
                                   posted + u"</notification-id></notification-ids></NEMessage>");
  const std::optional<hostsim::SentMessage> list = host.waitForMessage(hostsim::named(u"Chat.Inbox"), kBound, from);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->xml().text("/notifications/notification/notification-id"), posted);
  EXPECT_EQ(list->xml().text("/notifications/notification/payload"), u"first run");
  EXPECT_EQ(host.shutdown().text, u"Success");
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartTest,
                         ::testing::Values(RestartCase{"FinalizeAlone", false, false},
                                           RestartCase{"ShutDownThenFinalize", true, false},
                                           RestartCase{"FinalizeThenUnloadAndLoad", false, true},
                                           RestartCase{"ShutDownFinalizeUnloadAndLoad", true, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// While the engine runs, a second initialize changes nothing.
TEST(RestartWhileRunningTest, ASecondInitializeIsIgnored) {
  wexa_test::TempDir dir;
  dir.useAsLocalAppData();
  hostsim::Host host;
  ASSERT_TRUE(host.load()) << host.loadError();
  ASSERT_TRUE(wexa_test::startEngine(host, kBound));
  const uint64_t from = host.mark();
  EXPECT_EQ(host.initialize(hostsim::argumentsXml()), 0);
  const auto ignored = host.logLines(hostsim::logFormat(u"Initialize called again; ignored"), from);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, 20);
  EXPECT_TRUE(host.logLines(hostsim::logFormat(u"NEManager::ThreadProc"), from).empty());
  EXPECT_EQ(host.shutdown().text, u"Success");
}

}  // namespace
