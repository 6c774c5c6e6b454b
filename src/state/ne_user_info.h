// NEUserInfo: a user of the engine (id, display name, e-mail address) with
// a sign-in state: 1 = signed in, 0 = not signed in.
//
// NEGlobalData::currentUser is the signed-in user; the local data manager
// keeps a copy of the user whose database it holds. A new user starts in
// state 0. setSignInState stores the state and then signals the global
// data's userStateEvent.
//
// Thread model: any thread. The three texts are read and written under the
// object's own lock (each accessor copies); the state is atomic. The lock is
// never held while anything else is locked or signalled.
//
//   NEUserInfo user(u"Ann", u"ann@example.org", u"u-17");
//   NEGlobalData::instance().currentUser = user;
//   NEGlobalData::instance().currentUser.setSignInState(1);
#ifndef WEXA_STATE_NE_USER_INFO_H_
#define WEXA_STATE_NE_USER_INFO_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/mutex.h"

namespace zendrel::NotificationEngine {

class NEUserInfo {
 public:
  static constexpr int32_t kSignedOut = 0;
  static constexpr int32_t kSignedIn = 1;

  NEUserInfo() = default;
  NEUserInfo(std::u16string name, std::u16string email, std::u16string userId);
  // Copies every field, the sign-in state included.
  NEUserInfo(const NEUserInfo& other);
  NEUserInfo& operator=(const NEUserInfo& other);

  [[nodiscard]] std::u16string userId() const;
  [[nodiscard]] std::u16string name() const;
  [[nodiscard]] std::u16string email() const;
  // Replaces the three texts at once; the sign-in state is left alone.
  void setIdentity(std::u16string name, std::u16string email, std::u16string userId);
  // Empties the three texts; the sign-in state is left alone.
  void clearIdentity();

  [[nodiscard]] int32_t signInState() const { return signInState_.load(); }
  [[nodiscard]] bool isSignedIn() const { return signInState() == kSignedIn; }
  // Stores the state, then signals NEGlobalData::userStateEvent.
  void setSignInState(int32_t state);

 private:
  mutable platform::Mutex mu_;
  std::u16string userId_ GUARDED_BY(mu_);
  std::u16string name_ GUARDED_BY(mu_);
  std::u16string email_ GUARDED_BY(mu_);
  std::atomic<int32_t> signInState_{kSignedOut};
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STATE_NE_USER_INFO_H_
