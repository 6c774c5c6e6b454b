// Notifications delivered by the host's notification component: the input
// is the data of the container event "OnReceivingNotification", a
// notifications document whose entries are stored for the signed-in user and
// signalled to the observers, all on the host's thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/engine_host.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  wexa_fuzz::EngineHost& engine = wexa_fuzz::EngineHost::instance();
  engine.beginInput();
  engine.keepSeedData();
  const hostsim::Reply reply = engine.deliver(u"OnReceivingNotification", wexa_fuzz::textFromBytes(data, size));
  if (reply.text != u"Success" && reply.text != u"Failure") {
    std::fprintf(stderr, "OnReceivingNotification answered neither Success nor Failure\n");
    std::abort();
  }
  engine.endInput();
  return 0;
}
