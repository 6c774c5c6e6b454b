// The process-wide log sink and the one helper through which every line of
// the engine is written.
//
// Two holders keep the host's LogCallback: the engine holder (module tag
// "WexaClient") and the utility-library holder ("VOSKUtils"). A line reads
// its holder when it is written; a null holder writes nothing. Lines are
// never buffered and no lock is taken around the callback.
//
// The host may name the lowest level it records (`logLevel` in the
// arguments document of initialize): lines below it are not written, and a
// line whose values cost work to build asks logWanted first.
//
//   if (vosk::logWanted(vosk::LogModule::kEngine, 10)) {
//     vosk::logEngine(10, kComponent, u"Request XML: %s", withoutPayloads(xml));
//   }
//
// The format is always one of the engine's own constant texts: LogFormat can
// only be made from a string literal, and its conversions are checked
// against the values at compile time. Outside text is only ever a value.
//
//   logEngine(30, u"NEManager", u"Handling shutdown event");
//   logEngine(40, u"NEManager", u"Invalid request with action: %s", action);
//
// Conversions: %s takes text (std::u16string or const char16_t*), %d an
// int32_t, %x a uint32_t, %llu an unsigned long long, %% a percent sign.
#ifndef WEXA_UTILS_LOG_H_
#define WEXA_UTILS_LOG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "wexaclient/host.h"

namespace vosk {

enum class LogModule { kEngine, kUtils };

// Any thread. Written by initialize() and by the applet's initialisation.
void setLogHolder(LogModule module, LogCallback callback);
[[nodiscard]] LogCallback logHolder(LogModule module);

// The lowest level the host records, for both modules; 0 (every line) until
// the applet's initialisation sets it from the arguments document.
void setLowestLogLevel(int32_t level);
[[nodiscard]] int32_t lowestLogLevel();
// True when a line of `level` of `module` reaches the host.
[[nodiscard]] bool logWanted(LogModule module, int32_t level);

namespace log_internal {

enum class Conv { kText, kInt32, kUInt32, kUInt64 };

template <class T>
consteval Conv convOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::u16string> || std::is_same_v<U, const char16_t*> ||
                std::is_same_v<U, char16_t*> || std::is_array_v<U>) {
    return Conv::kText;
  } else if constexpr (std::is_same_v<U, unsigned long long> || std::is_same_v<U, unsigned long> ||
                       std::is_same_v<U, long long> || std::is_same_v<U, long>) {
    return Conv::kUInt64;
  } else if constexpr (std::is_same_v<U, uint32_t>) {
    return Conv::kUInt32;
  } else {
    static_assert(std::is_integral_v<U> || std::is_enum_v<U>, "unsupported log value");
    return Conv::kInt32;
  }
}

// Reads the next conversion at or after `pos`; returns the position after
// it, or npos at the end. Throws (at compile time) on an unknown conversion.
consteval std::size_t nextConv(const char16_t* f, std::size_t pos, Conv& out) {
  for (; f[pos] != 0; ++pos) {
    if (f[pos] != u'%') continue;
    if (f[pos + 1] == u'%') {
      ++pos;
      continue;
    }
    if (f[pos + 1] == u's') { out = Conv::kText; return pos + 2; }
    if (f[pos + 1] == u'd') { out = Conv::kInt32; return pos + 2; }
    if (f[pos + 1] == u'x') { out = Conv::kUInt32; return pos + 2; }
    if (f[pos + 1] == u'l' && f[pos + 2] == u'l' && f[pos + 3] == u'u') {
      out = Conv::kUInt64;
      return pos + 4;
    }
    throw "log format: unsupported conversion";
  }
  return static_cast<std::size_t>(-1);
}

template <class... Args>
consteval bool formatMatches(const char16_t* f) {
  constexpr Conv wanted[] = {convOf<Args>()..., Conv::kText};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < sizeof...(Args); ++i) {
    Conv c{};
    pos = nextConv(f, pos, c);
    if (pos == static_cast<std::size_t>(-1)) return false;  // too many values
    if (c != wanted[i]) return false;
  }
  Conv c{};
  return nextConv(f, pos, c) == static_cast<std::size_t>(-1);  // too few values otherwise
}

inline const char16_t* pass(const std::u16string& s) { return s.c_str(); }
inline const char16_t* pass(const char16_t* s) { return s != nullptr ? s : u""; }
template <class T>
auto pass(T v) {
  if constexpr (convOf<T>() == Conv::kUInt64) {
    return static_cast<unsigned long long>(v);
  } else if constexpr (convOf<T>() == Conv::kUInt32) {
    return static_cast<uint32_t>(v);
  } else {
    return static_cast<int32_t>(v);
  }
}

}  // namespace log_internal

// A constant log format checked against the types of its values.
template <class... Args>
class BasicLogFormat {
 public:
  template <std::size_t N>
  consteval BasicLogFormat(const char16_t (&text)[N]) : text_(text) {  // NOLINT: implicit on purpose
    if (!log_internal::formatMatches<Args...>(text)) throw "log format does not match its values";
  }
  [[nodiscard]] const char16_t* text() const { return text_; }

 private:
  const char16_t* text_;
};

template <class... Args>
using LogFormat = BasicLogFormat<std::type_identity_t<Args>...>;

template <class... Args>
void writeLog(LogModule module, int32_t level, const char16_t* component, LogFormat<Args...> format,
              const Args&... args) {
  if (level < lowestLogLevel()) return;
  const LogCallback callback = logHolder(module);
  if (callback == nullptr) return;
  callback(level, module == LogModule::kEngine ? u"WexaClient" : u"VOSKUtils", component, u"", u"",
           format.text(), log_internal::pass(args)...);
}

// A line of the engine's own code (module "WexaClient").
template <class... Args>
void logEngine(int32_t level, const char16_t* component, LogFormat<Args...> format, const Args&... args) {
  writeLog<Args...>(LogModule::kEngine, level, component, format, args...);
}

// A line of the utility library (module "VOSKUtils").
template <class... Args>
void logUtils(int32_t level, const char16_t* component, LogFormat<Args...> format, const Args&... args) {
  writeLog<Args...>(LogModule::kUtils, level, component, format, args...);
}

}  // namespace vosk

#endif  // WEXA_UTILS_LOG_H_
