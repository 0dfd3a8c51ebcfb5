/*
 * Checks the log by what reaches its output: a temporary file read back from disk, or a pipe
 * drained by a reader thread. The output belongs to the whole process, so it is pointed back at
 * standard error before a pipe end is closed or a file removed. The pipe tests join their reader
 * only after closing the write end, since its loop runs until end of file.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the lines without their newlines: "a\n\nb\n" gives "a", "" and "b". Text after the last
// newline is not returned but fails the test.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output does not end with a newline";
  return lines;
}

// "YYYY/MM/DD HH:MM:SS " at the start of line.
bool hasStamp(const std::string& line) {
  // Each 'd' stands for a digit; the other characters must match as they are.
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Gives each test a directory of its own. path_ names a file that does not exist until the test
// creates it.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/log.txt";
  }
  void TearDown() override {
    // Makes the log close its descriptor, so later lines do not go to the file removed next. The
    // file has to go before the directory, as rmdir removes only an empty one.
    SetOutput(STDERR_FILENO);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(LogFile, EveryLineHasLocalDateTimeAndOneNewline) {
  ASSERT_FALSE(SetOutputFile(path_));
  std::time_t before = std::time(nullptr);
  Print("plain text");
  Printf("formatted {} and {:#x}", "text", 255);
  Print("already ends with a newline\n");
  Print("");
  std::time_t after = std::time(nullptr);

  auto lines = splitLines(readFile(path_));
  const std::vector<std::string> texts = {"plain text", "formatted text and 0xff",
                                          "already ends with a newline", ""};
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_TRUE(hasStamp(lines[i])) << lines[i];
    std::string prefix = lines[i].substr(0, 20);
    // The second may change while the lines are printed, so a stamp may match either end of the
    // interval.
    EXPECT_TRUE(prefix == localStamp(before) || prefix == localStamp(after)) << prefix;
    EXPECT_EQ(lines[i].substr(20), texts[i]);
  }
}

TEST_F(LogFile, FileIsTruncatedAndOutputMovesBack) {
  { std::ofstream(path_) << "old contents\n"; }
  ASSERT_FALSE(SetOutputFile(path_));
  Print("first");
  SetOutput(STDERR_FILENO);  // closes the file
  Print("to stderr");
  auto lines = splitLines(readFile(path_));
  // A single line proves two things: the old contents were truncated, and "to stderr" did not
  // reach the file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" first"));
}

TEST_F(LogFile, OpenFailureKeepsOutput) {
  ASSERT_FALSE(SetOutputFile(path_));
  // O_CREAT makes a file but not its directory, so this open fails with ENOENT.
  std::string bad = dir_ + "/missing/log.txt";
  base::Error err = SetOutputFile(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + bad + ": No such file or directory");
  Print("still here");
  EXPECT_THAT(readFile(path_), ::testing::EndsWith(" still here\n"));
}

TEST_F(LogFile, LinesSurviveSigkill) {
  // The statement runs in a child process, and SIGKILL lets no destructor or exit handler run
  // there, so text held in a buffer would be lost. If the file cannot be opened, the child exits
  // with 1, which KilledBySignal does not accept.
  EXPECT_EXIT(
      {
        if (SetOutputFile(path_)) std::_Exit(1);
        Print("written before the kill");
        std::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_THAT(readFile(path_), ::testing::EndsWith(" written before the kill\n"));
}

// A standard error shared with a parent that made it non-blocking: a full pipe must delay the
// line, not drop it.
TEST(LogFull, NonBlockingPipeThatIsFullDelaysTheLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler(4096, 'x');
  size_t queued = 0;
  // Fills the pipe until a write fails; queued counts the filler, so that the log's line can be
  // found behind it.
  for (ssize_t n; (n = ::write(p[1], filler.data(), filler.size())) > 0;)
    queued += size_t(n);
  ASSERT_EQ(errno, EAGAIN);

  std::atomic<bool> printing{false};
  std::string received;
  // Leaves the pipe full until the main thread is about to print, then drains it, which lets the
  // waiting write go on.
  std::thread reader([&] {
    while (!printing.load())
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer finds it full
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
      received.append(buf, size_t(n));
  });
  SetOutput(p[1]);
  printing = true;
  Print("after the backlog");
  SetOutput(STDERR_FILENO);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  ASSERT_GE(received.size(), queued);
  // A pipe keeps its order, so what follows the queued bytes is the log's own output.
  auto lines = splitLines(received.substr(queued));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" after the backlog"));
}

TEST(LogConcurrency, LinesNeverInterleaveOnAPipe) {
  // Lines far above PIPE_BUF, which the kernel may split on a pipe: only the sink's
  // serialisation keeps them whole.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
      received.append(buf, size_t(n));
  });
  SetOutput(p[1]);
  constexpr int kThreads = 6, kLines = 200, kLen = 10000;
  {
    // The threads join when the vector is destroyed at the end of this block, so all lines are
    // written before the output moves back.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([t] {
        // Each thread repeats one letter of its own, 'a' to 'f', so a line mixed from two threads
        // holds two letters.
        std::string body(kLen, char('a' + t));
        for (int i = 0; i < kLines; i++)
          Print(body);
      });
    }
  }
  SetOutput(STDERR_FILENO);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  auto lines = splitLines(received);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  for (const auto& line : lines) {
    // 20 characters of stamp and 10000 of body. A torn line would change this length, the line
    // count of 6 * 200 = 1200, or the single letter checked below.
    ASSERT_EQ(line.size(), size_t(20 + kLen));
    std::string body = line.substr(20);
    ASSERT_EQ(body, std::string(kLen, body[0]));
  }
}

}  // namespace
}  // namespace platform::log
