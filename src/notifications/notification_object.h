// NotificationObject: one notification, in the form used by the request
// handlers, the local store and the message dispatcher.
//
// It is built from a `notification` document (fromXml: the element posted by
// an observer or delivered by the host's notification component) or from a
// NotificationData row (NELocalDataManager::rowToNotification), and written
// back as the `notification` document that observers receive (toXml).
//
// The payload travels in two forms. `payload` is the text read from the
// document; `storedPayload` is the form exchanged with the store: after
// fromXml it holds the payload's cipher text, which the store writes
// unchanged; a record read from the store holds the decrypted payload there.
// toFieldMap and toXml always emit `storedPayload`.
//
// Element names cross between input and output: the input element
// `timestamp` fills modificationTime and `created-timestamp` fills
// creationTime; on output creationTime is written as `timestamp` and
// modificationTime as `modifiedTimeStamp`.
//
// Thread model: a plain record, used by one thread at a time. fromXml takes
// the local data manager's lock only around the payload encryption.
//
//   NotificationObject n;
//   if (!n.fromXml(xml)) return false;  // unparsable, or the payload could not be encrypted
//   n.origin = NotificationObject::kOriginLocal;
//   std::u16string out;
//   n.toXml(out);
#ifndef WEXA_NOTIFICATIONS_NOTIFICATION_OBJECT_H_
#define WEXA_NOTIFICATIONS_NOTIFICATION_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {

class NotificationObject;

// Element or key name -> text, in ascending order of the names.
using NotificationFieldMap = std::map<std::u16string, std::u16string>;
// Application id -> the notifications made for it, owned by the lists.
using NotificationsByAppId = std::map<std::u16string, std::vector<std::unique_ptr<NotificationObject>>>;

class NotificationObject {
 public:
  // A type or sub-type that was never set.
  static constexpr char16_t kNullType[] = u"NULL_TYPE";
  // A state that was never set.
  static constexpr char16_t kNullState[] = u"NULL_STATE";
  static constexpr char16_t kStateNew[] = u"NEW";
  static constexpr char16_t kStateRead[] = u"READ";
  // The application id of everything the engine stores.
  static constexpr char16_t kDefaultAppId[] = u"HalvaneDesktopUNC";
  // The older application id, read as kDefaultAppId wherever an id comes in.
  static constexpr char16_t kLegacyAppId[] = u"HalvaneDesktop4";
  static constexpr char16_t kDeliveryUnicast[] = u"UNICAST";
  static constexpr char16_t kOriginServer[] = u"SERVER";
  static constexpr char16_t kOriginLocal[] = u"LOCAL";

  // changeKind values: which reason a dispatch of this object gives.
  static constexpr int32_t kChangeNew = 0;
  static constexpr int32_t kChangeDataChanged = 1;

  // Every field at its default.
  NotificationObject() = default;
  NotificationObject(const NotificationObject&) = default;
  NotificationObject& operator=(const NotificationObject&) = default;

  // Fills the object from a `notification` document. An element that is
  // absent logs at level 20 and leaves its field as it was; an element
  // without text empties its field. A non-empty payload is encrypted through
  // the signed-in user's store into storedPayload.
  // False when the text does not parse (level 50), when the payload cannot
  // be encrypted or no user store is open (the fields after the payload are
  // then left unread), or on an unexpected failure (level 60).
  [[nodiscard]] bool fromXml(const std::u16string& xml);

  // fromXml on the `notification` element of an engine request already
  // parsed (the first /NEMessage/notification of `request`), read in place
  // instead of through a text form of its own; its lines name the fields as
  // fromXml does ("/notification/type"). False, nothing read, when the
  // request has no such element.
  [[nodiscard]] bool fromRequestElement(vosk::XMLParser& request);

  // Writes the output fields into `out` (assigning, so existing keys are
  // replaced). A "NEW" notification created before the engine's
  // migrationTimestamp is marked "READ" on the way: the object's own state
  // changes.
  void toFieldMap(NotificationFieldMap& out);

  // The `notification` document that observers receive: one child element
  // per non-empty field of toFieldMap, in key order, leaving out NULL_TYPE
  // and NULL_STATE values and a creation time of 0. When no document can be
  // built, logs at level 40 and writes "<error>Internal error occured.</error>".
  void toXml(std::u16string& out);
  // The same `notification` element, appended as the last child of `parent`
  // in `document`, without a text form in between (the reply of a page holds
  // many of them). False, nothing appended, when the element cannot be made.
  bool appendXmlTo(vosk::XMLParser& document, const vosk::XmlNode& parent);

  // Reads the `entry` elements of a `metadata` element into key-name ->
  // key-value (a later entry replaces an earlier one with the same key name;
  // a missing attribute reads as empty). Empty markup adds nothing.
  static void parseMetadataEntries(const std::u16string& markup, NotificationFieldMap& out);

  // `appId`, with kLegacyAppId read as kDefaultAppId.
  [[nodiscard]] static std::u16string canonicalAppId(std::u16string appId);

  // One object per distinct `app-id` text of the document (canonicalAppId;
  // a repeated one counts once), each a copy of the document read once by
  // fromXml, with that text as its app id, appended to out[app id]. Without
  // an `app-id` element: one object under its own (default) app id. When
  // fromXml cannot fill the object (its payload cannot be encrypted, no user
  // store is open) it is dropped, with a level-40 line and a count in
  // `dropped` when given, once for each such application id. False only
  // when the text does not parse.
  [[nodiscard]] static bool expandByAppId(const std::u16string& xml, NotificationsByAppId& out,
                                          std::size_t* dropped = nullptr);

  // --- Fields, in declaration order. ---

  // kChangeNew, or kChangeDataChanged when a stored notification's data
  // changed; set by the processor of incoming notifications, never read from
  // or written to a document.
  int32_t changeKind = kChangeNew;
  std::u16string notificationId;
  std::u16string type = kNullType;
  std::u16string subType = kNullType;
  std::u16string state = kNullState;
  std::u16string userId;
  std::u16string appId = kDefaultAppId;
  std::u16string sourceContext;
  int32_t priority = 0;
  // Milliseconds since 1970.
  int64_t creationTime = 0;
  int64_t modificationTime = 0;
  // The payload as read from the document (plain text).
  std::u16string payload;
  std::u16string cloudId;
  // The metadata entry "pinned", in lower case.
  std::u16string pinned;
  // Cipher text after fromXml; the plain payload in a record read from the
  // store.
  std::u16string storedPayload;
  // Markup of the `metadata` element.
  std::u16string metadata;
  std::u16string deliveryType = kDeliveryUnicast;
  std::u16string origin = kOriginServer;
  // The store session (NELocalDataManager::sessionSerial) the record was
  // read and encrypted in, when its writer may run beside a change of user:
  // the store then writes it only while that session lasts and for that
  // session's user. 0: not pinned.
  uint64_t storeSession = 0;

 private:
  // Where fillFromParser finds the element: the root of its own document,
  // or the first /NEMessage/notification of a request.
  enum class Source { kOwnDocument, kRequest };
  // fromXml on a document already parsed (expandByAppId reads the same one).
  [[nodiscard]] bool fromParser(vosk::XMLParser& parser);
  [[nodiscard]] bool fillFromParser(vosk::XMLParser& parser, Source source);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_NOTIFICATIONS_NOTIFICATION_OBJECT_H_
