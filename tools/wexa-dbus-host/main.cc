// wexa-dbus-host: serves the notification engine on the session bus.
//
//   wexa-dbus-host [--freedesktop] [--config FILE] [--log journal|stderr]
//                  [--log-level N] [--plugin PATH]
//
// Exit status: 0 after a clean stop (SIGTERM or SIGINT), 1 when the bus
// cannot be reached or another program owns one of the names, 2 for bad
// options, an unreadable configuration file or a plug-in that cannot be
// loaded. See docs/dbus-host.md.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "desktop_notifications.h"
#include "engine_interface.h"
#include "history_interface.h"
#include "host_config.h"
#include "log_sink.h"
#include "monitor.h"
#include "peers.h"
#include "plugin_host.h"
#include "store_bound.h"
#include "wexaclient/version.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string executableDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// --plugin, then $WEXA_PLUGIN, then the library beside the program: the
// install's library folder, else ../lib as in the build tree.
std::string pluginPath(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("WEXA_PLUGIN"); env != nullptr && *env != 0) return env;
  const std::string dir = executableDir();
  for (const char* rel : {WEXA_DBUS_PLUGIN_RELDIR, "../lib"}) {
    for (const char* file : {WEXA_DBUS_PLUGIN_SONAME, "libwexaclient.so"}) {
      const std::string candidate = dir + "/" + rel + "/" + file;
      if (::access(candidate.c_str(), R_OK) == 0) return candidate;
    }
  }
  return "libwexaclient.so";
}

int pollTimeoutMs(int busTimeout, std::optional<Clock::time_point> deadline) {
  if (!deadline) return busTimeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
  return busTimeout < 0 ? ms : std::min(busTimeout, ms);
}

// The desktop name is owned allowing replacement, without queueing: a
// display daemon that starts later takes it over. False when another
// program owns it already.
bool requestReplaceableName(sdbus::IConnection& bus, const char* name) {
  constexpr uint32_t kAllowReplacement = 1;
  constexpr uint32_t kDoNotQueue = 4;
  constexpr uint32_t kPrimaryOwner = 1;
  uint32_t reply = 0;
  try {
    auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    daemon->callMethod("RequestName").onInterface("org.freedesktop.DBus")
        .withArguments(std::string(name), kAllowReplacement | kDoNotQueue).storeResultsTo(reply);
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "wexa-dbus-host: cannot own %s: %s\n", name, e.getMessage().c_str());
    return false;
  }
  return reply == kPrimaryOwner;
}

// True when the bus can start a program for the name (a D-Bus service file
// names it): a display daemon is installed and starts on the first Notify.
bool activatable(sdbus::IConnection& bus, const char* name) {
  std::vector<std::string> names;
  try {
    auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    daemon->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  } catch (const sdbus::Error&) {
    return false;
  }
  return std::find(names.begin(), names.end(), name) != names.end();
}

void releaseName(sdbus::IConnection& bus, const char* name) {
  try {
    auto daemon = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t reply = 0;
    daemon->callMethod("ReleaseName").onInterface("org.freedesktop.DBus").withArguments(std::string(name))
        .storeResultsTo(reply);
  } catch (const sdbus::Error& e) {
    wexa_dbus::LogSink::instance().write(40, "dbus-host", "main", "cannot give %s up: %s", name, e.getMessage().c_str());
  }
}

bool requestName(sdbus::IConnection& bus, const char* name) {
  // Without replacement and without queueing: when another program owns
  // the name the request fails and the host does not start.
  try {
    bus.requestName(name);
    return true;
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "wexa-dbus-host: cannot own %s (%s): is another program serving it?\n", name,
                 e.getMessage().c_str());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves the WexaClient notification engine on the session bus."};
  bool freedesktop = false;
  bool monitorMode = false;
  std::string configPath;
  std::string plugin;
  std::string logTarget = "auto";
  int logLevel = 30;
  int graceMs = -1;
  app.add_flag("--freedesktop", freedesktop,
               "also serve org.freedesktop.Notifications (shows nothing on screen) while no display daemon does");
  app.add_flag("--monitor", monitorMode,
               "keep the history of the notifications the display daemon shows (it answers, not this host)");
  app.add_option("--desktop-grace-ms", graceMs,
                 "with --freedesktop: how long a display daemon has to appear first (default: the file's, 10000)")
      ->check(CLI::Range(0, 600000));
  app.add_option("--config", configPath, "configuration file (default: $XDG_CONFIG_HOME/wexaclient/dbus-host.conf)");
  app.add_option("--plugin", plugin, "the plug-in to load (default: libwexaclient.so of the installation)");
  app.add_option("--log", logTarget, "where log lines go: journal, stderr, or auto (journal under systemd)")
      ->check(CLI::IsMember({"auto", "journal", "stderr"}));
  app.add_option("--log-level", logLevel, "lowest level written: 10 tracing ... 60 server documents (default 30)")
      ->check(CLI::Range(0, 100));
  app.set_version_flag("--version", std::string("wexa-dbus-host ") + WEXACLIENT_VERSION_STRING, "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    // One line that names the option or value at fault.
    std::fprintf(stderr, "wexa-dbus-host: %s (wexa-dbus-host --help lists the options)\n", e.what());
    return 2;
  }

  using wexa_dbus::LogSink;
  const bool underSystemd = std::getenv("JOURNAL_STREAM") != nullptr;
  const bool journal = logTarget == "journal" || (logTarget == "auto" && underSystemd);
  if (logTarget == "journal" && !LogSink::journalAvailable()) {
    std::fprintf(stderr, "wexa-dbus-host: built without the journal; logging to stderr\n");
  }
  LogSink::instance().configure(journal ? LogSink::Target::kJournal : LogSink::Target::kStderr, logLevel);

  std::string error;
  const bool defaultConfig = configPath.empty();
  const auto config =
      wexa_dbus::loadHostConfig(defaultConfig ? wexa_dbus::defaultConfigPath() : configPath, defaultConfig, error);
  if (!config) {
    std::fprintf(stderr, "wexa-dbus-host: %s\n", error.c_str());
    return 2;
  }
  // The options choose the mode over the file.
  if (!freedesktop && !monitorMode) {
    freedesktop = config->mode == "freedesktop";
    monitorMode = config->mode == "monitor";
  }
  const std::chrono::milliseconds grace = graceMs >= 0 ? std::chrono::milliseconds(graceMs) : config->desktopGrace;

  // SIGTERM and SIGINT are read from a descriptor by the bus loop; they are
  // blocked before any thread starts, the engine's worker included.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) return 2;

  // One connection for each name the host owns, so that a message sent to one
  // name never reaches the objects served under another.
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IConnection> historyBus;
  std::unique_ptr<sdbus::IConnection> desktopBus;
  std::string busId;
  try {
    bus = sdbus::createSessionBusConnection();
    historyBus = sdbus::createSessionBusConnection();
    if (freedesktop) desktopBus = sdbus::createSessionBusConnection();
    auto daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(busId);
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "wexa-dbus-host: cannot reach the session bus: %s\n", e.getMessage().c_str());
    return 1;
  }

  wexa_dbus::PluginHost host(*config, wexa_dbus::PluginHost::unixUser());
  wexa_dbus::Broker broker(host, config->requestTimeout, busId, config->pageSize());
  wexa_dbus::Peers peers(*bus);
  std::vector<sdbus::IConnection*> connections{bus.get(), historyBus.get()};
  if (desktopBus) connections.push_back(desktopBus.get());
  int rc = 0;
  {
    // Objects first, names second: a caller that finds a name finds its
    // object. Nothing is served before the loop below runs.
    wexa_dbus::EngineInterface engine(*bus, broker, peers);
    wexa_dbus::HistoryInterface history(*historyBus, broker, peers);
    std::unique_ptr<wexa_dbus::DesktopNotifications> desktop;
    if (freedesktop) desktop = std::make_unique<wexa_dbus::DesktopNotifications>(*desktopBus, broker, peers);
    std::unique_ptr<wexa_dbus::Monitor> monitor;
    // With --freedesktop the monitor keeps what a display daemon shows, and
    // the host shows nothing itself while one runs or can be started.
    const bool monitorWanted = monitorMode || freedesktop;
    sdbus::Slot leaving = bus->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [&broker, &peers](sdbus::Message& m) {
          // Only the bus itself says who left: a signal of the same name
          // that any caller may send to the host is not heard.
          if (m.getSender() != "org.freedesktop.DBus" || m.getPath() != "/org/freedesktop/DBus") return;
          std::string name, oldOwner, newOwner;
          m >> name >> oldOwner >> newOwner;
          if (!newOwner.empty() || name.empty() || name[0] != ':') return;
          peers.forget(name);
          broker.nameOwnerChanged(name, newOwner);
        });
    // A display daemon that takes the desktop name over: the host steps
    // aside and keeps the history of what the daemon shows.
    bool desktopLost = false;
    bool desktopOwned = false;
    Clock::time_point desktopFrom = Clock::now() + grace;
    bool toldActivatable = false;
    // Owns the desktop name when no display daemon runs, none can be
    // started by the bus, and the grace has passed.
    const auto ownDesktopWhenFree = [&](const std::string& owner) {
      if (!desktop || desktopOwned || !owner.empty() || Clock::now() < desktopFrom) return;
      if (activatable(*desktopBus, wexa_dbus::kDesktopBusName)) {
        if (!toldActivatable) {
          LogSink::instance().write(30, "dbus-host", "main",
                                    "a display daemon is installed for org.freedesktop.Notifications: keeping the "
                                    "history of what it shows, never owning the name");
        }
        toldActivatable = true;
        desktopFrom = Clock::now() + std::chrono::seconds(5);  // looked at again then
        return;
      }
      toldActivatable = false;
      desktopLost = false;
      desktopOwned = requestReplaceableName(*desktopBus, wexa_dbus::kDesktopBusName);
      if (desktopOwned) {
        LogSink::instance().write(30, "dbus-host", "main",
                                  "no display daemon shows notifications: serving org.freedesktop.Notifications");
      } else {
        desktopFrom = Clock::now() + std::chrono::seconds(5);  // another program was faster: tried again then
      }
    };
    sdbus::Slot lost;
    if (desktopBus) {
      lost = desktopBus->addMatch(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameLost'",
          [&desktopLost](sdbus::Message& m) {
            if (m.getSender() != "org.freedesktop.DBus") return;
            std::string name;
            m >> name;
            if (name == wexa_dbus::kDesktopBusName) desktopLost = true;
          });
    }
    // org.wexaclient.Engine1 last: who waits for it (systemd's BusName=, the
    // bus's activation) finds every other name owned.
    if (!requestName(*historyBus, wexa_dbus::kHistoryBusName)) return 1;
    // The monitor watches before the desktop name is asked for, so that a
    // display daemon that asks for it from then on is seen.
    if (monitorWanted) {
      monitor = std::make_unique<wexa_dbus::Monitor>(broker);
      if (desktopBus) monitor->setOwnName(desktopBus->getUniqueName());
      if (!monitor->start(error)) {
        std::fprintf(stderr, "wexa-dbus-host: %s\n", error.c_str());
        return 1;
      }
    }
    if (desktop && grace.count() == 0) {
      std::string owner;
      try {
        auto daemon = sdbus::createProxy(*desktopBus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus")
            .withArguments(std::string(wexa_dbus::kDesktopBusName)).storeResultsTo(owned);
        if (owned) owner = "?";
      } catch (const sdbus::Error&) {
        owner = "?";
      }
      ownDesktopWhenFree(owner);
    }
    if (!requestName(*bus, wexa_dbus::kEngineBusName)) return 1;
    if (!host.load(pluginPath(plugin), error)) {
      std::fprintf(stderr, "wexa-dbus-host: %s\n", error.c_str());
      return 2;
    }
    host.start();
    if (desktop) {
      // The desktop ids a host before this one handed out: the highest, and
      // those of the notifications not ended yet, which a replaces_id or a
      // CloseNotification may still name. Waited for at most the request
      // bound, before any desktop call is read.
      auto answered = std::make_shared<bool>(false);  // the answer may come after the wait
      wexa_dbus::HistoryFilter handedOut;
      handedOut.payloadPart = "\"desktop-id\":";
      handedOut.limit = wexa_dbus::DesktopNotifications::kMaxRemembered;
      wexa_dbus::DesktopNotifications* front = desktop.get();
      broker.list(
          wexa_dbus::Asker{desktopBus->getUniqueName(), wexa_dbus::Scope::kAll, 0, "desktop"}, handedOut,
          [answered, front](wexa_dbus::NotificationList found) {
            *answered = true;
            front->resume(found);
          },
          [answered](const sdbus::Error&) { *answered = true; });
      const Clock::time_point until = Clock::now() + config->requestTimeout;
      while (!*answered && Clock::now() < until) {
        pollfd wake{host.wakeFd(), POLLIN, 0};
        (void)::poll(&wake, 1, 50);
        for (const wexa_dbus::EngineSend& s : host.takeSends()) broker.route(s);
      }
    }
    wexa_dbus::StoreBound storeBound(broker, wexa_dbus::StoreBound::defaultPath(), config->maxStoreBytes,
                                     bus->getUniqueName());
    if (monitor) monitor->begin();
    LogSink::instance().write(30, "dbus-host", "main", "serving %s and %s%s", wexa_dbus::kEngineBusName,
                              wexa_dbus::kHistoryBusName, desktopOwned ? " and org.freedesktop.Notifications" : "");

    bool stopping = false;
    bool brokerStopped = false;
    Clock::time_point stopDeadline{};
    try {
      for (;;) {
        for (sdbus::IConnection* c : connections) {
          while (c->processPendingRequest()) {
          }
        }
        if (monitor && !monitor->process()) {
          rc = 1;
          break;
        }
        if (desktopLost && desktopOwned) {
          LogSink::instance().write(30, "dbus-host", "main",
                                    "a display daemon took org.freedesktop.Notifications over: keeping the history of "
                                    "what it shows");
          desktopOwned = false;
        }
        if (desktop && monitor && !stopping) {
          // A display daemon that asks for the name while the host holds it
          // gets it on its next try; the host waits before it takes the
          // name again.
          if (const std::string asked = monitor->takeNameRequest(); !asked.empty() && desktopOwned) {
            LogSink::instance().write(30, "dbus-host", "main", "%s asked for org.freedesktop.Notifications: giving it up",
                                      asked.c_str());
            releaseName(*desktopBus, wexa_dbus::kDesktopBusName);
            desktopOwned = false;
            desktopFrom = Clock::now() + std::max<Clock::duration>(grace, std::chrono::seconds(30));
          }
          // When the last daemon has left, the host serves the name again.
          ownDesktopWhenFree(desktopOwned ? std::string("?") : monitor->owner());
        }
        for (const wexa_dbus::EngineSend& s : host.takeSends()) broker.route(s);
        broker.expire(Clock::now());
        if (desktop) desktop->expire(Clock::now());
        if (!stopping) storeBound.check(Clock::now());
        // A stop waits for the requests in flight, so that every request
        // the engine has taken is answered, within the bound.
        // The history's own writes are handed to the engine before it stops.
        const bool writesDone = !monitor || monitor->writesWaiting() == 0;
        if (stopping && !brokerStopped && (writesDone || Clock::now() >= stopDeadline)) {
          broker.stop();
          brokerStopped = true;
        }
        if (stopping && brokerStopped && (broker.pendingCount() == 0 || Clock::now() >= stopDeadline)) break;
        std::optional<Clock::time_point> deadline = broker.nextDeadline();
        if (desktop) {
          if (const auto d = desktop->nextDeadline(); d && (!deadline || *d < *deadline)) deadline = d;
          if (!desktopOwned && Clock::now() < desktopFrom && (!deadline || desktopFrom < *deadline)) {
            deadline = desktopFrom;
          }
        }
        if (const auto d = storeBound.nextDeadline(); d && !stopping && (!deadline || *d < *deadline)) deadline = d;
        if (stopping && (!deadline || stopDeadline < *deadline)) deadline = stopDeadline;
        std::vector<pollfd> fds{{host.wakeFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        int busTimeout = -1;
        if (monitor) {
          fds.push_back({monitor->fd(), monitor->events(), 0});
          busTimeout = monitor->timeoutMs();
        }
        for (sdbus::IConnection* c : connections) {
          const sdbus::IConnection::PollData pd = c->getEventLoopPollData();
          fds.push_back({pd.fd, pd.events, 0});
          const int t = pd.getPollTimeout();
          if (t >= 0 && (busTimeout < 0 || t < busTimeout)) busTimeout = t;
        }
        if (::poll(fds.data(), fds.size(), pollTimeoutMs(busTimeout, deadline)) < 0 && errno != EINTR) break;
        if ((fds[1].revents & POLLIN) != 0) {
          signalfd_siginfo info;
          while (::read(signalFd, &info, sizeof info) == sizeof info) {
          }
          if (stopping) break;  // a second signal: stop now
          stopping = true;
          stopDeadline = Clock::now() + config->requestTimeout;
          LogSink::instance().write(30, "dbus-host", "main", "stopping: %d requests in flight",
                                    static_cast<int>(broker.pendingCount()));
          if (!monitor || monitor->writesWaiting() == 0) {
            broker.stop();
            brokerStopped = true;
          }
        }
      }
    } catch (const sdbus::Error& e) {
      LogSink::instance().write(50, "dbus-host", "main", "bus failure: %s", e.getMessage().c_str());
      rc = 1;
    }
    broker.stop();
    host.shutdown();
    for (const wexa_dbus::EngineSend& s : host.takeSends()) broker.route(s);
    broker.failAll();
    for (sdbus::IConnection* c : connections) {
      try {
        while (c->processPendingRequest()) {
        }
      } catch (const sdbus::Error&) {
      }
    }
  }
  LogSink::instance().write(30, "dbus-host", "main", "stopped");
  ::close(signalFd);
  return rc;
}
