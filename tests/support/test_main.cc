// The main of every test program. Each test process gets a data folder of
// its own, so that no test ever opens a database in the user's real local
// application data folder and no two tests see each other's files. Tests
// that need a particular folder point XDG_DATA_HOME elsewhere themselves.
//
// The engine's process-wide objects (the applet, the engine manager and its
// worker, the global data) live once per process, as in the host: a test
// that shuts the engine down, or checks the values it starts with, needs a
// process of its own. So a program run whole (no filter) runs each test in
// a child process of its own, one after the other, as ctest does, and sums
// up; a run with a filter (and each child) runs its tests here.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

constexpr char kChildVariable[] = "WEXA_TEST_IN_PROCESS";

class IsolatedDataFolder {
 public:
  IsolatedDataFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/wexa-test-data-XXXXXX";
    const char* made = ::mkdtemp(templ.data());
    if (made == nullptr) {
      // Without it the engine would use the real local application data
      // folder of whoever runs the tests.
      std::fprintf(stderr, "cannot create the tests' data folder from %s: %s\n", templ.c_str(), std::strerror(errno));
      return;
    }
    path_ = made;
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~IsolatedDataFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  IsolatedDataFolder(const IsolatedDataFolder&) = delete;
  [[nodiscard]] bool made() const { return !path_.empty(); }
  IsolatedDataFolder& operator=(const IsolatedDataFolder&) = delete;

 private:
  std::string path_;
};

bool disabled(const char* name) { return std::strncmp(name, "DISABLED_", 9) == 0; }

// The full names of the tests a run of the whole program runs.
std::vector<std::string> everyTest() {
  std::vector<std::string> names;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (disabled(suite.name()) || disabled(test.name())) continue;
      names.push_back(std::string(suite.name()) + "." + test.name());
    }
  }
  return names;
}

// Runs `program` once per test, each with its filter; the exit status is
// that of a run in one process.
#if defined(_WIN32)
bool runOne(const char* /*program*/, const std::string& name) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + std::wstring(name.begin(), name.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  DWORD status = 1;
  const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ended && status == 0;
}
#else
bool runOne(const char* program, const std::string& name) {
  std::string filter = "--gtest_filter=" + name;
  char* args[] = {const_cast<char*>(program), filter.data(), nullptr};
  pid_t pid = 0;
  int status = 0;
  return ::posix_spawn(&pid, program, nullptr, nullptr, args, environ) == 0 && ::waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

int runEachInItsOwnProcess(const char* program, const std::vector<std::string>& tests) {
  std::vector<std::string> failed;
  for (const std::string& name : tests) {
    if (!runOne(program, name)) failed.push_back(name);
  }
  std::printf("[==========] %zu tests ran, each in a process of its own.\n", tests.size());
  if (failed.empty()) {
    std::printf("[  PASSED  ] %zu tests.\n", tests.size());
    return 0;
  }
  std::printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
  for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool child = std::getenv(kChildVariable) != nullptr;
  // Only a run of the whole program is split; a filter runs here.
  const bool whole = argc == 1 && ::testing::GTEST_FLAG(filter) == "*" && !::testing::GTEST_FLAG(list_tests);
  if (!child && whole) {
    const std::vector<std::string> tests = everyTest();
    if (tests.size() > 1) {
      ::setenv(kChildVariable, "1", 1);
      std::fflush(stdout);
      return runEachInItsOwnProcess("/proc/self/exe", tests);
    }
  }
  const IsolatedDataFolder folder;
  if (!folder.made()) return 1;
  return RUN_ALL_TESTS();
}
