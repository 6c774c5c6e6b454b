// ConfigurationManager: the engine's configuration parameters, named values
// held as text, with built-in defaults that a configuration document may
// replace, and the current server URL.
//
// One object, NEGlobalData::configurationManager. Thread model: any thread;
// every operation runs under the manager's own lock. Inside it only the
// global data's atomic flags are touched (configurationPending,
// longPollEnabled), so the lock never nests with another engine lock.
//
//   ConfigurationManager& config = NEGlobalData::instance().configurationManager;
//   config.setDefaultConfiguration();
//   const int32_t seconds = config.getIntValue(u"NEPollingInterval");  // 60
//
// Integers are held as decimal text; "INF" (any letter case) means no
// limit and reads as 2147483647.
#ifndef WEXA_STATE_CONFIGURATION_MANAGER_H_
#define WEXA_STATE_CONFIGURATION_MANAGER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/mutex.h"

namespace zendrel::NotificationEngine {

// The build setting WEXA_DEFAULT_SERVER_BASE_URL, e.g.
// "https://notifications.example.org" (no trailing slash).
[[nodiscard]] const std::u16string& defaultServerBaseUrl();
// The default base URL joined with "/wexa/v1/notifications".
[[nodiscard]] const std::u16string& defaultServerUrl();

class ConfigurationManager {
 public:
  static constexpr int32_t kUnlimited = 2147483647;

  // No parameters; serverUrl is defaultServerUrl().
  ConfigurationManager();
  ConfigurationManager(const ConfigurationManager&) = delete;
  ConfigurationManager& operator=(const ConfigurationManager&) = delete;

  // Replaces every parameter with the defaults and switches the local long
  // poll state on. "NEServerURL" takes the current server URL, so a
  // redirection survives. Always true.
  bool setDefaultConfiguration();
  // setDefaultConfiguration while NEGlobalData::configurationPending is set,
  // tested under the same lock as applyServerConfigurationXml clears it;
  // true when the defaults were set.
  bool setDefaultConfigurationIfPending();

  // Applies a server configuration document (root notification-configuration,
  // config-params/config-param elements with a key attribute). Its
  // parameters are taken only while NEGlobalData::configurationPending is
  // set; "version" is always taken from the root. False when the text does
  // not parse or has no notification-configuration root; parameters already
  // taken from such a document stay.
  [[nodiscard]] bool applyConfigurationXml(const std::u16string& xml);
  // The host's server configuration answer: applyConfigurationXml, and when
  // it succeeds configurationPending is cleared before the lock is let go,
  // so that no reset or stored document can come between the two.
  [[nodiscard]] bool applyServerConfigurationXml(const std::u16string& xml);

  // The parameter read as a 32-bit integer: "INF" in any case gives
  // kUnlimited; otherwise leading white space, a sign and decimal digits up
  // to the first non-digit, read as 64 bits and truncated to the low 32
  // (0 when there are no digits). A name that is not a parameter is added
  // with an empty value and reads as 0.
  [[nodiscard]] int32_t getIntValue(const std::u16string& name);

  // A redirection: the new URL becomes serverUrl and "NEServerURL".
  void setServerUrl(const std::u16string& url);
  // Back to the state it was made in: no parameters, the default server
  // URL (the engine's restart in one process).
  void resetForRestart();

  // Read-only views; they add nothing.
  [[nodiscard]] std::optional<std::u16string> stringValue(const std::u16string& name) const;
  [[nodiscard]] std::u16string serverUrl() const;
  [[nodiscard]] std::map<std::u16string, std::u16string> parameters() const;

 private:
  void setParameterLocked(const std::u16string& name, std::u16string value) REQUIRES(lock_);
  void setDefaultsLocked() REQUIRES(lock_);
  bool apply(const std::u16string& xml, bool fromServer);

  mutable platform::CriticalSection lock_;
  std::map<std::u16string, std::u16string> parameters_ GUARDED_BY(lock_);
  std::u16string serverUrl_ GUARDED_BY(lock_);
};

// Reads a configuration value as getIntValue does after its "INF" test.
[[nodiscard]] int32_t parseConfigInt(const std::u16string& text);

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STATE_CONFIGURATION_MANAGER_H_
