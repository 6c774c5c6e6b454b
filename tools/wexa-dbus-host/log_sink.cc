/*
 * Sends log lines to the journal or to stderr, one at a time. write formats its arguments into a
 * fixed buffer and hands the result to writeText, which picks the target under the mutex that
 * configure also takes.
 */
#include "log_sink.h"

#include <cstdarg>
#include <cstdio>

#ifdef WEXA_DBUS_HAVE_JOURNAL
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

namespace wexa_dbus {

LogSink& LogSink::instance() {
  static LogSink sink;
  return sink;
}

bool LogSink::journalAvailable() {
#ifdef WEXA_DBUS_HAVE_JOURNAL
  return true;
#else
  return false;
#endif
}

void LogSink::configure(Target target, int32_t minimumLevel) {
  const std::lock_guard<std::mutex> lock(mu_);
  // Without journal support the target becomes stderr, so a request for the journal loses no
  // lines.
  target_ = journalAvailable() ? target : Target::kStderr;
  minimumLevel_ = minimumLevel;
}

void LogSink::write(int32_t level, const char* module, const char* component, const char* format, ...) {
  // Tested before formatting, so a dropped line costs no more than a comparison.
  if (!enabled(level)) return;
  char buffer[2048];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts the text at 2047 bytes and still terminates it; writeText called directly has
  // no such limit.
  std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  writeText(level, module, component, buffer);
}

void LogSink::writeText(int32_t level, const std::string& module, const std::string& component,
                        const std::string& text) {
  if (!enabled(level)) return;
  // The lock is taken here and not in write, because std::mutex is not recursive and write calls
  // this method.
  const std::lock_guard<std::mutex> lock(mu_);
#ifdef WEXA_DBUS_HAVE_JOURNAL
  if (target_ == Target::kJournal) {
    // Engine levels: 10 tracing, 20 minor anomalies, 30 life cycle,
    // 40 failed operations, 50 resource errors, 60 invalid server documents.
    const int priority = level >= 50 ? LOG_ERR : level >= 40 ? LOG_WARNING : level >= 30 ? LOG_NOTICE
                         : level >= 20                       ? LOG_INFO
                                                             : LOG_DEBUG;
    (void)sd_journal_send("MESSAGE=%s: %s", component.c_str(), text.c_str(), "PRIORITY=%d", priority,
                          "WEXA_LEVEL=%d", static_cast<int>(level), "WEXA_MODULE=%s", module.c_str(),
                          "WEXA_COMPONENT=%s", component.c_str(), "SYSLOG_IDENTIFIER=wexa-dbus-host", nullptr);
    return;
  }
#endif
  std::fprintf(stderr, "%d %s %s: %s\n", static_cast<int>(level), module.c_str(), component.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace wexa_dbus
