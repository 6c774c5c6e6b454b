// Engine requests as observers send them: the input is the data of a
// "zamp.notifications" message, an NEMessage document of any action, handed
// to processMessage of the engine in this process. The worker runs it
// against the signed-in user's store before the next input comes.
#include <cstddef>
#include <cstdint>

#include "support/engine_host.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  wexa_fuzz::EngineHost& engine = wexa_fuzz::EngineHost::instance();
  engine.beginInput();
  engine.keepSeedData();
  engine.request(wexa_fuzz::textFromBytes(data, size));
  engine.endInput();
  return 0;
}
