/*
 * Checks the logger through the text that reaches the process log and through what the environment
 * parser returns and prints. The fixture's capture collects lines that a logger formats and passes
 * to the shared sink, so expected strings hold the prefix and message but no time stamp. A
 * formatter that counts its own calls shows whether a disabled line did any formatting work. The
 * parser needs no fixture, as it writes to standard error rather than to the log.
 */
#include "internal/utils/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/log_capture.h"

namespace quic::utils {
namespace {

// Points the process's log at a temporary file for the test and hands back the lines written,
// without their date and time.
class LoggerOutput : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return capture_.Lines(); }
  platform::log::LogCapture capture_;
};

using Lines = std::vector<std::string>;

TEST_F(LoggerOutput, LevelsGateEachKindOfLine) {
  struct Case {
    LogLevel level;
    bool debug;
    Lines want;
  };
  const Case cases[] = {
      {LogLevelNothing, false, {}},
      {LogLevelError, false, {"error 1"}},
      {LogLevelInfo, false, {"info 2", "error 2"}},
      {LogLevelDebug, true, {"debug 3", "info 3", "error 3"}},
  };
  for (const auto& c : cases) {
    // One capture serves the whole loop, so without this the "error 1" line of the second case
    // would still be there when the third is compared.
    capture_.Clear();
    Logger l;
    l.SetLogLevel(c.level);
    EXPECT_EQ(l.Debug(), c.debug) << int(c.level);
    l.Debugf("debug {}", int(c.level));
    l.Infof("info {}", int(c.level));
    l.Errorf("error {}", int(c.level));
    EXPECT_EQ(lines(), c.want) << int(c.level);
  }
}

TEST_F(LoggerOutput, PrefixesCompose) {
  Logger root;
  root.SetLogLevel(LogLevelInfo);
  root.Infof("no prefix");
  root.WithPrefix("server").Infof("one");
  // Each call appends to the prefix it starts from, so the outermost name comes first: "y", then
  // "y x".
  root.WithPrefix("y").WithPrefix("x").Infof("{} and {}", "two", 2);
  // A derived logger keeps the level it was derived with.
  root.WithPrefix("quiet").Debugf("not written");
  EXPECT_EQ(lines(), (Lines{"no prefix", "server one", "y x two and 2"}));
}

struct CountingArg {
  int* formatted;
};

}  // namespace
}  // namespace quic::utils

// A specialisation of a fmt template can't be declared inside quic::utils, so the namespaces close
// above and reopen below. It must also come before the first log call that takes a CountingArg.
template <>
struct fmt::formatter<quic::utils::CountingArg> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quic::utils::CountingArg& a, Ctx& ctx) const {
    ++*a.formatted;
    return fmt::formatter<std::string_view>::format("arg", ctx);
  }
};

namespace quic::utils {
namespace {

TEST_F(LoggerOutput, DisabledLinesFormatNothing) {
  int formatted = 0;
  Logger l;
  l.SetLogLevel(LogLevelInfo);
  // At the info level Debugf fails its level check before logMessage is reached, so the counter
  // stays at 0; the Infof below passes and raises it to 1.
  l.Debugf("{}", CountingArg{&formatted});
  EXPECT_EQ(formatted, 0);
  l.Infof("{}", CountingArg{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines(), (Lines{"arg"}));
}

TEST(LogLevelEnv, ParsesInAnyCaseAndComplainsOnce) {
  const char* complaint = "invalid corvane log level, see README.md#developing\n";
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    LogLevel want;
    bool complains;
  };
  // The whole value must match after lower-casing: a leading blank is not trimmed, and "nothing"
  // is rejected although a level of that meaning exists. Unset and empty both stay silent.
  const Case cases[] = {
      {std::nullopt, LogLevelNothing, false}, {"", LogLevelNothing, false},
      {"debug", LogLevelDebug, false},        {"DEBUG", LogLevelDebug, false},
      {"Info", LogLevelInfo, false},          {"eRRoR", LogLevelError, false},
      {"verbose", LogLevelNothing, true},     {"nothing", LogLevelNothing, true},
      {" debug", LogLevelNothing, true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("CORVANE_LOG_LEVEL", c.value->c_str(), 1);
    } else {
      unsetenv("CORVANE_LOG_LEVEL");
    }
    ::testing::internal::CaptureStderr();
    // The variable is read afresh on each call, so the value just set takes effect here, whereas
    // DefaultLogger took its level during static initialisation.
    LogLevel got = readLoggingEnv();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.value.value_or("<unset>");
    EXPECT_EQ(err, c.complains ? complaint : "") << c.value.value_or("<unset>");
  }
  unsetenv("CORVANE_LOG_LEVEL");
}

}  // namespace
}  // namespace quic::utils
