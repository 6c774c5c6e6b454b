#include "store/sqlite_db_wrapper.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdarg>
#include <limits>
#include <string_view>
#include <utility>

#include "utils/string_utils.h"
#if defined(_WIN32)
#include "platform/files.h"
#endif

namespace zendrel::NotificationEngine {
namespace {

constexpr char kNotInitialized[] = "db is not initialized";
constexpr char kOpenFailed[] = "Error opening the database - ";
constexpr int kBusyTimeoutMilliseconds = 2000;

// Text of SQLite's primary result codes 1 to 26, in code order.
constexpr const char* kErrorTexts[] = {
    "Sqlite Error: SQL error or missing database",
    "Sqlite Error: Internal logic error in SQLite",
    "Sqlite Error: Access permission denied",
    "Sqlite Error: Callback routine requested an abort",
    "Sqlite Error: The database file is locked",
    "Sqlite Error: A table in the database is locked",
    "Sqlite Error: A malloc() failed",
    "Sqlite Error: Attempt to write a readonly database",
    "Sqlite Error: Operation terminated by sqlite3_interrupt()",
    "Sqlite Error: Some kind of disk I/O error occurred",
    "Sqlite Error: The database disk image is malformed",
    "Sqlite Error: Table or record not found",
    "Sqlite Error: Insertion failed because database is full",
    "Sqlite Error: Unable to open the database file",
    "Sqlite Error: Database lock protocol error",
    "Sqlite Error: Database is empty",
    "Sqlite Error: The database schema changed",
    "Sqlite Error: String or BLOB exceeds size limit",
    "Sqlite Error: Abort due to constraint violation",
    "Sqlite Error: Data type mismatch",
    "Sqlite Error: Library used incorrectly",
    "Sqlite Error: Uses OS features not supported on host",
    "Sqlite Error: Authorization denied",
    "Sqlite Error: Auxiliary database format error",
    "Sqlite Error: 2nd parameter to sqlite3_bind out of range",
    "Sqlite Error: File opened that is not a database file",
};
constexpr char kNoRowsText[] = "DB entry found empty";

// The statements that open a transaction by themselves in autocommit mode.
constexpr std::string_view kWritePrefixes[] = {"INSERT ", "UPDATE ", "DELETE "};

bool startsWithWrite(std::string_view text) {
  for (std::string_view prefix : kWritePrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Undoes quoteValue(): "%%" -> "%" and "''" -> "'"; any other character,
// a lone "%" or "'" included, stays as it is.
std::string unquoteValue(std::string_view quoted) {
  std::string raw;
  raw.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    raw.push_back(c);
    if ((c == '%' || c == '\'') && i + 1 < quoted.size() && quoted[i + 1] == c) ++i;
  }
  return raw;
}

// Appends `quotedValue` to `text` between single quotes. The caller has
// quoted the value for a statement that would pass through the formatter
// once more; the builders hand their text to SQLite as it stands instead, so
// the value is taken back to its raw form and quoted with "%q". For a value
// quoted with quoteValue() the result is the same statement text, and no
// value can reach the formatter or end the quoted literal, quoted or not.
bool appendQuoted(std::string& text, const std::string& quotedValue) {
  char* literal = sqlite3_mprintf("'%q'", unquoteValue(quotedValue).c_str());
  if (literal == nullptr) return false;
  text += literal;
  sqlite3_free(literal);
  return true;
}

// name + comparison + 'value' + " ", joined by " AND ".
bool appendConditions(std::string& text, const ColumnMap& where, const std::string& comparison) {
  bool first = true;
  for (const auto& [name, value] : where) {
    if (!first) text += " AND ";
    first = false;
    text += name;
    text += comparison;
    if (!appendQuoted(text, value)) return false;
    text += ' ';
  }
  return true;
}

bool appendValueList(std::string& text, const ValueList& values) {
  text += "VALUES(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += " , ";
    if (!appendQuoted(text, values[i])) return false;
  }
  text += ')';
  return true;
}

// prefix + " " + table + " VALUES(...)"
bool valuesText(std::string& text, const char* prefix, const ValueList& values, const std::string& table) {
  text = prefix;
  text += ' ';
  text += table;
  text += ' ';
  return appendValueList(text, values);
}

// prefix + " " + table + "(`a` , `b`) VALUES('x' , 'y')"
bool rowText(std::string& text, const char* prefix, const ColumnMap& columns, const std::string& table) {
  text = prefix;
  text += ' ';
  text += table;
  text += '(';
  ValueList values;
  values.reserve(columns.size());
  bool first = true;
  for (const auto& [name, value] : columns) {
    if (!first) text += " , ";
    first = false;
    text += '`';
    text += name;
    text += '`';
    values.push_back(value);
  }
  text += ") ";
  return appendValueList(text, values);
}

// prefix + " " + table + "(`a` , `b`) VALUES(? , ?)", and the raw values
// to bind, in the same order.
void boundRowText(std::string& text, ValueList& values, const char* prefix, const ColumnMap& columns,
                  const std::string& table, bool quoted) {
  text = prefix;
  text += ' ';
  text += table;
  text += '(';
  values.clear();
  values.reserve(columns.size());
  bool first = true;
  for (const auto& [name, value] : columns) {
    if (!first) text += " , ";
    first = false;
    text += '`';
    text += name;
    text += '`';
    values.push_back(quoted ? unquoteValue(value) : value);
  }
  text += ") VALUES(";
  for (std::size_t i = 0; i < values.size(); ++i) text += i == 0 ? "?" : " , ?";
  text += ')';
}

}  // namespace

void SqliteDBWrapper::CloseConnection::operator()(sqlite3* db) const { sqlite3_close(db); }

SqliteDBWrapper::SqliteDBWrapper() = default;

SqliteDBWrapper::~SqliteDBWrapper() = default;

bool SqliteDBWrapper::notInitialized() {
  if (connection_ != nullptr) return false;
  lastError_ = kNotInitialized;
  lastCode_ = SQLITE_ERROR;
  return true;
}

void SqliteDBWrapper::noteResult(int32_t code) {
  lastError_ = errorTextForCode(code);
  lastCode_ = code;
  if (isDamageCode(code)) damageCode_ = code & 0xFF;
}

bool SqliteDBWrapper::isDamageCode(int32_t code) {
  const int32_t primary = code & 0xFF;
  return code > 0 && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

bool SqliteDBWrapper::insertOrReplaceValues(const ValueList& values, const std::string& table) {
  if (notInitialized()) return false;
  FormattedText statement;
  if (!valuesText(statement.text, "INSERT OR REPLACE INTO ", values, table)) statement.code = SQLITE_NOMEM;
  return runStatement(statement) == 0;
}

bool SqliteDBWrapper::insertOrReplaceRow(const ColumnMap& columns, const std::string& table) {
  return insertOrReplaceBoundRow(columns, table, /*quoted=*/true);
}

bool SqliteDBWrapper::insertOrReplaceUnquotedRow(const ColumnMap& columns, const std::string& table) {
  return insertOrReplaceBoundRow(columns, table, /*quoted=*/false);
}

bool SqliteDBWrapper::insertOrReplaceBoundRow(const ColumnMap& columns, const std::string& table, bool quoted) {
  if (notInitialized()) return false;
  // The values are bound rather than written into the text: a notification's
  // kilobyte of payload is not parsed as SQL, and the one prepared statement
  // of a table's columns serves every row.
  FormattedText statement;
  ValueList values;
  boundRowText(statement.text, values, "INSERT OR REPLACE INTO ", columns, table, quoted);
  return runBoundWrite(statement, values) == 0;
}

bool SqliteDBWrapper::insertValues(const ValueList& values, const std::string& table) {
  if (notInitialized()) return false;
  FormattedText statement;
  if (!valuesText(statement.text, "INSERT INTO ", values, table)) statement.code = SQLITE_NOMEM;
  return runStatement(statement) == 0;
}

bool SqliteDBWrapper::insertRow(const ColumnMap& columns, const std::string& table) {
  if (notInitialized()) return false;
  FormattedText statement;
  if (!rowText(statement.text, "INSERT INTO ", columns, table)) statement.code = SQLITE_NOMEM;
  return runStatement(statement) == 0;
}

bool SqliteDBWrapper::selectValues(const std::string& columnList, const ColumnMap& where, const std::string& table,
                                   ValueList& out, const std::string& comparison) {
  ValueList raw;
  if (!selectValuesRaw(columnList, where, table, raw, comparison)) return false;
  out.insert(out.end(), std::make_move_iterator(raw.begin()), std::make_move_iterator(raw.end()));
  return true;
}

bool SqliteDBWrapper::selectValuesRaw(const std::string& columnList, const ColumnMap& where,
                                      const std::string& table, ValueList& out, const std::string& comparison) {
  out.clear();
  if (notInitialized()) return false;
  FormattedText statement;
  statement.text = "SELECT " + columnList + " FROM " + table;
  if (!where.empty()) {
    statement.text += " WHERE ";
    if (!appendConditions(statement.text, where, comparison)) statement.code = SQLITE_NOMEM;
  }
  return runQuery(out, statement) == 0;
}

bool SqliteDBWrapper::deleteRows(const ColumnMap& where, const std::string& table, const std::string& comparison) {
  if (notInitialized()) return false;
  FormattedText statement;
  statement.text = "DELETE FROM " + table + " WHERE ";
  if (!appendConditions(statement.text, where, comparison)) statement.code = SQLITE_NOMEM;
  return runStatement(statement) == 0;
}

bool SqliteDBWrapper::updateRows(const ColumnMap& set, const ColumnMap& where, const std::string& table,
                                 const std::string& comparison) {
  FormattedText statement;
  statement.text = "UPDATE " + table + " SET ";
  bool first = true;
  for (const auto& [name, value] : set) {
    if (!first) statement.text += " , ";
    first = false;
    statement.text += name;
    statement.text += '=';
    if (!appendQuoted(statement.text, value)) statement.code = SQLITE_NOMEM;
  }
  statement.text += " WHERE ";
  if (!appendConditions(statement.text, where, comparison)) statement.code = SQLITE_NOMEM;
  // Without a connection prepareStatement() gives "db is not initialized".
  return runStatement(statement) == 0;
}

SqliteDBWrapper::FormattedText SqliteDBWrapper::formatText(const char* format, ...) {
  FormattedText result;
  va_list args;
  va_start(args, format);
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  if (text == nullptr) {
    result.code = SQLITE_NOMEM;
    return result;
  }
  result.text = text;
  sqlite3_free(text);
  return result;
}

SqliteDBWrapper::FormattedText SqliteDBWrapper::formatRuntimeText(const std::string& statement) {
  // A text held at run time has no values; any conversion but "%%" would
  // make the formatter read arguments that are not there.
  for (std::size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] != '%') continue;
    if (i + 1 < statement.size() && statement[i + 1] == '%') {
      ++i;
      continue;
    }
    return FormattedText{std::string(), SQLITE_MISUSE};
  }
  return formatText(statement.c_str());
}

void SqliteDBWrapper::beginIfWrite(const std::string& text) {
  if (sqlite3_get_autocommit(connection_.get()) != 0 && startsWithWrite(text)) {
    // The caller ends this transaction with commit(). A failed BEGIN leaves
    // the statement to run in autocommit mode.
    (void)execute("BEGIN");
  }
}

int32_t SqliteDBWrapper::prepareStatement(Statement& out, const FormattedText& statement) {
  out.reset();
  if (notInitialized()) return SQLITE_ERROR;
  if (statement.code != 0) {
    noteResult(statement.code);
    return statement.code;
  }
  beginIfWrite(statement.text);
  if (recordedStatements_ != nullptr) recordedStatements_->push_back(statement.text);
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(connection_.get(), statement.text.c_str(),
                                    static_cast<int>(statement.text.size()) + 1, &raw, nullptr);
  out.reset(raw);
  noteResult(rc);
  return rc;
}

int32_t SqliteDBWrapper::runStatement(const FormattedText& statement) {
  Statement stmt;
  const int32_t rc = prepareStatement(stmt, statement);
  if (rc != SQLITE_OK) return rc;
  if (stmt == nullptr) return SQLITE_OK;  // a text without a statement, such as a comment
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
  }
  const int finalized = sqlite3_finalize(stmt.release());
  noteResult(finalized);
  return finalized;
}

int32_t SqliteDBWrapper::runBoundWrite(const FormattedText& statement, const ValueList& values) {
  if (notInitialized()) return SQLITE_ERROR;
  Statement stmt = statementCache_.take(connection_.get(), statement.text);
  if (stmt != nullptr) {
    beginIfWrite(statement.text);
    if (recordedStatements_ != nullptr) recordedStatements_->push_back(statement.text);
  } else {
    const int32_t rc = prepareStatement(stmt, statement);
    if (rc != SQLITE_OK) return rc;
    if (stmt == nullptr) return SQLITE_MISUSE;
  }
  if (const int32_t bound = bindValues(stmt.get(), values); bound != SQLITE_OK) return bound;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
  }
  // Reset at once: the statement is done, and the transaction it opened is
  // the caller's to commit.
  const int32_t rc = sqlite3_reset(stmt.get());
  (void)sqlite3_clear_bindings(stmt.get());
  if (rc == SQLITE_OK) {
    statementCache_.keep(statement.text, std::move(stmt));
  } else {
    (void)sqlite3_finalize(stmt.release());
  }
  noteResult(rc);
  return rc;
}

int32_t SqliteDBWrapper::bindValues(sqlite3_stmt* stmt, const ValueList& values) {
  (void)sqlite3_clear_bindings(stmt);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    const int bound =
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    if (bound != SQLITE_OK) {
      noteResult(bound);
      return bound;
    }
  }
  return SQLITE_OK;
}

int32_t SqliteDBWrapper::runQuery(ValueList& out, const FormattedText& statement,
                                  const std::vector<std::string>* values) {
  Statement stmt;
  if (statement.code == 0 && !notInitialized()) stmt = statementCache_.take(connection_.get(), statement.text);
  if (stmt != nullptr) {
    if (recordedStatements_ != nullptr) recordedStatements_->push_back(statement.text);
  } else {
    const int32_t rc = prepareStatement(stmt, statement);
    if (rc != SQLITE_OK) return rc;
  }
  if (values != nullptr) {
    if (stmt == nullptr) return SQLITE_MISUSE;
    if (const int32_t bound = bindValues(stmt.get(), *values); bound != SQLITE_OK) return bound;
  }
  ValueList rows;
  int step = SQLITE_DONE;
  if (stmt != nullptr) {
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(stmt.get());
      for (int i = 0; i < columns; ++i) {
        // A NULL value reads as an empty string, so that every row gives one
        // entry per selected column.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
        const int bytes = sqlite3_column_bytes(stmt.get(), i);
        rows.emplace_back(text != nullptr ? std::string(text, static_cast<std::size_t>(bytes)) : std::string());
      }
    }
  }
  int finalized = SQLITE_OK;
  if (stmt != nullptr) {
    // Reset at once, whether it is kept or not: a statement left stepped
    // would hold its read transaction open between requests.
    finalized = sqlite3_reset(stmt.get());
    if (finalized == SQLITE_OK && step == SQLITE_DONE && sqlite3_stmt_readonly(stmt.get()) != 0) {
      statementCache_.keep(statement.text, std::move(stmt));
    } else {
      const int last = sqlite3_finalize(stmt.release());
      if (finalized == SQLITE_OK) finalized = last;
    }
  }
  noteResult(finalized);
  if (step != SQLITE_DONE) {
    // The reading stopped on an error: the rows read so far are not the
    // result of the query, so nothing is handed back.
    return finalized != SQLITE_OK ? finalized : SQLITE_ERROR;
  }
  if (rows.empty()) {
    noteResult(kSqlNoRows);
    return kSqlNoRows;
  }
  out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  return SQLITE_OK;
}

int64_t SqliteDBWrapper::changedRows() const {
  return connection_ == nullptr ? 0 : static_cast<int64_t>(sqlite3_changes(connection_.get()));
}

bool SqliteDBWrapper::inTransaction() const {
  return connection_ != nullptr && sqlite3_get_autocommit(connection_.get()) == 0;
}

int32_t SqliteDBWrapper::commit() {
  if (notInitialized()) return SQLITE_ERROR;
  if (sqlite3_get_autocommit(connection_.get()) != 0) return -1;
  return execute("COMMIT");
}

int32_t SqliteDBWrapper::rollback() {
  if (connection_ == nullptr) return SQLITE_ERROR;
  if (sqlite3_get_autocommit(connection_.get()) != 0) return -1;
  std::string failure = std::move(lastError_);
  const int32_t code = execute("ROLLBACK");
  lastError_ = std::move(failure);
  return code;
}

bool SqliteDBWrapper::commitOrRollback() {
  if (notInitialized()) return false;
  if (sqlite3_get_autocommit(connection_.get()) != 0) return true;
  const int32_t code = execute("COMMIT");
  if (code == SQLITE_OK) return true;
  // After some failures SQLite has rolled back already; rollback() then
  // finds no transaction.
  (void)rollback();
  lastError_ = errorTextForCode(code);
  return false;
}

int32_t SqliteDBWrapper::keepLogAtClose() {
  if (connection_ == nullptr) return SQLITE_MISUSE;
  int keep = 1;
  return sqlite3_file_control(connection_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

int32_t SqliteDBWrapper::openConnection(const std::u16string& path) {
  closeConnection();
  sqlite3* raw = nullptr;
  const std::string utf8 = vosk::toUtf8(path);
  // A link in the database's place would make the engine write, or create,
  // a file that is not its own. SQLite's Windows layer opens the file by its
  // UTF-16 path but knows no such flag: a reparse point (a symbolic link, a
  // junction) there is refused before SQLite sees the path.
#if defined(_WIN32)
  if (platform::isReparsePoint(path)) {
    lastError_ = kOpenFailed;
    lastError_ += "the database's place holds a link";
    lastCode_ = SQLITE_CANTOPEN;
    damageCode_ = 0;
    return SQLITE_CANTOPEN;
  }
#endif
  const int rc = sqlite3_open_v2(utf8.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  damageCode_ = 0;
  if (rc != SQLITE_OK) {
    lastError_ = kOpenFailed;
    lastError_ += sqlite3_errmsg(raw);
    lastCode_ = rc & 0xFF;
    sqlite3_close(raw);
    return rc;
  }
  connection_.reset(raw);
  static std::atomic<uint64_t> opened{0};
  connectionSerial_ = opened.fetch_add(1) + 1;
  sqlite3_busy_timeout(raw, kBusyTimeoutMilliseconds);
  lastError_.clear();
  lastCode_ = SQLITE_OK;
  return SQLITE_OK;
}

bool SqliteDBWrapper::leaveLogAtClose() {
  if (connection_ == nullptr) return false;
  int set = 0;
  return sqlite3_db_config(connection_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &set) == SQLITE_OK && set == 1;
}

void SqliteDBWrapper::interrupt() const {
  if (connection_ != nullptr) sqlite3_interrupt(connection_.get());
}

void SqliteDBWrapper::closeConnection() {
  // sqlite3_close refuses a connection with statements left.
  statementCache_.clear();
  connection_.reset();
}

std::string SqliteDBWrapper::errorTextForCode(int32_t code) {
  if (code == kSqlNoRows) return kNoRowsText;
  if (code >= 1 && code <= static_cast<int32_t>(std::size(kErrorTexts))) return kErrorTexts[code - 1];
  return {};
}

std::string SqliteDBWrapper::quoteValue(const std::string& value) {
  std::string quoted;
  quoted.reserve(value.size() + 8);
  for (const char c : value) {
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  std::string result;
  result.reserve(quoted.size() + 8);
  for (const char c : quoted) {
    if (c == '\'') result.push_back('\'');
    result.push_back(c);
  }
  return result;
}

void SqliteDBWrapper::quoteColumnValues(ColumnMap& columns) {
  for (auto& [name, value] : columns) value = quoteValue(value);
}

}  // namespace zendrel::NotificationEngine
