/*
 * Runs SqliteDBWrapper against real database files in a temporary directory and checks the exact
 * statement texts, codes, error texts and rows it gives back. Statements pass through a
 * printf-like formatter before SQLite reads them, so quoting, doubled percent signs and bound
 * values are tested apart and together. The first write opens a transaction that lasts until
 * commit or rollback, so many tests depend on the order of their steps and look at the file
 * through a second connection to see only what is committed. Codes above zero are SQLite's own,
 * zero is success, and negative ones belong to the wrapper. The later tests cover failed opens,
 * locks, links and damaged pages.
 */
#include "store/sqlite_db_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/db_damage.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::TempDir;

// Operator that the builders put between column and value in a WHERE clause. Its spaces show up in
// the expected texts, as in a = '1', while the SET list of an update writes a='0' without it.
constexpr char kEquals[] = " = ";

// Gives each test an open connection to a fresh file with an empty table T. CREATE TABLE opens no
// transaction, so T is already committed and a second connection can see it when a test begins.
class SqliteDBWrapperTest : public ::testing::Test {
 protected:
  // The ASSERT macros matter here: a fatal failure in SetUp keeps the test body from running on a
  // connection that is not open or has no T.
  void SetUp() override {
    ASSERT_EQ(db_.openConnection(dir_.widePath("test.db")), 0) << db_.lastError();
    EXPECT_EQ(db_.lastError(), "");
    ASSERT_EQ(db_.execute("CREATE TABLE T (a TEXT, b TEXT, PRIMARY KEY (a))"), 0) << db_.lastError();
  }

  // Values of one column of T, in row order.
  ValueList column(const char* name) {
    // Reads through a connection of its own, so it sees committed rows only; tests use it to tell
    // what is in the file from what db_ has pending.
    ValueList out;
    SqliteDBWrapper reader;
    EXPECT_EQ(reader.openConnection(dir_.widePath("test.db")), 0);
    // The name is pasted into the statement, so an expression such as count(*) works as well as a
    // column.
    const std::string query = std::string("SELECT ") + name + " FROM T ORDER BY rowid";
    // Accepts a negative code because an empty T answers kSqlNoRows, which is a valid result here;
    // a code above zero is a real SQLite failure.
    EXPECT_LE(reader.queryValues(out, query), 0) << reader.lastError();
    return out;
  }

  // Declared before db_ so that it is destroyed after it: the connection goes first, then the
  // directory that holds its file.
  TempDir dir_;
  SqliteDBWrapper db_;
};

TEST_F(SqliteDBWrapperTest, BuildersWriteTheirStatementTexts) {
  // Maps are written b before a; every statement lists a first.
  const ColumnMap row{{"b", "2"}, {"a", "1"}};
  // The cases share one connection and run in order, each building on the rows before it. The four
  // inserts store (1,2), (3,4), (5,6) and (7,8), the selects read them, the update turns (1,2)
  // into (0,9), and the delete removes that row. Texts are compared exactly, double spaces
  // included.
  const struct {
    const char* name;
    std::function<bool(SqliteDBWrapper&)> run;
    const char* text;
  } kCases[] = {
      {"insertOrReplaceRow", [&](SqliteDBWrapper& db) { return db.insertOrReplaceRow(row, "T"); },
       "INSERT OR REPLACE INTO  T(`a` , `b`) VALUES(? , ?)"},  // the values are bound
      {"insertRow", [&](SqliteDBWrapper& db) { return db.insertRow({{"b", "4"}, {"a", "3"}}, "T"); },
       "INSERT INTO  T(`a` , `b`) VALUES('3' , '4')"},
      {"insertOrReplaceValues", [](SqliteDBWrapper& db) { return db.insertOrReplaceValues({"5", "6"}, "T"); },
       "INSERT OR REPLACE INTO  T VALUES('5' , '6')"},
      {"insertValues", [](SqliteDBWrapper& db) { return db.insertValues({"7", "8"}, "T"); },
       "INSERT INTO  T VALUES('7' , '8')"},
      {"selectValuesRaw",
       [&](SqliteDBWrapper& db) {
         // Both conditions must hold, so only the row (1,2) matches; its two columns come back as
         // two list entries.
         ValueList out;
         return db.selectValuesRaw("a, b", row, "T", out, kEquals) && out == ValueList{"1", "2"};
       },
       "SELECT a, b FROM T WHERE a = '1'  AND b = '2' "},
      {"selectValues without where",
       [](SqliteDBWrapper& db) {
         // An empty map leaves out the WHERE clause of a select, and the count is 4 after the four
         // inserts above. deleteRows treats an empty map differently, as
         // FailedStatementsGiveTheirCodeAndText shows.
         ValueList out;
         return db.selectValues("count(*)", {}, "T", out, kEquals) && out == ValueList{"4"};
       },
       "SELECT count(*) FROM T"},
      {"updateRows", [&](SqliteDBWrapper& db) { return db.updateRows({{"b", "9"}, {"a", "0"}}, row, "T", kEquals); },
       "UPDATE T SET a='0' , b='9' WHERE a = '1'  AND b = '2' "},
      {"deleteRows", [](SqliteDBWrapper& db) { return db.deleteRows({{"a", "0"}}, "T", kEquals); },
       "DELETE FROM T WHERE a = '0' "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    db_.recordStatementsForTesting(&texts);
    EXPECT_TRUE(c.run(db_)) << db_.lastError();
    // The wrapper holds a pointer to texts, which ends with this iteration, so the recording is
    // switched off first.
    db_.recordStatementsForTesting(nullptr);
    ASSERT_FALSE(texts.empty());
    // Only the last text is compared, because a write that opens the transaction records BEGIN
    // ahead of its own statement.
    EXPECT_EQ(texts.back(), c.text);
  }
}

TEST_F(SqliteDBWrapperTest, ColumnsAreListedByByteValue) {
  // Keys inserted as b, a, e-acute, Z: listed by byte value.
  ASSERT_EQ(db_.execute("CREATE TABLE U (\"b\" TEXT, \"a\" TEXT, \"Z\" TEXT, \"\xc3\xa9\" TEXT)"), 0);
  // In UTF-8 the keys start with the bytes 62, 61, c3 and 5a in hexadecimal, which gives the order
  // Z, a, b, e-acute. A comparison by signed char would put e-acute first, and one that ignores
  // case would put Z last.
  ColumnMap row;
  row["b"] = "1";
  row["a"] = "2";
  row["\xc3\xa9"] = "3";
  row["Z"] = "4";
  std::vector<std::string> texts;
  db_.recordStatementsForTesting(&texts);
  EXPECT_TRUE(db_.insertRow(row, "U")) << db_.lastError();
  ASSERT_FALSE(texts.empty());
  // The values have to move along with their names: Z was given 4, a 2, b 1 and e-acute 3, hence
  // '4', '2', '1', '3'.
  EXPECT_EQ(texts.back(), "INSERT INTO  U(`Z` , `a` , `b` , `\xc3\xa9`) VALUES('4' , '2' , '1' , '3')");
}

TEST(SqliteDBWrapperQuoteTest, QuoteValueDoublesPercentThenQuote) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", ""},         {"plain", "plain"},   {"'", "''"},          {"%", "%%"},
      {"%'", "%%''"},   {"''", "''''"},       {"%%", "%%%%"},       {"it's 100%", "it''s 100%%"},
      {"%s%n", "%%s%%n"},
  };
  // A quote is doubled for the SQL literal and a percent sign for the formatter, each
  // independently of the other: it's 100% becomes it''s 100%%, and two quotes become four because
  // existing pairs are not recognised as already quoted.
  for (const auto& c : kCases) EXPECT_EQ(SqliteDBWrapper::quoteValue(c.in), c.out) << c.in;

  // Only the mapped values are quoted; the keys hold a quote and a percent sign to prove that
  // column names pass through as they are.
  ColumnMap map{{"it's", "a'b"}, {"p%", "5%"}};
  SqliteDBWrapper::quoteColumnValues(map);
  EXPECT_EQ(map, (ColumnMap{{"it's", "a''b"}, {"p%", "5%%"}}));  // names untouched
}

// Values that the formatter or SQL would read as syntax come back unchanged
// through quoteColumnValues and the builders, and can be found again with a
// "%q" statement.
TEST_F(SqliteDBWrapperTest, QuotedValuesReadBackUnchanged) {
  const std::string kValues[] = {"'",  "%",   "%s",   "%n", "%q",  "%%",  "''", "it's 100% %d",
                                 "%'", "'%", "a'); DROP TABLE T; --", "%lld%z%Q%w", "\xc3\xa9%"};
  int n = 0;
  for (const std::string& value : kValues) {
    SCOPED_TRACE(value);
    // The running number keeps the keys distinct. Under a repeated key the insert would replace an
    // earlier row and the count at the end would fall short. The key still contains the special
    // characters, so the WHERE clauses are tested with them too.
    const std::string key = value + std::to_string(n++);
    ColumnMap row{{"a", key}, {"b", value}};
    SqliteDBWrapper::quoteColumnValues(row);
    ASSERT_TRUE(db_.insertOrReplaceRow(row, "T")) << db_.lastError();

    // Condition values are written into the statement text like inserted ones, so they need the
    // same quoting to match the stored key.
    ColumnMap where{{"a", key}};
    SqliteDBWrapper::quoteColumnValues(where);
    ValueList out;
    ASSERT_TRUE(db_.selectValues("b", where, "T", out, kEquals)) << db_.lastError();
    EXPECT_EQ(out, ValueList{value});

    out.clear();
    // The key is passed unquoted because %q doubles the quotes itself. Quoting it beforehand would
    // search for a different key: '0 would be looked up as ''0.
    ASSERT_EQ(db_.queryValues(out, "SELECT b FROM T WHERE a = '%q'", key), 0) << db_.lastError();
    EXPECT_EQ(out, ValueList{value});

    // The value is joined first and quoted afterwards, so the row must hold exactly two copies of
    // the plain text.
    ColumnMap set{{"b", value + value}};
    SqliteDBWrapper::quoteColumnValues(set);
    ASSERT_TRUE(db_.updateRows(set, where, "T", kEquals)) << db_.lastError();
    // Emptied first because queryValues appends to the list, so the earlier result would otherwise
    // still be in it.
    out.clear();
    ASSERT_TRUE(db_.selectValues("b", where, "T", out, kEquals));
    EXPECT_EQ(out, ValueList{value + value});
  }
  // column() reads through another connection and would count no rows before this commit.
  ASSERT_EQ(db_.commit(), 0);
  // A full count also shows that the value containing DROP TABLE was stored as text and not run.
  EXPECT_EQ(column("count(*)"), ValueList{std::to_string(std::size(kValues))});
}

TEST_F(SqliteDBWrapperTest, FormatArgumentsAreQuotedByTheFormatter) {
  const std::string value = "it's %s";
  // Too large for 32 bits, so it is only written correctly if %lld takes a full long long from the
  // argument list.
  const long long time = 1465798628000LL;
  ASSERT_EQ(db_.execute("INSERT INTO T (a, b) VALUES ('%q', %lld)", value, time), 0) << db_.lastError();
  // %Q supplies the surrounding quotes itself, unlike %q, which stands inside quotes above. The
  // %d%% turns -7 into -7%.
  ASSERT_EQ(db_.execute("INSERT INTO T (a, b) VALUES (%Q, '%d%%')", "k", -7), 0) << db_.lastError();
  ValueList out;
  ASSERT_EQ(db_.queryRaw(out, "SELECT a, b FROM T ORDER BY rowid"), 0);
  // The %s inside the first value comes back as it went in, so an inserted argument is not
  // formatted a second time.
  EXPECT_EQ(out, (ValueList{value, "1465798628000", "k", "-7%"}));
}

TEST_F(SqliteDBWrapperTest, RuntimeStatementsAcceptOnlyDoubledPercent) {
  ASSERT_EQ(db_.execute(std::string("INSERT INTO T (a, b) VALUES ('{x}', 'it''s 5%%')")), 0) << db_.lastError();
  // A statement in a std::string is formatted too, only without arguments: '{%%}' reaches SQLite
  // as the pattern '{%}', which matches the stored '{x}'.
  ASSERT_EQ(db_.execute(std::string("UPDATE T SET b='local' WHERE a LIKE '{%%}'")), 0) << db_.lastError();
  ValueList out;
  ASSERT_EQ(db_.queryValues(out, std::string("SELECT b FROM T")), 0);
  EXPECT_EQ(out, ValueList{"local"});

  // A conversion without its value is refused before anything runs.
  std::vector<std::string> texts;
  db_.recordStatementsForTesting(&texts);
  // 21 is SQLITE_MISUSE. The same code answers %n and, below, a lone percent sign at the end of
  // the text.
  EXPECT_EQ(db_.execute(std::string("UPDATE T SET b='%s'")), 21);
  EXPECT_EQ(db_.lastError(), "Sqlite Error: Library used incorrectly");
  EXPECT_EQ(db_.queryValues(out, std::string("SELECT '%n'")), 21);
  EXPECT_EQ(db_.execute(std::string("SELECT 5%")), 21);
  // Nothing was recorded for the three refused statements, so none of them got as far as SQLite,
  // and out still holds the earlier result.
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(out, ValueList{"local"});
}

TEST_F(SqliteDBWrapperTest, FirstWriteOpensTransactionAndCommitEndsIt) {
  // Reads and statements that are not INSERT, UPDATE or DELETE do not open one.
  ValueList out;
  EXPECT_EQ(db_.queryValues(out, "SELECT count(*) FROM T"), 0);
  ASSERT_EQ(db_.execute("CREATE TABLE V (x)"), 0);
  // The lower-case insert opens no transaction, so SQLite commits it by itself and the commit
  // below finds nothing to do, which is -1 and not an error from SQLite.
  ASSERT_EQ(db_.execute("insert into V VALUES (1)"), 0);  // the prefix check is exact
  EXPECT_EQ(db_.commit(), -1);

  std::vector<std::string> texts;
  db_.recordStatementsForTesting(&texts);
  ASSERT_TRUE(db_.insertRow({{"a", "1"}, {"b", "x"}}, "T")) << db_.lastError();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "BEGIN");

  // The transaction stays open across further statements, reads included,
  // and another connection does not see the row before the commit.
  ASSERT_TRUE(db_.updateRows({{"b", "y"}}, {{"a", "1"}}, "T", kEquals));
  ASSERT_EQ(db_.queryValues(out, "SELECT b FROM T"), 0);
  // The four texts are BEGIN, the insert, the update and the select.
  EXPECT_EQ(texts.size(), 4u);  // no second BEGIN
  EXPECT_EQ(column("b"), ValueList{});

  EXPECT_EQ(db_.commit(), 0);
  EXPECT_EQ(db_.lastError(), "");
  EXPECT_EQ(db_.commit(), -1);
  EXPECT_EQ(column("b"), ValueList{"y"});

  // Each of the three write statements opens the next one.
  for (const char* statement : {"INSERT INTO T VALUES ('2', 'z')", "UPDATE T SET b = 'w'", "DELETE FROM T"}) {
    SCOPED_TRACE(statement);
    // Cleared in each round so that the size of 2 counts just BEGIN and the statement, without the
    // texts of earlier rounds.
    texts.clear();
    ASSERT_EQ(db_.execute(std::string(statement)), 0) << db_.lastError();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "BEGIN");
    EXPECT_EQ(db_.commit(), 0);
  }
}

TEST(SqliteDBWrapperCommitTest, AFailedCommitIsRolledBackAndKeepsItsError) {
  wexa_test::FaultVfs vfs;  // before the open: the file goes through it
  TempDir dir;
  SqliteDBWrapper db;
  ASSERT_EQ(db.openConnection(dir.widePath("test.db")), 0);
  ASSERT_EQ(db.execute("CREATE TABLE T (a TEXT)"), 0);
  // With no transaction open this counts as success, whereas plain commit and rollback answer -1
  // for the same state.
  EXPECT_TRUE(db.commitOrRollback());  // nothing open: every statement committed itself
  EXPECT_EQ(db.rollback(), -1);

  ASSERT_TRUE(db.insertRow({{"a", "lost"}}, "T"));
  // Only one sync fails. The commit runs into it, while the rollback that follows and the commits
  // later in the test find the disk working again.
  vfs.failAt(wexa_test::FaultVfs::Op::kSync, 1, wexa_test::FaultVfs::Mode::kOnce);
  EXPECT_FALSE(db.commitOrRollback());
  EXPECT_EQ(db.lastError(), "Sqlite Error: Some kind of disk I/O error occurred");
  // If the failed transaction stayed open, a later commit could still write the row that the
  // caller was told had failed.
  EXPECT_EQ(db.commit(), -1);  // no transaction is left for a later commit to finish
  ValueList rows;
  EXPECT_EQ(db.queryValues(rows, "SELECT a FROM T"), kSqlNoRows);

  // A rollback leaves the text of the failure that led to it.
  ASSERT_TRUE(db.insertRow({{"a", "kept"}}, "T"));
  // The unknown column fails this statement alone; the transaction with the row 'kept' is still
  // open, which is why the rollback below returns 0 and removes that row.
  EXPECT_FALSE(db.insertRow({{"missing", "x"}}, "T"));
  const std::string failure = db.lastError();
  EXPECT_EQ(db.rollback(), 0);
  EXPECT_EQ(db.lastError(), failure);
  EXPECT_EQ(db.queryValues(rows, "SELECT a FROM T"), kSqlNoRows);

  ASSERT_TRUE(db.insertRow({{"a", "stored"}}, "T"));
  EXPECT_TRUE(db.commitOrRollback());
  EXPECT_EQ(db.queryValues(rows, "SELECT a FROM T"), 0);
  EXPECT_EQ(rows, ValueList{"stored"});
}

TEST_F(SqliteDBWrapperTest, SelectWithoutRowsFailsWithEntryFoundEmpty) {
  ASSERT_TRUE(db_.insertRow({{"a", "1"}, {"b", "x"}}, "T"));
  // Holds a value beforehand to show which calls touch the list when no row is found: selectValues
  // and queryValues leave it alone, queryRaw empties it.
  ValueList out{"kept"};
  EXPECT_FALSE(db_.selectValues("b", {{"a", "2"}}, "T", out, kEquals));
  EXPECT_EQ(db_.lastError(), "DB entry found empty");
  EXPECT_EQ(out, ValueList{"kept"});
  EXPECT_EQ(db_.queryValues(out, "SELECT b FROM T WHERE a = '2'"), kSqlNoRows);
  EXPECT_EQ(db_.queryRaw(out, "SELECT b FROM T WHERE a = '2'"), kSqlNoRows);
  EXPECT_TRUE(out.empty());

  EXPECT_TRUE(db_.selectValues("b", {{"a", "1"}}, "T", out, kEquals));
  // A success clears the text of the failure before it, so lastError describes the latest call and
  // not the latest failure.
  EXPECT_EQ(db_.lastError(), "");
  EXPECT_EQ(out, ValueList{"x"});

  // An update or delete that matches nothing succeeds.
  EXPECT_TRUE(db_.updateRows({{"b", "y"}}, {{"a", "2"}}, "T", kEquals));
  EXPECT_TRUE(db_.deleteRows({{"a", "2"}}, "T", kEquals));
  EXPECT_EQ(db_.lastError(), "");
}

TEST_F(SqliteDBWrapperTest, RowsComeBackFlatAndNullReadsAsEmpty) {
  ASSERT_EQ(db_.execute("INSERT INTO T VALUES ('1', 'x')"), 0);
  // SQLite allows NULL in a TEXT primary key that is not declared NOT NULL, so this row is
  // accepted.
  ASSERT_EQ(db_.execute("INSERT INTO T VALUES (NULL, 'y')"), 0);
  ASSERT_EQ(db_.execute("INSERT INTO T VALUES ('3', NULL)"), 0);
  ValueList out{"before"};
  ASSERT_EQ(db_.queryValues(out, "SELECT a, b FROM T ORDER BY rowid"), 0);
  // Rows follow one another without separators, two entries per row here, and NULL cannot be told
  // from an empty string. The entry 'before' stays because queryValues appends.
  EXPECT_EQ(out, (ValueList{"before", "1", "x", "", "y", "3", ""}));
  ASSERT_TRUE(db_.selectValuesRaw("b, a", {}, "T", out, kEquals));
  // Three rows of two columns make 6, although out held 7 entries: selectValuesRaw replaces the
  // list. Entries 2 and 3 are then the second row, b = y and a = NULL.
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(out[2], "y");
  EXPECT_EQ(out[3], "");
}

TEST_F(SqliteDBWrapperTest, FailedStatementsGiveTheirCodeAndText) {
  ASSERT_EQ(db_.execute("INSERT INTO T VALUES ('1', 'x')"), 0);
  // 19 is SQLITE_CONSTRAINT, caused by the repeated primary key.
  EXPECT_EQ(db_.execute("INSERT INTO T VALUES ('1', 'y')"), 19);
  EXPECT_EQ(db_.lastError(), "Sqlite Error: Abort due to constraint violation");
  EXPECT_FALSE(db_.insertRow({{"a", "1"}}, "T"));
  EXPECT_EQ(db_.lastError(), "Sqlite Error: Abort due to constraint violation");
  // The missing column makes SQLite refuse the statement with the general code 1, whose text is
  // the same for all such errors, whatever their cause.
  EXPECT_FALSE(db_.insertRow({{"nope", "1"}}, "T"));
  EXPECT_EQ(db_.lastError(), "Sqlite Error: SQL error or missing database");
  EXPECT_FALSE(db_.deleteRows({}, "T", kEquals));  // " WHERE " without a condition
  EXPECT_EQ(db_.lastError(), "Sqlite Error: SQL error or missing database");
  ValueList out;
  EXPECT_EQ(db_.queryValues(out, "SELECT x FROM Missing"), 1);
  EXPECT_TRUE(out.empty());
}

// A step that fails after some rows ends the query with its code; the rows
// read before it are not handed back as a result.
TEST_F(SqliteDBWrapperTest, StepFailingAfterRowsFailsTheQuery) {
  ASSERT_EQ(db_.execute("CREATE TABLE N (v INTEGER)"), 0);
  ASSERT_EQ(db_.execute("INSERT INTO N VALUES (1)"), 0);
  // This is the smallest 64-bit integer. Its absolute value does not fit in 64 bits, so abs()
  // fails with an overflow on the second row, after the first row has already given 1.
  ASSERT_EQ(db_.execute("INSERT INTO N VALUES (-9223372036854775807 - 1)"), 0);
  ASSERT_EQ(db_.commit(), 0);
  ValueList out{"kept"};
  EXPECT_EQ(db_.queryValues(out, "SELECT abs(v) FROM N ORDER BY rowid"), 1);
  EXPECT_EQ(db_.lastError(), "Sqlite Error: SQL error or missing database");
  EXPECT_EQ(out, ValueList{"kept"});
  EXPECT_FALSE(db_.selectValues("abs(v)", {}, "N", out, kEquals));
  // The 1 read from the first row must not show up here, or a caller that looked only at the list
  // would take part of a result for the whole.
  EXPECT_EQ(out, ValueList{"kept"});
  // No statement was left open: the table can be dropped at once.
  EXPECT_EQ(db_.execute("DROP TABLE N"), 0) << db_.lastError();
}

// A read asked for again runs its kept statement: it sees what was written
// since, holds no lock between two calls, follows a schema that another
// connection changed, and closing the connection finalizes it.
TEST_F(SqliteDBWrapperTest, AReadAskedForAgainSeesEveryChangeAndHoldsNoLock) {
  // The same text is used for every read in this test, so later calls can run the statement kept
  // from the first one.
  const std::string query = "SELECT b FROM T WHERE a >= '1' ORDER BY a";
  ValueList out;
  EXPECT_EQ(db_.queryValues(out, query), kSqlNoRows);
  ASSERT_TRUE(db_.insertRow({{"a", "1"}, {"b", "x"}}, "T")) << db_.lastError();
  ASSERT_EQ(db_.commit(), 0);
  ASSERT_EQ(db_.queryValues(out, query), 0);
  EXPECT_EQ(out, ValueList{"x"});

  SqliteDBWrapper other;
  ASSERT_EQ(other.openConnection(dir_.widePath("test.db")), 0);
  // Without a waiting time, a lock still held by db_ would make this connection fail at once
  // instead of being hidden by a delay.
  ASSERT_EQ(other.execute("PRAGMA busy_timeout = 0"), 0);
  ASSERT_EQ(other.execute("INSERT INTO T VALUES ('2', 'y')"), 0) << other.lastError();
  ASSERT_EQ(other.commit(), 0) << other.lastError();
  out.clear();
  ASSERT_EQ(db_.queryValues(out, query), 0);
  EXPECT_EQ(out, (ValueList{"x", "y"}));

  // The schema changes under the kept statement: it is prepared again.
  ASSERT_EQ(other.execute("CREATE INDEX TB ON T (b)"), 0) << other.lastError();
  ASSERT_EQ(other.execute("DROP TABLE T"), 0) << other.lastError();
  // The columns are now in the opposite order. The row ('z', '3') has b = z and a = 3, so a
  // statement still tied to the old layout could not give the right answer z.
  ASSERT_EQ(other.execute("CREATE TABLE T (b TEXT, a TEXT)"), 0) << other.lastError();
  ASSERT_EQ(other.execute("INSERT INTO T VALUES ('z', '3')"), 0) << other.lastError();
  ASSERT_EQ(other.commit(), 0) << other.lastError();
  out.clear();
  ASSERT_EQ(db_.queryValues(out, query), 0) << db_.lastError();
  EXPECT_EQ(out, ValueList{"z"});
  // No read of db_ stays open: the other connection writes without waiting.
  ASSERT_EQ(other.execute("DELETE FROM T"), 0) << other.lastError();
  ASSERT_EQ(other.commit(), 0) << other.lastError();

  db_.closeConnection();
  EXPECT_FALSE(db_.isOpen());
  ASSERT_EQ(db_.openConnection(dir_.widePath("test.db")), 0);
  // No rows are left, because the other connection deleted and committed them; the query is
  // prepared afresh on the new connection.
  EXPECT_EQ(db_.queryValues(out, query), kSqlNoRows);
}

// Bound values are values whatever they hold, the same statement serves
// each of them, and a value with no parameter to take it fails the read.
TEST_F(SqliteDBWrapperTest, BoundValuesAreNeverReadAsStatementText) {
  // The formatter turns %% into % and SQL turns '' into one quote, so the stored key is it's 100%,
  // the form in which it is bound below.
  ASSERT_EQ(db_.execute("INSERT INTO T VALUES ('it''s 100%%', 'x'), ('b', 'y')"), 0);
  ASSERT_EQ(db_.commit(), 0);
  constexpr char kQuery[] = "SELECT b FROM T WHERE a = ?";
  // The third value would match both rows if it were pasted into the statement between quotes.
  // Bound, it is just a key that no row has.
  const struct {
    std::string value;
    int32_t code;
    ValueList rows;
  } kCases[] = {
      {"it's 100%", 0, {"x"}},
      {"b", 0, {"y"}},
      {"' OR '1'='1", kSqlNoRows, {}},
  };
  for (const auto& c : kCases) {
    ValueList out;
    EXPECT_EQ(db_.queryBound(out, kQuery, {c.value}), c.code) << c.value;
    EXPECT_EQ(out, c.rows) << c.value;
  }
  ValueList out;
  // The key b exists, yet the spare second value fails the whole read and no row is handed back.
  EXPECT_EQ(db_.queryBound(out, kQuery, {"b", "extra"}), 25);  // SQLITE_RANGE
  EXPECT_EQ(out, ValueList{});
}

TEST(SqliteDBWrapperOpenTest, EveryOperationFailsWhenOpenFailed) {
  TempDir dir;
  SqliteDBWrapper db;
  // SQLite creates a missing file but not missing folders, so this open fails with 14,
  // SQLITE_CANTOPEN.
  EXPECT_EQ(db.openConnection(dir.widePath("missing/folder/test.db")), 14);
  EXPECT_EQ(db.lastError(), "Error opening the database - unable to open database file");
  EXPECT_FALSE(db.isOpen());

  // Each entry turns its call into a bool that is true on success, so methods returning bool and
  // methods returning a code can share one loop.
  const std::function<bool(SqliteDBWrapper&)> kOperations[] = {
      [](SqliteDBWrapper& d) { return d.insertOrReplaceValues({"1"}, "T"); },
      [](SqliteDBWrapper& d) { return d.insertOrReplaceRow({{"a", "1"}}, "T"); },
      [](SqliteDBWrapper& d) { return d.insertValues({"1"}, "T"); },
      [](SqliteDBWrapper& d) { return d.insertRow({{"a", "1"}}, "T"); },
      [](SqliteDBWrapper& d) {
        ValueList out;
        return d.selectValues("a", {}, "T", out, kEquals);
      },
      [](SqliteDBWrapper& d) {
        ValueList out;
        return d.selectValuesRaw("a", {{"a", "1"}}, "T", out, kEquals);
      },
      [](SqliteDBWrapper& d) { return d.deleteRows({{"a", "1"}}, "T", kEquals); },
      [](SqliteDBWrapper& d) { return d.updateRows({{"a", "2"}}, {{"a", "1"}}, "T", kEquals); },
      [](SqliteDBWrapper& d) { return d.execute("SELECT 1") == 0; },
      [](SqliteDBWrapper& d) { return d.execute(std::string("SELECT 1")) == 0; },
      [](SqliteDBWrapper& d) {
        ValueList out;
        return d.queryValues(out, "SELECT 1") == 0;
      },
      [](SqliteDBWrapper& d) {
        ValueList out;
        return d.queryRaw(out, "SELECT 1") == 0;
      },
      [](SqliteDBWrapper& d) { return d.commit() == 0; },
  };
  for (const auto& operation : kOperations) {
    EXPECT_FALSE(operation(db));
    EXPECT_EQ(db.lastError(), "db is not initialized");
  }
  EXPECT_EQ(db.execute("SELECT 1"), 1);
  // Here commit gives 1, not the -1 that stands for an open connection with nothing to commit.
  EXPECT_EQ(db.commit(), 1);

  // The same after a close.
  ASSERT_EQ(db.openConnection(dir.widePath("test.db")), 0);
  EXPECT_EQ(db.execute("SELECT 1"), 0);
  db.closeConnection();
  EXPECT_EQ(db.execute("SELECT 1"), 1);
  EXPECT_EQ(db.lastError(), "db is not initialized");
}

TEST(SqliteDBWrapperOpenTest, OpenCreatesTheFileAndCloseKeepsUncommittedWorkOut) {
  TempDir dir;
  {
    SqliteDBWrapper db;
    // The name contains a space and a non-ASCII letter, so it also tests the conversion of the
    // wide path.
    ASSERT_EQ(db.openConnection(dir.widePath("db \xc3\xa9.db")), 0);
    ASSERT_EQ(db.execute("CREATE TABLE T (a)"), 0);
    ASSERT_EQ(db.execute("INSERT INTO T VALUES (1)"), 0);
    ASSERT_EQ(db.commit(), 0);
    // The commit above ended the first transaction, so this insert opens a second one, which is
    // still pending when db is destroyed.
    ASSERT_EQ(db.execute("INSERT INTO T VALUES (2)"), 0);
  }  // destroyed with the second insert uncommitted
  SqliteDBWrapper db;
  ASSERT_EQ(db.openConnection(dir.widePath("db \xc3\xa9.db")), 0);
  ValueList out;
  ASSERT_EQ(db.queryValues(out, "SELECT a FROM T"), 0);
  EXPECT_EQ(out, ValueList{"1"});
}

// A second connection holding the write lock makes the first wait for the
// busy timeout and then fail with code 5, not at once.
TEST(SqliteDBWrapperOpenTest, BusyDatabaseWaitsThenReportsLocked) {
  TempDir dir;
  SqliteDBWrapper a;
  SqliteDBWrapper b;
  ASSERT_EQ(a.openConnection(dir.widePath("test.db")), 0);
  ASSERT_EQ(b.openConnection(dir.widePath("test.db")), 0);
  ASSERT_EQ(a.execute("CREATE TABLE T (x)"), 0);
  ASSERT_EQ(a.execute("INSERT INTO T VALUES (1)"), 0);  // a holds the write lock until it commits
  // 5 is SQLITE_BUSY, returned once the waiting time is over.
  EXPECT_EQ(b.execute("INSERT INTO T VALUES (2)"), 5);
  EXPECT_EQ(b.lastError(), "Sqlite Error: The database file is locked");
  // Frees the lock so that b can write. The outcome of b's own commit below is ignored; it ends
  // whatever transaction the refused insert left open.
  ASSERT_EQ(a.commit(), 0);
  (void)b.commit();
  EXPECT_EQ(b.execute("INSERT INTO T VALUES (3)"), 0);
  EXPECT_EQ(b.commit(), 0);
}

TEST(SqliteDBWrapperErrorTextTest, TextsForCodes) {
  const struct {
    int32_t code;
    const char* text;
  } kCases[] = {
      {0, ""},
      {1, "Sqlite Error: SQL error or missing database"},
      {5, "Sqlite Error: The database file is locked"},
      {11, "Sqlite Error: The database disk image is malformed"},
      {26, "Sqlite Error: File opened that is not a database file"},
      {27, ""},
      {100, ""},
      {101, ""},
      {-1, "DB entry found empty"},
      {-2, ""},
  };
  // Codes without an entry give an empty text, among them 100 and 101, SQLITE_ROW and SQLITE_DONE,
  // which are not errors. An empty text therefore does not prove success.
  for (const auto& c : kCases) EXPECT_EQ(SqliteDBWrapper::errorTextForCode(c.code), c.text) << c.code;
}

TEST(SqliteDBWrapperOpenTest, ALinkAtThePathIsNotFollowed) {
  TempDir dir;
  {
    // Opened and closed to make target.db a real file, so that link.db can be refused only for
    // being a link and not for pointing nowhere.
    SqliteDBWrapper target;
    ASSERT_EQ(target.openConnection(dir.widePath("target.db")), 0);
  }
  std::filesystem::create_symlink(dir.file("target.db"), dir.file("link.db"));
  std::filesystem::create_symlink(dir.file("missing.db"), dir.file("dangling.db"));
  for (const char* name : {"link.db", "dangling.db"}) {
    SCOPED_TRACE(name);
    SqliteDBWrapper db;
    EXPECT_EQ(db.openConnection(dir.widePath(name)), 14);
    EXPECT_EQ(db.lastErrorCode(), 14);
    EXPECT_FALSE(db.isOpen());
  }
  // Following the dangling link would have created its target, so the absence of the file shows
  // that the open stopped at the link.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST_F(SqliteDBWrapperTest, LastErrorCodeFollowsEveryResult) {
  EXPECT_EQ(db_.execute(std::string("INSERT INTO T VALUES ('1', 'x')")), 0);
  EXPECT_EQ(db_.lastErrorCode(), 0);
  EXPECT_EQ(db_.execute(std::string("INSERT INTO T VALUES ('1', 'y')")), 19);
  EXPECT_EQ(db_.lastErrorCode(), 19);
  ValueList out;
  // A read without rows also sets the last code, although it is no SQLite error; neither it nor
  // the constraint failure counts as damage below.
  EXPECT_EQ(db_.queryValues(out, std::string("SELECT a FROM T WHERE a = 'none'")), kSqlNoRows);
  EXPECT_EQ(db_.lastErrorCode(), kSqlNoRows);
  EXPECT_EQ(db_.damageCode(), 0);
  // 11 is SQLITE_CORRUPT and 26 is SQLITE_NOTADB, both about the content of the file; a busy
  // database, 5, may work on the next try.
  EXPECT_TRUE(SqliteDBWrapper::isDamageCode(11));
  EXPECT_TRUE(SqliteDBWrapper::isDamageCode(26));
  EXPECT_FALSE(SqliteDBWrapper::isDamageCode(5));
  EXPECT_FALSE(SqliteDBWrapper::isDamageCode(kSqlNoRows));
}

// A damaged page makes reads fail with SQLITE_CORRUPT, which marks the
// connection until it is opened anew.
TEST_F(SqliteDBWrapperTest, ADamagedPageMarksTheConnectionUntilItIsOpenedAnew) {
  // About 100 bytes per row spread the table over many leaf pages, enough to have intact ones on
  // both sides of the damaged one.
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(db_.execute("INSERT INTO T VALUES ('%d', '%q')", i, std::string(100, 'v')), 0);
  }
  ASSERT_EQ(db_.commit(), 0);
  // Closed before the file is changed from outside, so that the next connection reads the page
  // from disk and not from a cache.
  db_.closeConnection();
  const std::vector<int64_t> leaves = wexa_test::pagesOf(dir_.file("test.db"), "T", "leaf");
  ASSERT_GE(leaves.size(), 5u);
  // With a middle leaf overwritten, the schema stays readable and the scan delivers rows before it
  // fails, which makes the empty list below a real check.
  wexa_test::fillPage(dir_.file("test.db"), leaves[leaves.size() / 2], '\x5a');

  ASSERT_EQ(db_.openConnection(dir_.widePath("test.db")), 0);
  ValueList all;
  EXPECT_EQ(db_.queryValues(all, std::string("SELECT b FROM T")), 11);
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(db_.damageCode(), 11);
  // The file is still damaged, but a new open resets the mark; it would be set again by the next
  // read that meets the page. The wrapper is not closed beforehand, so openConnection also has to
  // work on one that is open.
  ASSERT_EQ(db_.openConnection(dir_.widePath("test.db")), 0);
  EXPECT_EQ(db_.damageCode(), 0);
}

}  // namespace
}  // namespace zendrel::NotificationEngine
