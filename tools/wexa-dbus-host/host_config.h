// The host's configuration file: the two configuration answers the engine
// asks the command centre for, and the host's own bound on a request.
//
//   # ~/.config/wexaclient/dbus-host.conf
//   mode = monitor
//   request-timeout-ms = 5000
//   max-store-kb = 262144
//   desktop-grace-ms = 10000
//   server-url =
//   config-version = 1
//   NEPersistLimit = 1200
//
// Lines are "key = value"; blank lines and lines starting with '#' are
// ignored. Every key that starts with "NE" becomes a config-param of the
// server configuration answer; parameters not named keep the engine's
// built-in defaults, but for the engine's count limits of a purge
// (NEDBPurgingTriggerLimit, NEPersistLimit), which are set far above any
// history so that max-store-kb alone bounds it. See docs/dbus-host.md.
#ifndef WEXA_TOOLS_DBUS_HOST_HOST_CONFIG_H_
#define WEXA_TOOLS_DBUS_HOST_HOST_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace wexa_dbus {

struct HostConfig {
  // What the host serves besides Engine1 and History1: "engine" (nothing
  // more), "monitor" or "freedesktop"; the options --monitor and
  // --freedesktop choose it too.
  std::string mode = "engine";
  // With --freedesktop: how long a display daemon has to appear before the
  // host owns org.freedesktop.Notifications itself.
  std::chrono::milliseconds desktopGrace{10000};
  std::chrono::milliseconds requestTimeout{5000};
  // The bound on what the store's file holds; past it the oldest history
  // is dropped. 0: no bound.
  uint64_t maxStoreBytes = 256ull * 1024 * 1024;
  // The value of the answer for "NEServerURL"; empty keeps the engine's.
  std::string serverUrl;
  std::string configVersion = "1";
  std::map<std::string, std::string> configParams;

  // The engine's page size: "NEMaxLocalDbRecordsFetchLimit" when the file
  // sets it, else the engine's default of 100.
  [[nodiscard]] int32_t pageSize() const;

  // The answer documents, "<response><value>...</value></response>".
  [[nodiscard]] std::string serverUrlAnswer() const;
  [[nodiscard]] std::string serverConfigAnswer() const;
};

// $XDG_CONFIG_HOME/wexaclient/dbus-host.conf, else ~/.config/...
[[nodiscard]] std::string defaultConfigPath();

// Reads the file. A missing file gives the defaults when mayBeMissing;
// otherwise, and for a line that cannot be read, nullopt with the reason in
// error.
[[nodiscard]] std::optional<HostConfig> loadHostConfig(const std::string& path, bool mayBeMissing,
                                                       std::string& error);

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_HOST_CONFIG_H_
