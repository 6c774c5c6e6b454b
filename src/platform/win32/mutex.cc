#include "platform/mutex.h"

#include <windows.h>

#include <new>

namespace platform {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(void*) * (sizeof(void*) == 8 ? 5 : 6),
              "the storage of CriticalSection holds the system's structure");
static_assert(alignof(CRITICAL_SECTION) <= alignof(void*));

// Critical sections of the system are re-entrant: the thread that holds one
// may enter it again.
CriticalSection::CriticalSection() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

CriticalSection::~CriticalSection() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void CriticalSection::lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void CriticalSection::unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

}  // namespace platform
