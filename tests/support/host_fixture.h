// Test fixtures around the host simulator.
//
// PluginTest loads the real plug-in into a fresh hostsim::Host:
//
//   TEST_F(PluginTest, CanQuit) {
//     host_.initialize(hostsim::argumentsXml());
//     EXPECT_EQ(host_.deliver({.name = u"canQuit"}).text, u"<response><canQuit>1</canQuit></response>");
//   }
//
// InProcessTest puts a TestApplet of the test's own behind the plug-in's
// entry-point code (initializePlugin and friends of host/plugin_entry.h),
// so that a test can register handlers and drive the message layer's sends
// while hostsim plays the host:
//
//   TEST_F(InProcessTest, Owned) {
//     applet().registerHandler(u"Echo", [](std::u16string d) { return HandlerReply::owned(d); });
//     EXPECT_TRUE(host_.deliver({.name = u"Echo", .data = u"x"}).owned);
//   }
//
// One fixture per test (each test runs in its own process).
#ifndef WEXA_TESTS_SUPPORT_HOST_FIXTURE_H_
#define WEXA_TESTS_SUPPORT_HOST_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/container_message.h"
#include "host/process_message_manager.h"
#include "hostsim/host.h"
#include "support/temp_dir.h"

namespace wexa_test {

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.load()) << host_.loadError(); }

  hostsim::Host host_;
};

// PluginTest whose engine keeps its store in a temporary folder of the
// test's own. start() initializes the plug-in and waits for its worker;
// the fixture then shuts it down at the end.
class StorePluginTest : public PluginTest {
 protected:
  void SetUp() override {
    dir_.useAsLocalAppData();
    PluginTest::SetUp();
  }
  void TearDown() override {
    if (started_) host_.shutdown();
  }
  void start(std::chrono::milliseconds bound) {
    started_ = true;
    host_.initialize(hostsim::argumentsXml());
    ASSERT_TRUE(host_.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), bound));
  }

  TempDir dir_;
  bool started_ = false;
};

// A bare message layer that remembers every message it was handed.
class TestApplet : public zendrel::NotificationEngine::ProcessMessageManager {
 public:
  int32_t onInitialize(const std::u16string& arguments, const HostInitRecord* init) override;
  bool onProcessMessage(const std::u16string& name, const std::u16string& data,
                        zendrel::NotificationEngine::HandlerReply& reply,
                        const zendrel::NotificationEngine::ContainerMessage& message) override;

  [[nodiscard]] std::vector<zendrel::NotificationEngine::ContainerMessage> received() const;
  [[nodiscard]] int initializeCalls() const;
  // Sets the identity without an arguments document.
  void setIdentityForTesting(std::u16string id, std::u16string version, std::u16string instanceId);

 private:
  mutable std::mutex mu_;
  std::vector<zendrel::NotificationEngine::ContainerMessage> received_;
  int initializeCalls_ = 0;
};

// Entry points that run the plug-in's own entry-point code on the current
// TestApplet. One at a time per process.
class InProcessPlugin {
 public:
  InProcessPlugin();
  ~InProcessPlugin();
  InProcessPlugin(const InProcessPlugin&) = delete;
  InProcessPlugin& operator=(const InProcessPlugin&) = delete;

  [[nodiscard]] TestApplet& applet() { return *applet_; }
  [[nodiscard]] static hostsim::EntryPoints entryPoints();

 private:
  std::unique_ptr<TestApplet> applet_;
};

class InProcessTest : public ::testing::Test {
 protected:
  InProcessTest() { host_.attach(InProcessPlugin::entryPoints()); }
  [[nodiscard]] TestApplet& applet() { return plugin_.applet(); }

  InProcessPlugin plugin_;
  hostsim::Host host_;
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_HOST_FIXTURE_H_
