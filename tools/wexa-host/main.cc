// wexa-host: runs a scenario against the WexaClient plug-in and prints a
// transcript of both directions and of the log lines.
//
//   wexa-host [--log-level N] [--quiet] [--full] [--data-dir DIR] [--keep-data]
//             [--plugin PATH] SCENARIO
//
// The engine keeps its store under $WEXA_DATA_DIR (on Linux also read as
// $XDG_DATA_HOME). Unless --data-dir names a folder, wexa-host points those
// variables at a new temporary folder before it loads the plug-in and
// removes the folder at the end, so that a scenario never touches the
// user's own store. On Linux the folder is removed on SIGINT and SIGTERM
// too, and a run removes the folders that runs which no longer exist left
// behind (killed with SIGKILL, say).
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hostsim/host.h"
#include "wexa-host/scenario.h"
#include "wexaclient/version.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: wexa-host [options] SCENARIO\n"
    "  --log-level N   show log lines of level N and above (default 30; 10 shows all)\n"
    "  --quiet         print only failures and the summary\n"
    "  --full          print one-line texts in full instead of cutting them at 240 characters\n"
    "  --data-dir DIR  keep the engine's store under DIR (made if missing, never removed)\n"
    "  --keep-data     keep the temporary data folder at the end\n"
    "  --plugin PATH   load this plug-in instead of the one installed beside wexa-host\n"
    "  --version       print the version and exit\n";

// A usage error: one line that names what is wrong, status 2.
int usage(const std::string& message) {
  std::cerr << "wexa-host: " << message << " (wexa-host --help lists the options)\n";
  return 2;
}

// The temporary data folder of a run is named kTempPrefix + six characters
// and holds kOwnerFile, the decimal pid of the run that made it.
constexpr char kTempPrefix[] = "wexa-host-";
constexpr char kOwnerFile[] = "wexa-host.pid";

#if !defined(_WIN32)
// Removes the temporary data folders of earlier runs whose process no
// longer exists. Only folders of this user, that are no links and that
// carry the owner file, are touched: a folder of a live run, of another
// user or of some other program is left alone.
void removeAbandonedFolders(const fs::path& temp) {
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (name.size() != std::strlen(kTempPrefix) + 6 || name.rfind(kTempPrefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::ifstream owner(dir / kOwnerFile);
    long long pid = 0;
    if (!(owner >> pid) || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

#endif

// The temporary data folder, removed once: at the end of the run or when
// a SIGINT or SIGTERM comes, whichever is first.
class TemporaryFolder {
 public:
  void adopt(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
  }
  // Empty when the folder was removed; the text of the failure otherwise.
  std::string remove() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) return {};
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
    return ec ? ec.message() : std::string();
  }

 private:
  std::mutex mutex_;
  std::string path_;
};

TemporaryFolder& temporaryFolder() {
  static TemporaryFolder folder;
  return folder;
}

#if !defined(_WIN32)
// SIGINT and SIGTERM are blocked in every thread (the engine's included,
// which inherit the mask) and taken by one thread of their own, which
// removes the temporary folder and then ends the process by the same
// signal, so that the caller sees how it ended.
void removeFolderOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    (void)temporaryFolder().remove();
    ::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
  }).detach();
}
#endif

constexpr char kDataFolderVariable[] = "WEXA_DATA_DIR";

#if defined(_WIN32)
std::string utf8Of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
#endif

// A new private folder kTempPrefix + six characters in `base`.
bool makeTemporaryFolder(const fs::path& base, std::string& out) {
#if defined(_WIN32)
  static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string name = kTempPrefix;
    for (int i = 0; i < 6; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      name += kCharacters[(seed >> 33) % (sizeof kCharacters - 1)];
    }
    const fs::path candidate = base / name;
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      out = utf8Of(candidate);
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
#else
  std::string pattern = (base / (std::string(kTempPrefix) + "XXXXXX")).string();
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

}  // namespace

int main(int argc, char** argv) {
  wexahost::Options options;
  std::string path;
  std::string dataDir;
  bool keepData = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    const bool takesValue = arg == "--log-level" || arg == "--level" || arg == "--plugin" || arg == "--data-dir";
    if (takesValue && !hasValue) return usage(arg + " needs a value");
    if (arg == "--log-level" || arg == "--level") {
      const std::string value = argv[++i];
      if (!levelFrom(value.c_str(), options.level)) return usage(arg + " takes a number, not \"" + value + "\"");
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--full") {
      options.full = true;
    } else if (arg == "--plugin") {
      options.plugin = argv[++i];
    } else if (arg == "--data-dir") {
      dataDir = argv[++i];
      if (dataDir.empty()) return usage("--data-dir names no folder");
    } else if (arg == "--keep-data") {
      keepData = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "wexa-host " << WEXACLIENT_VERSION_STRING << "\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage("unknown option " + arg);
    } else if (path.empty()) {
      path = arg;
    } else {
      return usage("one scenario at a time: " + path + " and " + arg + " given");
    }
  }
  if (path.empty()) return usage("no scenario named");
  std::error_code statusError;
  if (fs::is_directory(path, statusError)) {
    std::cerr << "wexa-host: cannot read " << path << ": it is a folder, not a scenario\n";
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "wexa-host: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::cerr << "wexa-host: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  if (text.find('\0') != std::string::npos) {
    std::cerr << "wexa-host: " << wexahost::printable(path) << " is no scenario: it holds binary data\n";
    return 2;
  }
  std::istringstream scenario(text);
  std::vector<wexahost::Step> steps;
  std::string error;
  // The whole scenario is checked before its first step runs.
  if (!wexahost::parseScenario(scenario, steps, error) || !wexahost::checkScenario(steps, error)) {
    std::cerr << path << ": " << wexahost::printable(error) << "\n";
    return 2;
  }
  if (options.plugin.empty()) {
    options.plugin = pluginBesideProgram();
    if (const char* env = std::getenv("WEXA_PLUGIN"); env != nullptr && *env != 0) options.pluginFrom = "WEXA_PLUGIN";
  }

  bool temporary = false;
  std::error_code ec;
  if (dataDir.empty()) {
    const fs::path temp = fs::temp_directory_path(ec);
#if !defined(_WIN32)
    if (!ec) removeAbandonedFolders(temp);
#endif
    if (ec || !makeTemporaryFolder(temp, dataDir)) {
      std::cerr << "wexa-host: cannot make a temporary data folder in " << temp.string() << ": "
                << (ec ? ec.message() : std::strerror(errno)) << "\n";
      return 2;
    }
    temporary = true;
    if (!keepData) {
      temporaryFolder().adopt(dataDir);
#if !defined(_WIN32)
      removeFolderOnSignals();
      // Lets a later run tell a folder left by a run that was killed. A
      // folder kept on purpose has none and stays.
      std::ofstream(fs::path(dataDir) / kOwnerFile) << ::getpid() << "\n";
#endif
    }
  } else {
    fs::create_directories(dataDir, ec);
    dataDir = fs::absolute(dataDir, ec).string();
    if (ec || !fs::is_directory(dataDir)) {
      std::cerr << "wexa-host: cannot use the data folder " << dataDir << ": "
                << (ec ? ec.message() : std::string("not a folder")) << "\n";
      return 2;
    }
  }
  // Before the plug-in is loaded: the engine reads it when it is
  // initialised.
  if (!pointDataFolderAt(dataDir)) {
    std::cerr << "wexa-host: cannot set " << kDataFolderVariable << ": " << std::strerror(errno) << "\n";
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
    if (const std::string failure = temporaryFolder().remove(); !failure.empty()) {
      std::cerr << "wexa-host: could not remove " << dataDir << ": " << failure << "\n";
    }
  } else if (temporary) {
    std::cout << "data folder kept: " << dataDir << "\n";
  }
  return rc;
}
