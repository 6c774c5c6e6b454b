/*
 * Collects log lines in one process-wide list while a LogCapture is installed. The engine calls a
 * plain function pointer, so record() has no object to write to and the list is global, guarded by
 * a mutex. Queries work on a copy taken by lines(), so threads may go on logging meanwhile.
 */
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "utils/log.h"

namespace wexa_test {
namespace {

std::mutex g_mu;
std::vector<LogLine> g_lines;  // guarded by g_mu

// Widens char by char, which is right for ASCII only; the callers pass nothing but formatted
// numbers.
std::u16string asciiToWide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Puts the values into the format with the conversions of utils/log.h.
std::u16string render(const char16_t* format, va_list args) {
  // Given "%d of %llu%%" with 3 and 10, this yields "3 of 10%". A null %s adds nothing.
  std::u16string out;
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    // At a trailing '%' this is the terminator, which matches no branch; p[2] and p[3] are read
    // only after an 'l' before them.
    const char16_t c = p[1];
    if (c == u'%') {
      out.push_back(u'%');
      ++p;
    } else if (c == u's') {
      const char16_t* s = va_arg(args, const char16_t*);
      if (s != nullptr) out += s;
      ++p;
    } else if (c == u'd') {
      out += asciiToWide(std::to_string(va_arg(args, int32_t)));
      ++p;
    } else if (c == u'x') {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%x", va_arg(args, uint32_t));
      out += asciiToWide(buffer);
      ++p;
    } else if (c == u'l' && p[2] == u'l' && p[3] == u'u') {
      out += asciiToWide(std::to_string(va_arg(args, unsigned long long)));
      p += 3;
    } else {
      // Keeps the '%' of an unknown conversion and takes no argument for it; the characters after
      // it are then copied as plain text.
      out.push_back(*p);
    }
  }
  return out;
}

void record(int32_t level, const char16_t* module, const char16_t* component, const char16_t* reserved1, const char16_t* reserved2,
            const char16_t* format, ...) {
  LogLine line;
  line.level = level;
  line.module = module != nullptr ? module : u"";
  line.component = component != nullptr ? component : u"";
  // Unlike module and component, a null here becomes "(null)", so a test can tell it from an empty
  // text.
  line.reserved1 = reserved1 != nullptr ? reserved1 : u"(null)";
  line.reserved2 = reserved2 != nullptr ? reserved2 : u"(null)";
  line.format = format != nullptr ? format : u"";
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    line.message = render(format, args);
    va_end(args);
  }
  // Locked only now, so formatting does not hold up other logging threads.
  std::lock_guard<std::mutex> guard(g_mu);
  g_lines.push_back(std::move(line));
}

}  // namespace

LogCapture::LogCapture()
    : previousEngine_(vosk::logHolder(vosk::LogModule::kEngine)),
      previousUtils_(vosk::logHolder(vosk::LogModule::kUtils)) {
  // Emptied before the holders are installed, so leftovers of an earlier capture go and no new
  // line is lost.
  clear();
  vosk::setLogHolder(vosk::LogModule::kEngine, &record);
  vosk::setLogHolder(vosk::LogModule::kUtils, &record);
}

LogCapture::~LogCapture() {
  vosk::setLogHolder(vosk::LogModule::kEngine, previousEngine_);
  vosk::setLogHolder(vosk::LogModule::kUtils, previousUtils_);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(g_mu);
  return g_lines;
}

bool LogCapture::contains(int32_t level, const std::u16string& component, const std::u16string& format) const {
  for (const LogLine& line : lines()) {
    if (line.level == level && line.component == component && line.format == format) return true;
  }
  return false;
}

std::size_t LogCapture::count(const std::u16string& format) const {
  std::size_t n = 0;
  for (const LogLine& line : lines()) n += line.format == format ? 1 : 0;
  return n;
}

// An empty text matches as soon as one line has been recorded.
bool LogCapture::anyMessageContains(const std::u16string& text) const {
  for (const LogLine& line : lines()) {
    if (line.message.find(text) != std::u16string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(g_mu);
  g_lines.clear();
}

}  // namespace wexa_test
