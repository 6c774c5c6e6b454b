// A signed-in user whose store is open in a scratch folder, for the targets
// that need the local data manager without the rest of the engine (the
// notification document encrypts its payload through the store). Made on
// first use; at exit the store is closed and the folder removed.
//
//   (void)UserStore::instance();   // first input
#ifndef WEXA_FUZZ_SUPPORT_USER_STORE_H_
#define WEXA_FUZZ_SUPPORT_USER_STORE_H_

#include "support/scratch_folder.h"

namespace wexa_fuzz {

class UserStore {
 public:
  [[nodiscard]] static UserStore& instance();

  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

 private:
  UserStore();
  ~UserStore();

  ScratchFolder folder_;
};

}  // namespace wexa_fuzz

#endif  // WEXA_FUZZ_SUPPORT_USER_STORE_H_
