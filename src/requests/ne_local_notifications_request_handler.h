// NELocalNotificationsRequestHandler: serves "PostNotification",
// "UpdateNotification" and "UpdateNotifications".
//
// A post creates a notification on this machine: the posted `notification`
// element gets a new brace-enclosed id (any id it carries is replaced),
// origin "LOCAL", the state "NEW" when it has none, the current time and the
// signed-in user, and is stored (its payload encrypted). The observers
// registered for its type and subtype get a signal, except the poster's
// acknowledgement namespace, which gets a "PostNotificationAck" with the new
// id instead.
//
// An update reads a stored notification of the signed-in user by id and
// application id, lays the members present in the request over it, stores
// them with a new modification time and signals the observers, leaving out
// the requestor. The list form updates each element on its own; an element
// that fails does not stop the others.
//
// Worker thread only, like every handler.
//
//   <NEMessage action="PostNotification">
//     <notification><type>chat</type><sub-type>mention</sub-type><payload>...</payload></notification>
//     <additional-info><request-context>42</request-context>
//       <ack-namespace>Chat.Ack</ack-namespace></additional-info>
//   </NEMessage>
#ifndef WEXA_REQUESTS_NE_LOCAL_NOTIFICATIONS_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_LOCAL_NOTIFICATIONS_REQUEST_HANDLER_H_

#include <memory>
#include <string>
#include <vector>

#include "requests/ne_base_request_handler.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NotificationObject;

class NELocalNotificationsRequestHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;

  // Post: false when no id could be made or the notification could not be
  // stored. Update: false when the id is missing or names no stored
  // notification of the signed-in user. The list form is always true. False
  // without a log for a text that does not parse or another action.
  bool executeRequest() override;

  // A post in the two steps that a group of posts runs apart, with the
  // store's write of the whole group between them (NEPostGroupRequestHandler).
  struct PreparedPost {
    PreparedPost();
    ~PreparedPost();
    PreparedPost(PreparedPost&&) noexcept;
    PreparedPost& operator=(PreparedPost&&) noexcept;
    std::unique_ptr<NotificationObject> notification;  // ready to store
    std::u16string requestContext;
    std::u16string ackNamespace;
  };
  // Reads the posted notification and gives it its id, origin, state, times
  // and user, as a post does before it stores it. False (logged as a post
  // logs it) when this request is no post or cannot be posted.
  [[nodiscard]] bool preparePost(PreparedPost& out);
  // Once the commit that holds the notification has succeeded: signals the
  // observers and acknowledges the post, as a post does after its store.
  void finishPost(PreparedPost& post);
  // The failure line of a post whose notification was not stored.
  static void logPostNotStored();

 private:
  using NotificationList = std::vector<std::unique_ptr<NotificationObject>>;

  bool postNotification(vosk::XMLParser& parser);
  bool preparePost(vosk::XMLParser& parser, PreparedPost& out);
  bool updateNotification(vosk::XMLParser& parser);
  bool updateNotifications(vosk::XMLParser& parser);
  // One element of the list form, loaded as its own document; on success
  // the updated notification is the first entry of `out`.
  bool updateFromDocument(vosk::XMLParser& parser, const std::u16string& requestor, NotificationList& out);
  // Lays one `notification` element of the request, loaded as a document of
  // its own (`element`), over a stored notification and writes the result:
  // the payload when the element carries one, then the metadata. Every field
  // comes from that element; `payloadPath` names its payload in the whole
  // request for the log. False (logged at level 40) when the metadata could
  // not be written: the change is not stored, so nobody is told of it.
  [[nodiscard]] bool applyUpdate(vosk::XMLParser& element, const std::u16string& payloadPath,
                                 const std::u16string& appId, NotificationObject& notification);
  // Signals the observers of the notification's application, type and
  // subtype, except `leaveOut` when its namespace is not empty.
  void notifyObservers(NotificationObject& notification, const ObserverTarget& leaveOut);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_LOCAL_NOTIFICATIONS_REQUEST_HANDLER_H_
