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

// The statements that create a new database at kCurrentVersion, in order:
// the tables of the layout, then the kept counts per type and subtype
// (typeCountSchema(), below). The last one writes the schema_version row.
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

// The counts per user, type and subtype that every sign-in reads, kept in
// the file by SQLite itself. Every writer of NotificationData (this engine,
// another engine on the same file, an older engine that knows nothing of
// them, the copy of a heal) keeps them right in the transaction of its rows,
// without any setting of its connection:
//  - an insert counts the new row, a delete uncounts the old one, and an
//    update that moves a row to another user, type or subtype moves it in
//    the counts;
//  - the row that an INSERT OR REPLACE (or an UPDATE OR REPLACE that gives
//    a row another's key) removes fires no delete trigger while SQLite's
//    recursive triggers are off, as they are by default: the trigger before
//    the insert or the update uncounts the row of that key, and a statement
//    that fails instead (a plain INSERT that meets the key) rolls that back
//    with itself. The table's only unique keys, its primary key and
//    timeBasedIndex, both contain (NotificationID, AppID): that row is the
//    only one a REPLACE removes. (An INSERT OR IGNORE that is ignored would
//    uncount a row that stays; nothing writes the table so.)
//  - a row whose user, type or subtype is NULL counts for no pair;
//  - a count may reach 0 and stay (a replace that moves the last row of a
//    pair to another one); a read takes only counts above 0.
// The conflict clause of the statement that fires a trigger applies to the
// trigger's statements too: none of them can meet a conflict but the
// upserts, whose own ON CONFLICT clause SQLite keeps for their key.
// Each statement that writes the table is prepared with the triggers it
// fires: they are kept short, a statement each where one does.
//
// Like the indexes above they are not part of the versioned layout: the
// counts are derived from the rows, and a file of the current version with
// or without them is the same file to every reader. A new file has them
// from its creation; a file without them (made by an older engine, or
// whose counts were found incomplete) gets them at its next open, filled
// from its rows in the same transaction. The copy of a heal leaves the
// table out: the new file's triggers count the rows as they are copied.
inline constexpr char kTypeCountTableName[] = "NotificationTypeCount";
inline constexpr char kCreateTypeCountTable[] =
    "CREATE TABLE NotificationTypeCount (UserID TEXT, Type varchar2(50), SubType varchar2(50), Count INT, PRIMARY "
    "KEY (UserID, Type, SubType))";
inline constexpr char kTypeCountInsertTriggerName[] = "notificationTypeCountInsert";
inline constexpr char kCreateTypeCountInsertTrigger[] =
    "CREATE TRIGGER notificationTypeCountInsert AFTER INSERT ON NotificationData WHEN NEW.UserID IS NOT NULL AND "
    "NEW.Type IS NOT NULL AND NEW.SubType IS NOT NULL BEGIN "
    "INSERT INTO NotificationTypeCount (UserID, Type, SubType, Count) VALUES (NEW.UserID, NEW.Type, NEW.SubType, 1) "
    "ON CONFLICT (UserID, Type, SubType) DO UPDATE SET Count = Count + 1; END";
inline constexpr char kTypeCountReplaceTriggerName[] = "notificationTypeCountReplace";
inline constexpr char kCreateTypeCountReplaceTrigger[] =
    "CREATE TRIGGER notificationTypeCountReplace BEFORE INSERT ON NotificationData BEGIN "
    "UPDATE NotificationTypeCount SET Count = Count - 1 WHERE (UserID, Type, SubType) = (SELECT UserID, Type, "
    "SubType FROM NotificationData WHERE NotificationID = NEW.NotificationID AND AppID = NEW.AppID); END";
inline constexpr char kTypeCountRekeyTriggerName[] = "notificationTypeCountRekey";
inline constexpr char kCreateTypeCountRekeyTrigger[] =
    "CREATE TRIGGER notificationTypeCountRekey BEFORE UPDATE OF NotificationID, AppID ON NotificationData WHEN "
    "NEW.NotificationID IS NOT OLD.NotificationID OR NEW.AppID IS NOT OLD.AppID BEGIN "
    "UPDATE NotificationTypeCount SET Count = Count - 1 WHERE (UserID, Type, SubType) = (SELECT UserID, Type, "
    "SubType FROM NotificationData WHERE NotificationID = NEW.NotificationID AND AppID = NEW.AppID AND rowid <> "
    "OLD.rowid); END";
inline constexpr char kTypeCountDeleteTriggerName[] = "notificationTypeCountDelete";
inline constexpr char kCreateTypeCountDeleteTrigger[] =
    "CREATE TRIGGER notificationTypeCountDelete AFTER DELETE ON NotificationData BEGIN "
    "DELETE FROM NotificationTypeCount WHERE UserID = OLD.UserID AND Type = OLD.Type AND SubType = OLD.SubType AND "
    "Count <= 1; "
    "UPDATE NotificationTypeCount SET Count = Count - 1 WHERE UserID = OLD.UserID AND Type = OLD.Type AND SubType = "
    "OLD.SubType; END";
inline constexpr char kTypeCountUpdateTriggerName[] = "notificationTypeCountUpdate";
inline constexpr char kCreateTypeCountUpdateTrigger[] =
    "CREATE TRIGGER notificationTypeCountUpdate AFTER UPDATE OF UserID, Type, SubType ON NotificationData WHEN "
    "OLD.UserID IS NOT NEW.UserID OR OLD.Type IS NOT NEW.Type OR OLD.SubType IS NOT NEW.SubType BEGIN "
    "DELETE FROM NotificationTypeCount WHERE UserID = OLD.UserID AND Type = OLD.Type AND SubType = OLD.SubType AND "
    "Count <= 1; "
    "UPDATE NotificationTypeCount SET Count = Count - 1 WHERE UserID = OLD.UserID AND Type = OLD.Type AND SubType = "
    "OLD.SubType; "
    "INSERT INTO NotificationTypeCount (UserID, Type, SubType, Count) SELECT NEW.UserID, NEW.Type, NEW.SubType, 1 "
    "WHERE NEW.UserID IS NOT NULL AND NEW.Type IS NOT NULL AND NEW.SubType IS NOT NULL ON CONFLICT (UserID, Type, "
    "SubType) DO UPDATE SET Count = Count + 1; END";
// The counts of a file's rows as they are, for the table just made.
inline constexpr char kFillTypeCounts[] =
    "INSERT INTO NotificationTypeCount (UserID, Type, SubType, Count) SELECT UserID, Type, SubType, COUNT(*) FROM "
    "NotificationData WHERE UserID IS NOT NULL AND Type IS NOT NULL AND SubType IS NOT NULL GROUP BY UserID, Type, "
    "SubType";

// The table and its triggers, in the order they are made.
[[nodiscard]] const std::vector<std::string>& typeCountSchema();
// The names of the table and of the triggers, in the same order.
[[nodiscard]] const std::vector<std::string>& typeCountObjectNames();

}  // namespace zendrel::NotificationEngine::schema

#endif  // WEXA_STORE_SCHEMA_H_
