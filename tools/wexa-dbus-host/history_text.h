// What a history search by words looks at: the summary and the body of a
// desktop notification (the "summary" and "body" of its JSON payload), or
// the whole payload of one that is not a desktop notification, never the
// payload's keys. Words are compared after Unicode case folding, and each
// word asked for must begin a word of the text: "invoice" finds
// "Invoice 42" and "invoices", "icon" finds "an icon" but not the key
// "icon" of every payload.
//
//   if (textMatches(payload, "invoice march")) ...
//
// Shared by the host's History1 and by wexa-history's read of the bare store.
#ifndef WEXA_TOOLS_DBUS_HOST_HISTORY_TEXT_H_
#define WEXA_TOOLS_DBUS_HOST_HISTORY_TEXT_H_

#include <string>
#include <vector>

namespace wexa_dbus {

// The case-folded words of a UTF-8 text (runs of letters, digits and marks).
[[nodiscard]] std::vector<std::string> foldedWords(const std::string& text);

// True when every word of query begins a word of the payload's summary or
// body; an empty query matches everything.
[[nodiscard]] bool textMatches(const std::string& payload, const std::string& query);

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_HISTORY_TEXT_H_
