/*
 * Checks the encrypted SQLite wrapper against real files in temporary folders, from opening and
 * key setup to encryption, storage and decryption. Opening with true sets up the crypt engine from
 * the identity in the NEGlobalData singleton, so the fixture signs a user in before it opens;
 * opening with false skips that step. Expected log lines are matched in two ways: by their raw
 * format string, and by the finished message where the filled-in values matter.
 */
#include "store/encrypted_sqlite_db_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/ne_global_data.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::LogCapture;
using wexa_test::TempDir;

constexpr char16_t kComponent[] = u"EncryptedSqliteDbWrapper";
constexpr char16_t kEmptyCipherLine[] =
    u"encrypt: We got empty as encrypted value but should never happen therefore returning false ";
constexpr char16_t kDecryptLine[] = u"Unable to decrypt param: %s . Error status code = %d";
constexpr char16_t kEncryptLine[] = u"Unable to encrypt param: %s . Error status code = %d";

void signIn(const std::u16string& userId) {
  NEGlobalData::instance().currentUser.setIdentity(u"Name", u"name@example.com", userId);
}

// Relies on currentUser having no identity yet. Crypt setup runs before SQLite touches the path,
// so its failure gives -1 and no file is created.
TEST(EncryptedSqliteDbWrapperOpenTest, CryptFailureRaisesCryptInitFailureAndLeavesTheFileAlone) {
  TempDir dir;
  LogCapture logs;
  // Reset first, so that the code checked below can only come from this open.
  NEGlobalData::instance().pendingErrorCode = NEGlobalData::kNoError;
  EncryptedSqliteDbWrapper db;
  EXPECT_EQ(db.openDatabase(dir.widePath("DUVData.db"), true), -1);  // nobody signed in
  EXPECT_TRUE(logs.contains(40, u"NEEncryptionKeyContainer", u"Unable to initialize crypt Engine with default key"));
  EXPECT_EQ(NEGlobalData::instance().pendingErrorCode.load(), NEGlobalData::kCryptInitFailure);
  EXPECT_FALSE(std::filesystem::exists(dir.file("DUVData.db")));
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.execute("SELECT 1"), 1);
  EXPECT_EQ(db.lastError(), "db is not initialized");
}

class EncryptedSqliteDbWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signIn(u"user@example.com");
    // A fatal failure here makes GoogleTest skip the test body, so the tests can take an open
    // store and an existing table for granted.
    ASSERT_EQ(db_.openDatabase(dir_.widePath("DUVData.db"), true), 0) << db_.lastError();
    ASSERT_EQ(db_.execute("CREATE TABLE NotificationSettings (UserID TEXT, AppID TEXT DEFAULT 'NA', "
                          "Key varchar2(255), Value TEXT, PRIMARY KEY (UserID, AppID, Key))"),
              0);
  }

  std::string cipherOf(const std::string& plain) {
    std::string cipher;
    EXPECT_TRUE(db_.encryptValue(plain, cipher));
    return cipher;
  }

  // Members are destroyed in reverse order, so db_ goes before the folder that holds its file.
  TempDir dir_;
  EncryptedSqliteDbWrapper db_;
};

// The road of a setting: encrypted, quoted, written by a builder, read back
// by another and decrypted.
TEST_F(EncryptedSqliteDbWrapperTest, ValuesGoThroughTheStoreEncrypted) {
  // Digits, a quote with markup, two-byte UTF-8 characters and printf conversions: text that
  // careless quoting or formatting would alter.
  const std::string kValues[] = {"1465798628000", "it's 100% <xml a='b'/>", "\xc3\xa9t\xc3\xa9", "%s%n%q"};
  int n = 0;
  for (const std::string& value : kValues) {
    const std::string cipher = cipherOf(value);
    // AppID is left out and takes its default 'NA', so the keys K0 to K3 alone keep the four rows
    // from replacing each other.
    ColumnMap row{{"UserID", "u"}, {"Key", "K" + std::to_string(n++)}, {"Value", cipher}};
    // Quoting comes after encryption; the other way round, the quotes would be encrypted as part
    // of the value.
    SqliteDBWrapper::quoteColumnValues(row);
    ASSERT_TRUE(db_.insertOrReplaceRow(row, "NotificationSettings")) << db_.lastError();
  }
  ASSERT_EQ(db_.commit(), 0);
  // The first commit ended the transaction, so a second has nothing to commit and gives -1.
  EXPECT_EQ(db_.commit(), -1);

  ValueList stored;
  ASSERT_TRUE(db_.selectValues("Value", {{"UserID", "u"}}, "NotificationSettings", stored, " = "));
  ASSERT_EQ(stored.size(), std::size(kValues));
  // Compared by position: the rows must come back in insertion order, which is also the order of
  // their keys.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].find(kValues[i]), std::string::npos);  // no plain text in the file
    EXPECT_EQ(stored[i].size() % 32, 0u);
  }
  ASSERT_TRUE(db_.decryptValues(stored));
  EXPECT_EQ(stored, ValueList(std::begin(kValues), std::end(kValues)));

  ValueList count;
  ASSERT_EQ(db_.queryValues(count, "SELECT count(*) FROM NotificationSettings WHERE UserID = '%q'", std::string("u")),
            0);
  EXPECT_EQ(count, ValueList{std::to_string(std::size(kValues))});
}

// The two directions differ: encrypting an empty value fails and clears the output, while
// decrypting one succeeds and gives an empty value.
TEST_F(EncryptedSqliteDbWrapperTest, EmptyValueIsNeverEncrypted) {
  LogCapture logs;
  std::string cipher = "stale";
  EXPECT_FALSE(db_.encryptValue("", cipher));
  EXPECT_EQ(cipher, "");
  EXPECT_TRUE(logs.contains(30, kComponent, kEmptyCipherLine));

  std::string plain = "stale";
  EXPECT_TRUE(db_.decryptValue("", plain));
  EXPECT_EQ(plain, "");
}

TEST_F(EncryptedSqliteDbWrapperTest, DecryptValuesKeepsEmptyValuesAndStopsAtTheFirstBadOne) {
  const std::string a = cipherOf("first");
  const std::string b = cipherOf("second");
  ValueList values{"", a, "", b};
  ASSERT_TRUE(db_.decryptValues(values));
  EXPECT_EQ(values, (ValueList{"", "first", "", "second"}));

  LogCapture logs;
  values = {a, "not cipher text", b};
  EXPECT_FALSE(db_.decryptValues(values));
  // Decryption works in place and without rollback: after a failure, entries before the bad one
  // are plain and later ones are still cipher text.
  EXPECT_EQ(values, (ValueList{"first", "not cipher text", b}));
  ASSERT_TRUE(logs.contains(30, kComponent, kDecryptLine));
  EXPECT_TRUE(logs.anyMessageContains(u"Unable to decrypt param: not cipher text . Error status code = 5"));

  std::string plain = "untouched";
  // Cipher text comes in multiples of 32 characters, so 31 cannot be whole. A failed decryption
  // leaves the output as it was, whereas a failed encryption clears it.
  EXPECT_FALSE(db_.decryptValue(a.substr(0, 31), plain));
  EXPECT_EQ(plain, "untouched");
  EXPECT_TRUE(db_.decryptValue(a, plain));
  EXPECT_EQ(plain, "first");
}

// Re-opening a file that was just deleted keeps the key and logs nothing.
TEST_F(EncryptedSqliteDbWrapperTest, ReopenWithoutCryptKeepsTheKey) {
  const std::string cipher = cipherOf("kept");
  db_.closeConnection();
  ASSERT_TRUE(std::filesystem::remove(dir_.file("DUVData.db")));
  NEGlobalData::instance().currentUser.clearIdentity();  // not needed without crypt initialisation

  LogCapture logs;
  ASSERT_EQ(db_.openDatabase(dir_.widePath("DUVData.db"), false), 0);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_.file("DUVData.db")));
  std::string plain;
  ASSERT_TRUE(db_.decryptValue(cipher, plain));
  EXPECT_EQ(plain, "kept");
  // Equal plain text gives equal cipher text under the same key, so this also shows that the key
  // is unchanged.
  EXPECT_EQ(cipherOf("kept"), cipher);
}

TEST_F(EncryptedSqliteDbWrapperTest, OpenFailureGivesTheSqliteCode) {
  EncryptedSqliteDbWrapper db;
  // SQLite creates a missing file but not a missing folder, hence 14, SQLITE_CANTOPEN.
  EXPECT_EQ(db.openDatabase(dir_.widePath("missing/DUVData.db"), true), 14);
  EXPECT_EQ(db.lastError(), "Error opening the database - unable to open database file");
  // The crypt engine was initialised before the file failed to open.
  std::string cipher;
  EXPECT_TRUE(db.encryptValue("x", cipher));
}

TEST(EncryptedSqliteDbWrapperCryptTest, EncryptWithoutKeyFailsWithoutShowingTheValue) {
  TempDir dir;
  EncryptedSqliteDbWrapper db;
  ASSERT_EQ(db.openDatabase(dir.widePath("DUVData.db"), false), 0);
  LogCapture logs;
  std::string cipher = "stale";
  EXPECT_FALSE(db.encryptValue("private payload", cipher));
  EXPECT_EQ(cipher, "");
  ASSERT_TRUE(logs.contains(30, kComponent, kEncryptLine));
  // Only the length is logged: "private payload" is 7 + 1 + 7 = 15 bytes.
  EXPECT_TRUE(logs.anyMessageContains(u"Unable to encrypt param: <15 bytes> . Error status code = 1"));
  EXPECT_FALSE(logs.anyMessageContains(u"private payload"));
  EXPECT_FALSE(logs.contains(30, kComponent, kEmptyCipherLine));
}

}  // namespace
}  // namespace zendrel::NotificationEngine
