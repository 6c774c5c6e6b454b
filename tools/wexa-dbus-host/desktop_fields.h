// The mapping of one desktop notification (the arguments of Notify) onto a
// notification of the engine, shared by the desktop interface and by the
// monitor of another daemon's notifications:
//
//   app_name           the type (control characters kept as "\u00XX")
//   hint "category"    the subtype
//   hint "urgency"     the priority, 0 low, 1 normal (none given), 2 critical;
//                      anything above 2 is critical
//   the rest           the payload, a JSON object: "summary", "body", "icon",
//                      "actions", "expire-timeout", "hints", "urgency" (the
//                      monitor adds "daemon-id", the id the daemon answered)
//
// Hints of other than string, boolean and number types (image data) are
// left out and their keys listed in "omitted-hints". What was cut to the
// bounds (by the monitor, which keeps what a daemon showed whatever its
// size) is listed in "cut".
//
// The end of a notification, the same whoever shows it (the host itself
// with --freedesktop, or a monitored daemon):
//
//   NotificationClosed(id, 1)     "EXPIRED"
//   NotificationClosed(id, 2)     "DISMISSED"
//   NotificationClosed(id, 3)     "CLOSED" (CloseNotification), as any
//                                 other reason
//   ActionInvoked(id, key)        "ACTED", the key kept as "action"
//
// The reason of the close is kept as "close-reason" in the payload; a
// notification acted upon stays "ACTED" when the close that follows the
// action comes.
#ifndef WEXA_TOOLS_DBUS_HOST_DESKTOP_FIELDS_H_
#define WEXA_TOOLS_DBUS_HOST_DESKTOP_FIELDS_H_

#include <sdbus-c++/Error.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"

namespace wexa_dbus {

inline constexpr std::size_t kMaxSummaryBytes = 4096;
inline constexpr std::size_t kMaxBodyBytes = 32 * 1024;
inline constexpr std::size_t kMaxIconBytes = 4096;
inline constexpr std::size_t kMaxActions = 64;
inline constexpr std::size_t kMaxHints = 64;

// One hint, its value read from its variant.
struct DesktopHint {
  enum class Kind { kOmitted, kString, kBool, kSigned, kUnsigned, kDouble };
  std::string key;
  Kind kind = Kind::kOmitted;
  std::string text;
  bool flag = false;
  int64_t number = 0;
  uint64_t unsignedNumber = 0;
  double real = 0;
};

struct DesktopNotice {
  PostFields fields;
  bool transient = false;  // the "transient" hint: not to be kept
  std::optional<sdbus::Error> error;
};

[[nodiscard]] DesktopNotice desktopNotice(const std::string& appName, const std::string& icon,
                                          const std::string& summary, const std::string& body,
                                          const std::vector<std::string>& actions,
                                          const std::vector<DesktopHint>& hints, int32_t expireTimeout,
                                          const std::vector<std::string>& cut = {});

// Cuts the texts of a Notify to the bounds desktopNotice() holds them to,
// each at a character's boundary, and drops hints and actions past their
// counts; the names of what was cut, none when all fitted.
[[nodiscard]] std::vector<std::string> cutToBounds(std::string& appName, std::string& icon, std::string& summary,
                                                   std::string& body, std::vector<std::string>& actions,
                                                   std::vector<DesktopHint>& hints);

// The longest start of text of at most maxBytes that ends at a character's
// boundary.
[[nodiscard]] std::string cutUtf8(const std::string& text, std::size_t maxBytes);

// The fields that the end of a stored notification sets (the table above).
[[nodiscard]] std::map<std::string, std::string> closedFields(const Notification& stored, uint32_t reason);
[[nodiscard]] std::map<std::string, std::string> actedFields(const Notification& stored, const std::string& key);

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_DESKTOP_FIELDS_H_
