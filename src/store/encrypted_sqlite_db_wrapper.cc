#include "store/encrypted_sqlite_db_wrapper.h"

#include <utility>

#include "state/ne_global_data.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

constexpr char16_t kComponent[] = u"EncryptedSqliteDbWrapper";
constexpr char16_t kKeyContainerComponent[] = u"NEEncryptionKeyContainer";

// What the log shows instead of a value that was to be encrypted: the value
// is what the encryption protects, so only its length is written.
std::u16string redacted(const std::string& plain) {
  return u"<" + vosk::toWide(std::to_string(plain.size())) + u" bytes>";
}

}  // namespace

EncryptedSqliteDbWrapper::EncryptedSqliteDbWrapper() = default;

EncryptedSqliteDbWrapper::~EncryptedSqliteDbWrapper() = default;

bool EncryptedSqliteDbWrapper::insertOrReplaceValues(const ValueList& values, const std::string& table) {
  return statements_.insertOrReplaceValues(values, table);
}

bool EncryptedSqliteDbWrapper::insertOrReplaceRow(const ColumnMap& columns, const std::string& table) {
  return statements_.insertOrReplaceRow(columns, table);
}

bool EncryptedSqliteDbWrapper::insertOrReplaceUnquotedRow(const ColumnMap& columns, const std::string& table) {
  return statements_.insertOrReplaceUnquotedRow(columns, table);
}

bool EncryptedSqliteDbWrapper::insertValues(const ValueList& values, const std::string& table) {
  return statements_.insertValues(values, table);
}

bool EncryptedSqliteDbWrapper::insertRow(const ColumnMap& columns, const std::string& table) {
  return statements_.insertRow(columns, table);
}

bool EncryptedSqliteDbWrapper::selectValues(const std::string& columnList, const ColumnMap& where,
                                            const std::string& table, ValueList& out,
                                            const std::string& comparison) {
  return statements_.selectValues(columnList, where, table, out, comparison);
}

bool EncryptedSqliteDbWrapper::selectValuesRaw(const std::string& columnList, const ColumnMap& where,
                                               const std::string& table, ValueList& out,
                                               const std::string& comparison) {
  return statements_.selectValuesRaw(columnList, where, table, out, comparison);
}

bool EncryptedSqliteDbWrapper::deleteRows(const ColumnMap& where, const std::string& table,
                                          const std::string& comparison) {
  return statements_.deleteRows(where, table, comparison);
}

bool EncryptedSqliteDbWrapper::updateRows(const ColumnMap& set, const ColumnMap& where, const std::string& table,
                                          const std::string& comparison) {
  return statements_.updateRows(set, where, table, comparison);
}

int32_t EncryptedSqliteDbWrapper::openDatabase(const std::u16string& path, bool initialiseCrypt) {
  if (initialiseCrypt && !this->initialiseCrypt()) return -1;
  return statements_.openConnection(path);
}

bool EncryptedSqliteDbWrapper::initialiseCrypt() {
  if (cryptEngine_.initialize("")) return true;
  vosk::logEngine(40, kKeyContainerComponent, u"Unable to initialize crypt Engine with default key");
  NEGlobalData::instance().pendingErrorCode = NEGlobalData::kCryptInitFailure;
  return false;
}

bool EncryptedSqliteDbWrapper::encryptValue(const std::string& plain, std::string& cipher) {
  cipher.clear();
  if (!plain.empty()) {
    const CryptStatus status = cryptEngine_.encrypt(plain, cipher);
    if (status != CryptStatus::kSuccess) {
      cipher.clear();
      vosk::logEngine(30, kComponent, u"Unable to encrypt param: %s . Error status code = %d", redacted(plain),
                      static_cast<int32_t>(status));
      return false;
    }
  }
  if (!cipher.empty()) return true;
  vosk::logEngine(30, kComponent,
                  u"encrypt: We got empty as encrypted value but should never happen therefore returning false ");
  return false;
}

bool EncryptedSqliteDbWrapper::decryptValues(ValueList& values) {
  for (std::string& value : values) {
    if (value.empty()) continue;
    if (!decryptValue(value, value)) return false;
  }
  return true;
}

bool EncryptedSqliteDbWrapper::decryptValue(const std::string& cipher, std::string& plain) {
  if (cipher.empty()) {
    plain.clear();
    return true;
  }
  std::string result;
  const CryptStatus status = cryptEngine_.decrypt(cipher, result);
  if (status != CryptStatus::kSuccess) {
    vosk::logEngine(30, kComponent, u"Unable to decrypt param: %s . Error status code = %d", vosk::toWide(cipher),
                    static_cast<int32_t>(status));
    return false;
  }
  plain = std::move(result);
  return true;
}

}  // namespace zendrel::NotificationEngine
