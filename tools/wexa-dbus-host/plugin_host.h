// PluginHost: the host side of the plug-in. It loads libwexaclient.so with
// dlopen through include/wexaclient/host.h alone, installs the callbacks and
// plays the components the engine talks to:
//
//   - the container ("K4Container_BL"): the signed-in user's profile, the
//     Unix user's id and name, with no access token;
//   - the command centre ("CmdCtr"): accepts the message-type registration
//     and answers both configuration requests from the HostConfig, by
//     delivering the answer message the request names;
//   - "UNCEngine" and "Analytics_CoreExt": accepted and dropped, since no
//     server stands behind this host;
//   - observers: every other send (signals, lists, acknowledgements) is
//     kept for the bus thread, which routes it by its message name.
//
//   PluginHost host(config, PluginHost::unixUser());
//   if (!host.load(path, error)) ...
//   host.start();                       // initialize, StartUp, sign-in
//   host.deliverRequest(xml);           // an engine request
//   for (EngineSend& s : host.takeSends()) ...   // when wakeFd() is readable
//   host.shutdown();                    // "ShuttingDown", then finalize
//
// Threads: load, start, deliverRequest, takeSends and shutdown belong to one
// thread (the bus thread). The callbacks run on any thread, the engine's
// worker thread included; they only copy and queue. One PluginHost per
// process: the callbacks are plain C functions.
#ifndef WEXA_TOOLS_DBUS_HOST_PLUGIN_HOST_H_
#define WEXA_TOOLS_DBUS_HOST_PLUGIN_HOST_H_

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host_config.h"
#include "wexaclient/host.h"

namespace wexa_dbus {

// The identity with which the host sends engine requests; answers come back
// addressed to it, under the caller's namespace as message name.
inline constexpr char16_t kHostSourceId[] = u"org.wexaclient.DBusHost";
inline constexpr char16_t kHostSourceVersion[] = u"1.0";

// One message the engine sent to an observer.
struct EngineSend {
  std::string name;  // the observer's namespace
  std::string data;  // the document, UTF-8
};

class PluginHost {
 public:
  struct User {
    std::string id;    // decimal Unix user id
    std::string name;  // login name
  };
  [[nodiscard]] static User unixUser();

  PluginHost(HostConfig config, User user);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // False with error set when the library or one of the three exports is
  // missing.
  [[nodiscard]] bool load(const std::string& path, std::string& error);
  // initialize, the container events "StartUp" and "SignInComplete".
  void start();
  // Delivers an engine request (an NEMessage document). False when the
  // engine refused it (any reply other than the empty text).
  [[nodiscard]] bool deliverRequest(const std::string& xml);
  // "ShuttingDown" (returns once the engine's worker has ended), then
  // finalize. Later calls do nothing.
  void shutdown();

  // Readable while sends or configuration answers wait; takeSends clears it.
  [[nodiscard]] int wakeFd() const { return wakeFd_; }
  // Delivers waiting configuration answers, then returns the observers'
  // messages in the order the engine sent them.
  [[nodiscard]] std::vector<EngineSend> takeSends();

  // The send callback's work; public for the C trampoline.
  const char16_t* onSend(const HostMessageRecord& record);

 private:
  struct Deferred {
    std::u16string name;
    std::u16string data;
  };
  std::u16string deliver(const std::u16string& name, const std::u16string& data);
  void deliverDeferred();
  void wake();

  const HostConfig config_;
  const User user_;
  std::u16string profile_;  // constant reply text: lives as long as the host
  void* handle_ = nullptr;
  int32_t (*initialize_)(const char16_t*, const HostInitRecord*) = nullptr;
  const char16_t* (*processMessage_)(const HostMessageRecord*, ReleaseTextFn*) = nullptr;
  int32_t (*finalize_)(const char16_t*) = nullptr;
  bool started_ = false;
  bool stopped_ = false;
  int wakeFd_ = -1;

  std::mutex mu_;  // guards the two queues; taken by the callbacks
  std::deque<EngineSend> sends_;
  std::deque<Deferred> deferred_;
  bool sendsOverflowed_ = false;
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_PLUGIN_HOST_H_
