// The engine manager's checks and answers at the intake of engine messages:
// whether a message keeps to the intake limits (ne_intake_limits.h), and
// the error reply to the sender of a request that is refused or dropped.
//
//   const intake::Verdict verdict = intake::checkLimits(data);
//   if (verdict != intake::Verdict::kWithinLimits) {
//     intake::answerWithError(data, requestor, intake::kRefusedCode, intake::kRefusedDescription);
//   }
//
// Any thread; no state, no lock. The answers go out through the message
// dispatcher, so call them with no lock of the engine held.
#ifndef WEXA_ENGINE_NE_REQUEST_INTAKE_H_
#define WEXA_ENGINE_NE_REQUEST_INTAKE_H_

#include <cstdint>
#include <string>

#include "requests/ne_request.h"

namespace zendrel::NotificationEngine::intake {

enum class Verdict {
  kWithinLimits,
  kMessageTooLarge,  // beyond kMaxMessageChars; not parsed
  kNameTooLong,      // a namespace, type, sub-type, id or context
  kPayloadTooLarge,
  kListTooLong,
};

// Checks the data of an engine message against the limits. A text that
// does not parse is within them (the request has no action then and is
// dropped anyway).
[[nodiscard]] Verdict checkLimits(const std::u16string& data);
// The limit a verdict names, for the log: "message size", ...
[[nodiscard]] const char16_t* limitName(Verdict verdict);

// Sends the error reply (code, description) to the namespace the request
// text names to answer: its requestor namespace, else its acknowledgement
// namespace, else its observer namespace, addressed with the sender's
// routing values and echoing its request context. False, and nothing sent,
// when the text does not parse or names no namespace within the limits.
bool answerWithError(const std::u16string& requestXml, const RequestorInfo& requestor, int32_t code,
                     const char16_t* description);

}  // namespace zendrel::NotificationEngine::intake

#endif  // WEXA_ENGINE_NE_REQUEST_INTAKE_H_
