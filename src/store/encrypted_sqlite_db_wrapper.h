// EncryptedSqliteDbWrapper: the database object of the local data manager.
// It bundles the statement wrapper with a crypt engine, opens the database
// (initialising the crypt engine with the signed-in user's default key
// first), forwards every statement operation, and turns single column values
// into cipher text and back.
//
// The statement operations never encrypt: callers encrypt a value before it
// goes into a statement (NotificationData.Data) and decrypt it after a query
// (Data and NotificationSettings.Value). An empty value is never encrypted
// and reads back as empty.
//
// Thread model: no lock of its own. Statement operations and encryptValue()
// run under the local data manager's lock; the crypt engine serialises its
// own work inside it.
//
//   EncryptedSqliteDbWrapper db;
//   if (db.openDatabase(path, true) != 0) ...      // -1: no key, CRYPT_INIT_FAILURE raised
//   std::string cipher;
//   if (!db.encryptValue(payload, cipher)) ...
//   ColumnMap row{{"Data", cipher}, {"NotificationID", id}};
//   SqliteDBWrapper::quoteColumnValues(row);
//   db.insertOrReplaceRow(row, "NotificationData");
#ifndef WEXA_STORE_ENCRYPTED_SQLITE_DB_WRAPPER_H_
#define WEXA_STORE_ENCRYPTED_SQLITE_DB_WRAPPER_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "crypt/crypt_engine.h"
#include "store/sqlite_db_wrapper.h"

namespace zendrel::NotificationEngine {

class EncryptedSqliteDbWrapper {
 public:
  EncryptedSqliteDbWrapper();
  // Closes an open connection without committing.
  virtual ~EncryptedSqliteDbWrapper();
  EncryptedSqliteDbWrapper(const EncryptedSqliteDbWrapper&) = delete;
  EncryptedSqliteDbWrapper& operator=(const EncryptedSqliteDbWrapper&) = delete;

  // The statement operations of SqliteDBWrapper, unchanged.
  virtual bool insertOrReplaceValues(const ValueList& values, const std::string& table);
  virtual bool insertOrReplaceRow(const ColumnMap& columns, const std::string& table);
  virtual bool insertOrReplaceUnquotedRow(const ColumnMap& columns, const std::string& table);
  virtual bool insertValues(const ValueList& values, const std::string& table);
  virtual bool insertRow(const ColumnMap& columns, const std::string& table);
  virtual bool selectValues(const std::string& columnList, const ColumnMap& where, const std::string& table,
                            ValueList& out, const std::string& comparison);
  virtual bool selectValuesRaw(const std::string& columnList, const ColumnMap& where, const std::string& table,
                               ValueList& out, const std::string& comparison);
  virtual bool deleteRows(const ColumnMap& where, const std::string& table, const std::string& comparison);
  virtual bool updateRows(const ColumnMap& set, const ColumnMap& where, const std::string& table,
                          const std::string& comparison);

  // With initialiseCrypt, first initialises the crypt engine with the
  // default key of the signed-in user; when that fails it logs, stores
  // CRYPT_INIT_FAILURE in NEGlobalData::pendingErrorCode and returns -1
  // without touching the file. Then opens the file: 0, or the SQLite code.
  // The crypt engine stays initialised across later opens without it.
  [[nodiscard]] int32_t openDatabase(const std::u16string& path, bool initialiseCrypt);
  // The first half of openDatabase(path, true): initialises the crypt
  // engine with the signed-in user's default key. False, logged and with
  // CRYPT_INIT_FAILURE stored, when it cannot be.
  [[nodiscard]] bool initialiseCrypt();
  // The statement wrapper underneath, for the store's own opening path and
  // its recovery.
  [[nodiscard]] SqliteDBWrapper& statements() { return statements_; }

  template <class... Args>
  [[nodiscard]] int32_t execute(SqlFormat<Args...> format, const Args&... args) {
    return statements_.execute(format, args...);
  }
  template <std::same_as<std::string> Text>
  [[nodiscard]] int32_t execute(const Text& statement) {
    return statements_.execute(statement);
  }
  template <class... Args>
  [[nodiscard]] int32_t queryValues(ValueList& out, SqlFormat<Args...> format, const Args&... args) {
    return statements_.queryValues(out, format, args...);
  }
  template <std::same_as<std::string> Text>
  [[nodiscard]] int32_t queryValues(ValueList& out, const Text& statement) {
    return statements_.queryValues(out, statement);
  }
  [[nodiscard]] int32_t queryBound(ValueList& out, const char* statement, const std::vector<std::string>& values) {
    return statements_.queryBound(out, statement, values);
  }
  [[nodiscard]] int32_t commit() { return statements_.commit(); }
  int32_t rollback() { return statements_.rollback(); }
  [[nodiscard]] bool commitOrRollback() { return statements_.commitOrRollback(); }
  void closeConnection() { statements_.closeConnection(); }
  [[nodiscard]] bool isOpen() const { return statements_.isOpen(); }
  [[nodiscard]] int64_t changedRows() const { return statements_.changedRows(); }
  [[nodiscard]] bool inTransaction() const { return statements_.inTransaction(); }
  // Test hook of SqliteDBWrapper: records every statement text from now on.
  void recordStatementsForTesting(std::vector<std::string>* sink) { statements_.recordStatementsForTesting(sink); }
  [[nodiscard]] const std::string& lastError() const { return statements_.lastError(); }
  [[nodiscard]] int32_t lastErrorCode() const { return statements_.lastErrorCode(); }
  [[nodiscard]] int32_t damageCode() const { return statements_.damageCode(); }

  // Encrypts a non-empty `plain` into `cipher` (set empty first). False,
  // logged, for an empty value or a failing crypt engine; the plain value is
  // never written to the log.
  [[nodiscard]] bool encryptValue(const std::string& plain, std::string& cipher);
  // Decrypts every non-empty value in place, in order; empty values stay
  // empty. False, logged, at the first value that is not cipher text of this
  // engine: the values before it are then plain text, it and the rest are
  // unchanged.
  [[nodiscard]] bool decryptValues(ValueList& values);
  // One value: an empty cipher gives an empty plain value. `plain` is
  // unchanged on failure.
  [[nodiscard]] bool decryptValue(const std::string& cipher, std::string& plain);

  // The buffer of the crypt engine's key and its size (null when none),
  // for tests that show it is wiped at sign-out.
  [[nodiscard]] const unsigned char* keyBufferForTesting(std::size_t& size) const {
    return cryptEngine_.keyBufferForTesting(size);
  }

 private:
  CryptEngine cryptEngine_;
  SqliteDBWrapper statements_;
};

}  // namespace zendrel::NotificationEngine

#endif  // WEXA_STORE_ENCRYPTED_SQLITE_DB_WRAPPER_H_
