/*
 * Turns a request's XML text into an action name, and that name into the number by which a handler
 * is chosen. initFromXml fills in the name and the text; getActionId later looks a name up in one
 * table shared by all requests. An unknown action is therefore kept as a name and turns out
 * unknown only at the lookup.
 */
#include "requests/ne_request.h"

#include "platform/com.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kActionAttribute[] = u"action";

}  // namespace

// Built once, on the first call, even when threads race for it, and constant afterwards, so
// lookups take no lock. An action missing here gets number 0 even if its constants exist.
const std::map<std::u16string, int32_t>& NErequest::actionTable() {
  static const std::map<std::u16string, int32_t> table = {
      {action_name::kRegisterObserver, action::kRegisterObserver},
      {action_name::kRegisterObservers, action::kRegisterObservers},
      {action_name::kUnregisterObserver, action::kUnregisterObserver},
      {action_name::kGetDataByID, action::kGetDataByID},
      {action_name::kGetDataByTime, action::kGetDataByTime},
      {action_name::kPostNotification, action::kPostNotification},
      {action_name::kPostServerNotification, action::kPostServerNotification},
      {action_name::kUpdateNotification, action::kUpdateNotification},
      {action_name::kUpdateServerNotification, action::kUpdateServerNotification},
      {action_name::kUpdateNotifications, action::kUpdateNotifications},
      {action_name::kUpdateServerNotifications, action::kUpdateServerNotifications},
      {action_name::kDeleteNotificationsByID, action::kDeleteNotificationsByID},
      {action_name::kDeleteNotificationsByTypeSubtype, action::kDeleteNotificationsByTypeSubtype},
      {action_name::kFetchNotifications, action::kFetchNotifications},
      {action_name::kFetchHistoricalNotifications, action::kFetchHistoricalNotifications},
      {action_name::kSignInOperation, action::kSignInOperation},
      {action_name::kSignOutOperation, action::kSignOutOperation},
  };
  return table;
}

bool NErequest::isSessionAction(const std::u16string& action) {
  return action == action_name::kSignInOperation || action == action_name::kSignOutOperation;
}

// Depends on the argument alone, not on action_: "PostNotification" gives 6, an empty name gives
// 0.
int32_t NErequest::getActionId(const std::u16string& name) const {
  const auto& table = actionTable();
  const auto it = table.find(name);
  return it == table.end() ? action::kUnknown : it->second;
}

void NErequest::initFromXml(const std::u16string& text) {
  try {
    // Declared first so that it is destroyed last, after the parser and the root node.
    [[maybe_unused]] const platform::ScopedComApartment apartment;
    std::u16string action;
    vosk::XMLParser parser;
    vosk::XmlNode root;
    // A text that does not parse still becomes the request text; its action
    // is empty and the engine manager drops it.
    if (parser.initWithXMLString(text) && parser.getRootNode(root)) {
      const vosk::StringMap attributes = parser.getAttrsMapOfNode(root);
      const auto it = attributes.find(kActionAttribute);
      if (it != attributes.end()) action = it->second;
    }
    // Assigned even when empty, so that a name set earlier does not outlive a text that has none.
    action_ = std::move(action);
    requestXml_ = text;
  } catch (...) {
    // The request keeps whatever was set; an empty action gets it dropped.
  }
}

}  // namespace zendrel::NotificationEngine
