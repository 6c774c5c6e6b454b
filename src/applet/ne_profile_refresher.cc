#include "applet/ne_profile_refresher.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "crypt/secret_bytes.h"
#include "host/container_client.h"
#include "host/host_components.h"
#include "platform/com.h"
#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/xml_parser.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"NEAppletInterface";

// The flags that end a refresh are also written by components that do not
// wake the refresher (the worker thread going offline after a store
// failure or at sign-out, the engine setting the stop flag directly). The
// wait looks at them at least this often, so that it ends promptly then too.
constexpr std::chrono::milliseconds kFlagCheckInterval{200};

// Stores the token and GUID of a profile that has both; false otherwise.
bool takeProfile(const std::u16string& profile) {
  if (profile.empty()) return false;
  [[maybe_unused]] const platform::ScopedComApartment apartment;
  vosk::XMLParser parser;
  // The profile carries the access token.
  if (!parser.initWithSecretXMLString(profile)) return false;
  std::u16string token;
  if (!parser.stringValueForXQuery(host_components::container::kProfileAccessTokenPath, token)) return false;
  std::u16string guid;
  if (!parser.stringValueForXQuery(host_components::container::kProfileRvxGuidPath, guid)) {
    wipeText(token);
    return false;
  }
  NEGlobalData& global = NEGlobalData::instance();
  global.setAccessToken(std::move(token));
  global.profileGuid.set(std::move(guid));
  return true;
}

}  // namespace

NEProfileRefresher& NEProfileRefresher::instance() {
  static NEProfileRefresher refresher;
  return refresher;
}

NEProfileRefresher::NEProfileRefresher() : retryInterval_(retryIntervalFrom(std::getenv(kRetryIntervalVariable))) {}

std::chrono::milliseconds NEProfileRefresher::retryIntervalFrom(const char* text) {
  if (text == nullptr || *text == '\0') return kRetryInterval;
  int64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kRetryInterval;
    value = value * 10 + (*c - '0');
    if (value > kRetryInterval.count()) return kRetryInterval;
  }
  if (value < 1) return kRetryInterval;
  return std::chrono::milliseconds(value);
}

bool NEProfileRefresher::refresh(const ContainerClient& client) {
  NEGlobalData& global = NEGlobalData::instance();
  global.profileRefreshStop.store(false);
  global.profileObtained.store(false);
  // A wake-up meant for an earlier refresh must not cut this one's first wait.
  wakeUp_.reset();
  for (int32_t attempt = 1; !mustEnd(); ++attempt) {
    std::u16string profile;
    (void)client.getUserProfileXml(profile);
    const bool taken = takeProfile(profile);
    // The host's answer holds the access token.
    wipeText(profile);
    if (taken) {
      global.profileObtained.store(true);
      break;
    }
    if (attempt == kMaxAttempts) {
      vosk::logEngine(40, kComponent, u"Unable to get the user profile with an access token after %d attempts",
                      attempt);
      break;
    }
    waitBeforeRetry();
  }
  return global.profileObtained.load();
}

void NEProfileRefresher::requestStop() {
  NEGlobalData::instance().profileRefreshStop.store(true);
  wakeUp_.signal();
}

void NEProfileRefresher::wake() { wakeUp_.signal(); }

void NEProfileRefresher::shutdown() {
  shutDown_.store(true);
  wakeUp_.signal();
}

void NEProfileRefresher::restart() {
  wakeUp_.reset();
  shutDown_.store(false);
}

bool NEProfileRefresher::mustEnd() const {
  const NEGlobalData& global = NEGlobalData::instance();
  return global.profileRefreshStop.load() || !global.online.load() || global.panelFrozen.load() ||
         shutDown_.load();
}

void NEProfileRefresher::waitBeforeRetry() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + retryInterval_;
  while (!mustEnd()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    (void)wakeUp_.wait(std::min(left, kFlagCheckInterval).count());
  }
}

}  // namespace zendrel::NotificationEngine
