// wexa-history: the history of desktop notifications that wexa-dbus-host
// keeps, from the command line.
//
//   wexa-history [--json] list [filters] [--limit N]
//   wexa-history [--json] show ID
//   wexa-history [--json] count [filters]
//   wexa-history mark-read (ID... | --all | filters)
//   wexa-history delete (ID... | filters) [--yes]
//   wexa-history clear [filters] [--yes]
//   wexa-history [--json] follow
//   wexa-history export [filters]          one JSON object a line
//
// Filters: --app NAME (the application, the notification's type),
// --category C, --urgency low|normal|critical, --state S, --since T,
// --until T (epoch milliseconds, YYYY-MM-DD[THH:MM[:SS]] local time, or an
// age such as 30m, 2h, 7d), --text WORDS, --app-id ID.
//
// It talks to the running host over org.wexaclient.History1; when none
// runs, list, show, count and export read the store itself, read-only.
// Exit status: 0 success, 1 failure, 2 usage error, 3 the store was busy
// (another program held it for writing longer than the busy timeout, or the
// engine put a new file in its place each time it was read): try again.
#include <json/json.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sqlite3.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history_text.h"
#include "wexa-store/store_reader.h"
#include "wexaclient/version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBusy = 3;
constexpr char kHistoryName[] = "org.wexaclient.History1";
constexpr char kHistoryPath[] = "/org/wexaclient/History1";
constexpr std::size_t kIdsPerCall = 100;

using Notification = std::map<std::string, std::string>;
using NotificationList = std::vector<Notification>;

struct Failure {
  int code;
  std::string message;
};

// The store was replaced while it was read (the engine healed it or set it
// aside): the command reads it again from the start.
struct Replaced {};

struct Options {
  bool json = false;
  bool yes = false;
  bool all = false;
  bool dryRun = false;
  std::string app, category, urgency, state, since, until, text, appId;
  uint32_t limit = 0;
  std::vector<std::string> ids;
};

std::string field(const Notification& n, const char* key) {
  const auto it = n.find(key);
  return it == n.end() ? std::string() : it->second;
}

int64_t number(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (...) {
    return 0;
  }
}

// Epoch milliseconds, a local date and time, or an age before now.
int64_t timeValue(const std::string& text, const char* option) {
  if (text.empty()) return 0;
  const bool digits = text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) return number(text);
  const char unit = text.back();
  const std::string count = text.substr(0, text.size() - 1);
  if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
      (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd')) {
    const int64_t seconds = number(count) * (unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400);
    return (static_cast<int64_t>(std::time(nullptr)) - seconds) * 1000;
  }
  for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M",
                             "%Y-%m-%d"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (end != nullptr && *end == 0) {
      tm.tm_isdst = -1;
      return static_cast<int64_t>(std::mktime(&tm)) * 1000;
    }
  }
  throw Failure{kExitUsage, std::string("wexa-history: ") + option + ": not a time: " + text};
}

std::string urgencyLevel(const std::string& text) {
  if (text.empty()) return {};
  if (text == "low" || text == "0") return "0";
  if (text == "normal" || text == "1") return "1";
  if (text == "critical" || text == "2") return "2";
  throw Failure{kExitUsage, "wexa-history: --urgency: not low, normal or critical: " + text};
}

const char* urgencyName(const std::string& priority) {
  return priority == "0" ? "low" : priority == "2" ? "critical" : "normal";
}

std::map<std::string, std::string> filterOf(const Options& o) {
  std::map<std::string, std::string> f;
  if (!o.app.empty()) f["type"] = o.app;
  if (!o.category.empty()) f["subtype"] = o.category;
  if (!o.state.empty()) f["state"] = o.state;
  if (!o.text.empty()) f["text"] = o.text;
  if (!o.appId.empty()) f["app-id"] = o.appId;
  if (const std::string u = urgencyLevel(o.urgency); !u.empty()) f["urgency"] = u;
  if (const int64_t t = timeValue(o.since, "--since"); t != 0) f["since"] = std::to_string(t);
  if (const int64_t t = timeValue(o.until, "--until"); t != 0) f["until"] = std::to_string(t);
  return f;
}

bool hasFilter(const Options& o) {
  return !o.app.empty() || !o.category.empty() || !o.state.empty() || !o.text.empty() || !o.urgency.empty() ||
         !o.since.empty() || !o.until.empty();
}

Json::Value jsonOf(const Notification& n) {
  Json::Value v(Json::objectValue);
  v["notificationId"] = field(n, "notification-id");
  v["applicationId"] = field(n, "app-id");
  v["application"] = field(n, "type");
  v["category"] = field(n, "sub-type");
  v["urgency"] = urgencyName(field(n, "priority"));
  v["state"] = field(n, "state");
  v["createdAt"] = static_cast<Json::Int64>(number(field(n, "timestamp")));
  v["modifiedAt"] = static_cast<Json::Int64>(number(field(n, "modifiedTimeStamp")));
  // A desktop notification's payload is JSON: its summary and body are
  // shown; any other payload is shown as it is.
  Json::Value payload;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::string text = field(n, "payload");
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (reader->parse(text.data(), text.data() + text.size(), &payload, &errors) && payload.isObject()) {
    v["summary"] = payload["summary"];
    v["body"] = payload["body"];
    // What the desktop sent besides, and how the notification ended.
    const std::pair<const char*, const char*> more[] = {
        {"icon", "icon"},         {"actions", "actions"},          {"hints", "hints"},
        {"expire-timeout", "expireTimeout"}, {"daemon-id", "daemonId"}, {"action", "action"},
        {"close-reason", "closeReason"},     {"cut", "cut"},           {"omitted-hints", "omittedHints"},
    };
    for (const auto& [key, name] : more) {
      if (payload.isMember(key)) v[name] = payload[key];
    }
  } else {
    v["payload"] = text;
  }
  return v;
}

std::string oneLine(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}

std::string timeText(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Control characters of a text are shown escaped, never sent to the
// terminal.
std::string printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void printLine(const Notification& n) {
  const Json::Value v = jsonOf(n);
  std::string what = v.isMember("summary") ? v["summary"].asString() : v["payload"].asString();
  if (v.isMember("body") && !v["body"].asString().empty()) what += " - " + v["body"].asString();
  std::cout << timeText(v["createdAt"].asInt64()) << "  " << v["state"].asString() << "  " << v["urgency"].asString()
            << "  " << printable(v["application"].asString())
            << (v["category"].asString().empty() ? "" : " (" + printable(v["category"].asString()) + ")") << "  "
            << printable(what) << "  " << v["notificationId"].asString() << "\n";
}

// Where the history comes from: the running host, or the store.
class Source {
 public:
  virtual ~Source() = default;
  virtual NotificationList list(const std::map<std::string, std::string>& filter, uint32_t limit) = 0;
  virtual NotificationList get(const std::string& appId, const std::vector<std::string>& ids) = 0;
  virtual void setState(const std::string& appId, const std::vector<std::string>& ids, const std::string& state) = 0;
  virtual void remove(const std::string& appId, const std::vector<std::string>& ids) = 0;
  virtual int follow(bool json) = 0;
};

class BusSource : public Source {
 public:
  explicit BusSource(std::unique_ptr<sdbus::IConnection> c)
      : connection_(std::move(c)), proxy_(sdbus::createProxy(*connection_, kHistoryName, kHistoryPath)) {}

  NotificationList list(const std::map<std::string, std::string>& filter, uint32_t limit) override {
    NotificationList out;
    proxy_->callMethod("List").onInterface(kHistoryName).withArguments(filter, limit).storeResultsTo(out);
    return out;
  }
  NotificationList get(const std::string& appId, const std::vector<std::string>& ids) override {
    NotificationList out;
    for (std::size_t i = 0; i < ids.size(); i += kIdsPerCall) {
      const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kIdsPerCall)));
      NotificationList part;
      proxy_->callMethod("Get").onInterface(kHistoryName).withArguments(appId, chunk).storeResultsTo(part);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  void setState(const std::string& appId, const std::vector<std::string>& ids, const std::string& state) override {
    for (std::size_t i = 0; i < ids.size(); i += kIdsPerCall) {
      const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kIdsPerCall)));
      proxy_->callMethod("SetState").onInterface(kHistoryName).withArguments(appId, chunk, state);
    }
  }
  void remove(const std::string& appId, const std::vector<std::string>& ids) override {
    for (std::size_t i = 0; i < ids.size(); i += kIdsPerCall) {
      const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kIdsPerCall)));
      proxy_->callMethod("Delete").onInterface(kHistoryName).withArguments(appId, chunk);
    }
  }
  int follow(bool json) override {
    proxy_->uponSignal("Notifications").onInterface(kHistoryName)
        .call([this, json](std::string, std::string, std::string reason, std::vector<std::string> ids) {
          // Each one is read as the history holds it now.
          auto reader = sdbus::createProxy(*connection_, kHistoryName, kHistoryPath);
          NotificationList found;
          try {
            reader->callMethod("Get").onInterface(kHistoryName).withArguments(std::string(), ids).storeResultsTo(found);
          } catch (const sdbus::Error&) {
            return;
          }
          for (const Notification& n : found) {
            if (json) {
              Json::Value v = jsonOf(n);
              v["reason"] = reason;
              std::cout << oneLine(v) << "\n";
            } else {
              printLine(n);
            }
          }
          std::cout.flush();
        });
    proxy_->finishRegistration();
    proxy_->callMethod("Follow").onInterface(kHistoryName);
    std::cerr << "wexa-history: following; stop with Ctrl-C" << std::endl;
    connection_->enterEventLoop();
    return kExitOk;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

// The store, read-only: the host is not running, nothing may change.
class StoreSource : public Source {
 public:
  explicit StoreSource(const std::string& path) : path_(path) {
    if (!store_.open(path)) throw Failure{kExitFailed, "wexa-history: cannot read the store " + path + ": " + store_.error()};
    user_ = std::to_string(::getuid());
    if (!key_.derive(user_)) throw Failure{kExitFailed, "wexa-history: no key for user " + user_};
  }

  NotificationList list(const std::map<std::string, std::string>& filter, uint32_t limit) override {
    std::string sql = std::string("SELECT ") + kColumns + " FROM NotificationData WHERE UserID = ?1 AND AppID = ?2";
    std::vector<std::string> params{user_, appIdOf(filter)};
    const std::pair<const char*, const char*> columns[] = {
        {"type", "Type"}, {"subtype", "SubType"}, {"state", "State"}, {"urgency", "Priority"}};
    for (const auto& [key, column] : columns) {
      const auto it = filter.find(key);
      if (it == filter.end()) continue;
      params.push_back(it->second);
      sql += std::string(" AND ") + column + " = ?" + std::to_string(params.size());
    }
    for (const auto& [key, op] : {std::pair{"since", ">="}, {"until", "<="}}) {
      const auto it = filter.find(key);
      if (it == filter.end()) continue;
      params.push_back(it->second);
      sql += std::string(" AND CreationTime ") + op + " CAST(?" + std::to_string(params.size()) + " AS INTEGER)";
    }
    sql += " ORDER BY CreationTime DESC, rowid DESC";
    const auto text = filter.find("text");
    NotificationList out;
    for (Notification& n : rows(sql, params)) {
      if (text != filter.end() && !wexa_dbus::textMatches(field(n, "payload"), text->second)) continue;
      out.push_back(std::move(n));
      if (limit != 0 && out.size() >= limit) break;
    }
    return out;
  }
  NotificationList get(const std::string& appId, const std::vector<std::string>& ids) override {
    NotificationList out;
    for (const std::string& id : ids) {
      for (Notification& n : rows(std::string("SELECT ") + kColumns +
                                      " FROM NotificationData WHERE UserID = ?1 AND AppID = ?2 AND NotificationID = ?3",
                                  {user_, appId.empty() ? kDefaultAppId : appId, id})) {
        out.push_back(std::move(n));
      }
    }
    return out;
  }
  void setState(const std::string&, const std::vector<std::string>&, const std::string&) override { needsHost(); }
  void remove(const std::string&, const std::vector<std::string>&) override { needsHost(); }
  int follow(bool) override {
    needsHost();
    return kExitFailed;
  }

 private:
  static constexpr char kColumns[] =
      "NotificationID, Type, SubType, AppID, State, CreationTime, ModifiedTime, Priority, Data";
  static constexpr char kDefaultAppId[] = "HalvaneDesktopUNC";

  static std::string appIdOf(const std::map<std::string, std::string>& filter) {
    const auto it = filter.find("app-id");
    return it == filter.end() || it->second.empty() ? kDefaultAppId : it->second;
  }
  [[noreturn]] void needsHost() const {
    throw Failure{kExitFailed, "wexa-history: this needs a running wexa-dbus-host (the store " + path_ +
                                   " is only read when none runs)"};
  }
  NotificationList rows(const std::string& sql, const std::vector<std::string>& params) {
    wexastore::Rows found;
    if (!store_.query(sql, params, found)) {
      if (store_.replaced()) throw Replaced{};
      if (store_.code() == SQLITE_BUSY || store_.code() == SQLITE_LOCKED) {
        throw Failure{kExitBusy, "wexa-history: another program held the store " + path_ +
                                     " for writing longer than a quarter of a second (the engine, or a tool "
                                     "writing it); try again"};
      }
      throw Failure{kExitFailed, "wexa-history: cannot read the store " + path_ + ": " + store_.error()};
    }
    NotificationList out;
    for (const wexastore::Row& r : found) {
      Notification n;
      const char* names[] = {"notification-id", "type", "sub-type", "app-id", "state", "timestamp",
                             "modifiedTimeStamp", "priority"};
      for (std::size_t i = 0; i < std::size(names); ++i) {
        if (r[i]) n[names[i]] = *r[i];
      }
      for (const char* key : {"type", "sub-type"}) {
        if (field(n, key) == "NULL_TYPE") n[key].clear();
      }
      std::string plain;
      if (r[8] && !r[8]->empty() && key_.decrypt(*r[8], plain)) n["payload"] = plain;
      out.push_back(std::move(n));
    }
    return out;
  }

  std::string path_;
  wexastore::StoreReader store_;
  wexastore::UserKey key_;
  std::string user_;
};

// The running host when one owns the history's name (it is never started
// on demand), else the store.
std::unique_ptr<Source> openSource(const std::string& storePath, bool changes) {
  try {
    auto c = sdbus::createSessionBusConnection();
    auto daemon = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    daemon->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kHistoryName))
        .storeResultsTo(owned);
    if (owned) return std::make_unique<BusSource>(std::move(c));
  } catch (const sdbus::Error&) {
    // No session bus: the store alone.
  }
  // A change goes through the host alone, store or no store.
  if (changes) {
    throw Failure{kExitFailed, "wexa-history: this needs a running wexa-dbus-host (none owns " +
                                   std::string(kHistoryName) + " on the session bus)"};
  }
  const std::string path = storePath.empty() ? wexastore::defaultStorePath() : storePath;
  if (path.empty()) throw Failure{kExitFailed, "wexa-history: no data folder: set XDG_DATA_HOME or HOME"};
  return std::make_unique<StoreSource>(path);
}

std::string counted(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " notification" : " notifications");
}

bool confirmed(const Options& o, std::size_t count, const char* what) {
  if (o.yes) return true;
  if (::isatty(STDIN_FILENO) == 0) {
    throw Failure{kExitFailed, std::string("wexa-history: ") + what + " " + counted(count) +
                                   " needs --yes when the input is not a terminal"};
  }
  std::cerr << what << " " << counted(count) << "? [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Levenshtein's distance of two words, for the nearest command.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> idsOf(const NotificationList& list) {
  std::vector<std::string> ids;
  for (const Notification& n : list) ids.push_back(field(n, "notification-id"));
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The history of desktop notifications kept by wexa-dbus-host.", "wexa-history"};
  app.require_subcommand(1);
  Options o;
  std::string storePath;
  bool version = false;
  app.add_flag("--version", version, "print the version and exit");
  app.add_flag("--json", o.json, "JSON output");
  app.add_option("--store", storePath, "the store to read when no host runs (default: the user's data folder)");
  const auto addFilters = [&o](CLI::App* c) {
    c->add_option("--app", o.app, "the application (its name as it notifies)");
    c->add_option("--category", o.category, "the category");
    c->add_option("--urgency", o.urgency, "low, normal or critical");
    c->add_option("--state", o.state, "the state: NEW, READ, CLOSED, ...");
    c->add_option("--since", o.since, "created at or after: ms, YYYY-MM-DD[THH:MM[:SS]] or an age (30m, 2h, 7d)");
    c->add_option("--until", o.until, "created at or before, as --since");
    c->add_option("--text", o.text, "words the summary or body holds");
    c->add_option("--app-id", o.appId, "the engine's application id (default: the desktop's)");
  };
  CLI::App* list = app.add_subcommand("list", "newest first");
  addFilters(list);
  list->add_option("--limit", o.limit, "at most this many (default: all)");
  CLI::App* show = app.add_subcommand("show", "one notification");
  show->add_option("id", o.ids, "its id")->required()->expected(1);
  show->add_option("--app-id", o.appId, "the engine's application id");
  CLI::App* count = app.add_subcommand("count", "how many, by application and state");
  addFilters(count);
  CLI::App* markRead = app.add_subcommand("mark-read", "mark as read: ids, --all, or those the filters select");
  addFilters(markRead);
  markRead->add_option("ids", o.ids, "ids");
  markRead->add_flag("--all", o.all, "every unread notification");
  CLI::App* del = app.add_subcommand("delete", "delete ids, or those the filters select");
  addFilters(del);
  del->add_option("ids", o.ids, "ids");
  del->add_flag("--yes,-y", o.yes, "do not ask");
  del->add_flag("--dry-run,-n", o.dryRun, "show what would be deleted, and delete nothing");
  CLI::App* clear = app.add_subcommand("clear", "delete every notification the filters select (all without one)");
  addFilters(clear);
  clear->add_flag("--yes,-y", o.yes, "do not ask");
  clear->add_flag("--dry-run,-n", o.dryRun, "show what would be deleted, and delete nothing");
  CLI::App* follow = app.add_subcommand("follow", "print notifications as they arrive");
  CLI::App* exportCmd = app.add_subcommand("export", "JSON lines, oldest first");
  addFilters(exportCmd);
  for (CLI::App* c : {list, show, count, follow}) c->add_flag("--json", o.json, "JSON output");

  // --version needs no command.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::cout << "wexa-history " << WEXACLIENT_VERSION_STRING << "\n";
      return kExitOk;
    }
  }
  // The command is the first word that is not an option (nor --store's
  // value): one that is not known is named, with the nearest one.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--store") {
      ++i;
      continue;
    }
    if (!word.empty() && word[0] == '-') continue;
    if (word == "help") {
      std::cout << app.help();
      return kExitOk;
    }
    std::vector<std::string> names;
    const CLI::App& commands = app;
    for (const CLI::App* c : commands.get_subcommands([](const CLI::App*) { return true; })) {
      names.push_back(c->get_name());
    }
    if (std::find(names.begin(), names.end(), word) != names.end()) break;
    std::string nearest;
    std::size_t best = SIZE_MAX;
    for (const std::string& name : names) {
      if (const std::size_t d = editDistance(word, name); d < best) {
        best = d;
        nearest = name;
      }
    }
    std::cerr << "wexa-history: no command " << printable(word);
    if (best <= std::max<std::size_t>(2, word.size() / 2)) std::cerr << "; did you mean " << nearest << "?";
    std::cerr << " (wexa-history --help lists them)\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "wexa-history: " << e.what() << "\n";
    return kExitUsage;
  }

  // A store the engine replaced while it was read (a heal, a file set aside
  // at sign-in) is read again from the start, so that an answer comes from
  // one file; every command prints only after its reads.
  for (int attempt = 1;; ++attempt) {
    try {
      const auto filter = filterOf(o);
      const bool changes = *markRead || *follow || ((*del || *clear) && !o.dryRun);
      std::unique_ptr<Source> source = openSource(storePath, changes);
      if (*list) {
        const NotificationList found = source->list(filter, o.limit);
        if (o.json) {
          Json::Value out(Json::arrayValue);
          for (const Notification& n : found) out.append(jsonOf(n));
          std::cout << oneLine(out) << "\n";
        } else {
          for (const Notification& n : found) printLine(n);
        }
      } else if (*show) {
        const NotificationList found = source->get(o.appId, o.ids);
        if (found.empty()) throw Failure{kExitFailed, "wexa-history: no notification " + o.ids[0]};
        const Json::Value v = jsonOf(found[0]);
        if (o.json) {
          std::cout << oneLine(v) << "\n";
        } else {
          for (const std::string& key : v.getMemberNames()) {
            std::cout << key << ": " << printable(v[key].isString() ? v[key].asString() : oneLine(v[key])) << "\n";
          }
        }
      } else if (*count) {
        std::map<std::string, std::map<std::string, uint64_t>> byApp;
        uint64_t total = 0;
        for (const Notification& n : source->list(filter, 0)) {
          ++byApp[field(n, "type")][field(n, "state")];
          ++total;
        }
        if (o.json) {
          Json::Value out(Json::objectValue);
          out["total"] = static_cast<Json::UInt64>(total);
          Json::Value apps(Json::objectValue);
          for (const auto& [name, states] : byApp) {
            for (const auto& [state, k] : states) apps[name][state] = static_cast<Json::UInt64>(k);
          }
          out["applications"] = apps;
          std::cout << oneLine(out) << "\n";
        } else {
          for (const auto& [name, states] : byApp) {
            for (const auto& [state, k] : states) std::cout << printable(name) << "  " << state << "  " << k << "\n";
          }
          std::cout << "total  " << total << "\n";
        }
      } else if (*markRead) {
        std::vector<std::string> ids = o.ids;
        if (ids.empty()) {
          if (!o.all && !hasFilter(o)) throw Failure{kExitUsage, "wexa-history: mark-read: name ids, --all or a filter"};
          auto unread = filter;
          if (unread.count("state") == 0) unread["state"] = "NEW";
          ids = idsOf(source->list(unread, 0));
        }
        source->setState(o.appId, ids, "READ");
        if (!o.json) std::cout << ids.size() << " marked read\n";
      } else if (*del || *clear) {
        std::vector<std::string> ids = o.ids;
        if (ids.empty()) {
          if (*del && !hasFilter(o)) throw Failure{kExitUsage, "wexa-history: delete: name ids or a filter (or use clear)"};
          ids = idsOf(source->list(filter, 0));
        }
        // What will go, and how many, before anything is asked or done.
        const NotificationList doomed = source->get(o.appId, ids);
        for (const Notification& n : doomed) printLine(n);
        if (doomed.size() < ids.size()) {
          std::cout << counted(ids.size() - doomed.size()) << " not in the history\n";
        }
        ids = idsOf(doomed);
        if (ids.empty()) {
          std::cout << "0 deleted\n";
        } else if (o.dryRun) {
          std::cout << counted(ids.size()) << " would be deleted (--dry-run: nothing deleted)\n";
        } else if (!confirmed(o, ids.size(), "delete")) {
          throw Failure{kExitFailed, "wexa-history: nothing deleted"};
        } else {
          source->remove(o.appId, ids);
          std::cout << ids.size() << " deleted\n";
        }
      } else if (*follow) {
        return source->follow(o.json);
      } else if (*exportCmd) {
        NotificationList found = source->list(filter, 0);
        std::reverse(found.begin(), found.end());
        for (const Notification& n : found) std::cout << oneLine(jsonOf(n)) << "\n";
      }
    } catch (const Replaced&) {
      if (attempt < wexastore::StoreReader::kReadTries) continue;
      std::cerr << "wexa-history: the engine put a new file in the place of the store each time it was read (a "
                   "heal, or a file set aside at sign-in); try again\n";
      return kExitBusy;
    } catch (const Failure& f) {
      std::cerr << f.message << "\n";
      return f.code;
    } catch (const sdbus::Error& e) {
      std::cerr << "wexa-history: the host answered " << e.getName() << ": " << e.getMessage() << "\n";
      return kExitFailed;
    }
    return kExitOk;
  }
}
