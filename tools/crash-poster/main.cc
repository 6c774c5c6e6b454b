// wexa-crash-poster: the child of the crash suite. It loads the real
// plug-in, signs a user in, then posts notifications with an
// acknowledgement namespace for as long as it lives, and writes one line per
// acknowledgement to its standard output the moment the engine sends it:
//
//   ready
//   ack <notification id> <request context>
//
// The payload of each post is "payload of <request context>". The suite
// kills it with SIGKILL at a moment of its choosing; every line it read
// names a notification that the engine said it stored. With a limit it
// posts that many and then only waits, so that the suite knows how many
// rows a round can leave in the store.
//
//   XDG_DATA_HOME=/tmp/x wexa-crash-poster <user id> [<most posts>]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "hostsim/host.h"

namespace {

using namespace std::chrono_literals;

constexpr char16_t kPoster[] = u"Crash.Poster";

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

void writeLine(const std::string& text) {
  const std::string line = text + "\n";
  // One write per line: lines shorter than PIPE_BUF never interleave.
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::u16string user = wide(argc > 1 ? argv[1] : "u-17");
  const int64_t most = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : INT64_MAX;
  hostsim::Host host;
  if (!host.load()) {
    std::fprintf(stderr, "cannot load the plug-in: %s\n", host.loadError().c_str());
    return 2;
  }
  std::atomic<int64_t> acked{0};
  host.setObserver(
      [&](const hostsim::SentMessage& m) {
        if (m.name != kPoster) return;
        const hostsim::Xml xml = m.xml();
        writeLine("ack " + narrow(xml.text("/NEMessage/notification-id")) + " " +
                  narrow(xml.text("/NEMessage/request-context")));
        acked.fetch_add(1);
      },
      nullptr);
  host.initialize(hostsim::argumentsXml());
  if (!host.waitForLog(hostsim::logFormat(u"NEManager::ThreadProc"), 10s)) return 3;
  host.setReply(u"K4Container_BL", u"GetUserProfileXml",
                hostsim::ScriptedReply::owned(u"<profileData><Name>Name of " + user + u"</Name><Email>" + user +
                                              u"@example.org</Email><UserID>" + user +
                                              u"</UserID><AccessToken>token</AccessToken></profileData>"));
  const uint64_t from = host.mark();
  host.deliver({.name = u"SignInComplete"});
  if (!host.waitForLog(hostsim::logFormat(u"SignIn Request Completed"), 10s, from)) return 4;
  writeLine("ready");

  // Bursts of posts, never more than a few dozen ahead of the worker.
  const std::string stamp = std::to_string(::getpid());
  // Posts the engine refused: never acknowledged, they are let go of after
  // a second without any acknowledgement.
  int64_t refused = 0;
  for (int64_t i = 0;; ++i) {
    if (i >= most) {
      for (;;) ::pause();  // the acknowledgements still arrive on the host's thread
    }
    for (auto since = std::chrono::steady_clock::now(); i - acked.load() - refused > 32;) {
      std::this_thread::sleep_for(1ms);
      if (std::chrono::steady_clock::now() - since > 1s) refused = i - acked.load();
    }
    const std::u16string context = wide(stamp + "-" + std::to_string(i));
    host.deliver({.sourceId = u"ChatApplet",
                  .sourceVersion = u"2.1",
                  .name = u"zamp.notifications",
                  .data = u"<NEMessage action=\"PostNotification\"><notification><type>chat</type>"
                          u"<sub-type>mention</sub-type><payload>payload of " +
                          context + u"</payload></notification><additional-info><request-context>" + context +
                          u"</request-context><ack-namespace>" + kPoster +
                          u"</ack-namespace></additional-info></NEMessage>"});
  }
}
