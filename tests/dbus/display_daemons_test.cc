// The history beside real display daemons of the distribution: dunst,
// xfce4-notifyd and notification-daemon on an X server of the test's own
// (Xvfb), mako on a headless Wayland compositor (sway, which runs only as a
// user other than root). Each runs on a private session bus with the host in
// --monitor mode, and what the history holds is compared with what the bus
// showed: the daemon's answers and its NotificationClosed and ActionInvoked
// signals, as a listener of the test's own heard them.
//
// A daemon that is not installed, or cannot start here, is skipped with the
// reason. WEXA_DAEMON_NOTIFICATIONS sets the notifications of the burst
// (default 200); each daemon's figures (sent, shown, kept, right end state,
// and the time from Notify to the History1 signal) are printed.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <set>

#include "bus_fixture.h"

namespace {

using namespace wexa_dbus_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUser = 65534;  // nobody: sway refuses to run as root

bool installed(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((dir + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A folder in /tmp that another user may own (the test's own folder is
// private to it); removed with what it holds.
class SharedDir {
 public:
  explicit SharedDir(uid_t owner) {
    char name[] = "/tmp/wexa-display-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    path_ = name;
    if (owner != ::getuid() && ::chown(name, owner, owner) != 0) path_.clear();
  }
  ~SharedDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a bus monitor of the test's own (dbus-monitor) saw the daemon say:
// daemons send their signals to the client of the notification alone.
class Listener {
 public:
  explicit Listener(const PrivateBus& bus) : out_(bus.dir().file("bus-monitor.out")) {
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    monitor_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-monitor", "--address", bus.address(),
                                 "type='signal',interface='org.freedesktop.Notifications'"},
        bus.environment(), fd, -1);
    ::close(fd);
    // It says NameLost of its own name once it has become a monitor.
    ready_ = wexa_test::waitUntil([&] { return readFile(out_).find("member=NameLost") != std::string::npos; });
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::size_t closedCount() { return read().closed.size(); }
  [[nodiscard]] bool closed(uint32_t id) { return read().closed.count(id) != 0; }
  [[nodiscard]] bool acted(uint32_t id) { return read().acted.count(id) != 0; }
  // The state the history must give a notification the daemon answered with
  // this id, from what the bus showed.
  [[nodiscard]] std::string expectedState(uint32_t id) {
    const Seen seen = read();
    if (seen.acted.count(id) != 0) return "ACTED";
    const auto it = seen.closed.find(id);
    if (it == seen.closed.end()) return "NEW";
    return it->second == 1 ? "EXPIRED" : it->second == 2 ? "DISMISSED" : "CLOSED";
  }

 private:
  struct Seen {
    std::map<uint32_t, uint32_t> closed;
    std::map<uint32_t, std::string> acted;
  };
  // Each signal is a header line, then one line for each argument.
  Seen read() const {
    Seen seen;
    std::istringstream in(readFile(out_));
    std::string line;
    std::string member;
    std::vector<std::string> args;
    const auto flush = [&] {
      if (member == "NotificationClosed" && args.size() == 2) {
        seen.closed[static_cast<uint32_t>(std::stoul(args[0]))] = static_cast<uint32_t>(std::stoul(args[1]));
      } else if (member == "ActionInvoked" && args.size() == 2) {
        seen.acted[static_cast<uint32_t>(std::stoul(args[0]))] = args[1];
      }
      member.clear();
      args.clear();
    };
    while (std::getline(in, line)) {
      if (line.rfind("signal ", 0) == 0) {
        flush();
        const auto at = line.find("member=");
        if (at != std::string::npos) member = line.substr(at + 7);
      } else if (const auto u = line.find("uint32 "); u != std::string::npos) {
        args.push_back(line.substr(u + 7));
      } else if (const auto q = line.find("string \""); q != std::string::npos) {
        args.push_back(line.substr(q + 8, line.size() - q - 9));
      }
    }
    flush();
    return seen;
  }

  std::string out_;
  std::unique_ptr<Process> monitor_;
  bool ready_ = false;
};

// The times History1's signal of new notifications came, in order.
class Follower {
 public:
  explicit Follower(const PrivateBus& bus) : connection_(bus.connect()) {
    proxy_ = sdbus::createProxy(*connection_, kHistoryName, kHistoryPath);
    proxy_->uponSignal("Notifications").onInterface(kHistoryName)
        .call([this](std::string, std::string, std::string reason, std::vector<std::string> ids) {
          if (reason != "NEW_NOTIFICATION") return;
          const auto now = Clock::now();
          const std::lock_guard<std::mutex> lock(mu_);
          for (std::size_t i = 0; i < ids.size(); ++i) times_.push_back(now);
        });
    proxy_->finishRegistration();
    proxy_->callMethod("Follow").onInterface(kHistoryName);
    connection_->enterEventLoopAsync();
  }
  ~Follower() { connection_->leaveEventLoop(); }
  [[nodiscard]] std::vector<Clock::time_point> times() {
    const std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

struct DaemonCase {
  const char* name;
  std::vector<std::string> argv;
  bool wayland;
  // The command that invokes the default action of a notification shown
  // (the id substituted for "%ID%"); empty when the daemon has none.
  std::vector<std::string> invoke;
  // The command that closes every notification shown; empty: the test
  // calls CloseNotification for each.
  std::vector<std::string> closeAll;
  // The most notifications it shows at once (it refuses more); 0: no bound.
  std::size_t maxShown = 0;
  // False where the daemon does not close a notification whose
  // expire_timeout passed on this display (the stand-in daemon shows the
  // expiry): the test closes it.
  bool expires = true;
};

class DisplayDaemonTest : public ::testing::TestWithParam<DaemonCase> {};

// The daemon's id; 0 when it refused the notification.
uint32_t notify(sdbus::IProxy& desktop, const std::string& app, const std::string& summary, const std::string& body,
                uint32_t replaces = 0, int32_t expire = 0, std::map<std::string, sdbus::Variant> hints = {},
                std::vector<std::string> actions = {}) {
  uint32_t id = 0;
  try {
    desktop.callMethod("Notify").onInterface(kDesktopName)
        .withArguments(app, replaces, std::string(), summary, body, actions, hints, expire)
        .storeResultsTo(id);
  } catch (const sdbus::Error&) {
    return 0;
  }
  return id;
}

// A daemon answers the close of one it no longer shows with an error.
void closeOne(sdbus::IProxy& desktop, uint32_t id) {
  try {
    desktop.callMethod("CloseNotification").onInterface(kDesktopName).withArguments(id);
  } catch (const sdbus::Error&) {
  }
}

NotificationList listOf(sdbus::IProxy& h, const std::map<std::string, std::string>& filter = {}) {
  NotificationList out;
  h.callMethod("List").onInterface(kHistoryName).withArguments(filter, uint32_t{0}).storeResultsTo(out);
  return out;
}

// The history's notifications by the daemon's id.
std::map<uint32_t, Notification> byDaemonId(const NotificationList& list) {
  std::map<uint32_t, Notification> out;
  for (const Notification& n : list) {
    const Json::Value payload = parseJson(n.at("payload"));
    if (payload["daemon-id"].isUInt()) out[payload["daemon-id"].asUInt()] = n;
  }
  return out;
}

// The environment with the variables of `extra` in place of its own.
std::vector<std::string> withEnv(std::vector<std::string> base, const std::vector<std::string>& extra) {
  for (const std::string& e : extra) {
    const std::string key = e.substr(0, e.find('=') + 1);
    base.erase(std::remove_if(base.begin(), base.end(), [&](const std::string& b) { return b.rfind(key, 0) == 0; }),
               base.end());
    base.push_back(e);
  }
  return base;
}

std::string substituted(const std::string& arg, uint32_t id) {
  const auto at = arg.find("%ID%");
  return at == std::string::npos ? arg : arg.substr(0, at) + std::to_string(id) + arg.substr(at + 4);
}

TEST_P(DisplayDaemonTest, HistoryMatchesWhatTheBusShowed) {
  const DaemonCase& k = GetParam();
  if (!installed(k.argv[0])) GTEST_SKIP() << k.name << " is not installed (scripts/setup installs it)";
  const bool root = ::getuid() == 0;
  if (k.wayland && !installed("sway")) GTEST_SKIP() << "sway is not installed (scripts/setup installs it)";
  if (k.wayland && root && !installed("setpriv")) GTEST_SKIP() << "sway refuses root, and setpriv is not installed";
  if (!k.wayland && !installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";

  // The display. Its programs run as another user where sway needs one.
  const uid_t user = k.wayland && root ? kOtherUser : ::getuid();
  SharedDir runtime(user);
  ASSERT_FALSE(runtime.path().empty());
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const auto asUser = [&](std::vector<std::string> argv) {
    if (user == ::getuid()) return argv;
    std::vector<std::string> wrapped{"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                     "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  };
  PrivateBus bus({}, {}, user != ::getuid() ? runtime.path() : std::string());
  ASSERT_FALSE(bus.address().empty());
  std::vector<std::string> displayEnv{"HOME=" + runtime.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                                      "XDG_CONFIG_HOME=" + runtime.path() + "/config", "NO_AT_BRIDGE=1"};
  std::unique_ptr<Process> server;
  const std::string serverLog = bus.dir().file("display.log");
  const int serverErr = ::open(serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (k.wayland) {
    const std::string config = runtime.path() + "/sway.conf";
    std::ofstream(config) << "output HEADLESS-1 resolution 1280x800\n";
    ASSERT_TRUE(user == ::getuid() || ::chown(config.c_str(), user, user) == 0);
    const std::vector<std::string> env =
        withEnv(bus.environment(), {"HOME=" + runtime.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                                    "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    server = std::make_unique<Process>(asUser({"sway", "-c", config}), env, serverErr, serverErr);
    std::string socket;
    const auto findSocket = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) {
        const std::string name = entry.path().filename();
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) socket = name;
      }
      return !socket.empty();
    };
    if (!wexa_test::waitUntil([&] { return findSocket() || !server->running(); }, 20s) || !server->running()) {
      ::close(serverErr);
      GTEST_SKIP() << "headless sway does not start here: " << readFile(serverLog);
    }
    displayEnv.push_back("WAYLAND_DISPLAY=" + socket);
  } else {
    const std::string numberFile = bus.dir().file("display.number");
    const int numberFd = ::open(numberFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    server = std::make_unique<Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
        bus.environment(), numberFd, serverErr);
    ::close(numberFd);
    std::string number;
    if (!wexa_test::waitUntil([&] {
          number = readFile(numberFile);
          return number.find('\n') != std::string::npos || !server->running();
        }, 20s) ||
        !server->running()) {
      ::close(serverErr);
      GTEST_SKIP() << "Xvfb does not start here: " << readFile(serverLog);
    }
    displayEnv.push_back("DISPLAY=:" + trimmed(number));
  }
  ::close(serverErr);

  Host host(bus, {"--monitor"});
  ASSERT_TRUE(host.ready()) << host.log();
  Follower follower(bus);
  Listener listener(bus);
  ASSERT_TRUE(listener.ready());
  const std::string daemonLog = bus.dir().file("daemon.log");
  const int daemonErr = ::open(daemonLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Process daemon(asUser(k.argv), withEnv(bus.environment(), displayEnv), daemonErr, daemonErr);
  ::close(daemonErr);
  if (!wexa_test::waitUntil([&] {
        return host.log().find("the display daemon :") != std::string::npos || !daemon.running();
      }, 20s) ||
      !daemon.running()) {
    GTEST_SKIP() << k.name << " does not start here: " << readFile(daemonLog);
  }

  auto c = bus.connect();
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  auto h = sdbus::createProxy(*c, kHistoryName, kHistoryPath);
  const auto runHere = [&](const std::vector<std::string>& argv) { return run(bus, argv); };
  const auto closeEvery = [&](const std::vector<uint32_t>& ids) {
    if (k.closeAll.empty()) {
      for (const uint32_t id : ids) closeOne(*desktop, id);
      return;
    }
    const RunResult closed = runHere(k.closeAll);
    EXPECT_EQ(closed.exitCode, 0) << closed.err;
  };

  // A burst at the rate the daemon answers, then every one closed at once.
  const char* configured = std::getenv("WEXA_DAEMON_NOTIFICATIONS");
  const std::size_t burst = configured != nullptr && std::atoi(configured) > 0 ? std::atoi(configured) : 200;
  std::vector<uint32_t> shown;
  std::vector<Clock::time_point> sentAt;
  std::vector<Clock::time_point> answeredAt;
  std::size_t refused = 0;
  std::deque<uint32_t> onScreen;
  const auto started = Clock::now();
  for (std::size_t i = 0; i < burst; ++i) {
    // A daemon that shows a few at a time has the oldest closed first.
    if (k.maxShown != 0 && onScreen.size() >= k.maxShown) {
      closeOne(*desktop, onScreen.front());
      onScreen.pop_front();
    }
    sentAt.push_back(Clock::now());
    const uint32_t id = notify(*desktop, "burst", "n" + std::to_string(i), "body " + std::to_string(i));
    if (id == 0) {
      ++refused;
      sentAt.pop_back();
      continue;
    }
    shown.push_back(id);
    answeredAt.push_back(Clock::now());
    onScreen.push_back(id);
  }
  EXPECT_EQ(refused, 0u);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(wexa_test::waitUntil([&] { return listOf(*h, {{"type", "burst"}}).size() == shown.size(); }, 120s))
      << listOf(*h, {{"type", "burst"}}).size() << " of " << shown.size() << "\n" << host.log();
  closeEvery(shown);
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    for (const uint32_t id : shown) {
      if (!listener.closed(id)) return false;
    }
    return true;
  }, 60s)) << listener.closedCount() << " closes heard";

  // An expiry, a replacement, a transient one, one sent without asking for
  // an answer, and a flood of calls nobody answers from another process.
  const uint32_t expiring = notify(*desktop, "cases", "expires", "", 0, 300);
  const uint32_t download = notify(*desktop, "cases", "Download 10%", "");
  EXPECT_EQ(notify(*desktop, "cases", "Download 100%", "", download), download);
  (void)notify(*desktop, "cases", "passing", "", 0, 0, {{"transient", sdbus::Variant(true)}});
  std::vector<uint32_t> victims;
  RawNotifier quiet(bus);
  ASSERT_TRUE(quiet.notify(kDesktopName, "quiet", "fire and forget", "", /*expectReply=*/false));
  ASSERT_TRUE(quiet.flush());
  {
    RawNotifier flooder(bus);
    for (int i = 0; i < 6000; ++i) ASSERT_TRUE(flooder.notify(flooder.uniqueName(), "flood", "never answered", ""));
    for (int i = 0; i < 10; ++i) victims.push_back(notify(*desktop, "victim", "v" + std::to_string(i), ""));
    ASSERT_TRUE(flooder.roundTrip());
  }
  if (k.expires) {
    EXPECT_TRUE(wexa_test::waitUntil([&] { return listener.closed(expiring); }, 20s)) << k.name << " did not expire it";
  } else {
    std::printf("%s does not expire a notification on this display: it is closed instead\n", k.name);
    closeOne(*desktop, expiring);
  }
  ASSERT_TRUE(wexa_test::waitUntil([&] { return listOf(*h, {{"type", "victim"}}).size() == victims.size(); }))
      << host.log();
  std::vector<uint32_t> open = victims;
  open.push_back(download);
  closeEvery(open);
  EXPECT_TRUE(wexa_test::waitUntil([&] { return listener.closed(download); }));

  // An action, where the daemon has a command that invokes one, and the
  // close that follows.
  uint32_t acted = 0;
  if (!k.invoke.empty()) {
    acted = notify(*desktop, "cases", "act on me", "", 0, 0, {}, {"default", "Open"});
    std::vector<std::string> argv;
    for (const std::string& a : k.invoke) argv.push_back(substituted(a, acted));
    ASSERT_TRUE(wexa_test::waitUntil([&] { return byDaemonId(listOf(*h, {{"type", "cases"}})).count(acted) != 0; }));
    const RunResult invoked = runHere(argv);
    EXPECT_EQ(invoked.exitCode, 0) << invoked.out << invoked.err;
    EXPECT_TRUE(wexa_test::waitUntil([&] { return listener.acted(acted); })) << k.name << " invoked no action";
    if (!wexa_test::waitUntil([&] { return listener.closed(acted); }, 2s)) {
      closeOne(*desktop, acted);
    }
    EXPECT_TRUE(wexa_test::waitUntil([&] { return listener.closed(acted); }));
  }

  // A restart of the host: what it kept before is followed after.
  const uint32_t before = notify(*desktop, "restart", "Before the restart", "");
  ASSERT_TRUE(wexa_test::waitUntil([&] { return listOf(*h, {{"type", "restart"}}).size() == 1; })) << host.log();
  ASSERT_EQ(host.stop(), 0) << host.log();
  Host again(bus, {"--monitor"}, "again.log");
  ASSERT_TRUE(again.ready()) << again.log();
  ASSERT_TRUE(wexa_test::waitUntil([&] { return again.log().find("the history holds") != std::string::npos; }))
      << again.log();
  EXPECT_EQ(notify(*desktop, "restart", "After the restart", "", before), before);
  closeOne(*desktop, before);
  EXPECT_TRUE(wexa_test::waitUntil([&] { return listener.closed(before); }));

  // The history against the bus.
  std::map<uint32_t, Notification> kept;
  std::size_t right = 0;
  std::vector<uint32_t> all = shown;
  all.insert(all.end(), {expiring, download, before});
  all.insert(all.end(), victims.begin(), victims.end());
  if (acted != 0) all.push_back(acted);
  const bool settled = wexa_test::waitUntil([&] {
    kept = byDaemonId(listOf(*h));
    right = 0;
    for (const uint32_t id : all) {
      const auto it = kept.find(id);
      if (it != kept.end() && it->second.at("state") == listener.expectedState(id)) ++right;
    }
    return right == all.size();
  }, 60s);
  EXPECT_TRUE(settled) << right << " of " << all.size() << " right\n" << again.log();
  for (const uint32_t id : all) {
    if (kept.count(id) == 0) continue;
    EXPECT_EQ(kept[id].at("state"), listener.expectedState(id)) << k.name << " id " << id;
  }
  EXPECT_EQ(listOf(*h, {{"type", "cases"}, {"text", "Download"}}).size(), 1u);
  EXPECT_EQ(parseJson(kept[download].at("payload"))["summary"].asString(), "Download 100%");
  EXPECT_EQ(parseJson(kept[before].at("payload"))["summary"].asString(), "After the restart");
  EXPECT_EQ(listOf(*h, {{"type", "restart"}}).size(), 1u);
  EXPECT_EQ(listOf(*h, {{"text", "passing"}}).size(), 0u);
  EXPECT_EQ(listOf(*h, {{"type", "quiet"}}).size(), 1u);
  EXPECT_EQ(listOf(*h, {{"type", "victim"}}).size(), 10u);
  EXPECT_EQ(listOf(*h, {{"type", "flood"}}).size(), 0u);
  if (acted != 0) {
    const Json::Value payload = parseJson(kept[acted].at("payload"));
    EXPECT_EQ(payload["action"].asString(), "default");
    EXPECT_TRUE(payload.isMember("close-reason")) << payload;
  }

  // The figures: from the burst's Notify, and from the daemon's answer, to
  // the History1 signal of each.
  const std::vector<Clock::time_point> signalled = follower.times();
  const auto quantiles = [&](const std::vector<Clock::time_point>& from) {
    std::vector<double> ms;
    for (std::size_t i = 0; i < from.size() && i < signalled.size(); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(signalled[i] - from[i]).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    return std::pair<double, double>{at(0.5), at(0.99)};
  };
  const auto [sentP50, sentP99] = quantiles(sentAt);
  const auto [answeredP50, answeredP99] = quantiles(answeredAt);
  std::size_t burstKept = 0;
  std::size_t burstRight = 0;
  for (const uint32_t id : shown) {
    if (kept.count(id) == 0) continue;
    ++burstKept;
    if (kept[id].at("state") == listener.expectedState(id)) ++burstRight;
  }
  std::printf("%s: sent %zu at %.0f/s, shown %zu, kept %zu, right end state %zu; to the History1 signal from Notify "
              "p50 %.1f ms, p99 %.1f ms, from the daemon's answer p50 %.1f ms, p99 %.1f ms\n",
              k.name, burst, static_cast<double>(burst) / seconds, shown.size(), burstKept, burstRight, sentP50, sentP99,
              answeredP50, answeredP99);
  EXPECT_EQ(again.stop(), 0) << again.log();
}

INSTANTIATE_TEST_SUITE_P(
    Debian, DisplayDaemonTest,
    ::testing::Values(
        // dunst answers ever more slowly the more it holds: a screenful at a time.
        DaemonCase{"dunst", {"dunst"}, false, {"dunstctl", "action", "0"}, {"dunstctl", "close-all"}, 20},
        DaemonCase{"xfce4-notifyd", {"/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"}, false, {}, {}},
        DaemonCase{"notification-daemon", {"/usr/lib/notification-daemon/notification-daemon"}, false, {}, {}, 16, false},
        DaemonCase{"mako", {"mako"}, true, {"makoctl", "invoke", "-n", "%ID%", "default"}, {"makoctl", "dismiss", "--all"}}),
    [](const ::testing::TestParamInfo<DaemonCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
