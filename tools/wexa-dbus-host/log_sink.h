// Where the host writes log lines: the engine's (through the logging
// callback) and its own. Lines below the chosen level are dropped.
//
//   LogSink::instance().configure(LogSink::Target::kStderr, 30);
//   LogSink::instance().write(40, "dbus-host", "bus", "caller left: %s", name);
//
// Any thread. Values are always arguments of a constant format; the host
// never passes a payload, a summary or a body.
#ifndef WEXA_TOOLS_DBUS_HOST_LOG_SINK_H_
#define WEXA_TOOLS_DBUS_HOST_LOG_SINK_H_

#include <cstdint>
#include <mutex>
#include <string>

namespace wexa_dbus {

class LogSink {
 public:
  enum class Target { kStderr, kJournal };

  [[nodiscard]] static LogSink& instance();
  // True when the journal can be written (built with libsystemd).
  [[nodiscard]] static bool journalAvailable();

  void configure(Target target, int32_t minimumLevel);
  [[nodiscard]] bool enabled(int32_t level) const { return level >= minimumLevel_; }
  [[nodiscard]] int32_t minimumLevel() const { return minimumLevel_; }
  // One line: "LEVEL MODULE COMPONENT: TEXT". The format takes %s (a UTF-8
  // value) and %d only.
  void write(int32_t level, const char* module, const char* component, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // A line already formatted.
  void writeText(int32_t level, const std::string& module, const std::string& component, const std::string& text);

 private:
  LogSink() = default;
  std::mutex mu_;
  Target target_ = Target::kStderr;
  int32_t minimumLevel_ = 30;
};

}  // namespace wexa_dbus

#endif  // WEXA_TOOLS_DBUS_HOST_LOG_SINK_H_
