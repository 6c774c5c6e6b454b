#include "notifications/notification_object.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/mutex.h"
#include "state/ne_global_data.h"
#include "store/encrypted_sqlite_db_wrapper.h"
#include "store/ne_local_data_manager.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {

namespace {

constexpr char16_t kComponent[] = u"NotificationObject";

constexpr char16_t kErrorDocument[] = u"<error>Internal error occured.</error>";

// The paths of the fields: in a `notification` document of its own, and in
// an engine request, whose first /NEMessage/notification is read as that
// document would be (the facade counts positions from 0). Absent fields are
// logged by the first form.
struct FieldPaths {
  const char16_t* notificationId;
  const char16_t* type;
  const char16_t* subType;
  const char16_t* state;
  const char16_t* userId;
  const char16_t* appId;
  const char16_t* sourceContext;
  const char16_t* priority;
  const char16_t* createdTimestamp;
  const char16_t* timestamp;
  const char16_t* payload;
  const char16_t* cloudId;
  const char16_t* metadata;
  const char16_t* deliveryType;
};

constexpr FieldPaths kOwnPaths = {
    u"/notification/notification-id", u"/notification/type",       u"/notification/sub-type",
    u"/notification/state",           u"/notification/user-id",    u"/notification/app-id",
    u"/notification/source-context",  u"/notification/priority",   u"/notification/created-timestamp",
    u"/notification/timestamp",       u"/notification/payload",    u"/notification/cloud-id",
    u"/notification/metadata",        u"/notification/delivery-type",
};
constexpr FieldPaths kRequestPaths = {
    u"(/NEMessage/notification)[0]/notification-id",   u"(/NEMessage/notification)[0]/type",
    u"(/NEMessage/notification)[0]/sub-type",          u"(/NEMessage/notification)[0]/state",
    u"(/NEMessage/notification)[0]/user-id",           u"(/NEMessage/notification)[0]/app-id",
    u"(/NEMessage/notification)[0]/source-context",    u"(/NEMessage/notification)[0]/priority",
    u"(/NEMessage/notification)[0]/created-timestamp", u"(/NEMessage/notification)[0]/timestamp",
    u"(/NEMessage/notification)[0]/payload",           u"(/NEMessage/notification)[0]/cloud-id",
    u"(/NEMessage/notification)[0]/metadata",          u"(/NEMessage/notification)[0]/delivery-type",
};

constexpr char16_t kRequestElementPath[] = u"/NEMessage/notification";
constexpr char16_t kAppIdPath[] = u"/notification/app-id";
constexpr char16_t kMetadataEntriesPath[] = u"//metadata/entry";

constexpr char16_t kPinnedEntry[] = u"pinned";
constexpr char16_t kKeyNameAttr[] = u"key-name";
constexpr char16_t kKeyValueAttr[] = u"key-value";

// Output keys (element names of toXml).
constexpr char16_t kKeyNotificationId[] = u"notification-id";
constexpr char16_t kKeyType[] = u"type";
constexpr char16_t kKeySubType[] = u"sub-type";
constexpr char16_t kKeySourceContext[] = u"source-context";
constexpr char16_t kKeyPriority[] = u"priority";
constexpr char16_t kKeyState[] = u"state";
constexpr char16_t kKeyUserId[] = u"user-id";
constexpr char16_t kKeyAppId[] = u"app-id";
constexpr char16_t kKeyModifiedTimeStamp[] = u"modifiedTimeStamp";
constexpr char16_t kKeyTimestamp[] = u"timestamp";
constexpr char16_t kKeyPayload[] = u"payload";
constexpr char16_t kKeyMetaData[] = u"metaData";
constexpr char16_t kKeyCloudId[] = u"cloud-id";
constexpr char16_t kKeyDeliveryType[] = u"delivery-type";
constexpr char16_t kKeyOrigin[] = u"origin";
constexpr char16_t kKeyIsPinned[] = u"isPinned";

// Reads one field: an absent element is logged and leaves `field` as it was.
// `which` picks the field's path in `paths` and, for the line, in kOwnPaths.
bool readField(vosk::XMLParser& parser, const FieldPaths& paths, const char16_t* FieldPaths::*which,
               std::u16string& field) {
  if (parser.stringValueForXQuery(paths.*which, field)) return true;
  vosk::logEngine(20, kComponent, u" \"%s\" field absent", kOwnPaths.*which);
  return false;
}

// Decimal reading: white space, a sign, digits up to the first non-digit,
// 0 without digits. Hexadecimal is not accepted here ("0x1F" reads as 0).
int64_t decimalValue(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  const std::u16string_view rest = text.substr(i);
  if (rest.size() >= 2 && rest[0] == u'0' && (rest[1] == u'x' || rest[1] == u'X')) return 0;
  return vosk::toInt64(text);
}

std::u16string asciiLower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

}  // namespace

bool NotificationObject::fromXml(const std::u16string& xml) {
  try {
    vosk::XMLParser parser;
    if (!parser.initWithXMLString(xml)) {
      vosk::logEngine(50, kComponent, u"Could not create the xml from the arguments xml data");
      return false;
    }
    return fillFromParser(parser, Source::kOwnDocument);
  } catch (...) {
    vosk::logEngine(60, kComponent, u"Received invalid xml to initialize notification object");
    return false;
  }
}

bool NotificationObject::fromParser(vosk::XMLParser& parser) {
  try {
    return fillFromParser(parser, Source::kOwnDocument);
  } catch (...) {
    vosk::logEngine(60, kComponent, u"Received invalid xml to initialize notification object");
    return false;
  }
}

bool NotificationObject::fromRequestElement(vosk::XMLParser& request) {
  try {
    if (request.getNodeForXQuery(kRequestElementPath).empty()) return false;
    return fillFromParser(request, Source::kRequest);
  } catch (...) {
    vosk::logEngine(60, kComponent, u"Received invalid xml to initialize notification object");
    return false;
  }
}

bool NotificationObject::fillFromParser(vosk::XMLParser& parser, Source source) {
  const FieldPaths& paths = source == Source::kRequest ? kRequestPaths : kOwnPaths;
  readField(parser, paths, &FieldPaths::notificationId, notificationId);
  readField(parser, paths, &FieldPaths::type, type);
  readField(parser, paths, &FieldPaths::subType, subType);
  readField(parser, paths, &FieldPaths::sourceContext, sourceContext);
  readField(parser, paths, &FieldPaths::state, state);
  readField(parser, paths, &FieldPaths::userId, userId);
  if (readField(parser, paths, &FieldPaths::appId, appId)) appId = canonicalAppId(std::move(appId));
  readField(parser, paths, &FieldPaths::deliveryType, deliveryType);
  readField(parser, paths, &FieldPaths::cloudId, cloudId);
  readField(parser, paths, &FieldPaths::payload, payload);

  if (!payload.empty()) {
    // Without an open user store the notification cannot be kept.
    NELocalDataManager& store = NEGlobalData::instance().localDataManager;
    std::string cipher;
    {
      platform::CriticalSectionLock guard(store.lock());
      if (!store.isReady()) return false;
      if (!store.database()->encryptValue(vosk::toUtf8(payload), cipher)) return false;
    }
    storedPayload = vosk::toWide(cipher);
  }

  const vosk::XmlNode metadataNode = parser.getNodeForXQuery(paths.metadata);
  std::u16string markup;
  if (parser.getXMLStringOfNode(metadataNode, markup) && !markup.empty()) {
    metadata = markup;
    NotificationFieldMap entries;
    parseMetadataEntries(markup, entries);
    const auto found = entries.find(kPinnedEntry);
    if (found != entries.end()) pinned = asciiLower(found->second);
  }

  std::u16string text;
  if (readField(parser, paths, &FieldPaths::priority, text)) {
    // Read as 64 bits; the low 32 bits are kept.
    priority = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(decimalValue(text))));
  }
  text.clear();
  if (readField(parser, paths, &FieldPaths::timestamp, text)) modificationTime = vosk::toInt64(text);
  text.clear();
  if (readField(parser, paths, &FieldPaths::createdTimestamp, text)) creationTime = vosk::toInt64(text);
  return true;
}

void NotificationObject::toFieldMap(NotificationFieldMap& out) {
  out[kKeyNotificationId] = notificationId;
  out[kKeyType] = type;
  out[kKeySubType] = subType;
  out[kKeySourceContext] = sourceContext;
  out[kKeyPriority] = vosk::toWide(std::to_string(priority));

  // Notifications created before the migration time were seen in the older
  // client: show them as read.
  const int64_t migration = NEGlobalData::instance().migrationTimestamp.load();
  if (migration != 0 && state == kStateNew &&
      static_cast<uint64_t>(creationTime) < static_cast<uint64_t>(migration)) {
    state = kStateRead;
  }

  out[kKeyState] = state;
  out[kKeyUserId] = userId;
  out[kKeyAppId] = appId;
  out[kKeyModifiedTimeStamp] = vosk::toWide(std::to_string(modificationTime));
  out[kKeyTimestamp] = vosk::toWide(std::to_string(creationTime));
  out[kKeyPayload] = storedPayload;
  out[kKeyMetaData] = metadata;
  if (!cloudId.empty()) out[kKeyCloudId] = cloudId;
  if (origin == kOriginServer) out[kKeyDeliveryType] = deliveryType;
  out[kKeyOrigin] = origin;
  out[kKeyIsPinned] = pinned;
}

namespace {

// One child element per non-empty field, in key order.
void addFieldElements(vosk::XMLParser& parser, const vosk::XmlNode& element, const NotificationFieldMap& fields) {
  for (const auto& [key, value] : fields) {
    if (value.empty() || value == NotificationObject::kNullState || value == NotificationObject::kNullType) continue;
    if (key == kKeyTimestamp && value == u"0") continue;
    parser.addChildToNode(key, value, element);
  }
}

}  // namespace

void NotificationObject::toXml(std::u16string& out) {
  vosk::XMLParser parser;
  vosk::XmlNode root;
  if (!parser.initWithXMLString(u"<notification/>") || !parser.getRootNode(root)) {
    vosk::logEngine(40, kComponent, u"Not able to generate xml");
    out = kErrorDocument;
    return;
  }
  NotificationFieldMap fields;
  toFieldMap(fields);
  addFieldElements(parser, root, fields);
  if (!parser.getXMLString(out)) {
    vosk::logEngine(40, kComponent, u"Not able to generate xml");
    out = kErrorDocument;
  }
}

bool NotificationObject::appendXmlTo(vosk::XMLParser& document, const vosk::XmlNode& parent) {
  vosk::XmlNode element;
  if (!document.addChildToNode(u"notification", u"", parent, &element)) {
    vosk::logEngine(40, kComponent, u"Not able to generate xml");
    return false;
  }
  NotificationFieldMap fields;
  toFieldMap(fields);
  addFieldElements(document, element, fields);
  return true;
}

void NotificationObject::parseMetadataEntries(const std::u16string& markup, NotificationFieldMap& out) {
  if (markup.empty()) return;
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(markup)) return;
  std::size_t count = 0;
  const vosk::XmlNodeList entries = parser.getNodeListForXQuery(kMetadataEntriesPath, &count);
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode entry = parser.getNodeAtIndexFromNodeList(entries, i);
    if (entry.empty()) continue;
    const vosk::StringMap attrs = parser.getAttrsMapOfNode(entry);
    const auto name = attrs.find(kKeyNameAttr);
    const auto value = attrs.find(kKeyValueAttr);
    out[name != attrs.end() ? name->second : std::u16string()] =
        value != attrs.end() ? value->second : std::u16string();
  }
}

std::u16string NotificationObject::canonicalAppId(std::u16string appId) {
  return appId == kLegacyAppId ? std::u16string(kDefaultAppId) : appId;
}

bool NotificationObject::expandByAppId(const std::u16string& xml, NotificationsByAppId& out, std::size_t* dropped) {
  vosk::XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    vosk::logEngine(50, kComponent, u"Could not create the xml from the arguments xml data");
    return false;
  }
  // The notification is read (and its payload encrypted) once; each of its
  // application ids gets a copy. A half-loaded object would be stored
  // without its payload, or would overwrite a stored payload with nothing:
  // it is dropped, once for each application id.
  NotificationObject read;
  const bool loaded = read.fromParser(parser);
  const auto drop = [&] {
    vosk::logEngine(40, kComponent, u"Not able to load the notification (ID: %s). Notification dropped",
                    read.notificationId);
    if (dropped != nullptr) ++*dropped;
  };
  std::size_t count = 0;
  const vosk::XmlNodeList appIds = parser.getNodeListForXQuery(kAppIdPath, &count);
  // An application id named twice is the same notification for the same
  // application: it is stored and signalled once.
  std::set<std::u16string> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const vosk::XmlNode node = parser.getNodeAtIndexFromNodeList(appIds, i);
    if (node.empty()) continue;
    const vosk::StringMap text = parser.getMapOfNode(node);
    const auto found = text.find(kKeyAppId);
    std::u16string appId = canonicalAppId(found != text.end() ? found->second : std::u16string());
    if (!seen.insert(appId).second) continue;
    if (!loaded) {
      drop();
      continue;
    }
    auto notification = std::make_unique<NotificationObject>(read);
    notification->appId = std::move(appId);
    out[notification->appId].push_back(std::move(notification));
  }
  if (count == 0) {
    if (!loaded) {
      drop();
    } else {
      auto notification = std::make_unique<NotificationObject>(std::move(read));
      out[notification->appId].push_back(std::move(notification));
    }
  }
  return true;
}

}  // namespace zendrel::NotificationEngine
