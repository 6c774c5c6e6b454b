#include "state/ne_user_info.h"

#include <utility>

#include "state/ne_global_data.h"

namespace zendrel::NotificationEngine {

NEUserInfo::NEUserInfo(std::u16string name, std::u16string email, std::u16string userId)
    : userId_(std::move(userId)), name_(std::move(name)), email_(std::move(email)) {}

NEUserInfo::NEUserInfo(const NEUserInfo& other) {
  platform::MutexLock guard(other.mu_);
  userId_ = other.userId_;
  name_ = other.name_;
  email_ = other.email_;
  signInState_.store(other.signInState_.load());
}

NEUserInfo& NEUserInfo::operator=(const NEUserInfo& other) {
  if (this == &other) return *this;
  // Copy out first so that the two objects' locks are never held together.
  std::u16string userId, name, email;
  {
    platform::MutexLock guard(other.mu_);
    userId = other.userId_;
    name = other.name_;
    email = other.email_;
  }
  const int32_t state = other.signInState_.load();
  {
    platform::MutexLock guard(mu_);
    userId_ = std::move(userId);
    name_ = std::move(name);
    email_ = std::move(email);
  }
  signInState_.store(state);
  return *this;
}

std::u16string NEUserInfo::userId() const {
  platform::MutexLock guard(mu_);
  return userId_;
}

std::u16string NEUserInfo::name() const {
  platform::MutexLock guard(mu_);
  return name_;
}

std::u16string NEUserInfo::email() const {
  platform::MutexLock guard(mu_);
  return email_;
}

void NEUserInfo::setIdentity(std::u16string name, std::u16string email, std::u16string userId) {
  platform::MutexLock guard(mu_);
  userId_ = std::move(userId);
  name_ = std::move(name);
  email_ = std::move(email);
}

void NEUserInfo::clearIdentity() { setIdentity(std::u16string(), std::u16string(), std::u16string()); }

void NEUserInfo::setSignInState(int32_t state) {
  signInState_.store(state);
  NEGlobalData::instance().userStateEvent.signal();
}

}  // namespace zendrel::NotificationEngine
