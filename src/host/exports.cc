// The three exported functions of the plug-in.
#include "wexaclient/host.h"

extern "C" {

WEXACLIENT_EXPORT int32_t initialize(const char16_t* /*arguments*/, const HostInitRecord* /*init*/) { return 0; }

WEXACLIENT_EXPORT const char16_t* processMessage(const HostMessageRecord* /*record*/, ReleaseTextFn* releaseSlot) {
  if (releaseSlot != nullptr) *releaseSlot = nullptr;
  return u"";
}

WEXACLIENT_EXPORT int32_t finalize(const char16_t* /*text*/) { return 0; }

}  // extern "C"
