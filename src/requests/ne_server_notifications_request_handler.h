// Notifications of the server side. They reach the engine only through the
// host's notification component "UNCEngine", and an observer's change to one
// of them travels back the same way.
//
// NEServerNotificationsRequestHandler serves "PostServerNotification",
// "UpdateServerNotification" and "UpdateServerNotifications". Only
// "UpdateServerNotification" does work: it acknowledges the request to the
// observer's acknowledgement namespace and hands the new state and payload
// to its NENotificationsUpdater, which sends them to "UNCEngine" as
// "UpdateNotifications". The local copy does not change here; it changes
// when the server side delivers the updated notification back.
//
//   <NEMessage action="UpdateServerNotification">
//     <requestor-namespace>Chat.Observer</requestor-namespace>
//     <notification><notification-id>n-1</notification-id><state>READ</state></notification>
//     <additional-info><request-context>c-9</request-context>
//       <ack-namespace>Chat.Ack</ack-namespace></additional-info>
//   </NEMessage>
//
// goes to "UNCEngine" as
//
//   <data><target>server</target>
//     <content>{"notifications":{"notification":[{"notification-id":"n-1","state":"READ"}]}}
//   </content></data>
//
// NENotificationsProcessor stores the notifications that "UNCEngine"
// delivers (the applet's "OnReceivingNotification" parses them): it creates
// those that are new and updates payload and metadata of those stored
// already.
//
// Threads: the handler runs on the worker thread; its cancelCurrentRequest
// may come from the host's thread while executeRequest runs and only raises
// the updater's flag. The processor runs on the host's thread, beside the
// worker; it takes no lock of its own and relies on the store's.
#ifndef WEXA_REQUESTS_NE_SERVER_NOTIFICATIONS_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_SERVER_NOTIFICATIONS_REQUEST_HANDLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "requests/ne_base_request_handler.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NEGlobalData;
class NotificationObject;

// The receiver of the update document inside "UNCEngine".
inline constexpr char16_t kServerUpdateTarget[] = u"server";

// Sends the changes of one notification to "UNCEngine". Made by the handler
// when an update starts, destroyed with it.
//
//   NENotificationsUpdater updater;
//   updater.sendUpdate(u"n-1", u"", u"READ");
class NENotificationsUpdater {
 public:
  NENotificationsUpdater() = default;
  NENotificationsUpdater(const NENotificationsUpdater&) = delete;
  NENotificationsUpdater& operator=(const NENotificationsUpdater&) = delete;

  // The JSON content of an update, written by JsonCpp's compact writer as
  // one line ending with a line feed, members in ascending key order:
  //   {"notifications":{"notification":[{"notification-id":..,"payload":..,"state":..}]}}
  // "payload" and "state" only when they are not empty. The texts go in as
  // UTF-8 and the finished line comes back as UTF-16. False, `out`
  // unchanged, when it cannot be written.
  [[nodiscard]] static bool buildUpdateContent(const std::u16string& notificationId, const std::u16string& payload,
                                               const std::u16string& state, std::u16string& out);
  // The content in the update envelope for the target "server", without
  // namespace or request context: <data><target>server</target><content>..</content></data>.
  [[nodiscard]] static bool buildUpdateDocument(const std::u16string& notificationId, const std::u16string& payload,
                                                const std::u16string& state, std::u16string& out);

  // Builds the document and sends it one-way to "UNCEngine" 1.0 as
  // "UpdateNotifications". False when nothing was built (nothing is sent);
  // the outcome of the send itself is not examined.
  bool sendUpdate(const std::u16string& notificationId, const std::u16string& payload,
                  const std::u16string& state) const;

  // Any thread. Raises the cancelled flag. The engine starts no outgoing
  // call of its own that could be interrupted: the update is one send to
  // the host, which is not stopped once begun.
  void cancel() { cancelled_.store(true); }
  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class NEServerNotificationsRequestHandler : public NEBaseRequestHandler {
 public:
  using NEBaseRequestHandler::NEBaseRequestHandler;
  ~NEServerNotificationsRequestHandler() override;

  // "PostServerNotification" and "UpdateServerNotifications": true, nothing
  // done. "UpdateServerNotification": false when the request text does not
  // parse or names no notification id (nothing is sent then); otherwise the
  // acknowledgement (when an acknowledgement namespace is given) and the
  // update to "UNCEngine" go out, and the result is true. Any other action:
  // false.
  bool executeRequest() override;
  // Cancels the updater of a running update, if there is one. True.
  bool cancelCurrentRequest() override;

 private:
  bool updateServerNotification(vosk::XMLParser& parser);

  std::unique_ptr<NENotificationsUpdater> updater_;
  // updater_ as cancelCurrentRequest sees it from another thread; set once
  // the updater is made, and the updater lives as long as the handler.
  std::atomic<NENotificationsUpdater*> activeUpdater_{nullptr};
};

// Stores the notifications that "UNCEngine" delivered.
//
//   NENotificationsProcessor processor(NEGlobalData::instance());
//   int32_t created = 0;
//   if (!processor.storeNotifications(group, created)) { /* logged */ }
class NENotificationsProcessor {
 public:
  explicit NENotificationsProcessor(NEGlobalData& global) : global_(global) {}
  NENotificationsProcessor(const NENotificationsProcessor&) = delete;
  NENotificationsProcessor& operator=(const NENotificationsProcessor&) = delete;

  // Walks the list in order. A notification stored already (same id and
  // application id) gets the signed-in user's id, its Data replaced by the
  // delivered stored payload and its metadata rewritten, and is marked as
  // changed (changeKind kChangeDataChanged); a new one gets the signed-in
  // user's id, its modification time as creation time when it has none, and
  // is created, which adds one to `created`. The first failure is logged and
  // ends the walk with false: the notifications before it stay stored, the
  // later ones are not stored. `stored`, when given, receives the number of
  // notifications at the head of the list that were stored.
  [[nodiscard]] bool storeNotifications(std::vector<std::unique_ptr<NotificationObject>>& notifications,
                                        int32_t& created, std::size_t* stored = nullptr);
  // The same with the signed-in user's id given, for a caller that holds
  // the store's lock (a delivery stored in one write scope): inside it no
  // other lock is taken.
  [[nodiscard]] bool storeNotifications(std::vector<std::unique_ptr<NotificationObject>>& notifications,
                                        int32_t& created, std::size_t* stored, const std::u16string& userId);

  // For a delivery stored in one write scope: from now on the lines that
  // say a notification was created or updated wait for the end of the
  // scope, and reportDeferred tells them then, as stored once the commit
  // succeeded, or each as not stored (its failure line) when it did not.
  void deferLogs() { deferring_ = true; }
  void reportDeferred(bool committed);

 private:
  struct Written {
    std::u16string id;
    bool created = false;
  };

  NEGlobalData& global_;
  bool deferring_ = false;
  std::vector<Written> written_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_SERVER_NOTIFICATIONS_REQUEST_HANDLER_H_
