// wexa-host: runs a scenario against the WexaClient plug-in and prints a
// transcript of both directions and of the log lines.
//
//   wexa-host [--log-level N] [--quiet] [--full] [--data-dir DIR] [--keep-data]
//             [--plugin PATH] SCENARIO
//
// The engine keeps its store under $XDG_DATA_HOME. Unless --data-dir names
// a folder, wexa-host points that variable at a new temporary folder before
// it loads the plug-in and removes the folder at the end, so that a
// scenario never touches the user's own store.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "hostsim/host.h"
#include "wexa-host/scenario.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: wexa-host [options] SCENARIO\n"
    "  --log-level N   show log lines of level N and above (default 30; 10 shows all)\n"
    "  --quiet         print only failures and the summary\n"
    "  --full          print one-line texts in full instead of cutting them at 240 characters\n"
    "  --data-dir DIR  keep the engine's store under DIR (made if missing, never removed)\n"
    "  --keep-data     keep the temporary data folder at the end\n"
    "  --plugin PATH   load this plug-in instead of the one installed beside wexa-host\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

bool levelFrom(const char* text, int& level) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != 0) return false;
  level = static_cast<int>(value);
  return true;
}

// $WEXA_PLUGIN, else the plug-in in the library folder beside this
// program's bin/ folder (lib/ in the build tree, the library folder of the
// installation in an installed prefix), else hostsim's default.
std::string pluginBesideProgram() {
  if (const char* env = std::getenv("WEXA_PLUGIN"); env != nullptr && *env != 0) return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path bin = self.parent_path();
    std::vector<fs::path> candidates;
#if defined(WEXA_INSTALLED_LIBDIR) && defined(WEXA_PLUGIN_FILE_NAME)
    candidates.push_back((bin / WEXA_INSTALLED_LIBDIR / WEXA_PLUGIN_FILE_NAME).lexically_normal());
#endif
    candidates.push_back(bin.parent_path() / "lib" / "libwexaclient.so");
    for (const fs::path& candidate : candidates) {
      if (fs::exists(candidate, ec)) return candidate.string();
    }
  }
  return hostsim::defaultPluginPath();
}

}  // namespace

int main(int argc, char** argv) {
  wexahost::Options options;
  std::string path;
  std::string dataDir;
  bool keepData = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if ((arg == "--log-level" || arg == "--level") && hasValue) {
      if (!levelFrom(argv[++i], options.level)) return usage();
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--full") {
      options.full = true;
    } else if (arg == "--plugin" && hasValue) {
      options.plugin = argv[++i];
    } else if (arg == "--data-dir" && hasValue) {
      dataDir = argv[++i];
    } else if (arg == "--keep-data") {
      keepData = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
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
  if (options.plugin.empty()) options.plugin = pluginBesideProgram();

  bool temporary = false;
  std::error_code ec;
  if (dataDir.empty()) {
    std::string pattern = (fs::temp_directory_path(ec) / "wexa-host-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "wexa-host: cannot make a temporary data folder\n";
      return 2;
    }
    dataDir = pattern;
    temporary = true;
  } else {
    fs::create_directories(dataDir, ec);
    dataDir = fs::absolute(dataDir, ec).string();
    if (ec || !fs::is_directory(dataDir)) {
      std::cerr << "wexa-host: cannot use the data folder " << dataDir << "\n";
      return 2;
    }
  }
  // Before the plug-in is loaded: the engine reads it when a user signs in.
  ::setenv("XDG_DATA_HOME", dataDir.c_str(), 1);

  if (!options.quiet) {
    std::cout << "scenario " << path << "\n"
              << "data folder " << dataDir
              << (!temporary  ? " (named by --data-dir; kept)"
                  : keepData ? " (temporary; kept at the end)"
                             : " (temporary; removed at the end, --keep-data keeps it)")
              << "\n"
              << "plug-in " << options.plugin << "\n"
              << "log lines of level " << options.level << " and above\n";
  }
  const int rc = wexahost::runScenario(steps, options, std::cout);
  if (temporary && !keepData) {
    fs::remove_all(dataDir, ec);
    if (ec) std::cerr << "wexa-host: could not remove " << dataDir << ": " << ec.message() << "\n";
  } else if (temporary) {
    std::cout << "data folder kept: " << dataDir << "\n";
  }
  return rc;
}
