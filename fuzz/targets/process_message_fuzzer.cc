// Whole host messages: the record itself (its version, texts the host left
// null, the flag bytes) and any message name with its data, through
// processMessage of the engine in this process: container events, engine
// messages of any name and the configuration answers alike. The first
// four bytes are the version (modulo 5, so 0 and 4 are wrong ones), a
// 16-bit mask of null texts and the flags; the rest is the name, a line
// feed and the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/engine_host.h"
#include "support/fuzz_text.h"

namespace {

constexpr std::size_t kHeader = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::u16string text = wexa_fuzz::textFromBytes(data + kHeader, size - kHeader);
  const std::size_t split = text.find(u'\n');
  hostsim::Message message;
  message.version = data[0] % 5;
  message.nullTexts = static_cast<uint16_t>((data[1] | (data[2] << 8)) & 0x3FF);
  message.oneWay = data[3] & 1;
  message.requestorFlag = (data[3] >> 1) & 1;
  message.flagB = (data[3] >> 2) & 1;
  message.sourceId = u"FuzzApplet";
  message.sourceVersion = u"1.0";
  message.name = text.substr(0, split);
  if (split != std::u16string::npos) message.data = text.substr(split + 1);
  // The engine stops for good at this event; the rest of the run could
  // fuzz nothing.
  if (message.name == u"ShuttingDown") return 0;

  wexa_fuzz::EngineHost& engine = wexa_fuzz::EngineHost::instance();
  engine.beginInput();
  engine.keepSeedData();
  const hostsim::Reply reply = engine.host().deliver(message);
  if (reply.null || reply.slotNotCleared) {
    std::fprintf(stderr, "processMessage answered null or left the release slot as it was\n");
    std::abort();
  }
  engine.settle();
  engine.endInput();
  return 0;
}
