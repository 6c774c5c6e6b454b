// Records the engine's log lines for the life of one LogCapture.
//
// Installs itself as the log holder of both modules and restores the
// previous holders when destroyed; only one LogCapture may exist at a time.
// Any thread may log while it is installed.
//
//   LogCapture logs;
//   engine.encrypt("", out);
//   EXPECT_TRUE(logs.contains(40, u"CryptEngine", u"invalid arguments to cryptEngine encrypt"));
#ifndef WEXA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define WEXA_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "wexaclient/host.h"

namespace wexa_test {

struct LogLine {
  int32_t level = 0;
  std::u16string module;
  std::u16string component;
  std::u16string reserved1;  // the two reserved texts, always empty
  std::u16string reserved2;
  std::u16string format;   // the constant text as written by the engine
  std::u16string message;  // the format with its values put in
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogLine> lines() const;
  // True when a line with this level, component and constant format was
  // written.
  [[nodiscard]] bool contains(int32_t level, const std::u16string& component, const std::u16string& format) const;
  // Number of lines whose constant format is `format`.
  [[nodiscard]] std::size_t count(const std::u16string& format) const;
  // True when any line's message contains `text`.
  [[nodiscard]] bool anyMessageContains(const std::u16string& text) const;
  void clear();

 private:
  LogCallback previousEngine_;
  LogCallback previousUtils_;
};

}  // namespace wexa_test

#endif  // WEXA_TESTS_SUPPORT_LOG_CAPTURE_H_
