#include "store/ne_store_recovery.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/db_damage.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace zendrel::NotificationEngine {
namespace {

using Result = NEStoreRecovery::Result;
using wexa_test::FaultVfs;
using wexa_test::TempDir;

constexpr char kSchemaA[] = "CREATE TABLE A (k TEXT, n INT, v TEXT, b BLOB, PRIMARY KEY (k))";
constexpr char kSchemaB[] = "CREATE TABLE B (k TEXT, v TEXT, PRIMARY KEY (k))";

// A damaged file "source.db" with tables A and B, and a new file
// "target.db" with their schema, as a heal has them.
class StoreRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(source_.openConnection(dir_.widePath("source.db")), 0);
    ASSERT_EQ(target_.openConnection(dir_.widePath("target.db")), 0);
    for (SqliteDBWrapper* db : {&source_, &target_}) {
      ASSERT_EQ(db->execute(std::string(kSchemaA)), 0);
      ASSERT_EQ(db->execute(std::string(kSchemaB)), 0);
    }
    // The row the new file holds already (as the schema's version row).
    ASSERT_EQ(target_.execute(std::string("INSERT INTO B VALUES ('version', 'new')")), 0);
    ASSERT_EQ(target_.commit(), 0);
  }

  void fill(int rows) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_EQ(source_.execute("INSERT INTO A VALUES ('%d', %d, '%q', x'00ff')", i, i, std::string(100, 'v')), 0);
    }
    ASSERT_EQ(source_.execute(std::string("INSERT INTO B VALUES ('version', 'old')")), 0);
    ASSERT_EQ(source_.execute(std::string("INSERT INTO B VALUES ('other', 'kept')")), 0);
    ASSERT_EQ(source_.commit(), 0);
  }

  std::string one(SqliteDBWrapper& db, const std::string& query) {
    ValueList values;
    if (db.queryValues(values, query) != 0 || values.empty()) return "<none>";
    return values.front();
  }

  TempDir dir_;
  SqliteDBWrapper source_;
  SqliteDBWrapper target_;
};

// Three damaged pages are passed over; every other row of every table is
// copied with its stored types, and the new file's own rows win.
TEST_F(StoreRecoveryTest, EveryRowOutsideTheDamagedPagesIsCopiedAsStored) {
  constexpr int kRows = 400;
  fill(kRows);
  ASSERT_EQ(source_.execute(std::string("INSERT INTO A VALUES ('null', NULL, NULL, NULL)")), 0);
  ASSERT_EQ(source_.commit(), 0);
  source_.closeConnection();
  const std::vector<int64_t> leaves = wexa_test::pagesOf(dir_.file("source.db"), "A", "leaf");
  ASSERT_GE(leaves.size(), 5u);
  for (const std::size_t index : {std::size_t{0}, leaves.size() / 2, leaves.size() - 2}) {
    wexa_test::fillPage(dir_.file("source.db"), leaves[index], '\x5a');
  }
  ASSERT_EQ(source_.openConnection(dir_.widePath("source.db")), 0);

  NEStoreRecovery::Figures figures;
  ASSERT_EQ(NEStoreRecovery::copyInto(source_, target_, figures), Result::kCopied);
  EXPECT_EQ(figures.skipped, 3);
  EXPECT_EQ(figures.failureCode, 0);
  const int64_t copied = figures.rowsCopied["A"];
  // Three pages of rows this size hold some tens of rows each.
  EXPECT_GT(copied, kRows - 3 * 40);
  EXPECT_LT(copied, kRows);
  EXPECT_EQ(figures.rowsCopied["B"], 1);
  EXPECT_EQ(one(target_, "SELECT COUNT(*) FROM A"), std::to_string(copied));
  EXPECT_EQ(one(target_, "SELECT COUNT(*) FROM A WHERE typeof(n) = 'integer' AND typeof(b) = 'blob' AND "
                         "hex(b) = '00FF' AND length(v) = 100"),
            std::to_string(copied - 1));
  EXPECT_EQ(one(target_, "SELECT typeof(n) || typeof(v) || typeof(b) FROM A WHERE k = 'null'"), "nullnullnull");
  EXPECT_EQ(one(target_, "SELECT v FROM B WHERE k = 'version'"), "new");
  EXPECT_EQ(one(target_, "SELECT v FROM B WHERE k = 'other'"), "kept");
  target_.closeConnection();
  EXPECT_EQ(wexa_test::integrityOf(dir_.file("target.db")), "ok");
}

// What the damaged file's open transaction has not committed is rolled
// back, not copied.
TEST_F(StoreRecoveryTest, NothingUncommittedIsCopied) {
  fill(10);
  ASSERT_EQ(source_.execute(std::string("INSERT INTO A VALUES ('uncommitted', 1, 'x', NULL)")), 0);
  ASSERT_EQ(source_.execute(std::string("UPDATE A SET v = 'changed' WHERE k = '3'")), 0);
  NEStoreRecovery::Figures figures;
  ASSERT_EQ(NEStoreRecovery::copyInto(source_, target_, figures), Result::kCopied);
  EXPECT_EQ(figures.rowsCopied["A"], 10);
  EXPECT_EQ(one(target_, "SELECT COUNT(*) FROM A WHERE k = 'uncommitted'"), "0");
  EXPECT_EQ(one(target_, "SELECT v FROM A WHERE k = '3'"), std::string(100, 'v'));
  EXPECT_EQ(one(source_, "SELECT COUNT(*) FROM A WHERE k = 'uncommitted'"), "0");
}

// A read of the damaged file that fails other than by damage, or a write
// of the new file that fails, stops the copy: the new file must not take
// the old one's place, and holds nothing committed by the copy.
TEST_F(StoreRecoveryTest, AFailureThatIsNotDamageGivesUp) {
  fill(300);
  source_.closeConnection();
  target_.closeConnection();
  const struct {
    const char* name;
    FaultVfs::Op op;
    int code;
    const char* file;
    Result result;
    int failureCode;
  } kCases[] = {
      {"I/O error reading the damaged file", FaultVfs::Op::kRead, 0, "source.db", Result::kSourceFailed, 10},
      {"full disk under the new file", FaultVfs::Op::kWrite, 13, "target.db", Result::kTargetFailed, 13},
      {"full disk under the new file's journal", FaultVfs::Op::kWrite, 13, "target.db-journal",
       Result::kTargetFailed, 13},
      {"I/O error syncing the new file", FaultVfs::Op::kSync, 0, "target.db", Result::kTargetFailed, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultVfs vfs;
    SqliteDBWrapper source;
    SqliteDBWrapper target;
    ASSERT_EQ(source.openConnection(dir_.widePath("source.db")), 0);
    ASSERT_EQ(target.openConnection(dir_.widePath("target.db")), 0);
    vfs.failAt(c.op, 1, FaultVfs::Mode::kFromThenOn, c.code, c.file);
    NEStoreRecovery::Figures figures;
    EXPECT_EQ(NEStoreRecovery::copyInto(source, target, figures), c.result);
    EXPECT_EQ(figures.failureCode, c.failureCode);
    EXPECT_EQ(figures.skipped, 0);
    vfs.lift();
    source.closeConnection();
    target.closeConnection();
    SqliteDBWrapper check;
    ASSERT_EQ(check.openConnection(dir_.widePath("target.db")), 0);
    EXPECT_EQ(one(check, "SELECT COUNT(*) FROM A"), "0");
  }
}

}  // namespace
}  // namespace zendrel::NotificationEngine
