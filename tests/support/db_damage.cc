/*
 * Works on the raw file of a closed database: finds pages by type through SQLite, then writes over
 * bytes through ordinary file streams. Offsets come from the page size in the header, so fillPage
 * reads that first and hands the result to overwrite. The functions that query SQLite open a
 * read-only connection and close it before returning, so no handle stays open on a file about to
 * be damaged.
 */
#include "support/db_damage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace wexa_test {
namespace {

// A read-only connection of the test's own.
struct Connection {
  explicit Connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    }
  }
  // The handle is closed after a failed open too, because SQLite normally hands one out even then.
  // Statements must be finalized first, or sqlite3_close refuses with SQLITE_BUSY.
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* db = nullptr;
};

}  // namespace

int64_t pageSizeOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[18] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // The header stores the size big-endian in bytes 16 and 17: 0x10 0x00 gives 4096. The value 1
  // stands for 65536, which does not fit in two bytes. An empty or missing file gives 0.
  const int64_t size = (static_cast<int64_t>(header[16]) << 8) | header[17];
  return size == 1 ? 65536 : size;
}

std::vector<int64_t> pagesOf(const std::string& path, const std::string& table, const std::string& type) {
  std::vector<int64_t> pages;
  Connection c(path);
  sqlite3_stmt* stmt = nullptr;
  // The dbstat table exists only in an SQLite built with it; otherwise the test fails here and the
  // list is empty.
  if (sqlite3_prepare_v2(c.db, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = ?2 ORDER BY pageno", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "dbstat: " << sqlite3_errmsg(c.db);
    return pages;
  }
  sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, type.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  return pages;
}

void overwrite(const std::string& path, int64_t offset, const std::string& bytes) {
  // Opening for reading and writing keeps the contents; writing alone would truncate the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.good()) << path;
  file.seekp(offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

void fillPage(const std::string& path, int64_t page, char fill, int64_t from, int64_t count) {
  const int64_t size = pageSizeOf(path);
  if (count < 0) count = size - from;
  // Pages count from 1: with 4096-byte pages, page 3 from byte 100 starts at 8292, and a negative
  // count fills the remaining 3996 bytes.
  overwrite(path, (page - 1) * size + from, std::string(static_cast<std::size_t>(count), fill));
}

void flipBits(const std::string& path, uint32_t seed, int count, int64_t from, int64_t to) {
  std::mt19937 gen(seed);
  // The distribution includes both ends, hence to - 1; the range must not be empty. Two flips may
  // hit the same bit and cancel out.
  std::uniform_int_distribution<int64_t> where(from, to - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.good()) << path;
  for (int i = 0; i < count; ++i) {
    const int64_t at = where(gen);
    file.seekg(at);
    char c = 0;
    file.get(c);
    c = static_cast<char>(c ^ (1 << bit(gen)));
    file.seekp(at);
    file.put(c);
  }
}

void truncateTo(const std::string& path, int64_t size) { std::filesystem::resize_file(path, static_cast<uintmax_t>(size)); }

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string integrityOf(const std::string& path) {
  Connection c(path);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(c.db);
  }
  std::string result;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  } else {
    result = sqlite3_errmsg(c.db);
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace wexa_test
