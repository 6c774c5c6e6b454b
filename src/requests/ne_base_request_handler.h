// IRequestHandler: what the engine manager runs for one engine request.
// NEBaseRequestHandler: the base of every request handler. It owns the
// request, keeps the routing values of its sender and offers the field
// readers that all handlers use.
//
// A handler lives for one request: createRequestHandler makes it, the
// worker thread calls executeRequest once and then destroys the handler
// (and with it the request). cancelCurrentRequest may come from the host's
// thread, under the engine manager's request lock, while executeRequest
// runs; it only raises flags.
//
// Conventions of executeRequest, shared by all handlers:
//   1. read the action number and the request text;
//   2. loadRequestXml into a parser of its own (false when it does not load);
//   3. branch on the action number;
//   4. record the requestor namespace (recordRequestor) as soon as it is read;
//   5. answer observers through the message dispatcher, never as a result;
//   6. log with the handler's own class name as component.
//
//   class NEExampleRequestHandler : public NEBaseRequestHandler {
//    public:
//     using NEBaseRequestHandler::NEBaseRequestHandler;
//     bool executeRequest() override {
//       vosk::XMLParser parser;
//       if (!loadRequestXml(parser, u"NEExampleRequestHandler")) return false;
//       std::u16string requestor;
//       getFieldValue(parser, u"/NEMessage/requestor-namespace", requestor);
//       recordRequestor(requestor);
//       ...
//     }
//   };
#ifndef WEXA_REQUESTS_NE_BASE_REQUEST_HANDLER_H_
#define WEXA_REQUESTS_NE_BASE_REQUEST_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "requests/ne_request.h"
#include "requests/observer_target.h"

namespace vosk {
class XMLParser;
}  // namespace vosk

namespace zendrel::NotificationEngine {

class NEGlobalData;

// The application id of everything the engine stores, and the older id
// that is read as it.
inline constexpr char16_t kDefaultAppId[] = u"HalvaneDesktopUNC";
inline constexpr char16_t kLegacyAppId[] = u"HalvaneDesktop4";

class IRequestHandler {
 public:
  virtual ~IRequestHandler() = default;

  // Performs the request: true when it was handled, false when it was
  // refused or failed (the handler has told the observer as its kind says).
  virtual bool executeRequest() = 0;
  // Asks a running executeRequest to end early; true.
  virtual bool cancelCurrentRequest() = 0;
};

class NEBaseRequestHandler : public IRequestHandler {
 public:
  // Takes the request and copies its requestor info; `global` is borrowed.
  NEBaseRequestHandler(std::unique_ptr<INERequest> request, NEGlobalData& global);
  ~NEBaseRequestHandler() override;
  NEBaseRequestHandler(const NEBaseRequestHandler&) = delete;
  NEBaseRequestHandler& operator=(const NEBaseRequestHandler&) = delete;

  // Nothing to cancel here.
  bool cancelCurrentRequest() override { return true; }

 protected:
  [[nodiscard]] const INERequest& request() const { return *request_; }
  [[nodiscard]] NEGlobalData& global() const { return global_; }
  [[nodiscard]] const std::u16string& sourceId() const { return sourceId_; }
  [[nodiscard]] const std::u16string& sourceVersion() const { return sourceVersion_; }
  [[nodiscard]] int32_t requestorFlag() const { return requestorFlag_; }

  // Loads the request text into `parser`. On failure logs at level 50 with
  // `component` "Could not create the xml from the arguments xml data" and
  // returns false.
  [[nodiscard]] bool loadRequestXml(vosk::XMLParser& parser, const char16_t* component) const;

  // The text of the first element the path matches. A path that matches
  // nothing logs "\"%s\" field absent" (level 20, NEBaseRequestHandler) and
  // gives the empty string.
  void getFieldValue(vosk::XMLParser& parser, const std::u16string& path, std::u16string& value) const;
  // The same for a part of the request loaded as a document of its own:
  // reads `path` there, and an absent element is logged under `requestPath`,
  // its path in the whole request.
  void getFieldValue(vosk::XMLParser& part, const std::u16string& path, const std::u16string& requestPath,
                     std::u16string& value) const;
  // Like getFieldValue, but an absent element gives "HalvaneDesktopUNC";
  // "HalvaneDesktop4" is read as "HalvaneDesktopUNC". Always true.
  bool getAppId(vosk::XMLParser& parser, const std::u16string& path, std::u16string& appId) const;
  // The same for a part of the request loaded as a document of its own, an
  // absent element logged under `requestPath`.
  bool getAppId(vosk::XMLParser& part, const std::u16string& path, const std::u16string& requestPath,
                std::u16string& appId) const;
  // Loads the first element that `path` matches in `parser` as a document of
  // its own into `part`, so that its fields are read from that element and
  // from nowhere else in the request. False when nothing matches or the
  // element cannot be loaded.
  [[nodiscard]] static bool loadPart(vosk::XMLParser& parser, const std::u16string& path, vosk::XMLParser& part);
  // Appends the text of every element the list path matches, in document
  // order ("HalvaneDesktop4" read as "HalvaneDesktopUNC", an element without
  // text as the empty string); when none matches, appends
  // "HalvaneDesktopUNC". `keyName` is the elements' name ("app-id").
  // Always true.
  bool getAppIds(vosk::XMLParser& parser, const std::u16string& listPath, const std::u16string& keyName,
                 std::vector<std::u16string>& appIds) const;

  // The address of the observer `observerNamespace` with this request's
  // routing values.
  [[nodiscard]] ObserverTarget makeObserverTarget(const std::u16string& observerNamespace) const;
  // Stores the namespace as the engine's current requestor.
  void recordRequestor(const std::u16string& observerNamespace) const;
  // Sends a message one-way to a named applet (target version "1.0")
  // through the core message bridge; the outcome is not examined.
  void sendToApplet(const std::u16string& name, const std::u16string& payload,
                    const std::u16string& targetApplet) const;

 private:
  std::unique_ptr<INERequest> request_;
  NEGlobalData& global_;
  const std::u16string sourceId_;
  const std::u16string sourceVersion_;
  const int32_t requestorFlag_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_BASE_REQUEST_HANDLER_H_
