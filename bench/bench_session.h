// What the plug-in benchmarks do before they measure: the bench user signed
// in through the container's SignInComplete and one observer registered for
// the "bench" type, on a plug-in that hostsim has loaded and initialized.
#ifndef WEXA_BENCH_BENCH_SESSION_H_
#define WEXA_BENCH_BENCH_SESSION_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "hostsim/host.h"

namespace wexa_bench {

// Requests come from this applet.
inline constexpr char16_t kBenchApplet[] = u"ChatApplet";

inline void sendEngineMessage(hostsim::Host& host, const std::u16string& xml) {
  (void)host.deliver({.sourceId = kBenchApplet, .sourceVersion = u"2.1", .name = u"zamp.notifications", .data = xml});
}

// Empty when the user is signed in and `observer` registered within
// `bound`; otherwise what did not complete.
inline std::string signInAndRegister(hostsim::Host& host, const std::u16string& observer,
                                     std::chrono::milliseconds bound) {
  host.setReply(u"K4Container_BL", u"GetUserProfileXml",
                hostsim::ScriptedReply::owned(u"<profileData><Name>Bench</Name><Email>bench@example.org</Email>"
                                              u"<UserID>u-bench</UserID><AccessToken>t</AccessToken>"
                                              u"</profileData>"));
  (void)host.deliver({.name = u"SignInComplete"});
  if (!host.waitForLog(hostsim::logFormat(u"SignIn Request Completed"), bound)) return "sign-in did not complete";
  // A registration ends with its notice of the types to UNCEngine, which
  // comes whatever levels the host records.
  const uint64_t from = host.mark();
  sendEngineMessage(host, u"<NEMessage action=\"RegisterObserver\"><observer-namespace>" + observer +
                              u"</observer-namespace><type>bench</type><sub-type></sub-type></NEMessage>");
  if (!host.waitForMessage(hostsim::named(u"RegisterObservers"), bound, from)) {
    return "observer registration did not complete";
  }
  return {};
}

}  // namespace wexa_bench

#endif  // WEXA_BENCH_BENCH_SESSION_H_
