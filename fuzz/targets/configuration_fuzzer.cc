// The server configuration document (and the stored "NEConfiguration"
// setting, which is the same document): applied to a configuration manager
// of its own, whose parameters are then each read as numbers, as the engine
// reads them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "state/configuration_manager.h"
#include "support/fuzz_text.h"

namespace ne = zendrel::NotificationEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  ne::ConfigurationManager config;
  (void)config.setDefaultConfiguration();
  (void)config.applyConfigurationXml(wexa_fuzz::textFromBytes(data, size));
  for (const auto& [name, value] : config.parameters()) (void)config.getIntValue(name);
  return 0;
}
