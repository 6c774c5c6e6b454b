// Test helper: installs a logging callback in the engine's log holder and
// records every line (level, component, format and the values it carried).
// One capture per test; the recording is shared by every thread.
#ifndef WEXA_TESTS_STATE_LOG_CAPTURE_H_
#define WEXA_TESTS_STATE_LOG_CAPTURE_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace zendrel::NotificationEngine::testing {

struct LogLine {
  int32_t level;
  std::u16string component;
  std::u16string format;
  std::vector<std::u16string> values;  // every value as text
};

class LogCapture {
 public:
  // Stores the pointer before installing the callback, so a line logged by another thread right
  // after setLogHolder already finds its capture. The destructor goes the other way round.
  LogCapture() {
    current().store(this);
    vosk::setLogHolder(vosk::LogModule::kEngine, &LogCapture::record);
  }
  ~LogCapture() {
    vosk::setLogHolder(vosk::LogModule::kEngine, nullptr);
    current().store(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so a test can walk the lines while other threads go on
  // logging.
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> guard(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mu_);
    lines_.clear();
  }
  // Lines with this format.
  std::vector<LogLine> withFormat(const std::u16string& format) {
    std::vector<LogLine> found;
    // lines() gives a temporary copy, so moving lines out of it leaves the recording intact for
    // later calls.
    for (LogLine& line : lines()) {
      if (line.format == format) found.push_back(std::move(line));
    }
    return found;
  }

 private:
  static std::atomic<LogCapture*>& current() {
    static std::atomic<LogCapture*> capture{nullptr};
    return capture;
  }

  static std::u16string number(unsigned long long v, bool negative) {
    std::u16string out;
    // Runs at least once, so 0 becomes "0" and not an empty string.
    do {
      out.insert(out.begin(), static_cast<char16_t>(u'0' + v % 10));
      v /= 10;
    } while (v != 0);
    if (negative) out.insert(out.begin(), u'-');
    return out;
  }

  static void record(int32_t level, const char16_t* /*module*/, const char16_t* component, const char16_t*,
                     const char16_t*, const char16_t* format, ...) {
    LogLine line{level, component, format, {}};
    va_list args;
    va_start(args, format);
    for (const char16_t* f = format; *f != 0; ++f) {
      if (*f != u'%') continue;
      ++f;
      if (*f == u's') {
        const char16_t* s = va_arg(args, const char16_t*);
        line.values.emplace_back(s != nullptr ? s : u"");
      } else if (*f == u'd') {
        const int32_t v = va_arg(args, int32_t);
        // The magnitude is taken in unsigned arithmetic, since negating the smallest int32_t would
        // overflow: -2147483648 gives 2147483648, then the minus sign.
        line.values.push_back(number(v < 0 ? 0ull - static_cast<unsigned long long>(v) : v, v < 0));
      } else if (*f == u'x') {
        // Recorded in decimal despite the conversion: 255 is kept as "255", not "ff".
        line.values.push_back(number(va_arg(args, uint32_t), false));
      } else if (*f == u'l') {
        line.values.push_back(number(va_arg(args, unsigned long long), false));
        // Steps over the rest of a three-letter conversion such as llu; the loop's own increment
        // then leaves its last letter.
        f += 2;
      } else if (*f == 0) {
        // A format ending in a lone % stops here, before the loop would step past the terminator.
        break;
      }
    }
    va_end(args);
    LogCapture* capture = current().load();
    if (capture == nullptr) return;
    std::lock_guard<std::mutex> guard(capture->mu_);
    capture->lines_.push_back(std::move(line));
  }

  std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace zendrel::NotificationEngine::testing

#endif  // WEXA_TESTS_STATE_LOG_CAPTURE_H_
