/*
 * Redirects the process-wide log into a temporary file and reads the lines back from disk, which
 * needs no flush because the log hands each line straight to the kernel.
 */
#include "platform/log/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/base/error.h"
#include "platform/log/log.h"

namespace platform::log {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/corvane_log_capture.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) base::fatal("LogCapture: mkstemp failed");
  ::close(fd);
  path_ = tmpl;
  Clear();
}

LogCapture::~LogCapture() {
  SetOutput(STDERR_FILENO);
  ::unlink(path_.c_str());
}

void LogCapture::Clear() {
  // Reopening truncates the file.
  if (base::Error err = SetOutputFile(path_)) base::fatal("LogCapture: {}", err);
}

std::vector<std::string> LogCapture::Lines() const {
  constexpr size_t kStamp = sizeof("2006/01/02 15:04:05 ") - 1;
  std::ifstream in(path_);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    // "2024/05/06 07:08:09 hi" gives "hi"; a line under 20 characters is kept but marked, so it
    // shows up in a comparison.
    out.push_back(l.size() >= kStamp ? l.substr(kStamp) : "<short line: " + l + ">");
  }
  return out;
}

}  // namespace platform::log
