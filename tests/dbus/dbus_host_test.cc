// wexa-dbus-host on a private session bus: a dbus-daemon of the test's own
// (its socket in a temporary folder), the real daemon, the real plug-in,
// and real clients (notify-send, gdbus, sdbus-c++ connections).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Notification = std::map<std::string, std::string>;
using NotificationList = std::vector<Notification>;

constexpr char kEngineName[] = "org.wexaclient.Engine1";
constexpr char kEnginePath[] = "/org/wexaclient/Engine1";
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

std::string readFile(const std::string& path) {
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
  explicit PrivateBus(const std::string& serviceDir = {}, std::vector<std::string> env = {})
      : extraEnv_(std::move(env)) {
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.path() << "</listen>"
        << (serviceDir.empty() ? std::string() : "<servicedir>" + serviceDir + "</servicedir>")
        << "<auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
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
RunResult run(const PrivateBus& bus, const std::vector<std::string>& argv, std::chrono::milliseconds bound = 20s) {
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

std::string trimmed(std::string s) {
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

Json::Value parseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::Value();
  return v;
}

struct Stored {
  std::string id, type, subtype, state, payload;
};

class DbusHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  std::unique_ptr<sdbus::IProxy> engine(sdbus::IConnection& c) { return sdbus::createProxy(c, kEngineName, kEnginePath); }

  NotificationList getByTime(sdbus::IProxy& p, const std::string& type = "", const std::string& subtype = "") {
    NotificationList list;
    p.callMethod("GetByTime").onInterface(kEngineName)
        .withArguments(int64_t{0}, int32_t{100}, type, subtype, std::string())
        .storeResultsTo(list);
    return list;
  }
  NotificationList getById(sdbus::IProxy& p, const std::vector<std::string>& ids) {
    NotificationList list;
    p.callMethod("GetById").onInterface(kEngineName).withArguments(ids).storeResultsTo(list);
    return list;
  }
  std::string post(sdbus::IProxy& p, const std::string& type, const std::string& subtype, const std::string& payload) {
    std::string id;
    p.callMethod("Post").onInterface(kEngineName)
        .withArguments(type, subtype, payload, false, std::string())
        .storeResultsTo(id);
    return id;
  }
  // The store as a fresh daemon reads it back, after the one under test has
  // ended.
  // What the store holds, read once the daemon under test has ended: by
  // wexa-store where this build has it, else by a fresh daemon. With ids:
  // those of them that are stored; else the newest page.
  std::vector<Stored> storedNotifications(const std::vector<std::string>& ids = {}) {
    std::vector<Stored> out;
#ifdef WEXA_STORE_PATH
    const RunResult r = run(bus_, {WEXA_STORE_PATH, "--user", std::to_string(::getuid()), "--json", "list",
                                   "--payloads", "--limit", "100000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Json::Value list = parseJson(r.out);
    const std::set<std::string> wanted(ids.begin(), ids.end());
    for (const Json::Value& n : list) {
      Stored st{n["notificationId"].asString(), n["type"].asString(), n["subType"].asString(), n["state"].asString(),
                n["payload"].asString()};
      if (wanted.empty() || wanted.count(st.id) != 0) out.push_back(std::move(st));
    }
#else
    for (Notification& n : readBackStore(ids)) {
      out.push_back({n["notification-id"], n["type"], n["sub-type"], n["state"], n["payload"]});
    }
#endif
    return out;
  }

  // With ids: those of them that are stored; else the newest page.
  NotificationList readBackStore(const std::vector<std::string>& ids = {}) {
    Host fresh(bus_, {}, "readback.log");
    if (!fresh.ready()) return {};
    auto c = bus_.connect();
    auto p = engine(*c);
    NotificationList list;
    if (ids.empty()) list = getByTime(*p);
    for (std::size_t i = 0; i < ids.size(); i += 100) {
      const std::vector<std::string> chunk(ids.begin() + i, ids.begin() + std::min(ids.size(), i + 100));
      for (Notification& n : getById(*p, chunk)) list.push_back(std::move(n));
    }
    EXPECT_EQ(fresh.stop(), 0);
    return list;
  }

  PrivateBus bus_;
};

TEST_F(DbusHostTest, NotifySendIsStoredAndReplacedAndClosed) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();

  const RunResult first = run(bus_, {"notify-send", "--print-id", "--app-name=mail", "--urgency=critical",
                                     "--category=email.arrived", "Build finished", "All 42 tests passed"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string id = trimmed(first.out);
  ASSERT_FALSE(id.empty());

  auto c = bus_.connect();
  auto p = engine(*c);
  NotificationList list = getByTime(*p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["type"], "mail");
  EXPECT_EQ(list[0]["sub-type"], "email.arrived");
  EXPECT_EQ(list[0]["priority"], "2");
  Json::Value payload = parseJson(list[0]["payload"]);
  EXPECT_EQ(payload["summary"].asString(), "Build finished");
  EXPECT_EQ(payload["body"].asString(), "All 42 tests passed");
  EXPECT_EQ(payload["urgency"].asInt(), 2);
  EXPECT_EQ(payload["hints"]["category"].asString(), "email.arrived");
  const std::string engineId = list[0]["notification-id"];

  // notify-send -r: the same desktop id, the same stored notification.
  const RunResult second = run(bus_, {"notify-send", "--print-id", "--replace-id=" + id, "--app-name=mail",
                                      "--urgency=normal", "--category=email.arrived", "Build finished", "1 test failed"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(trimmed(second.out), id);
  list = getByTime(*p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["notification-id"], engineId);
  EXPECT_EQ(parseJson(list[0]["payload"])["body"].asString(), "1 test failed");
  EXPECT_EQ(list[0]["priority"], "1");

  // CloseNotification marks it read and says so with NotificationClosed.
  auto watcher = bus_.connect();
  auto desktopSignals = sdbus::createProxy(*watcher, kDesktopName, kDesktopPath);
  std::atomic<uint32_t> closedId{0};
  std::atomic<uint32_t> closedReason{0};
  desktopSignals->uponSignal("NotificationClosed").onInterface(kDesktopName).call([&](uint32_t i, uint32_t reason) {
    closedReason = reason;
    closedId = i;
  });
  desktopSignals->finishRegistration();
  watcher->enterEventLoopAsync();
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  desktop->callMethod("CloseNotification").onInterface(kDesktopName).withArguments(static_cast<uint32_t>(std::stoul(id)));
  EXPECT_TRUE(wexa_test::waitUntil([&] { return closedId.load() != 0; }));
  EXPECT_EQ(closedId.load(), std::stoul(id));
  EXPECT_EQ(closedReason.load(), 3u);
  watcher->leaveEventLoop();
  EXPECT_EQ(getById(*p, {engineId}).at(0)["state"], "READ");

  std::vector<std::string> caps;
  desktop->callMethod("GetCapabilities").onInterface(kDesktopName).storeResultsTo(caps);
  EXPECT_EQ(std::set<std::string>(caps.begin(), caps.end()), (std::set<std::string>{"body", "persistence"}));
  std::string name, vendor, version, spec;
  desktop->callMethod("GetServerInformation").onInterface(kDesktopName).storeResultsTo(name, vendor, version, spec);
  EXPECT_EQ(spec, "1.2");

  // The store, once this daemon has stopped.
  ASSERT_EQ(host.stop(), 0) << host.log();
  const std::vector<Stored> stored = storedNotifications();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, engineId);
  EXPECT_EQ(stored[0].type, "mail");
  EXPECT_EQ(stored[0].subtype, "email.arrived");
  EXPECT_EQ(stored[0].state, "READ");
  EXPECT_EQ(parseJson(stored[0].payload)["body"].asString(), "1 test failed");
}

TEST(DbusHostInstallTest, InstalledServiceFileStartsTheDaemonOnTheFirstCall) {
  wexa_test::TempDir prefix;
  {
    PrivateBus scratch;  // run() wants a bus environment; nothing uses the bus
    const RunResult installed =
        run(scratch, {WEXA_CMAKE_COMMAND, "--install", WEXA_BUILD_DIR, "--prefix", prefix.path()}, std::chrono::seconds(120));
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  }
  const std::string unit = readFile(prefix.file("lib/systemd/user/wexa-dbus-host.service"));
  EXPECT_NE(unit.find("ExecStart=" + prefix.file("bin/wexa-dbus-host")), std::string::npos) << unit;
  EXPECT_NE(unit.find("BusName=org.wexaclient.Engine1"), std::string::npos) << unit;

  // A bus that knows the installed service file starts the installed
  // program for the first call to the name. It finds the installed plug-in
  // beside it where the install has one, else it is given this build's.
  std::vector<std::string> env;
  if (!std::filesystem::exists(prefix.file(WEXA_INSTALL_LIBDIR "/" WEXA_PLUGIN_SONAME))) {
    env.push_back(std::string("WEXA_PLUGIN=") + WEXA_PLUGIN_FILE);
  }
  PrivateBus bus(prefix.file("share/dbus-1/services"), env);
  ASSERT_FALSE(bus.address().empty());
  auto c = bus.connect();
  auto p = sdbus::createProxy(*c, kEngineName, kEnginePath);
  NotificationList list;
  p->callMethod("GetByTime").onInterface(kEngineName)
      .withArguments(int64_t{0}, int32_t{10}, std::string(), std::string(), std::string())
      .storeResultsTo(list);
  EXPECT_TRUE(list.empty());

  // Stop it: it is the bus's child, not the test's.
  auto daemon = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  uint32_t pid = 0;
  daemon->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus")
      .withArguments(std::string(kEngineName)).storeResultsTo(pid);
  ASSERT_GT(pid, 0u);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    bool owned = true;
    daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kEngineName))
        .storeResultsTo(owned);
    return !owned;
  }));
  EXPECT_TRUE(wexa_test::waitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
}

TEST_F(DbusHostTest, SecondDaemonRefusesTheNames) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  const RunResult second = run(bus_, {WEXA_DBUS_HOST_PATH, "--freedesktop", "--log", "stderr"});
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_NE(second.err.find("org.wexaclient.Engine1"), std::string::npos) << second.err;
  // The first one still serves, and stops as cleanly on SIGINT as on SIGTERM.
  auto c = bus_.connect();
  auto p = engine(*c);
  EXPECT_FALSE(post(*p, "chat", "mention", "still served").empty());
  EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
  EXPECT_NE(host.log().find("Finalize called"), std::string::npos) << host.log();
}

TEST_F(DbusHostTest, GdbusDrivesEveryMethodOfTheDocumentedScript) {
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  const RunResult r = run(bus_, {"sh", WEXA_DBUS_EXAMPLES_DIR "/engine1.sh"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err << host.log();
  EXPECT_NE(r.out.find("every method answered"), std::string::npos);
  EXPECT_EQ(host.stop(), 0);

  // The page that documents the interface shows the script as it stands.
  const std::string script = readFile(WEXA_DBUS_EXAMPLES_DIR "/engine1.sh");
  ASSERT_FALSE(script.empty());
  EXPECT_NE(readFile(WEXA_DBUS_DOCS_DIR "/dbus-host.md").find("```sh\n" + script + "```"), std::string::npos)
      << "docs/dbus-host.md does not show examples/engine1.sh as it is";
}

TEST_F(DbusHostTest, RegisteredCallerAloneReceivesItsSignalUntilItLeaves) {
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();

  struct Received {
    std::string type, subtype, reason;
    std::vector<std::string> ids;
  };
  std::mutex mu;
  std::vector<Received> received;
  std::vector<Received> overheard;
  {
    auto listener = bus_.connect();
    auto lp = engine(*listener);
    lp->uponSignal("Notifications").onInterface(kEngineName)
        .call([&](std::string type, std::string subtype, std::string reason, std::vector<std::string> ids) {
          const std::lock_guard<std::mutex> lock(mu);
          received.push_back({type, subtype, reason, ids});
        });
    lp->finishRegistration();
    lp->callMethod("Register").onInterface(kEngineName)
        .withArguments(std::string("chat"), std::string("mention"), std::vector<std::string>{});
#ifdef WEXA_STORE_PATH
    // The reply comes once the engine has stored the registration.
    const RunResult observers = run(bus_, {WEXA_STORE_PATH, "--json", "observers"});
    ASSERT_EQ(parseJson(observers.out).size(), 1u) << observers.out << observers.err;
    EXPECT_EQ(parseJson(observers.out)[0]["observer"].asString().rfind("org.wexaclient.caller.", 0), 0u);
    EXPECT_EQ(parseJson(observers.out)[0]["subType"].asString(), "mention");
#endif

    // A bystander that subscribes to the same signal is not its addressee.
    auto bystander = bus_.connect();
    auto bp = engine(*bystander);
    bp->uponSignal("Notifications").onInterface(kEngineName)
        .call([&](std::string type, std::string subtype, std::string reason, std::vector<std::string> ids) {
          const std::lock_guard<std::mutex> lock(mu);
          overheard.push_back({type, subtype, reason, ids});
        });
    bp->finishRegistration();

    listener->enterEventLoopAsync();
    auto poster = bus_.connect();
    auto pp = engine(*poster);
    const std::string other = post(*pp, "chat", "reply", "not for the listener");
    const std::string id = post(*pp, "chat", "mention", "Grace mentioned you");
    ASSERT_TRUE(wexa_test::waitUntil([&] {
      const std::lock_guard<std::mutex> lock(mu);
      return !received.empty();
    }));
    listener->leaveEventLoop();
    {
      const std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].type, "chat");
      EXPECT_EQ(received[0].subtype, "mention");
      EXPECT_EQ(received[0].reason, "NEW_NOTIFICATION");
      EXPECT_EQ(received[0].ids, std::vector<std::string>{id});
    }
    // The host sent the signal before it answered this call: had the
    // bystander been sent it too, it would be in its queue by now.
    (void)getByTime(*bp);
    while (bystander->processPendingRequest()) {
    }
    const std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(overheard.empty());
  }
  // The listener's connection is gone: the host unregisters it.
  EXPECT_TRUE(wexa_test::waitUntil([&] { return host.log().find("left the bus: unregistered") != std::string::npos; }))
      << host.log();
#ifdef WEXA_STORE_PATH
  // ... and the engine removes its registration from the store.
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    const RunResult r = run(bus_, {WEXA_STORE_PATH, "--json", "observers"});
    return r.exitCode == 0 && parseJson(r.out).isArray() && parseJson(r.out).empty();
  })) << run(bus_, {WEXA_STORE_PATH, "observers"}).out;
#endif
  // A caller still registered when the host stops is unregistered too.
  auto stayer = bus_.connect();
  engine(*stayer)->callMethod("Register").onInterface(kEngineName)
      .withArguments(std::string(), std::string(), std::vector<std::string>{"HalvaneDesktopUNC", "com.example.app"});
  EXPECT_EQ(host.stop(), 0);
#ifdef WEXA_STORE_PATH
  const RunResult left = run(bus_, {WEXA_STORE_PATH, "--json", "observers"});
  EXPECT_TRUE(parseJson(left.out).isArray() && parseJson(left.out).empty()) << left.out << left.err;
#endif
}

TEST_F(DbusHostTest, BadArgumentsGetAnErrorAndLoseNothing) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto p = engine(*c);
  const std::string kept = post(*p, "chat", "mention", "kept");

  using Call = std::function<void(sdbus::IProxy&, sdbus::IProxy&)>;
  const std::string control = std::string("a") + '\x01' + "b";
  const std::vector<std::string> tooManyIds(101, "{X}");
  const struct {
    const char* what;
    Call call;
    const char* error;
  } kCases[] = {
      {"control character in a payload",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("Post").onInterface(kEngineName).withArguments(std::string("chat"), std::string("x"), control, false,
                                                                      std::string());
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"payload beyond the bound",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("Post").onInterface(kEngineName).withArguments(std::string("chat"), std::string("x"),
                                                                      std::string(70000, 'p'), false, std::string());
       },
       "org.freedesktop.DBus.Error.LimitsExceeded"},
      {"NULL_TYPE posted",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("Post").onInterface(kEngineName).withArguments(std::string("NULL_TYPE"), std::string(),
                                                                      std::string("x"), false, std::string());
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"wrong argument types",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("Post").onInterface(kEngineName).withArguments(int32_t{1}, int32_t{2});
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"update of an unknown field",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("Update").onInterface(kEngineName)
             .withArguments(kept, std::map<std::string, std::string>{{"user-id", "someone else"}});
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"update of an id that is not stored",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("Update").onInterface(kEngineName)
             .withArguments(std::string("{00000000-0000-4000-8000-00000000DEAD}"),
                            std::map<std::string, std::string>{{"state", "READ"}});
       },
       "org.wexaclient.Engine1.Error.NotFound"},
      {"too many ids",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("DeleteByIds").onInterface(kEngineName).withArguments(tooManyIds);
       },
       "org.freedesktop.DBus.Error.LimitsExceeded"},
      {"NULL_TYPE registered",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("Register").onInterface(kEngineName)
             .withArguments(std::string("NULL_TYPE"), std::string(), std::vector<std::string>{});
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"negative time bound",
       [&](sdbus::IProxy& e, sdbus::IProxy&) {
         e.callMethod("GetByTime").onInterface(kEngineName)
             .withArguments(int64_t{-1}, int32_t{1}, std::string(), std::string(), std::string());
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"control character in a summary",
       [&](sdbus::IProxy&, sdbus::IProxy& d) {
         d.callMethod("Notify").onInterface(kDesktopName)
             .withArguments(std::string("mail"), uint32_t{0}, std::string(), control, std::string(),
                            std::vector<std::string>{}, std::map<std::string, sdbus::Variant>{}, int32_t{-1});
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"closing an id never handed out",
       [&](sdbus::IProxy&, sdbus::IProxy& d) {
         d.callMethod("CloseNotification").onInterface(kDesktopName).withArguments(uint32_t{9999});
       },
       "org.wexaclient.Engine1.Error.NotFound"},
  };
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  for (const auto& k : kCases) {
    try {
      k.call(*p, *desktop);
      ADD_FAILURE() << k.what << ": no error";
    } catch (const sdbus::Error& e) {
      EXPECT_EQ(e.getName(), k.error) << k.what << ": " << e.getMessage();
    }
  }
  const NotificationList list = getByTime(*p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("notification-id"), kept);
  EXPECT_EQ(list[0].at("payload"), "kept");
  EXPECT_EQ(list[0].at("state"), "NEW");
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(DbusHostTest, ConfigurationFileAnswersTheEnginesQuestion) {
  // The page size of the engine comes from the server configuration answer.
  std::filesystem::create_directories(bus_.dir().file("config/wexaclient"));
  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf"))
      << "# a page holds two\nNEMaxLocalDbRecordsFetchLimit = 2\n";
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto p = engine(*c);
  for (const char* payload : {"one", "two", "three"}) (void)post(*p, "chat", "mention", payload);
  EXPECT_EQ(getByTime(*p).size(), 2u);
  EXPECT_EQ(host.stop(), 0);

  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << "no-such-key = 1\n";
  const RunResult refused = run(bus_, {WEXA_DBUS_HOST_PATH});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("unknown key no-such-key"), std::string::npos) << refused.err;
}

TEST_F(DbusHostTest, RequestTheEngineNeverAnswersFailsWithinTheBound) {
  // The data folder is a file: the store cannot be opened, the user is never
  // signed in and the engine keeps every request waiting.
  std::ofstream(bus_.dir().file("not-a-folder")) << "x";
  std::filesystem::create_directories(bus_.dir().file("config/wexaclient"));
  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << "request-timeout-ms = 300\n";
  Host host(bus_, {}, "host.log", {"XDG_DATA_HOME=" + bus_.dir().file("not-a-folder")});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto p = engine(*c);
  try {
    (void)post(*p, "chat", "mention", "never stored");
    ADD_FAILURE() << "the post was answered";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.Timeout") << e.getMessage();
  }
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST_F(DbusHostTest, SigtermDuringABurstLosesNoAnsweredPost) {
  constexpr int kPosts = 200;
  constexpr int kStopAfter = 20;
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();

  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<int> finished{0};
  auto c = bus_.connect();
  auto p = engine(*c);
  // Every call goes out before the loop that reads the replies starts.
  for (int i = 0; i < kPosts; ++i) {
    p->callMethodAsync("Post").onInterface(kEngineName)
        .withArguments(std::string("burst"), std::string("n"), "post " + std::to_string(i), false, std::string())
        .uponReplyInvoke([&](const sdbus::Error* error, std::string id) {
          if (error == nullptr) {
            const std::lock_guard<std::mutex> lock(mu);
            answered.push_back(id);
            if (answered.size() == kStopAfter) host.process().signal(SIGTERM);
          }
          ++finished;
        });
  }
  c->enterEventLoopAsync();
  ASSERT_TRUE(wexa_test::waitUntil([&] { return finished.load() == kPosts; }, 60s));
  c->leaveEventLoop();
  EXPECT_EQ(host.process().wait(20s), 0) << host.log();

  std::vector<std::string> ids;
  {
    const std::lock_guard<std::mutex> lock(mu);
    ids = answered;
  }
  ASSERT_GE(ids.size(), static_cast<std::size_t>(kStopAfter));
  RecordProperty("answered", static_cast<int>(ids.size()));
  std::set<std::string> storedIds;
  for (const Stored& n : storedNotifications(ids)) storedIds.insert(n.id);
  for (const std::string& id : ids) EXPECT_EQ(storedIds.count(id), 1u) << id << " was answered but is not stored";
}

}  // namespace
