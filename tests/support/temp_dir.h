// A folder of its own for one test, removed with everything in it when the
// TempDir goes out of scope.
//
//   TempDir dir;
//   const std::string db = dir.file("test.db");
//   dir.useAsLocalAppData();  // XDG_DATA_HOME of this process -> the folder
#ifndef WEXA_TESTS_SUPPORT_TEMP_DIR_H_
#define WEXA_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace wexa_test {

class TempDir {
 public:
  // Creates a new folder under $TMPDIR (or /tmp). When it cannot be made it
  // throws std::runtime_error, which fails and ends the test: nothing is
  // then written at a path relative to the root or the working folder.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute UTF-8 path without a trailing '/'.
  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + name.
  [[nodiscard]] std::string file(std::string_view name) const;
  // file(name) as UTF-16, the form in which the engine takes paths.
  [[nodiscard]] std::u16string widePath(std::string_view name) const;

  // Points XDG_DATA_HOME of this process at the folder, so that the engine's
  // local application-data folder lies inside it. The previous value is put
  // back by the destructor.
  void useAsLocalAppData();

 private:
  std::string path_;
  bool xdgChanged_ = false;
  bool xdgWasSet_ = false;
  std::string xdgBefore_;
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_TEMP_DIR_H_
