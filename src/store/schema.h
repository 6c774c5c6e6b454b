// The layout of the user's database file "DUVData.db": the statements that
// create a new database at the current schema version, and the migrations
// that bring an older database up to it one version at a time.
//
// These texts are the file format. A database written by any release must
// stay readable by every later one, so no statement here ever changes: a new
// layout is a new version with a migration of its own.
//
// Every statement is run through the statement formatter of SqliteDBWrapper,
// so a literal percent sign is written "%%".
//
//   for (const std::string& statement : schema::latestSchema()) db.execute(statement);
//   for (int32_t k = version + 1; k <= schema::kCurrentVersion; ++k) apply(schema::migration(k));
#ifndef WEXA_STORE_SCHEMA_H_
#define WEXA_STORE_SCHEMA_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zendrel::NotificationEngine::schema {

// The version that latestSchema() creates and the last migration reaches.
inline constexpr int32_t kCurrentVersion = 8;

// The statements that create a new database at kCurrentVersion, in order.
// The last one writes the schema_version row.
[[nodiscard]] const std::vector<std::string>& latestSchema();

// The statements that bring a database from version k-1 to version k, for k
// from 1 to kCurrentVersion; an empty list for any other k.
[[nodiscard]] const std::vector<std::string>& migration(int32_t k);

// The index that serves the pages of queryNotifications: every one of its
// statements filters on UserID and AppID and orders by CreationTime, so the
// newest rows of a user and application are read from the end of this index
// instead of the whole table being scanned and sorted.
//
// It is not part of the versioned layout above. It is created with
// IF NOT EXISTS after the schema has been applied or migrated, at every
// open, so a file of the current version without it gets it at its next
// open, and a file with it stays readable by every reader of that version
// (SQLite keeps a non-unique index up to date by itself; a reader that does
// not know it only sees a slightly larger file).
inline constexpr char kPageIndexName[] = "notificationPageIndex";
inline constexpr char kCreatePageIndex[] =
    "CREATE INDEX IF NOT EXISTS notificationPageIndex ON NotificationData (UserID, AppID, CreationTime)";

// The same kind of index for the observer registry: the checks of a
// registration look up one observer's rows in one application, for each of
// its application ids; without it each lookup reads the whole table, and a
// registration of many application ids costs their number squared.
inline constexpr char kListenerIndexName[] = "listenerObserverIndex";
inline constexpr char kCreateListenerIndex[] =
    "CREATE INDEX IF NOT EXISTS listenerObserverIndex ON NotificationListeners (Observer, AppID)";

// The same kind of index for the counts per type and subtype that every
// sign-in and purge reads: the signed-in user's rows, grouped by type and
// subtype, are one range of it in the order of the groups, so the counts
// read that range of the index alone instead of the whole table.
inline constexpr char kTypeCountIndexName[] = "notificationTypeCountIndex";
inline constexpr char kCreateTypeCountIndex[] =
    "CREATE INDEX IF NOT EXISTS notificationTypeCountIndex ON NotificationData (UserID, Type, SubType)";

}  // namespace zendrel::NotificationEngine::schema

#endif  // WEXA_STORE_SCHEMA_H_
