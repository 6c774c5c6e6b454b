#include "peers.h"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include "broker.h"

namespace wexa_dbus {
namespace {

constexpr std::size_t kMaxKnownPeers = 4096;

// The sd-bus message under an sdbus-c++ one: the library keeps it as a
// protected member.
struct RawMessage : sdbus::Message {
  static sd_bus_message* of(sdbus::Message& m) { return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_)); }
};

sdbus::Error tooBig(const char* what) { return sdbus::Error(kErrorLimitsExceeded, std::string(what)); }

// Skips one complete value of the given type, with its strings bounded.
// Negative on a malformed message.
int skipBounded(sd_bus_message* m, char type, const char* contents, std::size_t maxBytes, bool& over) {
  if (type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH || type == SD_BUS_TYPE_SIGNATURE) {
    const char* s = nullptr;
    const int r = sd_bus_message_read_basic(m, type, &s);
    if (r < 0) return r;
    if (s != nullptr && std::char_traits<char>::length(s) > maxBytes) over = true;
    return r;
  }
  (void)contents;
  return sd_bus_message_skip(m, std::string(1, type).c_str());
}

}  // namespace

Peers::Peers(sdbus::IConnection& connection)
    : daemon_(sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {}

Peers::~Peers() = default;

uint32_t Peers::pidOf(const std::string& uniqueName) {
  if (uniqueName.empty() || uniqueName[0] != ':') return 0;
  if (const auto it = pids_.find(uniqueName); it != pids_.end()) return it->second;
  uint32_t pid = 0;
  try {
    daemon_->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(uniqueName)
        .storeResultsTo(pid);
  } catch (const sdbus::Error&) {
    return 0;  // gone already, or a bus that does not say
  }
  if (pids_.size() >= kMaxKnownPeers) pids_.erase(pids_.begin());
  pids_[uniqueName] = pid;
  return pid;
}

std::optional<sdbus::Error> checkMessageBounds(sdbus::Message& message, const std::vector<ArgumentBound>& bounds) {
  return checkMessageBounds(RawMessage::of(message), bounds);
}

std::optional<sdbus::Error> checkMessageBounds(sd_bus_message* m, const std::vector<ArgumentBound>& bounds) {
  if (m == nullptr) return sdbus::Error(kErrorInvalidArgs, "no message");
  std::optional<sdbus::Error> error;
  (void)sd_bus_message_rewind(m, 1);
  for (const ArgumentBound& bound : bounds) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;  // the decoding says what is missing
    bool over = false;
    if (type == SD_BUS_TYPE_ARRAY) {
      const std::string inner = contents != nullptr ? contents : "";
      if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, inner.c_str()) < 0) break;
      std::size_t count = 0;
      for (;;) {
        if (sd_bus_message_at_end(m, 0) != 0) break;
        if (++count > bound.maxElements) {
          error = tooBig("too many entries in an array");
          break;
        }
        int r = 0;
        if (!inner.empty() && inner[0] == '{') {
          const std::string entry = inner.substr(1, inner.size() - 2);
          r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry.c_str());
          if (r <= 0) return sdbus::Error(kErrorInvalidArgs, "a malformed argument");
          r = skipBounded(m, entry[0], nullptr, bound.maxBytes, over);
          if (r >= 0) r = sd_bus_message_skip(m, entry.substr(1).c_str());
          if (r >= 0) r = sd_bus_message_exit_container(m);
        } else {
          r = skipBounded(m, inner[0], nullptr, bound.maxBytes, over);
        }
        if (r < 0) return sdbus::Error(kErrorInvalidArgs, "a malformed argument");
        if (over) {
          error = tooBig("an entry of an array is too long");
          break;
        }
      }
      if (error) break;
      (void)sd_bus_message_exit_container(m);
    } else {
      if (skipBounded(m, type, contents, bound.maxBytes, over) < 0) break;
      if (over) {
        error = tooBig("an argument is too long");
        break;
      }
    }
  }
  (void)sd_bus_message_rewind(m, 1);
  return error;
}

}  // namespace wexa_dbus
