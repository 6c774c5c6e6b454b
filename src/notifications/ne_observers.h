// INEObservers / NEObservers: one observer registration, as the observer
// registry returns it and the message dispatcher uses it.
//
// An observer is a component of the desktop that registered for
// notifications of a type and sub-type, for some application ids, and is
// addressed by its ObserverTarget (namespace, source id and version, and the
// flag that goes with sends to it; for a stored registration the flag holds
// its External column).
//
// NEObservers is a value: built by the registration handler from a request
// and by the registry from its rows, copied with all four fields. It accepts
// every notification and carries no conditions.
//
// Thread model: a plain value, used by one thread at a time.
//
//   NEObservers observer(u"chat", u"mention", {u"HalvaneDesktopUNC"},
//                        ObserverTarget{u"Chat.Observer", u"ChatApplet", u"1.0", 1});
//   if (observer.accepts(notification)) send(observer.target(), ...);
#ifndef WEXA_NOTIFICATIONS_NE_OBSERVERS_H_
#define WEXA_NOTIFICATIONS_NE_OBSERVERS_H_

#include <string>
#include <vector>

#include "requests/observer_target.h"

namespace zendrel::NotificationEngine {

class NotificationObject;

class INEObservers {
 public:
  virtual ~INEObservers() = default;

  [[nodiscard]] virtual std::u16string type() const = 0;
  [[nodiscard]] virtual std::u16string subType() const = 0;
  [[nodiscard]] virtual ObserverTarget target() const = 0;
  // Conditions of the registration (none are kept: always empty).
  [[nodiscard]] virtual std::u16string conditions() const = 0;
  [[nodiscard]] virtual std::vector<std::u16string> appIds() const = 0;
  // The target's sourceId and sourceVersion.
  [[nodiscard]] virtual std::u16string sourceId() const = 0;
  [[nodiscard]] virtual std::u16string sourceVersion() const = 0;
  // True exactly when the target's requestorFlag is set.
  [[nodiscard]] virtual bool external() const = 0;
  // Whether the observer takes this notification in a signal.
  [[nodiscard]] virtual bool accepts(const NotificationObject& notification) const = 0;

 protected:
  INEObservers() = default;
  INEObservers(const INEObservers&) = default;
  INEObservers& operator=(const INEObservers&) = default;
};

class NEObservers : public INEObservers {
 public:
  NEObservers(std::u16string type, std::u16string subType, std::vector<std::u16string> appIds,
              ObserverTarget target);
  NEObservers(const NEObservers&) = default;
  NEObservers& operator=(const NEObservers&) = default;
  ~NEObservers() override = default;

  [[nodiscard]] std::u16string type() const override { return type_; }
  [[nodiscard]] std::u16string subType() const override { return subType_; }
  [[nodiscard]] ObserverTarget target() const override { return target_; }
  [[nodiscard]] std::u16string conditions() const override { return std::u16string(); }
  [[nodiscard]] std::vector<std::u16string> appIds() const override { return appIds_; }
  [[nodiscard]] std::u16string sourceId() const override { return target_.sourceId; }
  [[nodiscard]] std::u16string sourceVersion() const override { return target_.sourceVersion; }
  [[nodiscard]] bool external() const override { return target_.requestorFlag != 0; }
  // Every notification is accepted, whatever its type, sub-type or state.
  [[nodiscard]] bool accepts(const NotificationObject& notification) const override;

 private:
  std::u16string type_;
  std::u16string subType_;
  std::vector<std::u16string> appIds_;
  ObserverTarget target_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_NOTIFICATIONS_NE_OBSERVERS_H_
