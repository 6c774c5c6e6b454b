// The user's session on the local store: NEGlobalData::initializeForUser
// and NEGlobalData::closeUserSession, driven by the sign-in and sign-out
// requests on the worker thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/folders.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEGlobalData";
constexpr char16_t kConfigurationComponent[] = u"ConfigurationManager";

constexpr char16_t kConfigurationKey[] = u"NEConfiguration";
constexpr char16_t kHistoryCountKey[] = u"KHistoryNotificationCount";
constexpr char16_t kOlderTimestampKey[] = u"KLastNotificationResponseOlderTimestamp";

// The older-timestamp value that says the server has nothing older left.
constexpr int64_t kNoOlderHistory = std::numeric_limits<int64_t>::max();

}  // namespace

bool NEGlobalData::initializeForUser(const NEUserInfo& user, SessionFailure* why) {
  currentUser = user;
  if (why != nullptr) *why = SessionFailure::kNone;
  // A store that was asked to live elsewhere never goes to the user's real
  // folder instead.
  if (const std::optional<platform::RefusedDataFolder> refused = platform::refusedDataFolderOverride()) {
    vosk::logEngine(40, kComponent, u"The data folder %s ( %s ) cannot be used: %s. Nobody is signed in.",
                    vosk::toWide(platform::kDataFolderVariable), vosk::toWide(refused->value),
                    vosk::toWide(refused->reason));
    pendingErrorCode.store(kDbInitFailure);
    setOnlineMode(false);  // reports DB_INIT_FAILURE
    if (why != nullptr) *why = SessionFailure::kDataFolderRefused;
    return false;
  }
  if (!localDataManager.initializeDatabase(currentUser)) {
    vosk::logEngine(50, kComponent, u"Failed to initialize the local data manager. Some Unknown error.");
    if (why != nullptr) {
      *why = pendingErrorCode.load() == kCryptInitFailure ? SessionFailure::kCryptUnavailable
                                                          : SessionFailure::kStoreUnavailable;
    }
    setOnlineMode(false);  // reports the store's pending error
    return false;
  }

  // The stored configuration stands in for the server's document until the
  // host has delivered one.
  if (configurationPending.load()) {
    std::u16string xml;
    if (localDataManager.getSetting(kConfigurationKey, xml, /*appScoped=*/true)) {
      if (!configurationManager.applyConfigurationXml(xml)) {
        vosk::logEngine(10, kComponent, u"Unable to initialize the configuration manager. Some Unknown error.");
      }
    } else {
      vosk::logEngine(30, kConfigurationComponent,
                      u"Unable to retrieve parameters from Database. Default Configurations are set");
      vosk::logEngine(10, kComponent, u"Unable to initialize the configuration manager. Some Unknown error.");
    }
  }

  std::u16string text;
  if (localDataManager.getSetting(kHistoryCountKey, text, /*appScoped=*/false)) {
    historyNotificationCount.store(parseConfigInt(text));
  } else {
    vosk::logEngine(30, kComponent,
                    u"Unable to get last Notification Response Timestamp. Fetching notifications from server epoch");
  }

  text.clear();
  if (localDataManager.getSetting(kOlderTimestampKey, text, /*appScoped=*/false)) {
    if (vosk::toInt64(text) == kNoOlderHistory) serverHistoryAvailable.store(false);
  } else {
    vosk::logEngine(30, kComponent,
                    u"Unable to get last Notification Response Timestamp. Fetching notifications from server epoch");
  }

  currentUser.setSignInState(NEUserInfo::kSignedIn);
  return true;
}

bool NEGlobalData::reopenStoreIfLost() {
  if (!currentUser.isSignedIn() || localDataManager.isReady()) return true;
  vosk::logEngine(30, kComponent, u"The local db of the signed-in user is not open. Going to open it again.");
  pendingErrorCode.store(kNoError);
  if (!localDataManager.initializeDatabase(currentUser)) {
    vosk::logEngine(50, kComponent, u"Failed to initialize the local data manager. Some Unknown error.");
    setOnlineMode(false);  // reports the store's pending error
    return false;
  }
  setOnlineMode(true);
  return true;
}

void NEGlobalData::closeUserSession() {
  currentUser.setSignInState(NEUserInfo::kSignedOut);
  (void)configurationManager.setDefaultConfigurationIfPending();
  localDataManager.closeDatabase();
}

}  // namespace zendrel::NotificationEngine
