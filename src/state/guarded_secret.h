// GuardedSecret: a secret wide text (the access token, the proxy password)
// that the host's thread and the worker thread may both read and write, held
// in a wiping
// buffer (crypt/secret_bytes.h): a value replaced or cleared is overwritten
// with zeros before its memory is given back. Every access copies under a
// small lock of its own that takes part in no lock order, as GuardedString.
// A copy handed out by get() is the caller's to wipe.
//
//   GuardedSecret token;
//   host thread:   token.set(std::move(fromProfile));   // fromProfile is wiped
//   at sign-out:   token.clear();                       // nothing of it stays
#ifndef WEXA_STATE_GUARDED_SECRET_H_
#define WEXA_STATE_GUARDED_SECRET_H_

#include <cstddef>
#include <string>

#include "crypt/secret_bytes.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zendrel::NotificationEngine {

class GuardedSecret {
 public:
  GuardedSecret() = default;
  GuardedSecret(const GuardedSecret&) = delete;
  GuardedSecret& operator=(const GuardedSecret&) = delete;

  [[nodiscard]] std::u16string get() const {
    platform::MutexLock guard(mu_);
    return value_.text();
  }
  // Takes the value and wipes the caller's string that held it, its
  // characters kept inside the string object included (a move would leave
  // those behind); the former value is wiped as it is replaced.
  void set(std::u16string&& value) {
    {
      platform::MutexLock guard(mu_);
      value_.assign(std::u16string_view(value));
    }
    wipeText(value);
  }
  void clear() {
    platform::MutexLock guard(mu_);
    value_.clear();
  }
  [[nodiscard]] bool empty() const {
    platform::MutexLock guard(mu_);
    return value_.empty();
  }
  // The buffer that holds the value now and its size in bytes; null when
  // empty. For tests that show it is wiped when the value goes.
  [[nodiscard]] const unsigned char* bufferForTesting(std::size_t& size) const {
    platform::MutexLock guard(mu_);
    size = value_.size();
    return value_.data();
  }

 private:
  mutable platform::Mutex mu_;
  SecretBytes value_ GUARDED_BY(mu_);
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STATE_GUARDED_SECRET_H_
