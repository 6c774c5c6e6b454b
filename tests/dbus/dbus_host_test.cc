// wexa-dbus-host on a private session bus: a dbus-daemon of the test's own
// (its socket in a temporary folder), the real daemon, the real plug-in,
// and real clients (notify-send, gdbus, sdbus-c++ connections).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

#include "bus_fixture.h"
#include "support/temp_dir.h"
#include "wexaclient/version.h"
#include "support/wait_until.h"

namespace {

using namespace wexa_dbus_test;
using namespace std::chrono_literals;

// Common shape for both ways of reading the store back. wexa-store prints JSON keys such as
// notificationId and subType, the daemon answers with notification-id and sub-type, and
// storedNotifications maps either onto these fields. The payload stays JSON or plain text as it
// was stored; a test that wants a field of it runs parseJson itself.
struct Stored {
  std::string id, type, subtype, state, payload;
};

// Each test gets a bus of its own, and with it an empty temporary folder for store, configuration
// and logs, so nothing carries over between tests. Hosts, connections and test daemons are locals
// of the test body and thus go before bus_: they are stopped or killed while the bus still runs.
class DbusHostTest : public ::testing::Test {
 protected:
  // The constructor of PrivateBus cannot fail a test; it leaves the address empty when no line
  // arrives from dbus-daemon. A fatal failure here makes gtest skip the test body, which would
  // otherwise try to connect to an empty address.
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  // The proxy uses the caller's connection without owning it, so the connection must outlive it.
  // Tests therefore declare the connection first. As long as no event loop was entered on that
  // connection, calls run on the test's thread and block until the answer or an error comes.
  std::unique_ptr<sdbus::IProxy> engine(sdbus::IConnection& c) { return sdbus::createProxy(c, kEngineName, kEnginePath); }
  // As engine(), for the interface that reaches notifications of every caller. Tests use it to
  // look at the store from outside the connection that posted.
  std::unique_ptr<sdbus::IProxy> history(sdbus::IConnection& c) {
    return sdbus::createProxy(c, kHistoryName, kHistoryPath);
  }

  // The whole history, newest first, through History1.
  NotificationList list(sdbus::IProxy& h, const std::map<std::string, std::string>& filter = {}, uint32_t limit = 0) {
    // A limit of 0 asks for no limit: with pages of five, a test here still gets its 23 posts from
    // one call. Several filter keys narrow together, as {type: burst, state: DISMISSED} does. An
    // error answer leaves as an sdbus::Error, not as an empty list.
    NotificationList out;
    h.callMethod("List").onInterface(kHistoryName).withArguments(filter, limit).storeResultsTo(out);
    return out;
  }
  // The application id goes first on the wire although it comes last here. A notification posted
  // under an application id is looked up with that id; the default is for those posted without
  // one. Ids that are gone are left out of the answer, so callers that write at(0) rely on the
  // notification being there.
  NotificationList historyGet(sdbus::IProxy& h, const std::vector<std::string>& ids, const std::string& appId = {}) {
    NotificationList out;
    h.callMethod("Get").onInterface(kHistoryName).withArguments(appId, ids).storeResultsTo(out);
    return out;
  }

  // Asks from time 0 on for at most 100 notifications, and Engine1 gives the caller its own posts
  // alone. The engine's configured page size may cut the answer further: with a page of two, three
  // posts come back as two. Counting the whole history is therefore a matter for list().
  NotificationList getByTime(sdbus::IProxy& p, const std::string& type = "", const std::string& subtype = "") {
    NotificationList list;
    p.callMethod("GetByTime").onInterface(kEngineName)
        .withArguments(int64_t{0}, int32_t{100}, type, subtype, std::string())
        .storeResultsTo(list);
    return list;
  }
  // Ids that belong to another connection are missing from the answer without an error, so tests
  // compare the size or expect an empty list.
  NotificationList getById(sdbus::IProxy& p, const std::vector<std::string>& ids) {
    NotificationList list;
    p.callMethod("GetById").onInterface(kEngineName).withArguments(ids).storeResultsTo(list);
    return list;
  }
  // Blocks until the host has answered and returns the id it gave. A refusal leaves as
  // sdbus::Error, which the tests of refusals catch. The last argument is the application id; it
  // is empty here, and a test that needs one makes the call itself.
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
    // The payloads are asked for because Stored carries them, and the limit lies far above what
    // the tests post, so that no entry is cut off. The tool opens the store of the current user in
    // the bus's temporary folder, which it learns from the environment run() passes.
    const RunResult r = run(bus_, {WEXA_STORE_PATH, "--user", std::to_string(::getuid()), "--json", "list",
                                   "--payloads", "--limit", "100000"});
    // A non-fatal check, since gtest's ASSERT macros need a function that returns void. When the
    // tool fails, parseJson gives a null value, the loop below has nothing to go through and the
    // caller's own size check fails too.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Json::Value list = parseJson(r.out);
    // A set, because the burst test passes up to 200 ids and each stored notification is looked up
    // once. Left empty it selects everything.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    for (const Json::Value& n : list) {
      Stored st{n["notificationId"].asString(), n["type"].asString(), n["subType"].asString(), n["state"].asString(),
                n["payload"].asString()};
      if (wanted.empty() || wanted.count(st.id) != 0) out.push_back(std::move(st));
    }
#else
    // Taken by non-const reference since operator[] on the map inserts an empty string for a key
    // the daemon left out. A notification without a subtype has no sub-type key, and at() would
    // throw there.
    for (Notification& n : readBackStore(ids)) {
      out.push_back({n["notification-id"], n["type"], n["sub-type"], n["state"], n["payload"]});
    }
#endif
    return out;
  }

  // With ids: those of them that are stored; else the newest page.
  NotificationList readBackStore(const std::vector<std::string>& ids = {}) {
    // The daemon before must have ended, or this one could not own the names. It writes to a log
    // of its own, because Host opens logs for appending and the checks on host.log should not see
    // its lines.
    Host fresh(bus_, {}, "readback.log");
    // Not ready means an empty result rather than a failure here; the caller's comparison reports
    // it.
    if (!fresh.ready()) return {};
    auto c = bus_.connect();
    auto h = history(*c);
    NotificationList found;
    if (ids.empty()) found = list(*h);
    // Asks for at most 100 ids a call, as a longer list may be refused: the tests see DeleteByIds
    // turn 101 away. For 250 ids the chunks are 0 to 99, 100 to 199 and 200 to 249, the last cut
    // short by std::min. Without ids the loop does not run and the list read above stands.
    for (std::size_t i = 0; i < ids.size(); i += 100) {
      const std::vector<std::string> chunk(ids.begin() + i, ids.begin() + std::min(ids.size(), i + 100));
      for (Notification& n : historyGet(*h, chunk)) found.push_back(std::move(n));
    }
    EXPECT_EQ(fresh.stop(), 0);
    return found;
  }

  // Declared in the fixture so that it outlives whatever a test body starts on it.
  PrivateBus bus_;
};

// Follows one notification through its whole life: sent, replaced, closed, then read from the
// store after the daemon has gone. Two ids are in play: the number the desktop protocol hands to
// the sender, and the engine's own id under which the history keeps it.
TEST_F(DbusHostTest, NotifySendIsStoredAndReplacedAndClosed) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();

  const RunResult first = run(bus_, {"notify-send", "--print-id", "--app-name=mail", "--urgency=critical",
                                     "--category=email.arrived", "Build finished", "All 42 tests passed"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // notify-send prints the number with a line end, which has to go before it is put into
  // --replace-id= or compared.
  const std::string id = trimmed(first.out);
  ASSERT_FALSE(id.empty());

  auto c = bus_.connect();
  auto p = history(*c);
  // Needs this-> because the local variable of the same name hides the method from its own
  // initializer on.
  NotificationList list = this->list(*p);
  ASSERT_EQ(list.size(), 1u);
  // The application name becomes the type and the category the subtype. Urgency critical is level
  // 2 in the desktop protocol; it shows up as the text "2" in priority and as the number 2 inside
  // the JSON payload.
  EXPECT_EQ(list[0]["type"], "mail");
  EXPECT_EQ(list[0]["sub-type"], "email.arrived");
  EXPECT_EQ(list[0]["priority"], "2");
  Json::Value payload = parseJson(list[0]["payload"]);
  EXPECT_EQ(payload["summary"].asString(), "Build finished");
  EXPECT_EQ(payload["body"].asString(), "All 42 tests passed");
  EXPECT_EQ(payload["urgency"].asInt(), 2);
  EXPECT_EQ(payload["hints"]["category"].asString(), "email.arrived");
  // Kept to prove that the replacement changes this entry: a daemon that stored a new one would
  // show another id here or a list of two.
  const std::string engineId = list[0]["notification-id"];

  // notify-send -r: the same desktop id, the same stored notification.
  const RunResult second = run(bus_, {"notify-send", "--print-id", "--replace-id=" + id, "--app-name=mail",
                                      "--urgency=normal", "--category=email.arrived", "Build finished", "1 test failed"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(trimmed(second.out), id);
  list = this->list(*p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["notification-id"], engineId);
  EXPECT_EQ(parseJson(list[0]["payload"])["body"].asString(), "1 test failed");
  EXPECT_EQ(list[0]["priority"], "1");

  // CloseNotification ends it as a monitored daemon's close would, and says
  // so with NotificationClosed.
  auto watcher = bus_.connect();
  // The watcher has a connection of its own because its event loop runs on another thread, while
  // the test goes on making blocking calls on c.
  auto desktopSignals = sdbus::createProxy(*watcher, kDesktopName, kDesktopPath);
  std::atomic<uint32_t> closedId{0};
  std::atomic<uint32_t> closedReason{0};
  desktopSignals->uponSignal("NotificationClosed").onInterface(kDesktopName).call([&](uint32_t i, uint32_t reason) {
    // The reason is written before the id because the wait below watches the id. Once the id is
    // seen to be non-zero, the reason is certain to be there as well; the other way round the
    // check could still read 0.
    closedReason = reason;
    closedId = i;
  });
  // Handlers must be registered before this call, and the event loop starts after it, so no signal
  // can arrive at a half-registered proxy.
  desktopSignals->finishRegistration();
  watcher->enterEventLoopAsync();
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  desktop->callMethod("CloseNotification").onInterface(kDesktopName).withArguments(static_cast<uint32_t>(std::stoul(id)));
  EXPECT_TRUE(wexa_test::waitUntil([&] { return closedId.load() != 0; }));
  EXPECT_EQ(closedId.load(), std::stoul(id));
  EXPECT_EQ(closedReason.load(), 3u);
  // Stops the thread that runs the handler. The handler refers to closedId and closedReason, which
  // are destroyed before the proxy and the connection when the test ends.
  watcher->leaveEventLoop();
  EXPECT_EQ(historyGet(*p, {engineId}).at(0)["state"], "CLOSED");
  EXPECT_EQ(parseJson(historyGet(*p, {engineId}).at(0)["payload"])["close-reason"].asInt(), 3);

  // Nothing is shown: no body, no actions, only the keeping.
  std::vector<std::string> caps;
  desktop->callMethod("GetCapabilities").onInterface(kDesktopName).storeResultsTo(caps);
  EXPECT_EQ(caps, std::vector<std::string>{"persistence"});
  std::string name, vendor, version, spec;
  desktop->callMethod("GetServerInformation").onInterface(kDesktopName).storeResultsTo(name, vendor, version, spec);
  EXPECT_EQ(spec, "1.2");

  // The store, once this daemon has stopped.
  ASSERT_EQ(host.stop(), 0) << host.log();
  // Asks for no particular ids, so a stray second entry would be seen by the size check.
  const std::vector<Stored> stored = storedNotifications();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, engineId);
  EXPECT_EQ(stored[0].type, "mail");
  EXPECT_EQ(stored[0].subtype, "email.arrived");
  EXPECT_EQ(stored[0].state, "CLOSED");
  EXPECT_EQ(parseJson(stored[0].payload)["body"].asString(), "1 test failed");
}

// Runs the build's install step into an empty folder and tests the result as a user's session
// would meet it: first the text of the unit and service files, then the real start, made by a bus
// that finds the installed service file and gets a first call.
TEST(DbusHostInstallTest, InstalledServiceFileStartsTheDaemonOnTheFirstCall) {
  wexa_test::TempDir prefix;
  {
    PrivateBus scratch;  // run() wants a bus environment; nothing uses the bus
    const RunResult installed =
        run(scratch, {WEXA_CMAKE_COMMAND, "--install", WEXA_BUILD_DIR, "--prefix", prefix.path()}, std::chrono::seconds(120));
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  }
  const std::string unit = readFile(prefix.file("lib/systemd/user/wexa-dbus-host.service"));
  // The path must be the one under the chosen prefix, which shows that the installed unit was
  // written for this prefix and does not point into the build folder.
  EXPECT_NE(unit.find("ExecStart=" + prefix.file("bin/wexa-dbus-host")), std::string::npos) << unit;
  EXPECT_NE(unit.find("BusName=org.wexaclient.Engine1"), std::string::npos) << unit;

  // One unit, whose mode the configuration file chooses: nothing else
  // claims the bus name, and the bus's service file starts that unit. It
  // runs the host sandboxed and passes systemd-analyze verify, which says
  // some faults (two units for one bus name) on its output alone.
  EXPECT_FALSE(std::filesystem::exists(prefix.file("lib/systemd/user/wexa-dbus-history.service")));
  // The line end belongs to the text searched for: it proves that no option follows "--log
  // journal". A mode option there would compete with the configuration file, which is meant to
  // choose the mode.
  EXPECT_NE(unit.find("ExecStart=" + prefix.file("bin/wexa-dbus-host") + " --log journal\n"), std::string::npos) << unit;
  for (const char* line : {"NoNewPrivileges=yes", "RestrictAddressFamilies=AF_UNIX", "PrivateNetwork=yes",
                           "ProtectSystem=strict", "ReadWritePaths=-%h/.local/share/Zendrel"}) {
    // Put between line ends, a setting matches as a whole line only. One that is commented out or
    // carries a longer value would not count.
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  const std::string service = readFile(prefix.file("share/dbus-1/services/org.wexaclient.Engine1.service"));
  EXPECT_NE(service.find("\nSystemdService=wexa-dbus-host.service\n"), std::string::npos) << service;
  // Looks through the other units of the folder for a claim on one of the daemon's bus names, so a
  // unit added later under any file name is caught too.
  for (const auto& entry : std::filesystem::directory_iterator(prefix.file("lib/systemd/user"))) {
    if (entry.path().filename() == "wexa-dbus-host.service") continue;
    EXPECT_EQ(readFile(entry.path()).find("BusName=org.wexaclient."), std::string::npos) << entry.path();
  }
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0 && ::access("/bin/systemd-analyze", X_OK) != 0) {
    std::printf("systemd-analyze is not on this machine: the unit is not verified\n");
  } else {
    PrivateBus scratch;
    const RunResult verified =
        run(scratch, {"systemd-analyze", "verify", prefix.file("lib/systemd/user/wexa-dbus-host.service")});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    // Looks at the text of both outputs even when the exit code is 0. Any mention of the unit's
    // file name or of its bus names counts as a complaint about it.
    for (const char* fault : {"Two services allocated", "wexa-dbus-host.service:", "org.wexaclient."}) {
      EXPECT_EQ((verified.out + verified.err).find(fault), std::string::npos) << fault << ": " << verified.out
                                                                              << verified.err;
    }
  }

  // A bus that knows the installed service file starts the installed
  // program for the first call to the name. It finds the installed plug-in
  // beside it where the install has one, else it is given this build's.
  std::vector<std::string> env;
  // The variable has to reach a program that the bus starts, not the test. PrivateBus puts it into
  // the environment of dbus-daemon, and the service it activates inherits it. A WEXA_PLUGIN of the
  // surrounding shell is dropped by environment(), so it cannot decide the outcome.
  if (!std::filesystem::exists(prefix.file(WEXA_INSTALL_LIBDIR "/" WEXA_PLUGIN_SONAME))) {
    env.push_back(std::string("WEXA_PLUGIN=") + WEXA_PLUGIN_FILE);
  }
  PrivateBus bus(prefix.file("share/dbus-1/services"), env);
  ASSERT_FALSE(bus.address().empty());
  auto c = bus.connect();
  auto p = sdbus::createProxy(*c, kEngineName, kEnginePath);
  NotificationList list;
  // No one owns the name yet. The bus holds this call back, starts the program from the service
  // file and delivers the call once the name is taken, so a plain answer is proof of the whole
  // chain.
  p->callMethod("GetByTime").onInterface(kEngineName)
      .withArguments(int64_t{0}, int32_t{10}, std::string(), std::string(), std::string())
      .storeResultsTo(list);
  EXPECT_TRUE(list.empty());

  // Stop it: it is the bus's child, not the test's.
  auto daemon = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // There is no Process object for this daemon, hence the process id has to come from the bus,
  // which knows it for the owner of a name.
  uint32_t pid = 0;
  daemon->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus")
      .withArguments(std::string(kEngineName)).storeResultsTo(pid);
  // Fatal, because kill() with a process id of 0 would send the signal to the test's own process
  // group.
  ASSERT_GT(pid, 0u);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  // The first sign of the end is that the name is free; the process may still be finishing its
  // work then.
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    bool owned = true;
    daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kEngineName))
        .storeResultsTo(owned);
    return !owned;
  }));
  // Signal 0 sends nothing and only asks whether the process exists. The wait keeps the folder
  // with the installed program and the bus's folder in place until the daemon is really gone.
  EXPECT_TRUE(wexa_test::waitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
}

// Two daemons must never serve the same names. The second is run to its end with run(), as it is
// expected to give up by itself; its exit code and its message say why.
TEST_F(DbusHostTest, SecondDaemonRefusesTheNames) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  const RunResult second = run(bus_, {WEXA_DBUS_HOST_PATH, "--freedesktop", "--log", "stderr"});
  EXPECT_EQ(second.exitCode, 1) << second.err;
  // The first name it asks for is taken; Engine1, which systemd waits for,
  // it asks for last.
  EXPECT_NE(second.err.find("cannot own org.wexaclient.History1"), std::string::npos) << second.err;
  // The first one still serves, and stops as cleanly on SIGINT as on SIGTERM.
  auto c = bus_.connect();
  auto p = engine(*c);
  // A post after the failed start shows that the attempt took nothing away from the daemon already
  // running.
  EXPECT_FALSE(post(*p, "chat", "mention", "still served").empty());
  EXPECT_EQ(host.stop(SIGINT), 0) << host.log();
  EXPECT_NE(host.log().find("Finalize called"), std::string::npos) << host.log();
  // The engine was told which sender speaks for the host.
  EXPECT_EQ(host.log().find("No hostSenderIds given"), std::string::npos) << host.log();
}

// The example script for users is at the same time a test: it is run against a real daemon with sh
// and has to reach its last message. The second half keeps the documentation page equal to the
// script.
TEST_F(DbusHostTest, GdbusDrivesEveryMethodOfTheDocumentedScript) {
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  const RunResult r = run(bus_, {"sh", WEXA_DBUS_EXAMPLES_DIR "/engine1.sh"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err << host.log();
  // The exit code alone could be 0 for a script that left early; this line of its output shows it
  // went through to the end.
  EXPECT_NE(r.out.find("every method answered"), std::string::npos);
  EXPECT_EQ(host.stop(), 0);

  // The page that documents the interface shows the script as it stands.
  const std::string script = readFile(WEXA_DBUS_EXAMPLES_DIR "/engine1.sh");
  // readFile gives an empty string for a file that is missing, so without this check an empty code
  // block could pass for the script.
  ASSERT_FALSE(script.empty());
  EXPECT_NE(readFile(WEXA_DBUS_DOCS_DIR "/dbus-host.md").find("```sh\n" + script + "```"), std::string::npos)
      << "docs/dbus-host.md does not show examples/engine1.sh as it is";
}

// Three kinds of listeners share the bus: one registered on Engine1, one that merely subscribed to
// the same signal, and a follower of History1. The test makes the same posts and one change
// visible to them and checks who was told what, then that a registration ends with its connection
// or with the host.
TEST_F(DbusHostTest, RegisteredCallerAloneReceivesItsSignalUntilItLeaves) {
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();

  struct Received {
    std::string type, subtype, reason;
    std::vector<std::string> ids;
  };
  // The handlers of listener and follower run on the threads of their event loops, while the test
  // reads the vectors on its own; each access takes this lock.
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
    // The signal handler is in place before Register is called, so nothing sent for the new
    // registration can be missed.
    lp->finishRegistration();
    lp->callMethod("Register").onInterface(kEngineName)
        .withArguments(std::string("chat"), std::string("mention"), std::vector<std::string>{});
#ifdef WEXA_STORE_PATH
    // The reply comes once the engine has stored the registration.
    const RunResult observers = run(bus_, {WEXA_STORE_PATH, "--json", "observers"});
    // One registration exactly, under an observer name derived for a D-Bus caller. The rfind with
    // position 0 tests for a prefix.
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

    // A follower of the whole history, on History1.
    std::vector<Received> followed;
    auto follower = bus_.connect();
    auto fp = history(*follower);
    fp->uponSignal("Notifications").onInterface(kHistoryName)
        .call([&](std::string type, std::string subtype, std::string reason, std::vector<std::string> ids) {
          const std::lock_guard<std::mutex> lock(mu);
          followed.push_back({type, subtype, reason, ids});
        });
    fp->finishRegistration();
    // Without this call the subscription alone would not make the connection a follower; signals
    // are sent to those who asked.
    fp->callMethod("Follow").onInterface(kHistoryName);

    // The listener's own notification; it is left out of the signal of its
    // own post.
    const std::string id = post(*lp, "chat", "mention", "Grace mentioned you");
    listener->enterEventLoopAsync();
    follower->enterEventLoopAsync();
    // Another caller's posts of the type it registered for are not its
    // business; a change of its own by the history is.
    auto poster = bus_.connect();
    auto pp = engine(*poster);
    (void)post(*pp, "chat", "reply", "not for the listener");
    const std::string theirs = post(*pp, "chat", "mention", "for the poster alone");
    auto hp = history(*poster);
    // The change is made through the history by a third connection. It concerns a notification the
    // listener posted, which is why the listener is told of it although the caller is a stranger.
    hp->callMethod("SetState").onInterface(kHistoryName)
        .withArguments(std::string(), std::vector<std::string>{id}, std::string("READ"));
    // Four is the number of events the follower must see: the listener's post, the reply, the
    // poster's mention and the change of state. Waiting for the last of them also gives any
    // unwanted signal to the listener time to come before the count is checked.
    ASSERT_TRUE(wexa_test::waitUntil([&] {
      const std::lock_guard<std::mutex> lock(mu);
      return !received.empty() && followed.size() >= 4;
    }));
    listener->leaveEventLoop();
    follower->leaveEventLoop();
    {
      // The follower heard of every post and of the change, in order.
      const std::lock_guard<std::mutex> lock(mu);
      // The entry between the two checked ones, followed[1], is the "reply" post, whose id was not
      // kept. The first and the last entry carry the same id: posted, then marked as read.
      ASSERT_EQ(followed.size(), 4u);
      EXPECT_EQ(followed[0].ids, std::vector<std::string>{id});
      EXPECT_EQ(followed[2].ids, std::vector<std::string>{theirs});
      EXPECT_EQ(followed[3].ids, std::vector<std::string>{id});
    }
    {
      const std::lock_guard<std::mutex> lock(mu);
      // Exactly one signal. A second entry would mean that the listener heard of its own post or
      // of another caller's.
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].type, "chat");
      EXPECT_EQ(received[0].subtype, "mention");
      EXPECT_EQ(received[0].reason, "NOTIFICATION_STATE_CHANGED");  // History1's SetState
      EXPECT_EQ(received[0].ids, std::vector<std::string>{id});
    }
    // The host sent the signal before it answered this call: had the
    // bystander been sent it too, it would be in its queue by now.
    (void)getByTime(*bp);
    // The bystander never entered an event loop, so its queue is worked off here on the test's
    // thread. The call returns true while there was something to process and false once the queue
    // is empty.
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
    // isArray is needed beside empty(): parseJson gives a null value for output it cannot read,
    // and a null value counts as empty as well. The tool's exit code is checked for the same
    // reason.
    const RunResult r = run(bus_, {WEXA_STORE_PATH, "--json", "observers"});
    return r.exitCode == 0 && parseJson(r.out).isArray() && parseJson(r.out).empty();
  })) << run(bus_, {WEXA_STORE_PATH, "observers"}).out;
#endif
  // A caller still registered when the host stops is unregistered too.
  auto stayer = bus_.connect();
  // The proxy is a temporary and goes at once, but the registration belongs to the connection,
  // which stays open until the end of the test. So it is the stop of the host that has to remove
  // it.
  engine(*stayer)->callMethod("Register").onInterface(kEngineName)
      .withArguments(std::string(), std::string(), std::vector<std::string>{"HalvaneDesktopUNC", "com.example.app"});
  EXPECT_EQ(host.stop(), 0);
#ifdef WEXA_STORE_PATH
  const RunResult left = run(bus_, {WEXA_STORE_PATH, "--json", "observers"});
  EXPECT_TRUE(parseJson(left.out).isArray() && parseJson(left.out).empty()) << left.out << left.err;
#endif
}

// Sends a row of requests that must be refused, each with the precise error name a client can
// react to, and then looks at the one good notification: it must be as it was before.
TEST_F(DbusHostTest, BadArgumentsGetAnErrorAndLoseNothing) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto p = engine(*c);
  const std::string kept = post(*p, "chat", "mention", "kept");

  using Call = std::function<void(sdbus::IProxy&, sdbus::IProxy&)>;
  // Put together from pieces because a hex escape takes as many hex digits as follow: written in
  // one literal, \x01 and the b after it would become the single character \x1b.
  const std::string control = std::string("a") + '\x01' + "b";
  // One more than the 100 ids that readBackStore sends in a single call. The text of the ids does
  // not matter, since the count is refused.
  const std::vector<std::string> tooManyIds(101, "{X}");
  // Each row is a call and the error it has to end with. The call is given the Engine1 proxy and
  // the desktop proxy and uses the one it needs. To add a case, add a row; the loop below needs no
  // change.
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
         // 70 000 characters of valid text, so the length is the one thing that can be objected
         // to.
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
         // Two integers where the method takes three strings, a boolean and another string: the
         // signature of the message is already wrong, and the caller still gets the same error
         // name as for a bad value.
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
         // An id of the right form that was never handed out. This separates "not stored", which
         // has an error name of its own, from a malformed argument.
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
      {"closing an id never handed out",
       [&](sdbus::IProxy&, sdbus::IProxy& d) {
         d.callMethod("CloseNotification").onInterface(kDesktopName).withArguments(uint32_t{9999});
       },
       "org.wexaclient.Engine1.Error.NotFound"},
  };
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  for (const auto& k : kCases) {
    // Three outcomes are told apart: no exception is a failure, an sdbus::Error is compared by
    // name, and any other exception leaves the test and is reported by gtest.
    try {
      k.call(*p, *desktop);
      ADD_FAILURE() << k.what << ": no error";
    } catch (const sdbus::Error& e) {
      EXPECT_EQ(e.getName(), k.error) << k.what << ": " << e.getMessage();
    }
  }
  // One entry, still NEW and with its first payload: none of the refused calls stored something or
  // changed the good notification on its way to the error.
  const NotificationList list = getByTime(*p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("notification-id"), kept);
  EXPECT_EQ(list[0].at("payload"), "kept");
  EXPECT_EQ(list[0].at("state"), "NEW");
  EXPECT_EQ(host.stop(), 0);
}

// Three things are read from the configuration file here: a value the engine asks for, the mode
// the daemon runs in, and keys or values that must keep it from starting.
TEST_F(DbusHostTest, ConfigurationFileAnswersTheEnginesQuestion) {
  // The page size of the engine comes from the server configuration answer.
  std::filesystem::create_directories(bus_.dir().file("config/wexaclient"));
  // The stream is a temporary, closed at the end of the statement. The text is therefore on disk
  // before the host below is started.
  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf"))
      << "# a page holds two\nNEMaxLocalDbRecordsFetchLimit = 2\n";
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto p = engine(*c);
  for (const char* payload : {"one", "two", "three"}) (void)post(*p, "chat", "mention", payload);
  // getByTime asks for up to 100 and three were posted; two come back because the page size in the
  // file caps the answer.
  EXPECT_EQ(getByTime(*p).size(), 2u);
  EXPECT_EQ(host.stop(), 0);

  // The mode of the one unit comes from the file as well.
  const struct {
    const char* line;
    const char* logged;  // "": the host does not start
  } kModes[] = {
      {"mode = monitor\n", "monitoring the notifications of the session bus"},
      {"mode = freedesktop\ndesktop-grace-ms = 0\n", "serving org.freedesktop.Notifications"},
      {"mode = engine\n", "serving org.wexaclient.Engine1 and org.wexaclient.History1\n"},
      {"mode = daemon\n", ""},
      {"desktop-grace-ms = -1\n", ""},
  };
  for (const auto& k : kModes) {
    // Opening for output empties the file, so each round starts with this one line and nothing of
    // the round before.
    std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << k.line;
    if (*k.logged == 0) {
      // A bad value ends the daemon with exit code 2 and no name taken; run() waits for that end,
      // where Host would wait for a name.
      EXPECT_EQ(run(bus_, {WEXA_DBUS_HOST_PATH}).exitCode, 2) << k.line;
      continue;
    }
    // Started without options, so that the mode can come from the file alone.
    Host moded(bus_, {}, "mode.log");
    ASSERT_TRUE(moded.ready()) << moded.log();
    EXPECT_TRUE(wexa_test::waitUntil([&] { return moded.log().find(k.logged) != std::string::npos; })) << moded.log();
    EXPECT_EQ(moded.stop(), 0);
    // Host appends to its log. If the file stayed, the next round could find its line in the
    // output of an earlier one, or wait on text that is not its own.
    std::filesystem::remove(bus_.dir().file("mode.log"));
  }

  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << "no-such-key = 1\n";
  const RunResult refused = run(bus_, {WEXA_DBUS_HOST_PATH});
  EXPECT_EQ(refused.exitCode, 2);
  // The message names the key, so a user with a typing mistake in the file can find it.
  EXPECT_NE(refused.err.find("unknown key no-such-key"), std::string::npos) << refused.err;
}

// Would fail if the engine's own purge were still at work: 1700 posts of one type lie above its
// limit of 1500, and a purge would leave about 1200 of them.
TEST_F(DbusHostTest, HistoryIsBoundByTheStoreSizeAloneNotByTheEnginesCounts) {
  // Past the engine's own count limits (a purge above 1 500 notifications
  // of a type, down to 1 200): the host sets them beyond any history.
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto p = engine(*c);
  constexpr std::size_t kPosts = 1700;
  for (std::size_t i = 0; i < kPosts; ++i) ASSERT_FALSE(post(*p, "mail", "", "n" + std::to_string(i)).empty());
  auto h = history(*c);
  // Asked through the history without a limit, since the engine's own query returns a page at
  // most.
  EXPECT_EQ(list(*h, {{"type", "mail"}}).size(), kPosts);
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// Covers a daemon whose engine cannot work at all. It must still start, take its names and answer
// each request, if only with a timeout, so that a client is never left hanging.
TEST_F(DbusHostTest, RequestTheEngineNeverAnswersFailsWithinTheBound) {
  // The data folder is a file: the store cannot be opened, the user is never
  // signed in and the engine keeps every request waiting.
  std::ofstream(bus_.dir().file("not-a-folder")) << "x";
  std::filesystem::create_directories(bus_.dir().file("config/wexaclient"));
  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << "request-timeout-ms = 300\n";
  // The fourth argument reaches environment() as an override of the data folder. The configuration
  // folder is not touched by it, so the short timeout written above is still read.
  Host host(bus_, {}, "host.log", {"XDG_DATA_HOME=" + bus_.dir().file("not-a-folder")});
  // Owning the name does not depend on the store, so the host is ready here even though no request
  // can succeed.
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

// A post that was answered with an id counts as a promise. The test sends 200 posts, asks the
// daemon to stop after the twentieth good answer and then demands each answered id from the store.
// Posts that ended in an error are not promised and are left out.
TEST_F(DbusHostTest, SigtermDuringABurstLosesNoAnsweredPost) {
  constexpr int kPosts = 200;
  constexpr int kStopAfter = 20;
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();

  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<int> finished{0};
  // No loop runs on this connection yet. The calls are queued without waiting for answers, which
  // puts the whole burst in front of the daemon before the first reply is looked at.
  auto c = bus_.connect();
  auto p = engine(*c);
  // Every call goes out before the loop that reads the replies starts.
  for (int i = 0; i < kPosts; ++i) {
    p->callMethodAsync("Post").onInterface(kEngineName)
        .withArguments(std::string("burst"), std::string("n"), "post " + std::to_string(i), false, std::string())
        .uponReplyInvoke([&](const sdbus::Error* error, std::string id) {
          // An error is a legitimate answer while the daemon is stopping. It counts as finished
          // below but gives no id to look for.
          if (error == nullptr) {
            const std::lock_guard<std::mutex> lock(mu);
            answered.push_back(id);
            // Equality rather than "at least", so the signal goes out once. It is sent from the
            // event loop's thread; the test's thread touches the process again only after that
            // loop was left, and so the two do not use the Process at the same time.
            if (answered.size() == kStopAfter) host.process().signal(SIGTERM);
          }
          // Counted for good answers and errors alike, after the id was noted. When the counter
          // reaches 200, no handler has an id left to add.
          ++finished;
        });
  }
  c->enterEventLoopAsync();
  ASSERT_TRUE(wexa_test::waitUntil([&] { return finished.load() == kPosts; }, 60s));
  c->leaveEventLoop();
  // wait(), not stop(): the signal was already sent by the handler, and the exit has to follow
  // from that one.
  EXPECT_EQ(host.process().wait(20s), 0) << host.log();

  std::vector<std::string> ids;
  {
    const std::lock_guard<std::mutex> lock(mu);
    ids = answered;
  }
  // Guards against an empty success. With no answered posts the loop at the end would have nothing
  // to check and would pass.
  ASSERT_GE(ids.size(), static_cast<std::size_t>(kStopAfter));
  RecordProperty("answered", static_cast<int>(ids.size()));
  std::set<std::string> storedIds;
  for (const Stored& n : storedNotifications(ids)) storedIds.insert(n.id);
  for (const std::string& id : ids) EXPECT_EQ(storedIds.count(id), 1u) << id << " was answered but is not stored";
}


// An error of a call, by name; empty when it passed.
std::string errorOf(const std::function<void()>& call) {
  // Turns a call into a value that can be compared in an EXPECT. Only D-Bus errors are caught; any
  // other exception goes through to gtest.
  try {
    call();
  } catch (const sdbus::Error& e) {
    return e.getName();
  }
  return {};
}

// Sets the two interfaces against each other. A connection on Engine1 sees, changes and deletes
// what it posted itself, with or without an application id, while History1 sees all of it. A
// second Engine1 connection tries each kind of access and must not get anywhere.
TEST_F(DbusHostTest, Engine1CallersReachOnlyWhatTheyPostedAndHistory1ReachesEverything) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  auto ca = bus_.connect();
  auto a = engine(*ca);
  const std::string mine = post(*a, "chat", "mention", "mine");
  std::string app;
  a->callMethod("Post").onInterface(kEngineName)
      .withArguments(std::string("chat"), std::string("mention"), std::string("of an app"), false,
                     std::string("com.example.app"))
      .storeResultsTo(app);

  // Its poster reads, changes and finds both, under their application ids.
  EXPECT_EQ(getById(*a, {mine, app}).size(), 2u);
  EXPECT_EQ(getByTime(*a).size(), 2u);
  a->callMethod("Update").onInterface(kEngineName)
      .withArguments(app, std::map<std::string, std::string>{{"state", "READ"}});
  EXPECT_EQ(getById(*a, {app}).at(0).at("state"), "READ");

  // Another connection reaches nothing of it, whatever it calls.
  auto cb = bus_.connect();
  auto b = engine(*cb);
  // Reading what belongs to others gives an empty answer, not an error.
  EXPECT_TRUE(getById(*b, {mine, app}).empty());
  EXPECT_TRUE(getByTime(*b).empty());
  // A change has to name its target, so here the stranger gets an error, and it is the same one as
  // for an id that does not exist. The caller cannot learn from it that the notification is there.
  EXPECT_EQ(errorOf([&] {
              b->callMethod("Update").onInterface(kEngineName)
                  .withArguments(mine, std::map<std::string, std::string>{{"payload", "rewritten"}});
            }),
            "org.wexaclient.Engine1.Error.NotFound");
  // The two deletions end without an error and without effect. Had they failed, the exception
  // would end the test; that they did nothing is what the lookups through the history show next.
  b->callMethod("DeleteByIds").onInterface(kEngineName).withArguments(std::vector<std::string>{mine, app});
  b->callMethod("DeleteByType").onInterface(kEngineName).withArguments(std::string(), std::string());
  auto ch = bus_.connect();
  auto h = history(*ch);
  ASSERT_EQ(historyGet(*h, {mine}).size(), 1u);
  EXPECT_EQ(historyGet(*h, {mine}).at(0).at("payload"), "mine");
  // The application id has to be given here, as History1 looks ids up under one application at a
  // time. The state is the READ set by the poster, so the stranger's calls did not disturb it
  // either.
  ASSERT_EQ(historyGet(*h, {app}, "com.example.app").size(), 1u);
  EXPECT_EQ(historyGet(*h, {app}, "com.example.app").at(0).at("state"), "READ");

  // Each name answers its own interface alone.
  const struct {
    const char* destination;
    const char* path;
    const char* interface;
    const char* method;
  } kElsewhere[] = {
      {kDesktopName, kEnginePath, kEngineName, "GetByTime"},
      {kDesktopName, kHistoryPath, kHistoryName, "List"},
      {kEngineName, kHistoryPath, kHistoryName, "List"},
      {kEngineName, kDesktopPath, kDesktopName, "GetCapabilities"},
      {kHistoryName, kEnginePath, kEngineName, "GetByTime"},
  };
  for (const auto& k : kElsewhere) {
    // Uses the plain message form of the call because interface and method come from the table at
    // run time. Any error name is accepted; what matters is that no answer comes.
    auto proxy = sdbus::createProxy(*ch, k.destination, k.path);
    EXPECT_NE(errorOf([&] {
                auto call = proxy->createMethodCall(k.interface, k.method);
                (void)proxy->callMethod(call);
              }),
              "")
        << k.destination << " answers " << k.interface;
  }

  // The poster deletes what it posted, under its application id too.
  a->callMethod("DeleteByIds").onInterface(kEngineName).withArguments(std::vector<std::string>{app});
  EXPECT_TRUE(historyGet(*h, {app}, "com.example.app").empty());
  // With an empty type and subtype this takes everything the caller posted. The same call from the
  // stranger above removed nothing, because there it had no posts of its own to take.
  a->callMethod("DeleteByType").onInterface(kEngineName).withArguments(std::string(), std::string());
  EXPECT_TRUE(list(*h).empty());
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// A timeout ends the caller's wait but not the engine's work. The request therefore goes on
// occupying one of the caller's places, and the message has to say that it may still happen. A
// refusal for lack of a place is the opposite case: nothing was begun.
TEST_F(DbusHostTest, TimedOutRequestKeepsItsPlaceAndSaysItMayStillBeCarriedOut) {
  // The data folder is a file: the user is never signed in and the engine
  // keeps every request it took.
  std::ofstream(bus_.dir().file("not-a-folder")) << "x";
  std::filesystem::create_directories(bus_.dir().file("config/wexaclient"));
  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << "request-timeout-ms = 100\n";
  Host host(bus_, {}, "host.log", {"XDG_DATA_HOME=" + bus_.dir().file("not-a-folder")});
  ASSERT_TRUE(host.ready()) << host.log();
  constexpr int kPerCaller = 256;
  auto c = bus_.connect();
  auto p = engine(*c);
  std::mutex mu;
  std::map<std::string, int> errors;
  // A set, so that equal texts fall together: a size of one afterwards means that all the timeouts
  // carried the same message.
  std::set<std::string> messages;
  std::atomic<int> finished{0};
  // One call more than a caller has places. Nothing ever completes in this engine, so 256 requests
  // take the places and run into their timeout, and the one left over is refused.
  for (int i = 0; i < kPerCaller + 1; ++i) {
    p->callMethodAsync("Post").onInterface(kEngineName)
        .withArguments(std::string("flood"), std::string("n"), "post " + std::to_string(i), false, std::string())
        .uponReplyInvoke([&](const sdbus::Error* error, std::string) {
          const std::lock_guard<std::mutex> lock(mu);
          if (error != nullptr) {
            ++errors[error->getName()];
            if (error->getName() == "org.freedesktop.DBus.Error.Timeout") messages.insert(error->getMessage());
          }
          // Inside the lock and after the error was noted, so the final count comes with complete
          // maps.
          ++finished;
        });
  }
  c->enterEventLoopAsync();
  ASSERT_TRUE(wexa_test::waitUntil([&] { return finished.load() == kPerCaller + 1; }, 30s));
  {
    const std::lock_guard<std::mutex> lock(mu);
    // Looking a missing name up in the map yields 0, which then shows in the failure message
    // instead of an exception.
    EXPECT_EQ(errors["org.freedesktop.DBus.Error.Timeout"], kPerCaller);
    EXPECT_EQ(errors["org.freedesktop.DBus.Error.LimitsExceeded"], 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages.begin()->find("may still be carried out"), std::string::npos) << *messages.begin();
  }
  // The timed-out requests are still the engine's: the caller's places stay
  // taken, so its next request is refused at once, and says nothing was done.
  try {
    (void)post(*p, "flood", "n", "one more");
    ADD_FAILURE() << "a caller whose places are all taken was admitted";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.LimitsExceeded");
    // This text and the one for a timeout must differ, since a client may repeat a refused request
    // without risk of doing it twice, but not one that timed out.
    EXPECT_NE(e.getMessage().find("nothing was done"), std::string::npos) << e.getMessage();
  }
  c->leaveEventLoop();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// The bus announces a connection that left with NameOwnerChanged, and the host cancels that
// caller's registration. Any client can send a signal of the same name, so the host has to go by
// who sent it. The test sends imitations first and then lets the real event happen.
TEST_F(DbusHostTest, ForgedNameOwnerChangedCancelsNobody) {
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  auto listener = bus_.connect();
  engine(*listener)->callMethod("Register").onInterface(kEngineName)
      .withArguments(std::string("chat"), std::string(), std::vector<std::string>{});
  // Noted now, as the signals below have to carry it. The Engine1 proxy above was a temporary, so
  // nothing refers to the connection when it is closed at the end.
  const std::string victim = listener->getUniqueName();

  // Sent to the host's unique name and to everyone, as any caller can.
  auto attacker = bus_.connect();
  auto daemon = sdbus::createProxy(*attacker, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string hostName;
  daemon->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kEngineName))
      .storeResultsTo(hostName);
  // An object under the bus's own path makes the signal agree with a real one in path, interface
  // and member. What it cannot take on is the sender, which the bus itself fills in.
  auto forger = sdbus::createObject(*attacker, "/org/freedesktop/DBus");
  // Once addressed to the host directly and once, with the empty string, as a broadcast, because
  // the two reach a connection by different routes and both have to be ignored.
  for (const std::string& destination : {hostName, std::string()}) {
    sdbus::Signal forged = forger->createSignal("org.freedesktop.DBus", "NameOwnerChanged");
    if (!destination.empty()) forged.setDestination(destination);
    // The three fields are the name, its old owner and its new owner. An empty new owner is how
    // the bus says that a connection is gone.
    forged << victim << victim << std::string();
    forger->emitSignal(forged);
  }
  // A request behind the forged signals: once answered, they were read.
  (void)getByTime(*engine(*attacker));
  // Absence can be checked at once: the request above came from the same connection as the
  // signals, and the bus keeps their order.
  EXPECT_EQ(host.log().find("left the bus"), std::string::npos) << host.log();
#ifdef WEXA_STORE_PATH
  const RunResult observers = run(bus_, {WEXA_STORE_PATH, "--json", "observers"});
  EXPECT_EQ(parseJson(observers.out).size(), 1u) << observers.out << observers.err;
#endif
  // The real one is heard.
  listener.reset();
  EXPECT_TRUE(wexa_test::waitUntil([&] { return host.log().find("left the bus") != std::string::npos; }))
      << host.log();
  EXPECT_EQ(host.stop(), 0);
}

// Texts from other programs may hold control characters and urgency may hold any byte. The test
// sends both and checks that the store can be read back without loss and that the priority stays
// within 0 to 2.
TEST_F(DbusHostTest, DesktopTextsAreStoredEscapedAndUrgencyHasThreeLevels) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  const std::string summary = std::string("bell\x07") + "tab\tescape \x1b[31mred";
  const std::string body = std::string("line\x01two");
  const struct {
    std::string app;
    std::optional<uint8_t> urgency;
    const char* priority;
    const char* type;
  } kCases[] = {
      {"mail", uint8_t{7}, "2", "mail"},
      {"mail", uint8_t{0}, "0", "mail"},
      {"mail", std::nullopt, "1", "mail"},
      {std::string("te\x02rm"), uint8_t{2}, "2", "te\\u0002rm"},
  };
  for (const auto& k : kCases) {
    std::map<std::string, sdbus::Variant> hints;
    // The hint is left out altogether for the row without a value, which is a different message
    // from one with urgency 1.
    if (k.urgency) hints["urgency"] = sdbus::Variant(*k.urgency);
    uint32_t id = 0;
    desktop->callMethod("Notify").onInterface(kDesktopName)
        .withArguments(k.app, uint32_t{0}, std::string(), summary, body, std::vector<std::string>{}, hints,
                       int32_t{-1})
        .storeResultsTo(id);
    EXPECT_NE(id, 0u);
  }
  auto h = history(*c);
  NotificationList stored = list(*h);
  ASSERT_EQ(stored.size(), std::size(kCases));
  // The history answers newest first; turned round, entry i belongs to row i of the table.
  std::reverse(stored.begin(), stored.end());  // oldest first, as posted
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].at("priority"), kCases[i].priority) << i;
    EXPECT_EQ(stored[i].at("type"), kCases[i].type) << i;
    // No category: no subtype, and no placeholder for it.
    EXPECT_EQ(stored[i].count("sub-type") != 0 ? stored[i].at("sub-type") : "", "") << i;
    const Json::Value payload = parseJson(stored[i].at("payload"));
    // Compared after parsing, which undoes the escapes: the reader gets the very bytes that were
    // sent, including the bell and the escape character.
    EXPECT_EQ(payload["summary"].asString(), summary) << i;
    EXPECT_EQ(payload["body"].asString(), body) << i;
    // The payload's urgency is a number, converted to text here so that it can be held against the
    // expected priority. It has to be the level after the adjustment, 2 for the sent 7.
    EXPECT_EQ(payload["urgency"].asString(), kCases[i].priority) << i;
  }
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// Three notifications with different fates: one with a 200 ms timeout, one that never expires and
// one marked transient. Each end has to be announced once, and the history has to hold the first
// two with the way they ended.
TEST_F(DbusHostTest, ExpireTimeoutClosesOnceAndTransientIsNotKept) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  auto watcher = bus_.connect();
  auto signals = sdbus::createProxy(*watcher, kDesktopName, kDesktopPath);
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> closed;
  signals->uponSignal("NotificationClosed").onInterface(kDesktopName).call([&](uint32_t id, uint32_t reason) {
    const std::lock_guard<std::mutex> lock(mu);
    closed.emplace_back(id, reason);
  });
  signals->finishRegistration();
  watcher->enterEventLoopAsync();

  auto c = bus_.connect();
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  // The three things that differ between the notifications are parameters; the returned number is
  // what the desktop protocol's signals and calls refer to.
  const auto notify = [&](int32_t timeout, std::map<std::string, sdbus::Variant> hints, const std::string& summary) {
    uint32_t id = 0;
    desktop->callMethod("Notify").onInterface(kDesktopName)
        .withArguments(std::string("app"), uint32_t{0}, std::string(), summary, std::string(),
                       std::vector<std::string>{}, hints, timeout)
        .storeResultsTo(id);
    return id;
  };
  const uint32_t expiring = notify(200, {}, "expires");
  // In the desktop protocol a timeout of 0 means "does not expire" and -1 leaves it to the server.
  const uint32_t kept = notify(0, {}, "stays");
  const uint32_t transient = notify(-1, {{"transient", sdbus::Variant(true)}}, "passing");
  // The sender of a transient notification gets a proper number like anyone else, although nothing
  // will be found in the history.
  EXPECT_NE(transient, 0u);
  ASSERT_TRUE(wexa_test::waitUntil([&] {
    const std::lock_guard<std::mutex> lock(mu);
    return !closed.empty();
  }));
  // Closing it again, and closing the one that stays: one signal each.
  desktop->callMethod("CloseNotification").onInterface(kDesktopName).withArguments(expiring);
  desktop->callMethod("CloseNotification").onInterface(kDesktopName).withArguments(kept);
  desktop->callMethod("CloseNotification").onInterface(kDesktopName).withArguments(kept);
  ASSERT_TRUE(wexa_test::waitUntil([&] {
    const std::lock_guard<std::mutex> lock(mu);
    return closed.size() >= 2;
  }));
  // A call to the same connection of the host behind the signals: had a
  // second one been sent, it would be queued before the reply.
  watcher->leaveEventLoop();
  std::vector<std::string> caps;
  sdbus::createProxy(*watcher, kDesktopName, kDesktopPath)->callMethod("GetCapabilities").onInterface(kDesktopName)
      .storeResultsTo(caps);
  // Hands the queued signals to the handler one by one. Only after that does the exact comparison
  // mean that no signal too many was sent.
  while (watcher->processPendingRequest()) {
  }
  {
    const std::lock_guard<std::mutex> lock(mu);
    // In this order: the expiry with reason 1, which the test waited for, then the call with
    // reason 3. The repeated calls left no trace.
    EXPECT_EQ(closed, (std::vector<std::pair<uint32_t, uint32_t>>{{expiring, 1}, {kept, 3}}));
  }
  auto h = history(*c);
  std::set<std::string> summaries;
  for (const Notification& n : list(*h)) summaries.insert(parseJson(n.at("payload"))["summary"].asString());
  EXPECT_EQ(summaries, (std::set<std::string>{"expires", "stays"}));
  // The host ends its own notifications as a monitored daemon's are ended:
  // the expiry EXPIRED, the call CLOSED, each with the reason.
  std::map<std::string, std::pair<std::string, int>> ends;
  // The signal may be sent before the new state has reached the store, so the history is read
  // again until it shows. The map is cleared each time, as an entry of an earlier try would hide a
  // notification that went missing.
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    ends.clear();
    for (const Notification& n : list(*h)) {
      const Json::Value payload = parseJson(n.at("payload"));
      ends[payload["summary"].asString()] = {n.at("state"), payload["close-reason"].asInt()};
    }
    return ends["expires"].first == "EXPIRED";
  })) << host.log();
  EXPECT_EQ(ends["expires"], (std::pair<std::string, int>{"EXPIRED", 1}));
  EXPECT_EQ(ends["stays"], (std::pair<std::string, int>{"CLOSED", 3}));
  EXPECT_EQ(host.stop(), 0) << host.log();
}


// A display daemon of the test's own: it owns org.freedesktop.Notifications
// (replacing its owner when asked to), answers Notify with ids from 1000 on
// and CloseNotification with NotificationClosed(id, 3), on its own thread.
// While held it keeps its answers to Notify until released.
class TestDaemon {
 public:
  explicit TestDaemon(const PrivateBus& bus, bool replace = false) : connection_(bus.connect()) {
    object_ = sdbus::createObject(*connection_, kDesktopPath);
    // Takes the asynchronous form, with a Result object in place of a return value, because the
    // answer may have to be given long after this handler has returned. The Result can be kept and
    // used later from another thread.
    object_->registerMethod("Notify").onInterface(kDesktopName)
        .implementedAs([this](sdbus::Result<uint32_t>&& result, std::string, uint32_t replacesId, std::string,
                              std::string, std::string, std::vector<std::string>, std::map<std::string, sdbus::Variant>,
                              int32_t) {
          // A replaced id is handed back as it came, whether or not this daemon ever gave it out.
          // The restart test depends on that. Only a new notification moves the counter: the first
          // gets 1000, a replacement of 1000 gets 1000, the next new one 1001.
          const uint32_t id = replacesId != 0 ? replacesId : nextId_++;
          const std::lock_guard<std::mutex> lock(mu_);
          if (!held_) return result.returnResults(id);
          waiting_.emplace_back(std::move(result), id);
        });
    // Emits the signal without looking the id up; reason 3 is the protocol's "closed by a call".
    object_->registerMethod("CloseNotification").onInterface(kDesktopName).implementedAs([this](uint32_t id) {
      object_->emitSignal("NotificationClosed").onInterface(kDesktopName).withArguments(id, uint32_t{3});
    });
    object_->registerMethod("GetCapabilities").onInterface(kDesktopName).implementedAs([] {
      return std::vector<std::string>{"body", "actions"};
    });
    object_->registerMethod("GetServerInformation").onInterface(kDesktopName).implementedAs([] {
      return std::tuple<std::string, std::string, std::string, std::string>{"test-daemon", "tests", "1", "1.2"};
    });
    object_->registerSignal("NotificationClosed").onInterface(kDesktopName).withParameters<uint32_t, uint32_t>();
    object_->registerSignal("ActionInvoked").onInterface(kDesktopName).withParameters<uint32_t, std::string>();
    object_->finishRegistration();
    // The name is asked for when the methods are already registered, so the first caller that
    // finds the name finds Notify too. It also comes before the event loop starts, which allows a
    // simple blocking call.
    auto daemon = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t reply = 0;
    // The flags are those of the D-Bus standard: 4 for "do not queue" and 2 for "replace the
    // owner". Without the 4, a refused daemon would stand in the queue and get the name later,
    // unnoticed by owns().
    daemon->callMethod("RequestName").onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kDesktopName), uint32_t{replace ? 2u | 4u : 4u}).storeResultsTo(reply);
    // 1 is the answer for "now the owner". The value tells how the request went at the start and
    // is not updated when someone else takes the name over.
    owns_ = reply == 1;
    connection_->enterEventLoopAsync();
  }
  // Ends the thread before the members its handlers use are destroyed. Closing the connection
  // afterwards frees the name, which is how a test makes the daemon leave the bus.
  ~TestDaemon() { connection_->leaveEventLoop(); }
  [[nodiscard]] bool owns() const { return owns_; }
  void invoke(uint32_t id, const std::string& key) {
    object_->emitSignal("ActionInvoked").onInterface(kDesktopName).withArguments(id, key);
  }
  void close(uint32_t id, uint32_t reason) {
    object_->emitSignal("NotificationClosed").onInterface(kDesktopName).withArguments(id, reason);
  }
  // From now on calls to Notify are accepted and numbered but not answered. Their senders, and
  // whoever watches the bus, wait until release().
  void hold() {
    const std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  // Tells a test that the calls it sent have really arrived, which is the condition for starting
  // the next step.
  [[nodiscard]] std::size_t heldCount() {
    const std::lock_guard<std::mutex> lock(mu_);
    return waiting_.size();
  }
  // Takes the waiting answers out under the lock and sends them after it was released, so a call
  // arriving meanwhile is not held up. Such a call is answered at once and may get ahead of the
  // older ones.
  void release() {
    std::vector<std::pair<sdbus::Result<uint32_t>, uint32_t>> waiting;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
      waiting.swap(waiting_);
    }
    for (auto& [result, id] : waiting) result.returnResults(id);
  }
  // The number of the newest notification that was not a replacement; 999 when there has been
  // none.
  [[nodiscard]] uint32_t lastId() const { return nextId_ - 1; }

 private:
  // Declared before the object that lives on it and hence destroyed after it.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  // Counted up on the event loop's thread and read by lastId() on the test's, hence atomic.
  std::atomic<uint32_t> nextId_{1000};
  bool owns_ = false;
  std::mutex mu_;
  bool held_ = false;
  // The answers held back, each with the number already chosen for it, in order of arrival.
  std::vector<std::pair<sdbus::Result<uint32_t>, uint32_t>> waiting_;
};


// In this mode the host looks on while another program shows the notifications. The test goes
// through a full round: no daemon, a daemon that shows, replaces, closes and reports an action,
// its departure, and a new one in its place.
TEST_F(DbusHostTest, MonitorKeepsWhatTheDisplayDaemonShowsAndNeverAnswersForIt) {
  Host host(bus_, {"--monitor"});
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(wexa_test::waitUntil([&] { return host.log().find("no display daemon owns") != std::string::npos; }))
      << host.log();
  // Without a daemon nobody answers: the host does not take its place.
  const RunResult unanswered = run(bus_, {"notify-send", "--app-name=mail", "nobody shows this"});
  EXPECT_NE(unanswered.exitCode, 0);

  auto c = bus_.connect();
  auto h = history(*c);
  // Waits for at least n entries and returns the last list read, also when the time ran out.
  // Callers compare the size again, so that one entry too many is a failure as well. The wait is
  // needed since the monitor stores after the sender already has its answer.
  const auto stored = [&](std::size_t n) {
    NotificationList found;
    EXPECT_TRUE(wexa_test::waitUntil([&] {
      found = list(*h);
      return found.size() >= n;
    }));
    return found;
  };
  {
    TestDaemon daemon(bus_);
    ASSERT_TRUE(daemon.owns());
    ASSERT_TRUE(wexa_test::waitUntil([&] { return host.log().find("the display daemon :") != std::string::npos; }))
        << host.log();
    const RunResult shown = run(bus_, {"notify-send", "--print-id", "--app-name=mail", "--urgency=critical",
                                       "--category=email.arrived", "Build finished", "All 42 tests passed"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // The first number TestDaemon gives out, so the answer came from it and not from the host.
    EXPECT_EQ(trimmed(shown.out), "1000");
    NotificationList found = stored(1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("type"), "mail");
    EXPECT_EQ(found[0].at("sub-type"), "email.arrived");
    EXPECT_EQ(found[0].at("priority"), "2");
    Json::Value payload = parseJson(found[0].at("payload"));
    EXPECT_EQ(payload["summary"].asString(), "Build finished");
    // The number is in the daemon's answer and not in the call. Finding it in the payload shows
    // that the monitor put the two messages together.
    EXPECT_EQ(payload["daemon-id"].asUInt(), 1000u);
    const std::string engineId = found[0].at("notification-id");

    // The daemon's replacement and its close follow the same notification.
    const RunResult replaced =
        run(bus_, {"notify-send", "--replace-id=1000", "--app-name=mail", "Build finished", "1 test failed"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_TRUE(wexa_test::waitUntil([&] {
      const NotificationList now = list(*h);
      return now.size() == 1 && parseJson(now[0].at("payload"))["body"].asString() == "1 test failed";
    })) << host.log();
    sdbus::createProxy(*c, kDesktopName, kDesktopPath)->callMethod("CloseNotification").onInterface(kDesktopName)
        .withArguments(uint32_t{1000});
    // Looked up by the engine's id from before the replacement, which proves that the close went
    // to the same entry.
    EXPECT_TRUE(wexa_test::waitUntil([&] { return historyGet(*h, {engineId}).at(0).at("state") == "CLOSED"; }));
    const RunResult second = run(bus_, {"notify-send", "--print-id", "--app-name=chat", "Ping"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // The action is announced by the daemon alone; the monitor has to find the right entry by the
    // number.
    daemon.invoke(static_cast<uint32_t>(std::stoul(trimmed(second.out))), "default");
    EXPECT_TRUE(wexa_test::waitUntil([&] {
      const NotificationList chat = list(*h, {{"type", "chat"}});
      return chat.size() == 1 && chat[0].at("state") == "ACTED";
    }));
  }
  // The daemon stops; a new one starts later and is followed too.
  ASSERT_TRUE(wexa_test::waitUntil([&] {
    const std::string log = host.log();
    return log.find("no display daemon owns") != log.rfind("no display daemon owns");
  })) << host.log();
  // Its numbers start at 1000 again, like those of the daemon before it. The new notification must
  // still become an entry of its own.
  TestDaemon next(bus_);
  ASSERT_TRUE(next.owns());
  ASSERT_EQ(run(bus_, {"notify-send", "--app-name=later", "After a restart"}).exitCode, 0);
  EXPECT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "later"}}).size() == 1; })) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// The ids of the notifications of one application, by summary, and their
// states and payloads as History1 lists them.
struct Kept {
  std::string id, state;
  Json::Value payload;
};
// A later list entry with the same summary overwrites an earlier one, so the tests give each
// notification a summary of its own where they count or compare.
std::map<std::string, Kept> keptBySummary(const NotificationList& list) {
  std::map<std::string, Kept> out;
  for (const Notification& n : list) {
    Json::Value payload = parseJson(n.at("payload"));
    out[payload["summary"].asString()] = Kept{n.at("notification-id"), n.at("state"), payload};
  }
  return out;
}

// Many ends at once and every kind of end. An action is worth more than the close that follows it:
// the state stays ACTED, while the reason of the close is noted in the payload beside it.
TEST_F(DbusHostTest, MonitorKeepsEveryEndOfABurstAndTheActionBeforeAClose) {
  Host host(bus_, {"--monitor"});
  ASSERT_TRUE(host.ready()) << host.log();
  TestDaemon daemon(bus_);
  ASSERT_TRUE(daemon.owns());
  ASSERT_TRUE(wexa_test::waitUntil([&] { return host.log().find("the display daemon :") != std::string::npos; }));
  auto c = bus_.connect();
  auto h = history(*c);

  // A screenful closed at once, as a daemon's "close all" does.
  constexpr uint32_t kBurst = 1000;
  RawNotifier client(bus_);
  // RawNotifier does not wait for answers, which makes a thousand calls arrive as one burst.
  for (uint32_t i = 0; i < kBurst; ++i) ASSERT_TRUE(client.notify(kDesktopName, "burst", "n" + std::to_string(i), ""));
  ASSERT_TRUE(client.flush());
  ASSERT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "burst"}}).size() == kBurst; }, 120s)) << host.log();
  // Numbers 1000 to 1999 were given out and no others, so the loop below closes exactly the
  // notifications of the burst.
  ASSERT_EQ(daemon.lastId(), 1000 + kBurst - 1);
  for (uint32_t i = 0; i < kBurst; ++i) daemon.close(1000 + i, 2);

  // Every end a daemon gives, and an action followed by its close.
  const struct {
    const char* summary;
    std::vector<std::pair<std::string, uint32_t>> events;  // ("close", reason) or (action key, 0)
    const char* state;
    const char* action;  // "" when none
    int reason;          // 0 when none
  } kCases[] = {
      {"expired", {{"close", 1}}, "EXPIRED", "", 1},
      {"dismissed", {{"close", 2}}, "DISMISSED", "", 2},
      {"closed by a call", {{"close", 3}}, "CLOSED", "", 3},
      {"undefined reason", {{"close", 4}}, "CLOSED", "", 4},
      {"acted then closed", {{"open", 0}, {"close", 2}}, "ACTED", "open", 2},
      {"acted then expired", {{"default", 0}, {"close", 1}}, "ACTED", "default", 1},
      {"acted, still shown", {{"reply", 0}}, "ACTED", "reply", 0},
  };
  // The numbers are predicted instead of read, since this client never looks at its answers. They
  // follow the burst: 2000 for the first row, 2001 for the second.
  uint32_t next = 1000 + kBurst;
  std::vector<uint32_t> ids;
  for (const auto& k : kCases) {
    ASSERT_TRUE(client.notify(kDesktopName, "ends", k.summary, ""));
    ids.push_back(next++);
  }
  ASSERT_TRUE(client.flush());
  ASSERT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "ends"}}).size() == std::size(kCases); }, 120s))
      << host.log();
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    for (const auto& [event, reason] : kCases[i].events) {
      if (event == "close") {
        daemon.close(ids[i], reason);
      } else {
        daemon.invoke(ids[i], event);
      }
    }
  }
  // Asks for the type and the new state together, so the count reaches 1000 only when no close was
  // lost. The message on failure says how many are still NEW.
  ASSERT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "burst"}, {"state", "DISMISSED"}}).size() == kBurst; },
                                   120s))
      << list(*h, {{"type", "burst"}, {"state", "NEW"}}).size() << " stay NEW\n"
      << host.log();
  std::map<std::string, Kept> ends;
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    ends = keptBySummary(list(*h, {{"type", "ends"}}));
    return ends["acted then expired"].payload["close-reason"].asInt() == 1;
  }, 60s));
  for (const auto& k : kCases) {
    // A missing summary gives an empty Kept here, and the comparisons below then report it by
    // name.
    const Kept& kept = ends[k.summary];
    EXPECT_EQ(kept.state, k.state) << k.summary;
    EXPECT_EQ(kept.payload["action"].asString(), k.action) << k.summary;
    EXPECT_EQ(kept.payload["close-reason"].asInt(), k.reason) << k.summary;
  }
  EXPECT_EQ(host.log().find("was not kept"), std::string::npos) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// The monitor has to remember a call until its answer comes, and its memory for that is bounded.
// One client fills it with calls that will never be answered; the calls of another, waiting at the
// same time, must survive.
TEST_F(DbusHostTest, UnansweredFloodPushesOutOnlyItsOwnCalls) {
  Host host(bus_, {"--monitor"});
  ASSERT_TRUE(host.ready()) << host.log();
  TestDaemon daemon(bus_);
  ASSERT_TRUE(daemon.owns());
  ASSERT_TRUE(wexa_test::waitUntil([&] { return host.log().find("the display daemon :") != std::string::npos; }));
  // The victim's unique name sorts before the flooder's.
  RawNotifier victim(bus_);
  RawNotifier flooder(bus_);
  // With the answers held back, the victim's calls stay open in the monitor for as long as the
  // test needs.
  daemon.hold();
  constexpr std::size_t kVictims = 40;
  for (std::size_t i = 0; i < kVictims; ++i) ASSERT_TRUE(victim.notify(kDesktopName, "victim", "v" + std::to_string(i), ""));
  ASSERT_TRUE(victim.flush());
  // All 40 have reached the daemon before the flood begins, so they are the oldest open calls and
  // the first to go if age alone decided.
  ASSERT_TRUE(wexa_test::waitUntil([&] { return daemon.heldCount() == kVictims; }));
  // Calls that nobody ever answers, more than the monitor keeps waiting,
  // while the victim's wait for the daemon.
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(flooder.notify(flooder.uniqueName(), "flood", "never answered", ""));
  // Proves that the bus has passed on all 6000 before the victim's answers are let go. Released
  // earlier, they could be matched while there was still room.
  ASSERT_TRUE(flooder.roundTrip());
  daemon.release();
  auto c = bus_.connect();
  auto h = history(*c);
  EXPECT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "victim"}}).size() == kVictims; })) << host.log();
  EXPECT_TRUE(list(*h, {{"type", "flood"}}).empty());
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// Two edge cases of the monitor: calls whose sender wants no answer, for which the daemon's number
// cannot be learned, and a notification larger than the monitor keeps, which is shortened and
// marked instead of dropped.
TEST_F(DbusHostTest, MonitorKeepsWhatIsSentWithoutAnswerAndCutsWhatIsOverTheBounds) {
  Host host(bus_, {"--monitor"});
  ASSERT_TRUE(host.ready()) << host.log();
  TestDaemon daemon(bus_);
  ASSERT_TRUE(daemon.owns());
  ASSERT_TRUE(wexa_test::waitUntil([&] { return host.log().find("the display daemon :") != std::string::npos; }));
  RawNotifier client(bus_);
  // Without an expected reply there is nothing to wait for, and the monitor has to keep these from
  // the call alone.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.notify(kDesktopName, "quiet", "fire and forget " + std::to_string(i), "", /*expectReply=*/false));
  }
  // Sent elsewhere: not a notification of the daemon.
  ASSERT_TRUE(client.notify(client.uniqueName(), "quiet", "to nobody", "", false));
  const std::string body = "\xc3\xa9" + std::string(39998, 'x');  // 40 000 bytes, a two-byte character first
  // 70 hints and a body of 40 000 bytes: both exceed their bounds, so both must be named as cut.
  ASSERT_TRUE(client.notify(kDesktopName, "big", "long", body, true, 70));
  ASSERT_TRUE(client.flush());
  auto c = bus_.connect();
  auto h = history(*c);
  ASSERT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "big"}}).size() == 1; })) << host.log();
  ASSERT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "quiet"}}).size() == 3; })) << host.log();
  for (const Notification& n : list(*h, {{"type", "quiet"}})) {
    const Json::Value payload = parseJson(n.at("payload"));
    EXPECT_NE(payload["summary"].asString(), "to nobody");
    EXPECT_FALSE(payload.isMember("daemon-id"));  // the daemon said none
  }
  const Json::Value big = parseJson(list(*h, {{"type", "big"}}).at(0).at("payload"));
  // 32 768 bytes remain: the two of the first character and 32 766 of the x's. The text has to be
  // cut by bytes, since a count of characters would leave one byte more.
  EXPECT_EQ(big["body"].asString().size(), 32u * 1024);
  EXPECT_EQ(big["body"].asString().substr(0, 2), "\xc3\xa9");
  EXPECT_EQ(big["hints"].size(), 64u);
  // The list names the shortened fields in this order; the summary fitted and is not in it.
  EXPECT_EQ(big["cut"], parseJson(R"(["body","hints"])"));
  // The three quiet calls took 1000 to 1002 although nobody heard the answers, and the one sent
  // elsewhere never reached the daemon. The big one therefore has 1003, which is also the last.
  EXPECT_EQ(big["daemon-id"].asUInt(), daemon.lastId());
  EXPECT_NE(host.log().find("30 dbus-host Monitor: a notification of big was over the bounds: kept with its body, hints cut"),
            std::string::npos)
      << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// The link between a daemon's number and a stored entry must outlive the monitor, but not the
// daemon. The first half restarts the host under a running daemon; the second restarts the daemon,
// whose equal numbers then mean other notifications.
TEST_F(DbusHostTest, RestartedMonitorFollowsWhatTheDaemonStillShows) {
  auto c = bus_.connect();
  auto h = history(*c);
  // Held by pointer so that it can be ended and replaced in the middle of the test.
  auto daemon = std::make_unique<TestDaemon>(bus_);
  ASSERT_TRUE(daemon->owns());
  const auto send = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"notify-send", "--print-id", "--app-name=dl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(bus_, argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return trimmed(r.out);
  };
  std::string download, other;
  {
    Host first(bus_, {"--monitor"}, "first.log");
    ASSERT_TRUE(first.ready()) << first.log();
    ASSERT_TRUE(wexa_test::waitUntil([&] { return first.log().find("the display daemon :") != std::string::npos; }));
    download = send({"Download 10%"});
    other = send({"Other"});
    // Both have to be in the history before the host is stopped, as the next host has nothing else
    // to learn them from.
    ASSERT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "dl"}}).size() == 2; })) << first.log();
    ASSERT_EQ(first.stop(), 0) << first.log();
  }
  // A log of its own: the waits below look for lines that the first host may have written as well.
  Host second(bus_, {"--monitor"}, "second.log");
  ASSERT_TRUE(second.ready()) << second.log();
  ASSERT_TRUE(wexa_test::waitUntil([&] {
    return second.log().find("the history holds 2 notifications that :") != std::string::npos;
  })) << second.log();
  // The daemon returns the same number, and the new host has to find the old entry through it.
  EXPECT_EQ(send({"--replace-id=" + download, "Download 100%"}), download);
  daemon->close(static_cast<uint32_t>(std::stoul(other)), 2);
  std::map<std::string, Kept> kept;
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    kept = keptBySummary(list(*h, {{"type", "dl"}}));
    // Two summaries, not three: the first download entry was changed and no other was added. The
    // close went to the entry stored under the host before.
    return kept.size() == 2 && kept.count("Download 100%") == 1 && kept["Other"].state == "DISMISSED";
  })) << second.log();
  EXPECT_EQ(kept.count("Download 10%"), 0u);

  // A daemon that starts anew hands its ids out again: they are its own.
  daemon.reset();
  daemon = std::make_unique<TestDaemon>(bus_);
  ASSERT_TRUE(daemon->owns());
  // The line stands in the log once for each daemon found, so two different positions mean that
  // the new one was noticed. A notification sent earlier might still be counted towards the old
  // daemon.
  ASSERT_TRUE(wexa_test::waitUntil([&] {
    const std::string log = second.log();
    return log.find("the display daemon :") != log.rfind("the display daemon :");
  })) << second.log();
  // The new daemon answers with the number it was asked to replace. For the sender all looks as
  // before, but in the history it must not touch the entry of the former daemon.
  EXPECT_EQ(send({"--replace-id=" + download, "New daemon"}), download);
  ASSERT_TRUE(wexa_test::waitUntil([&] { return list(*h, {{"type", "dl"}}).size() == 3; })) << second.log();
  daemon->close(static_cast<uint32_t>(std::stoul(download)), 1);
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    kept = keptBySummary(list(*h, {{"type", "dl"}}));
    return kept["New daemon"].state == "EXPIRED";
  })) << second.log();
  // Same number, former daemon: its entry is neither changed by the replacement nor ended by the
  // close.
  EXPECT_EQ(kept["Download 100%"].state, "NEW");
  EXPECT_EQ(second.stop(), 0) << second.log();
}

// Covers how the host serves the desktop name without standing in the way of a real display
// daemon: it waits before taking it, gives it up when someone asks, lets itself be replaced, and
// returns when the other has left.
TEST_F(DbusHostTest, FreedesktopNeverKeepsADisplayDaemonOut) {
  auto c = bus_.connect();
  auto busDaemon = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // The bus answers a question for the owner of a free name with an error; caught here, it becomes
  // the empty string.
  const auto ownerOfDesktop = [&] {
    std::string owner;
    try {
      busDaemon->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus")
          .withArguments(std::string(kDesktopName)).storeResultsTo(owner);
    } catch (const sdbus::Error&) {
    }
    return owner;
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  constexpr char kServing[] = "no display daemon shows notifications: serving org.freedesktop.Notifications";
  {
    // Within the grace a daemon that asks without replacing gets the name.
    Host host(bus_, {"--freedesktop", "--desktop-grace-ms", "60000"}, "grace.log");
    ASSERT_TRUE(host.ready()) << host.log();
    TestDaemon daemon(bus_);
    EXPECT_TRUE(daemon.owns()) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.log();
  }
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  const std::string own = ownerOfDesktop();
  ASSERT_FALSE(own.empty());
  {
    // A daemon that asks without replacing fails once; the host gives the
    // name up, and the daemon's next try has it.
    TestDaemon refused(bus_);
    EXPECT_FALSE(refused.owns());
    ASSERT_TRUE(wexa_test::waitUntil([&] {
      return host.log().find("asked for org.freedesktop.Notifications: giving it up") != std::string::npos;
    })) << host.log();
    // The log line announces the intention; that the name is really free is asked of the bus.
    ASSERT_TRUE(wexa_test::waitUntil([&] { return ownerOfDesktop().empty(); }));
  }
  {
    TestDaemon retried(bus_);
    EXPECT_TRUE(retried.owns()) << host.log();
  }
  // The daemon that took over has left: the host serves the name again,
  // once its wait after giving the name up is over (the test does not wait
  // for it: a daemon that replaces shows the same).
  {
    TestDaemon replacing(bus_, /*replace=*/true);
    ASSERT_TRUE(replacing.owns());
  }
  // Still once: the host has not hurried back to the name between the visits of other daemons.
  EXPECT_EQ(count(host.log(), kServing), 1u) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();

  Host again(bus_, {"--freedesktop"}, "again.log");
  ASSERT_TRUE(again.ready()) << again.log();
  {
    TestDaemon replacing(bus_, /*replace=*/true);
    ASSERT_TRUE(replacing.owns());
    ASSERT_TRUE(wexa_test::waitUntil([&] { return again.log().find("took org.freedesktop.Notifications over") !=
                                                  std::string::npos; }))
        << again.log();
  }
  // One line from the start and a second from the return after the replacing daemon left.
  EXPECT_TRUE(wexa_test::waitUntil([&] { return count(again.log(), kServing) == 2; })) << again.log();
  const RunResult shown = run(bus_, {"notify-send", "--app-name=after", "shown by nobody, kept by the host"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(again.stop(), 0) << again.log();
}

// A display daemon may be installed without running, to be started by the bus on the first call.
// Were the host to take the name, that start would never happen. The service file's mere presence
// has to hold it back.
TEST(DbusHostActivationTest, FreedesktopNeverOwnsTheNameOfAnInstalledDaemon) {
  wexa_test::TempDir services;
  // The command would fail if it were run; what counts is that the bus lists the name as one it
  // can start.
  std::ofstream(services.file("org.example.display.service"))
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
  PrivateBus bus(services.path());
  ASSERT_FALSE(bus.address().empty());
  Host host(bus, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  EXPECT_TRUE(wexa_test::waitUntil([&] {
    return host.log().find("a display daemon is installed for org.freedesktop.Notifications") != std::string::npos;
  })) << host.log();
  EXPECT_EQ(host.log().find("serving org.freedesktop.Notifications"), std::string::npos) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

// When a display daemon takes the name over, the host goes on as a monitor. The history has to
// continue without a gap: one notification stored while serving, one while watching.
TEST_F(DbusHostTest, FreedesktopStepsAsideForADisplayDaemonAndKeepsItsHistory) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_EQ(run(bus_, {"notify-send", "--app-name=before", "kept by the host"}).exitCode, 0);
  TestDaemon daemon(bus_, /*replace=*/true);
  ASSERT_TRUE(daemon.owns());
  // The next notification is sent only after the host has noticed the change, so that it is
  // watching by then.
  ASSERT_TRUE(wexa_test::waitUntil([&] { return host.log().find("took org.freedesktop.Notifications over") !=
                                                std::string::npos; }))
      << host.log();
  const RunResult shown = run(bus_, {"notify-send", "--print-id", "--app-name=after", "shown by the daemon"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(trimmed(shown.out), "1000");  // the daemon's answer, not the host's
  auto c = bus_.connect();
  auto h = history(*c);
  EXPECT_TRUE(wexa_test::waitUntil([&] { return list(*h).size() == 2; })) << host.log();
  // Exactly one entry: the host has not stored it both as server and as monitor.
  EXPECT_EQ(list(*h, {{"type", "after"}}).size(), 1u);
  EXPECT_EQ(host.stop(), 0) << host.log();
}


#ifdef WEXA_HISTORY_PATH
// Goes through the commands of wexa-history in the three situations it can meet: with a running
// host, on the store of a host that ended properly, and on that of a host that was killed. Reading
// has to work in each of them, changing only with a host.
TEST_F(DbusHostTest, HistoryCommandWorksWithTheHostAndOnTheBareStore) {
  const auto history = [&](std::vector<std::string> args) {
    args.insert(args.begin(), WEXA_HISTORY_PATH);
    return run(bus_, args);
  };
  const auto jsonList = [&](std::vector<std::string> args) {
    // The fixed words are put in front, so a caller passes just the filters.
    args.insert(args.begin(), {"--json", "list"});
    const RunResult r = history(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parseJson(r.out);
  };
  EXPECT_EQ(trimmed(history({"--version"}).out), "wexa-history " WEXACLIENT_VERSION_STRING);
  EXPECT_EQ(history({"no-such-command"}).exitCode, 2);

  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  for (const std::vector<std::string>& n : {
           std::vector<std::string>{"--app-name=mail", "--urgency=critical", "Build finished", "All passed"},
           {"--app-name=mail", "Invoice", "Due Friday"},
           {"--app-name=chat", "--urgency=low", "--category=im.received", "Ping"}}) {
    std::vector<std::string> argv{"notify-send"};
    argv.insert(argv.end(), n.begin(), n.end());
    ASSERT_EQ(run(bus_, argv).exitCode, 0);
  }
  Json::Value all = jsonList({});
  ASSERT_EQ(all.size(), 3u) << all;
  EXPECT_EQ(all[0]["summary"].asString(), "Ping");  // newest first
  EXPECT_EQ(all[0]["category"].asString(), "im.received");
  EXPECT_EQ(all[0]["urgency"].asString(), "low");
  const struct {
    // Each row is one filter and the number of entries it leaves of the three. The limit is tested
    // with fewer than there are, the dates with one bound that takes in everything and one that
    // takes in nothing.
    std::vector<std::string> filter;
    unsigned count;
  } kFilters[] = {
      {{"--app", "mail"}, 2}, {{"--urgency", "critical"}, 1}, {{"--text", "Friday"}, 1},
      {{"--category", "im.received"}, 1}, {{"--limit", "2"}, 2}, {{"--since", "1h"}, 3}, {{"--until", "2000-01-01"}, 0},
  };
  for (const auto& k : kFilters) EXPECT_EQ(jsonList(k.filter).size(), k.count) << k.filter[0];
  const std::string ping = all[0]["notificationId"].asString();
  const RunResult shown = history({"--json", "show", ping});
  EXPECT_EQ(parseJson(shown.out)["summary"].asString(), "Ping") << shown.err;

  ASSERT_EQ(history({"mark-read", ping}).exitCode, 0);
  EXPECT_EQ(jsonList({"--state", "READ"}).size(), 1u);
  ASSERT_EQ(history({"mark-read", "--app", "mail"}).exitCode, 0);
  const Json::Value counted = parseJson(history({"--json", "count"}).out);
  EXPECT_EQ(counted["total"].asUInt(), 3u) << counted;
  // The two of the application mail were marked by name; the one of chat was marked by its id and
  // is counted under its own application.
  EXPECT_EQ(counted["applications"]["mail"]["READ"].asUInt(), 2u) << counted;

  // A deletion asks first; without a terminal to ask on it needs --yes.
  const RunResult asked = history({"delete", ping});
  EXPECT_EQ(asked.exitCode, 1);
  EXPECT_NE(asked.err.find("--yes"), std::string::npos) << asked.err;
  // The refused deletion must have left everything in place.
  EXPECT_EQ(jsonList({}).size(), 3u);
  ASSERT_EQ(history({"delete", "--yes", ping}).exitCode, 0);
  EXPECT_EQ(jsonList({}).size(), 2u);

  // follow prints what arrives.
  {
    const std::string out = bus_.dir().file("follow.out");
    const std::string err = bus_.dir().file("follow.err");
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Runs beside the test and never ends by itself; the destructor of Process kills it at the end
    // of the block.
    Process follow({WEXA_HISTORY_PATH, "--json", "follow"}, bus_.environment(), outFd, errFd);
    ::close(outFd);
    ::close(errFd);
    // The message on the error output says that the command is listening. A notification sent
    // before would not be printed, and the wait below would run out.
    ASSERT_TRUE(wexa_test::waitUntil([&] { return readFile(err).find("following") != std::string::npos; }))
        << readFile(err);
    ASSERT_EQ(run(bus_, {"notify-send", "--app-name=build", "Live one"}).exitCode, 0);
    EXPECT_TRUE(wexa_test::waitUntil([&] { return readFile(out).find("Live one") != std::string::npos; }))
        << readFile(out) << readFile(err);
    // The whole output is parsed as one object, which fits because one notification arrived.
    EXPECT_EQ(parseJson(readFile(out))["application"].asString(), "build");
  }
  const RunResult exported = history({"export"});
  // One line for each entry, the oldest first, the other way round than list: of the first three
  // the chat entry was deleted, and the live one was added.
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 3) << exported.out;
  EXPECT_EQ(parseJson(exported.out.substr(0, exported.out.find('\n')))["summary"].asString(), "Build finished");
  ASSERT_EQ(host.stop(), 0) << host.log();

  // No host: the store is read, and never written. The host that stopped
  // left it one file, its write-ahead log copied in.
  const std::string store = bus_.dir().file("data/Zendrel/VOSK/DUVData.db");
  EXPECT_FALSE(std::filesystem::exists(store + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(store + "-shm"));
  // The bytes of the store before the bare commands; compared again after them, they show that
  // nothing was written, not even by the refused change.
  const std::string before = readFile(store);
  ASSERT_FALSE(before.empty());
  Json::Value bare = jsonList({});
  ASSERT_EQ(bare.size(), 3u) << bare;
  EXPECT_EQ(bare[0]["summary"].asString(), "Live one");
  EXPECT_EQ(jsonList({"--app", "mail", "--state", "READ"}).size(), 2u);
  EXPECT_EQ(parseJson(history({"--json", "count"}).out)["total"].asUInt(), 3u);
  const std::string lines = history({"export"}).out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  const RunResult refused = history({"mark-read", "--all"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("needs a running wexa-dbus-host"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile(store), before);

  // A host killed with its newest commit still in the log: the bare store
  // reads it through the log.
  {
    Host killed(bus_, {"--freedesktop"});
    ASSERT_TRUE(killed.ready()) << killed.log();
    ASSERT_EQ(run(bus_, {"notify-send", "--app-name=build", "After the kill"}).exitCode, 0);
    // Killing comes only after the entry can be read through the host, so it was committed and has
    // to be found afterwards.
    ASSERT_TRUE(wexa_test::waitUntil([&] { return jsonList({}).size() == 4; })) << killed.log();
    (void)killed.stop(SIGKILL);
  }
  // No orderly end, so the log beside the store was left behind. Its size shows that there was
  // something in it that the reader has to take from there.
  ASSERT_TRUE(std::filesystem::exists(store + "-wal"));
  EXPECT_GT(std::filesystem::file_size(store + "-wal"), 0u);
  const Json::Value afterKill = jsonList({});
  ASSERT_EQ(afterKill.size(), 4u) << afterKill;
  EXPECT_EQ(afterKill[0]["summary"].asString(), "After the kill");

  // Clearing is a change and needs a host; this one also has to open the store the killed host
  // left.
  Host again(bus_, {});
  ASSERT_TRUE(again.ready()) << again.log();
  ASSERT_EQ(history({"clear", "--yes"}).exitCode, 0);
  EXPECT_EQ(jsonList({}).size(), 0u);
  EXPECT_EQ(again.stop(), 0);
}
#endif


// About what the command understands and what it tells its user: hints for mistyped commands, the
// search by words, the preview of a deletion, the full display of one entry and the reasons given
// by follow.
TEST_F(DbusHostTest, HistoryCommandMatchesWordsAndSaysWhatItDoes) {
  const auto history = [&](std::vector<std::string> args) {
    args.insert(args.begin(), WEXA_HISTORY_PATH);
    return run(bus_, args);
  };
  const auto count = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--json", "list"});
    const RunResult r = history(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parseJson(r.out).size();
  };
  // Commands it does not know are named; with neither host nor store, a
  // change says it needs the host.
  const RunResult unknown = history({"lsit"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("no command lsit; did you mean list?"), std::string::npos) << unknown.err;
  const RunResult help = history({"help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("mark-read"), std::string::npos) << help.out;
  // None of these can work on a store alone, and here there is not even a store yet. The answer
  // has to be the hint about the host, not an error about a missing file.
  for (const std::vector<std::string>& change : {std::vector<std::string>{"mark-read", "--all"},
                                                 {"delete", "--yes", "{X}"}, {"follow"}}) {
    const RunResult r = history(change);
    EXPECT_EQ(r.exitCode, 1) << change[0];
    EXPECT_NE(r.err.find("needs a running wexa-dbus-host"), std::string::npos) << change[0] << ": " << r.err;
  }

  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
  // Each notification carries an icon name, an action and a hint with known texts. Those let the
  // search show which fields it leaves out.
  const auto notify = [&](const std::string& app, const std::string& summary, const std::string& body,
                          uint32_t replaces = 0) {
    uint32_t id = 0;
    desktop->callMethod("Notify").onInterface(kDesktopName)
        .withArguments(app, replaces, std::string("mail-unread"), summary, body,
                       std::vector<std::string>{"open", "Open"},
                       std::map<std::string, sdbus::Variant>{{"x-kind", sdbus::Variant(std::string("bill"))}},
                       int32_t{-1})
        .storeResultsTo(id);
    return id;
  };
  notify("mail", "Invoice 42", "Due Friday");
  notify("mail", "invoice reminder", "pay it");
  notify("desktop", "Theme", "the icon theme changed");
  notify("greetings", "Straße", "Grüße");
  // The search compares the beginnings of words, without regard to case, in summary and body.
  // "voice" is inside "Invoice" but begins no word, so it finds nothing. "friday invoice" matches
  // across both fields and in any order. "strasse" finds "Straße". "bill" occurs in a hint and
  // "mail" as application and icon name, and neither is searched.
  const struct {
    const char* text;
    std::size_t found;
  } kWords[] = {
      {"invoice", 2}, {"INVOICE", 2}, {"icon", 1}, {"strasse", 1}, {"GRÜSSE", 1}, {"due fri", 1},
      {"friday invoice", 1}, {"bill", 0}, {"mail", 0}, {"voice", 0},
  };
  for (const auto& k : kWords) EXPECT_EQ(count({"--text", k.text}), k.found) << k.text;

  // What a deletion would take is shown first, and --dry-run stops there.
  const RunResult dry = history({"delete", "--text", "icon", "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("the icon theme changed"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("1 notification would be deleted"), std::string::npos) << dry.out;
  // Without --yes and without a terminal the command shows what it would take and stops with exit
  // code 1; the dry run above, which did what was asked, ends with 0.
  const RunResult asked = history({"delete", "--text", "invoice"});
  EXPECT_EQ(asked.exitCode, 1);
  EXPECT_NE(asked.out.find("Invoice 42"), std::string::npos) << asked.out;
  EXPECT_NE(asked.err.find("delete 2 notifications needs --yes"), std::string::npos) << asked.err;
  EXPECT_EQ(count({}), 4u);

  // show prints every field the desktop sent.
  const std::string id = parseJson(history({"--json", "list", "--text", "theme"}).out)[0]["notificationId"].asString();
  const RunResult shown = history({"show", id});
  for (const char* line : {"icon: mail-unread", "actions: [\"open\",\"Open\"]", "hints: {\"x-kind\":\"bill\"}"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
  }

  // follow gives the real reason of each change.
  {
    const std::string out = bus_.dir().file("follow.out");
    const std::string err = bus_.dir().file("follow.err");
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Process follow({WEXA_HISTORY_PATH, "--json", "follow"}, bus_.environment(), outFd, errFd);
    ::close(outFd);
    ::close(errFd);
    ASSERT_TRUE(wexa_test::waitUntil([&] { return readFile(err).find("following") != std::string::npos; }));
    const uint32_t live = notify("build", "Live", "one");
    // Passing the number of the first makes this a change of the same entry, which is what the
    // second reason below has to say.
    notify("build", "Live", "replaced", live);
    ASSERT_EQ(history({"mark-read", "--app", "build"}).exitCode, 0);
    std::vector<std::string> reasons;
    EXPECT_TRUE(wexa_test::waitUntil([&] {
      reasons.clear();
      std::istringstream lines(readFile(out));
      // The file is read from the start at each try, since the command is still adding lines to
      // it. Each line is an object of its own.
      for (std::string line; std::getline(lines, line);) reasons.push_back(parseJson(line)["reason"].asString());
      return reasons.size() >= 3;
    })) << readFile(out);
    // Three steps, three reasons: the new entry, the replaced text and the mark as read.
    EXPECT_EQ(reasons, (std::vector<std::string>{"NEW_NOTIFICATION", "NOTIFICATION_DATA_CHANGED",
                                                 "NOTIFICATION_STATE_CHANGED"}));
  }
  ASSERT_EQ(host.stop(), 0) << host.log();
  // The bare store is searched the same way.
  EXPECT_EQ(count({"--text", "invoice"}), 2u);
  EXPECT_EQ(count({"--text", "icon"}), 1u);
}

// A client may hold on to a number across a restart of the host. If it were given out a second
// time, that client would replace or close a stranger's notification. New numbers therefore have
// to lie above the old ones, and the old ones have to go on working.
TEST_F(DbusHostTest, DesktopIdsAreNeverHandedOutAgainAfterARestart) {
  // A burst hands out ids faster than any clock-based floor grows.
  constexpr int kBurst = 20;
  std::set<uint32_t> before;
  {
    Host host(bus_, {"--freedesktop"});
    ASSERT_TRUE(host.ready()) << host.log();
    auto c = bus_.connect();
    auto desktop = sdbus::createProxy(*c, kDesktopName, kDesktopPath);
    for (int i = 0; i < kBurst; ++i) {
      uint32_t id = 0;
      desktop->callMethod("Notify").onInterface(kDesktopName)
          .withArguments(std::string("burst"), uint32_t{0}, std::string(), "n" + std::to_string(i), std::string(),
                         std::vector<std::string>{}, std::map<std::string, sdbus::Variant>{}, int32_t{-1})
          .storeResultsTo(id);
      before.insert(id);
    }
    ASSERT_EQ(host.stop(), 0) << host.log();
  }
  // A set drops duplicates, so its size shows that the burst got 20 different numbers.
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kBurst));
  Host again(bus_, {"--freedesktop"}, "again.log");
  ASSERT_TRUE(again.ready()) << again.log();
  const RunResult next = run(bus_, {"notify-send", "--print-id", "--app-name=later", "after the restart"});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  // The set is sorted, which makes its last element the highest number handed out before.
  EXPECT_GT(std::stoul(trimmed(next.out)), *before.rbegin());
  // What the host before handed out is still replaced and closed by its id.
  const uint32_t last = *before.rbegin();
  const RunResult replaced =
      run(bus_, {"notify-send", "--print-id", "--replace-id=" + std::to_string(last), "--app-name=burst", "replaced"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(trimmed(replaced.out), std::to_string(last));
  auto c = bus_.connect();
  // The lowest number belongs to the first notification of the burst, "n0", whose state is checked
  // below.
  sdbus::createProxy(*c, kDesktopName, kDesktopPath)->callMethod("CloseNotification").onInterface(kDesktopName)
      .withArguments(*before.begin());
  auto h = history(*c);
  const NotificationList burst = list(*h, {{"type", "burst"}});
  // Still 20: the replacement took the place of the last one, and closing keeps the entry.
  EXPECT_EQ(burst.size(), static_cast<std::size_t>(kBurst));
  std::map<std::string, std::string> states;
  for (const Notification& n : burst) states[parseJson(n.at("payload"))["summary"].asString()] = n.at("state");
  EXPECT_EQ(states.count("replaced"), 1u);
  EXPECT_EQ(states["n0"], "CLOSED");
  EXPECT_EQ(again.stop(), 0);
}


// The configured bound is 128 KiB, while 150 payloads of 2 KiB make 300 KiB, so more than half
// cannot stay. What remains has to be the newest stretch without a hole, no matter which type the
// entries have.
TEST_F(DbusHostTest, StoreOverItsBoundDropsTheOldestHistoryFirst) {
  std::filesystem::create_directories(bus_.dir().file("config/wexaclient"));
  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << "max-store-kb = 128\n";
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  constexpr int kPosts = 150;
  auto c = bus_.connect();
  auto p = engine(*c);
  std::vector<std::string> ids;
  // Ten types take turns, so a purge that worked through one type after another would leave gaps
  // in the order of posting, which the last loop would find.
  for (int i = 0; i < kPosts; ++i) ids.push_back(post(*p, "flood" + std::to_string(i % 10), "n", std::string(2048, 'a' + i % 26)));
  ASSERT_TRUE(wexa_test::waitUntil([&] { return host.log().find("over its bound") != std::string::npos; }, 30s))
      << host.log();
  auto h = history(*c);
  NotificationList left;
  // The log line may come before the deletion is visible, hence the wait until the list is shorter
  // than what was posted.
  ASSERT_TRUE(wexa_test::waitUntil([&] {
    left = list(*h);
    return !left.empty() && left.size() < static_cast<std::size_t>(kPosts);
  }, 30s));
  // The newest are kept, the oldest gone.
  EXPECT_EQ(left.front().at("notification-id"), ids.back());
  EXPECT_TRUE(historyGet(*h, {ids.front()}).empty());
  std::set<std::string> kept;
  for (const Notification& n : left) kept.insert(n.at("notification-id"));
  // With k entries kept, these have to be the last k posted: for 60 of 150 the loop checks the
  // positions 90 to 149.
  for (std::size_t i = ids.size() - kept.size(); i < ids.size(); ++i) EXPECT_EQ(kept.count(ids[i]), 1u) << i;
  EXPECT_EQ(host.stop(), 0) << host.log();
}


// The history reads the engine page by page. At the border of two pages, entries with the same
// time could be skipped or read twice, so 23 posts are made in quick succession and read in pages
// of five. Only an exact comparison of the order finds both mistakes.
TEST_F(DbusHostTest, HistoryListReadsEveryPageOnceInOrder) {
  // Pages of five, and posts sent together: many share a millisecond.
  std::filesystem::create_directories(bus_.dir().file("config/wexaclient"));
  std::ofstream(bus_.dir().file("config/wexaclient/dbus-host.conf")) << "NEMaxLocalDbRecordsFetchLimit = 5\n";
  Host host(bus_, {});
  ASSERT_TRUE(host.ready()) << host.log();
  constexpr int kPosts = 23;
  auto c = bus_.connect();
  auto p = engine(*c);
  std::vector<std::string> posted;
  for (int i = 0; i < kPosts; ++i) posted.push_back(post(*p, i % 2 == 0 ? "even" : "odd", "", std::to_string(i)));
  auto h = history(*c);
  // The two rows without a filter carry their expected ids. For type and text the loop below works
  // them out, since these depend on the position of each post.
  const struct {
    std::map<std::string, std::string> filter;
    uint32_t limit;
    std::vector<std::string> expected;  // newest first
  } kCases[] = {
      {{}, 0, {posted.rbegin(), posted.rend()}},
      {{}, 7, {posted.rbegin(), posted.rbegin() + 7}},
      {{{"type", "odd"}}, 0, {}},
      {{{"text", "1"}}, 0, {}},
  };
  for (const auto& k : kCases) {
    std::vector<std::string> expected = k.expected;
    if (k.filter.count("type") != 0) {
      // Counts downwards to get the newest first, as the history answers.
      for (int i = kPosts - 1; i >= 0; --i) {
        if (i % 2 == 1) expected.push_back(posted[static_cast<std::size_t>(i)]);
      }
    }
    if (k.filter.count("text") != 0) {
      for (int i = kPosts - 1; i >= 0; --i) {
        // A word of the text begins with the one asked for.
        if (std::to_string(i).rfind('1', 0) == 0) expected.push_back(posted[static_cast<std::size_t>(i)]);
      }
    }
    std::vector<std::string> got;
    for (const Notification& n : list(*h, k.filter, k.limit)) got.push_back(n.at("notification-id"));
    EXPECT_EQ(got, expected) << (k.filter.empty() ? "no filter" : k.filter.begin()->first) << " " << k.limit;
  }
  EXPECT_EQ(host.stop(), 0);
}


// The peak resident memory of a process, in KiB.
long peakKib(uint32_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A message that is small on the wire can become very large once each hint is an object of its
// own. The host has to count the hints in the raw message and refuse it. The test looks at the
// error and at the growth of the host's peak memory.
TEST_F(DbusHostTest, NotifyWithAMillionHintsIsRefusedBeforeItIsDecoded) {
  Host host(bus_, {"--freedesktop"});
  ASSERT_TRUE(host.ready()) << host.log();
  auto c = bus_.connect();
  uint32_t pid = 0;
  sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus")
      ->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus")
      .withArguments(std::string(kDesktopName)).storeResultsTo(pid);
  ASSERT_GT(pid, 0u);
  // Peak memory never goes down, so the difference to the later value is what this one call has
  // added to the highest use.
  const long before = peakKib(pid);

  // Built with sd-bus itself: a million variants through sdbus-c++ would
  // cost the test what the fault cost the host.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  // From here on the connection is released on every way out, a failed ASSERT included. The
  // message gets its own owner further down and, being declared later, is released first.
  std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> b(raw, sd_bus_flush_close_unref);
  ASSERT_GE(sd_bus_set_address(raw, bus_.address().c_str()), 0);
  // Tells sd-bus that the other end is a message bus, so that it introduces itself there; without
  // a name of its own the connection could not call anyone through the bus.
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  sd_bus_message* m = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(raw, &m, kDesktopName, kDesktopPath, kDesktopName, "Notify"), 0);
  std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)> call(m, sd_bus_message_unref);
  // The last 0 is the length of the array of actions: it is empty, and no elements follow.
  ASSERT_GE(sd_bus_message_append(m, "susssas", "flood", 0u, "", "summary", "body", 0), 0);
  ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
  constexpr int kHints = 1000000;
  for (int i = 0; i < kHints; ++i) {
    const std::string key = "h" + std::to_string(i);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", key.c_str(), "i", i), 0);
  }
  ASSERT_GE(sd_bus_message_close_container(m), 0);
  ASSERT_GE(sd_bus_message_append(m, "i", -1), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The time is in microseconds, 25 seconds in all. No reply object is asked for, as an error is
  // expected, and sd-bus reports that as a negative number.
  EXPECT_LT(sd_bus_call(raw, m, 25'000'000, &error, nullptr), 0);
  EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.LimitsExceeded") << (error.message ? error.message : "");
  sd_bus_error_free(&error);

  // Refused on the message as it came: the host holds little more than the
  // message itself (decoded, the hints took it past a gigabyte).
  const long peak = peakKib(pid);
  RecordProperty("hostPeakKib", static_cast<int>(peak));
  // peakKib gives -1 when it could not read the value; the difference below would then mean
  // nothing.
  EXPECT_GT(before, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer keeps freed memory aside and shadows all of it: the
  // growth says nothing there.
  std::printf("under a sanitizer the host's peak memory is not compared (%ld KiB before, %ld after)\n", before, peak);
#else
  // 256 * 1024 KiB are 256 MiB. That leaves ample room for receiving the message and is far from
  // what the decoded hints would need.
  EXPECT_LT(peak - before, 256 * 1024) << "the growth of the host's peak resident memory, KiB";
#endif
  // An ordinary call afterwards: the host refused the one message and goes on serving others.
  std::vector<std::string> caps;
  sdbus::createProxy(*c, kDesktopName, kDesktopPath)->callMethod("GetCapabilities").onInterface(kDesktopName)
      .storeResultsTo(caps);
  EXPECT_EQ(caps, std::vector<std::string>{"persistence"});
  EXPECT_EQ(host.stop(), 0) << host.log();
}

}  // namespace
