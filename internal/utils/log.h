#pragma once
// Leveled logging for the transport.
//
// A `Logger` is a small value (a level and a prefix) that components copy and keep. Every line
// it writes goes to the process's standard log (platform/log), which adds the date and time;
// the logger adds only its prefix: "<prefix> <message>", or the message alone without a prefix.
//
// Formats use {fmt} syntax. The templates check the level inline, so a disabled call costs one
// comparison: nothing is formatted, and arguments that print through a formatter (IDs, frames,
// headers) are never turned into text. Callers that would have to build an argument first
// guard it with `Debug()`:
//
//   if (logger.Debug()) logger.Debugf("<- {}", DescribeFrame(f));
//   logger.Debugf("Sending packet {} ({} bytes)", pn, size);
//
// Thread safety: loggers are configured at start-up and only read afterwards; reading one from
// several threads at once is safe. The sink serialises whole lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quic::utils {

enum LogLevel : uint8_t {
  LogLevelNothing = 0,
  LogLevelError = 1,
  LogLevelInfo = 2,
  LogLevelDebug = 3,
};

class Logger {
 public:
  // No prefix; logs nothing until a level is set.
  Logger() = default;

  // Whether debug lines are written; test it before building costly debug text.
  bool Debug() const { return logLevel == LogLevelDebug; }

  // Logs at the debug level only.
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logLevel == LogLevelDebug) [[unlikely]]
      logMessage(format, fmt::make_format_args(args...));
  }
  // Logs at every level except nothing.
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logLevel >= LogLevelError) logMessage(format, fmt::make_format_args(args...));
  }
  // Logs at the info and debug levels.
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    if (logLevel >= LogLevelInfo) logMessage(format, fmt::make_format_args(args...));
  }

  // Sets the level; done once, at start-up, before the logger is shared.
  void SetLogLevel(LogLevel level) { logLevel = level; }
  // Has no effect: the sink's date and time are the only time stamp of a line.
  void SetLogTimeFormat(std::string_view) {}

  // A logger with the same level whose prefix is this one's, a blank and prefix (or prefix
  // alone when this one has none).
  Logger WithPrefix(std::string_view prefix) const;

 private:
  void logMessage(fmt::string_view format, fmt::format_args args) const;

  std::string prefix;
  LogLevel logLevel = LogLevelNothing;
};

// The process-wide logger, at the level `CORVANE_LOG_LEVEL` selects (see readLoggingEnv),
// set during static initialisation; every other logger derives from it with WithPrefix. Until
// its level is set it is a valid logger that logs nothing.
extern Logger DefaultLogger;

// The level named by CORVANE_LOG_LEVEL, in any case: "debug", "info" or "error"; unset or
// empty gives LogLevelNothing. Any other value gives LogLevelNothing after writing the line
// "invalid corvane log level, see README.md#developing" to standard error.
LogLevel readLoggingEnv();

}  // namespace quic::utils
