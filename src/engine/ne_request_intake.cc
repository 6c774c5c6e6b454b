#include "engine/ne_request_intake.h"

#include "engine/ne_intake_limits.h"
#include "notifications/ne_message_dispatcher.h"
#include "platform/com.h"
#include "requests/observer_target.h"
#include "state/ne_global_data.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine::intake {
namespace {

// Every element of a request that holds a name, in any action's document.
constexpr char16_t kNamePaths[] =
    u"/NEMessage/type | /NEMessage/sub-type | /NEMessage/observer-namespace | /NEMessage/requestor-namespace"
    u" | /NEMessage/request-context | /NEMessage/app-id | /NEMessage/app-ids/app-id"
    u" | /NEMessage/notification-ids/notification-id | /NEMessage/additional-info/*"
    u" | /NEMessage/Observers/Observer/type | /NEMessage/Observers/Observer/sub-type"
    u" | /NEMessage/Observers/Observer/app-ids/app-id"
    u" | /NEMessage/notification/notification-id | /NEMessage/notification/type"
    u" | /NEMessage/notification/sub-type | /NEMessage/notification/app-id"
    u" | /NEMessage/notification/source-context"
    u" | /NEMessage/notifications/notification/notification-id | /NEMessage/notifications/notification/type"
    u" | /NEMessage/notifications/notification/sub-type | /NEMessage/notifications/notification/app-id";
constexpr char16_t kPayloadPaths[] =
    u"/NEMessage/notification/payload | /NEMessage/notifications/notification/payload";
// Each list by itself.
constexpr const char16_t* kListPaths[] = {
    u"/NEMessage/notification-ids/notification-id",
    u"/NEMessage/notifications/notification",
    u"/NEMessage/Observers/Observer",
    u"/NEMessage/app-ids/app-id",
    u"/NEMessage/notification/app-id",
};
constexpr const char16_t* kAnswerPaths[] = {
    u"/NEMessage/requestor-namespace",
    u"/NEMessage/additional-info/ack-namespace",
    u"/NEMessage/observer-namespace",
};
constexpr const char16_t* kContextPaths[] = {
    u"/NEMessage/request-context",
    u"/NEMessage/additional-info/request-context",
};

// True when every node of `query` has a text of at most `limit` units.
bool textsWithin(vosk::XMLParser& parser, const char16_t* query, std::size_t limit) {
  std::size_t count = 0;
  const vosk::XmlNodeList nodes = parser.getNodeListForXQuery(query, &count);
  for (std::size_t i = 0; i < count; ++i) {
    if (vosk::XMLParser::textOf(parser.getNodeAtIndexFromNodeList(nodes, i)).size() > limit) return false;
  }
  return true;
}

// The first non-empty text of `paths` within the name limit; empty when
// there is none.
std::u16string firstName(vosk::XMLParser& parser, const char16_t* const* paths, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::u16string text;
    if (parser.stringValueForXQuery(paths[i], text) && !text.empty()) {
      return text.size() <= kMaxNameChars ? text : std::u16string();
    }
  }
  return {};
}

}  // namespace

Verdict checkLimits(const std::u16string& data) {
  if (data.size() > kMaxMessageChars) return Verdict::kMessageTooLarge;
  // A shorter text holds no name, payload or list beyond its limit.
  if (data.size() <= kMaxNameChars) return Verdict::kWithinLimits;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(data)) return Verdict::kWithinLimits;
  for (const char16_t* list : kListPaths) {
    std::size_t count = 0;
    (void)parser.getNodeListForXQuery(list, &count);
    if (count > kMaxListEntries) return Verdict::kListTooLong;
  }
  if (!textsWithin(parser, kNamePaths, kMaxNameChars)) return Verdict::kNameTooLong;
  if (!textsWithin(parser, kPayloadPaths, kMaxPayloadChars)) return Verdict::kPayloadTooLarge;
  return Verdict::kWithinLimits;
}

const char16_t* limitName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kWithinLimits:
      return u"none";
    case Verdict::kMessageTooLarge:
      return u"message size";
    case Verdict::kNameTooLong:
      return u"name length";
    case Verdict::kPayloadTooLarge:
      return u"payload size";
    case Verdict::kListTooLong:
      return u"list length";
  }
  return u"none";
}

bool answerWithError(const std::u16string& requestXml, const RequestorInfo& requestor, int32_t code,
                     const char16_t* description) {
  if (requestXml.size() > kMaxMessageChars) return false;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(requestXml)) return false;
  const std::u16string answerTo = firstName(parser, kAnswerPaths, std::size(kAnswerPaths));
  if (answerTo.empty()) return false;
  const std::u16string context = firstName(parser, kContextPaths, std::size(kContextPaths));
  NEMessageDispatcher dispatcher(&NEGlobalData::instance());
  const ObserverTarget target{answerTo, requestor.sourceId, requestor.sourceVersion,
                              static_cast<uint8_t>(requestor.requestorFlag)};
  return dispatcher.sendNotificationError(code, description, {target}, context);
}

}  // namespace zendrel::NotificationEngine::intake
