/*
 * Routes the plug-in's entry points to the TestApplet that the live InProcessPlugin owns. They are
 * plain functions with no context argument, so they find the applet through one process-wide
 * pointer, set by the constructor and cleared by the destructor. The applet notes each call under
 * its mutex, then passes it to the base class.
 */
#include "support/host_fixture.h"

#include <stdexcept>
#include <utility>

#include "host/plugin_entry.h"

namespace wexa_test {
namespace {

namespace ne = zendrel::NotificationEngine;

TestApplet* g_applet = nullptr;

// Dereferences without a check, so an entry point may run only while an InProcessPlugin exists.
ne::ProcessMessageManager& currentApplet() { return *g_applet; }

int32_t testInitialize(const char16_t* arguments, const HostInitRecord* init) {
  return ne::initializePlugin(&currentApplet, arguments, init);
}

const char16_t* testProcessMessage(const HostMessageRecord* record, ReleaseTextFn* releaseSlot) {
  return ne::processPluginMessage(&currentApplet, record, releaseSlot);
}

int32_t testFinalize(const char16_t* text) { return ne::finalizePlugin(&currentApplet, text); }

}  // namespace

int32_t TestApplet::onInitialize(const std::u16string& arguments, const HostInitRecord* init) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    ++initializeCalls_;
  }
  return ProcessMessageManager::onInitialize(arguments, init);
}

bool TestApplet::onProcessMessage(const std::u16string& name, const std::u16string& data,
                                  ne::HandlerReply& reply, const ne::ContainerMessage& message) {
  {
    // The lock ends with this block, so a handler run by the base class can call received()
    // without deadlocking, and finds its own message there.
    const std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(message);
  }
  return ProcessMessageManager::onProcessMessage(name, data, reply, message);
}

std::vector<ne::ContainerMessage> TestApplet::received() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int TestApplet::initializeCalls() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return initializeCalls_;
}

void TestApplet::setIdentityForTesting(std::u16string id, std::u16string version, std::u16string instanceId) {
  appletID_ = std::move(id);
  appletVersion_ = std::move(version);
  appletInstanceID_ = std::move(instanceId);
}

InProcessPlugin::InProcessPlugin() : applet_(std::make_unique<TestApplet>()) {
  // Throwing here leaves the earlier plug-in registered: the destructor, which clears g_applet,
  // does not run for an object whose constructor threw.
  if (g_applet != nullptr) throw std::logic_error("one InProcessPlugin at a time");
  g_applet = applet_.get();
}

InProcessPlugin::~InProcessPlugin() { g_applet = nullptr; }

hostsim::EntryPoints InProcessPlugin::entryPoints() {
  return hostsim::EntryPoints{&testInitialize, &testProcessMessage, &testFinalize};
}

}  // namespace wexa_test
