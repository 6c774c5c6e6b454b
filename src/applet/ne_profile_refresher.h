// NEProfileRefresher: the profile refresh of the container event
// "UpdateUserProfile". It asks the container for the user's profile until
// one carries an access token, waiting a retry interval between attempts,
// and stores the token and the profile GUID in NEGlobalData.
//
//   const bool obtained = NEProfileRefresher::instance().refresh(containerClient);
//   elsewhere: NEProfileRefresher::instance().requestStop();
//
// Its flags are the global data's: profileRefreshStop (the stop flag) and
// profileObtained. The refresh runs on the host's thread and blocks it, but
// never for a whole interval once it has no reason to go on: the wait
// between attempts ends as soon as the stop flag is set, the engine goes
// offline, the panel is frozen or the engine shuts down.
//
// Thread model: any thread. refresh() runs on the thread that calls it;
// requestStop(), wake() and shutdown() may be called from any other thread
// at the same time. Nothing is locked while the refresh asks the container.
#ifndef WEXA_APPLET_NE_PROFILE_REFRESHER_H_
#define WEXA_APPLET_NE_PROFILE_REFRESHER_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/event.h"

namespace zendrel::NotificationEngine {

class ContainerClient;

class NEProfileRefresher {
 public:
  // The time between two attempts.
  static constexpr std::chrono::milliseconds kRetryInterval{10000};
  // Profile requests of one refresh at most (one minute at kRetryInterval):
  // a container whose profile never gains both paths must not hold the
  // host's thread for good.
  static constexpr int32_t kMaxAttempts = 6;
  // Tests may shorten the interval through this variable of the host
  // process's environment: a decimal number of milliseconds from 1 to 10000.
  // Any other value (or none) keeps kRetryInterval; it is read once per
  // process. See docs/container-events.md.
  static constexpr char kRetryIntervalVariable[] = "WEXA_PROFILE_RETRY_MS";

  [[nodiscard]] static NEProfileRefresher& instance();

  NEProfileRefresher(const NEProfileRefresher&) = delete;
  NEProfileRefresher& operator=(const NEProfileRefresher&) = delete;

  // Clears the stop flag and profileObtained, then asks the container for
  // the profile while the stop flag is clear, the engine is online, the
  // panel is not frozen and the engine is not shutting down. A profile in
  // which "//profileData/AccessToken" and "//profileData/RVXGuid" both match
  // (their texts may be empty) gives the access token (setAccessToken) and
  // the profile GUID, sets profileObtained and ends the refresh. After
  // kMaxAttempts requests without such a profile it gives up, logged at
  // level 40. True when the profile was obtained.
  [[nodiscard]] bool refresh(const ContainerClient& client);

  // Sets the stop flag and wakes a refresh that waits between attempts; it
  // ends without asking again. A refresh that starts later clears the flag.
  void requestStop();
  // Wakes a waiting refresh so that it looks at online and panelFrozen at
  // once; for whoever changes them.
  void wake();
  // From the engine's shutdown on, a refresh in progress ends at once and
  // every later one ends before it asks.
  void shutdown();
  // After the engine has stopped: refreshes may run again (a new start of
  // the engine in the same process).
  void restart();

  // The interval in force in this process.
  [[nodiscard]] std::chrono::milliseconds retryInterval() const { return retryInterval_; }
  // The interval for a value of kRetryIntervalVariable (null: not set).
  [[nodiscard]] static std::chrono::milliseconds retryIntervalFrom(const char* text);

 private:
  NEProfileRefresher();

  // True when the refresh must not go on.
  [[nodiscard]] bool mustEnd() const;
  // Waits one retry interval, or less when mustEnd() becomes true.
  void waitBeforeRetry();

  const std::chrono::milliseconds retryInterval_;
  std::atomic<bool> shutDown_{false};
  platform::AutoResetEvent wakeUp_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_APPLET_NE_PROFILE_REFRESHER_H_
