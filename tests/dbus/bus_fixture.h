// What the D-Bus tests share: a private session bus of the test's own (its
// socket in a temporary folder), child processes, the host under test and a
// client that sends raw Notify calls.
#ifndef WEXA_TESTS_DBUS_BUS_FIXTURE_H_
#define WEXA_TESTS_DBUS_BUS_FIXTURE_H_

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace wexa_dbus_test {


using namespace std::chrono_literals;
using Notification = std::map<std::string, std::string>;
using NotificationList = std::vector<Notification>;

constexpr char kEngineName[] = "org.wexaclient.Engine1";
constexpr char kEnginePath[] = "/org/wexaclient/Engine1";
constexpr char kHistoryName[] = "org.wexaclient.History1";
constexpr char kHistoryPath[] = "/org/wexaclient/History1";
constexpr char kDesktopName[] = "org.freedesktop.Notifications";
constexpr char kDesktopPath[] = "/org/freedesktop/Notifications";

// A child process. The destructor kills and reaps one that still runs.
class Process {
 public:
  // stdoutFd/stderrFd: descriptors the child writes to (-1: /dev/null).
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd, int stderrFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (stderrFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // The exit code once the process has ended within the bound; -1 when it
  // was ended by a signal, nullopt while it runs.
  std::optional<int> wait(std::chrono::milliseconds bound) {
    const bool ended = wexa_test::waitUntil([this] { return poll(); }, bound);
    if (!ended) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  [[nodiscard]] bool running() { return !poll(); }

 private:
  bool poll() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A dbus-daemon of the test's own, with a configuration that activates
// nothing, and the places the host keeps its files.
class PrivateBus {
 public:
  // serviceDir: a folder of D-Bus service files the bus may activate (none
  // by default); env: more variables for the bus and what it starts.
  // listenDir: a folder for the socket that programs of other users may
  // reach too (empty: the bus's own private folder, its user alone).
  explicit PrivateBus(const std::string& serviceDir = {}, std::vector<std::string> env = {},
                      const std::string& listenDir = {})
      : extraEnv_(std::move(env)) {
    const bool anyUser = !listenDir.empty();
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << "unix:dir=" << (anyUser ? listenDir : dir_.path()) << "</listen>"
        << (serviceDir.empty() ? std::string() : "<servicedir>" + serviceDir + "</servicedir>")
        << "<auth>EXTERNAL</auth>"
           "<policy context=\"default\">"
        << (anyUser ? "<allow user=\"*\"/>" : "")
        << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           // As a desktop's session bus has it: replies waiting for one
           // connection are not bounded below the host's own bounds.
           "<limit name=\"max_replies_per_connection\">50000</limit></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork",
                                 "--print-address=1"},
        environment(), fds[1], -1);
    ::close(fds[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (const auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~PrivateBus() {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      (void)daemon_->wait(10s);
    }
  }

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const wexa_test::TempDir& dir() const { return dir_; }

  // The environment of every client and of the host: this bus, the store
  // and the configuration in the temporary folder.
  [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& overrides = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "NOTIFY_SOCKET=",
                               "JOURNAL_STREAM=", "WEXA_PLUGIN="}) {
        if (entry.rfind(drop, 0) == 0) goto skip;
      }
      env.push_back(entry);
    skip:;
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    std::string dataHome = "XDG_DATA_HOME=" + dir_.file("data");
    for (const std::string& o : overrides) {
      if (o.rfind("XDG_DATA_HOME=", 0) == 0) dataHome = o;
    }
    env.push_back(dataHome);
    env.push_back("XDG_CONFIG_HOME=" + dir_.file("config"));
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    return env;
  }

  [[nodiscard]] std::unique_ptr<sdbus::IConnection> connect() const {
    return sdbus::createSessionBusConnectionWithAddress(address_);
  }

 private:
  std::vector<std::string> extraEnv_;
  wexa_test::TempDir dir_;
  std::string address_;
  std::unique_ptr<Process> daemon_;
};

struct RunResult {
  std::optional<int> exitCode;
  std::string out;
  std::string err;
};

// Runs a program to its end (bounded) with the bus's environment.
inline RunResult run(const PrivateBus& bus, const std::vector<std::string>& argv, std::chrono::milliseconds bound = 20s) {
  static int counter = 0;
  const std::string base = bus.dir().file("run-" + std::to_string(++counter));
  const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  RunResult r;
  {
    Process p(argv, bus.environment(), out, err);
    ::close(out);
    ::close(err);
    if (p.started()) r.exitCode = p.wait(bound);
  }
  r.out = readFile(base + ".out");
  r.err = readFile(base + ".err");
  return r;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The daemon under test, started on the bus and ready once it owns its name.
class Host {
 public:
  Host(const PrivateBus& bus, std::vector<std::string> options, const std::string& logName = "host.log",
       const std::vector<std::string>& env = {})
      : bus_(bus), log_(bus.dir().file(logName)) {
    std::vector<std::string> argv{WEXA_DBUS_HOST_PATH, "--log", "stderr", "--log-level", "30"};
    // On the test's bus no display daemon is coming: the desktop name is
    // taken at once unless the test says otherwise.
    const auto has = [&options](const char* o) { return std::find(options.begin(), options.end(), o) != options.end(); };
    if (has("--freedesktop") && !has("--desktop-grace-ms")) argv.insert(argv.end(), {"--desktop-grace-ms", "0"});
    argv.insert(argv.end(), options.begin(), options.end());
    const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    process_ = std::make_unique<Process>(argv, bus.environment(env), -1, err);
    ::close(err);
  }
  // Waits until the daemon owns org.wexaclient.Engine1 (and it is still
  // running).
  [[nodiscard]] bool ready() {
    auto c = bus_.connect();
    auto daemon = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return wexa_test::waitUntil([&] {
      if (!process_->running()) return true;
      bool owned = false;
      daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kEngineName))
          .storeResultsTo(owned);
      return owned;
    }) && process_->running();
  }
  // SIGTERM (or the signal given), then the exit code.
  std::optional<int> stop(int sig = SIGTERM) {
    process_->signal(sig);
    return process_->wait(20s);
  }
  [[nodiscard]] std::string log() const { return readFile(log_); }
  Process& process() { return *process_; }

 private:
  const PrivateBus& bus_;
  std::string log_;
  std::unique_ptr<Process> process_;
};

inline Json::Value parseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::Value();
  return v;
}

// A client on a raw connection of its own that sends Notify calls and never
// reads their answers: as a program that fires and forgets, or floods.
class RawNotifier {
 public:
  explicit RawNotifier(const PrivateBus& bus) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return;
    bus_ = raw;
    if (sd_bus_set_address(raw, bus.address().c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
      return;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(raw, &unique) >= 0 && unique != nullptr) uniqueName_ = unique;
  }
  ~RawNotifier() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  RawNotifier(const RawNotifier&) = delete;
  RawNotifier& operator=(const RawNotifier&) = delete;

  [[nodiscard]] const std::string& uniqueName() const { return uniqueName_; }
  // False when the call could not be sent.
  bool notify(const std::string& destination, const std::string& app, const std::string& summary,
              const std::string& body, bool expectReply = true, std::size_t hints = 0, uint32_t replacesId = 0) {
    if (uniqueName_.empty()) return false;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, destination.c_str(), kDesktopPath, kDesktopName, "Notify");
    if (r >= 0) r = sd_bus_message_append(m, "susss", app.c_str(), replacesId, "", summary.c_str(), body.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "as", 0);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (std::size_t i = 0; r >= 0 && i < hints; ++i) {
      const std::string key = "x-hint-" + std::to_string(i);
      r = sd_bus_message_append(m, "{sv}", key.c_str(), "s", "value");
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", int32_t{-1});
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, expectReply ? 1 : 0);
    // Without a place for the cookie sd-bus would send it as not expecting
    // an answer.
    uint64_t cookie = 0;
    if (r >= 0) r = sd_bus_send(bus_, m, expectReply ? &cookie : nullptr);
    sd_bus_message_unref(m);
    return r >= 0;
  }
  bool flush() { return bus_ != nullptr && sd_bus_flush(bus_) >= 0; }
  // A call to the bus itself: once it is answered, the bus has routed (and
  // shown its monitors) everything this connection sent before it.
  bool roundTrip() {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetId", &e, &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return r >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
  std::string uniqueName_;
};

}  // namespace wexa_dbus_test

#endif  // WEXA_TESTS_DBUS_BUS_FIXTURE_H_
