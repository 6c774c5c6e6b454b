// One engine request: an action name taken from an NEMessage document.
//
// Made by the engine manager on the host's thread, owned by the request
// queue of NEGlobalData while it waits, then by the worker thread and the
// handler that serves it. A request is used by one thread at a time.
//
//   auto request = std::make_unique<NErequest>(u"PostNotification");
//   if (!NEGlobalData::instance().enqueueRequest(request, false)) { ... }
#ifndef WEXA_REQUESTS_NE_REQUEST_H_
#define WEXA_REQUESTS_NE_REQUEST_H_

#include <string>
#include <utility>

namespace zendrel::NotificationEngine {

class INERequest {
 public:
  virtual ~INERequest() = default;

  [[nodiscard]] virtual std::u16string getAction() const = 0;
  virtual void setAction(const std::u16string& action) = 0;
};

class NErequest : public INERequest {
 public:
  NErequest() = default;
  explicit NErequest(std::u16string action) : action_(std::move(action)) {}
  NErequest(const NErequest&) = delete;
  NErequest& operator=(const NErequest&) = delete;

  [[nodiscard]] std::u16string getAction() const override { return action_; }
  void setAction(const std::u16string& action) override { action_ = action; }

 private:
  std::u16string action_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_REQUESTS_NE_REQUEST_H_
