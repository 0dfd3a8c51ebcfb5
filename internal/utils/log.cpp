#include "internal/utils/log.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "platform/log/log.h"

namespace quic::utils {

// constinit: a valid logger (level nothing, no prefix) exists before any dynamic initialiser,
// so a static object of another file that logs early finds it, silent, rather than unbuilt.
// clang 14 cannot constant-initialise libstdc++ 12's std::string (the fuzz build): there the
// logger is built by this file's dynamic initialisation.
#if defined(__clang__)
Logger DefaultLogger;
#else
constinit Logger DefaultLogger;
#endif

namespace {
const bool defaultLevelSet = (DefaultLogger.SetLogLevel(readLoggingEnv()), true);
}  // namespace

Logger Logger::WithPrefix(std::string_view p) const {
  Logger l;
  l.logLevel = logLevel;
  if (!prefix.empty()) {
    l.prefix.reserve(prefix.size() + 1 + p.size());
    l.prefix.append(prefix).push_back(' ');
  }
  l.prefix.append(p);
  return l;
}

void Logger::logMessage(fmt::string_view format, fmt::format_args args) const {
  fmt::memory_buffer msg;
  if (!prefix.empty()) {
    msg.append(prefix.data(), prefix.data() + prefix.size());
    msg.push_back(' ');
  }
  fmt::vformat_to(fmt::appender(msg), format, args);
  platform::log::Print(std::string_view(msg.data(), msg.size()));
}

LogLevel readLoggingEnv() {
  const char* env = std::getenv("CORVANE_LOG_LEVEL");
  std::string v = env ? env : "";
  for (char& c : v)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  if (v.empty()) return LogLevelNothing;
  if (v == "debug") return LogLevelDebug;
  if (v == "info") return LogLevelInfo;
  if (v == "error") return LogLevelError;
  static constexpr std::string_view complaint =
      "invalid corvane log level, see README.md#developing\n";
  (void)!::write(STDERR_FILENO, complaint.data(), complaint.size());
  return LogLevelNothing;
}

}  // namespace quic::utils
