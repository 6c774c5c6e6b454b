// Analytics events: a code with named parameters, sent to the desktop's
// analytics component ("Analytics_CoreExt") twice, once in each of the two
// XML forms it accepts ("ets" and "ingest").
//
//   sendAnalyticsEvent(u"ZAMP_NOTIFICATIONS_OFFLINE", {{u"Reason", u"DB_INIT_FAILURE"}});
//
// Stateless; any thread (it runs on the thread that raises the event). No
// line is logged on this path.
#ifndef WEXA_HOST_ANALYTICS_H_
#define WEXA_HOST_ANALYTICS_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zendrel::NotificationEngine {

class AnalyticsEvent {
 public:
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

  AnalyticsEvent() = default;
  explicit AnalyticsEvent(std::u16string code) : eventCode(std::move(code)) {}

  // Both texts are required: a null name or value adds nothing (false).
  // Empty texts are texts.
  bool addParameter(const char16_t* name, const char16_t* value);
  bool addContextParameter(const char16_t* name, const char16_t* value);

  Pairs parameters;
  Pairs contextParameters;
  std::u16string eventCode;
  std::u16string eventSubCode;
  std::u16string userGuid;
  std::u16string eventReqActionCode;
  std::u16string userTID;
  std::u16string blob;
};

// The "ets" form: <event><eventCode/>[optional fields]<eventParamData>
// <eventParam name="...">value</eventParam>...</eventParamData></event>.
// False, with `out` unchanged, when any step of the build fails.
[[nodiscard]] bool buildEtsPayload(const AnalyticsEvent& event, std::u16string& out);

// The "ingest" form: one eventParamData with the parameters named
// "hvd.<name>", then the event's own fields as "hvd.event_code" and so on,
// then the context parameters (the four default pairs added when the event
// has fewer than four). The event itself is not changed. False, with `out`
// unchanged, when any step of the build fails.
[[nodiscard]] bool buildIngestPayload(const AnalyticsEvent& event, std::u16string& out);

// Builds the event with its parameters in ascending order of name and sends
// "zamp.analytics.ets.sendEvent", then "zamp.analytics.ingest.sendEvent",
// one-way to "Analytics_CoreExt" version "1.0". A form that cannot be built
// goes out with empty data. Replies are ignored.
void sendAnalyticsEvent(const std::u16string& eventCode, const std::map<std::u16string, std::u16string>& parameters);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_HOST_ANALYTICS_H_
