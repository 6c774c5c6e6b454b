// AppletTest: the plug-in's own entry-point code (host/plugin_entry.h) on the
// real NEAppletInterface, inside the test process, with hostsim playing the
// host (see real_applet_host.h); initialisation is left to the test. Everything goes through the three entry points as with the loaded
// plug-in, and the test can also look at the engine state that the applet
// changes (NEGlobalData).
//
//   TEST_F(AppletTest, Frozen) {
//     initialize();
//     deliver(u"freezePanel");
//     EXPECT_TRUE(NEGlobalData::instance().panelFrozen);
//   }
//
// One fixture per test (each test runs in its own process).
#ifndef WEXA_TESTS_APPLET_APPLET_FIXTURE_H_
#define WEXA_TESTS_APPLET_APPLET_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "support/real_applet_host.h"
#include "hostsim/host.h"

namespace wexa_test {

class AppletTest : public ::testing::Test {
 protected:
  AppletTest() { host_.attach(zendrel::NotificationEngine::testing::realAppletEntryPoints()); }

  void initialize() { ASSERT_EQ(host_.initialize(hostsim::argumentsXml()), 0); }
  hostsim::Reply deliver(const std::u16string& name, const std::u16string& data = u"") {
    return host_.deliver({.name = name, .data = data});
  }

  hostsim::Host host_;
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_APPLET_APPLET_FIXTURE_H_
