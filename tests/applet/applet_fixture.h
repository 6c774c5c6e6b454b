// AppletTest: the plug-in's own entry-point code (host/plugin_entry.h) on the
// real NEAppletInterface, inside the test process, with hostsim playing the
// host. Everything goes through the three entry points as with the loaded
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

#include "applet/ne_applet_interface.h"
#include "host/plugin_entry.h"
#include "hostsim/host.h"

namespace wexatest {

namespace applet_internal {

namespace ne = zendrel::NotificationEngine;

inline ne::ProcessMessageManager& applet() { return ne::NEAppletInterface::getInstance(); }
inline int32_t initialize(const char16_t* arguments, const HostInitRecord* init) {
  return ne::initializePlugin(&applet, arguments, init);
}
inline const char16_t* processMessage(const HostMessageRecord* record, ReleaseTextFn* slot) {
  return ne::processPluginMessage(&applet, record, slot);
}
inline int32_t finalize(const char16_t* text) { return ne::finalizePlugin(&applet, text); }

}  // namespace applet_internal

class AppletTest : public ::testing::Test {
 protected:
  AppletTest() { host_.attach(entryPoints()); }

  void initialize() { ASSERT_EQ(host_.initialize(hostsim::argumentsXml()), 0); }
  hostsim::Reply deliver(const std::u16string& name, const std::u16string& data = u"") {
    return host_.deliver({.name = name, .data = data});
  }

  [[nodiscard]] static hostsim::EntryPoints entryPoints() {
    return {&applet_internal::initialize, &applet_internal::processMessage, &applet_internal::finalize};
  }

  hostsim::Host host_;
};

}  // namespace wexatest

#endif  // WEXA_TESTS_APPLET_APPLET_FIXTURE_H_
