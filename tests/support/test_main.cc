// The main of every test program. Each test process gets a data folder of
// its own, so that no test ever opens a database in the user's real local
// application data folder and no two tests see each other's files. Tests
// that need a particular folder point XDG_DATA_HOME elsewhere themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class IsolatedDataFolder {
 public:
  IsolatedDataFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/wexa-test-data-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return;
    path_ = templ;
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~IsolatedDataFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  IsolatedDataFolder(const IsolatedDataFolder&) = delete;
  IsolatedDataFolder& operator=(const IsolatedDataFolder&) = delete;

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const IsolatedDataFolder folder;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
