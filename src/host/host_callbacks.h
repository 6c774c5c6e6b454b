// The host's callback table as the applet keeps it.
#ifndef WEXA_HOST_HOST_CALLBACKS_H_
#define WEXA_HOST_HOST_CALLBACKS_H_

#include <cstdint>

#include "wexaclient/host.h"

namespace zendrel::NotificationEngine {

// Copy of words 2 to 5 of the host's HostInitRecord. Written once while the
// applet initialises and only read afterwards, from any thread.
struct HostCallbacks {
  SendMessageCallback sendMessage = nullptr;  // every send goes through it; may be null
  LogCallback log = nullptr;
  uintptr_t word4 = 0;  // kept, never used
  uintptr_t word5 = 0;  // kept, never used
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_HOST_HOST_CALLBACKS_H_
