// Test helper: installs a LogCallback into both log holders for its
// lifetime and records every line, with its values rendered into the text.
//
//   LogCapture log;
//   ... code under test ...
//   EXPECT_EQ(log.count(u"Failed to create Event"), 1);
#ifndef WEXA_TESTS_UTILS_LOG_CAPTURE_H_
#define WEXA_TESTS_UTILS_LOG_CAPTURE_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace vosk::testing {

struct LogLine {
  int32_t level;
  std::u16string module;
  std::u16string component;
  std::u16string reserved1;
  std::u16string reserved2;
  std::u16string format;
  std::u16string text;  // the format with its values filled in
};

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> guard(mu());
    store().clear();
    setLogHolder(LogModule::kEngine, &LogCapture::callback);
    setLogHolder(LogModule::kUtils, &LogCapture::callback);
  }
  ~LogCapture() {
    setLogHolder(LogModule::kEngine, nullptr);
    setLogHolder(LogModule::kUtils, nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> guard(mu());
    return store();
  }
  // Number of lines written with this format.
  [[nodiscard]] int count(const std::u16string& format) const {
    int n = 0;
    for (const LogLine& l : lines()) n += l.format == format ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mu());
    store().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogLine>& store() {
    static std::vector<LogLine> s;
    return s;
  }
  static std::u16string text(const char16_t* s) { return s != nullptr ? std::u16string(s) : u"(null)"; }

  static void callback(int32_t level, const char16_t* module, const char16_t* component, const char16_t* r1,
                       const char16_t* r2, const char16_t* format, ...) {
    LogLine line{level, text(module), text(component), text(r1), text(r2), text(format), {}};
    va_list args;
    va_start(args, format);
    for (const char16_t* p = format; p != nullptr && *p != 0; ++p) {
      if (*p != u'%') {
        line.text.push_back(*p);
        continue;
      }
      ++p;
      if (*p == u'%') {
        line.text.push_back(u'%');
      } else if (*p == u's') {
        line.text += text(va_arg(args, const char16_t*));
      } else if (*p == u'd') {
        line.text += ascii(std::to_string(va_arg(args, int32_t)));
      } else if (*p == u'x') {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", va_arg(args, uint32_t));
        line.text += ascii(buf);
      } else if (p[0] == u'l' && p[1] == u'l' && p[2] == u'u') {
        line.text += ascii(std::to_string(va_arg(args, unsigned long long)));
        p += 2;
      } else {
        break;
      }
    }
    va_end(args);
    std::lock_guard<std::mutex> guard(mu());
    store().push_back(std::move(line));
  }
  static std::u16string ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }
};

}  // namespace vosk::testing

#endif  // WEXA_TESTS_UTILS_LOG_CAPTURE_H_
