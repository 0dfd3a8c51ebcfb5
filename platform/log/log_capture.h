#pragma once
// LogCapture: points the process's log at a temporary file while it exists, so that tests can
// check the lines written.

#include <string>
#include <vector>

namespace platform::log {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, each without its leading "YYYY/MM/DD HH:MM:SS ".
  std::vector<std::string> Lines() const;
  // Forgets the lines written so far.
  void Clear();

 private:
  std::string path_;
};

}  // namespace platform::log
