// Notification payloads are kept encrypted, so the trace lines of the
// request handlers never carry them in the clear. These two helpers give
// what such a line shows instead.
#ifndef WEXA_REQUESTS_PAYLOAD_LOG_H_
#define WEXA_REQUESTS_PAYLOAD_LOG_H_

#include <string>

namespace zendrel::NotificationEngine {

// The request text with the content of every `payload` element (CDATA
// and child elements included) replaced by "...". A well-formed document
// is masked on its parsed form and printed again from it; other text by
// its markup, quoted attribute values stepped over, and an unterminated
// payload hides the rest.
[[nodiscard]] std::u16string withoutPayloads(const std::u16string& xml);

// The level-10 line "Request XML: %s" of a handler, the request shown
// withoutPayloads; nothing is built when the host does not record level 10.
void logRequestXml(const char16_t* component, const std::u16string& xml);

// "(N characters)" for a payload.
[[nodiscard]] std::u16string payloadSummary(const std::u16string& payload);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_PAYLOAD_LOG_H_
