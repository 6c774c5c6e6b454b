// The two journals the store runs in, as the parameter of a suite that must
// hold in both: the write-ahead log (where the file system allows it, the
// engine's default) and the rollback journal (network and FUSE file
// systems), forced through the engine's WEXA_STORE_JOURNAL variable, which
// child processes inherit.
//
//   class CrashTest : public wexa_test::InBothJournals<::testing::Test> {...};
//   TEST_P(CrashTest, ...) {...}
//   INSTANTIATE_TEST_SUITE_P(Journals, CrashTest, wexa_test::kStoreJournals, wexa_test::journalName);
#ifndef WEXA_TESTS_SUPPORT_STORE_JOURNAL_H_
#define WEXA_TESTS_SUPPORT_STORE_JOURNAL_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "store/journal_mode.h"

namespace wexa_test {

using zendrel::NotificationEngine::JournalMode;

inline const auto kStoreJournals = ::testing::Values(JournalMode::kWal, JournalMode::kRollback);

inline std::string journalName(const ::testing::TestParamInfo<JournalMode>& info) {
  return info.param == JournalMode::kWal ? "Wal" : "Rollback";
}

// "wal" or "rollback": the journal this process asks the store for.
inline std::string storeJournalLabel() {
  const char* value = std::getenv(zendrel::NotificationEngine::kJournalVariable);
  return value != nullptr && std::string(value) == "rollback" ? "rollback" : "wal";
}

// Asks the store for `mode` while it lives; the variable is unset again
// afterwards.
class ScopedStoreJournal {
 public:
  explicit ScopedStoreJournal(JournalMode mode) {
    if (mode == JournalMode::kRollback) {
      ::setenv(zendrel::NotificationEngine::kJournalVariable, "rollback", 1);
    } else {
      ::unsetenv(zendrel::NotificationEngine::kJournalVariable);
    }
  }
  ~ScopedStoreJournal() { ::unsetenv(zendrel::NotificationEngine::kJournalVariable); }
  ScopedStoreJournal(const ScopedStoreJournal&) = delete;
  ScopedStoreJournal& operator=(const ScopedStoreJournal&) = delete;
};

// `Base` (a fixture) run once in each journal: the variable is set before
// Base::SetUp(), so that a test run again in a process of its own and the
// engine that SetUp loads both see it.
template <class Base>
class InBothJournals : public Base, public ::testing::WithParamInterface<JournalMode> {
 protected:
  using Base::Base;
  void SetUp() override {
    journal_.emplace(this->GetParam());
    Base::SetUp();
  }

 private:
  std::optional<ScopedStoreJournal> journal_;
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_STORE_JOURNAL_H_
