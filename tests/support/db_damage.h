// Damage done to a closed SQLite file, for the tests of a store that must
// notice it and keep what it can: pages found through SQLite's dbstat table,
// bytes overwritten, bits flipped with a fixed seed, the file cut short.
//
//   const std::vector<int64_t> leaves = wexa_test::pagesOf(db, "NotificationData", "leaf");
//   wexa_test::fillPage(db, leaves[1], '\xff');
#ifndef WEXA_TESTS_SUPPORT_DB_DAMAGE_H_
#define WEXA_TESTS_SUPPORT_DB_DAMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace wexa_test {

// The page size of the database at `path` (read from its header).
[[nodiscard]] int64_t pageSizeOf(const std::string& path);
// The pages of `table` (or index) of type "leaf", "internal" or "overflow",
// in page order; read with a connection of its own, closed again.
[[nodiscard]] std::vector<int64_t> pagesOf(const std::string& path, const std::string& table,
                                           const std::string& type);
// Writes `bytes` at `offset`; the file keeps its size unless it grows.
void overwrite(const std::string& path, int64_t offset, const std::string& bytes);
// Fills page `page` (1-based) with `fill`, or `count` bytes of it from
// `from` on.
void fillPage(const std::string& path, int64_t page, char fill, int64_t from = 0, int64_t count = -1);
// Flips `count` random bits in [from, to) of the file, chosen with `seed`.
void flipBits(const std::string& path, uint32_t seed, int count, int64_t from, int64_t to);
void truncateTo(const std::string& path, int64_t size);
[[nodiscard]] int64_t fileSize(const std::string& path);
// The file's bytes; empty when it cannot be read.
[[nodiscard]] std::string fileBytes(const std::string& path);
// "ok", or the first line of SQLite's integrity check, or the open error.
[[nodiscard]] std::string integrityOf(const std::string& path);

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_DB_DAMAGE_H_
