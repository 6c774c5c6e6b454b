// wexa-dbus-host on a private bus, measured from clients: a Notify round
// trip (stored before it is answered) beside a Peer.Ping of the host (the
// bus and the host's loop, no engine), one client and eight at once. The
// store lies in a temporary folder on disk.
//
//   build/bin/dbus_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Starts a private dbus-daemon and the host as child processes, then times blocking method calls
// made to the host over that bus. Session does the setup in a fixed order: the bus first, then its
// address read from a pipe, then the host with that address in its environment, then a wait until
// the host owns its bus name. All benchmarks and threads share this one Session, but each
// benchmark thread opens a connection and proxy of its own.
extern char** environ;

namespace {

constexpr char kDesktopName[] = "org.freedesktop.Notifications";
constexpr char kDesktopPath[] = "/org/freedesktop/Notifications";

// Returns the child's pid, or -1 when it could not be started. The child's stdout goes to `out`,
// or to /dev/null when `out` is negative; its stdin and stderr are /dev/null in both cases.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps descriptor 1 while
    // the O_CLOEXEC pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from `argv` and `env`, which outlive the spawn call; both arrays must end
  // in a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One bus and one host for the whole run.
class Session {
 public:
  // An early return still leaves a constructed object, so the destructor runs and has to cope with
  // an empty folder name and pids of -1.
  Session() {
    char tmpl[] = "/var/tmp/wexa-dbus-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before the daemon reads it.
    std::ofstream(dir_ + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_ << "</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow send_destination=\"*\"/><allow eavesdrop=\"true\"/>"
        << "<allow own=\"*\"/></policy><limit name=\"max_replies_per_connection\">50000</limit></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    bus_ = spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=1"}, env, fds[1]);
    ::close(fds[1]);
    std::string line;
    char buf[256];
    pollfd p{fds[0], POLLIN, 0};
    // The address may arrive in pieces, so reading goes on until a newline, end of file, or 10
    // seconds without data.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    address_ = line.substr(0, line.find('\n'));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    env.push_back("XDG_DATA_HOME=" + dir_ + "/data");
    env.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    host_ = spawn({WEXA_DBUS_HOST_PATH, "--freedesktop", "--desktop-grace-ms", "0", "--log", "stderr", "--log-level", "50"},
                  env, -1);
    auto c = connect();
    auto daemon = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Up to 1000 tries 10 ms apart, so about 10 seconds for the host to claim its name.
    for (int i = 0; i < 1000; ++i) {
      bool owned = false;
      daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kDesktopName))
          .storeResultsTo(owned);
      if (owned) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // start-up only, never inside a measurement
    }
  }
  ~Session() {
    // The host stops before the bus it is connected to, and both are reaped before their folder is
    // removed.
    for (pid_t pid : {host_, bus_}) {
      // Needed because kill with -1 would signal every process this user may signal.
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] std::unique_ptr<sdbus::IConnection> connect() const {
    // The address is given explicitly, so clients do not use the bus named in this process's own
    // environment.
    return sdbus::createSessionBusConnectionWithAddress(address_);
  }

 private:
  std::string dir_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t host_ = -1;
};

Session& session() {
  // Initialization of a local static is thread-safe: when eight threads arrive together, one
  // starts the processes and the others wait.
  static Session s;
  return s;
}

void notifyOnce(sdbus::IProxy& p, int64_t i) {
  uint32_t id = 0;
  // The C++ argument types determine the D-Bus signature, so the explicit uint32_t and int32_t
  // matter. The zero id asks for a new notification instead of replacing an earlier one.
  p.callMethod("Notify").onInterface(kDesktopName)
      .withArguments(std::string("bench"), uint32_t{0}, std::string(), "notification " + std::to_string(i),
                     std::string("a body of a few words"), std::vector<std::string>{},
                     std::map<std::string, sdbus::Variant>{}, int32_t{-1})
      .storeResultsTo(id);
  benchmark::DoNotOptimize(id);
}

void BM_PeerPing(benchmark::State& state) {
  auto c = session().connect();
  auto p = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  // No result is stored, yet the call still blocks until the reply, so a full round trip is timed.
  for (auto _ : state) p->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because the client mostly sleeps while other processes work, which its
// own CPU time would not show.
BENCHMARK(BM_PeerPing)->UseRealTime()->Threads(1)->Threads(8);

void BM_NotifyRoundTrip(benchmark::State& state) {
  auto c = session().connect();
  auto p = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  // Local to each thread, so with eight threads the same summary texts are sent by several
  // clients.
  int64_t i = 0;
  for (auto _ : state) notifyOnce(*p, i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyRoundTrip)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
