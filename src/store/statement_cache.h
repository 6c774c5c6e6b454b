// StatementCache: the prepared statements of one SQLite connection that are
// kept from one run to the next run of the same statement text, so that the
// statements the engine runs most often (the insert of a notification, the
// read of the observers of a type at every signal, a page asked for again)
// run without a new parse.
//
// A statement belongs to the connection it was prepared on and is only ever
// handed back for that connection: take() finalizes, instead of returning, a
// statement of any other connection, so a statement kept before the file
// was closed and opened anew (a rebuilt store, a sign-in) can never run on
// the old file. clear() must run before the connection is closed, since
// SQLite refuses to close a connection with statements left.
//
// Thread model: none of its own; used under the lock of the connection's
// owner, like the connection itself.
//
//   StatementCache cache;
//   PreparedStatement stmt = cache.take(db, text);
//   if (stmt == nullptr) stmt = prepare(db, text);
//   ... step, then sqlite3_reset ...
//   cache.keep(std::move(text), std::move(stmt));
//   cache.clear();  // before sqlite3_close(db)
#ifndef WEXA_STORE_STATEMENT_CACHE_H_
#define WEXA_STORE_STATEMENT_CACHE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zendrel::NotificationEngine {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const;
};
// A prepared statement, finalized when it goes.
using PreparedStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

class StatementCache {
 public:
  // The statements kept at most, and the longest text kept: long texts (a
  // list of many ids) seldom come twice.
  static constexpr std::size_t kCapacity = 8;
  static constexpr std::size_t kMaxTextBytes = 2048;

  StatementCache() = default;
  ~StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The kept statement of this exact text prepared on `connection`, taken
  // out of the cache; null when there is none. A statement of the same text
  // prepared on another connection is finalized.
  [[nodiscard]] PreparedStatement take(sqlite3* connection, const std::string& text);
  // Keeps a statement that ran to its end and was reset. The oldest one
  // goes when the cache is full; a text longer than kMaxTextBytes is not
  // kept (the statement is finalized).
  void keep(std::string text, PreparedStatement stmt);
  // Finalizes every kept statement.
  void clear() { entries_.clear(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  // Newest last.
  std::vector<std::pair<std::string, PreparedStatement>> entries_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_STATEMENT_CACHE_H_
