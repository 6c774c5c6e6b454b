// wexa-store: a read-only look into a user's notification store, for
// support. It never writes the file and never holds it long enough to get
// in the engine's way (store_reader.h).
//
//   wexa-store [--db PATH] [--user ID] [--json] info|list|show ID|observers|settings|check
//
// Exit status: 0 done (check: every check passed), 1 a check failed or the
// notification is not stored, 2 bad usage or no readable store, 3 the
// engine held the file longer than the busy timeout, or put a new file in
// its place each time it was read (try again).
#include <json/json.h>
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/schema.h"
#include "wexaclient/version.h"
#include "wexa-store/store_reader.h"

namespace {

namespace fs = std::filesystem;
using wexastore::Row;
using wexastore::Rows;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUnusable = 2;
constexpr int kExitBusy = 3;

constexpr char kSchemaVersionQuery[] = "SELECT value FROM NotificationMeta WHERE key = 'schema_version'";
constexpr char kTypeCountsQuery[] = "SELECT DISTINCT Type, SubType from NotificationData";
constexpr char kNewerTimestampKey[] = "KLastNotificationResponseNewerTimestamp";
constexpr std::size_t kMaxTimestampDigits = 21;

// Columns of NotificationData, in the order the tool shows them.
constexpr const char* kNotificationColumns[] = {
    "NotificationID", "Type",   "SubType", "UserID",  "AppID", "State",     "CreationTime", "ModifiedTime",
    "Priority",       "Data",   "SourceContext", "DeliveryType", "Origin", "CloudID", "Meta", "IsPinnned"};
// Their keys in JSON: every key the tool writes is lowerCamelCase, whatever
// the file calls the column (Data is written as payloadBytes and payload).
constexpr const char* kNotificationKeys[] = {
    "notificationId", "type",    "subType",       "userId",       "applicationId", "state",
    "creationTime",   "modifiedTime", "priority", "payload",      "sourceContext", "deliveryType",
    "origin",         "cloudId", "meta",          "isPinned"};
static_assert(std::size(kNotificationColumns) == std::size(kNotificationKeys));

// The JSON key of a NotificationData column.
std::string keyOf(const std::string& column) {
  for (std::size_t c = 0; c < std::size(kNotificationColumns); ++c) {
    if (column == kNotificationColumns[c]) return kNotificationKeys[c];
  }
  return column;
}

struct Settings {
  std::string db;
  std::string user;
  bool json = false;
  // list
  std::string type, subtype, state, origin, appId, userFilter;
  std::optional<int64_t> since, until;
  int64_t limit = 100;
  bool payloads = false;
  // show
  std::string id;
};

// A failure that ends the command, with its exit status.
struct Failure {
  int status;
  std::string message;
};

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

// Milliseconds since the epoch as "2026-01-02 03:04:05.678Z"; other text as it is.
std::string timeText(const std::string& ms) {
  char* end = nullptr;
  const long long value = std::strtoll(ms.c_str(), &end, 10);
  if (ms.empty() || end == nullptr || *end != 0 || value < 0) return ms;
  const std::time_t seconds = static_cast<std::time_t>(value / 1000);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return ms;
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(value % 1000));
  return buffer;
}

Json::Value number(const std::string& v) {
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != 0) return Json::Value(v);
  return Json::Value(static_cast<Json::Int64>(n));
}

void printTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) widths[c] = headers[c].size();
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&widths](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      if (c + 1 < cells.size()) out += std::string(widths[c] - cells[c].size() + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << "\n";
  };
  line(headers);
  std::vector<std::string> rule;
  for (const std::size_t w : widths) rule.emplace_back(w, '-');
  line(rule);
  for (const auto& row : rows) line(row);
  if (rows.empty()) std::cout << "(none)\n";
}

void printJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::cout << Json::writeString(builder, value) << "\n";
}

// A JSON scalar as text.
std::string jsonText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return "";
  if (v.isIntegral()) return std::to_string(v.asInt64());
  return v.asString();
}

class Tool {
 public:
  explicit Tool(Settings settings) : s_(std::move(settings)) {}
  using UserKey = wexastore::UserKey;

  int run(const std::string& command) {
    try {
      // A store the engine replaced while it was read (a heal, a file set
      // aside at sign-in) is read again from the start: every answer comes
      // from one file. Nothing is printed before the last read.
      for (int attempt = 1;; ++attempt) {
        try {
          open();
          return runOnce(command);
        } catch (const Replaced&) {
          if (attempt == wexastore::StoreReader::kReadTries) {
            throw Failure{kExitBusy, "the engine put a new file in the place of " + s_.db +
                                         " each time it was read (a heal, or a file set aside at sign-in); try again"};
          }
        }
      }
    } catch (const Failure& f) {
      // Scripts reading --json get the error in JSON as well.
      if (s_.json) {
        Json::Value error;
        error["error"] = f.message;
        printJson(error);
      }
      std::cerr << "wexa-store: " << f.message << "\n";
      return f.status;
    }
  }

 private:
  // The store was replaced while it was read: read it again.
  struct Replaced {};

  int runOnce(const std::string& command) {
    if (command == "info") return info();
    if (command == "list") return list();
    if (command == "show") return show();
    if (command == "observers") return observers();
    if (command == "settings") return settings();
    if (command == "check") return check();
    throw Failure{kExitUnusable, "unknown command " + command};
  }

  void open() {
    if (s_.db.empty()) s_.db = wexastore::defaultStorePath();
    if (s_.db.empty()) throw Failure{kExitUnusable, "no home folder: name the store with --db"};
    if (!store_.open(s_.db)) throw Failure{kExitUnusable, store_.error()};
  }

  Rows query(const std::string& sql, const std::vector<std::string>& params = {}) {
    Rows rows;
    if (!store_.query(sql, params, rows)) {
      if (store_.replaced()) throw Replaced{};
      if (store_.code() == SQLITE_BUSY || store_.code() == SQLITE_LOCKED) throw busy();
      throw Failure{kExitUnusable, "cannot read " + s_.db + ": " + store_.error()};
    }
    return rows;
  }

  [[nodiscard]] Failure busy() const {
    // Any program that writes the file holds it so: the engine, or another
    // tool.
    return Failure{kExitBusy, "another program held " + s_.db +
                                  " for writing longer than a quarter of a second (the engine, or a tool writing it); "
                                  "try again"};
  }

  UserKey& key() {
    if (s_.user.empty()) throw Failure{kExitUnusable, "reading encrypted columns needs the user id: --user ID"};
    if (!key_) {
      key_ = std::make_unique<wexastore::UserKey>();
      if (!key_->derive(s_.user)) throw Failure{kExitUnusable, "no key can be derived for this user id"};
    }
    return *key_;
  }

  // The plain text of an encrypted column, or nullopt when this user's key
  // does not read it.
  std::optional<std::string> decrypted(const std::string& cipher) {
    std::string plain;
    if (!key().decrypt(cipher, plain)) return std::nullopt;
    return plain;
  }

  std::string schemaVersion() {
    const Rows rows = query(kSchemaVersionQuery);
    return rows.empty() ? std::string() : text(rows[0][0]);
  }

  int info() {
    std::error_code ec;
    const auto size = fs::file_size(s_.db, ec);
    const bool journal = fs::exists(s_.db + "-journal", ec);
    // The header's read version, byte 18: 2 for a store in the write-ahead
    // log, whose newest commits may still be in the "-wal" file beside it.
    char header[19] = {};
    std::ifstream(s_.db, std::ios::binary).read(header, sizeof header);
    const bool wal = header[18] == 2;
    std::error_code walError;
    const auto walSize = fs::file_size(s_.db + "-wal", walError);
    const uint64_t walBytes = walError ? 0 : walSize;
    const std::string version = schemaVersion();
    const Rows byType = query(
        "SELECT Type, SubType, COUNT(*), MIN(ModifiedTime), MAX(ModifiedTime) FROM NotificationData "
        "GROUP BY Type, SubType ORDER BY Type, SubType");
    const Rows totals = query(
        "SELECT (SELECT COUNT(*) FROM NotificationData), (SELECT COUNT(DISTINCT UserID) FROM NotificationData), "
        "(SELECT COUNT(*) FROM NotificationListeners), (SELECT COUNT(*) FROM NotificationSettings)");
    // The counts per user, type and subtype the file keeps (a file an older
    // engine made has none until the engine opens it), and whether they are
    // what the rows give.
    const bool keptPresent =
        !query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'NotificationTypeCount'").empty();
    Rows kept;
    bool keptMatch = false;
    if (keptPresent) {
      kept = query("SELECT UserID, Type, SubType, Count FROM NotificationTypeCount WHERE Count <> 0 ORDER BY 1, 2, 3");
      const Rows counted = query(
          "SELECT UserID, Type, SubType, COUNT(*) FROM NotificationData WHERE UserID IS NOT NULL AND Type IS NOT NULL "
          "AND SubType IS NOT NULL GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
      keptMatch = kept == counted;
    }
    Json::Value out;
    out["path"] = s_.db;
    out["sizeBytes"] = static_cast<Json::UInt64>(ec ? 0 : size);
    out["journal"] = journal;
    out["journalMode"] = wal ? "wal" : "rollback";
    out["walBytes"] = static_cast<Json::UInt64>(walBytes);
    out["schemaVersion"] = number(version);
    out["notifications"] = number(text(totals[0][0]));
    out["users"] = number(text(totals[0][1]));
    out["observers"] = number(text(totals[0][2]));
    out["settings"] = number(text(totals[0][3]));
    out["keptCounts"] = keptPresent ? Json::Value(static_cast<Json::UInt64>(kept.size())) : Json::Value(Json::nullValue);
    out["keptCountsMatch"] = keptMatch;
    out["byType"] = Json::Value(Json::arrayValue);
    for (const Row& r : byType) {
      Json::Value t;
      t["type"] = text(r[0]);
      t["subType"] = text(r[1]);
      t["count"] = number(text(r[2]));
      t["oldest"] = number(text(r[3]));
      t["newest"] = number(text(r[4]));
      out["byType"].append(t);
    }
    if (s_.json) {
      printJson(out);
      return kExitOk;
    }
    std::cout << "store           " << s_.db << "\n"
              << "size            " << out["sizeBytes"].asUInt64() << " bytes" << (journal ? " (a journal lies beside it)" : "")
              << "\n"
              << "journal         " << (wal ? "write-ahead log (" + std::to_string(walBytes) + " bytes in " + s_.db + "-wal)"
                                            : std::string("rollback journal"))
              << "\n"
              << "schema version  " << (version.empty() ? "(unreadable)" : version) << "\n"
              << "notifications   " << text(totals[0][0]) << " (users: " << text(totals[0][1]) << ")\n"
              << "observers       " << text(totals[0][2]) << "\n"
              << "settings        " << text(totals[0][3]) << "\n"
              << "kept counts     "
              << (!keptPresent ? std::string("none (the engine makes them from the rows at its next open)")
                               : std::to_string(kept.size()) + " user/type/subtype count(s), " +
                                     (keptMatch ? "as the rows give them" : "NOT as the rows give them"))
              << "\n\n";
    std::vector<std::vector<std::string>> rows;
    for (const Row& r : byType) rows.push_back({text(r[0]), text(r[1]), text(r[2]), timeText(text(r[3])), timeText(text(r[4]))});
    printTable({"Type", "SubType", "Count", "Oldest", "Newest"}, rows);
    return kExitOk;
  }

  static std::string columnList() {
    std::string list;
    for (const char* c : kNotificationColumns) list += (list.empty() ? "" : ", ") + std::string(c);
    return list;
  }

  Json::Value notificationJson(const Row& r, bool withPayload) {
    Json::Value n;
    for (std::size_t c = 0; c < std::size(kNotificationColumns); ++c) {
      const std::string name = kNotificationColumns[c];
      const std::string value = text(r[c]);
      if (name == "Data") {
        n["payloadBytes"] = static_cast<Json::UInt64>(value.size());
        if (withPayload) {
          const std::optional<std::string> plain = decrypted(value);
          n["payload"] = plain ? Json::Value(*plain) : Json::Value(Json::nullValue);
          if (!plain) n["payloadError"] = "not readable with this user's key";
        }
      } else if (name == "CreationTime" || name == "ModifiedTime" || name == "Priority") {
        n[kNotificationKeys[c]] = number(value);
      } else {
        n[kNotificationKeys[c]] = value;
      }
    }
    return n;
  }

  static std::string payloadCell(const Json::Value& n) {
    if (n.isMember("payload")) return n["payload"].isNull() ? "(not readable with this key)" : n["payload"].asString();
    const auto bytes = n["payloadBytes"].asUInt64();
    return bytes == 0 ? "" : "(encrypted, " + std::to_string(bytes) + " bytes)";
  }

  int list() {
    std::string sql = "SELECT " + columnList() + " FROM NotificationData WHERE 1 = 1";
    std::vector<std::string> params;
    const std::pair<const char*, const std::string*> filters[] = {
        {"Type", &s_.type},     {"SubType", &s_.subtype}, {"State", &s_.state},
        {"Origin", &s_.origin}, {"AppID", &s_.appId},     {"UserID", &s_.userFilter}};
    for (const auto& [column, value] : filters) {
      if (value->empty()) continue;
      params.push_back(*value);
      sql += std::string(" AND ") + column + " = ?" + std::to_string(params.size());
    }
    if (s_.since) {
      params.push_back(std::to_string(*s_.since));
      sql += " AND ModifiedTime >= CAST(?" + std::to_string(params.size()) + " AS INTEGER)";
    }
    if (s_.until) {
      params.push_back(std::to_string(*s_.until));
      sql += " AND ModifiedTime <= CAST(?" + std::to_string(params.size()) + " AS INTEGER)";
    }
    params.push_back(std::to_string(s_.limit));
    // Among equal times the later row is newer.
    sql += " ORDER BY ModifiedTime DESC, rowid DESC LIMIT CAST(?" +
           std::to_string(params.size()) + " AS INTEGER)";
    const Rows rows = query(sql, params);  // all rows are read before any is decrypted
    Json::Value out(Json::arrayValue);
    for (const Row& r : rows) out.append(notificationJson(r, s_.payloads));
    if (s_.json) {
      printJson(out);
      return kExitOk;
    }
    std::vector<std::vector<std::string>> table;
    for (const Json::Value& n : out) {
      table.push_back({timeText(jsonText(n["modifiedTime"])), n["notificationId"].asString(), n["type"].asString(),
                       n["subType"].asString(), n["state"].asString(), n["origin"].asString(), n["userId"].asString(),
                       payloadCell(n)});
    }
    printTable({"Modified", "NotificationID", "Type", "SubType", "State", "Origin", "UserID", "Payload"}, table);
    return kExitOk;
  }

  int show() {
    std::string sql = "SELECT " + columnList() + " FROM NotificationData WHERE NotificationID = ?1";
    std::vector<std::string> params{s_.id};
    if (!s_.appId.empty()) {
      sql += " AND AppID = ?2";
      params.push_back(s_.appId);
    }
    const Rows rows = query(sql + " ORDER BY AppID", params);
    if (rows.empty()) throw Failure{kExitFailed, "no notification " + s_.id + " in " + s_.db};
    Json::Value out(Json::arrayValue);
    for (const Row& r : rows) out.append(notificationJson(r, s_.payloads));
    if (s_.json) {
      printJson(rows.size() == 1 ? out[0] : out);
      return kExitOk;
    }
    for (const Json::Value& n : out) {
      for (const char* column : kNotificationColumns) {
        const std::string name = column;
        std::string value;
        if (name == "Data") {
          std::cout << "Payload         " << payloadCell(n) << "\n";
          continue;
        }
        value = jsonText(n[keyOf(name)]);
        if (name == "CreationTime" || name == "ModifiedTime") value += "  (" + timeText(value) + ")";
        std::cout << name << (value.empty() ? "" : std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') + value)
                  << "\n";
      }
      if (out.size() > 1) std::cout << "\n";
    }
    return kExitOk;
  }

  int observers() {
    const Rows rows = query(
        "SELECT Type, SubType, AppID, Observer, SourceID, SourceVersion, External, Conditions "
        "FROM NotificationListeners ORDER BY Type, SubType, Observer, AppID");
    const char* names[] = {"Type", "SubType", "AppID", "Observer", "SourceID", "SourceVersion", "External", "Conditions"};
    const char* keys[] = {"type",     "subType",       "applicationId", "observer",
                          "sourceId", "sourceVersion", "external",      "conditions"};
    Json::Value out(Json::arrayValue);
    std::vector<std::vector<std::string>> table;
    for (const Row& r : rows) {
      Json::Value o;
      std::vector<std::string> cells;
      for (std::size_t c = 0; c < std::size(names); ++c) {
        o[keys[c]] = c == 6 ? number(text(r[c])) : Json::Value(text(r[c]));
        cells.push_back(text(r[c]));
      }
      out.append(o);
      table.push_back(cells);
    }
    if (s_.json) {
      printJson(out);
    } else {
      printTable(std::vector<std::string>(std::begin(names), std::end(names)), table);
    }
    return kExitOk;
  }

  int settings() {
    (void)key();  // the values are encrypted: nothing to show without the key
    const Rows rows = query("SELECT UserID, AppID, Key, Value FROM NotificationSettings ORDER BY UserID, AppID, Key");
    Json::Value out(Json::arrayValue);
    std::vector<std::vector<std::string>> table;
    for (const Row& r : rows) {
      const std::optional<std::string> plain = decrypted(text(r[3]));
      Json::Value v;
      v["userId"] = text(r[0]);
      v["applicationId"] = text(r[1]);
      v["key"] = text(r[2]);
      v["value"] = plain ? Json::Value(*plain) : Json::Value(Json::nullValue);
      if (!plain) v["valueError"] = "not readable with this user's key";
      out.append(v);
      table.push_back({text(r[0]), text(r[1]), text(r[2]), plain ? *plain : "(not readable with this key)"});
    }
    if (s_.json) {
      printJson(out);
    } else {
      printTable({"UserID", "AppID", "Key", "Value"}, table);
    }
    return kExitOk;
  }

  // The checks the engine makes of the file at sign-in, made on a snapshot
  // so that the whole-file read never holds the store, plus
  // integrity_check. Reports what the engine would do with the file.
  int check() {
    struct Result {
      std::string name;
      std::string result;  // "pass", "fail" or "skipped"
      std::string detail;
    };
    std::vector<Result> results;
    std::string verdict = "open it as it is";

    // The whole-file checks read an in-memory copy: the store is held only
    // for a few pages at a time, and no copy of it is ever written.
    wexastore::StoreReader snap;
    const bool copied = store_.snapshot(snap, [this](int copied, int total) {
      std::cerr << "wexa-store: copying " << s_.db << " for checking: " << copied << " of " << total << " pages\n";
    });
    if (!copied) {
      if (store_.replaced()) throw Replaced{};
      if (store_.code() == SQLITE_BUSY || store_.code() == SQLITE_LOCKED) throw busy();
      // A file that is no database, or a damaged one, cannot be copied:
      // that is a finding. Any other failure is the tool's.
      if (store_.code() != SQLITE_NOTADB && store_.code() != SQLITE_CORRUPT) {
        throw Failure{kExitUnusable, "cannot copy " + s_.db + " for checking: " + store_.error()};
      }
      results.push_back({"readable", "fail", store_.error()});
      verdict = "set the file aside and create a new one with what still reads";
      return report(results, verdict);
    }
    Rows rows;

    if (!snap.query("PRAGMA integrity_check", {}, rows)) {
      results.push_back({"integrity_check", "fail", snap.error()});
    } else {
      std::string detail;
      for (const Row& r : rows) detail += (detail.empty() ? "" : "; ") + text(r[0]);
      results.push_back({"integrity_check", detail == "ok" ? "pass" : "fail", detail});
    }

    bool recreate = false;
    bool resetUser = false;  // the file is shared: only this user's rows go
    if (!snap.query(kSchemaVersionQuery, {}, rows) || rows.empty()) {
      results.push_back({"schema version", "fail", rows.empty() && snap.code() == SQLITE_OK ? "no schema_version row"
                                                                                            : snap.error()});
      recreate = true;
    } else {
      // Read as the engine reads it: the leading digits; no digit first is
      // no version. Below 1 nothing can be migrated (the first migration
      // writes the version row), so the engine starts a new file.
      const std::string value = text(rows[0][0]);
      const int version = value.empty() || value[0] < '0' || value[0] > '9' ? -1 : std::atoi(value.c_str());
      const int current = zendrel::NotificationEngine::schema::kCurrentVersion;
      if (version >= current) {
        results.push_back({"schema version", "pass", value});
      } else if (version < 1) {
        results.push_back({"schema version", "fail", "\"" + value + "\" is no version that can be migrated"});
        recreate = true;
      } else {
        results.push_back({"schema version", "pass",
                           text(rows[0][0]) + ": the engine migrates it to " + std::to_string(current)});
        verdict = "migrate it to version " + std::to_string(current);
      }
    }

    if (!recreate) {
      // The engine fails this check only on SQLite's generic error (a
      // missing table or column); the write test that follows it needs a
      // write, which this tool never makes: it is left to the engine.
      if (!snap.query(kTypeCountsQuery, {}, rows) && snap.code() == SQLITE_ERROR) {
        results.push_back({"notification table", "fail", snap.error()});
        recreate = true;
      } else {
        results.push_back({"notification table", "pass", std::to_string(rows.size()) + " type/subtype pair(s)"});
      }
      results.push_back({"write test", "skipped", "wexa-store never writes; the engine makes this test at sign-in"});
    }

    if (!recreate) {
      if (s_.user.empty()) {
        results.push_back({"timestamp setting", "skipped", "needs --user"});
      } else if (!snap.query("SELECT Value FROM NotificationSettings WHERE UserID = ?1 AND Key = ?2",
                             {s_.user, kNewerTimestampKey}, rows) ||
                 rows.empty()) {
        results.push_back({"timestamp setting", "pass", "not stored"});
      } else {
        const std::optional<std::string> plain = decrypted(text(rows[0][0]));
        if (!plain) {
          results.push_back({"timestamp setting", "pass", "not readable with this user's key (the engine goes on)"});
        } else if (plain->size() <= kMaxTimestampDigits &&
                   std::all_of(plain->begin(), plain->end(), [](char c) { return c >= '0' && c <= '9'; })) {
          results.push_back({"timestamp setting", "pass", plain->empty() ? "empty" : *plain});
        } else {
          results.push_back({"timestamp setting", "fail", "not a decimal timestamp"});
          resetUser = true;
        }
      }
    }

    // Not a check of the engine: payloads this user's key cannot read.
    if (!recreate && !s_.user.empty() &&
        snap.query("SELECT Data FROM NotificationData WHERE UserID = ?1", {s_.user}, rows)) {
      Rows others;
      if (rows.empty() &&
          snap.query("SELECT DISTINCT UserID FROM NotificationData ORDER BY UserID LIMIT 5", {}, others) &&
          !others.empty()) {
        // The store holds notifications, none of this user: most likely
        // the id is mistyped, and nothing was checked.
        std::string users;
        for (const Row& r : others) users += (users.empty() ? "" : ", ") + text(r[0]);
        results.push_back({"payloads", "fail", "no notification of user " + s_.user +
                                                   " is stored (is --user right? the store holds those of " +
                                                   users + ")"});
      } else {
        std::size_t unreadable = 0;
        for (const Row& r : rows) unreadable += decrypted(text(r[0])) ? 0 : 1;
        results.push_back({"payloads", unreadable == 0 ? "pass" : "fail",
                           rows.empty() ? std::string("no notification stored")
                                        : std::to_string(rows.size() - unreadable) + " of " +
                                              std::to_string(rows.size()) + " readable with this user's key"});
      }
    }
    if (resetUser) verdict = "delete the notifications and settings of user " + s_.user + " and keep the rest";
    if (recreate) verdict = "set the file aside and create a new one with what still reads";
    return report(results, verdict);
  }

  template <class Results>
  int report(const Results& results, const std::string& verdict) {
    bool ok = true;
    for (const auto& r : results) ok = ok && r.result != "fail";
    if (s_.json) {
      Json::Value out;
      out["path"] = s_.db;
      out["ok"] = ok;
      out["engineWould"] = verdict;
      out["checks"] = Json::Value(Json::arrayValue);
      for (const auto& r : results) {
        Json::Value c;
        c["name"] = r.name;
        c["result"] = r.result;
        c["detail"] = r.detail;
        out["checks"].append(c);
      }
      printJson(out);
    } else {
      std::vector<std::vector<std::string>> table;
      for (const auto& r : results) table.push_back({r.name, r.result, r.detail});
      printTable({"Check", "Result", "Detail"}, table);
      std::cout << "\nAt sign-in the engine would " << verdict << ".\n";
    }
    return ok ? kExitOk : kExitFailed;
  }

  Settings s_;
  wexastore::StoreReader store_;
  std::unique_ptr<UserKey> key_;
};

// The value of --limit, --since or --until: a whole decimal number.
bool wholeNumber(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0;
}

// One line for a parse error, naming the option, value or command at fault.
std::string usageError(const CLI::Error& e) {
  std::string what = e.what();
  // "--db: 1 required TEXT missing": an option given without its value.
  constexpr char kMissing[] = " required TEXT missing";
  if (const std::size_t colon = what.find(": "); colon != std::string::npos && what.rfind("-", 0) == 0 &&
                                                   what.size() > std::strlen(kMissing) &&
                                                   what.compare(what.size() - std::strlen(kMissing),
                                                                std::strlen(kMissing), kMissing) == 0) {
    return what.substr(0, colon) + " needs a value";
  }
  constexpr char kExtra[] = "The following argument was not expected: ";
  constexpr char kExtras[] = "The following arguments were not expected: ";
  for (const char* prefix : {kExtra, kExtras}) {
    if (what.rfind(prefix, 0) == 0) {
      const std::string rest = what.substr(std::strlen(prefix));
      const std::string first = rest.substr(0, rest.find(' '));
      return (first.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + first;
    }
  }
  return what;
}

constexpr const char* kCommands[] = {"info", "list", "show", "observers", "settings", "check"};

// The first word that is neither an option nor an option's value, which
// names the command; empty when there is none.
std::string commandWord(int argc, char** argv) {
  static const std::vector<std::string> withValue = {"--db",    "--user",   "--type",  "--subtype",
                                                     "--state", "--origin", "--app-id", "--user-id",
                                                     "--since", "--until",  "--limit"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (arg.rfind("-", 0) == 0) {
      if (arg.find('=') == std::string::npos &&
          std::find(withValue.begin(), withValue.end(), arg) != withValue.end()) {
        ++i;
      }
      continue;
    }
    return arg;
  }
  return "";
}

int usageFailure(const std::string& message) {
  std::cerr << "wexa-store: " << message << " (wexa-store --help tells more)\n";
  return kExitUnusable;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string limit = "100";
  std::string since;
  std::string until;
  CLI::App app{"A read-only look into a user's WexaClient notification store."};
  app.require_subcommand(1);
  // The options of the tool may come before or after the command.
  app.fallthrough();
  app.set_version_flag("--version", std::string("wexa-store ") + WEXACLIENT_VERSION_STRING, "print the version and exit");
  app.add_option("--db", s.db, "the store file (default: Zendrel/VOSK/DUVData.db in the user's data folder)");
  app.add_option("--user", s.user, "the id of the user the store belongs to: gives the key of encrypted columns");
  app.add_flag("--json", s.json, "print JSON instead of tables");

  app.add_subcommand("info", "schema version, size, counts by type and subtype");
  CLI::App* list = app.add_subcommand("list", "notifications, newest first");
  list->add_option("--type", s.type, "only this type");
  list->add_option("--subtype", s.subtype, "only this subtype");
  list->add_option("--state", s.state, "only this state (NEW, READ, ...)");
  list->add_option("--origin", s.origin, "only LOCAL or SERVER");
  list->add_option("--app-id", s.appId, "only this application id");
  list->add_option("--user-id", s.userFilter, "only notifications of this user");
  list->add_option("--since", since, "modified at or after this time (ms since the epoch)");
  list->add_option("--until", until, "modified at or before this time (ms since the epoch)");
  list->add_option("--limit", limit, "at most this many (default 100)");
  list->add_flag("--payloads", s.payloads, "decrypt and show the payloads (needs --user)");
  CLI::App* show = app.add_subcommand("show", "one notification, every column");
  show->add_option("ID", s.id, "the notification id")->required();
  show->add_option("--app-id", s.appId, "only the row of this application id");
  show->add_flag("--payload", s.payloads, "decrypt and show the payload (needs --user)");
  app.add_subcommand("observers", "the observer registrations");
  app.add_subcommand("settings", "the stored settings, decrypted (needs --user)");
  app.add_subcommand("check", "integrity_check and the engine's own checks of the file");

  const std::string command = commandWord(argc, argv);
  if (!command.empty() && std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    return usageFailure("unknown command " + command + "; the commands are info, list, show, observers, settings and check");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (command.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && app.get_subcommands().empty()) {
      return usageFailure("no command given; the commands are info, list, show, observers, settings and check");
    }
    return usageFailure(usageError(e));
  }

  if (app.count("--db") > 0 && s.db.empty()) return usageFailure("--db names no file: give the path of a store");
  if (!s.origin.empty() && s.origin != "LOCAL" && s.origin != "SERVER") {
    return usageFailure("--origin takes LOCAL or SERVER, not \"" + s.origin + "\"");
  }
  if (!wholeNumber(limit, s.limit) || s.limit < 1) {
    return usageFailure("--limit takes a whole number of 1 or more, not \"" + limit + "\"");
  }
  for (const auto& [name, textValue, target] :
       {std::tuple{"--since", &since, &s.since}, std::tuple{"--until", &until, &s.until}}) {
    if (textValue->empty()) continue;
    int64_t value = 0;
    if (!wholeNumber(*textValue, value)) {
      return usageFailure(std::string(name) + " takes milliseconds since the epoch, not \"" + *textValue + "\"");
    }
    *target = value;
  }
  return Tool(std::move(s)).run(app.get_subcommands().front()->get_name());
}
