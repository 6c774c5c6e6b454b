// The user's feature response: the input is the data of the container event
// "UserContextData", whose feature entries switch the long poll and set the
// migration time stamp (itself read from a document inside an entry).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "state/ne_global_data.h"
#include "support/engine_host.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  wexa_fuzz::EngineHost& engine = wexa_fuzz::EngineHost::instance();
  engine.beginInput();
  const hostsim::Reply reply = engine.deliver(u"UserContextData", wexa_fuzz::textFromBytes(data, size));
  if (reply.text != u"Success" && reply.text != u"Failure") {
    std::fprintf(stderr, "UserContextData answered neither Success nor Failure\n");
    std::abort();
  }
  // The next input starts from the same switches.
  zendrel::NotificationEngine::NEGlobalData& global = zendrel::NotificationEngine::NEGlobalData::instance();
  global.longPollEnabled.store(true);
  global.migrationTimestamp.store(zendrel::NotificationEngine::NEGlobalData::kDefaultMigrationTimestamp);
  engine.endInput();
  return 0;
}
