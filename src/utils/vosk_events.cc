#include "utils/vosk_events.h"

#include <new>

#include "platform/event.h"
#include "utils/log.h"

namespace vosk {

struct VOSK_Event_t {
  platform::AutoResetEvent event;
};

void VOSKEventDeleter::operator()(VOSK_Event_t* event) const { delete event; }

namespace {

constexpr char16_t kComponent[] = u"VOSKEvents";
constexpr char16_t kInternalComponent[] = u"VOSKEventsIntl";

VOSKEventPtr createEventObject() {
  try {
    VOSKEventPtr event(new VOSK_Event_t);
    event->event.reset();
    return event;
  } catch (...) {  // memory, or the system refused a lock or condition
    logUtils(50, kInternalComponent, u"Failed to create Event");
    return nullptr;
  }
}

}  // namespace

VOSKEventPtr CreateEvnt() {
  VOSKEventPtr event = createEventObject();
  if (!event) logUtils(40, kComponent, u"Failed in CreateEvnt");
  return event;
}

void SetEvnt(VOSK_Event_t* event) {
  if (event == nullptr) {
    logUtils(50, kComponent, u"NULL VOSK_Event_t object passed in SetEvnt ");
    return;
  }
  event->event.signal();
}

int WaitforEvent(VOSK_Event_t* event, int64_t timeoutMs) {
  if (event == nullptr) {
    logUtils(50, kComponent, u"NULL VOSK_Event_t object passed in WaitforEvent ");
    return kEventWaitFailed;
  }
  // The wait itself clears the event as it returns. A separate reset after
  // it would swallow a signal that arrived in between, and that signal may
  // be the one that asks the waiter to stop.
  const int64_t bound = timeoutMs == kEventInfinite ? platform::AutoResetEvent::kInfinite : timeoutMs;
  try {
    switch (event->event.wait(bound)) {
      case platform::WaitResult::kSignaled:
        return kEventSignaled;
      case platform::WaitResult::kTimedOut:
        return kEventTimedOut;
      case platform::WaitResult::kFailed:
        break;
    }
  } catch (...) {  // the system refused the lock
  }
  return kEventWaitFailed;
}

int DestroyEvent(VOSKEventPtr event) {
  if (!event) {
    logUtils(50, kComponent, u"NULL VOSK_Event_t object passed in DestroyEvent ");
    return -1;
  }
  event.reset();
  return 0;
}

}  // namespace vosk
