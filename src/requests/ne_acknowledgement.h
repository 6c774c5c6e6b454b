// The acknowledgement document that a handler sends to an observer's
// acknowledgement namespace after a post or an update:
//
//   <NEMessage><NEAction>PostNotificationAck</NEAction>
//     <request-context>...</request-context><notification-id>...</notification-id></NEMessage>
//
// Stateless; any thread.
//
//   std::u16string ack;
//   if (buildAcknowledgementXml(u"NELocalNotificationsRequestHandler",
//                               u"Request Context found missing. Request Context field should exist in "
//                               u"Post Notification Request",
//                               kPostNotificationAck, context, id, ack)) { /* send it */ }
#ifndef WEXA_REQUESTS_NE_ACKNOWLEDGEMENT_H_
#define WEXA_REQUESTS_NE_ACKNOWLEDGEMENT_H_

#include <string>

#include "utils/log.h"

namespace zendrel::NotificationEngine {

// Acknowledgement kinds, the text of NEAction.
inline constexpr char16_t kPostNotificationAck[] = u"PostNotificationAck";
inline constexpr char16_t kUpdateServerNotificationAck[] = u"UpdateServerNotificationAck";
inline constexpr char16_t kPostServerNotificationAck[] = u"PostServerNotificationAck";

// The kind for a server handler's method text: "UPDATE" gives
// "UpdateServerNotificationAck", "POST" gives "PostServerNotificationAck",
// anything else the empty text (no NEAction child).
[[nodiscard]] std::u16string serverAcknowledgementKind(const std::u16string& method);

// Builds the document into `out`: NEAction with `kind` (left out when the
// kind is empty), request-context (left out when empty, which is logged at
// level 40 with `component` and `missingContextLine`), notification-id.
// When the document cannot be built, logs "Not able to generate xml" at
// level 40 with `component`, sets `out` to
// "<error>Internal error occured.</error>" and returns false; the caller
// then sends nothing.
[[nodiscard]] bool buildAcknowledgementXml(const char16_t* component, vosk::LogFormat<> missingContextLine,
                                           const std::u16string& kind, const std::u16string& requestContext,
                                           const std::u16string& notificationId, std::u16string& out);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_ACKNOWLEDGEMENT_H_
