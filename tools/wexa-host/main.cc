// wexa-host: runs a scenario against the WexaClient plug-in and prints a
// transcript of both directions and of the log lines.
//
//   wexa-host [--log-level N] [--quiet] [--full] [--data-dir DIR] [--keep-data]
//             [--plugin PATH] SCENARIO
//
// The engine keeps its store under $WEXA_DATA_DIR (on Linux also read as
// $XDG_DATA_HOME). Unless --data-dir names a folder, wexa-host points those
// variables at a new temporary folder before
// it loads the plug-in and removes the folder at the end, so that a
// scenario never touches the user's own store.
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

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

#if defined(_WIN32)
std::string utf8Of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
#endif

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
#if defined(_WIN32)
  // wexaclient.dll in the program's own folder, as Windows keeps them.
  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    const fs::path candidate = fs::path(program).parent_path() / "wexaclient.dll";
    if (fs::exists(candidate, ec)) return utf8Of(candidate);
  }
#endif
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

constexpr char kDataFolderVariable[] = "WEXA_DATA_DIR";

// A new private folder in the system's temporary folder.
bool makeTemporaryFolder(std::string& out) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return false;
#if defined(_WIN32)
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / ("wexa-host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64() + attempt));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      out = utf8Of(candidate);
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
#else
  std::string pattern = (base / "wexa-host-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  out = pattern;
  return true;
#endif
}

bool pointDataFolderAt(const std::string& folder) {
#if defined(_WIN32)
  return _putenv_s(kDataFolderVariable, folder.c_str()) == 0;
#else
  return ::setenv(kDataFolderVariable, folder.c_str(), 1) == 0 && ::setenv("XDG_DATA_HOME", folder.c_str(), 1) == 0;
#endif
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
    if (!makeTemporaryFolder(dataDir)) {
      std::cerr << "wexa-host: cannot make a temporary data folder\n";
      return 2;
    }
    temporary = true;
  } else {
    fs::create_directories(dataDir, ec);
    dataDir = fs::absolute(dataDir, ec).string();
    if (ec || !fs::is_directory(dataDir)) {
      std::cerr << "wexa-host: cannot use the data folder " << dataDir << "\n";
      return 2;
    }
  }
  // Before the plug-in is loaded: the engine reads it when it is
  // initialised.
  if (!pointDataFolderAt(dataDir)) {
    std::cerr << "wexa-host: cannot set " << kDataFolderVariable << "\n";
    return 2;
  }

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
