// Cost of the encrypted columns: encrypting and decrypting payloads of
// typical sizes, deriving a user's key, and writing and reading one
// encrypted row through the statement builders on a real database file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crypt/crypt_engine.h"
#include "store/sqlite_db_wrapper.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

// Times the cipher alone and then inside SQLite writes and reads, so that the database's share of
// a row's cost can be judged. Every benchmark goes through the one CryptEngine that engine()
// holds, keyed with the same 32 bytes each run, and those that encrypt take their plaintext from
// payload(). The two row benchmarks each build a BenchDatabase that lives for one call of the
// function. An error while measuring is reported through the benchmark state, but a failed setup
// of the engine or the database aborts the process.
std::string payload(std::size_t n) {
  std::string s;
  // The letters repeat every 26 characters: index 25 gives 'z' and index 26 'a' again, so
  // payload(28) ends in "zab".
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

CryptEngine& engine() {
  static CryptEngine e;
  // Static, so the key is set once, after `e` is constructed; later calls only test the stored
  // result.
  static const bool initialised = e.initialize(std::string(32, 'k'));
  if (!initialised) std::abort();
  return e;
}

void BM_Encrypt(benchmark::State& state) {
  const std::string plain = payload(static_cast<std::size_t>(state.range(0)));
  std::string cipher;
  for (auto _ : state) {
    if (engine().encrypt(plain, cipher) != CryptStatus::kSuccess) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(cipher);
  }
  // Counts plaintext bytes; BM_Decrypt does the same, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(64)->Arg(1024)->Arg(16384);

void BM_Decrypt(benchmark::State& state) {
  std::string cipher;
  // Encrypted once, before the loop, so that only decryption is timed. An error set here makes the
  // loop run no iterations.
  if (engine().encrypt(payload(static_cast<std::size_t>(state.range(0))), cipher) != CryptStatus::kSuccess) {
    state.SkipWithError("encrypt failed");
  }
  std::string plain;
  for (auto _ : state) {
    if (engine().decrypt(cipher, plain) != CryptStatus::kSuccess) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(64)->Arg(1024)->Arg(16384);

void BM_GenerateKey(benchmark::State& state) {
  std::string key;
  for (auto _ : state) {
    if (!engine().generateKeyForUser(u"1315593836", u"user@example.com", key)) state.SkipWithError("no key");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_GenerateKey);

// A database file in a folder of its own, removed at the end.
class BenchDatabase {
 public:
  BenchDatabase() {
    std::string pattern = "/tmp/wexa-bench-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so the folder is known only after this
    // call.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    if (db_.openConnection(vosk::toWide(folder_ + "/bench.db")) != 0 ||
        db_.execute("CREATE TABLE NotificationData (NotificationID varchar2(50), UserID TEXT, Data TEXT, "
                    "PRIMARY KEY (NotificationID))") != 0) {
      std::abort();
    }
  }
  ~BenchDatabase() {
    // The connection closes before its file is removed; the error_code overload below keeps a
    // failed removal from throwing out of the destructor.
    db_.closeConnection();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  SqliteDBWrapper& db() { return db_; }

 private:
  std::string folder_;
  SqliteDBWrapper db_;
};

// One notification written as the store writes it: encrypt, quote, build,
// run and commit (one transaction per row, as each store operation commits).
void BM_WriteEncryptedRow(benchmark::State& state) {
  BenchDatabase bench;
  const std::string plain = payload(static_cast<std::size_t>(state.range(0)));
  int64_t n = 0;
  for (auto _ : state) {
    std::string cipher;
    if (engine().encrypt(plain, cipher) != CryptStatus::kSuccess) state.SkipWithError("encrypt failed");
    // The ids wrap at 1000, so iteration 1000 writes "{0}" again and replaces that row: the table
    // stops growing and long runs stay comparable.
    ColumnMap row{{"NotificationID", "{" + std::to_string(n++ % 1000) + "}"}, {"UserID", "u"}, {"Data", cipher}};
    SqliteDBWrapper::quoteColumnValues(row);
    // The commit is inside the timed loop and is tried only when the insert succeeded.
    if (!bench.db().insertOrReplaceRow(row, "NotificationData") || bench.db().commit() != 0) {
      state.SkipWithError(bench.db().lastError().c_str());
    }
  }
}
BENCHMARK(BM_WriteEncryptedRow)->Arg(1024);

// One notification read back by id and decrypted.
void BM_ReadEncryptedRow(benchmark::State& state) {
  BenchDatabase bench;
  std::string cipher;
  if (engine().encrypt(payload(1024), cipher) != CryptStatus::kSuccess) state.SkipWithError("encrypt failed");
  // Ids 0 to 999 are stored untimed and committed once after the loop; the lookups below wrap at
  // the same 1000, so each asks for a seeded id.
  for (int i = 0; i < 1000; ++i) {
    ColumnMap row{{"NotificationID", std::to_string(i)}, {"UserID", "u"}, {"Data", cipher}};
    if (!bench.db().insertOrReplaceRow(row, "NotificationData")) state.SkipWithError("insert failed");
  }
  if (bench.db().commit() != 0) state.SkipWithError("commit failed");
  int n = 0;
  for (auto _ : state) {
    ValueList values;
    ColumnMap where{{"NotificationID", std::to_string(n++ % 1000)}};
    std::string plain;
    // The order of the tests matters: values[0] is read only once the select is known to have
    // returned exactly one value.
    if (!bench.db().selectValues("Data", where, "NotificationData", values, " = ") || values.size() != 1 ||
        engine().decrypt(values[0], plain) != CryptStatus::kSuccess) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_ReadEncryptedRow);

}  // namespace
}  // namespace zendrel::NotificationEngine
