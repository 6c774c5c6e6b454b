/*
 * Reads the "key = value" file into a HostConfig and builds XML answer documents from it. Loading
 * is strict: the first bad line ends it with an error that names path and line, and no partial
 * configuration comes back. Keys that start with NE are stored as text without a check of their
 * meaning, so a bad page size does not fail the load but falls back when pageSize reads it.
 */
#include "host_config.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text.h"

namespace wexa_dbus {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr long kMinTimeoutMs = 100;
constexpr long kMaxTimeoutMs = 20000;  // below the bus's own 25-second call timeout
constexpr long kMaxGraceMs = 600000;
// The engine's own count limits, unless the file names them: far above any
// history, so that the store's bound (max-store-kb) is the one that holds.
constexpr char kUnboundedPurgeTrigger[] = "2000000000";
constexpr char kUnboundedPersist[] = "1999999999";

// Text of blanks alone gives an empty string. Stripping '\r' lets a file with CRLF line ends read
// the same, since getline removes only the '\n'.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Setting the value as text makes pugixml escape it, so a value that is itself XML stays one
// string inside the value element.
std::string answer(const std::string& value) {
  pugi::xml_document doc;
  doc.append_child("response").append_child("value").text().set(value.c_str());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace

int32_t HostConfig::pageSize() const {
  const auto it = configParams.find("NEMaxLocalDbRecordsFetchLimit");
  if (it == configParams.end()) return 100;
  // stol throws for text that is no number or does not fit a long, which gives 100, as do 0 and
  // 200000. It stops at the first character that is not a digit, so "50x" gives 50.
  try {
    const long value = std::stol(it->second);
    return value > 0 && value <= 100000 ? static_cast<int32_t>(value) : 100;
  } catch (...) {
    return 100;
  }
}

std::string HostConfig::serverUrlAnswer() const { return answer(serverUrl); }

std::string HostConfig::serverConfigAnswer() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("notification-configuration");
  root.append_attribute("version").set_value(configVersion.c_str());
  pugi::xml_node params = root.append_child("config-params");
  std::map<std::string, std::string> all = configParams;
  // emplace leaves an existing key alone, so a limit named in the file wins over these two.
  all.emplace("NEDBPurgingTriggerLimit", kUnboundedPurgeTrigger);
  all.emplace("NEPersistLimit", kUnboundedPersist);
  for (const auto& [key, value] : all) {
    pugi::xml_node p = params.append_child("config-param");
    p.append_attribute("key").set_value(key.c_str());
    p.text().set(value.c_str());
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  // The configuration document is wrapped as escaped text: its "<" becomes "&lt;" in the answer,
  // and a reader has to parse twice.
  return answer(out.str());
}

std::string defaultConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over for HOME, so the working directory does not
  // decide which file is read.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/wexaclient/dbus-host.conf";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/wexaclient/dbus-host.conf";
}

std::optional<HostConfig> loadHostConfig(const std::string& path, bool mayBeMissing, std::string& error) {
  HostConfig config;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only absence is forgiven: a default file that exists but may not be opened is still an
    // error. errno comes from the open, so no other call may go between.
    if (mayBeMissing && errno == ENOENT) return config;
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::string line;
  std::size_t bytes = 0;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The added 1 counts the newline that getline drops, so blank lines use up the limit too.
    bytes += line.size() + 1;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (bytes > kMaxFileBytes) {
      error = where + "file too large";
      return std::nullopt;
    }
    const std::string text = trim(line);
    // A '#' starts a comment only as the first character after blanks; later in a line it is part
    // of the value.
    if (text.empty() || text[0] == '#') continue;
    // The first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      error = where + "expected key = value";
      return std::nullopt;
    }
    const std::string key = trim(text.substr(0, eq));
    const std::string value = trim(text.substr(eq + 1));
    if (!xmlSafe(key) || !xmlSafe(value)) {
      error = where + "control character";
      return std::nullopt;
    }
    if (key == "request-timeout-ms") {
      char* end = nullptr;
      const long ms = std::strtol(value.c_str(), &end, 10);
      // An empty value needs its own test, as strtol leaves end at the terminator there too.
      // Trailing text such as "5000ms" fails on *end, and an overflowing number is clamped to the
      // limit of long and fails the range.
      if (value.empty() || *end != 0 || ms < kMinTimeoutMs || ms > kMaxTimeoutMs) {
        error = where + "request-timeout-ms must be 100 to 20000";
        return std::nullopt;
      }
      config.requestTimeout = std::chrono::milliseconds(ms);
    } else if (key == "max-store-kb") {
      char* end = nullptr;
      const long long kb = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || kb < 0 || kb > (1LL << 32)) {
        error = where + "max-store-kb must be 0 (no bound) to 4294967296";
        return std::nullopt;
      }
      // The largest kb accepted, 2^32, gives 2^42 bytes, so the product cannot overflow.
      config.maxStoreBytes = static_cast<uint64_t>(kb) * 1024;
    } else if (key == "mode") {
      if (value != "engine" && value != "monitor" && value != "freedesktop") {
        error = where + "mode must be engine, monitor or freedesktop";
        return std::nullopt;
      }
      config.mode = value;
    } else if (key == "desktop-grace-ms") {
      char* end = nullptr;
      const long ms = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || ms < 0 || ms > kMaxGraceMs) {
        error = where + "desktop-grace-ms must be 0 to 600000";
        return std::nullopt;
      }
      config.desktopGrace = std::chrono::milliseconds(ms);
    } else if (key == "server-url") {
      config.serverUrl = value;
    } else if (key == "config-version") {
      // A bare "NE" falls through to the unknown keys. A key given twice keeps its last value.
      config.configVersion = value;
    } else if (key.size() > 2 && key.compare(0, 2, "NE") == 0) {
      config.configParams[key] = value;
    } else {
      // An unknown key fails the load, so a misspelt setting is reported instead of being silently
      // left at its default.
      error = where + "unknown key " + key;
      return std::nullopt;
    }
  }
  return config;
}

}  // namespace wexa_dbus
