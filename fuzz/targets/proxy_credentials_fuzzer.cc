// The proxy credentials the host hands over: the input is the data of the
// container event "proxyCredentialsUpdated". The answer is always "Success".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/engine_host.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  wexa_fuzz::EngineHost& engine = wexa_fuzz::EngineHost::instance();
  engine.beginInput();
  const hostsim::Reply reply = engine.deliver(u"proxyCredentialsUpdated", wexa_fuzz::textFromBytes(data, size));
  if (reply.text != u"Success") {
    std::fprintf(stderr, "proxyCredentialsUpdated did not answer Success\n");
    std::abort();
  }
  engine.endInput();
  return 0;
}
