#include "store/ne_local_data_manager.h"

namespace zendrel::NotificationEngine {

NELocalDataManager::NELocalDataManager() = default;
NELocalDataManager::~NELocalDataManager() = default;

}  // namespace zendrel::NotificationEngine
