// The three exported functions of the plug-in. Nothing else is exported
// (exports.map, exports.def on Windows); every call reaches the process-wide
// applet.
#include "applet/ne_applet_interface.h"
#include "host/plugin_entry.h"
#include "wexaclient/host.h"

namespace {

zendrel::NotificationEngine::ProcessMessageManager& applet() {
  return zendrel::NotificationEngine::NEAppletInterface::getInstance();
}

}  // namespace

extern "C" {

WEXACLIENT_EXPORT int32_t WEXACLIENT_CALL initialize(const char16_t* arguments, const HostInitRecord* init) {
  return zendrel::NotificationEngine::initializePlugin(&applet, arguments, init);
}

WEXACLIENT_EXPORT const char16_t* WEXACLIENT_CALL processMessage(const HostMessageRecord* record, ReleaseTextFn* releaseSlot) {
  return zendrel::NotificationEngine::processPluginMessage(&applet, record, releaseSlot);
}

WEXACLIENT_EXPORT int32_t WEXACLIENT_CALL finalize(const char16_t* text) {
  return zendrel::NotificationEngine::finalizePlugin(&applet, text);
}

}  // extern "C"
