#include "store/ne_store_recovery.h"

#include <sqlite3.h>

#include <limits>
#include <utility>
#include <vector>

#include "store/schema.h"

namespace zendrel::NotificationEngine {
namespace {

// Every table of the new file but the kept counts per type and subtype:
// they are the rows' own, and the new file's triggers count the rows as
// they are copied (a copy of the damaged file's counts would count them
// twice, or keep what damage made of them).
constexpr char kTablesQuery[] =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!' AND name <> '"
    "NotificationTypeCount' ORDER BY rowid";

int primary(int code) { return code & 0xFF; }

bool isDamage(int code) { return SqliteDBWrapper::isDamageCode(code); }

// A statement text built with SQLite's formatter; empty when out of memory.
template <class... Args>
std::string format(const char* text, Args... args) {
  char* formatted = sqlite3_mprintf(text, args...);
  if (formatted == nullptr) return {};
  std::string result(formatted);
  sqlite3_free(formatted);
  return result;
}

// Prepares `text` on `db`; the SQLite code.
int prepare(sqlite3* db, const std::string& text, PreparedStatement& out) {
  out.reset();
  if (text.empty()) return SQLITE_NOMEM;
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()) + 1, &raw, nullptr);
  out.reset(raw);
  return rc;
}

// The values of a one-column query, as text.
int readColumn(sqlite3* db, const std::string& text, std::vector<std::string>& out) {
  PreparedStatement stmt;
  if (const int rc = prepare(db, text, stmt); rc != SQLITE_OK) return rc;
  int step = SQLITE_DONE;
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    out.emplace_back(value != nullptr ? value : "");
  }
  return step == SQLITE_DONE ? SQLITE_OK : sqlite3_reset(stmt.get());
}

int64_t countRows(sqlite3* db, const std::string& table) {
  PreparedStatement stmt;
  if (prepare(db, format("SELECT COUNT(*) FROM \"%w\"", table.c_str()), stmt) != SQLITE_OK) return -1;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt.get(), 0);
}

// The copy of one table, from the damaged file to the new one.
class TableCopy {
 public:
  // kCopy writes every row that reads into the new file; kVerify reads the
  // damaged file again the same way and checks that the new file holds a
  // row of each key read.
  enum class Mode { kCopy, kVerify };
  TableCopy(sqlite3* source, sqlite3* target, std::string table, Mode mode = Mode::kCopy)
      : source_(source), target_(target), table_(std::move(table)), verify_(mode == Mode::kVerify) {}

  // Copies (or checks) every row that reads; false with failure_ set when
  // the copy must give up.
  bool run(int64_t& copied, int32_t& skipped) {
    std::vector<std::string> targetColumns;
    const std::string tableInfo = format("SELECT name FROM pragma_table_info(%Q)", table_.c_str());
    if (const int rc = readColumn(target_, tableInfo, targetColumns); rc != SQLITE_OK || targetColumns.empty()) {
      return fail(NEStoreRecovery::Result::kTargetFailed, rc != SQLITE_OK ? rc : SQLITE_ERROR);
    }
    // The damaged file's table may be of an older shape (a file whose
    // schema version was lost): the columns both have are copied.
    std::vector<std::string> sourceColumns;
    if (const int rc = readColumn(source_, tableInfo, sourceColumns); rc != SQLITE_OK) {
      if (!isDamage(rc)) return fail(NEStoreRecovery::Result::kSourceFailed, rc);
      ++skipped;
      return true;
    }
    std::vector<std::string> columns;
    for (const std::string& column : targetColumns) {
      for (const std::string& present : sourceColumns) {
        if (sqlite3_stricmp(column.c_str(), present.c_str()) == 0) {
          columns.push_back(column);
          break;
        }
      }
    }
    // A table the damaged file lacks has nothing to copy.
    if (columns.empty()) return true;
    std::string names;
    std::string slots;
    for (const std::string& column : columns) {
      if (!names.empty()) names += ", ";
      names += format("\"%w\"", column.c_str());
      slots += slots.empty() ? "?" : ", ?";
    }
    columnCount_ = static_cast<int>(columns.size());
    selectText_ = format("SELECT rowid, %s FROM \"%w\" WHERE rowid >= ?1 ORDER BY rowid", names.c_str(), table_.c_str());
    const std::string writeText =
        verify_ ? lookupText(columns)
                : format("INSERT INTO \"%w\" (%s) VALUES (%s)", table_.c_str(), names.c_str(), slots.c_str());
    if (writeText.empty()) return fail(NEStoreRecovery::Result::kTargetFailed, SQLITE_NOMEM);
    if (const int rc = prepare(target_, writeText, insert_); rc != SQLITE_OK) {
      return fail(NEStoreRecovery::Result::kTargetFailed, rc);
    }
    // A table the damaged file lacks (or whose schema cannot be read at
    // all) has nothing to copy.
    PreparedStatement probe;
    if (const int rc = prepare(source_, selectText_, probe); rc != SQLITE_OK) {
      if (primary(rc) == SQLITE_ERROR) return true;
      if (!isDamage(rc)) return fail(NEStoreRecovery::Result::kSourceFailed, rc);
      ++skipped;
      return true;
    }
    return copyFrom(std::numeric_limits<int64_t>::min(), copied, skipped);
  }

  [[nodiscard]] NEStoreRecovery::Result result() const { return result_; }
  [[nodiscard]] int failureCode() const { return failureCode_; }

 private:
  enum class Read { kEnd, kDamaged, kFailed };

  // The lookup of a row by the new table's key (every copied column when
  // the key is not among them), with keyColumns_ the key's places among
  // the copied columns. Empty when out of memory or the key cannot be read.
  std::string lookupText(const std::vector<std::string>& columns) {
    std::vector<std::string> key;
    if (readColumn(target_, format("SELECT name FROM pragma_table_info(%Q) WHERE pk > 0 ORDER BY pk", table_.c_str()),
                   key) != SQLITE_OK) {
      return {};
    }
    keyColumns_.clear();
    for (const std::string& name : key) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (sqlite3_stricmp(name.c_str(), columns[i].c_str()) == 0) keyColumns_.push_back(static_cast<int>(i));
      }
    }
    if (keyColumns_.size() != key.size() || key.empty()) {
      keyColumns_.clear();
      for (std::size_t i = 0; i < columns.size(); ++i) keyColumns_.push_back(static_cast<int>(i));
    }
    std::string where;
    for (std::size_t k = 0; k < keyColumns_.size(); ++k) {
      if (!where.empty()) where += " AND ";
      where += format("\"%w\" IS ?", columns[static_cast<std::size_t>(keyColumns_[k])].c_str());
    }
    return format("SELECT 1 FROM \"%w\" WHERE %s LIMIT 1", table_.c_str(), where.c_str());
  }

  // Whether the new file holds a row of the key of the row `select` is on.
  int holds(sqlite3_stmt* select) {
    (void)sqlite3_reset(insert_.get());
    for (std::size_t k = 0; k < keyColumns_.size(); ++k) {
      const int bound = sqlite3_bind_value(insert_.get(), static_cast<int>(k) + 1,
                                           sqlite3_column_value(select, keyColumns_[k] + 1));
      if (bound != SQLITE_OK) return bound;
    }
    const int step = sqlite3_step(insert_.get());
    if (step == SQLITE_ROW) return SQLITE_OK;
    return step == SQLITE_DONE ? SQLITE_NOTFOUND : step;
  }

  bool fail(NEStoreRecovery::Result result, int code) {
    result_ = result;
    failureCode_ = primary(code);
    return false;
  }

  // Reads the rows from rowid `from` on; copies them when `copy`, else
  // reads one row only. lastRowid and anyRow say how far it came.
  Read readFrom(int64_t from, bool copy, int64_t& lastRowid, bool& anyRow, int64_t& copied) {
    anyRow = false;
    PreparedStatement select;
    int rc = prepare(source_, copy ? selectText_ : selectText_ + " LIMIT 1", select);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(select.get(), 1, from);
    if (rc != SQLITE_OK) {
      if (isDamage(rc)) return Read::kDamaged;
      fail(NEStoreRecovery::Result::kSourceFailed, rc);
      return Read::kFailed;
    }
    int step = SQLITE_DONE;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
      anyRow = true;
      lastRowid = sqlite3_column_int64(select.get(), 0);
      if (!copy) continue;
      if (verify_) {
        // A row that reads in the damaged file and is missing from the new
        // one: the new file must not take the old one's place.
        if (const int held = holds(select.get()); held != SQLITE_OK) {
          fail(NEStoreRecovery::Result::kTargetFailed, held == SQLITE_NOTFOUND ? SQLITE_IOERR : held);
          return Read::kFailed;
        }
        ++copied;
        continue;
      }
      (void)sqlite3_reset(insert_.get());
      for (int i = 0; i < columnCount_; ++i) {
        if (const int bound = sqlite3_bind_value(insert_.get(), i + 1, sqlite3_column_value(select.get(), i + 1));
            bound != SQLITE_OK) {
          fail(NEStoreRecovery::Result::kTargetFailed, bound);
          return Read::kFailed;
        }
      }
      const int written = sqlite3_step(insert_.get());
      if (written == SQLITE_DONE) {
        ++copied;
      } else if (primary(sqlite3_reset(insert_.get())) != SQLITE_CONSTRAINT) {
        // A row whose key the new file holds already is no failure; any
        // other refusal is.
        fail(NEStoreRecovery::Result::kTargetFailed, sqlite3_errcode(target_));
        return Read::kFailed;
      }
    }
    if (step == SQLITE_DONE) return Read::kEnd;
    const int code = sqlite3_reset(select.get());
    if (isDamage(code) || isDamage(step)) return Read::kDamaged;
    fail(NEStoreRecovery::Result::kSourceFailed, code != SQLITE_OK ? code : step);
    return Read::kFailed;
  }

  // A damaged b-tree page makes every read that passes through it fail,
  // while a seek to a rowid beyond it goes down another branch of the tree
  // and reads on. So when a read fails, the first rowid after the failing
  // one from which reading works again is searched for (steps that double,
  // then rowid by rowid over a gap of up to kProbeEachRowid, or halving back
  // over a longer one), and the copy goes on from there.
  bool copyFrom(int64_t from, int64_t& copied, int32_t& skipped) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Gaps up to this many rowids are searched rowid by rowid.
    constexpr uint64_t kProbeEachRowid = 1 << 16;
    // Distances between rowids can exceed the signed range: they are taken
    // as unsigned numbers, and a rowid plus a distance that stays within
    // the range converts back exactly.
    const auto distance = [](int64_t a, int64_t b) { return static_cast<uint64_t>(b) - static_cast<uint64_t>(a); };
    const auto advance = [](int64_t a, uint64_t by) { return static_cast<int64_t>(static_cast<uint64_t>(a) + by); };
    int64_t ignoredCount = 0;
    const auto readable = [&](int64_t at, bool& failed) {
      int64_t ignored = 0;
      bool any = false;
      const Read read = readFrom(at, /*copy=*/false, ignored, any, ignoredCount);
      failed = read == Read::kFailed;
      return read == Read::kEnd;
    };
    for (;;) {
      int64_t lastRowid = 0;
      bool anyRow = false;
      const Read read = readFrom(from, /*copy=*/true, lastRowid, anyRow, copied);
      if (read == Read::kEnd) return true;
      if (read == Read::kFailed) return false;
      if (anyRow && lastRowid == kMax) return true;
      // Rowids that SQLite assigns start at 1; when the very first page
      // fails, the search starts there rather than at the far end of the
      // negative numbers, which would make the steps too long to find the
      // rows after it.
      int64_t broken = anyRow ? lastRowid + 1 : from;
      if (!anyRow && from == std::numeric_limits<int64_t>::min()) broken = 0;
      ++skipped;
      const int64_t start = broken;
      int64_t good = broken;
      bool found = false;
      bool failed = false;
      for (uint64_t stepSize = 1; broken < kMax; stepSize *= 2) {
        good = stepSize >= distance(broken, kMax) ? kMax : advance(broken, stepSize);
        if (readable(good, failed)) {
          found = true;
          break;
        }
        if (failed) return false;
        broken = good;
      }
      if (!found) return true;
      // The steps may have passed over a short stretch that reads between
      // two damaged ones: within reach, every rowid from the failing one on
      // is tried, one by one.
      if (distance(start, good) <= kProbeEachRowid) {
        for (int64_t at = start; at != good; ++at) {
          if (readable(at, failed)) {
            good = at;
            break;
          }
          if (failed) return false;
        }
        broken = good;
      }
      // Somewhere in (broken, good]: the lowest rowid that reads.
      while (distance(broken, good) > 1) {
        const int64_t middle = advance(broken, distance(broken, good) / 2);
        if (readable(middle, failed)) {
          good = middle;
        } else {
          if (failed) return false;
          broken = middle;
        }
      }
      from = good;
    }
  }

  sqlite3* source_;
  sqlite3* target_;
  std::string table_;
  std::string selectText_;
  int columnCount_ = 0;
  bool verify_;
  std::vector<int> keyColumns_;
  // The INSERT into the new file, or the lookup there when verifying.
  PreparedStatement insert_;
  NEStoreRecovery::Result result_ = NEStoreRecovery::Result::kCopied;
  int failureCode_ = 0;
};

}  // namespace

NEStoreRecovery::Result NEStoreRecovery::copyInto(SqliteDBWrapper& source, SqliteDBWrapper& target, Figures& figures,
                                                  bool sourceHeld) {
  figures = Figures{};
  sqlite3* from = source.connection_.get();
  sqlite3* to = target.connection_.get();
  const auto giveUp = [&](Result result, int code) {
    figures.failureCode = primary(code);
    if (to != nullptr && sqlite3_get_autocommit(to) == 0) (void)sqlite3_exec(to, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  };
  if (from == nullptr) return giveUp(Result::kSourceFailed, SQLITE_MISUSE);
  if (to == nullptr) return giveUp(Result::kTargetFailed, SQLITE_MISUSE);
  // A transaction open on the new file is the caller's, handed over (its
  // schema, say): the copy joins it and commits it at its end.
  const bool joined = sqlite3_get_autocommit(to) == 0;
  // What a transaction of the damaged file has not committed was never
  // reported stored: it is not copied.
  if (!sourceHeld && sqlite3_get_autocommit(from) == 0) {
    source.statementCache_.clear();
    (void)sqlite3_exec(from, "ROLLBACK", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(from) == 0) return giveUp(Result::kSourceFailed, SQLITE_BUSY);
  }

  std::vector<std::string> tables;
  if (const int rc = readColumn(to, kTablesQuery, tables); rc != SQLITE_OK) return giveUp(Result::kTargetFailed, rc);
  std::map<std::string, int64_t> before;
  for (const std::string& table : tables) before[table] = countRows(to, table);

  if (const int rc = joined ? SQLITE_OK : sqlite3_exec(to, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return giveUp(Result::kTargetFailed, rc);
  }
  for (const std::string& table : tables) {
    TableCopy copy(from, to, table);
    int64_t& copied = figures.rowsCopied[table];
    if (!copy.run(copied, figures.skipped)) return giveUp(copy.result(), copy.failureCode());
  }
  if (const int rc = sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return giveUp(Result::kTargetFailed, rc);
  }
  // The new file replaces the old one only when it holds every row read.
  for (const std::string& table : tables) {
    if (before[table] < 0 || countRows(to, table) != before[table] + figures.rowsCopied[table]) {
      return giveUp(Result::kTargetFailed, SQLITE_IOERR);
    }
  }
  // And every row that reads when the damaged file is read again from the
  // disk, with nothing of the first reading left in the page cache: a page
  // that read as zeros once (a short read), or failed once, hid rows that
  // are there.
  (void)sqlite3_db_release_memory(from);
  for (const std::string& table : tables) {
    TableCopy verify(from, to, table, TableCopy::Mode::kVerify);
    int64_t verified = 0;
    int32_t skipped = 0;
    if (!verify.run(verified, skipped)) return giveUp(verify.result(), verify.failureCode());
  }
  return Result::kCopied;
}

int32_t NEStoreRecovery::versionFromShape(SqliteDBWrapper& source) {
  struct Mark {
    const char* table;
    const char* column;
    int32_t versionWithout;  // the version of a file whose table lacks the column
  };
  // In the order the migrations added them.
  static constexpr Mark kMarks[] = {
      {"NotificationData", "AppID", 0},          {"NotificationSettings", "AppID", 1},
      {"NotificationData", "Origin", 2},         {"NotificationData", "CloudID", 3},
      {"NotificationData", "IsPinnned", 6},
  };
  for (const Mark& mark : kMarks) {
    ValueList columns;
    if (source.queryValues(columns, "SELECT name FROM pragma_table_info('%q') WHERE name = '%q' COLLATE NOCASE",
                           mark.table, mark.column) != 0 ||
        columns.empty()) {
      return mark.versionWithout;
    }
  }
  return schema::kCurrentVersion;
}

}  // namespace zendrel::NotificationEngine
