#include "platform/com.h"

#include <objbase.h>

namespace platform {

// A thread that has COM already (the worker, a host thread of the host's
// own apartment) keeps it as it is: S_FALSE still needs its balancing
// uninitialise, RPC_E_CHANGED_MODE (another apartment kind) does not.
ScopedComApartment::ScopedComApartment()
    : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

ScopedComApartment::~ScopedComApartment() {
  if (initialised_) CoUninitialize();
}

}  // namespace platform
