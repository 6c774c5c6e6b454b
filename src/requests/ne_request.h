// One engine request: an NEMessage document sent by an observer (or built
// by the engine manager for sign-in and sign-out), with its action name and
// the routing values of its sender.
//
// Made by the engine manager on the host's thread, owned by the request
// queue of NEGlobalData while it waits, then by the worker thread and, once
// one is created, by the handler that serves it (createRequestHandler). A
// request is used by one thread at a time.
//
//   auto request = std::make_unique<NErequest>();
//   request->initFromXml(u"<NEMessage action=\"GetDataByID\">...</NEMessage>");
//   request->setRequestorInfo({u"SomeApplet", u"1.0", 0});
//   request->getActionId(request->getAction());  // action::kGetDataByID
//   if (!NEGlobalData::instance().enqueueRequest(request, false)) { /* still ours */ }
#ifndef WEXA_REQUESTS_NE_REQUEST_H_
#define WEXA_REQUESTS_NE_REQUEST_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace zendrel::NotificationEngine {

// Action names of the request document, exact and case-sensitive.
namespace action_name {
inline constexpr char16_t kRegisterObserver[] = u"RegisterObserver";
inline constexpr char16_t kRegisterObservers[] = u"RegisterObservers";
inline constexpr char16_t kUnregisterObserver[] = u"UnregisterObserver";
inline constexpr char16_t kGetDataByID[] = u"GetDataByID";
inline constexpr char16_t kGetDataByTime[] = u"GetDataByTime";
inline constexpr char16_t kPostNotification[] = u"PostNotification";
inline constexpr char16_t kPostServerNotification[] = u"PostServerNotification";
inline constexpr char16_t kUpdateNotification[] = u"UpdateNotification";
inline constexpr char16_t kUpdateServerNotification[] = u"UpdateServerNotification";
inline constexpr char16_t kUpdateNotifications[] = u"UpdateNotifications";
inline constexpr char16_t kUpdateServerNotifications[] = u"UpdateServerNotifications";
inline constexpr char16_t kDeleteNotificationsByID[] = u"DeleteNotificationsByID";
inline constexpr char16_t kDeleteNotificationsByTypeSubtype[] = u"DeleteNotificationsByTypeSubtype";
inline constexpr char16_t kFetchNotifications[] = u"FetchNotifications";
inline constexpr char16_t kFetchHistoricalNotifications[] = u"FetchHistoricalNotifications";
inline constexpr char16_t kSignInOperation[] = u"SignInOperation";
inline constexpr char16_t kSignOutOperation[] = u"SignOutOperation";
}  // namespace action_name

// Action numbers (getActionId); 0 for a name that is not in the table.
namespace action {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kRegisterObserver = 1;
inline constexpr int32_t kRegisterObservers = 2;
inline constexpr int32_t kUnregisterObserver = 3;
inline constexpr int32_t kGetDataByID = 4;
inline constexpr int32_t kGetDataByTime = 5;
inline constexpr int32_t kPostNotification = 6;
inline constexpr int32_t kPostServerNotification = 7;
inline constexpr int32_t kUpdateNotification = 8;
inline constexpr int32_t kUpdateServerNotification = 9;
inline constexpr int32_t kUpdateNotifications = 10;
inline constexpr int32_t kUpdateServerNotifications = 11;
inline constexpr int32_t kDeleteNotificationsByID = 12;
inline constexpr int32_t kDeleteNotificationsByTypeSubtype = 13;
inline constexpr int32_t kFetchNotifications = 14;
inline constexpr int32_t kFetchHistoricalNotifications = 15;
inline constexpr int32_t kSignInOperation = 16;
inline constexpr int32_t kSignOutOperation = 17;
}  // namespace action

// The routing values of the host message a request came with; every reply
// to the requesting observer carries them.
struct RequestorInfo {
  std::u16string sourceId;
  std::u16string sourceVersion;
  int32_t requestorFlag = 0;  // 0 or 1
};

class INERequest {
 public:
  virtual ~INERequest() = default;

  // The action number of `name`; action::kUnknown when it is not in the table.
  [[nodiscard]] virtual int32_t getActionId(const std::u16string& name) const = 0;
  [[nodiscard]] virtual std::u16string getAction() const = 0;
  // The complete request text as received.
  [[nodiscard]] virtual std::u16string getRequestXml() const = 0;
  [[nodiscard]] virtual RequestorInfo getRequestorInfo() const = 0;
  virtual void setAction(const std::u16string& action) = 0;
};

class NErequest : public INERequest {
 public:
  NErequest() = default;
  explicit NErequest(std::u16string action) : action_(std::move(action)) {}
  NErequest(const NErequest&) = delete;
  NErequest& operator=(const NErequest&) = delete;

  // The 17 rows of the action table, shared by every request.
  [[nodiscard]] static const std::map<std::u16string, int32_t>& actionTable();
  // True for "SignInOperation" and "SignOutOperation": the two actions that
  // run while nobody is signed in.
  [[nodiscard]] static bool isSessionAction(const std::u16string& action);

  [[nodiscard]] int32_t getActionId(const std::u16string& name) const override;
  [[nodiscard]] std::u16string getAction() const override { return action_; }
  [[nodiscard]] std::u16string getRequestXml() const override { return requestXml_; }
  [[nodiscard]] RequestorInfo getRequestorInfo() const override { return requestor_; }
  void setAction(const std::u16string& action) override { action_ = action; }

  // Keeps the text as requestXml and takes the action from the root's
  // attribute "action". A text that does not parse, or a root without that
  // attribute, leaves the action empty; nothing is logged and nothing throws.
  void initFromXml(const std::u16string& text);
  void setRequestorInfo(RequestorInfo requestor) { requestor_ = std::move(requestor); }
  // Set by the engine manager at intake when the host had a user signed in:
  // such a request belongs to that user's session and ends with it.
  void setArrivedInSession(bool inSession) { arrivedInSession_ = inSession; }
  [[nodiscard]] bool arrivedInSession() const { return arrivedInSession_; }

 private:
  std::u16string action_;
  std::u16string requestXml_;
  RequestorInfo requestor_;
  bool arrivedInSession_ = false;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_REQUEST_H_
