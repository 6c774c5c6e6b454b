// Event objects of the utility library: auto-reset events that start
// non-signalled, shared between a thread that waits and threads that signal.
// Any thread; the object must outlive every call that uses it.
//
//   VOSKEventPtr event = CreateEvnt();           // null on failure (logged)
//   worker:  if (WaitforEvent(event.get(), 1000) == kEventSignaled) ...
//   other:   SetEvnt(event.get());
//   owner:   (void)DestroyEvent(std::move(event));
//
// A null event is logged (level 50, component "VOSKEvents") by every
// operation and otherwise ignored, so a caller without an event degrades
// to not waiting.
#ifndef WEXA_UTILS_VOSK_EVENTS_H_
#define WEXA_UTILS_VOSK_EVENTS_H_

#include <cstdint>
#include <memory>

namespace vosk {

struct VOSK_Event_t;

struct VOSKEventDeleter {
  void operator()(VOSK_Event_t* event) const;
};
using VOSKEventPtr = std::unique_ptr<VOSK_Event_t, VOSKEventDeleter>;

// Results of WaitforEvent.
inline constexpr int kEventSignaled = 0;
inline constexpr int kEventTimedOut = 1;
inline constexpr int kEventWaitFailed = 2;  // also for a null event
// The timeout of WaitforEvent that never ends.
inline constexpr int64_t kEventInfinite = -1;

// A new non-signalled event, or null (logged) when none can be made.
[[nodiscard]] VOSKEventPtr CreateEvnt();
// Signals the event; one wait (in progress or the next) returns kEventSignaled.
void SetEvnt(VOSK_Event_t* event);
// Waits up to timeoutMs milliseconds (kEventInfinite: no bound; other
// negative values do not wait). The event is non-signalled afterwards,
// whatever the result.
[[nodiscard]] int WaitforEvent(VOSK_Event_t* event, int64_t timeoutMs);
// Frees the event: 0, or -1 (logged) for a null event. Dropping a
// VOSKEventPtr frees it too, silently.
int DestroyEvent(VOSKEventPtr event);

}  // namespace vosk

#endif  // WEXA_UTILS_VOSK_EVENTS_H_
