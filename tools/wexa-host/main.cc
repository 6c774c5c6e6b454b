// wexa-host: runs a scenario against the WexaClient plug-in and prints a
// transcript of both directions and of the log lines.
//
//   wexa-host [--level N] [--full] [--plugin PATH] SCENARIO
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "wexa-host/scenario.h"

namespace {

int usage() {
  std::cerr << "usage: wexa-host [--level N] [--full] [--plugin PATH] SCENARIO\n"
               "  --level N     show log lines of level N and above (default: all)\n"
               "  --full        show message data in full\n"
               "  --plugin PATH load this plug-in instead of the one of this build\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  wexahost::Options options;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--level" && i + 1 < argc) {
      char* end = nullptr;
      options.level = static_cast<int>(std::strtol(argv[++i], &end, 10));
      if (end == nullptr || *end != 0) return usage();
    } else if (arg == "--full") {
      options.full = true;
    } else if (arg == "--plugin" && i + 1 < argc) {
      options.plugin = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();
  std::ifstream in(path);
  if (!in) {
    std::cerr << "wexa-host: cannot open " << path << "\n";
    return 2;
  }
  std::vector<wexahost::Step> steps;
  std::string error;
  if (!wexahost::parseScenario(in, steps, error)) {
    std::cerr << path << ": " << error << "\n";
    return 2;
  }
  std::cout << "scenario " << path << "\n";
  return wexahost::runScenario(steps, options, std::cout);
}
