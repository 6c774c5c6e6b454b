// NELocalDataManager: the signed-in user's local store. One object, owned
// by NEGlobalData (member localDataManager), constructed when the global
// data is made and not initialised until a user's session opens it.
//
// Thread model: every operation takes the store's own re-entrant lock, so
// the manager may be used from the host's thread and the worker thread.
#ifndef WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
#define WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_

namespace zendrel::NotificationEngine {

class NELocalDataManager {
 public:
  NELocalDataManager();
  ~NELocalDataManager();
  NELocalDataManager(const NELocalDataManager&) = delete;
  NELocalDataManager& operator=(const NELocalDataManager&) = delete;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_NE_LOCAL_DATA_MANAGER_H_
