#include "platform/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {

// Guards fd and owned, and is held across each write so that a line never interleaves with
// another one, even on a pipe where writes above PIPE_BUF are not atomic.
constinit std::mutex mu;
constinit int fd = STDERR_FILENO;
constinit bool owned = false;

void appendTimestamp(fmt::memory_buffer& line) {
  // localtime_r reads the time zone once; tzset makes it follow TZ as the process saw it at
  // the first log line.
  static const bool tzReady = (tzset(), true);
  (void)tzReady;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  fmt::format_to(fmt::appender(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void writeLine(fmt::memory_buffer& line) {
  if (line.size() == 0 || line[line.size() - 1] != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  size_t done = 0;
  // One write in practice; the loop only finishes a write that a signal or a full pipe cut
  // short. A descriptor may be non-blocking without this process asking for it (a standard
  // error shared with a parent that set O_NONBLOCK): then a full pipe is waited out rather
  // than the line dropped.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    done += size_t(n);
  }
}

void setFd(int newFd, bool newOwned) {
  std::lock_guard lock(mu);
  if (owned && fd != newFd) ::close(fd);
  fd = newFd;
  owned = newOwned;
}

}  // namespace

void Print(std::string_view text) {
  fmt::memory_buffer line;
  appendTimestamp(line);
  line.append(text.data(), text.data() + text.size());
  writeLine(line);
}

void vPrintf(fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer line;
  appendTimestamp(line);
  fmt::vformat_to(fmt::appender(line), format, args);
  writeLine(line);
}

void SetOutput(int newFd) { setFd(newFd, false); }

base::Error SetOutputFile(const std::string& path) {
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (f < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  setFd(f, true);
  return nullptr;
}

}  // namespace platform::log
