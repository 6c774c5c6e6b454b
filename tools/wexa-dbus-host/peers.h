// Peers: what the bus knows of the connections that call the host, the
// process id of each, asked of the bus once per connection and forgotten
// when it leaves. Also the bounds checked on a message before its body is
// decoded.
//
//   Peers peers(*busConnection);
//   const uint32_t pid = peers.pidOf(":1.42");  // 0 when the bus did not say
//   peers.forget(":1.42");
//
// Bus thread only.
#ifndef WEXA_TOOLS_DBUS_HOST_PEERS_H_
#define WEXA_TOOLS_DBUS_HOST_PEERS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IProxy;
class Message;
class Error;
}  // namespace sdbus

struct sd_bus_message;

namespace wexa_dbus {

class Peers {
 public:
  explicit Peers(sdbus::IConnection& connection);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  [[nodiscard]] uint32_t pidOf(const std::string& uniqueName);
  void forget(const std::string& uniqueName) { pids_.erase(uniqueName); }

 private:
  std::unique_ptr<sdbus::IProxy> daemon_;
  std::map<std::string, uint32_t> pids_;
};

// The bounds of one argument of a message, checked by walking the message
// without copying it.
struct ArgumentBound {
  std::size_t maxBytes = 0;     // a string, or each string of an array
  std::size_t maxElements = 0;  // an array or a dictionary: its entries
};

// Walks the body of a message whose arguments are strings, arrays of
// strings, dictionaries of strings to strings or to variants, and numbers,
// against one bound per argument; nullopt when it holds, else the error to
// answer. The message is rewound, ready to be read.
[[nodiscard]] std::optional<sdbus::Error> checkMessageBounds(sdbus::Message& message,
                                                             const std::vector<ArgumentBound>& bounds);
[[nodiscard]] std::optional<sdbus::Error> checkMessageBounds(sd_bus_message* message,
                                                             const std::vector<ArgumentBound>& bounds);

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_PEERS_H_
