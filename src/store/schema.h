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

}  // namespace zendrel::NotificationEngine::schema

#endif  // WEXA_STORE_SCHEMA_H_
