// The engine's only door to SQLite: one connection, statement builders over
// column maps, printf-style statements and flat query results.
//
// SqliteDBWrapper does not log. After each operation its lastError() holds a
// text for the result (empty after a success), which callers put into their
// own log lines. It opens a transaction by itself before the first INSERT,
// UPDATE or DELETE that runs in autocommit mode; the caller ends it with
// commit(). Statements never outlive the operation that prepares them.
//
// Thread model: no lock of its own; used by one thread at a time, under the
// local data manager's lock.
//
//   SqliteDBWrapper db;
//   if (db.openConnection(path) != 0) return fail(db.lastError());
//   ColumnMap row{{"Key", key}, {"UserID", user}};
//   SqliteDBWrapper::quoteColumnValues(row);
//   if (!db.insertOrReplaceRow(row, "NotificationSettings")) return fail(db.lastError());
//   ValueList values;
//   if (db.queryValues(values, "SELECT Value FROM NotificationSettings WHERE Key = '%q'", key) != 0) ...
//   db.commit();
//
// Statement texts: every fixed statement passes through SQLite's printf
// formatter, so a value goes in through a conversion ("%q" between single
// quotes) and a literal percent sign is written "%%". SqlFormat can only be
// made from a string literal and its conversions are checked against the
// types of the values at compile time: %s %q %Q %w take text (std::string or
// const char*), %d %i an int32, %u a uint32, %lld %lli an int64, %llu a
// uint64, %% a percent sign; flags and widths are not accepted. Statement
// lists held at run time (the schema and its migrations) go through the
// std::string overloads, which accept "%%" as their only conversion.
#ifndef WEXA_STORE_SQLITE_DB_WRAPPER_H_
#define WEXA_STORE_SQLITE_DB_WRAPPER_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "store/statement_cache.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zendrel::NotificationEngine {

// Column name -> value, ordered by the byte values of the names (the order in
// which every built statement lists its columns).
using ColumnMap = std::map<std::string, std::string>;
// All selected columns of the first row, then of the second row, and so on.
using ValueList = std::vector<std::string>;

namespace sql_internal {


enum class Conv { kText, kInt32, kUInt32, kInt64, kUInt64 };

template <class T>
consteval Conv convOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, const char*> ||
                std::is_same_v<U, char*> ||
                (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)) {
    return Conv::kText;
  } else {
    static_assert(std::is_integral_v<U> && !std::is_same_v<U, bool>, "unsupported statement value");
    if constexpr (sizeof(U) > 4) {
      return std::is_signed_v<U> ? Conv::kInt64 : Conv::kUInt64;
    } else if constexpr (std::is_same_v<U, uint32_t>) {
      return Conv::kUInt32;
    } else {
      return Conv::kInt32;
    }
  }
}

inline constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

// Reads the next conversion at or after `pos`; returns the position after it,
// or kEnd at the end of the text. Throws (at compile time) on a conversion
// that is not accepted.
consteval std::size_t nextConv(const char* f, std::size_t pos, Conv& out) {
  for (; f[pos] != 0; ++pos) {
    if (f[pos] != '%') continue;
    const char c = f[pos + 1];
    if (c == '%') {
      ++pos;
      continue;
    }
    if (c == 's' || c == 'q' || c == 'Q' || c == 'w') { out = Conv::kText; return pos + 2; }
    if (c == 'd' || c == 'i') { out = Conv::kInt32; return pos + 2; }
    if (c == 'u') { out = Conv::kUInt32; return pos + 2; }
    if (c == 'l' && f[pos + 2] == 'l') {
      const char d = f[pos + 3];
      if (d == 'd' || d == 'i') { out = Conv::kInt64; return pos + 4; }
      if (d == 'u') { out = Conv::kUInt64; return pos + 4; }
    }
    throw "statement format: unsupported conversion";
  }
  return kEnd;
}

template <class... Args>
consteval bool formatMatches(const char* f) {
  constexpr Conv wanted[] = {convOf<Args>()..., Conv::kText};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < sizeof...(Args); ++i) {
    Conv c{};
    pos = nextConv(f, pos, c);
    if (pos == kEnd) return false;  // more values than conversions
    if (c != wanted[i]) return false;
  }
  Conv c{};
  return nextConv(f, pos, c) == kEnd;  // otherwise a conversion lacks its value
}

inline const char* pass(const std::string& s) { return s.c_str(); }
inline const char* pass(const char* s) { return s; }
inline const char* pass(char* s) { return s; }
template <class T>
auto pass(T v) {
  if constexpr (convOf<T>() == Conv::kInt64) {
    return static_cast<long long>(v);
  } else if constexpr (convOf<T>() == Conv::kUInt64) {
    return static_cast<unsigned long long>(v);
  } else if constexpr (convOf<T>() == Conv::kUInt32) {
    return static_cast<unsigned int>(v);
  } else {
    return static_cast<int>(v);
  }
}

}  // namespace sql_internal

// A constant statement text checked against the types of its values.
template <class... Args>
class BasicSqlFormat {
 public:
  template <std::size_t N>
  consteval BasicSqlFormat(const char (&text)[N]) : text_(text) {  // NOLINT: implicit on purpose
    if (!sql_internal::formatMatches<Args...>(text)) throw "statement format does not match its values";
  }
  [[nodiscard]] const char* text() const { return text_; }

 private:
  const char* text_;
};

template <class... Args>
using SqlFormat = BasicSqlFormat<std::type_identity_t<Args>...>;

// Result code of a query that ran and returned no row.
inline constexpr int32_t kSqlNoRows = -1;

class SqliteDBWrapper {
 public:
  SqliteDBWrapper();
  // Closes the connection if one is open; an open transaction is rolled back
  // by SQLite, not committed.
  virtual ~SqliteDBWrapper();
  SqliteDBWrapper(const SqliteDBWrapper&) = delete;
  SqliteDBWrapper& operator=(const SqliteDBWrapper&) = delete;

  // Statement builders. Values must have been quoted with quoteValue() (or
  // quoteColumnValues()) first; column and table names are the engine's own
  // constants. Each returns true when the statement ran and SQLite reported
  // success, and false with lastError() set otherwise ("db is not initialized"
  // without a connection). An update or delete that matches no row succeeds.

  // INSERT OR REPLACE INTO  <table> VALUES('v1' , 'v2' ...)
  virtual bool insertOrReplaceValues(const ValueList& values, const std::string& table);
  // INSERT OR REPLACE INTO  <table>(`c1` , `c2`) VALUES('v1' , 'v2')
  virtual bool insertOrReplaceRow(const ColumnMap& columns, const std::string& table);
  // The same statement for values as they are (not quoted): they are bound,
  // so nothing needs escaping.
  virtual bool insertOrReplaceUnquotedRow(const ColumnMap& columns, const std::string& table);
  // INSERT INTO  <table> VALUES(...)
  virtual bool insertValues(const ValueList& values, const std::string& table);
  // INSERT INTO  <table>(...) VALUES(...)
  virtual bool insertRow(const ColumnMap& columns, const std::string& table);
  // Appends the selected values to `out`. False with lastError() "DB entry
  // found empty" when no row matched; `out` is then unchanged.
  virtual bool selectValues(const std::string& columnList, const ColumnMap& where, const std::string& table,
                            ValueList& out, const std::string& comparison);
  // SELECT <columnList> FROM <table>[ WHERE a<comparison>'x'  AND b<comparison>'y' ];
  // replaces `out` with the selected values (empty on failure).
  virtual bool selectValuesRaw(const std::string& columnList, const ColumnMap& where, const std::string& table,
                               ValueList& out, const std::string& comparison);
  // DELETE FROM <table> WHERE ... (the WHERE is written even for an empty map,
  // which makes the statement fail).
  virtual bool deleteRows(const ColumnMap& where, const std::string& table, const std::string& comparison);
  // UPDATE <table> SET a='x' , b='y' WHERE ...
  virtual bool updateRows(const ColumnMap& set, const ColumnMap& where, const std::string& table,
                          const std::string& comparison);

  // Runs a statement and discards its rows. Returns 0 or the SQLite result
  // code (1 without a connection).
  template <class... Args>
  [[nodiscard]] int32_t execute(SqlFormat<Args...> format, const Args&... args) {
    return runStatement(formatText(format.text(), sql_internal::pass(args)...));
  }
  template <std::same_as<std::string> Text>
  [[nodiscard]] int32_t execute(const Text& statement) {
    return runStatement(formatRuntimeText(statement));
  }

  // Replaces `out` with the values of every row, row after row; a NULL value
  // reads as an empty string. Returns 0, kSqlNoRows when the query returned
  // no row, or the SQLite result code; `out` is empty unless the result is 0.
  template <class... Args>
  [[nodiscard]] int32_t queryRaw(ValueList& out, SqlFormat<Args...> format, const Args&... args) {
    out.clear();
    return runQuery(out, formatText(format.text(), sql_internal::pass(args)...));
  }
  template <std::same_as<std::string> Text>
  [[nodiscard]] int32_t queryRaw(ValueList& out, const Text& statement) {
    out.clear();
    return runQuery(out, formatRuntimeText(statement));
  }

  // As queryRaw(), but appends to `out`, which is unchanged unless the
  // result is 0.
  template <class... Args>
  [[nodiscard]] int32_t queryValues(ValueList& out, SqlFormat<Args...> format, const Args&... args) {
    return runQuery(out, formatText(format.text(), sql_internal::pass(args)...));
  }
  template <std::same_as<std::string> Text>
  [[nodiscard]] int32_t queryValues(ValueList& out, const Text& statement) {
    return runQuery(out, formatRuntimeText(statement));
  }

  // As queryValues(), for a fixed statement whose values are bound to its
  // "?" parameters, in order, instead of being written into its text: one
  // prepared statement then serves every value.
  [[nodiscard]] int32_t queryBound(ValueList& out, const char* statement, const std::vector<std::string>& values) {
    return runQuery(out, FormattedText{statement, 0}, &values);
  }

  // Commits the open transaction: 0 or the SQLite code of "COMMIT"; -1 (and
  // nothing done) when no transaction is open; 1 without a connection.
  [[nodiscard]] int32_t commit();
  // Rolls the open transaction back: 0 or the SQLite code of "ROLLBACK"; -1
  // (and nothing done) when no transaction is open; 1 without a connection.
  // lastError() keeps the text it had, so that the failure that led here can
  // still be reported.
  int32_t rollback();
  // Ends the transaction of a write operation that ran without error: true
  // when it is committed, or when none is open (every statement then
  // committed itself). When the COMMIT fails (the disk full, an I/O error,
  // the file locked by another process) the transaction is rolled back, so
  // that nothing of it stays or joins a later commit, and false is returned
  // with lastError() the text of the COMMIT's code. False without a
  // connection.
  [[nodiscard]] bool commitOrRollback();

  // Opens (creating if missing) the database file read-write with a busy
  // timeout of 2000 ms. A symbolic link at `path` is not followed: the open
  // fails with SQLITE_CANTOPEN. Returns 0, or the SQLite code with
  // lastError() "Error opening the database - <SQLite's message>" and no
  // connection. A connection that is already open is closed first.
  [[nodiscard]] int32_t openConnection(const std::u16string& path);
  // Closes the connection if one is open; does not commit.
  void closeConnection();
  [[nodiscard]] bool isOpen() const { return connection_ != nullptr; }
  // Names the open connection, unlike any other connection this process
  // opened before; 0 while none is open.
  [[nodiscard]] uint64_t connectionSerial() const { return connection_ != nullptr ? connectionSerial_ : 0; }
  // Makes the statement that runs on the connection, on whatever thread,
  // end soon with SQLITE_INTERRUPT. Any thread may call it while the
  // connection stays open.
  void interrupt() const;
  // Makes the connection leave the write-ahead log alone when it closes:
  // no checkpoint, and the -wal file, found by its name, is not removed
  // (by then the name may be another file's log). For a second connection
  // that only reads; false without a connection or when SQLite refuses.
  [[nodiscard]] bool leaveLogAtClose();
  // Makes the connection leave the write-ahead log and its index in place
  // when it closes (SQLITE_FCNTL_PERSIST_WAL). The last connection on a file
  // otherwise removes "<file>-wal" and "<file>-shm" by name at its close:
  // after the file was moved, those are the names of whatever file took its
  // place. 0, or SQLite's code.
  [[nodiscard]] int32_t keepLogAtClose();
  // Whether a transaction is open on the connection. A statement that fails
  // with a full disk or an I/O error may have made SQLite roll back the
  // whole transaction; this tells.
  [[nodiscard]] bool inTransaction() const;
  // Rows inserted, updated or deleted by the last such statement that ran
  // to its end (SQLite's count); 0 without a connection.
  [[nodiscard]] int64_t changedRows() const;

  [[nodiscard]] const std::string& lastError() const { return lastError_; }
  // The result code behind lastError(): 0 after a success, kSqlNoRows, or
  // SQLite's primary code of the prepare, step, finalize or open that
  // failed (1 without a connection).
  [[nodiscard]] int32_t lastErrorCode() const { return lastCode_; }
  // SQLITE_CORRUPT or SQLITE_NOTADB once any statement on this connection
  // was answered with one of them (the file is damaged, or no database);
  // 0 otherwise. Cleared when a connection is opened.
  [[nodiscard]] int32_t damageCode() const { return damageCode_; }
  // Whether a result code says that the file is damaged or no database.
  [[nodiscard]] static bool isDamageCode(int32_t code);

  // The lastError() text for a result code: SQLite's primary codes 1-26, and
  // "DB entry found empty" for kSqlNoRows; empty for any other code.
  [[nodiscard]] static std::string errorTextForCode(int32_t code);

  // Doubles every "%" (the built statement passes through the formatter's
  // rules) and then every "'" (SQL quoting inside single quotes).
  [[nodiscard]] static std::string quoteValue(const std::string& value);
  // quoteValue() on every value; names are left alone.
  static void quoteColumnValues(ColumnMap& columns);

  // Test hook: every statement text handed to SQLite from now on is appended
  // to `sink` (null stops recording). The sink must outlive the recording.
  void recordStatementsForTesting(std::vector<std::string>* sink) { recordedStatements_ = sink; }

 private:
  struct CloseConnection {
    void operator()(sqlite3* db) const;
  };
  // The recovery of a damaged store copies rows with their stored types,
  // which the text-only interface above cannot: it works on the connection
  // itself.
  friend class NEStoreRecovery;

  using Statement = PreparedStatement;

  // A formatted statement text, or the code that stopped the formatting.
  struct FormattedText {
    std::string text;
    int32_t code = 0;
  };
  [[nodiscard]] static FormattedText formatText(const char* format, ...);
  [[nodiscard]] static FormattedText formatRuntimeText(const std::string& statement);

  [[nodiscard]] int32_t prepareStatement(Statement& out, const FormattedText& statement);
  [[nodiscard]] int32_t runStatement(const FormattedText& statement);
  [[nodiscard]] int32_t runQuery(ValueList& out, const FormattedText& statement,
                                 const std::vector<std::string>* values = nullptr);
  // A write whose values are bound to its "?" parameters, in order.
  [[nodiscard]] int32_t runBoundWrite(const FormattedText& statement, const ValueList& values);
  // insertOrReplaceRow (quoted values, unquoted before binding) and
  // insertOrReplaceUnquotedRow.
  [[nodiscard]] bool insertOrReplaceBoundRow(const ColumnMap& columns, const std::string& table, bool quoted);
  // Binds `values` as text to parameters 1, 2 and so on.
  [[nodiscard]] int32_t bindValues(sqlite3_stmt* stmt, const ValueList& values);
  // Opens the transaction that a write statement runs in, unless one is open.
  void beginIfWrite(const std::string& text);
  [[nodiscard]] bool notInitialized();
  // Records the result of a prepare, step or finalize: lastError(),
  // lastErrorCode() and damageCode().
  void noteResult(int32_t code);
  std::string lastError_;
  int32_t lastCode_ = 0;
  int32_t damageCode_ = 0;
  std::unique_ptr<sqlite3, CloseConnection> connection_;
  uint64_t connectionSerial_ = 0;
  // Emptied before the connection closes, and declared after it so that its
  // statements are finalized first.
  StatementCache statementCache_;
  std::vector<std::string>* recordedStatements_ = nullptr;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_SQLITE_DB_WRAPPER_H_
