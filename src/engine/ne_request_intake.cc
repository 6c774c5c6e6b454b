#include "engine/ne_request_intake.h"

#include <cstddef>
#include <string>

#include "engine/ne_intake_limits.h"
#include "notifications/ne_message_dispatcher.h"
#include "platform/com.h"
#include "requests/observer_target.h"
#include "state/ne_global_data.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine::intake {
namespace {

// Every element of a request that holds a name, in any action's document.
// Each path is asked on its own: its matches come in document order, while
// those of a union of paths would have to be sorted, which for a list of
// many siblings costs far more than reading them.
constexpr const char16_t* kNamePaths[] = {
    u"/NEMessage/type",
    u"/NEMessage/sub-type",
    u"/NEMessage/observer-namespace",
    u"/NEMessage/requestor-namespace",
    u"/NEMessage/request-context",
    u"/NEMessage/app-id",
    u"/NEMessage/app-ids/app-id",
    u"/NEMessage/notification-ids/notification-id",
    u"/NEMessage/additional-info/*",
    u"/NEMessage/Observers/Observer/type",
    u"/NEMessage/Observers/Observer/sub-type",
    u"/NEMessage/Observers/Observer/app-ids/app-id",
    u"/NEMessage/notification/notification-id",
    u"/NEMessage/notification/type",
    u"/NEMessage/notification/sub-type",
    u"/NEMessage/notification/app-id",
    u"/NEMessage/notification/source-context",
    u"/NEMessage/notifications/notification/notification-id",
    u"/NEMessage/notifications/notification/type",
    u"/NEMessage/notifications/notification/sub-type",
    u"/NEMessage/notifications/notification/app-id",
};
constexpr const char16_t* kPayloadPaths[] = {
    u"/NEMessage/notification/payload",
    u"/NEMessage/notifications/notification/payload",
};
// Each list of a request by itself, the entries counted over the whole
// request: the ids of a fetch or delete, the notifications of an update, the
// observers of a registration, the application ids of a registration or of a
// post.
constexpr const char16_t* kListPaths[] = {
    u"/NEMessage/notification-ids/notification-id",
    u"/NEMessage/notifications/notification",
    u"/NEMessage/Observers/Observer",
    u"/NEMessage/app-ids/app-id",
    u"/NEMessage/notification/app-id",
};
// The lists that each element of a request carries, counted element by
// element: the application ids of one entry of a list registration and of
// one notification of an update, and the metadata entries of a posted or
// updated notification (read at any depth of it, as its metadata is).
constexpr struct {
  const char16_t* element;
  const char16_t* entries;
} kElementLists[] = {
    {u"/NEMessage/Observers/Observer", u"app-ids/app-id"},
    {u"/NEMessage/notifications/notification", u"app-id"},
    {u"/NEMessage/notification", u".//metadata/entry"},
    {u"/NEMessage/notifications/notification", u".//metadata/entry"},
};

// Whether an element of `list` carries more than kMaxListEntries entries:
// one query that counts in the document, so that a request of many elements
// costs one walk of it.
bool elementListTooLong(vosk::XMLParser& parser, const char16_t* element, const char16_t* entries) {
  static const std::u16string kBound = vosk::toWide(std::to_string(kMaxListEntries));
  return parser.nodeExistsXQuery(std::u16string(element) + u"[count(" + entries + u") > " + kBound + u"]");
}
constexpr const char16_t* kAnswerPaths[] = {
    u"/NEMessage/requestor-namespace",
    u"/NEMessage/additional-info/ack-namespace",
    u"/NEMessage/observer-namespace",
};
constexpr const char16_t* kContextPaths[] = {
    u"/NEMessage/request-context",
    u"/NEMessage/additional-info/request-context",
};

// True when every node of every query has a text of at most `limit` units.
template <std::size_t N>
bool textsWithin(vosk::XMLParser& parser, const char16_t* const (&queries)[N], std::size_t limit) {
  for (const char16_t* query : queries) {
    std::size_t count = 0;
    const vosk::XmlNodeList nodes = parser.getNodeListForXQuery(query, &count);
    for (std::size_t i = 0; i < count; ++i) {
      if (vosk::XMLParser::textOf(parser.getNodeAtIndexFromNodeList(nodes, i)).size() > limit) return false;
    }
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
  for (const auto& list : kElementLists) {
    if (elementListTooLong(parser, list.element, list.entries)) return Verdict::kListTooLong;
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
