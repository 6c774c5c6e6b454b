/*
 * Turns the arguments of a desktop notification into the fields that Broker::post takes, and makes
 * the update fields for one that was closed or acted on. Summary, body, icon, actions and hints
 * travel in a JSON payload; closedFields and actedFields parse the stored payload again, set one
 * member and write it back. Input over a bound is mostly an error in desktopNotice, so a caller
 * that would sooner shorten it runs cutToBounds first and passes the returned names on as `cut`.
 * No state is kept between calls.
 */
#include "desktop_fields.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

namespace wexa_dbus {
namespace {

// The urgency of a notice whose hints give no whole number for it.
constexpr int32_t kNormalUrgency = 1;
constexpr int32_t kCriticalUrgency = 2;

// A control character cannot stand in the engine's XML: in a type or
// subtype it is kept as the text "\u00XX".
std::string escapeControls(const std::string& text) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // The byte is unsigned so that those of a multi-byte UTF-8 character, 0x80 and up, do not
  // compare as negative and get escaped.
  for (const unsigned char c : text) {
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// JSON escapes control characters itself; the two non-characters U+FFFE
// and U+FFFF, which XML refuses as well, are escaped here.
std::string escapeNonCharacters(std::string json) {
  for (const auto& [raw, escaped] : {std::pair{"\xEF\xBF\xBE", "\\ufffe"}, {"\xEF\xBF\xBF", "\\uffff"}}) {
    for (std::size_t at = json.find(raw); at != std::string::npos; at = json.find(raw, at)) {
      json.replace(at, 3, escaped);
      at += 6;
    }
  }
  return json;
}

std::string payloadText(const Json::Value& payload) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return escapeNonCharacters(Json::writeString(writer, payload));
}

Json::Value jsonOf(const DesktopHint& h) {
  switch (h.kind) {
    case DesktopHint::Kind::kString:
      return Json::Value(h.text);
    case DesktopHint::Kind::kBool:
      return Json::Value(h.flag);
    case DesktopHint::Kind::kSigned:
      return Json::Value(static_cast<Json::Int64>(h.number));
    case DesktopHint::Kind::kUnsigned:
      return Json::Value(static_cast<Json::UInt64>(h.unsignedNumber));
    case DesktopHint::Kind::kDouble:
      return Json::Value(h.real);
    case DesktopHint::Kind::kOmitted:
      break;
  }
  return Json::Value();
}

}  // namespace

// The first bound exceeded returns with error set and the fields not yet filled. The NULL_TYPE
// check at the end sets error with the fields already filled, so error has to be looked at before
// the fields are used.
DesktopNotice desktopNotice(const std::string& appName, const std::string& icon, const std::string& summary,
                            const std::string& body, const std::vector<std::string>& actions,
                            const std::vector<DesktopHint>& hints, int32_t expireTimeout,
                            const std::vector<std::string>& cut) {
  DesktopNotice d;
  // Summary, body and icon go into the JSON payload, which escapes them:
  // only their size is checked.
  const std::pair<const std::string*, std::pair<std::size_t, const char*>> texts[] = {
      {&appName, {kMaxNameBytes, "app_name"}},
      {&icon, {kMaxIconBytes, "app_icon"}},
      {&summary, {kMaxSummaryBytes, "summary"}},
      {&body, {kMaxBodyBytes, "body"}},
  };
  for (const auto& [text, limit] : texts) {
    if (text->size() > limit.first) {
      d.error = sdbus::Error(kErrorLimitsExceeded, std::string(limit.second) + " too long");
      return d;
    }
  }
  // Actions come as a flat list of key and label in turn, hence two strings for each action.
  if (actions.size() > 2 * kMaxActions || hints.size() > kMaxHints) {
    d.error = sdbus::Error(kErrorLimitsExceeded, "too many actions or hints");
    return d;
  }
  Json::Value payload(Json::objectValue);
  payload["summary"] = summary;
  payload["body"] = body;
  payload["icon"] = icon;
  payload["expire-timeout"] = expireTimeout;
  Json::Value list(Json::arrayValue);
  for (const std::string& a : actions) {
    if (a.size() > kMaxNameBytes) {
      d.error = sdbus::Error(kErrorLimitsExceeded, "action too long");
      return d;
    }
    list.append(a);
  }
  payload["actions"] = list;
  Json::Value hintObject(Json::objectValue);
  Json::Value omitted(Json::arrayValue);
  int32_t urgency = kNormalUrgency;
  std::string category;
  for (const DesktopHint& hint : hints) {
    const std::string& key = hint.key;
    if (key.size() > kMaxNameBytes) {
      d.error = sdbus::Error(kErrorLimitsExceeded, "hint too long");
      return d;
    }
    // An oversized string hint does not fail the notice: its name goes to "omitted-hints" and its
    // value is dropped.
    if (hint.kind == DesktopHint::Kind::kOmitted || (hint.kind == DesktopHint::Kind::kString &&
                                                       hint.text.size() > kMaxSummaryBytes)) {
      omitted.append(key);
      continue;
    }
    std::optional<Json::Value> v = jsonOf(hint);
    // The urgency is a byte of three levels: anything above is critical.
    if (key == "urgency" && v->isIntegral()) {
      // asLargestInt throws on an unsigned value beyond the signed 64-bit range, so such a value
      // is taken as critical beforehand. The clamp then turns 200 into 2 and -1 into 0.
      const Json::LargestInt level = v->isUInt64() && !v->isInt64() ? kCriticalUrgency : v->asLargestInt();
      urgency = static_cast<int32_t>(std::clamp<Json::LargestInt>(level, 0, kCriticalUrgency));
      *v = urgency;
    }
    // The escaped form is for the subtype only; the hint itself goes into the payload as it came.
    // When a key is repeated, the last one counts.
    if (key == "category" && v->isString()) category = escapeControls(v->asString());
    if (key == "transient" && v->isBool()) d.transient = v->asBool();
    hintObject[key] = *v;
  }
  payload["hints"] = hintObject;
  if (!omitted.empty()) payload["omitted-hints"] = omitted;
  if (!cut.empty()) {
    Json::Value cutList(Json::arrayValue);
    for (const std::string& c : cut) cutList.append(c);
    payload["cut"] = cutList;
  }
  payload["urgency"] = urgency;
  // Measured after escaping: 50 control characters are 50 bytes as sent but 300 here, over the 255
  // allowed.
  if (category.size() > kMaxNameBytes) {
    d.error = sdbus::Error(kErrorLimitsExceeded, "category too long");
    return d;
  }
  d.fields.type = escapeControls(appName);
  d.fields.subtype = category;
  d.fields.payload = payloadText(payload);
  d.fields.priority = urgency;
  // The engine's word for no subtype must not come in as an application's own name or category.
  if (d.fields.type == "NULL_TYPE" || d.fields.subtype == "NULL_TYPE") {
    d.error = sdbus::Error(kErrorInvalidArgs, "NULL_TYPE is not a type");
  }
  return d;
}

std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // The byte at `end` is the first one left out; if it continues a character, that character is
  // dropped whole. "aé" (61 C3 A9) cut to 2 bytes gives "a".
  std::size_t end = maxBytes;
  // Back over continuation bytes to the start of the character cut through.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// A name cut so that its escaped form fits maxBytes.
std::string cutEscaped(const std::string& text, std::size_t maxBytes) {
  // Escaping never shortens a text, so the raw cut comes first; then whole characters go one at a
  // time. Of 255 tabs 42 remain, 252 bytes when escaped.
  std::string out = cutUtf8(text, maxBytes);
  while (!out.empty() && escapeControls(out).size() > maxBytes) out = cutUtf8(out, out.size() - 1);
  return out;
}

// Without a payload that parses as a JSON object only the state is returned, and the stored
// payload stays untouched. Otherwise the other members are kept and `key` is added or overwritten.
std::map<std::string, std::string> endFields(const Notification& stored, const std::string& state, const char* key,
                                             const Json::Value& value) {
  std::map<std::string, std::string> fields{{"state", state}};
  const auto found = stored.find("payload");
  if (found == stored.end()) return fields;
  Json::Value payload;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string& text = found->second;
  if (reader->parse(text.data(), text.data() + text.size(), &payload, &errors) && payload.isObject()) {
    payload[key] = value;
    fields["payload"] = payloadText(payload);
  }
  return fields;
}

std::string stateOf(const Notification& stored) {
  const auto it = stored.find("state");
  return it == stored.end() ? std::string() : it->second;
}

}  // namespace

// Shortens the arguments in place and returns the names of those it changed. Afterwards none of
// the size checks in desktopNotice can fail.
std::vector<std::string> cutToBounds(std::string& appName, std::string& icon, std::string& summary, std::string& body,
                                     std::vector<std::string>& actions, std::vector<DesktopHint>& hints) {
  std::vector<std::string> cut;
  const auto cutText = [&cut](std::string& text, std::size_t maxBytes, const char* name, bool escaped) {
    const std::string shorter = escaped ? cutEscaped(text, maxBytes) : cutUtf8(text, maxBytes);
    // A cut text is a prefix of the old one, so equal sizes mean nothing was cut.
    if (shorter.size() == text.size()) return;
    text = shorter;
    cut.emplace_back(name);
  };
  cutText(appName, kMaxNameBytes, "app_name", true);
  cutText(icon, kMaxIconBytes, "app_icon", false);
  cutText(summary, kMaxSummaryBytes, "summary", false);
  cutText(body, kMaxBodyBytes, "body", false);
  bool actionsCut = actions.size() > 2 * kMaxActions;
  // The bound is even, so no key is kept without its label.
  if (actionsCut) actions.resize(2 * kMaxActions);
  for (std::string& a : actions) {
    if (a.size() > kMaxNameBytes) {
      a = cutUtf8(a, kMaxNameBytes);
      actionsCut = true;
    }
  }
  if (actionsCut) cut.emplace_back("actions");
  bool hintsCut = hints.size() > kMaxHints;
  // Hints past the bound are lost by position, an urgency or category among them.
  if (hintsCut) hints.resize(kMaxHints);
  for (DesktopHint& h : hints) {
    if (h.key.size() > kMaxNameBytes) {
      h.key = cutUtf8(h.key, kMaxNameBytes);
      hintsCut = true;
    }
    // The category becomes the subtype, so its escaped size counts. Other long string hints are
    // left for desktopNotice to omit.
    if (h.key == "category" && h.kind == DesktopHint::Kind::kString && escapeControls(h.text).size() > kMaxNameBytes) {
      h.text = cutEscaped(h.text, kMaxNameBytes);
      hintsCut = true;
    }
  }
  if (hintsCut) cut.emplace_back("hints");
  return cut;
}

// A notification that was acted on stays ACTED when it is closed afterwards: with reason 2 it
// keeps that state and only gains "close-reason": 2. A reason other than 1 or 2 gives CLOSED.
std::map<std::string, std::string> closedFields(const Notification& stored, uint32_t reason) {
  const std::string state = stateOf(stored) == "ACTED" ? "ACTED"
                            : reason == 1               ? "EXPIRED"
                            : reason == 2               ? "DISMISSED"
                                                        : "CLOSED";
  return endFields(stored, state, "close-reason", Json::Value(reason));
}

std::map<std::string, std::string> actedFields(const Notification& stored, const std::string& key) {
  // The key is the daemon's text: kept to the bound of an action.
  return endFields(stored, "ACTED", "action", Json::Value(cutUtf8(key, kMaxNameBytes)));
}

}  // namespace wexa_dbus
