// The work of the three exported functions, on an applet that the caller
// names. exports.cc runs them on NEAppletInterface; tests may run them on an
// applet of their own.
//
// Reply ownership of processPluginMessage: the result is constant text (the
// release slot is left null) or a buffer from the C heap (the slot then
// holds releaseReplyText, which the host calls once with that buffer).
// None of these functions throws.
#ifndef WEXA_HOST_PLUGIN_ENTRY_H_
#define WEXA_HOST_PLUGIN_ENTRY_H_

#include <cstdint>

#include "host/process_message_manager.h"
#include "wexaclient/host.h"

namespace zendrel::NotificationEngine {

// Returns the applet, creating it on first use.
using AppletAccessor = ProcessMessageManager& (*)();

// Always 0. Null arguments: nothing happens. Only the first call that gets
// both arguments initialises; a later one changes nothing.
int32_t initializePlugin(AppletAccessor applet, const char16_t* arguments, const HostInitRecord* init) noexcept;
// "InvalidArguments" (constant) for a null record or a record with a null
// text; otherwise the applet's answer.
const char16_t* processPluginMessage(AppletAccessor applet, const HostMessageRecord* record,
                                     ReleaseTextFn* releaseSlot) noexcept;
// Always 0; only logs and runs the applet's onFinalize.
int32_t finalizePlugin(AppletAccessor applet, const char16_t* text) noexcept;

// Frees a reply buffer of processPluginMessage; nothing for null. Returns 1.
uint8_t releaseReplyText(const char16_t* text) noexcept;

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_HOST_PLUGIN_ENTRY_H_
