// Test helper: hostsim plays the host for the engine's real applet, in the
// test's own process. The entry points run the plug-in's own entry-point
// code (host/plugin_entry.h) on NEAppletInterface, exactly as the exports
// do, so the host's callbacks are installed through the real initialize
// path while the test can still reach the engine's state directly.
//
//   RealAppletHost host;            // initialised, records from here on
//   NEGlobalData::instance().setOnlineMode(false);
//   auto sent = host.messagesTo(u"Analytics_CoreExt");
//
// One per test (one hostsim::Host per process).
#ifndef WEXA_TESTS_SUPPORT_REAL_APPLET_HOST_H_
#define WEXA_TESTS_SUPPORT_REAL_APPLET_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "applet/ne_applet_interface.h"
#include "host/plugin_entry.h"
#include "hostsim/host.h"

namespace zendrel::NotificationEngine::testing {

inline ProcessMessageManager& realApplet() { return NEAppletInterface::getInstance(); }

inline hostsim::EntryPoints realAppletEntryPoints() {
  return hostsim::EntryPoints{
      +[](const char16_t* arguments, const HostInitRecord* init) {
        return initializePlugin(&realApplet, arguments, init);
      },
      +[](const HostMessageRecord* record, ReleaseTextFn* slot) {
        return processPluginMessage(&realApplet, record, slot);
      },
      +[](const char16_t* text) { return finalizePlugin(&realApplet, text); },
  };
}

class RealAppletHost {
 public:
  explicit RealAppletHost(const hostsim::Arguments& arguments = {}) {
    host.attach(realAppletEntryPoints());
    host.initialize(hostsim::argumentsXml(arguments));
    from = host.mark();
  }

  // Messages sent since initialisation, in order, that match.
  [[nodiscard]] std::vector<hostsim::SentMessage> sent(const hostsim::MessagePredicate& predicate) const {
    return host.messages(predicate, from);
  }
  [[nodiscard]] std::vector<hostsim::SentMessage> messagesTo(const std::u16string& targetName) const {
    return sent(hostsim::sentTo(targetName, u"*"));
  }
  [[nodiscard]] std::vector<hostsim::SentMessage> all() const { return sent(hostsim::anyMessage()); }

  hostsim::Host host;
  uint64_t from = 0;
};

}  // namespace zendrel::NotificationEngine::testing

#endif  // WEXA_TESTS_SUPPORT_REAL_APPLET_HOST_H_
