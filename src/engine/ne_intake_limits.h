// The limits of what the engine takes in from an observer. An engine
// message beyond any of them is refused as a whole before it is queued: it
// displaces nobody, and its sender gets the error reply below when the
// message names a namespace to answer. Every limit counts UTF-16 code units
// (the form of every text at the host boundary) or elements. They are
// generous: far above what a desktop's observers send, low enough that one
// sender cannot make the engine hold, parse, store or log without bound.
//
// The configuration parameter "NEPayloadSize" (8192 by default) is not the
// payload limit. Nothing in the engine has ever read it and its unit is
// nowhere defined; payloads beyond 8192 characters are stored today and
// would stop being accepted; and it comes from the server configuration
// document, so a configuration could lower it to nothing and make every
// post fail. The engine keeps it for the server side, as before, and bounds
// payloads with the fixed kMaxPayloadChars instead.
#ifndef WEXA_ENGINE_NE_INTAKE_LIMITS_H_
#define WEXA_ENGINE_NE_INTAKE_LIMITS_H_

#include <cstddef>
#include <cstdint>

#include "state/ne_global_data.h"

namespace zendrel::NotificationEngine::intake {

// The whole data of one engine message: 4 Mi code units (8 MiB). A message
// beyond it is not even parsed, so nobody is told: its namespace is unread.
inline constexpr std::size_t kMaxMessageChars = std::size_t{4} * 1024 * 1024;
// One notification's payload (the text of a `payload` element): 1 Mi code
// units.
inline constexpr std::size_t kMaxPayloadChars = std::size_t{1024} * 1024;
// One name: a namespace (observer, requestor, acknowledgement), a type or
// sub-type, an application id, a notification id, a request context.
inline constexpr std::size_t kMaxNameChars = 1024;
// One list: the notification ids of a fetch or delete, the notifications
// of an update, the observers of a registration, the application ids of a
// registration, of one of its entries, of a post and of one notification of
// an update, the metadata entries of one notification.
inline constexpr std::size_t kMaxListEntries = 10000;

// The error replies (`<notification-error>`) of the intake; codes 1 and 4
// are the data request handler's.
inline constexpr int32_t kRefusedCode = 2;
inline constexpr char16_t kRefusedDescription[] = u"Request refused: beyond the engine's intake limits";
inline constexpr int32_t kDroppedCode = 3;
inline constexpr char16_t kDroppedDescription[] = u"Request dropped: the request queue is full";

// A message at the limit always fits in the queue's byte bound, several
// times over: one sender's largest request never fills the queue alone.
static_assert(kMaxMessageChars * sizeof(char16_t) * 4 <= NEGlobalData::kMaxQueuedRequestBytes);

}  // namespace zendrel::NotificationEngine::intake

#endif  // WEXA_ENGINE_NE_INTAKE_LIMITS_H_
